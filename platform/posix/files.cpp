#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zev::platform {

namespace {

bool StatOf(const std::string& path, struct stat& info) {
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

}  // namespace

bool FileExists(const std::string& path) {
    struct stat info {};
    return StatOf(path, info) && !S_ISDIR(info.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat info {};
    return StatOf(path, info) && S_ISDIR(info.st_mode);
}

bool DeleteFile(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    return ::unlink(path.c_str()) == 0;
}

}  // namespace zev::platform
