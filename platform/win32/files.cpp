#include <zevBiometrics/platform/files.h>

#include <windows.h>
// The system headers map DeleteFile to DeleteFileW; ours is a function of its own.
#undef DeleteFile

#include <fcntl.h>
#include <io.h>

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

std::FILE* CreateNewPrivateFile(const std::string& aPath) {
    if (aPath.empty() || aPath.find('\0') != std::string::npos) {
        errno = EINVAL;
        return nullptr;
    }
    // CREATE_NEW fails on anything already there, a link included; the file takes the
    // folder's inherited access, which in the user's own folders is the user's alone.
    HANDLE handle = ::CreateFileW(win32::Wide(aPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EEXIST;
        return nullptr;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = ::_fdopen(fd, "wb");
    if (file == nullptr) {
        ::_close(fd);
    }
    return file;
}

}  // namespace zev::platform
