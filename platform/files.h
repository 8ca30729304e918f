// Files by path (UTF-8). POSIX: stat/unlink. Win32: GetFileAttributesW/DeleteFileW (the
// Win32 side must #undef the DeleteFile macro of the system headers).
// Every call may block on the file system.
#pragma once

#include <string>

namespace zev::platform {

// What separates the names of a path on this system.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// True when path names an existing file that is not a directory.
[[nodiscard]] bool FileExists(const std::string& path);

// True when path names an existing directory.
[[nodiscard]] bool DirectoryExists(const std::string& path);

// Deletes the file at path; true on success. A directory is not deleted. On failure the
// reason is in LastSystemError().
bool DeleteFile(const std::string& path);

}  // namespace zev::platform
