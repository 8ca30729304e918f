#include <zevBiometrics/platform/atomic_file.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include <zevBiometrics/platform/posix/file_trust.h>
#include <zevBiometrics/platform/posix/unique_fd.h>
#include <zevBiometrics/platform/system_error.h>

namespace zev::platform {

namespace {

// Whether the group has exactly one member and that is the user aOwner: a user's private
// group (umask 002 setups), which no one else can act through. Primary memberships are read
// from the user list, supplementary ones from the group's.
bool GroupIsOwnersAlone(gid_t aGroup, uid_t aOwner);

// GroupIsOwnersAlone, asked of the account lists once while they stay as they are (every
// request checks its database's folders).
bool GroupIsOwnersAloneCached(gid_t aGroup, uid_t aOwner) {
    struct Stamp {
        timespec users{};
        timespec groups{};
        bool operator==(const Stamp& aOther) const {
            return users.tv_sec == aOther.users.tv_sec && users.tv_nsec == aOther.users.tv_nsec &&
                   groups.tv_sec == aOther.groups.tv_sec && groups.tv_nsec == aOther.groups.tv_nsec;
        }
    };
    Stamp now;
    struct stat info {};
    if (::stat("/etc/passwd", &info) == 0) {
        now.users = info.st_mtim;
    }
    if (::stat("/etc/group", &info) == 0) {
        now.groups = info.st_mtim;
    }
    // Never destroyed: asked from the service's threads while the process exits.
    static auto& mutex = *new std::mutex;
    static auto& stamp = *new Stamp;
    static auto& known = *new std::map<std::pair<gid_t, uid_t>, bool>;
    {
        const std::lock_guard lock(mutex);
        if (!(stamp == now)) {
            known.clear();
            stamp = now;
        }
        if (const auto found = known.find({aGroup, aOwner}); found != known.end()) {
            return found->second;
        }
    }
    const bool alone = GroupIsOwnersAlone(aGroup, aOwner);
    const std::lock_guard lock(mutex);
    known[{aGroup, aOwner}] = alone;
    return alone;
}

bool GroupIsOwnersAlone(gid_t aGroup, uid_t aOwner) {
    // The user list is walked by one thread at a time (getpwent's position is the process's).
    static auto& walk = *new std::mutex;
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(aGroup, &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return false;
    }
    std::vector<char> ownerBuffer(16384);
    passwd ownerEntry{};
    passwd* owner = nullptr;
    if (::getpwuid_r(aOwner, &ownerEntry, ownerBuffer.data(), ownerBuffer.size(), &owner) != 0 ||
        owner == nullptr) {
        return false;
    }
    int members = 0;
    if (found->gr_mem != nullptr && found->gr_mem[0] != nullptr) {
        if (std::strcmp(found->gr_mem[0], owner->pw_name) != 0 || found->gr_mem[1] != nullptr) {
            return false;
        }
        ++members;
    }
    const std::lock_guard lock(walk);
    std::vector<char> userBuffer(16384);
    bool alone = true;
    ::setpwent();  // NOLINT(concurrency-mt-unsafe): one walk at a time, under walk
    for (;;) {
        passwd user{};
        passwd* next = nullptr;
        // NOLINTNEXTLINE(concurrency-mt-unsafe): one walk at a time, under walk
        if (::getpwent_r(&user, userBuffer.data(), userBuffer.size(), &next) != 0 ||
            next == nullptr) {
            break;
        }
        if (next->pw_gid == aGroup) {
            ++members;
            alone = alone && next->pw_uid == aOwner;
        }
    }
    ::endpwent();  // NOLINT(concurrency-mt-unsafe): one walk at a time, under walk
    return alone && members > 0;
}

std::string ErrnoText(const char* aWhat) {
    const int code = errno;
    const std::string text = SystemErrorText(code);
    return std::string(aWhat) + ": " +
           (text.empty() ? "Unknown error " + std::to_string(code) : text);
}

bool WriteAll(int aFd, const std::string& aContent) {
    std::size_t done = 0;
    while (done < aContent.size()) {
        const ssize_t n = ::write(aFd, aContent.data() + done, aContent.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

constexpr std::string_view kTempInfix = ".tmp";

bool AllDigits(std::string_view aText) {
    return !aText.empty() && aText.find_first_not_of("0123456789") == std::string_view::npos;
}

// The process that wrote the temporary file of this name (".<file>.tmp<pid>-<n>"), if the
// name is one of ours.
std::optional<pid_t> TempOwner(std::string_view aName) {
    const auto dash = aName.rfind('-');
    if (aName.size() < 2 || aName[0] != '.' || dash == std::string_view::npos) {
        return std::nullopt;
    }
    const auto infix = aName.rfind(kTempInfix, dash);
    if (infix == std::string_view::npos || infix < 2) {
        return std::nullopt;
    }
    const auto pidStart = infix + kTempInfix.size();
    const auto pidText = aName.substr(pidStart, dash - pidStart);
    if (!AllDigits(pidText) || !AllDigits(aName.substr(dash + 1))) {
        return std::nullopt;
    }
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
    if (ec != std::errc() || end != pidText.data() + pidText.size() || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

// A write killed before its rename (SIGKILL, a crash) leaves its temporary file behind; once
// its process has gone nobody will rename or remove it. A process that exists but is not
// ours to signal counts as alive.
void RemoveStaleTemps(int aFolder) {
    DIR* list = ::fdopendir(::dup(aFolder));
    if (list == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(list)) {  // NOLINT(concurrency-mt-unsafe): own DIR
        const auto owner = TempOwner(entry->d_name);
        struct stat info {};
        if (owner && ::fstatat(aFolder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode) && ::kill(*owner, 0) != 0 && errno == ESRCH) {
            ::unlinkat(aFolder, entry->d_name, 0);
        }
    }
    ::closedir(list);
}

std::string OctalMode(mode_t aMode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(aMode & 07777));
    return text;
}

// Why others could change what the one folder holds; "" when they cannot.
std::string FolderRisk(const std::string& aFolder, const struct stat& aInfo) {
    return ModeRisk("folder", aFolder, aInfo);
}

// The folder of path: "." for a bare name.
std::filesystem::path FolderOf(const std::string& aPath) {
    const std::filesystem::path target(aPath);
    return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

// The folder, made private when missing, opened and checked (OpenCheckedFolder) for aFor.
bool PrepareFolder(const std::filesystem::path& aFolder, const std::string& aFor, UniqueFd& aFd,
                   std::string& aError) {
    std::string why;
    switch (OpenCheckedFolder(aFolder.string(), aFd, why, 0700)) {
        case FolderOpen::Ok:
            return true;
        case FolderOpen::Refused:
            aError = "refusing " + aFor + ": " + why;
            return false;
        case FolderOpen::Missing:
        case FolderOpen::Failed:
            break;
    }
    aError = "cannot create " + aFolder.string() + ": " + why;
    return false;
}

}  // namespace

std::string ModeRisk(const std::string& aWhat, const std::string& aPath, const struct stat& aInfo) {
    if (aInfo.st_uid != ::geteuid() && aInfo.st_uid != 0) {
        return "the " + aWhat + " " + aPath + " belongs to another user (uid " +
               std::to_string(aInfo.st_uid) + ")";
    }
    // In the administrator's sticky folder (/tmp) nobody may rename or remove what others own.
    const bool adminSticky =
        S_ISDIR(aInfo.st_mode) && aInfo.st_uid == 0 && (aInfo.st_mode & S_ISVTX) != 0;
    const bool othersWrite =
        (aInfo.st_mode & S_IWOTH) != 0 ||
        ((aInfo.st_mode & S_IWGRP) != 0 && !GroupIsOwnersAloneCached(aInfo.st_gid, aInfo.st_uid));
    if (othersWrite && !adminSticky) {
        return "the " + aWhat + " " + aPath + " can be written by other users (mode " +
               OctalMode(aInfo.st_mode) + "); to allow it: chmod g-w,o-w " + aPath;
    }
    return {};
}

void SplitPath(const std::string& aPath, std::string& aFolder, std::string& aName) {
    const std::size_t slash = aPath.find_last_of('/');
    aName = slash == std::string::npos ? aPath : aPath.substr(slash + 1);
    aFolder = slash == std::string::npos ? std::string(".")
              : slash == 0               ? std::string("/")
                                         : aPath.substr(0, slash);
}

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The walk of OpenCheckedFolder: the folder reached, checked, and the names still to take.
struct FolderWalk {
    UniqueFd folder;
    std::filesystem::path where;
    struct stat info {};
    std::deque<std::string> names;
    int links = 0;
    std::string error;
    int code = 0;  // the errno of a failure

    FolderOpen Fail(const std::string& aWhat) {
        code = errno;
        error = ErrnoText(aWhat.c_str());
        return FolderOpen::Failed;
    }

    // Starts again at the root, checked.
    FolderOpen FromRoot() {
        folder = UniqueFd(::open("/", kFolderFlags));
        where = "/";
        if (folder.get() < 0) {
            return Fail("cannot open /");
        }
        return Check(folder.get(), "/");
    }

    FolderOpen Check(int aOpened, const std::string& aPath) {
        if (::fstat(aOpened, &info) != 0) {
            return Fail("cannot check " + aPath);
        }
        error = ModeRisk("folder", aPath, info);
        return error.empty() ? FolderOpen::Ok : FolderOpen::Refused;
    }

    // The link aName of the folder reached, its target's names put before the rest; only out
    // of a folder no one else can change (checked), and in a sticky one that others may write
    // only a link of the user's or root's (no one else may remove or re-point it).
    FolderOpen Follow(const std::string& aName, const std::string& aPath) {
        constexpr int kMaxLinks = 40;
        const bool othersPlace =
            (info.st_mode & S_ISVTX) != 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        struct stat link {};
        if (::fstatat(folder.get(), aName.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
            return Fail("cannot open " + aPath);
        }
        if (othersPlace && link.st_uid != ::geteuid() && link.st_uid != 0) {
            error = "the link " + aPath + " belongs to another user (uid " +
                    std::to_string(link.st_uid) + ")";
            return FolderOpen::Refused;
        }
        char target[PATH_MAX];
        const ssize_t size = ::readlinkat(folder.get(), aName.c_str(), target, sizeof target);
        if (size <= 0 || ++links > kMaxLinks) {
            errno = size <= 0 ? errno : ELOOP;
            return Fail("cannot follow " + aPath);
        }
        const std::filesystem::path to(std::string(target, static_cast<std::size_t>(size)));
        std::vector<std::string> parts;
        for (const auto& part : to.relative_path()) {
            parts.push_back(part.string());
        }
        names.insert(names.begin(), parts.begin(), parts.end());
        return to.is_absolute() ? FromRoot() : FolderOpen::Ok;
    }

    // One name down: opened (made first when missing and aCreateMode says so), or followed.
    FolderOpen Step(const std::string& aName, mode_t aCreateMode) {
        const std::string next = (where / aName).lexically_normal().string();
        UniqueFd child(::openat(folder.get(), aName.c_str(), kFolderFlags));
        bool made = false;
        if (child.get() < 0 && errno == ENOENT && aCreateMode != 0) {
            // Only now, the folder that holds it checked.
            made = ::mkdirat(folder.get(), aName.c_str(), aCreateMode) == 0;
            if (!made && errno != EEXIST) {
                return Fail("cannot create " + next);
            }
            child = UniqueFd(::openat(folder.get(), aName.c_str(), kFolderFlags));
        }
        if (child.get() < 0) {
            const int cause = errno;
            if (cause == ENOENT) {
                error = next + " does not exist";
                return FolderOpen::Missing;
            }
            if (cause == ELOOP || cause == ENOTDIR) {
                struct stat entry {};
                if (::fstatat(folder.get(), aName.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(entry.st_mode)) {
                    return Follow(aName, next);
                }
            }
            errno = cause;
            return Fail("cannot open " + next);
        }
        if (made) {
            ::fchmod(child.get(), aCreateMode);  // whatever the umask
        }
        if (const FolderOpen result = Check(child.get(), next); result != FolderOpen::Ok) {
            return result;
        }
        folder = std::move(child);
        where = next;
        return FolderOpen::Ok;
    }
};

}  // namespace

FolderOpen OpenCheckedFolder(const std::string& aFolder, UniqueFd& aFd, std::string& aError,
                             mode_t aCreateMode) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path start = fs::absolute(aFolder.empty() ? fs::path(".") : fs::path(aFolder), ec);
    if (ec) {
        aError = ec.message();
        return FolderOpen::Failed;
    }
    FolderWalk walk;
    for (const auto& part : start.relative_path()) {
        walk.names.push_back(part.string());
    }
    FolderOpen result = walk.FromRoot();
    while (result == FolderOpen::Ok && !walk.names.empty()) {
        const std::string name = walk.names.front();
        walk.names.pop_front();
        if (!name.empty() && name != ".") {
            result = walk.Step(name, aCreateMode);
        }
    }
    if (result != FolderOpen::Ok) {
        aError = std::move(walk.error);
        errno = walk.code;
        return result;
    }
    aFd = std::move(walk.folder);
    return FolderOpen::Ok;
}

std::string FolderOthersCanWrite(const std::string& aFolder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path given = aFolder.empty() ? fs::path(".") : fs::path(aFolder);
    // The folders of the path as given, each of which holds the next name, links included (a
    // link is followed only out of a folder nobody else can change), then those of the
    // folder it resolves to (where the links lead).
    fs::path folder = fs::absolute(given, ec);
    if (ec) {
        return {};
    }
    for (const bool resolved : {false, true}) {
        if (resolved) {
            folder = fs::canonical(given, ec);
            if (ec) {
                return {};
            }
        }
        for (;;) {
            struct stat info {};
            if (::stat(folder.c_str(), &info) == 0) {
                if (std::string risk = FolderRisk(folder.string(), info); !risk.empty()) {
                    return risk;
                }
            } else if (resolved) {
                return {};
            }
            if (!folder.has_parent_path() || folder.parent_path() == folder) {
                break;
            }
            folder = folder.parent_path();
        }
    }
    return {};
}

bool MakePrivateFolders(const std::string& aFolder, std::string& aError) {
    namespace fs = std::filesystem;
    std::vector<fs::path> missing;
    for (fs::path folder = aFolder.empty() ? fs::path(".") : fs::path(aFolder); !folder.empty();
         folder = folder.parent_path()) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                aError = "cannot create " + aFolder + ": " + folder.string() + " is not a folder";
                return false;
            }
            break;
        }
        if (errno != ENOENT) {
            aError = ErrnoText(("cannot create " + aFolder).c_str());
            return false;
        }
        missing.push_back(folder);
        if (!folder.has_parent_path() || folder.parent_path() == folder) {
            break;
        }
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) == 0) {
            // The umask may have taken more than asked for (umask 0777 leaves 0000).
            ::chmod(it->c_str(), 0700);
        } else if (errno != EEXIST || !fs::is_directory(*it)) {
            aError = ErrnoText(("cannot create " + it->string()).c_str());
            return false;
        }
    }
    return true;
}

namespace {

// Whether the file open at aFd begins with the database's signature.
bool StartsWithDatabaseSignature(int aFd) {
    std::string head(kDatabaseSignature.size(), '\0');
    std::size_t done = 0;
    while (done < head.size()) {
        const ssize_t n = ::read(aFd, head.data() + done, head.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return head == kDatabaseSignature;
}

}  // namespace

bool IsDatabaseFileIn(const std::string& aPath, const std::string& aFolder) {
    namespace fs = std::filesystem;
    struct stat info {};
    if (aPath.empty() || ::lstat(aPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    std::error_code folderError;
    std::error_code fileError;
    const fs::path folder = fs::canonical(aFolder, folderError);
    const fs::path fileFolder = fs::canonical(FolderOf(aPath), fileError);
    if (folderError || fileError || folder != fileFolder) {
        return false;
    }
    UniqueFd fd(::open(aPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        return false;
    }
    return StartsWithDatabaseSignature(fd.get());
}

bool DeleteDatabaseFileIn(const std::string& aPath, const std::string& aFolder) {
    std::string folderText;
    std::string name;
    SplitPath(aPath, folderText, name);
    UniqueFd dir;
    UniqueFd expected;
    std::string why;
    struct stat dirInfo {};
    struct stat expectedInfo {};
    if (aPath.empty() || name.empty() || name == "." || name == ".." ||
        OpenCheckedFolder(folderText, dir, why) != FolderOpen::Ok ||
        OpenCheckedFolder(aFolder, expected, why) != FolderOpen::Ok ||
        ::fstat(dir.get(), &dirInfo) != 0 || ::fstat(expected.get(), &expectedInfo) != 0 ||
        dirInfo.st_dev != expectedInfo.st_dev || dirInfo.st_ino != expectedInfo.st_ino) {
        return false;
    }
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    if (!StartsWithDatabaseSignature(fd.get())) {
        return false;
    }
    // In a folder no one else can change, the name still holds the file just read.
    ::unlinkat(dir.get(), name.c_str(), 0);
    return true;
}

std::FILE* OpenPrivateFile(const std::string& aPath, bool aTruncate, bool* aCreated,
                           PrivateFileRefusal* aRefusal) {
    const auto refuse = [&](PrivateFileRefusal aWhy, int aError) -> std::FILE* {
        if (aRefusal != nullptr) {
            *aRefusal = aWhy;
        }
        errno = aError;
        return nullptr;
    };
    if (aCreated != nullptr) {
        *aCreated = false;
    }
    if (aRefusal != nullptr) {
        *aRefusal = PrivateFileRefusal::None;
    }
    if (aPath.find('\0') != std::string::npos) {
        return refuse(PrivateFileRefusal::None, EINVAL);
    }
    constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    bool created = true;
    UniqueFd fd(::open(aPath.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
    if (fd.get() < 0 && errno == EEXIST) {
        // Not truncated yet: whose file it is and what it is are decided on the descriptor.
        created = false;
        fd = UniqueFd(::open(aPath.c_str(), kFlags));
    }
    if (fd.get() < 0) {
        // ENXIO: a FIFO nobody reads (O_NONBLOCK), or a socket.
        const int error = errno;
        return refuse(error == ELOOP   ? PrivateFileRefusal::Link
                      : error == ENXIO ? PrivateFileRefusal::NotRegular
                                       : PrivateFileRefusal::None,
                      error);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return refuse(PrivateFileRefusal::None, errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return refuse(PrivateFileRefusal::NotRegular, EINVAL);
    }
    if (info.st_uid != ::geteuid()) {
        return refuse(PrivateFileRefusal::OthersFile, EPERM);
    }
    // 0600 whatever the umask, and for a file that was there with a wider mode.
    if (::fchmod(fd.get(), 0600) != 0 || (aTruncate && ::ftruncate(fd.get(), 0) != 0)) {
        return refuse(PrivateFileRefusal::None, errno);
    }
    // The blocking writes of a regular file from here.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    std::FILE* file = ::fdopen(fd.get(), "wb");
    if (file == nullptr) {
        return refuse(PrivateFileRefusal::None, errno);
    }
    static_cast<void>(fd.release());  // the stream owns it now
    if (aCreated != nullptr) {
        *aCreated = created;
    }
    return file;
}

namespace {

FileStamp StampFrom(const struct stat& aInfo) {
    FileStamp stamp;
    stamp.device = static_cast<std::uint64_t>(aInfo.st_dev);
    stamp.inode = static_cast<std::uint64_t>(aInfo.st_ino);
    stamp.size = static_cast<std::int64_t>(aInfo.st_size);
    stamp.modified = static_cast<std::int64_t>(aInfo.st_mtim.tv_sec) * 1000000000 +
                     static_cast<std::int64_t>(aInfo.st_mtim.tv_nsec);
    stamp.changed = static_cast<std::int64_t>(aInfo.st_ctim.tv_sec) * 1000000000 +
                    static_cast<std::int64_t>(aInfo.st_ctim.tv_nsec);
    return stamp;
}

}  // namespace

FileStamp StampOf(const std::string& aPath) {
    struct stat info {};
    if (aPath.empty() || ::lstat(aPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return {};
    }
    return StampFrom(info);
}

ReadResult ReadWholeFile(const std::string& aPath, std::string& aContent, bool aFollowLinks,
                         std::string* aUntrusted, FileStamp* aStamp) {
    aContent.clear();
    // O_NONBLOCK: a FIFO that nobody writes is refused below instead of waited for.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (aFollowLinks ? 0 : O_NOFOLLOW);
    UniqueFd fd;
    if (aUntrusted != nullptr) {
        // Opened in the folder that was checked, on its descriptor.
        std::string folder;
        std::string name;
        SplitPath(aPath, folder, name);
        UniqueFd dir;
        switch (OpenCheckedFolder(folder, dir, *aUntrusted)) {
            case FolderOpen::Ok:
                aUntrusted->clear();
                break;
            case FolderOpen::Missing:
                aUntrusted->clear();
                return ReadResult::Missing;
            case FolderOpen::Refused:
                return ReadResult::Unreadable;
            case FolderOpen::Failed:
                aUntrusted->clear();
                return ReadResult::Unreadable;
        }
        fd = UniqueFd(::openat(dir.get(), name.c_str(), flags));
    } else {
        fd = UniqueFd(::open(aPath.c_str(), flags));
    }
    if (fd.get() < 0) {
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Unreadable;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return ReadResult::Unreadable;
    }
    if (aUntrusted != nullptr) {
        // Decided on what was opened: a file planted by another user is not read.
        if (std::string risk = ModeRisk("file", aPath, st); !risk.empty()) {
            *aUntrusted = std::move(risk);
            return ReadResult::Unreadable;
        }
    }
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ReadResult::Unreadable;
        }
        if (n == 0) {
            break;
        }
        aContent.append(buffer, static_cast<std::size_t>(n));
        if (aContent.size() > (64u << 20)) {
            return ReadResult::Unreadable;  // no database of ours is this large
        }
    }
    if (aStamp != nullptr) {
        *aStamp = StampFrom(st);
    }
    return ReadResult::Ok;
}

bool WriteFileAtomically(const std::string& aPath, const std::string& aContent,
                         std::string& aError) {
    namespace fs = std::filesystem;
    std::string folderText;
    std::string name;
    SplitPath(aPath, folderText, name);
    const fs::path folder(folderText);
    // Every step below is relative to the folder checked here, never by name again.
    UniqueFd dir;
    if (!PrepareFolder(folder, aPath, dir, aError)) {
        return false;
    }
    RemoveStaleTemps(dir.get());
    std::random_device random;
    const std::string tempName = "." + name + std::string(kTempInfix) + std::to_string(::getpid()) +
                                 "-" + std::to_string(random());
    const std::string temp = (folder / tempName).string();
    UniqueFd fd(::openat(dir.get(), tempName.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        aError = ErrnoText(("cannot create " + temp).c_str());
        return false;
    }
    // Private whatever the umask, as the templates in it are.
    ::fchmod(fd.get(), 0600);
    if (!WriteAll(fd.get(), aContent) || ::fsync(fd.get()) != 0) {
        aError = ErrnoText(("cannot write " + temp).c_str());
        ::unlinkat(dir.get(), tempName.c_str(), 0);
        return false;
    }
    if (::close(fd.release()) != 0) {
        aError = ErrnoText(("cannot close " + temp).c_str());
        ::unlinkat(dir.get(), tempName.c_str(), 0);
        return false;
    }
    if (::renameat(dir.get(), tempName.c_str(), dir.get(), name.c_str()) != 0) {
        aError = ErrnoText(("cannot replace " + aPath).c_str());
        ::unlinkat(dir.get(), tempName.c_str(), 0);
        return false;
    }
    // The rename itself must reach the disk too.
    ::fsync(dir.get());
    return true;
}

std::string FileLock::LockPath(const std::string& aPath) {
    const std::filesystem::path target(aPath);
    return (target.parent_path() / ("." + target.filename().string() + ".lock")).string();
}

FileLock::FileLock(const std::string& aPath, std::chrono::milliseconds aWait) {
    using Clock = std::chrono::steady_clock;
    const std::string lockPath = LockPath(aPath);
    std::string folder;
    std::string name;
    SplitPath(lockPath, folder, name);
    UniqueFd dir;
    if (!PrepareFolder(folder, lockPath, dir, FError)) {
        return;
    }
    // Never through a link that someone planted as the lock file, and new ones only ever made
    // here; O_NONBLOCK: a FIFO in its place is refused below instead of waited for.
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    UniqueFd fd(::openat(dir.get(), name.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
    if (fd.get() >= 0) {
        ::fchmod(fd.get(), 0600);
    } else if (errno == EEXIST) {
        fd = UniqueFd(::openat(dir.get(), name.c_str(), kFlags));
    }
    if (fd.get() < 0) {
        FError = ErrnoText(("cannot open " + lockPath).c_str());
        return;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        FError = "cannot open " + lockPath + ": not a regular file";
        return;
    }
    // A lock file another user planted (and may hold for ever) is no lock of ours.
    if (std::string risk = ModeRisk("file", lockPath, info); !risk.empty()) {
        FError = "refusing " + lockPath + ": " + risk;
        return;
    }
    // flock rather than fcntl locks: these belong to the open file, not to the process, so
    // two databases of one process on the same file exclude each other too, and closing
    // another descriptor of the file does not drop the lock.
    const auto deadline = Clock::now() + aWait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            FHandle.reset(fd.release());
            FState = State::Held;
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            FError = ErrnoText(("cannot lock " + lockPath).c_str());
            return;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            FState = State::Busy;
            FError = lockPath + " is held by another writer";
            return;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

void LockFileTraits::Close(Type aHandle) noexcept {
    ::close(static_cast<int>(aHandle));
}

}  // namespace zev::platform
