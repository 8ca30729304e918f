#include "platform/files.h"

#include <windows.h>
// The system headers map DeleteFile to DeleteFileW; ours is a function of its own.
#undef DeleteFile

#include <cerrno>

#include "platform/win32/wide.h"

namespace zev::platform {

namespace {

// The attributes of what path names; INVALID_FILE_ATTRIBUTES when it names nothing.
DWORD AttributesOf(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        return INVALID_FILE_ATTRIBUTES;
    }
    return ::GetFileAttributesW(win32::Wide(path).c_str());
}

}  // namespace

bool FileExists(const std::string& path) {
    const DWORD attributes = AttributesOf(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirectoryExists(const std::string& path) {
    const DWORD attributes = AttributesOf(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool DeleteFile(const std::string& path) {
    if (path.empty()) {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (path.find('\0') != std::string::npos) {
        ::SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    return ::DeleteFileW(win32::Wide(path).c_str()) != FALSE;
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
    if (path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return nullptr;
    }
    return ::_wfopen(win32::Wide(path).c_str(), win32::Wide(mode).c_str());
}

std::filesystem::path PathFromUtf8(const std::string& path) {
    return win32::Wide(path);
}

}  // namespace zev::platform
