// Files that several processes share (the simulated service's databases): whole-file reads,
// writes that never leave a half-written file behind, and a lock of a file across processes.
// Paths are UTF-8. POSIX: open/fsync/rename/flock. Win32: CreateFileW/FlushFileBuffers/
// MoveFileExW/LockFileEx. All of them block on the file system.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <zevBiometrics/platform/unique_handle.h>

namespace zev::platform {

enum class ReadResult { Ok, Missing, Unreadable };

// What tells one version of a file from another at the cost of one status call: equal stamps,
// the same file with the same content (POSIX: its device, inode, size, and modification and
// change times, the last of which no user can set). Empty where none is known (Win32).
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = -1;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    bool operator==(const FileStamp&) const = default;
    [[nodiscard]] bool Known() const noexcept { return size >= 0; }
};

// The stamp of the file at path now, not through a link on its last name; not Known() when
// there is none.
[[nodiscard]] FileStamp StampOf(const std::string& aPath);

// Reads the whole file at path into content; only a regular file (not a FIFO, a device or a
// folder), and never one larger than any database of ours. Without aFollowLinks a path whose
// last name is a symbolic link is Unreadable (POSIX). With aUntrusted, a file that another user
// could have written (theirs, or one others or a group other than its owner's own may write)
// is Unreadable too, and so is one in a folder that another user could change
// (OpenCheckedFolder); *aUntrusted says why, with the fix (POSIX; decided on the descriptors
// of the folders and the file that are read).
// aStamp (when given) gets the stamp of the file that was read.
ReadResult ReadWholeFile(const std::string& aPath, std::string& aContent, bool aFollowLinks = true,
                         std::string* aUntrusted = nullptr, FileStamp* aStamp = nullptr);

// Why another user could change what the folder holds, naming the folder at fault and the fix:
// it or a folder above it belongs to another user (neither ours nor the administrator's), or
// others may write it, or its group may and that group is not its owner's own private group
// (one member, the owner: as OpenSSH's strict modes take it on Debian); the administrator's
// sticky folders, such as /tmp, excepted. "" when nobody else can, or when the folder does not
// exist. Win32: always "" (access lists are the
// system's to keep).
[[nodiscard]] std::string FolderOthersCanWrite(const std::string& aFolder);

// Makes the folder and the missing folders above it, each private to the user (POSIX 0700,
// whatever the umask); folders that exist are left as they are. On failure returns false
// with a reason.
bool MakePrivateFolders(const std::string& aFolder, std::string& aError);

// Why OpenPrivateFile refused a file that is there.
enum class PrivateFileRefusal { None, Link, NotRegular, OthersFile };

// Opens the file at path for writing, private to the user (POSIX 0600, whatever the umask):
// created new, exclusively, or an existing regular file of the user's, set to 0600 and, with
// aTruncate, emptied. Never through a symbolic link (a link planted where a file is expected
// must not send the write elsewhere), never another user's file (POSIX), both decided on the
// opened descriptor. nullptr with errno set when it cannot; aRefusal (when given) then says
// which rule refused it, and aCreated (when given) whether the file was made by this call.
[[nodiscard]] std::FILE* OpenPrivateFile(const std::string& aPath, bool aTruncate = true,
                                         bool* aCreated = nullptr,
                                         PrivateFileRefusal* aRefusal = nullptr);

// What a database file of our service begins with.
inline constexpr std::string_view kDatabaseSignature = "ZEVBIO-SIM-DATABASE ";

// Whether path names a database file that lies directly in folder: a regular file, not a
// link, whose folder is folder (after links are resolved) and which, on POSIX, begins with
// kDatabaseSignature (on Windows the system's own service writes files of its own form).
[[nodiscard]] bool IsDatabaseFileIn(const std::string& aPath, const std::string& aFolder);

// Deletes the file at path when IsDatabaseFileIn(path, folder) holds; false, leaving it, when
// it does not. POSIX: decided and deleted (unlinkat) through the descriptor of the folder,
// whose chain is checked as OpenCheckedFolder does, never by name after the check. A failed
// deletion is not reported.
bool DeleteDatabaseFileIn(const std::string& aPath, const std::string& aFolder);

// Replaces the file at path with content: written to a temporary file in the same folder
// (named after the file and the writing process), flushed to the disk, then renamed over the
// old one, so a crash leaves either the old or the new file. Temporary files that processes
// no longer alive left in the folder are removed first. Creates missing parent folders
// (MakePrivateFolders) and refuses a folder that others can write (FolderOthersCanWrite). On
// failure returns false with a reason.
bool WriteFileAtomically(const std::string& aPath, const std::string& aContent,
                         std::string& aError);

// An exclusive lock of the file at path, across processes and between two locks of one
// process, held until the object goes. It is a lock file beside the file (".<name>.lock",
// left in place), so it holds across the renames of WriteFileAtomically; the file's folder is
// created when missing, as WriteFileAtomically does, and refused when others can write it.
// The lock file is never followed through a link, and is created exclusively when new. Every
// change of a shared file is a read-modify-write under it.
// A lock file's native handle: a descriptor (POSIX) or a HANDLE (Win32) as a number; -1 owns
// nothing. Closing it releases the lock.
struct LockFileTraits {
    using Type = std::intptr_t;
    static constexpr Type Invalid() noexcept { return -1; }
    static void Close(Type aHandle) noexcept;
};

class FileLock {
public:
    enum class State {
        Held,
        Busy,    // another holder kept it for all of the wait
        Failed,  // the lock file cannot be made or locked; Error() says why
    };

    FileLock(const std::string& aPath, std::chrono::milliseconds aWait);
    ~FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    [[nodiscard]] State Result() const noexcept { return FState; }
    [[nodiscard]] const std::string& Error() const noexcept { return FError; }
    // The lock file that stands for path.
    [[nodiscard]] static std::string LockPath(const std::string& aPath);

private:
    UniqueAny<LockFileTraits> FHandle;
    State FState = State::Failed;
    std::string FError;
};

}  // namespace zev::platform
