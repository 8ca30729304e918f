// A registry of the test's own and a fresh folder for its files, below the system's temporary
// folder, for the test's lifetime.
// POSIX: the registry is a store file in that folder, named to ZEVBIO_REGISTRY.
// Win32: a fresh key below HKEY_CURRENT_USER, named to ZEVBIO_REGISTRY_ROOT, stands for
// HKEY_LOCAL_MACHINE, so the machine's own tree is never touched.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "platform/environment.h"

namespace zev::testing {

// A path as the library takes it: UTF-8 text.
inline std::string Utf8(const std::filesystem::path& aPath) {
    const std::u8string text = aPath.u8string();
    return {text.begin(), text.end()};
}

class TempRegistry {
public:
    TempRegistry() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info != nullptr ? info->name() : "registry";
        std::replace(name.begin(), name.end(), '/', '_');  // a parameterized test's
        name += "_" + std::to_string(std::random_device{}());
        FFolder = std::filesystem::temp_directory_path() / ("zev_reg_" + name);
        std::filesystem::create_directories(FFolder);
#ifdef _WIN32
        FRoot = std::wstring(kParent) + L"\\" + std::wstring(name.begin(), name.end());
        platform::SetEnvironmentValue("ZEVBIO_REGISTRY_ROOT", Utf8(FRoot));
#else
        UseStore(Store());
#endif
    }
    ~TempRegistry() {
#ifdef _WIN32
        platform::UnsetEnvironmentValue("ZEVBIO_REGISTRY_ROOT");
        ::RegDeleteTreeW(HKEY_CURRENT_USER, FRoot.c_str());
        ::RegDeleteKeyW(HKEY_CURRENT_USER, FRoot.c_str());
        // Left while another test's key is below it.
        ::RegDeleteKeyW(HKEY_CURRENT_USER, kParent);
#else
        platform::UnsetEnvironmentValue("ZEVBIO_REGISTRY");
#endif
        std::error_code ignored;
        std::filesystem::remove_all(FFolder, ignored);
    }
    TempRegistry(const TempRegistry&) = delete;
    TempRegistry& operator=(const TempRegistry&) = delete;

    // The test's own folder, empty at first.
    [[nodiscard]] const std::filesystem::path& Folder() const {
        return FFolder;
    }

#ifdef _WIN32
    static constexpr const wchar_t* kParent = L"Software\\zevBiometrics tests";

    // The key below HKEY_CURRENT_USER that stands for HKEY_LOCAL_MACHINE.
    [[nodiscard]] const std::wstring& Root() const {
        return FRoot;
    }
#else
    [[nodiscard]] std::string Store() const {
        return Utf8(FFolder / "registry.db");
    }

    // Points the registry at another file (one that may not exist or cannot be made).
    static void UseStore(const std::string& aPath) {
        platform::SetEnvironmentValue("ZEVBIO_REGISTRY", aPath);
    }
#endif

private:
    std::filesystem::path FFolder;
#ifdef _WIN32
    std::wstring FRoot;
#endif
};

}  // namespace zev::testing
