// What the POSIX side does against other users: private folders whatever the umask, no link
// followed, and folders that others could write refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <zevBiometrics/platform/atomic_file.h>
#include <zevBiometrics/platform/posix/file_trust.h>
#include "other_user.h"

namespace zev::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

mode_t ModeOf(const fs::path& aPath) {
    struct stat info {};
    EXPECT_EQ(::lstat(aPath.c_str(), &info), 0) << aPath;
    return info.st_mode & 07777;
}

// Sets the process's umask for its life.
class UmaskScope {
public:
    explicit UmaskScope(mode_t aMask) : FOld(::umask(aMask)) {}
    ~UmaskScope() { ::umask(FOld); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t FOld;
};

class AtomicFilePosixTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("zev_atomic_" + std::string(info->name()) + "_" +
                                            std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        fs::permissions(dir_, fs::perms(0700));
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

TEST_F(AtomicFilePosixTest, TheFoldersMadeArePrivateWhateverTheUmask) {
    for (const mode_t mask : {mode_t{0000}, mode_t{0022}, mode_t{0077}, mode_t{0777}}) {
        SCOPED_TRACE(mask);
        const UmaskScope scope(mask);
        const fs::path top = dir_ / ("umask" + std::to_string(mask));
        std::string error;
        ASSERT_TRUE(WriteFileAtomically((top / "data" / "db.dat").string(), "x", error)) << error;
        EXPECT_EQ(ModeOf(top), 0700u);
        EXPECT_EQ(ModeOf(top / "data"), 0700u);
        EXPECT_EQ(ModeOf(top / "data" / "db.dat"), 0600u);
        const FileLock lock((top / "locks" / "db.dat").string(), milliseconds(0));
        ASSERT_EQ(lock.Result(), FileLock::State::Held) << lock.Error();
        EXPECT_EQ(ModeOf(top / "locks"), 0700u);
        EXPECT_EQ(ModeOf(FileLock::LockPath((top / "locks" / "db.dat").string())), 0600u);
    }
    // A folder that exists is left as it is.
    fs::permissions(dir_, fs::perms(0750));
    std::string error;
    ASSERT_TRUE(MakePrivateFolders(dir_.string(), error)) << error;
    EXPECT_EQ(ModeOf(dir_), 0750u);
    std::ofstream(dir_ / "file") << "x";
    EXPECT_FALSE(MakePrivateFolders((dir_ / "file" / "below").string(), error));
    EXPECT_EQ(error, "cannot create " + (dir_ / "file" / "below").string() + ": Not a directory");
}

// A link or a FIFO planted as the lock file is neither followed nor waited on.
TEST_F(AtomicFilePosixTest, APlantedLockFileIsNotFollowed) {
    const std::string database = (dir_ / "db.dat").string();
    const std::string lockPath = FileLock::LockPath(database);
    const fs::path target = dir_ / "created-through-the-link";
    struct Case {
        const char* name;
        void (*plant)(const std::string& aLock, const fs::path& aTarget);
    };
    const Case cases[] = {
        {"dangling link", [](const std::string& aLock,
                             const fs::path& aTarget) { fs::create_symlink(aTarget, aLock); }},
        {"link to a file",
         [](const std::string& aLock, const fs::path& aTarget) {
             std::ofstream(aTarget) << "keep";
             fs::create_symlink(aTarget, aLock);
         }},
        {"FIFO", [](const std::string& aLock,
                    const fs::path&) { ASSERT_EQ(::mkfifo(aLock.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(lockPath);
        fs::remove(target);
        c.plant(lockPath, target);
        const bool targetBefore = fs::exists(target);
        const FileLock lock(database, milliseconds(0));
        EXPECT_EQ(lock.Result(), FileLock::State::Failed);
        EXPECT_NE(lock.Error().find(lockPath), std::string::npos) << lock.Error();
        EXPECT_EQ(fs::exists(target), targetBefore);
    }
    // A database read refuses a link where the caller asks it to.
    fs::remove(target);
    std::ofstream(target) << "content";
    fs::create_symlink(target, database);
    std::string content;
    EXPECT_EQ(ReadWholeFile(database, content, false), ReadResult::Unreadable);
    EXPECT_EQ(ReadWholeFile(database, content, true), ReadResult::Ok);
    EXPECT_EQ(content, "content");
    EXPECT_FALSE(IsDatabaseFileIn(database, dir_.string()));
}

// Tests run as the administrator; "another user" is stood in for by the write bits of group and
// others, and, as the administrator, by a folder handed to another user id.
TEST_F(AtomicFilePosixTest, AFolderThatOthersCanWriteIsRefusedByName) {
    struct Case {
        const char* name;
        fs::path folder;   // made below dir_, and the database goes below it
        fs::path atFault;  // the folder the refusal names; "" when none is refused
        const char* why;   // what the refusal says of it
    };
    const fs::path shared = dir_ / "shared";
    const fs::path group = dir_ / "group";
    const fs::path ownGroup = dir_ / "own-group";
    const fs::path sticky = dir_ / "sticky";
    const fs::path inside = dir_ / "open" / "private";
    const fs::path owned = dir_ / "owned";
    const fs::path fine = dir_ / "fine";
    for (const auto& folder : {shared, group, ownGroup, sticky, inside, owned, fine}) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms(0700));
    }
    fs::permissions(shared, fs::perms(0777));
    fs::permissions(dir_ / "open", fs::perms(0777));
    // Sticky, but ours rather than the administrator's: others may still plant files in it.
    fs::permissions(sticky, fs::perms(01777));
    // umask 002 where each user has a group of their own: the folder's group is the user's.
    fs::permissions(ownGroup, fs::perms(0775));
    const auto refused = [](const fs::path& aFolder, const char* aMode) {
        return "can be written by other users (mode " + std::string(aMode) +
               "); to allow it: chmod g-w,o-w " + aFolder.string();
    };
    std::vector<Case> cases = {
        {"written by all", shared, shared, ""},
        {"a folder above", inside, dir_ / "open", ""},
        {"fine", fine, {}, ""},
    };
    std::vector<std::string> whys = {refused(shared, "0777"), refused(dir_ / "open", "0777")};
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(owned.c_str(), 4242, 4242), 0);
        cases.push_back({"another user's", owned, owned, ""});
        whys.emplace_back("belongs to another user (uid 4242)");
        // A group that is not the owner's alone: one that no account names.
        fs::permissions(group, fs::perms(0770));
        ASSERT_EQ(::chown(group.c_str(), static_cast<uid_t>(-1), test::UnusedId()), 0);
        cases.push_back({"written by a group of others", group, group, ""});
        whys.push_back(refused(group, "0770"));
        // The administrator's group has no member but the administrator (Debian).
        cases.push_back({"the owner's own group may write", ownGroup, {}, ""});
    } else {
        cases.push_back({"sticky, not the administrator's", sticky, sticky, ""});
        whys.push_back(refused(sticky, "1777"));
    }
    for (std::size_t i = 0, refusal = 0; i < cases.size(); ++i) {
        if (!cases[i].atFault.empty()) {
            cases[i].why = whys[refusal++].c_str();
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string risk = FolderOthersCanWrite(c.folder.string());
        const std::string database = (c.folder / "db.dat").string();
        std::string error;
        const bool written = WriteFileAtomically(database, "x", error);
        const FileLock lock(database, milliseconds(0));
        if (c.atFault.empty()) {
            EXPECT_EQ(risk, "");
            EXPECT_TRUE(written) << error;
            EXPECT_EQ(lock.Result(), FileLock::State::Held) << lock.Error();
            continue;
        }
        const std::string expected = "the folder " + c.atFault.string() + " " + c.why;
        EXPECT_EQ(risk, expected);
        EXPECT_FALSE(written);
        EXPECT_EQ(error, "refusing " + database + ": " + expected);
        EXPECT_EQ(lock.Result(), FileLock::State::Failed);
        EXPECT_NE(lock.Error().find(expected), std::string::npos) << lock.Error();
        EXPECT_FALSE(fs::exists(database));
        EXPECT_FALSE(fs::exists(FileLock::LockPath(database)));
    }
    // A link on the path is followed only out of a folder nobody else can change (its target
    // checked too): one that anyone could re-point is refused by the folder that holds it.
    fs::create_directory_symlink(fine, shared / "link");
    fs::create_directory_symlink(fine, dir_ / "link");
    fs::create_directory_symlink(shared, dir_ / "to-shared");
    EXPECT_EQ(FolderOthersCanWrite((shared / "link").string()),
              "the folder " + shared.string() + " " + refused(shared, "0777"));
    EXPECT_EQ(FolderOthersCanWrite((dir_ / "link").string()), "");
    // A link to such a folder is named as given (chmod through it changes the folder).
    EXPECT_EQ(
        FolderOthersCanWrite((dir_ / "to-shared").string()),
        "the folder " + (dir_ / "to-shared").string() + " " + refused(dir_ / "to-shared", "0777"));
    // Nothing is made below a folder that is refused, before the refusal.
    std::string error;
    EXPECT_FALSE(WriteFileAtomically((shared / "a" / "b" / "db.dat").string(), "x", error));
    EXPECT_NE(error.find("chmod g-w,o-w " + shared.string()), std::string::npos) << error;
    const FileLock below((shared / "c" / "db.dat").string(), milliseconds(0));
    EXPECT_EQ(below.Result(), FileLock::State::Failed);
    EXPECT_FALSE(fs::exists(shared / "a"));
    EXPECT_FALSE(fs::exists(shared / "c"));
    // The administrator's sticky /tmp is no fault of a folder below it.
    EXPECT_EQ(FolderOthersCanWrite(dir_.string()), "");
    EXPECT_EQ(FolderOthersCanWrite((dir_ / "missing").string()), "");
}

// A database or lock file that another user planted in a folder both may write (root's sticky
// /tmp) is refused by name, on the file that was opened: the one read is not trusted, the lock
// is not waited for.
TEST_F(AtomicFilePosixTest, ADatabaseOrLockAnotherUserPlantedIsRefusedByName) {
    if (const std::string why = test::OtherUserUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const fs::path shared = dir_ / "tmp";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms(01777));  // the administrator's sticky folder, as /tmp
    const std::string database = (shared / "db.dat").string();
    const std::string lockFile = FileLock::LockPath(database);
    fs::permissions(dir_, fs::perms(0711));  // the other user may pass through to it
    ASSERT_EQ(test::RunAsOtherUser([&] {
                  std::ofstream(database) << std::string(kDatabaseSignature) << "1\n";
                  std::ofstream(lockFile).flush();
                  return fs::exists(database) && fs::exists(lockFile) ? 0 : 1;
              }),
              0);
    fs::permissions(dir_, fs::perms(0700));
    std::string content;
    std::string untrusted;
    EXPECT_EQ(ReadWholeFile(database, content, false, &untrusted), ReadResult::Unreadable);
    EXPECT_NE(untrusted.find("the file " + database + " belongs to another user"),
              std::string::npos)
        << untrusted;
    EXPECT_EQ(content, "");
    const FileLock lock(database, milliseconds(0));
    EXPECT_EQ(lock.Result(), FileLock::State::Failed);
    EXPECT_NE(lock.Error().find("refusing " + lockFile + ": the file " + lockFile +
                                " belongs to another user"),
              std::string::npos)
        << lock.Error();
    // A file of the user's own that others may write is refused too, with the fix.
    const std::string open = (dir_ / "open.dat").string();
    std::ofstream(open) << "x";
    ASSERT_EQ(::chmod(open.c_str(), 0666), 0);
    EXPECT_EQ(ReadWholeFile(open, content, false, &untrusted), ReadResult::Unreadable);
    EXPECT_EQ(untrusted, "the file " + open +
                             " can be written by other users (mode 0666); to allow it: chmod "
                             "g-w,o-w " +
                             open);
}

// The folders are checked on the descriptors then used: a link on the given path is followed
// only out of a folder nobody else can change, and one re-pointed after the check changes
// nothing.
TEST_F(AtomicFilePosixTest, LinksOnThePathAreCheckedWhereTheyAreFollowed) {
    const fs::path shared = dir_ / "shared";
    const fs::path fine = dir_ / "fine";
    const fs::path elsewhere = dir_ / "elsewhere";
    for (const auto& folder : {shared, fine, elsewhere}) {
        fs::create_directory(folder);
    }
    fs::permissions(shared, fs::perms(0777));
    fs::create_directory_symlink(fine, shared / "link");
    fs::create_directory_symlink(fine, dir_ / "link");
    fs::create_directory_symlink("../fine", elsewhere / "relative");
    struct Case {
        const char* name;
        fs::path folder;
        const char* refusal;  // nullptr: followed, and the file lands in fine
    };
    const Case cases[] = {
        {"a link in a folder anyone can write", shared / "link", "chmod g-w,o-w "},
        {"a link in the user's folder", dir_ / "link", nullptr},
        {"a relative link", elsewhere / "relative", nullptr},
        {"a link then ..", dir_ / "link" / ".." / "fine", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string database = (c.folder / "db.dat").string();
        std::string error;
        const bool written = WriteFileAtomically(database, "x", error);
        const FileLock lock(database, milliseconds(0));
        std::string content;
        std::string untrusted;
        const ReadResult read = ReadWholeFile(database, content, false, &untrusted);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(written) << error;
            EXPECT_EQ(lock.Result(), FileLock::State::Held) << lock.Error();
            EXPECT_EQ(read, ReadResult::Ok) << untrusted;
            EXPECT_TRUE(fs::exists(fine / "db.dat"));
            fs::remove(fine / "db.dat");
            continue;
        }
        EXPECT_FALSE(written);
        EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        EXPECT_EQ(lock.Result(), FileLock::State::Failed);
        EXPECT_EQ(read, ReadResult::Unreadable);
        EXPECT_NE(untrusted.find(c.refusal), std::string::npos) << untrusted;
        EXPECT_TRUE(fs::is_empty(fine));
    }
    // Re-pointed after the check: what follows goes where the check was made.
    UniqueFd folder;
    std::string error;
    ASSERT_EQ(OpenCheckedFolder((dir_ / "link").string(), folder, error), FolderOpen::Ok) << error;
    fs::remove(dir_ / "link");
    fs::create_directory_symlink(elsewhere, dir_ / "link");
    const int file = ::openat(folder.get(), "new", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::close(file);
    EXPECT_TRUE(fs::exists(fine / "new"));
    EXPECT_FALSE(fs::exists(elsewhere / "new"));
}

// A link another user planted in the administrator's sticky folder (as /tmp) is not followed:
// they could re-point it at will; a link of the user's own there is.
TEST_F(AtomicFilePosixTest, ALinkAnotherUserPlantedInAStickyFolderIsRefused) {
    if (const std::string why = test::OtherUserUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const fs::path sticky = dir_ / "tmp";
    const fs::path fine = dir_ / "fine";
    fs::create_directory(sticky);
    fs::create_directory(fine);
    fs::permissions(sticky, fs::perms(01777));
    fs::permissions(dir_, fs::perms(0711));
    ASSERT_EQ(test::RunAsOtherUser([&] {
                  std::error_code ec;
                  fs::create_directory_symlink(fine, sticky / "theirs", ec);
                  return ec ? 1 : 0;
              }),
              0);
    fs::permissions(dir_, fs::perms(0700));
    fs::create_directory_symlink(fine, sticky / "mine");
    std::string error;
    EXPECT_FALSE(WriteFileAtomically((sticky / "theirs" / "db.dat").string(), "x", error));
    EXPECT_NE(error.find("the link " + (sticky / "theirs").string() + " belongs to another user"),
              std::string::npos)
        << error;
    EXPECT_FALSE(fs::exists(fine / "db.dat"));
    EXPECT_TRUE(WriteFileAtomically((sticky / "mine" / "db.dat").string(), "x", error)) << error;
    EXPECT_TRUE(fs::exists(fine / "db.dat"));
}

}  // namespace
}  // namespace zev::platform
