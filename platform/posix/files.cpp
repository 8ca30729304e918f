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

std::FILE* OpenFile(const std::string& path, const char* mode) {
    if (path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return nullptr;
    }
    return std::fopen(path.c_str(), mode);
}

std::filesystem::path PathFromUtf8(const std::string& path) {
    return path;
}

}  // namespace zev::platform
