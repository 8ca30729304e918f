#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "platform/vcl.h"
#include "subkey_order_cases.h"
#include "temp_registry.h"

namespace zev::platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class RegistryTest : public ::testing::Test {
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
    static std::string FileBytes(const std::string& aPath) {
        std::ifstream in(aPath, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    testing::TempRegistry registry_;
};

TEST_F(RegistryTest, KeyNamesIgnoreCaseAndKeepTheirWrittenCase) {
    Create("Software\\Tarvelo\\zevBiometrics\\");
    Create("SOFTWARE\\tarvelo\\Ärger");
    Create("software\\TARVELO\\ключ");

    for (const char* path : {"software\\tarvelo\\ZEVBIOMETRICS", "\\SOFTWARE\\TARVELO\\äRGER",
                             "Software\\Tarvelo\\КЛЮЧ\\"}) {
        EXPECT_TRUE(KeyExists(path)) << path;
    }
    EXPECT_EQ(Open("").SubKeyNames(), std::vector<std::string>{"Software"});
    EXPECT_EQ(Open("SOFTWARE\\TARVELO").SubKeyNames(),
              (std::vector<std::string>{"zevBiometrics", "Ärger", "ключ"}));
    EXPECT_EQ(Open("software\\tarvelo\\zevbiometrics").Path(), "software\\tarvelo\\zevbiometrics");
}

TEST_F(RegistryTest, SubkeysAreListedSortedAndValuesInTheOrderTheyWereCreated) {
    RegistryKey key = Create("Order");
    for (const char* name : {"0", "b", "A", "7"}) {
        CreateKey(std::string("Order\\") + name);
        key.WriteDWord(name, 1);
    }
    // Rewriting a value with another case keeps its place and its first name.
    key.WriteString("B", "again");

    EXPECT_EQ(key.SubKeyNames(), (std::vector<std::string>{"0", "7", "A", "b"}));
    EXPECT_EQ(key.ValueNames(), (std::vector<std::string>{"0", "b", "A", "7"}));
    EXPECT_EQ(key.ReadString("b"), "again");
}

TEST_F(RegistryTest, SubkeysAreListedAsTheSystemListsThem) {
    std::vector<testing::SubKeyOrderCase> cases = testing::SubKeyOrderCases();
    // Names are upper-cased to be compared, as Windows compares them, so '_' lies after the
    // letters. (Wine compares these few marks lower-cased, before the letters.)
    cases.push_back({"compared upper-cased", {"a_b", "AB", "a["}, {"AB", "a[", "a_b"}});
    for (const auto& c : cases) {
        ASSERT_NE(DeleteKeyTree("Order"), RegistryStatus::Failed);
        for (const std::string& name : c.created) {
            CreateKey("Order\\" + name);
        }
        EXPECT_EQ(Open("Order").SubKeyNames(), c.listed) << c.what;
    }
}

TEST_F(RegistryTest, ValueNamesAreMatchedWithoutRegardToCase) {
    RegistryKey key = Create("Values");
    key.WriteDWord("SensorMode", 1);
    EXPECT_TRUE(key.ValueExists("sensormode"));
    EXPECT_EQ(key.ReadDWord("SENSORMODE"), 1u);
    EXPECT_TRUE(key.DeleteValue("sensorMODE"));
    EXPECT_FALSE(key.ValueExists("SensorMode"));
    EXPECT_FALSE(key.DeleteValue("SensorMode"));
}

TEST_F(RegistryTest, TypedValuesAreStoredAsTheSystemStoresThem) {
    RegistryKey key = Create("Typed");
    key.WriteString("Sz", "Aé");
    key.WriteExpandString("Expand", "%SystemRoot%\\x");
    key.WriteDWord("DWord", 0x12345678u);
    key.WriteBinary("Binary", Bytes{0, 1, 0xFF});
    key.WriteBinary("Empty", Bytes{});
    key.WriteString("EmptySz", "");

    const struct {
        const char* name;
        RegistryType type;
        Bytes data;
    } cases[] = {
        {"Sz", RegistryType::String, {'A', 0, 0xE9, 0, 0, 0}},
        {"Expand", RegistryType::ExpandString, {'%', 0, 'S', 0}},
        {"DWord", RegistryType::DWord, {0x78, 0x56, 0x34, 0x12}},
        {"Binary", RegistryType::Binary, {0, 1, 0xFF}},
        {"Empty", RegistryType::Binary, {}},
        {"EmptySz", RegistryType::String, {0, 0}},
    };
    for (const auto& c : cases) {
        const auto value = Open("typed").ReadValue(c.name);
        ASSERT_TRUE(value.has_value()) << c.name;
        EXPECT_EQ(value->Type, c.type) << c.name;
        if (c.type == RegistryType::ExpandString) {
            EXPECT_EQ(Bytes(value->Data.begin(), value->Data.begin() + 4), c.data);
        } else {
            EXPECT_EQ(value->Data, c.data) << c.name;
        }
    }
    RegistryKey read = Open("TYPED");
    EXPECT_EQ(read.ReadString("Sz"), "Aé");
    EXPECT_EQ(read.ReadString("Expand"), "%SystemRoot%\\x");  // not expanded
    EXPECT_EQ(read.ReadDWord("DWord"), 0x12345678u);
    EXPECT_EQ(read.ReadBinary("Sz").size(), 6u);
    EXPECT_EQ(read.ReadString("EmptySz"), "");
    EXPECT_FALSE(read.ReadValue("Missing").has_value());
}

TEST_F(RegistryTest, AStringEndsAtItsFirstZeroUnit) {
    RegistryKey key = Create("Nul");
    key.WriteValue("Text", {RegistryType::String, {'a', 0, 0, 0, 'b', 0, 0, 0}});
    key.WriteValue("Odd", {RegistryType::String, {'a', 0, 'b'}});
    EXPECT_EQ(key.ReadString("Text"), "a");
    EXPECT_EQ(key.ReadString("Odd"), "a");
}

TEST_F(RegistryTest, ReadsOfTheWrongTypeOrOfMissingValuesRaise) {
    RegistryKey key = Create("Wrong");
    key.WriteString("Text", "1");
    key.WriteDWord("Number", 1);
    key.WriteBinary("Blob", Bytes{1, 2, 3, 4});
    key.WriteValue("Short", {RegistryType::DWord, {1, 2}});

    const struct {
        std::string message;
        void (*read)(const RegistryKey&);
    } cases[] = {
        {"Invalid data type for 'Number'",
         [](const RegistryKey& k) { (void)k.ReadString("Number"); }},
        {"Invalid data type for 'Blob'", [](const RegistryKey& k) { (void)k.ReadString("Blob"); }},
        {"Invalid data type for 'Text'", [](const RegistryKey& k) { (void)k.ReadDWord("Text"); }},
        {"Invalid data type for 'Blob'", [](const RegistryKey& k) { (void)k.ReadDWord("Blob"); }},
        {"Invalid data type for 'Short'", [](const RegistryKey& k) { (void)k.ReadDWord("Short"); }},
        {"Failed to get data for 'None'", [](const RegistryKey& k) { (void)k.ReadString("None"); }},
        {"Failed to get data for 'None'", [](const RegistryKey& k) { (void)k.ReadDWord("None"); }},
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

TEST_F(RegistryTest, AReadOnlyKeyRefusesChanges) {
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
    EXPECT_EQ(Open("Locked").ValueNames(), std::vector<std::string>{"Kept"});
}

TEST_F(RegistryTest, OpeningMissingKeysFindsNothingAndCreatesNothing) {
    Create("Present");
    RegistryKey key;
    for (RegistryAccess access : {RegistryAccess::Read, RegistryAccess::Write}) {
        EXPECT_EQ(OpenKey("Present\\Missing\\Deeper", access, key), RegistryStatus::NotFound);
        EXPECT_FALSE(key);
    }
    EXPECT_TRUE(Open("Present").SubKeyNames().empty());
}

TEST_F(RegistryTest, PathsWithAnEmptyOrOverlongNameNameNoKey) {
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

TEST_F(RegistryTest, DeletingAKeyTakesEverythingBelowItAndNothingElse) {
    Create("Tree\\Gone\\Deep\\Deeper").WriteDWord("x", 1);
    Create("Tree\\Gone").WriteString("y", "z");
    Create("Tree\\Kept").WriteDWord("x", 2);

    EXPECT_EQ(DeleteKeyTree("tree\\GONE"), RegistryStatus::Ok);
    EXPECT_FALSE(KeyExists("Tree\\Gone"));
    EXPECT_FALSE(KeyExists("Tree\\Gone\\Deep\\Deeper"));
    EXPECT_EQ(Open("Tree").SubKeyNames(), std::vector<std::string>{"Kept"});
    EXPECT_EQ(Open("Tree\\Kept").ReadDWord("x"), 2u);

    EXPECT_EQ(DeleteKeyTree("Tree\\Gone"), RegistryStatus::NotFound);
    EXPECT_EQ(DeleteKeyTree(""), RegistryStatus::AccessDenied);
    EXPECT_TRUE(KeyExists("Tree"));
}

TEST_F(RegistryTest, AKeyDeletedWhileOpenTakesNoMoreValues) {
    RegistryKey stale = Create("Again");
    ASSERT_EQ(DeleteKeyTree("Again"), RegistryStatus::Ok);
    RegistryKey fresh = Create("Again");

    EXPECT_THROW(stale.WriteDWord("Lost", 1), ERegistryException);
    EXPECT_TRUE(stale.ValueNames().empty());
    EXPECT_TRUE(fresh.ValueNames().empty());
}

TEST_F(RegistryTest, AMissingStoreReadsAsEmptyAndIsNotCreatedByReading) {
    RegistryKey key;
    EXPECT_EQ(OpenKey("", RegistryAccess::Read, key), RegistryStatus::NotFound);
    EXPECT_FALSE(KeyExists("Software"));
    EXPECT_FALSE(fs::exists(registry_.Store()));

    EXPECT_EQ(OpenOrCreateKey("Software", key), RegistryStatus::Ok);
    EXPECT_TRUE(fs::exists(registry_.Store()));
}

TEST_F(RegistryTest, AStoreThatCannotBeCreatedRefusesEveryWrite) {
    // Below a regular file: no one, not even root, can create the store there.
    const fs::path blocker = registry_.Folder() / "blocker";
    std::ofstream(blocker) << "file";
    testing::TempRegistry::UseStore((blocker / "registry.db").string());

    RegistryKey key;
    EXPECT_EQ(OpenOrCreateKey("Software", key), RegistryStatus::AccessDenied);
    EXPECT_EQ(OpenKey("", RegistryAccess::Write, key), RegistryStatus::AccessDenied);
    EXPECT_EQ(DeleteKeyTree("Software"), RegistryStatus::AccessDenied);
    EXPECT_EQ(OpenKey("Software", RegistryAccess::Read, key), RegistryStatus::NotFound);
    try {
        CreateKey("Software\\Tarvelo");
        ADD_FAILURE() << "no exception";
    } catch (const ERegistryException& e) {
        EXPECT_EQ(e.Message(), "Failed to create key Software\\Tarvelo");
    }
}

TEST_F(RegistryTest, AWriteProtectedStoreIsReadButNeverChanged) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root may write any file";
    }
    Create("Software\\Kept").WriteDWord("x", 1);
    ::chmod(registry_.Store().c_str(), 0444);
    const std::string before = FileBytes(registry_.Store());

    RegistryKey key;
    EXPECT_EQ(OpenKey("Software", RegistryAccess::Write, key), RegistryStatus::AccessDenied);
    EXPECT_EQ(OpenOrCreateKey("Software\\New", key), RegistryStatus::AccessDenied);
    EXPECT_EQ(DeleteKeyTree("Software"), RegistryStatus::AccessDenied);
    EXPECT_EQ(Open("software\\kept").ReadDWord("X"), 1u);
    EXPECT_EQ(FileBytes(registry_.Store()), before);
}

TEST_F(RegistryTest, ReadingLeavesTheStoreFileAsItWas) {
    Create("Software\\Kept").WriteString("x", "y");
    struct stat before {};
    ASSERT_EQ(::stat(registry_.Store().c_str(), &before), 0);
    const std::string bytes = FileBytes(registry_.Store());

    RegistryKey key = Open("Software\\Kept");
    EXPECT_EQ(key.ReadString("x"), "y");
    EXPECT_EQ(key.ValueNames().size(), 1u);
    EXPECT_EQ(Open("Software").SubKeyNames().size(), 1u);
    EXPECT_FALSE(KeyExists("Software\\Missing"));
    key.reset();

    struct stat after {};
    ASSERT_EQ(::stat(registry_.Store().c_str(), &after), 0);
    EXPECT_EQ(FileBytes(registry_.Store()), bytes);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // Nothing beside the store, such as a journal, is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(registry_.Folder()), fs::directory_iterator()),
              1);
}

// A store that cannot be used says why and where, and a store that is merely missing its folders
// gets them.
TEST_F(RegistryTest, AStoreThatCannotBeUsedSaysWhyAndWhere) {
    const auto makeStore = [this] {
        RegistryTransaction group(RegistryAccess::Write);
        RegistryKey key = Create("Software\\Filled");
        for (int i = 0; i < 40; ++i) {
            CreateKey("Software\\Filled\\K" + std::to_string(i));
            key.WriteString("V" + std::to_string(i), std::string(400, 'x'));
        }
        EXPECT_EQ(group.Commit(), RegistryStatus::Ok);
    };
    const struct {
        const char* what;
        std::function<std::string()> spoil;  // the store's path afterwards
        RegistryStatus write;
        RegistryStatus read;
        const char* reason;
    } cases[] = {
        {"truncated",
         [&] {
             makeStore();
             fs::resize_file(registry_.Store(), fs::file_size(registry_.Store()) / 2);
             return registry_.Store();
         },
         RegistryStatus::Failed, RegistryStatus::Failed, "is damaged"},
        {"random bytes",
         [&] {
             std::ofstream(registry_.Store(), std::ios::binary) << std::string(4096, '\x5A');
             return registry_.Store();
         },
         RegistryStatus::Failed, RegistryStatus::Failed, "is damaged"},
        {"a folder",
         [&] {
             fs::create_directories(registry_.Store());
             return registry_.Store();
         },
         RegistryStatus::Failed, RegistryStatus::Failed, "is a folder"},
        {"an unknown schema version",
         [&] {
             makeStore();
             sqlite3* db = nullptr;
             sqlite3_open(registry_.Store().c_str(), &db);
             sqlite3_exec(db, "PRAGMA user_version = 7", nullptr, nullptr, nullptr);
             sqlite3_close(db);
             return registry_.Store();
         },
         RegistryStatus::Failed, RegistryStatus::Failed, "unknown schema version 7"},
        {"another program's database",
         [&] {
             sqlite3* db = nullptr;
             sqlite3_open(registry_.Store().c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE keys(x)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
             return registry_.Store();
         },
         RegistryStatus::Failed, RegistryStatus::Failed, "is not a registry store"},
    };
    for (const auto& c : cases) {
        fs::remove_all(registry_.Store());
        const std::string path = c.spoil();
        const std::string before = fs::is_regular_file(path) ? FileBytes(path) : "";
        RegistryKey key;
        EXPECT_EQ(OpenOrCreateKey("Software\\New", key), c.write) << c.what;
        EXPECT_NE(RegistryLastError().find(path), std::string::npos) << RegistryLastError();
        EXPECT_NE(RegistryLastError().find(c.reason), std::string::npos) << RegistryLastError();
        EXPECT_EQ(OpenKey("Software", RegistryAccess::Read, key), c.read) << c.what;
        EXPECT_EQ(DeleteKeyTree("Software"), c.write) << c.what;
        EXPECT_FALSE(KeyExists("Software")) << c.what;
        if (fs::is_regular_file(path)) {
            EXPECT_EQ(FileBytes(path), before) << c.what << ": a damaged store is left as it is";
        }
    }
}

TEST_F(RegistryTest, MissingFoldersOfTheStoreAreCreated) {
    const fs::path store = registry_.Folder() / "a" / "b" / "c" / "registry.db";
    testing::TempRegistry::UseStore(store.string());
    RegistryKey key;
    EXPECT_EQ(OpenKey("Software", RegistryAccess::Read, key), RegistryStatus::NotFound);
    EXPECT_FALSE(fs::exists(registry_.Folder() / "a"));
    EXPECT_EQ(OpenOrCreateKey("Software", key), RegistryStatus::Ok);
    EXPECT_TRUE(fs::is_regular_file(store));
    EXPECT_EQ(fs::status(store.parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
}

// Another process holding the store locked: a call waits up to its limit, then says so.
class RegistryLockTest : public RegistryTest {
protected:
    void Lock() {
        Create("Software\\Kept").WriteDWord("x", 1);
        ASSERT_EQ(sqlite3_open(registry_.Store().c_str(), &holder_), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(holder_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    void TearDown() override { sqlite3_close(holder_); }

    sqlite3* holder_ = nullptr;
};

TEST_F(RegistryLockTest, ALockedStoreIsBusyAndSaysSo) {
    Lock();
    RegistryKey key;
    EXPECT_EQ(OpenOrCreateKey("Software\\New", key), RegistryStatus::Busy);
    EXPECT_EQ(RegistryLastError(), "The registry store " + registry_.Store() +
                                       " is busy: another process has held it locked for more "
                                       "than 3000 ms");
    for (const RegistryAccess access : {RegistryAccess::Read, RegistryAccess::Write}) {
        RegistryTransaction group(access, std::chrono::milliseconds(50));
        EXPECT_EQ(group.Status(), RegistryStatus::Busy);
        EXPECT_NE(RegistryLastError().find("more than 50 ms"), std::string::npos);
        // Within a group that could not begin, every call ends at once with its status.
        EXPECT_EQ(OpenKey("Software\\Kept", RegistryAccess::Read, key), RegistryStatus::Busy);
        EXPECT_FALSE(KeyExists("Software"));
        if (access == RegistryAccess::Write) {
            EXPECT_EQ(DeleteKeyTree("Software\\Kept"), RegistryStatus::Busy);
        }
        EXPECT_NE(RegistryLastError().find("is busy"), std::string::npos);
        EXPECT_EQ(group.Commit(), RegistryStatus::Busy);
    }
    sqlite3_exec(holder_, "COMMIT", nullptr, nullptr, nullptr);
    EXPECT_EQ(Open("Software\\Kept").ReadDWord("x"), 1u);
}

// Groups of changes

// Whether another connection to the store, as another process has, sees the key.
bool OthersSee(const std::string& aStore, const std::string& aName) {
    sqlite3* db = nullptr;
    bool seen = false;
    if (sqlite3_open_v2(aStore.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* find = nullptr;
        sqlite3_prepare_v2(db, "SELECT 1 FROM keys WHERE name = ?1", -1, &find, nullptr);
        sqlite3_bind_text(find, 1, aName.c_str(), -1, SQLITE_TRANSIENT);
        seen = sqlite3_step(find) == SQLITE_ROW;
        sqlite3_finalize(find);
    }
    sqlite3_close(db);
    return seen;
}

TEST_F(RegistryTest, AGroupLandsWholeOnCommitAndNotAtAllWithout) {
    Create("Software");
    for (const bool commit : {true, false}) {
        const std::string name = commit ? "Committed" : "Dropped";
        {
            RegistryTransaction group(RegistryAccess::Write);
            ASSERT_EQ(group.Status(), RegistryStatus::Ok);
            RegistryKey key = Create("Software\\" + name + "\\Deep");
            key.WriteDWord("a", 1);
            key.WriteString("b", "two");
            // The thread's own calls see the group's changes; nobody else does yet.
            EXPECT_EQ(Open("Software\\" + name + "\\Deep").ValueNames().size(), 2u);
            EXPECT_FALSE(OthersSee(registry_.Store(), name));
            if (commit) {
                EXPECT_EQ(group.Commit(), RegistryStatus::Ok);
                EXPECT_TRUE(OthersSee(registry_.Store(), name));
            }
        }
        EXPECT_EQ(KeyExists("Software\\" + name + "\\Deep"), commit) << name;
        EXPECT_EQ(OthersSee(registry_.Store(), "Deep"), commit || KeyExists("Software\\Committed"));
    }
}

TEST_F(RegistryTest, AReadGroupChangesNothing) {
    Create("Software").WriteDWord("x", 1);
    RegistryKey writable = Create("Software");
    const std::string before = FileBytes(registry_.Store());
    {
        RegistryTransaction group(RegistryAccess::Read);
        ASSERT_EQ(group.Status(), RegistryStatus::Ok);
        RegistryKey key;
        EXPECT_EQ(OpenOrCreateKey("Software\\New", key), RegistryStatus::Failed);
        EXPECT_NE(RegistryLastError().find("for reading only"), std::string::npos);
        EXPECT_EQ(DeleteKeyTree("Software"), RegistryStatus::Failed);
        EXPECT_THROW(writable.WriteDWord("y", 2), ERegistryException);
        RegistryTransaction part(RegistryAccess::Write);
        EXPECT_EQ(part.Status(), RegistryStatus::Failed);
        EXPECT_EQ(Open("Software").ReadDWord("x"), 1u);
    }
    EXPECT_EQ(FileBytes(registry_.Store()), before);
    {
        // On a store that does not exist, the group reads an empty registry.
        testing::TempRegistry::UseStore((registry_.Folder() / "none.db").string());
        RegistryTransaction group(RegistryAccess::Read);
        EXPECT_EQ(group.Status(), RegistryStatus::NotFound);
        EXPECT_FALSE(KeyExists("Software"));
    }
    EXPECT_FALSE(fs::exists(registry_.Folder() / "none.db"));
}

TEST(RegistryStore, DefaultsToTheMachineWideFile) {
    ::unsetenv("ZEVBIO_REGISTRY");
    EXPECT_EQ(RegistryStorePath(), "/var/lib/zevbio/registry.db");
    EXPECT_EQ(MachineDatabaseFolder(), "/var/lib/zevbio/WinBioDatabase");
    ::setenv("ZEVBIO_REGISTRY", "/tmp/x/reg.db", 1);
    EXPECT_EQ(RegistryStorePath(), "/tmp/x/reg.db");
    EXPECT_EQ(MachineDatabaseFolder(), "/tmp/x/WinBioDatabase");
    ::unsetenv("ZEVBIO_REGISTRY");
}

// Each process creates its own keys and, at the same time, the same shared keys and values.
int ChangeRegistry(int aProcess, int aRounds) {
    int failures = 0;
    for (int i = 0; i < aRounds; ++i) {
        const std::string own = "Race\\P" + std::to_string(aProcess) + "\\K" + std::to_string(i);
        RegistryKey key;
        if (OpenOrCreateKey(own, key) != RegistryStatus::Ok) {
            ++failures;
            continue;
        }
        RegistryKey shared;
        if (OpenOrCreateKey("Race\\Shared\\S" + std::to_string(i % 10), shared) !=
            RegistryStatus::Ok) {
            ++failures;
            continue;
        }
        try {
            key.WriteDWord("Round", static_cast<std::uint32_t>(i));
            shared.WriteDWord("P" + std::to_string(aProcess) + "_" + std::to_string(i),
                              static_cast<std::uint32_t>(i));
        } catch (const ERegistryException&) {
            ++failures;
        }
    }
    return failures;
}

TEST_F(RegistryTest, TwoProcessesChangingTheStoreAtOnceLeaveItIntact) {
    constexpr int kRounds = 40;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::close(go[1]);
        char byte = 0;
        const bool started = ::read(go[0], &byte, 1) == 1;
        ::_exit(started && ChangeRegistry(2, kRounds) == 0 ? 0 : 1);
    }
    ::close(go[0]);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    const int parentFailures = ChangeRegistry(1, kRounds);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(parentFailures, 0);

    for (int process : {1, 2}) {
        RegistryKey own = Open("Race\\P" + std::to_string(process));
        ASSERT_EQ(own.SubKeyNames().size(), static_cast<std::size_t>(kRounds));
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_EQ(Open(own.Path() + "\\K" + std::to_string(i)).ReadDWord("Round"),
                      static_cast<std::uint32_t>(i));
        }
    }
    RegistryKey shared = Open("Race\\Shared");
    ASSERT_EQ(shared.SubKeyNames().size(), 10u);  // created by both, each once
    std::size_t values = 0;
    for (const std::string& name : shared.SubKeyNames()) {
        values += Open("Race\\Shared\\" + name).ValueNames().size();
    }
    EXPECT_EQ(values, static_cast<std::size_t>(2 * kRounds));

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(registry_.Store().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    sqlite3_finalize(check);
    sqlite3_close(db);
}

// Connections kept between calls

// Another process's changes reach keys that are open and the opens that follow, and a child
// process can go on with the keys and the registry its parent was using.
TEST_F(RegistryTest, ChangesOfOtherProcessesAreSeenByOpenKeys) {
    Create("Software\\Shared").WriteDWord("n", 1);
    RegistryKey open = Open("Software\\Shared");
    ASSERT_EQ(open.ReadDWord("n"), 1u);
    EXPECT_FALSE(KeyExists("Software\\Later"));

    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        bool ok = false;
        try {
            RegistryKey shared;
            ok = OpenOrCreateKey("Software\\Shared", shared) == RegistryStatus::Ok;
            shared.WriteDWord("n", 2);
            RegistryKey later;
            ok = ok && OpenOrCreateKey("Software\\Later", later) == RegistryStatus::Ok;
            ok = ok && open.ReadDWord("n") == 2;
        } catch (const ERegistryException&) {
            ok = false;
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(open.ReadDWord("n"), 2u);
    EXPECT_TRUE(KeyExists("Software\\Later"));
    EXPECT_EQ(Open("software\\shared").ReadDWord("N"), 2u);

    // A change by another connection of this process, as a tool working on the file makes it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(registry_.Store().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "DELETE FROM vals", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_FALSE(open.ValueExists("n"));
    EXPECT_TRUE(open.ValueNames().empty());
}

// Each open goes to the store named at that moment, and to the file now at that path; a key
// stays with the store it was opened in.
TEST_F(RegistryTest, OpensFollowTheStoreNamedNowAndItsFileWhenReplaced) {
    const std::string first = registry_.Store();
    const std::string second = (registry_.Folder() / "second.db").string();
    Create("Software\\InFirst").WriteDWord("x", 1);
    RegistryKey ofFirst = Open("Software\\InFirst");

    testing::TempRegistry::UseStore(second);
    RegistryKey key;
    EXPECT_EQ(OpenKey("Software\\InFirst", RegistryAccess::Read, key), RegistryStatus::NotFound);
    Create("Software\\InSecond");
    EXPECT_EQ(ofFirst.ReadDWord("x"), 1u);
    EXPECT_TRUE(KeyExists("Software\\InSecond"));

    testing::TempRegistry::UseStore(first);
    EXPECT_TRUE(KeyExists("Software\\InFirst"));
    EXPECT_FALSE(KeyExists("Software\\InSecond"));

    // Another store moved into place under the same name.
    fs::rename(second, first);
    EXPECT_FALSE(KeyExists("Software\\InFirst"));
    EXPECT_TRUE(KeyExists("Software\\InSecond"));
    Create("Software\\InSecond").WriteDWord("y", 2);
    EXPECT_EQ(Open("Software\\InSecond").ReadDWord("y"), 2u);

    // Gone altogether: reads see an empty registry again.
    fs::remove(first);
    EXPECT_EQ(OpenKey("Software", RegistryAccess::Read, key), RegistryStatus::NotFound);
    EXPECT_FALSE(fs::exists(first));
}

// A key handed to another thread works there while the first thread goes on with the registry.
TEST_F(RegistryTest, AKeyHandedToAnotherThreadWorksThere) {
    constexpr std::uint32_t kRounds = 30;
    RegistryKey handed = Create("Software\\Handed");
    handed.WriteDWord("n", 0);
    auto other = std::async(std::launch::async, [key = std::move(handed)]() mutable {
        for (std::uint32_t i = 1; i <= kRounds; ++i) {
            key.WriteDWord("n", i);
            if (key.ReadDWord("n") != i) {
                return false;
            }
        }
        return true;
    });
    for (std::uint32_t i = 0; i < kRounds; ++i) {
        RegistryKey own = Create("Software\\Mine\\K" + std::to_string(i));
        own.WriteDWord("i", i);
        EXPECT_LE(Open("Software\\Handed").ReadDWord("n"), kRounds);
    }
    ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(other.get());
    EXPECT_EQ(Open("Software\\Handed").ReadDWord("n"), kRounds);
    EXPECT_EQ(Open("Software\\Mine").SubKeyNames().size(), kRounds);
}

}  // namespace
}  // namespace zev::platform
