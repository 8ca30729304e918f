// The registry's contract on the system registry, in a tree of the test's own. The system lists
// subkeys and values in an order of its own, so names are compared as sets here.
#include "platform/registry.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/vcl.h"
#include "subkey_order_cases.h"
#include "temp_registry.h"

namespace zev::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Names = std::vector<std::string>;

Names Sorted(Names aNames) {
    std::sort(aNames.begin(), aNames.end());
    return aNames;
}

// True when HKEY_CURRENT_USER\<base>\<path> exists.
bool SystemKeyExists(HKEY aBase, const std::wstring& aPath) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(aBase, aPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    ::RegCloseKey(key);
    return true;
}

class RegistryWin32Test : public ::testing::Test {
protected:
    RegistryKey Create(const std::string& aPath) {
        RegistryKey key;
        EXPECT_EQ(OpenOrCreateKey(aPath, key), RegistryStatus::Ok) << aPath;
        return key;
    }
    RegistryKey Open(const std::string& aPath, RegistryAccess aAccess = RegistryAccess::Read) {
        RegistryKey key;
        EXPECT_EQ(OpenKey(aPath, aAccess, key), RegistryStatus::Ok) << aPath;
        return key;
    }

    testing::TempRegistry registry_;
};

TEST_F(RegistryWin32Test, KeysLandBelowTheTestsRootAndNeverInTheMachinesTree) {
    const std::string name = "zevBiometrics probe " + std::to_string(::GetCurrentProcessId());
    Create("Software\\" + name).WriteDWord("x", 1);
    const std::wstring wide(name.begin(), name.end());
    EXPECT_TRUE(SystemKeyExists(HKEY_CURRENT_USER, registry_.Root() + L"\\Software\\" + wide));
    EXPECT_FALSE(SystemKeyExists(HKEY_LOCAL_MACHINE, L"Software\\" + wide));
    EXPECT_EQ(RegistryStorePath(), "");
}

TEST_F(RegistryWin32Test, KeyNamesIgnoreCaseAndKeepTheirWrittenCase) {
    Create("Software\\Tarvelo\\zevBiometrics\\");
    Create("SOFTWARE\\tarvelo\\Ärger");
    Create("software\\TARVELO\\ключ");

    for (const char* path : {"software\\tarvelo\\ZEVBIOMETRICS", "\\SOFTWARE\\TARVELO\\äRGER",
                             "Software\\Tarvelo\\КЛЮЧ\\"}) {
        EXPECT_TRUE(KeyExists(path)) << path;
    }
    EXPECT_EQ(Open("").SubKeyNames(), Names{"Software"});
    EXPECT_EQ(Sorted(Open("SOFTWARE\\TARVELO").SubKeyNames()),
              Sorted({"zevBiometrics", "Ärger", "ключ"}));
    EXPECT_EQ(Open("software\\tarvelo\\zevbiometrics").Path(), "software\\tarvelo\\zevbiometrics");
}

// The POSIX store lists subkeys in the same order (registry_test.cpp).
TEST_F(RegistryWin32Test, SubkeysAreListedSortedByNameWithoutRegardToCase) {
    for (const auto& c : testing::SubKeyOrderCases()) {
        ASSERT_NE(DeleteKeyTree("Order"), RegistryStatus::Failed);
        for (const std::string& name : c.created) {
            CreateKey("Order\\" + name);
        }
        EXPECT_EQ(Open("Order").SubKeyNames(), c.listed) << c.what;
    }
}

TEST_F(RegistryWin32Test, ValueNamesAreMatchedWithoutRegardToCaseAndKeepTheirFirstCase) {
    RegistryKey key = Create("Values");
    key.WriteDWord("SensorMode", 1);
    key.WriteString("SENSORMODE", "again");
    EXPECT_EQ(key.ValueNames(), Names{"SensorMode"});
    EXPECT_EQ(key.ReadString("sensormode"), "again");
    EXPECT_TRUE(key.DeleteValue("sensorMODE"));
    EXPECT_FALSE(key.ValueExists("SensorMode"));
    EXPECT_FALSE(key.DeleteValue("SensorMode"));
}

TEST_F(RegistryWin32Test, TypedValuesAreStoredAsTheSystemStoresThem) {
    RegistryKey key = Create("Typed");
    key.WriteString("Sz", "Aé");
    key.WriteExpandString("Expand", "%SystemRoot%\\x");
    key.WriteDWord("DWord", 0x12345678u);
    key.WriteBinary("Binary", Bytes{0, 1, 0xFF});
    key.WriteBinary("Empty", Bytes{});
    key.WriteString("EmptySz", "");
    key.WriteValue("Nul", {RegistryType::String, {'a', 0, 0, 0, 'b', 0, 0, 0}});

    const struct {
        const char* name;
        RegistryType type;
        Bytes data;
    } cases[] = {
        {"Sz", RegistryType::String, {'A', 0, 0xE9, 0, 0, 0}},
        {"DWord", RegistryType::DWord, {0x78, 0x56, 0x34, 0x12}},
        {"Binary", RegistryType::Binary, {0, 1, 0xFF}},
        {"Empty", RegistryType::Binary, {}},
        {"EmptySz", RegistryType::String, {0, 0}},
        {"Nul", RegistryType::String, {'a', 0, 0, 0, 'b', 0, 0, 0}},
    };
    RegistryKey read = Open("TYPED");
    for (const auto& c : cases) {
        const auto value = read.ReadValue(c.name);
        ASSERT_TRUE(value.has_value()) << c.name;
        EXPECT_EQ(value->Type, c.type) << c.name;
        EXPECT_EQ(value->Data, c.data) << c.name;
    }
    EXPECT_EQ(read.ReadValue("Expand")->Type, RegistryType::ExpandString);
    EXPECT_EQ(read.ReadString("Sz"), "Aé");
    EXPECT_EQ(read.ReadString("Expand"), "%SystemRoot%\\x");  // not expanded
    EXPECT_EQ(read.ReadString("Nul"), "a");
    EXPECT_EQ(read.ReadDWord("DWord"), 0x12345678u);
    EXPECT_EQ(read.ReadBinary("Sz").size(), 6u);
    EXPECT_FALSE(read.ReadValue("Missing").has_value());
    EXPECT_EQ(Sorted(read.ValueNames()),
              Sorted({"Sz", "Expand", "DWord", "Binary", "Empty", "EmptySz", "Nul"}));
}

TEST_F(RegistryWin32Test, ReadsOfTheWrongTypeOrOfMissingValuesRaise) {
    RegistryKey key = Create("Wrong");
    key.WriteString("Text", "1");
    key.WriteDWord("Number", 1);
    key.WriteValue("Short", {RegistryType::DWord, {1, 2}});

    const struct {
        std::string message;
        void (*read)(const RegistryKey&);
    } cases[] = {
        {"Invalid data type for 'Number'",
         [](const RegistryKey& k) { (void)k.ReadString("Number"); }},
        {"Invalid data type for 'Text'", [](const RegistryKey& k) { (void)k.ReadDWord("Text"); }},
        {"Invalid data type for 'Short'", [](const RegistryKey& k) { (void)k.ReadDWord("Short"); }},
        {"Failed to get data for 'None'", [](const RegistryKey& k) { (void)k.ReadString("None"); }},
        {"Failed to get data for 'None'", [](const RegistryKey& k) { (void)k.ReadBinary("None"); }},
    };
    for (const auto& c : cases) {
        try {
            c.read(key);
            ADD_FAILURE() << "no exception, expected " << c.message;
        } catch (const ERegistryException& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
    }
}

TEST_F(RegistryWin32Test, AReadOnlyKeyRefusesChanges) {
    Create("Locked").WriteDWord("Kept", 7);
    RegistryKey key = Open("Locked", RegistryAccess::Read);
    EXPECT_EQ(key.Access(), RegistryAccess::Read);
    try {
        key.WriteString("New", "x");
        ADD_FAILURE() << "no exception";
    } catch (const ERegistryException& e) {
        EXPECT_EQ(e.Message(), "Failed to set data for 'New'");
    }
    EXPECT_FALSE(key.DeleteValue("Kept"));
    EXPECT_EQ(Open("Locked").ValueNames(), Names{"Kept"});

    RegistryKey writable = Open("Locked", RegistryAccess::Write);
    EXPECT_EQ(writable.Access(), RegistryAccess::Write);
    EXPECT_EQ(writable.ReadDWord("kept"), 7u);
}

TEST_F(RegistryWin32Test, OpeningMissingKeysFindsNothingAndCreatesNothing) {
    Create("Present");
    RegistryKey key;
    for (RegistryAccess access : {RegistryAccess::Read, RegistryAccess::Write}) {
        EXPECT_EQ(OpenKey("Present\\Missing\\Deeper", access, key), RegistryStatus::NotFound);
        EXPECT_FALSE(key);
    }
    EXPECT_TRUE(Open("Present").SubKeyNames().empty());
    EXPECT_FALSE(KeyExists("Present\\Missing"));
}

TEST_F(RegistryWin32Test, PathsWithAnEmptyOrOverlongNameNameNoKey) {
    RegistryKey key;
    EXPECT_EQ(OpenOrCreateKey("a\\\\b", key), RegistryStatus::Failed);
    EXPECT_EQ(OpenOrCreateKey(std::string(256, 'k'), key), RegistryStatus::Failed);
    EXPECT_EQ(OpenOrCreateKey(std::string(255, 'k'), key), RegistryStatus::Ok);
    try {
        CreateKey("a\\\\b");
        ADD_FAILURE() << "no exception";
    } catch (const ERegistryException& e) {
        EXPECT_EQ(e.Message(), "Failed to create key a\\\\b");
    }
}

TEST_F(RegistryWin32Test, DeletingAKeyTakesEverythingBelowItAndNothingElse) {
    Create("Tree\\Gone\\Deep\\Deeper").WriteDWord("x", 1);
    Create("Tree\\Gone").WriteString("y", "z");
    Create("Tree\\Kept").WriteDWord("x", 2);

    EXPECT_EQ(DeleteKeyTree("tree\\GONE"), RegistryStatus::Ok);
    EXPECT_FALSE(KeyExists("Tree\\Gone"));
    EXPECT_FALSE(KeyExists("Tree\\Gone\\Deep\\Deeper"));
    EXPECT_EQ(Open("Tree").SubKeyNames(), Names{"Kept"});
    EXPECT_EQ(Open("Tree\\Kept").ReadDWord("x"), 2u);

    EXPECT_EQ(DeleteKeyTree("Tree\\Gone"), RegistryStatus::NotFound);
    EXPECT_EQ(DeleteKeyTree(""), RegistryStatus::AccessDenied);
    EXPECT_TRUE(KeyExists("Tree"));
}

TEST_F(RegistryWin32Test, AKeyDeletedWhileOpenTakesNoMoreValues) {
    RegistryKey stale = Create("Again");
    ASSERT_EQ(DeleteKeyTree("Again"), RegistryStatus::Ok);
    RegistryKey fresh = Create("Again");

    EXPECT_THROW(stale.WriteDWord("Lost", 1), ERegistryException);
    EXPECT_TRUE(stale.ValueNames().empty());
    EXPECT_FALSE(stale.ReadValue("Lost").has_value());
    EXPECT_TRUE(fresh.ValueNames().empty());
}

TEST_F(RegistryWin32Test, AMissingRootReadsAsEmptyAndIsCreatedByTheFirstKey) {
    RegistryKey key;
    EXPECT_EQ(OpenKey("", RegistryAccess::Read, key), RegistryStatus::NotFound);
    EXPECT_FALSE(KeyExists("Software"));
    EXPECT_FALSE(SystemKeyExists(HKEY_CURRENT_USER, registry_.Root()));

    EXPECT_EQ(OpenOrCreateKey("Software", key), RegistryStatus::Ok);
    EXPECT_TRUE(SystemKeyExists(HKEY_CURRENT_USER, registry_.Root() + L"\\Software"));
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
