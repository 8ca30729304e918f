#include <zevBiometrics/platform/files.h>

#include <windows.h>
// The system headers map DeleteFile to DeleteFileW; ours is a function of its own.
#undef DeleteFile

#include <cerrno>

#include <zevBiometrics/platform/win32/wide.h>

namespace zev::platform {

namespace {

// The attributes of what path names; INVALID_FILE_ATTRIBUTES when it names nothing.
DWORD AttributesOf(const std::string& aPath) {
    if (aPath.empty() || aPath.find('\0') != std::string::npos) {
        return INVALID_FILE_ATTRIBUTES;
    }
    return ::GetFileAttributesW(win32::Wide(aPath).c_str());
}

}  // namespace

bool FileExists(const std::string& aPath) {
    const DWORD attributes = AttributesOf(aPath);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirectoryExists(const std::string& aPath) {
    const DWORD attributes = AttributesOf(aPath);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool DeleteFile(const std::string& aPath) {
    if (aPath.empty()) {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (aPath.find('\0') != std::string::npos) {
        ::SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    return ::DeleteFileW(win32::Wide(aPath).c_str()) != FALSE;
}

std::FILE* OpenFile(const std::string& aPath, const char* aMode) {
    if (aPath.find('\0') != std::string::npos) {
        errno = EINVAL;
        return nullptr;
    }
    return ::_wfopen(win32::Wide(aPath).c_str(), win32::Wide(aMode).c_str());
}

std::filesystem::path PathFromUtf8(const std::string& aPath) {
    return win32::Wide(aPath);
}

}  // namespace zev::platform
