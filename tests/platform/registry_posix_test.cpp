// What the POSIX store does of its own: a store file (missing, damaged, locked, replaced), the
// values' order, several processes and threads. Both sides' common contract: registry_test.cpp.
#include <zevBiometrics/platform/registry.h>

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

#include <zevBiometrics/platform/vcl.h>
#include "registry_fixture.h"
#include "subkey_order_cases.h"
#include "temp_registry.h"

namespace zev::platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Every test here works on the store that registry_ names. The tests share one means of proof,
// comparing the file's raw bytes before and after an operation, which also catches rewrites that
// the registry calls themselves would not reveal.
class RegistryPosixTest : public testing::RegistryFixture {
protected:
    // Binary mode keeps the bytes untranslated. A file that cannot be opened yields an empty
    // string instead of an error, so a comparison only tells something when the file is known to
    // exist.
    static std::string FileBytes(const std::string& aPath) {
        std::ifstream in(aPath, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

TEST_F(RegistryPosixTest, SubkeysAreListedSortedAndValuesInTheOrderTheyWereCreated) {
    RegistryKey key = Create("Order");
    // The same four names serve as subkeys and as values, created in the same order, so the two
    // lists expected below can differ only through their ordering rules.
    for (const char* name : {"0", "b", "A", "7"}) {
        CreateKey(std::string("Order\\") + name);
        key.WriteDWord(name, 1);
    }
    // Rewriting a value with another case keeps its place and its first name.
    key.WriteString("B", "again");

    EXPECT_EQ(key.SubKeyNames(), (std::vector<std::string>{"0", "7", "A", "b"}));
    // Still four names after the write to "B": it went to the value "b" and added no fifth one,
    // although the type changed from number to string.
    EXPECT_EQ(key.ValueNames(), (std::vector<std::string>{"0", "b", "A", "7"}));
    EXPECT_EQ(key.ReadString("b"), "again");
}

TEST_F(RegistryPosixTest, SubkeysAreListedAsTheSystemListsThem) {
    // Worked out for the case added below: upper-cased, the second characters are '_' (0x5F), 'B'
    // (0x42) and '[' (0x5B), which gives AB, a[, a_b. Lower-cased, 'b' would be 0x62 and AB would
    // come last, so the case tells the two rules apart.
    std::vector<testing::SubKeyOrderCase> cases = testing::SubKeyOrderCases();
    // Names are upper-cased to be compared, as Windows compares them, so '_' lies after the
    // letters. (Wine compares these few marks lower-cased, before the letters.)
    cases.push_back({"compared upper-cased", {"a_b", "AB", "a["}, {"AB", "a[", "a_b"}});
    for (const auto& c : cases) {
        // Subkeys left from the previous case would show up in this one's list. Only Failed stops
        // the test, because in the first round there is no "Order" key to delete yet.
        ASSERT_NE(DeleteKeyTree("Order"), RegistryStatus::Failed);
        for (const std::string& name : c.created) {
            CreateKey("Order\\" + name);
        }
        EXPECT_EQ(Open("Order").SubKeyNames(), c.listed) << c.what;
    }
}

TEST_F(RegistryPosixTest, AMissingStoreReadsAsEmptyAndIsNotCreatedByReading) {
    RegistryKey key;
    // Even the empty path, which needs no key to have been created, is not found while there is no
    // store file.
    EXPECT_EQ(OpenKey("", RegistryAccess::Read, key), RegistryStatus::NotFound);
    EXPECT_FALSE(KeyExists("Software"));
    EXPECT_FALSE(fs::exists(registry_.Store()));

    EXPECT_EQ(OpenOrCreateKey("Software", key), RegistryStatus::Ok);
    EXPECT_TRUE(fs::exists(registry_.Store()));
}

TEST_F(RegistryPosixTest, AStoreThatCannotBeCreatedRefusesEveryWrite) {
    // Below a regular file: no one, not even root, can create the store there.
    const fs::path blocker = registry_.Folder() / "blocker";
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before the store path is pointed below it.
    std::ofstream(blocker) << "file";
    testing::TempRegistry::UseStore((blocker / "registry.db").string());

    RegistryKey key;
    EXPECT_EQ(OpenOrCreateKey("Software", key), RegistryStatus::AccessDenied);
    EXPECT_EQ(OpenKey("", RegistryAccess::Write, key), RegistryStatus::AccessDenied);
    EXPECT_EQ(DeleteKeyTree("Software"), RegistryStatus::AccessDenied);
    // The same unusable path gives a different answer by access: a change is denied, while a read
    // treats the store as one that does not exist.
    EXPECT_EQ(OpenKey("Software", RegistryAccess::Read, key), RegistryStatus::NotFound);
    try {
        // Unlike OpenOrCreateKey, which returns a status, CreateKey throws, and its message must
        // carry the whole key path and not just the last name.
        CreateKey("Software\\Tarvelo");
        ADD_FAILURE() << "no exception";
    } catch (const ERegistryException& e) {
        EXPECT_EQ(e.Message(), "Failed to create key Software\\Tarvelo");
    }
}

TEST_F(RegistryPosixTest, AWriteProtectedStoreIsReadButNeverChanged) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root may write any file";
    }
    // The store has to be filled while it can still be written; the key is a temporary and is gone
    // before the mode changes.
    Create("Software\\Kept").WriteDWord("x", 1);
    ::chmod(registry_.Store().c_str(), 0444);
    const std::string before = FileBytes(registry_.Store());

    RegistryKey key;
    EXPECT_EQ(OpenKey("Software", RegistryAccess::Write, key), RegistryStatus::AccessDenied);
    EXPECT_EQ(OpenOrCreateKey("Software\\New", key), RegistryStatus::AccessDenied);
    EXPECT_EQ(DeleteKeyTree("Software"), RegistryStatus::AccessDenied);
    // Path and value name are given in another case than they were created in, so the lookup that
    // ignores case must work without write access as well.
    EXPECT_EQ(Open("software\\kept").ReadDWord("X"), 1u);
    EXPECT_EQ(FileBytes(registry_.Store()), before);
}

TEST_F(RegistryPosixTest, ReadingLeavesTheStoreFileAsItWas) {
    Create("Software\\Kept").WriteString("x", "y");
    struct stat before {};
    ASSERT_EQ(::stat(registry_.Store().c_str(), &before), 0);
    const std::string bytes = FileBytes(registry_.Store());

    RegistryKey key = Open("Software\\Kept");
    EXPECT_EQ(key.ReadString("x"), "y");
    EXPECT_EQ(key.ValueNames().size(), 1u);
    EXPECT_EQ(Open("Software").SubKeyNames().size(), 1u);
    EXPECT_FALSE(KeyExists("Software\\Missing"));
    // The key is released before the second look at the file, so whatever closing it does to the
    // store is covered by the comparison too.
    key.reset();

    struct stat after {};
    ASSERT_EQ(::stat(registry_.Store().c_str(), &after), 0);
    EXPECT_EQ(FileBytes(registry_.Store()), bytes);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    // A rewrite within the same second would leave tv_sec equal, and one with the same content
    // would leave the bytes equal; the nanoseconds can still give it away.
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // Nothing beside the store, such as a journal, is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(registry_.Folder()), fs::directory_iterator()),
              1);
}

// A store that cannot be used says why and where, and a store that is merely missing its folders
// gets them.
TEST_F(RegistryPosixTest, AStoreThatCannotBeUsedSaysWhyAndWhere) {
    // Fills a store under a single commit. The 40 values of 400 characters put 16,000 bytes of
    // text into the file, so that cutting it in half takes away a good deal of it.
    const auto makeStore = [this] {
        RegistryTransaction group(RegistryAccess::Write);
        RegistryKey key = Create("Software\\Filled");
        for (int i = 0; i < 40; ++i) {
            CreateKey("Software\\Filled\\K" + std::to_string(i));
            key.WriteString("V" + std::to_string(i), std::string(400, 'x'));
        }
        EXPECT_EQ(group.Commit(), RegistryStatus::Ok);
    };
    // Each spoil function runs inside the loop, not when the table is built, so it finds the path
    // already cleared. The path it returns must appear in the error text. The write status is
    // expected from both creating and deleting, the read status from opening for reading.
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
             // One byte repeated 4096 times lacks the header text every SQLite database begins
             // with, so this fails on the file format and not on the tables inside.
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
             // The number is kept in the database header and leaves the tables as they were, so
             // the version is the only thing that can cause the refusal. The same 7 is looked for
             // in the message.
             sqlite3_exec(db, "PRAGMA user_version = 7", nullptr, nullptr, nullptr);
             sqlite3_close(db);
             return registry_.Store();
         },
         RegistryStatus::Failed, RegistryStatus::Failed, "unknown schema version 7"},
        {"another program's database",
         [&] {
             sqlite3* db = nullptr;
             sqlite3_open(registry_.Store().c_str(), &db);
             // A sound SQLite file whose table even bears the name of one of the store's own,
             // "keys", but with other columns: a matching table name must not be enough to be
             // accepted.
             sqlite3_exec(db, "CREATE TABLE keys(x)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
             return registry_.Store();
         },
         RegistryStatus::Failed, RegistryStatus::Failed, "is not a registry store"},
    };
    for (const auto& c : cases) {
        // Without this, makeStore would meet the store spoiled by the previous case and fail
        // before it could set up its own.
        fs::remove_all(registry_.Store());
        const std::string path = c.spoil();
        // The folder case has no bytes to read; it gets an empty string here and is left out of
        // the comparison at the end of the loop.
        const std::string before = fs::is_regular_file(path) ? FileBytes(path) : "";
        RegistryKey key;
        EXPECT_EQ(OpenOrCreateKey("Software\\New", key), c.write) << c.what;
        // The error text is checked before the next registry call, so that it belongs to the
        // OpenOrCreateKey just made.
        EXPECT_NE(RegistryLastError().find(path), std::string::npos) << RegistryLastError();
        EXPECT_NE(RegistryLastError().find(c.reason), std::string::npos) << RegistryLastError();
        EXPECT_EQ(OpenKey("Software", RegistryAccess::Read, key), c.read) << c.what;
        EXPECT_EQ(DeleteKeyTree("Software"), c.write) << c.what;
        // KeyExists has no way to return a status, so a store that cannot be used looks the same
        // as a missing key; the reason is only found in RegistryLastError.
        EXPECT_FALSE(KeyExists("Software")) << c.what;
        if (fs::is_regular_file(path)) {
            EXPECT_EQ(FileBytes(path), before) << c.what << ": a damaged store is left as it is";
        }
    }
}

TEST_F(RegistryPosixTest, MissingFoldersOfTheStoreAreCreated) {
    const fs::path store = registry_.Folder() / "a" / "b" / "c" / "registry.db";
    testing::TempRegistry::UseStore(store.string());
    RegistryKey key;
    EXPECT_EQ(OpenKey("Software", RegistryAccess::Read, key), RegistryStatus::NotFound);
    // The read before this must not make even the first of the three missing folders; only the
    // creating call below may.
    EXPECT_FALSE(fs::exists(registry_.Folder() / "a"));
    EXPECT_EQ(OpenOrCreateKey("Software", key), RegistryStatus::Ok);
    EXPECT_TRUE(fs::is_regular_file(store));
    // The mask drops the set-id and sticky bits, leaving the nine permission bits. Expected is
    // 0755: all rights for the owner, reading and entering for everyone else. Only the innermost
    // folder is checked.
    EXPECT_EQ(fs::status(store.parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
}

// A store made new is written by the user alone and read by all, whatever the umask; a folder
// above it that others could write is refused before anything is made in it.
TEST_F(RegistryPosixTest, ANewStoreIsTheUsersToWriteAndNothingIsMadeWhereItIsRefused) {
    const fs::path store = registry_.Folder() / "private" / "registry.db";
    testing::TempRegistry::UseStore(store.string());
    // With a umask of 0 a new file gets exactly the mode it was created with, so the 0644 expected
    // below has to come from the store's own code. The umask belongs to the whole process and is
    // put back right after the call.
    const mode_t old = ::umask(0);
    RegistryKey key;
    EXPECT_EQ(OpenOrCreateKey("Software", key), RegistryStatus::Ok);
    ::umask(old);
    EXPECT_EQ(fs::status(store).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);

    const fs::path shared = registry_.Folder() / "shared";
    fs::create_directory(shared);
    // Set in a step of its own because the umask cuts down the mode of a newly made folder: with
    // 022, create_directory alone would give 0755 and the folder would not be open to others.
    fs::permissions(shared, fs::perms(0777));
    testing::TempRegistry::UseStore((shared / "a" / "registry.db").string());
    RegistryKey refused;
    EXPECT_EQ(OpenOrCreateKey("Software", refused), RegistryStatus::Failed);
    EXPECT_FALSE(fs::exists(shared / "a"));

    // Reached through a link that others could re-point, or beside a journal others may
    // write (SQLite would take it in): refused too.
    fs::create_directory_symlink(registry_.Folder() / "private", shared / "link");
    // The link leads to the "private" folder, where a store was created successfully above, so the
    // refusal can only come from the way there, through a folder others can write.
    testing::TempRegistry::UseStore((shared / "link" / "registry.db").string());
    RegistryKey linked;
    EXPECT_EQ(OpenOrCreateKey("Software", linked), RegistryStatus::Failed);
    const fs::path journaled = registry_.Folder() / "journaled" / "registry.db";
    fs::create_directory(journaled.parent_path());
    // SQLite looks for its write-ahead log under the database's name with "-wal" added. Here the
    // log exists before the store does, empty, and the next line opens it to everyone whatever the
    // umask.
    std::ofstream(journaled.string() + "-wal").close();
    fs::permissions(journaled.string() + "-wal", fs::perms(0666));
    testing::TempRegistry::UseStore(journaled.string());
    RegistryKey journal;
    EXPECT_EQ(OpenOrCreateKey("Software", journal), RegistryStatus::Failed);
    EXPECT_FALSE(fs::exists(journaled));
}

// Another process holding the store locked: a call waits up to its limit, then says so.
class RegistryLockTest : public RegistryPosixTest {
protected:
    // The key is written first so that the file exists and holds something to read back later.
    // BEGIN EXCLUSIVE takes the lock at once instead of at the first write, and SQLite keeps
    // connections apart by their locks, so a second connection in this process can stand in for
    // another process.
    void Lock() {
        Create("Software\\Kept").WriteDWord("x", 1);
        ASSERT_EQ(sqlite3_open(registry_.Store().c_str(), &holder_), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(holder_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // Closing rolls back a transaction still open and so frees the lock. If Lock() never ran,
    // holder_ is null, which sqlite3_close accepts and ignores.
    void TearDown() override { sqlite3_close(holder_); }

    sqlite3* holder_ = nullptr;
};

TEST_F(RegistryLockTest, ALockedStoreIsBusyAndSaysSo) {
    Lock();
    RegistryKey key;
    // No group is open, so the default limit named in the message applies and this one call waits
    // out its 3000 ms.
    EXPECT_EQ(OpenOrCreateKey("Software\\New", key), RegistryStatus::Busy);
    EXPECT_EQ(RegistryLastError(), "The registry store " + registry_.Store() +
                                       " is busy: another process has held it locked for more "
                                       "than 3000 ms");
    for (const RegistryAccess access : {RegistryAccess::Read, RegistryAccess::Write}) {
        // A group takes its own limit, here 50 ms, which must replace the default in the message;
        // it also keeps the two rounds short.
        RegistryTransaction group(access, std::chrono::milliseconds(50));
        EXPECT_EQ(group.Status(), RegistryStatus::Busy);
        EXPECT_NE(RegistryLastError().find("more than 50 ms"), std::string::npos);
        // Within a group that could not begin, every call ends at once with its status.
        EXPECT_EQ(OpenKey("Software\\Kept", RegistryAccess::Read, key), RegistryStatus::Busy);
        EXPECT_FALSE(KeyExists("Software"));
        // Only the write round expects Busy from a delete. In AReadGroupChangesNothing a read
        // group answers the same call with Failed.
        if (access == RegistryAccess::Write) {
            EXPECT_EQ(DeleteKeyTree("Software\\Kept"), RegistryStatus::Busy);
        }
        EXPECT_NE(RegistryLastError().find("is busy"), std::string::npos);
        EXPECT_EQ(group.Commit(), RegistryStatus::Busy);
    }
    // Nothing was changed under the lock, so this commit merely frees it; both groups have ended
    // by now, and the next read has to succeed without any reset.
    sqlite3_exec(holder_, "COMMIT", nullptr, nullptr, nullptr);
    EXPECT_EQ(Open("Software\\Kept").ReadDWord("x"), 1u);
}

// Groups of changes

// Whether another connection to the store, as another process has, sees the key.
bool OthersSee(const std::string& aStore, const std::string& aName) {
    sqlite3* db = nullptr;
    bool seen = false;
    // Opened read-only so that looking never creates a store. Any failure, here or in the
    // statements below, ends as false, since only a returned row sets seen.
    if (sqlite3_open_v2(aStore.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* find = nullptr;
        // The name column is matched against one key's own name without its path, so "Deep" is
        // found under whichever parent it lies.
        sqlite3_prepare_v2(db, "SELECT 1 FROM keys WHERE name = ?1", -1, &find, nullptr);
        sqlite3_bind_text(find, 1, aName.c_str(), -1, SQLITE_TRANSIENT);
        seen = sqlite3_step(find) == SQLITE_ROW;
        sqlite3_finalize(find);
    }
    sqlite3_close(db);
    return seen;
}

TEST_F(RegistryPosixTest, AGroupLandsWholeOnCommitAndNotAtAllWithout) {
    // Makes the store before the first group, so that the other connection has a committed file to
    // look into while the group is still open.
    Create("Software");
    for (const bool commit : {true, false}) {
        const std::string name = commit ? "Committed" : "Dropped";
        {
            // In the second round the block is left without Commit, and it is the end of the
            // group's lifetime that drops its changes.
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
        // OthersSee cannot tell one "Deep" from another. In the second round commit is false, but
        // the "Deep" committed in the first round is still there, so the expected answer is true
        // again; the check by full path above is the one that shows the dropped key is missing.
        EXPECT_EQ(OthersSee(registry_.Store(), "Deep"), commit || KeyExists("Software\\Committed"));
    }
}

TEST_F(RegistryPosixTest, AReadGroupChangesNothing) {
    Create("Software").WriteDWord("x", 1);
    // Opened for writing before the group begins, so that the exception further down comes from
    // the read group and not from the key's own access.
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
        // A write group started inside a read group does not widen it: it reports Failed, and the
        // outer group goes on reading, as the next check shows.
        RegistryTransaction part(RegistryAccess::Write);
        EXPECT_EQ(part.Status(), RegistryStatus::Failed);
        EXPECT_EQ(Open("Software").ReadDWord("x"), 1u);
    }
    EXPECT_EQ(FileBytes(registry_.Store()), before);
    {
        // On a store that does not exist, the group reads an empty registry.
        testing::TempRegistry::UseStore((registry_.Folder() / "none.db").string());
        RegistryTransaction group(RegistryAccess::Read);
        // NotFound is this group's normal state on a missing store, not an error: calls inside it
        // find nothing, and no file is made.
        EXPECT_EQ(group.Status(), RegistryStatus::NotFound);
        EXPECT_FALSE(KeyExists("Software"));
    }
    EXPECT_FALSE(fs::exists(registry_.Folder() / "none.db"));
}

// Sets and clears the environment variable itself, so it does without the fixture, and it leaves
// the variable unset at the end.
TEST(RegistryStore, DefaultsToTheMachineWideFile) {
    ::unsetenv("ZEVBIO_REGISTRY");
    EXPECT_EQ(RegistryStorePath(), "/var/lib/zevbio/registry.db");
    EXPECT_EQ(MachineDatabaseFolder(), "/var/lib/zevbio/WinBioDatabase");
    ::setenv("ZEVBIO_REGISTRY", "/tmp/x/reg.db", 1);
    EXPECT_EQ(RegistryStorePath(), "/tmp/x/reg.db");
    // The database folder follows the store's folder, not its file name: "reg.db" is dropped from
    // the path and WinBioDatabase put in its place.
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
        // With 40 rounds the remainder runs through S0 to S9 four times, so both processes keep
        // meeting at the same ten keys.
        if (OpenOrCreateKey("Race\\Shared\\S" + std::to_string(i % 10), shared) !=
            RegistryStatus::Ok) {
            ++failures;
            continue;
        }
        try {
            key.WriteDWord("Round", static_cast<std::uint32_t>(i));
            // Process and round are both part of the name, as in "P2_17", so no write replaces
            // another and a lost one shows up in the final count.
            shared.WriteDWord("P" + std::to_string(aProcess) + "_" + std::to_string(i),
                              static_cast<std::uint32_t>(i));
        } catch (const ERegistryException&) {
            ++failures;
        }
    }
    return failures;
}

TEST_F(RegistryPosixTest, TwoProcessesChangingTheStoreAtOnceLeaveItIntact) {
    constexpr int kRounds = 40;
    // The pipe is a starting signal: the child blocks on reading it until the parent is ready, so
    // that the two runs overlap.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::close(go[1]);
        char byte = 0;
        // The child has closed its copy of the writing end, so if the parent ends without writing,
        // read returns 0 instead of waiting for ever, and the child reports failure.
        const bool started = ::read(go[0], &byte, 1) == 1;
        ::_exit(started && ChangeRegistry(2, kRounds) == 0 ? 0 : 1);
    }
    ::close(go[0]);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    // The result is kept and judged only after waitpid, so the child is collected first and the
    // store is examined when neither process is still writing.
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
    // Two processes with 40 rounds each must leave 80 values: ten shared keys with eight apiece,
    // four from each process.
    EXPECT_EQ(values, static_cast<std::size_t>(2 * kRounds));

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(registry_.Store().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    // SQLite checks the whole file here and answers with a single row "ok" when it finds nothing
    // wrong.
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    sqlite3_finalize(check);
    sqlite3_close(db);
}

// Connections kept between calls

// Another process's changes reach keys that are open and the opens that follow, and a child
// process can go on with the keys and the registry its parent was using.
TEST_F(RegistryPosixTest, ChangesOfOtherProcessesAreSeenByOpenKeys) {
    Create("Software\\Shared").WriteDWord("n", 1);
    RegistryKey open = Open("Software\\Shared");
    ASSERT_EQ(open.ReadDWord("n"), 1u);
    // Asked before the child creates the key, so that a "not found" remembered from here would be
    // caught by the same question after the child has ended.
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
            // This key was opened by the parent before the fork; in the child it must work and
            // show the value the child has just written through another key.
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
    // Only the value rows were deleted and the key itself remains, so the open key stays usable
    // and simply has no values.
    EXPECT_FALSE(open.ValueExists("n"));
    EXPECT_TRUE(open.ValueNames().empty());
}

// Repeated reads are answered from memory, yet follow every commit: another thread's, round
// after round within the same second and with the file's size unchanged; a group's, which its
// own thread sees at once and, once dropped, nobody; and those of a program that put the store in
// WAL mode, whose commits leave the file's change counter alone.
TEST_F(RegistryPosixTest, RepeatedReadsFollowEveryCommit) {
    RegistryKey key = Create("Software\\Counted");
    key.WriteDWord("n", 0);
    RegistryKey reader = Open("Software\\Counted");
    // These two reads come before any round so that both an existing value and a missing key may
    // already be held in memory when the first change arrives.
    ASSERT_EQ(reader.ReadDWord("n"), 0u);
    ASSERT_FALSE(KeyExists("Software\\Counted\\Odd"));
    constexpr std::uint32_t kRounds = 40;
    for (std::uint32_t i = 1; i <= kRounds; ++i) {
        auto writer = std::async(std::launch::async, [i] {
            RegistryKey own;
            if (OpenOrCreateKey("Software\\Counted", own) != RegistryStatus::Ok) {
                return false;
            }
            own.WriteDWord("n", i);
            // Odd rounds create the key and even ones delete it, so its existence flips with every
            // commit: there after round 1, gone after round 2, and gone after the last, round 40.
            if (i % 2 == 1) {
                RegistryKey odd;
                return OpenOrCreateKey("Software\\Counted\\Odd", odd) == RegistryStatus::Ok;
            }
            return DeleteKeyTree("Software\\Counted\\Odd") == RegistryStatus::Ok;
        });
        ASSERT_EQ(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        ASSERT_TRUE(writer.get());
        EXPECT_EQ(reader.ReadDWord("n"), i);
        EXPECT_EQ(KeyExists("Software\\Counted\\Odd"), i % 2 == 1) << i;
    }

    {
        RegistryTransaction group(RegistryAccess::Write);
        ASSERT_EQ(group.Status(), RegistryStatus::Ok);
        key.WriteDWord("n", 100);
        Create("Software\\Counted\\InGroup");
        EXPECT_EQ(reader.ReadDWord("n"), 100u);
        EXPECT_TRUE(KeyExists("Software\\Counted\\InGroup"));
    }
    // The group ended without Commit, so the 100 seen inside it is gone and the value is back at
    // 40, the last one committed.
    EXPECT_EQ(reader.ReadDWord("n"), kRounds);
    EXPECT_FALSE(KeyExists("Software\\Counted\\InGroup"));

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(registry_.Store().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
    for (const char* data : {"x'05000000'", "x'06000000'"}) {
        // The fold column holds the upper-cased name, which is why the value written as "n" is
        // matched by 'N'. It is the only value of that name in this store.
        const std::string update =
            std::string("UPDATE vals SET data = ") + data + " WHERE fold = 'N'";
        ASSERT_EQ(sqlite3_exec(db, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        // The number is stored as four bytes with the lowest first, so x'05000000' reads as 5. In
        // that text data[3] is the digit '5', from which the expected number is taken.
        EXPECT_EQ(reader.ReadDWord("n"), static_cast<std::uint32_t>(data[3] - '0')) << data;
    }
    sqlite3_close(db);
}

// Each open goes to the store named at that moment, and to the file now at that path; a key
// stays with the store it was opened in.
TEST_F(RegistryPosixTest, OpensFollowTheStoreNamedNowAndItsFileWhenReplaced) {
    const std::string first = registry_.Store();
    const std::string second = (registry_.Folder() / "second.db").string();
    Create("Software\\InFirst").WriteDWord("x", 1);
    RegistryKey ofFirst = Open("Software\\InFirst");

    testing::TempRegistry::UseStore(second);
    RegistryKey key;
    // The second store has no file yet, and the first store's key must not show through.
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
    // A write after the exchange must also land in the new file, which the fresh open on the next
    // line confirms.
    Create("Software\\InSecond").WriteDWord("y", 2);
    EXPECT_EQ(Open("Software\\InSecond").ReadDWord("y"), 2u);

    // Gone altogether: reads see an empty registry again.
    fs::remove(first);
    EXPECT_EQ(OpenKey("Software", RegistryAccess::Read, key), RegistryStatus::NotFound);
    EXPECT_FALSE(fs::exists(first));
}

// A key handed to another thread works there while the first thread goes on with the registry.
TEST_F(RegistryPosixTest, AKeyHandedToAnotherThreadWorksThere) {
    constexpr std::uint32_t kRounds = 30;
    RegistryKey handed = Create("Software\\Handed");
    handed.WriteDWord("n", 0);
    // The key is moved into the lambda, which then owns it; handed is not used again here. The
    // lambda is mutable because a captured object would otherwise be const.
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
        // How far the other thread has come is unknown, so any number from 0 to 30 is right; the
        // exact value is checked once that thread has finished.
        EXPECT_LE(Open("Software\\Handed").ReadDWord("n"), kRounds);
    }
    ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(other.get());
    EXPECT_EQ(Open("Software\\Handed").ReadDWord("n"), kRounds);
    EXPECT_EQ(Open("Software\\Mine").SubKeyNames().size(), kRounds);
}

}  // namespace
}  // namespace zev::platform
