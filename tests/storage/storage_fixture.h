// A test's own registry store and the listing stand-in of the framework, loaded by the shared
// binding in place of winbio.dll.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <zevBiometrics/common/zevBiometrics_Utils.h>
#include <zevBiometrics/platform/module_loader.h>
#include <zevBiometrics/platform/registry.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio.h>
#include "fake_storage_winbio.h"
#include "temp_registry.h"

namespace zev::testing {

inline constexpr const char* kFakeStorageWinBio = ZEV_FAKE_STORAGE_WINBIO;

// Text forms of the GUIDs the tests use.
inline GUID Guid(const char* aBareText) {
    return TextToGuid(std::string("{") + aBareText + "}");
}

class StorageFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Takes effect on the first call of the process; every test names the same library.
        GetWinBioDLL()->SetDLLName(kFakeStorageWinBio);
        static const platform::Module module = platform::Module::Load(kFakeStorageWinBio);
        ASSERT_TRUE(module.Loaded()) << platform::Module::LastError();
        state_ = reinterpret_cast<fake::TFakeStorageStateOf>(module.Symbol("FakeStorageStateOf"))();
        *state_ = fake::FakeStorageState{};
    }
    void TearDown() override {
        EXPECT_EQ(state_->Allocated, state_->Freed) << "blocks of the service not released";
    }

    void AddUnit(WINBIO_UNIT_ID aUnitId, const std::string& aDeviceInstanceId,
                 WINBIO_BIOMETRIC_TYPE aFactor = WINBIO_TYPE_FINGERPRINT) {
        ASSERT_LT(state_->UnitCount, fake::kFakeStorageCapacity);
        auto& unit = state_->Units[state_->UnitCount++];
        unit.UnitId = aUnitId;
        unit.Factor = aFactor;
        TextToWinBioString(unit.DeviceInstanceId, aDeviceInstanceId);
    }

    void ListDatabase(const GUID& aDatabaseId, const std::string& aFilePath,
                      WINBIO_BIOMETRIC_TYPE aFactor = WINBIO_TYPE_FINGERPRINT) {
        ASSERT_LT(state_->DatabaseCount, fake::kFakeStorageCapacity);
        auto& schema = state_->Databases[state_->DatabaseCount++];
        schema = WINBIO_STORAGE_SCHEMA{};
        schema.BiometricFactor = aFactor;
        schema.DatabaseId = aDatabaseId;
        schema.Attributes = WINBIO_DATABASE_TYPE_FILE;
        TextToWinBioString(schema.FilePath, aFilePath);
    }

    TempRegistry registry_;
    fake::FakeStorageState* state_ = nullptr;
};

}  // namespace zev::testing
