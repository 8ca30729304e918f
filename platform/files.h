// Files by path (UTF-8). POSIX: stat/unlink/fopen. Win32: GetFileAttributesW/DeleteFileW/
// _wfopen (the Win32 side must #undef the DeleteFile macro of the system headers).
// Every call may block on the file system.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace zev::platform {

// What separates the names of a path on this system ('\\' on Windows, '/' elsewhere).
inline constexpr char kPathSeparator =
    static_cast<char>(std::filesystem::path::preferred_separator);

// True when path names an existing file that is not a directory.
[[nodiscard]] bool FileExists(const std::string& aPath);

// True when path names an existing directory.
[[nodiscard]] bool DirectoryExists(const std::string& aPath);

// Deletes the file at path; true on success. A directory is not deleted. On failure the
// reason is in LastSystemError().
bool DeleteFile(const std::string& aPath);

// Opens the file at path as std::fopen does with mode ("rb", "wb", "ab", ...); nullptr with
// errno set when it cannot (EINVAL for a path holding '\0').
[[nodiscard]] std::FILE* OpenFile(const std::string& aPath, const char* aMode);

// Creates the file at path for writing, only when nothing is there (not even a link), readable
// and writable by the process user alone. POSIX: open with O_CREAT|O_EXCL|O_NOFOLLOW, mode
// 0600. Win32: CreateFileW with CREATE_NEW, not shared for writing. nullptr when it cannot.
[[nodiscard]] std::FILE* CreateNewPrivateFile(const std::string& aPath);

// The path that the UTF-8 text names: its bytes as they are on POSIX, UTF-16 on Windows.
[[nodiscard]] std::filesystem::path PathFromUtf8(const std::string& aPath);

}  // namespace zev::platform
