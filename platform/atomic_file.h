// Files that several processes share (the simulated service's databases): whole-file reads,
// writes that never leave a half-written file behind, and a lock of a file across processes.
// Paths are UTF-8. POSIX: open/fsync/rename/flock. Win32: CreateFileW/FlushFileBuffers/
// MoveFileExW/LockFileEx. All of them block on the file system.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zev::platform {

enum class ReadResult { Ok, Missing, Unreadable };

// Reads the whole file at path into content; only a regular file (not a FIFO, a device or a
// folder), and never one larger than any database of ours.
ReadResult ReadWholeFile(const std::string& aPath, std::string& aContent);

// Replaces the file at path with content: written to a temporary file in the same folder
// (named after the file and the writing process), flushed to the disk, then renamed over the
// old one, so a crash leaves either the old or the new file. Temporary files that processes
// no longer alive left in the folder are removed first. Creates missing parent folders. On
// failure returns false with a reason.
bool WriteFileAtomically(const std::string& aPath, const std::string& aContent,
                         std::string& aError);

// An exclusive lock of the file at path, across processes and between two locks of one
// process, held until the object goes. It is a lock file beside the file (".<name>.lock",
// left in place), so it holds across the renames of WriteFileAtomically; the file's folder is
// created when missing. Every change of a shared file is a read-modify-write under it.
class FileLock {
public:
    enum class State {
        Held,
        Busy,    // another holder kept it for all of the wait
        Failed,  // the lock file cannot be made or locked; Error() says why
    };

    FileLock(const std::string& aPath, std::chrono::milliseconds aWait);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    [[nodiscard]] State Result() const noexcept { return FState; }
    [[nodiscard]] const std::string& Error() const noexcept { return FError; }
    // The lock file that stands for path.
    [[nodiscard]] static std::string LockPath(const std::string& aPath);

private:
    std::intptr_t FHandle = -1;  // a descriptor (POSIX) or a HANDLE (Win32); -1 holds nothing
    State FState = State::Failed;
    std::string FError;
};

}  // namespace zev::platform
