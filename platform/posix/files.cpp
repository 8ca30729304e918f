/*
 * Wraps POSIX and stdio file calls for string paths, reporting failure by false or null; the
 * checks that turn a path down before opening or deleting set errno themselves, so callers can
 * read it either way.
 */
#include <zevBiometrics/platform/files.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zev::platform {

namespace {

bool StatOf(const std::string& aPath, struct stat& aInfo) {
    return !aPath.empty() && ::stat(aPath.c_str(), &aInfo) == 0;
}

}  // namespace

bool FileExists(const std::string& aPath) {
    struct stat info {};
    // Devices and sockets count too; stat follows links, so a dangling one does not.
    return StatOf(aPath, info) && !S_ISDIR(info.st_mode);
}

bool DirectoryExists(const std::string& aPath) {
    struct stat info {};
    return StatOf(aPath, info) && S_ISDIR(info.st_mode);
}

bool DeleteFile(const std::string& aPath) {
    if (aPath.empty()) {
        errno = ENOENT;
        return false;
    }
    return ::unlink(aPath.c_str()) == 0;
}

std::FILE* OpenFile(const std::string& aPath, const char* aMode) {
    if (aPath.find('\0') != std::string::npos) {
        errno = EINVAL;
        return nullptr;
    }
    return std::fopen(aPath.c_str(), aMode);
}

std::FILE* CreateNewPrivateFile(const std::string& aPath) {
    if (aPath.find('\0') != std::string::npos) {
        errno = EINVAL;
        return nullptr;
    }
    // O_EXCL fails on an existing name, even a link, and mode 0600 applies from creation, leaving
    // no moment when others could open it.
    const int fd =
        ::open(aPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "wb");
    // The stream owns fd only once fdopen succeeds.
    if (file == nullptr) {
        ::close(fd);
    }
    return file;
}

std::filesystem::path PathFromUtf8(const std::string& aPath) {
    return aPath;
}

}  // namespace zev::platform
