#include "platform/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string_view>
#include <thread>

#include "platform/posix/unique_fd.h"
#include "platform/system_error.h"

namespace zev::platform {

namespace {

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
void RemoveStaleTemps(const std::filesystem::path& aFolder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it(aFolder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto owner = TempOwner(it->path().filename().native());
        std::error_code typeError;
        if (owner && it->symlink_status(typeError).type() == fs::file_type::regular &&
            ::kill(*owner, 0) != 0 && errno == ESRCH) {
            ::unlink(it->path().c_str());
        }
    }
}

}  // namespace

ReadResult ReadWholeFile(const std::string& aPath, std::string& aContent) {
    aContent.clear();
    // O_NONBLOCK: a FIFO that nobody writes is refused below instead of waited for.
    UniqueFd fd(::open(aPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Unreadable;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return ReadResult::Unreadable;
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
    return ReadResult::Ok;
}

bool WriteFileAtomically(const std::string& aPath, const std::string& aContent,
                         std::string& aError) {
    namespace fs = std::filesystem;
    const fs::path target(aPath);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        aError = "cannot create " + folder.string() + ": " + ec.message();
        return false;
    }
    RemoveStaleTemps(folder);
    std::random_device random;
    const std::string temp =
        (folder / ("." + target.filename().string() + std::string(kTempInfix) +
                   std::to_string(::getpid()) + "-" + std::to_string(random())))
            .string();
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        aError = ErrnoText(("cannot create " + temp).c_str());
        return false;
    }
    if (!WriteAll(fd.get(), aContent) || ::fsync(fd.get()) != 0) {
        aError = ErrnoText(("cannot write " + temp).c_str());
        ::unlink(temp.c_str());
        return false;
    }
    if (::close(fd.release()) != 0) {
        aError = ErrnoText(("cannot close " + temp).c_str());
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), aPath.c_str()) != 0) {
        aError = ErrnoText(("cannot replace " + aPath).c_str());
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself must reach the disk too.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) {
        ::fsync(dir.get());
    }
    return true;
}

std::string FileLock::LockPath(const std::string& aPath) {
    const std::filesystem::path target(aPath);
    return (target.parent_path() / ("." + target.filename().string() + ".lock")).string();
}

FileLock::FileLock(const std::string& aPath, std::chrono::milliseconds aWait) {
    namespace fs = std::filesystem;
    using Clock = std::chrono::steady_clock;
    const std::string lockPath = LockPath(aPath);
    const fs::path folder = fs::path(lockPath).parent_path();
    std::error_code ec;
    if (!folder.empty()) {
        fs::create_directories(folder, ec);
    }
    if (ec) {
        FError = "cannot create " + folder.string() + ": " + ec.message();
        return;
    }
    UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        FError = ErrnoText(("cannot open " + lockPath).c_str());
        return;
    }
    // flock rather than fcntl locks: these belong to the open file, not to the process, so
    // two databases of one process on the same file exclude each other too, and closing
    // another descriptor of the file does not drop the lock.
    const auto deadline = Clock::now() + aWait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            FHandle = fd.release();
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

FileLock::~FileLock() {
    if (FHandle >= 0) {
        ::close(static_cast<int>(FHandle));  // releases the lock
    }
}

}  // namespace zev::platform
