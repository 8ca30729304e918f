// What the system registry does of its own, in a tree of the test's own: the root that stands
// for HKEY_LOCAL_MACHINE, the system's subkey order. Both sides' common contract:
// registry_test.cpp.
#include <zevBiometrics/platform/registry.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zevBiometrics/platform/environment.h>
#include <zevBiometrics/platform/vcl.h>
#include "registry_fixture.h"
#include "subkey_order_cases.h"

namespace zev::platform {
namespace {

// True when HKEY_CURRENT_USER\<base>\<path> exists.
bool SystemKeyExists(HKEY aBase, const std::wstring& aPath) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(aBase, aPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    ::RegCloseKey(key);
    return true;
}

using RegistryWin32Test = testing::RegistryFixture;

TEST_F(RegistryWin32Test, KeysLandBelowTheTestsRootAndNeverInTheMachinesTree) {
    const std::string name = "zevBiometrics probe " + std::to_string(::GetCurrentProcessId());
    Create("Software\\" + name).WriteDWord("x", 1);
    const std::wstring wide(name.begin(), name.end());
    EXPECT_TRUE(SystemKeyExists(HKEY_CURRENT_USER, registry_.Root() + L"\\Software\\" + wide));
    EXPECT_FALSE(SystemKeyExists(HKEY_LOCAL_MACHINE, L"Software\\" + wide));
    EXPECT_EQ(RegistryStorePath(), "");
}

// The POSIX store lists subkeys in the same order (registry_posix_test.cpp).
TEST_F(RegistryWin32Test, SubkeysAreListedSortedByNameWithoutRegardToCase) {
    for (const auto& c : testing::SubKeyOrderCases()) {
        ASSERT_NE(DeleteKeyTree("Order"), RegistryStatus::Failed);
        for (const std::string& name : c.created) {
            CreateKey("Order\\" + name);
        }
        EXPECT_EQ(Open("Order").SubKeyNames(), c.listed) << c.what;
    }
}

TEST_F(RegistryWin32Test, AMissingRootReadsAsEmptyAndIsCreatedByTheFirstKey) {
    RegistryKey key;
    EXPECT_EQ(OpenKey("", RegistryAccess::Read, key), RegistryStatus::NotFound);
    EXPECT_FALSE(KeyExists("Software"));
    EXPECT_FALSE(SystemKeyExists(HKEY_CURRENT_USER, registry_.Root()));

    EXPECT_EQ(OpenOrCreateKey("Software", key), RegistryStatus::Ok);
    EXPECT_TRUE(SystemKeyExists(HKEY_CURRENT_USER, registry_.Root() + L"\\Software"));
}

// The root's name is read through the wide environment: UTF-8 beyond ASCII, not a code page.
TEST_F(RegistryWin32Test, ARootNamedBeyondAsciiIsTheKeyUsed) {
    const std::wstring root = registry_.Root() + L"\\n\u00E4 \u9854";
    ASSERT_TRUE(SetEnvironmentValue("ZEVBIO_REGISTRY_ROOT", testing::Utf8(root)));
    RegistryKey key;
    EXPECT_EQ(OpenOrCreateKey("Software", key), RegistryStatus::Ok);
    EXPECT_TRUE(SystemKeyExists(HKEY_CURRENT_USER, root + L"\\Software"));
    EXPECT_TRUE(KeyExists("Software"));
}

TEST(RegistryWin32Store, TheMachinesDatabaseFolderIsInTheSystemDirectory) {
    wchar_t system[MAX_PATH] = {};
    const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
    ASSERT_GT(length, 0u);
    const std::wstring wide(system, length);
    std::string expected;
    for (const wchar_t c : wide) {
        ASSERT_LT(c, 0x80) << "an ASCII system directory";
        expected += static_cast<char>(c);
    }
    EXPECT_EQ(MachineDatabaseFolder(), expected + "\\WinBioDatabase");
}

}  // namespace
}  // namespace zev::platform
