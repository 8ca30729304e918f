/*
 * Checks the simulator's template databases on real files in a temporary folder made for each
 * test. Database objects are opened, changed and opened again, often two on one file, because what
 * counts is what reached the disk and not what one object remembers. The text format is tested
 * apart from that through SerializeDatabase and ParseDatabase, with files damaged or sealed by
 * hand. The rest covers the catalogue of databases, the file lock, and atomic writes with the
 * temporary files they leave or clear away.
 */
#include "simulator/sim_database.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include <zevBiometrics/platform/security.h>
#include "simulator/sim_files.h"

namespace zev::sim {
namespace {

namespace fs = std::filesystem;

class SimDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        for (int attempt = 0; attempt < 100 && folder.empty(); ++attempt) {
            const auto candidate =
                fs::temp_directory_path() / ("sim-db-test-" + std::to_string(random()));
            // create_directory returns false for a folder that exists already, so a name in use
            // leads to another attempt and the test never shares or later deletes a folder it did
            // not make.
            if (fs::create_directory(candidate)) {
                folder = candidate;
            }
        }
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    // Reads in binary, so that the bytes compare exactly on Windows as well. A file that cannot be
    // opened gives an empty string.
    static std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Within one test each call describes the same database, with the same id and path, so
    // separate Database objects meet in one file.
    DatabaseInfo Info() const {
        DatabaseInfo info;
        info.id = *ParseGuid("{0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0}");
        info.factor = WINBIO_TYPE_FINGERPRINT;
        info.filePath = (folder / "db.DAT").string();
        return info;
    }
    // Takes a SID or a GUID in braces, as ParseIdentity does. The result is dereferenced
    // unchecked, so the text must be valid.
    static SimIdentity Sid(const char* text) { return *ParseIdentity(text); }

    fs::path folder;
};

TEST_F(SimDatabase, TemplatesSurviveAWriteAndARead) {
    const auto info = Info();
    {
        // The block ends this object before the next one opens, so what the second finds can only
        // come from the file.
        Database db(info);
        ASSERT_EQ(db.Open(), S_OK);
        bool isNew = false;
        ASSERT_EQ(db.Add({Sid("S-1-5-21-1-2-3-1001"), 2}, isNew), S_OK);
        EXPECT_TRUE(isNew);
        ASSERT_EQ(db.Add({Sid("{00000000-0000-0000-0000-00000000000A}"), 7}, isNew), S_OK);
        // The same identity and finger as the first Add: it succeeds but is not new, and the count
        // further down stays at two.
        ASSERT_EQ(db.Add({Sid("S-1-5-21-1-2-3-1001"), 2}, isNew), S_OK);
        EXPECT_FALSE(isNew);
    }
    Database again(info);
    ASSERT_EQ(again.Open(), S_OK);
    ASSERT_EQ(again.Templates().size(), 2u);
    EXPECT_TRUE(again.Contains(Sid("S-1-5-21-1-2-3-1001"), 2));
    // WINBIO_SUBTYPE_ANY matches whatever finger is stored, here 7.
    EXPECT_TRUE(again.Contains(Sid("{00000000-0000-0000-0000-00000000000A}"), WINBIO_SUBTYPE_ANY));
    // Removing with ANY takes the identity's only template, finger 2, so asking for exactly that
    // one afterwards finds no record.
    EXPECT_EQ(again.Remove(Sid("S-1-5-21-1-2-3-1001"), WINBIO_SUBTYPE_ANY), S_OK);
    EXPECT_EQ(again.Remove(Sid("S-1-5-21-1-2-3-1001"), 2), WINBIO_E_DATABASE_NO_SUCH_RECORD);
    // Nothing but the database and its lock file is left in its folder: no temporary files.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"db.DAT", ".db.DAT.lock"}));
}

// The version in the first line follows from the content: one record with data is enough for 2,
// and without data it stays 1.
TEST_F(SimDatabase, TemplateDataMakesAVersionTwoFileAndEnrollingAgainReplacesIt) {
    const auto info = Info();
    const std::vector<TemplateRecord> plain = {{Sid("S-1-5-18"), 1}};
    EXPECT_EQ(SerializeDatabase(info, plain).rfind("ZEVBIO-SIM-DATABASE 1\n", 0), 0u)
        << "without data the file stays as older readers know it";
    // One record without data beside one with it, so the comparison after parsing also shows that
    // the two kinds are not mixed up.
    const std::vector<TemplateRecord> withData = {{Sid("S-1-5-18"), 1},
                                                  {Sid("S-1-5-21-1-2-3-1001"), 1, "lbph1:AAAA"}};
    const std::string text = SerializeDatabase(info, withData);
    EXPECT_EQ(text.rfind("ZEVBIO-SIM-DATABASE 2\n", 0), 0u);
    std::vector<TemplateRecord> parsed;
    ASSERT_EQ(ParseDatabase(text, info, parsed), S_OK);
    EXPECT_EQ(parsed, withData);

    Database db(info);
    ASSERT_EQ(db.Open(), S_OK);
    bool isNew = false;
    ASSERT_EQ(db.Add({Sid("S-1-5-18"), 1}, isNew), S_OK);
    // The same identity and subtype with data: the record is replaced and not doubled, so isNew is
    // false.
    ASSERT_EQ(db.Add({Sid("S-1-5-18"), 1, "lbph1:BBBB"}, isNew), S_OK);
    EXPECT_FALSE(isNew);
    ASSERT_EQ(db.Add({Sid("S-1-5-18"), 1}, isNew), S_OK) << "no data: the face is kept";
    Database again(info);
    ASSERT_EQ(again.Open(), S_OK);
    // Read by a fresh object, which shows that the kept data is in the file and not just in the
    // memory of db.
    EXPECT_EQ(again.Templates(), (std::vector<TemplateRecord>{{Sid("S-1-5-18"), 1, "lbph1:BBBB"}}));
}

// Each case changes one thing in a file that parses, and each must give the same error.
TEST_F(SimDatabase, AFileThatIsNotAWholeDatabaseIsCorrupted) {
    const auto info = Info();
    const std::vector<TemplateRecord> templates = {{Sid("S-1-5-18"), 1}};
    const std::string good = SerializeDatabase(info, templates);
    std::vector<TemplateRecord> parsed;
    ASSERT_EQ(ParseDatabase(good, info, parsed), S_OK);
    EXPECT_EQ(parsed, templates);

    std::string flipped = good;
    // Index 6 of "S-1-5-18" is its second 1, so the line now says S-1-5-98. That has the form of a
    // SID and the same length, which leaves the checksum to give the change away.
    flipped[flipped.find("S-1-5-18") + 6] = '9';
    auto otherId = info;
    // Here the text is intact and the expected database differs: flipping one bit of the id must
    // be enough to refuse the file.
    otherId.id[0] ^= 1;
    struct Case {
        const char* what;
        std::string text;
        DatabaseInfo info;
    };
    const Case cases[] = {
        {"empty", "", info},
        {"torn in the middle", good.substr(0, good.size() / 2), info},
        {"without its last newline", good.substr(0, good.size() - 1), info},
        {"a changed byte", flipped, info},
        {"another database's file", good, otherId},
        {"text after the end", good + "template SID S-1-5-18 2\n", info},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseDatabase(c.text, c.info, parsed), WINBIO_E_DATABASE_CORRUPTED) << c.what;
    }
}

// A file's lines closed as a whole file is: template count and checksum (FNV-1a, 64 bits).
std::string Sealed(const std::string& aBody, std::size_t aTemplates) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : aBody) {
        // The cast matters for bytes above 127: a negative char would be sign-extended and change
        // the upper bits of the hash too.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    // Sixteen hex digits and the terminator need 17 characters.
    char checksum[20];
    std::snprintf(checksum, sizeof checksum, "%016llx", static_cast<unsigned long long>(hash));
    // The hash covers the body only; the count and the checksum itself are not part of it.
    return aBody + "end " + std::to_string(aTemplates) + " " + checksum + "\n";
}

// ParseIdentity accepts SELF, as other tests here show, but in a file it would mean a different
// account for each reader.
TEST_F(SimDatabase, AFileNamesItsAccountsNotSelfInAnyCase) {
    const auto info = Info();
    const std::string good = SerializeDatabase(info, {{Sid("S-1-5-18"), 1}});
    // All that comes before the first template line, taken from a real file so that the header
    // matches info.
    const std::string head = good.substr(0, good.find("template "));
    std::vector<TemplateRecord> parsed;
    // First a plain SID sealed by hand: it parses, so Sealed agrees with the real format and the
    // refusals below are due to the name alone.
    ASSERT_EQ(ParseDatabase(Sealed(head + "template SID S-1-5-18 1\n", 1), info, parsed), S_OK);
    EXPECT_EQ(parsed, (std::vector<TemplateRecord>{{Sid("S-1-5-18"), 1}}));
    for (const char* self : {"SELF", "self", "Self"}) {
        const std::string text = Sealed(head + "template SID " + self + " 1\n", 1);
        EXPECT_EQ(ParseDatabase(text, info, parsed), WINBIO_E_DATABASE_CORRUPTED) << self;
        // parsed still held the record from the good file when the loop began, so a failed parse
        // must empty it.
        EXPECT_TRUE(parsed.empty()) << self;
    }
}

TEST_F(SimDatabase, OpenSeedsAMissingFileAndReportsWhatCannotBeRead) {
    const auto self = ParseIdentity("SELF");
    ASSERT_TRUE(self);
    // The second argument holds the templates that a missing file starts with.
    Database fresh(Info(), {{*self, 1}});
    ASSERT_EQ(fresh.Open(), S_OK);
    EXPECT_TRUE(fresh.Contains(*self, 1));
    // The seed was given as SELF, but the file holds the account's SID written out.
    EXPECT_NE(Read(Info().filePath).find(platform::SidToString(self->sid.data(), self->sid.size())),
              std::string::npos);

    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before Open reads it.
    std::ofstream(Info().filePath, std::ios::trunc) << "garbage\n";
    Database garbage(Info());
    EXPECT_EQ(garbage.Open(), WINBIO_E_DATABASE_CORRUPTED);

    fs::remove(Info().filePath);
    // A folder in the file's place is there but cannot be read as a file. That must be told apart
    // from a missing file, which would be created, and from a corrupted one.
    fs::create_directory(Info().filePath);
    Database directory(Info());
    EXPECT_EQ(directory.Open(), WINBIO_E_DATABASE_CANT_OPEN);
}

// An open database that reads nothing again while its file stays as it was read is still
// told of every change: another writer's file, one made untrusted, one gone bad.
TEST_F(SimDatabase, AnOpenAgainSeesEveryChangeOfTheFile) {
    const auto self = ParseIdentity("SELF");
    ASSERT_TRUE(self);
    Database kept(Info(), {{*self, 1}});
    ASSERT_EQ(kept.Open(), S_OK);
    // Nothing has changed since the first Open, so this is the case in which the file need not be
    // read again.
    ASSERT_EQ(kept.Open(), S_OK);
    Database other(Info());
    ASSERT_EQ(other.Open(), S_OK);
    bool isNew = false;
    ASSERT_EQ(other.Add({*self, 2}, isNew), S_OK);
    // The change was made through another object, so kept can learn of finger 2 only from the
    // file.
    ASSERT_EQ(kept.Open(), S_OK);
    EXPECT_TRUE(kept.Contains(*self, 2));
#ifndef _WIN32
    // Mode 0666 lets every user write the file. Its content is the same as before, so the refusal
    // rests on the permissions alone.
    fs::permissions(Info().filePath, fs::perms(0666));
    EXPECT_EQ(kept.Open(), WINBIO_E_DATABASE_CANT_OPEN);
    // Back to the owner only, or the next Open would fail for the permissions before it came to
    // the damaged content.
    fs::permissions(Info().filePath, fs::perms(0600));
#endif
    const std::string text = Read(Info().filePath);
    // Cuts the line break and the last checksum digit, so the file no longer has a complete end.
    std::ofstream(Info().filePath, std::ios::trunc) << text.substr(0, text.size() - 2);
    EXPECT_EQ(kept.Open(), WINBIO_E_DATABASE_CORRUPTED);
}

TEST_F(SimDatabase, TheCatalogueKnowsSystemAndAddedDatabases) {
    DatabaseCatalogue catalogue(folder.string(), platform::CurrentUserSid());
    auto added = std::make_shared<ScriptDatabaseSource>(folder.string());
    // The catalogue shares the source with the test, so what is added to it later shows up in the
    // next List without another AddSource.
    catalogue.AddSource(added);
    EXPECT_EQ(catalogue.List(WINBIO_TYPE_FACIAL_FEATURES).size(), 1u);
    // Four databases are known before the script adds one; the facial one counted above is among
    // them.
    EXPECT_EQ(catalogue.List(WINBIO_TYPE_ANY).size(), 4u);
    ASSERT_TRUE(added->Add(Info().id, WINBIO_TYPE_FACIAL_FEATURES));
    // The same id a second time is refused, so the facial list grows from one to two and not to
    // three.
    EXPECT_FALSE(added->Add(Info().id, WINBIO_TYPE_FACIAL_FEATURES));
    EXPECT_EQ(catalogue.List(WINBIO_TYPE_FACIAL_FEATURES).size(), 2u);

    HRESULT status = S_OK;
    Database* facial = catalogue.System(WINBIO_TYPE_FACIAL_FEATURES, status);
    ASSERT_NE(facial, nullptr);
    EXPECT_TRUE(facial->Contains(*ParseIdentity("SELF"), WINBIO_SUBTYPE_ANY)) << "seeded";
    EXPECT_NE(catalogue.Find(Info().id, status), nullptr);
    // An id that no source knows gives null, and status says why.
    EXPECT_EQ(catalogue.Find(*ParseGuid("{00000000-0000-0000-0000-000000000001}"), status),
              nullptr);
    EXPECT_EQ(status, WINBIO_E_DATABASE_CANT_FIND);
}

TEST_F(SimDatabase, AnAtomicWriteReplacesTheWholeFile) {
    // The folder "sub" does not exist yet; the first write has to create it.
    const auto path = (folder / "sub" / "file.txt").string();
    std::string error;
    ASSERT_TRUE(WriteFileAtomically(path, "first\n", error)) << error;
    ASSERT_TRUE(WriteFileAtomically(path, "second\n", error)) << error;
    std::string content;
    ASSERT_EQ(ReadWholeFile(path, content), ReadResult::Ok);
    EXPECT_EQ(content, "second\n");
    EXPECT_EQ(ReadWholeFile((folder / "missing").string(), content), ReadResult::Missing);
    // Here the parent of "x" is a regular file, so no folder can be made for it, and the failure
    // must come with a message.
    EXPECT_FALSE(WriteFileAtomically((folder / "sub" / "file.txt" / "x").string(), "y", error));
    EXPECT_FALSE(error.empty());
}

// Two processes serve the same data folder; each has its own Database of the file.
TEST_F(SimDatabase, TwoDatabasesOfOneFileKeepEachOthersChanges) {
    const auto info = Info();
    const auto first = Sid("S-1-5-21-1-2-3-1001");
    const auto second = Sid("S-1-5-21-1-2-3-1002");
    Database a(info);
    Database b(info);
    // Both open before either writes, so both start from the same empty state and b has not seen
    // a's template when it adds its own.
    ASSERT_EQ(a.Open(), S_OK);
    ASSERT_EQ(b.Open(), S_OK);
    bool isNew = false;
    ASSERT_EQ(a.Add({first, 1}, isNew), S_OK);
    ASSERT_EQ(b.Add({second, 2}, isNew), S_OK);
    EXPECT_TRUE(isNew);
    EXPECT_TRUE(b.Contains(first, 1)) << "b's change starts from the current file";

    ASSERT_EQ(a.Open(), S_OK);
    EXPECT_TRUE(a.Contains(second, 2)) << "a reads what b wrote";
    ASSERT_EQ(a.Add({second, 2}, isNew), S_OK);
    EXPECT_FALSE(isNew) << "a sees b's template at its commit";

    ASSERT_EQ(b.Remove(first, WINBIO_SUBTYPE_ANY), S_OK);
    // a has not opened the file since b removed finger 1. If it saved its own older list, that
    // template would come back; the list at the end shows that it does not.
    ASSERT_EQ(a.Add({first, 3}, isNew), S_OK);
    Database reader(info);
    ASSERT_EQ(reader.Open(), S_OK);
    // The order counts as well: second stayed in place, while first was removed and its new
    // template was appended.
    EXPECT_EQ(reader.Templates(), (std::vector<TemplateRecord>{{second, 2}, {first, 3}}));
}

// In each case a change must report its error, leave the file's bytes alone and leave no trace in
// the object once the obstacle is gone.
TEST_F(SimDatabase, AChangeThatIsNotSavedFailsAndLeavesTheFile) {
    const auto info = Info();
    const auto enrolled = Sid("S-1-5-21-1-2-3-1001");
    const auto other = Sid("S-1-5-21-1-2-3-1002");
    {
        Database db(info);
        bool isNew = false;
        // Add works without an Open before it and creates the file.
        ASSERT_EQ(db.Add({enrolled, 1}, isNew), S_OK);
    }
    const std::string before = Read(info.filePath);
    const std::string lockPath = FileLock::LockPath(info.filePath);

    // arrange puts the obstacle in place after the database was opened, and undo takes it away so
    // that the next case starts from a good file.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<void()> undo;
        HRESULT expected;
    };
    // Declared outside the cases because the lock has to live from arrange until undo.
    std::unique_ptr<FileLock> holder;
    const Case cases[] = {
        {"the lock file cannot be made",
         [&] {
             // A folder under the lock file's name keeps the lock file from being created.
             fs::remove(lockPath);
             fs::create_directory(lockPath);
         },
         [&] { fs::remove(lockPath); }, WINBIO_E_DATABASE_WRITE_ERROR},
        {"another writer holds the lock",
         [&] {
             // With a wait of zero the lock is tried once. It must be held here, or the Add under
             // test would simply succeed.
             holder = std::make_unique<FileLock>(info.filePath, std::chrono::milliseconds(0));
             ASSERT_EQ(holder->Result(), FileLock::State::Held) << holder->Error();
         },
         [&] { holder.reset(); }, WINBIO_E_DATABASE_LOCKED},
        // Damaged after it was read: reported, never written over.
        {"the file was damaged since",
         [&] {
             std::ofstream(info.filePath, std::ios::trunc | std::ios::binary)
                 << before.substr(0, 40);
         },
         [&] { std::ofstream(info.filePath, std::ios::trunc | std::ios::binary) << before; },
         WINBIO_E_DATABASE_CORRUPTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The wait of 50 ms for the lock keeps the case with another holder short.
        Database db(info, {}, std::chrono::milliseconds(50));
        // Opened while the file is still good, so the change has a valid older state in memory
        // that it must not fall back on.
        ASSERT_EQ(db.Open(), S_OK);
        c.arrange();
        const std::string arranged = Read(info.filePath);
        // Starts as true, so the expectation below shows that a failing Add sets it to false.
        bool isNew = true;
        EXPECT_EQ(db.Add({other, 2}, isNew), c.expected);
        EXPECT_FALSE(isNew);
        EXPECT_EQ(db.Remove(enrolled, WINBIO_SUBTYPE_ANY), c.expected);
        EXPECT_EQ(Read(info.filePath), arranged);
        c.undo();
        ASSERT_EQ(db.Open(), S_OK);
        EXPECT_TRUE(db.Contains(enrolled, 1));
        // The template that failed to save must not linger in memory either.
        EXPECT_FALSE(db.Contains(other, WINBIO_SUBTYPE_ANY));
    }

#ifndef _WIN32
    // A write that fails on the disk; in a child, whose file size limit makes it fail.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default the signal for an exceeded file size ends the process. Ignored, it lets the
        // write return an error that Add can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // Eight bytes are less than the file's first line. The limit cannot be lifted from the
        // test program, which is why it is set in a child that leaves through _exit, without
        // running the fixture's teardown.
        const rlimit limit{8, 8};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        Database db(info);
        bool isNew = false;
        ::_exit(db.Add({other, 2}, isNew) == WINBIO_E_DATABASE_WRITE_ERROR && !isNew ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    // The child reports through its exit code: 0 only if Add gave the write error and isNew was
    // false.
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
    EXPECT_EQ(Read(info.filePath), before);
#endif
}

// The id of a process that has ended, and stays unused while the object lives.
#ifdef _WIN32
class GoneProcess {
public:
    GoneProcess() {
        // This program again, told to run no test: it ends at once. Its handle keeps its id.
        std::wstring self(32768, L'\0');
        self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<::DWORD>(self.size())));
        // The filter "-*" excludes every test. The command is a string of its own because
        // CreateProcessW may write to that buffer.
        std::wstring command = L"\"" + self + L"\" --gtest_filter=-*";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (::CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, FALSE,
                             CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info) != FALSE) {
            ::CloseHandle(info.hThread);
            FProcess = info.hProcess;
            FId = info.dwProcessId;
            ::WaitForSingleObject(FProcess, 30000);
        }
    }
    ~GoneProcess() {
        if (FProcess != nullptr) {
            ::CloseHandle(FProcess);
        }
    }
    GoneProcess(const GoneProcess&) = delete;
    GoneProcess& operator=(const GoneProcess&) = delete;

    [[nodiscard]] unsigned long Id() const { return FId; }
    // False if the process could not be started or still runs after the wait, so a test can stop
    // before it relies on the id.
    [[nodiscard]] bool Ended() const {
        ::DWORD code = STILL_ACTIVE;
        return FProcess != nullptr && ::GetExitCodeProcess(FProcess, &code) != FALSE &&
               code != STILL_ACTIVE;
    }
    static unsigned long Self() { return ::GetCurrentProcessId(); }

private:
    HANDLE FProcess = nullptr;
    ::DWORD FId = 0;
};
#else
class GoneProcess {
public:
    // The child leaves at once through _exit, so that it neither runs tests nor flushes the
    // parent's buffered output a second time.
    GoneProcess() : FId(::fork()) {
        if (FId == 0) {
            ::_exit(0);
        }
        if (FId > 0) {
            // Until waitpid collects it, an ended child keeps its entry in the process table and
            // would still look alive to a check by id. A failed fork gives -1 and leaves FEnded
            // false.
            FEnded = ::waitpid(FId, nullptr, 0) == FId;
        }
    }
    [[nodiscard]] long Id() const { return FId; }
    [[nodiscard]] bool Ended() const { return FEnded; }
    static long Self() { return ::getpid(); }

private:
    pid_t FId;
    bool FEnded = false;
};
#endif

// One write of db.DAT clears leftovers in its folder, but only those whose name has the full
// pattern and whose process is gone.
TEST_F(SimDatabase, AWriteRemovesTheTemporaryFilesOfGoneProcesses) {
    const GoneProcess gone;
    ASSERT_TRUE(gone.Ended());
    const std::string dead = std::to_string(gone.Id());
    const std::string alive = std::to_string(GoneProcess::Self());
    // The pattern is a dot, the target's name, ".tmp", the process id, a dash and a number. The
    // second name shows that leftovers of other targets in the folder go as well.
    const std::set<std::string> stale = {".db.DAT.tmp" + dead + "-17",
                                         ".other.DAT.tmp" + dead + "-4242"};
    // Each name misses one condition: a process that still runs, no leading dot, no number after
    // the id, or not a temporary file at all.
    const std::set<std::string> kept = {
        ".db.DAT.tmp" + alive + "-18",  // a write of a running process
        "notes.tmp" + dead + "-1",      // not one of ours
        ".db.DAT.tmp" + dead,           // nor this
        ".db.DAT.lock",
    };
    for (const auto& name : stale) {
        std::ofstream(folder / name) << "half";
    }
    for (const auto& name : kept) {
        std::ofstream(folder / name) << "x";
    }
    std::string error;
    ASSERT_TRUE(WriteFileAtomically((folder / "db.DAT").string(), "whole\n", error)) << error;
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    auto expected = kept;
    // Only db.DAT is added to the kept names, so the write must not leave its own temporary file
    // behind either.
    expected.insert("db.DAT");
    EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace zev::sim
