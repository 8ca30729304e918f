#include "temp_registry.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <system_error>

#include <zevBiometrics/platform/environment.h>

namespace zev::testing {

namespace {

#ifdef _WIN32
constexpr const wchar_t* kParent = L"Software\\zevBiometrics tests";

// Everyone gets aRights on the key, and nothing more; the key is made when missing.
void SetAccess(const std::wstring& aKey, DWORD aRights) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, aKey.c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, WRITE_DAC, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    ASSERT_TRUE(
        ::AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
    alignas(DWORD) unsigned char list[256] = {};
    auto* acl = reinterpret_cast<PACL>(list);
    SECURITY_DESCRIPTOR descriptor{};
    const bool made = ::InitializeAcl(acl, sizeof list, ACL_REVISION) &&
                      ::AddAccessAllowedAce(acl, ACL_REVISION, aRights, everyone) &&
                      ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                      ::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE);
    const LSTATUS set = made ? ::RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &descriptor)
                             : ERROR_INVALID_PARAMETER;
    ::FreeSid(everyone);
    ::RegCloseKey(key);
    ASSERT_EQ(set, ERROR_SUCCESS);
}
#endif

}  // namespace

std::string Utf8(const std::filesystem::path& aPath) {
    const std::u8string text = aPath.u8string();
    return {text.begin(), text.end()};
}

TempRegistry::TempRegistry() {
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

TempRegistry::~TempRegistry() {
#ifdef _WIN32
    platform::UnsetEnvironmentValue("ZEVBIO_REGISTRY_ROOT");
    if (FDenied) {
        AllowWrites();
    }
    ::RegDeleteTreeW(HKEY_CURRENT_USER, FRoot.c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, FRoot.c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, kParent);  // left while another test's key is below it
#else
    platform::UnsetEnvironmentValue("ZEVBIO_REGISTRY");
#endif
    std::error_code ignored;
    std::filesystem::remove_all(FFolder, ignored);
}

void TempRegistry::DenyWrites() {
#ifdef _WIN32
    // Reading, and taking the key's access list back or deleting it: no value, no subkey.
    SetAccess(FRoot, KEY_READ | WRITE_DAC | DELETE);
    FDenied = true;
#else
    // A store whose folder is a file can be neither made nor written.
    const std::filesystem::path blocker = FFolder / "blocker";
    if (!std::filesystem::exists(blocker)) {
        std::ofstream(blocker) << "file";
    }
    UseStore(Utf8(blocker / "registry.db"));
#endif
}

void TempRegistry::AllowWrites() {
#ifdef _WIN32
    SetAccess(FRoot, KEY_ALL_ACCESS);
    FDenied = false;
#else
    UseStore(Store());
#endif
}

#ifndef _WIN32
void TempRegistry::UseStore(const std::string& aPath) {
    platform::SetEnvironmentValue("ZEVBIO_REGISTRY", aPath);
}
#endif

}  // namespace zev::testing
