// A registry of the test's own on Windows: a fresh key below HKEY_CURRENT_USER, named to
// ZEVBIO_REGISTRY_ROOT for the test's lifetime, so HKEY_LOCAL_MACHINE is never touched.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace zev::testing {

class TempRegistry {
public:
    static constexpr const wchar_t* kParent = L"Software\\zevBiometrics tests";

    TempRegistry() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = info != nullptr ? info->name() : "registry";
        FRoot = std::wstring(kParent) + L"\\" + std::wstring(name.begin(), name.end()) + L"_" +
                std::to_wstring(std::random_device{}());
        ::SetEnvironmentVariableW(L"ZEVBIO_REGISTRY_ROOT", FRoot.c_str());
    }
    ~TempRegistry() {
        ::SetEnvironmentVariableW(L"ZEVBIO_REGISTRY_ROOT", nullptr);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, FRoot.c_str());
        ::RegDeleteKeyW(HKEY_CURRENT_USER, FRoot.c_str());
        // Left while another test's key is below it.
        ::RegDeleteKeyW(HKEY_CURRENT_USER, kParent);
    }
    TempRegistry(const TempRegistry&) = delete;
    TempRegistry& operator=(const TempRegistry&) = delete;

    // The key below HKEY_CURRENT_USER that stands for HKEY_LOCAL_MACHINE.
    [[nodiscard]] const std::wstring& Root() const { return FRoot; }

private:
    std::wstring FRoot;
};

}  // namespace zev::testing
