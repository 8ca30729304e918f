// Registry values read into a sensor configuration record: values of any name, type and data
// (odd lengths, no terminating unit, a DWORD of another size) are written to a key of the
// process's own store, then read. The read fills the record or raises one of its two
// documented errors, naming the value.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <zevBiometrics/platform/registry.h>
#include <zevBiometrics/platform/vcl.h>
#include <zevBiometrics/storage/zevBiometrics_WinBio_SensorKey.h>
#include "fuzz_support.h"

using namespace zev;

namespace {

constexpr const char* kKeyPath = "SYSTEM\\ZevFuzz\\SensorKey";

const char* const kNames[] = {kValueDatabaseId,
                              kValueEngineAdapterBinary,
                              kValueSensorAdapterBinary,
                              kValueSensorMode,
                              kValueStorageAdapterBinary,
                              kValueSystemSensor,
                              "databaseid",
                              "SENSORMODE"};

bool StartsWith(const std::string& aText, const std::string& aPrefix) {
    return aText.rfind(aPrefix, 0) == 0;
}

bool EndsWith(const std::string& aText, const std::string& aSuffix) {
    return aText.size() >= aSuffix.size() &&
           aText.compare(aText.size() - aSuffix.size(), aSuffix.size(), aSuffix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::UseOwnRegistryStore();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
    FuzzedDataProvider input(aData, aSize);
    // The key made afresh with its values as one change.
    platform::RegistryTransaction change(platform::RegistryAccess::Write);
    (void)platform::DeleteKeyTree(kKeyPath);
    platform::RegistryKey key;
    fuzz::Check(platform::OpenOrCreateKey(kKeyPath, key) == platform::RegistryStatus::Ok,
                "the fuzz key cannot be created: " + platform::RegistryLastError());
    const int values = input.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < values && input.remaining_bytes() > 0; ++i) {
        std::string name;
        const auto pick = input.ConsumeIntegralInRange<std::size_t>(0, std::size(kNames));
        name = pick < std::size(kNames) ? kNames[pick] : input.ConsumeRandomLengthString(32);
        platform::RegistryValue value;
        value.Type = static_cast<platform::RegistryType>(input.ConsumeIntegralInRange(0, 11));
        const auto length = input.ConsumeIntegralInRange<std::size_t>(0, 96);
        value.Data = input.ConsumeBytes<std::uint8_t>(length);
        try {
            key.WriteValue(name, value);
        } catch (const ERegistryException&) {
            // A name the store refuses (too long): not a configuration's value anyway.
        }
    }

    key.reset();
    fuzz::Check(change.Commit() == platform::RegistryStatus::Ok,
                "the fuzz key's values were not saved: " + platform::RegistryLastError());

    platform::RegistryKey readable;
    fuzz::Check(platform::OpenKey(kKeyPath, platform::RegistryAccess::Read, readable) ==
                    platform::RegistryStatus::Ok,
                "the fuzz key cannot be opened");
    TzevWinBio_SensorKey record;
    try {
        record.Read(readable);
        fuzz::Check(record.DatabaseIdText().size() == 38, "DatabaseIdText is not braced");
    } catch (const EConvertError& e) {
        const std::string& message = e.Message();
        fuzz::Check(StartsWith(message, "'{") && EndsWith(message, "}' is not a valid GUID value"),
                    "the GUID error's message: " + message);
    } catch (const ERegistryException& e) {
        fuzz::Check(StartsWith(e.Message(), "Invalid data type for '"),
                    "the record's registry error: " + e.Message());
    }
    return 0;
}
