/*
 * Creates folders, checks where a file lies, reads whole files up to a size limit, replaces files
 * in one step and keeps writers apart with a lock. A write goes to a new temporary file in the
 * target's folder, which is flushed, closed and then renamed over the target. WriteFileAtomically
 * does not take the lock itself, so a caller that reads, changes and writes back has to hold a
 * FileLock around all of it. Paths containing a NUL are refused before they reach the system,
 * which would stop reading at the NUL.
 */
#include <zevBiometrics/platform/atomic_file.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string_view>
#include <thread>

#include <zevBiometrics/platform/system_error.h>
#include <zevBiometrics/platform/win32/handle.h>
#include <zevBiometrics/platform/win32/wide.h>

namespace zev::platform {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMaxFile = 64u << 20;  // no database of ours is this large
// WriteFileAtomically builds names with this and TempOwner looks for it, so the two must stay in
// step.
constexpr std::wstring_view kTempInfix = L".tmp";

std::string ErrorText(const std::string& aWhat, DWORD aError) {
    std::string text = SystemErrorText(static_cast<std::int32_t>(aError));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    // Without a system text the number stands in, as in "cannot lock x: error 5".
    return aWhat + ": " + (text.empty() ? "error " + std::to_string(aError) : text);
}

// Paths go to the system as UTF-16; a std::string path would pass through the ANSI code page.
fs::path WidePath(const std::string& aPath) {
    return fs::path(win32::Wide(aPath));
}

bool AllDigits(std::wstring_view aText) {
    return !aText.empty() && aText.find_first_not_of(L"0123456789") == std::wstring_view::npos;
}

// The process that wrote the temporary file of this name (".<file>.tmp<pid>-<n>"), if the
// name is one of ours.
std::optional<DWORD> TempOwner(std::wstring_view aName) {
    // The name is taken apart from the right, because the file's own name may contain dashes or
    // ".tmp": in ".a-b.db.tmp1234-77" the last dash is at 15 and the infix at 7, which leaves
    // "1234" as the process.
    const auto dash = aName.rfind(L'-');
    if (aName.size() < 2 || aName[0] != L'.' || dash == std::wstring_view::npos) {
        return std::nullopt;
    }
    const auto infix = aName.rfind(kTempInfix, dash);
    // At least one character of the file's name must stand between the leading dot and the infix.
    if (infix == std::wstring_view::npos || infix < 2) {
        return std::nullopt;
    }
    const auto pidStart = infix + kTempInfix.size();
    const std::wstring_view pidText = aName.substr(pidStart, dash - pidStart);
    // Ten digits are enough for any 32-bit number and keep the sum below from overflowing 64 bits.
    if (!AllDigits(pidText) || !AllDigits(aName.substr(dash + 1)) || pidText.size() > 10) {
        return std::nullopt;
    }
    std::uint64_t pid = 0;
    for (const wchar_t c : pidText) {
        pid = pid * 10 + static_cast<std::uint64_t>(c - L'0');
    }
    if (pid == 0 || pid > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return static_cast<DWORD>(pid);
}

// A process that cannot be asked counts as alive.
bool ProcessAlive(DWORD aPid) {
    const win32::UniqueHandle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, aPid));
    if (!process) {
        return ::GetLastError() != ERROR_INVALID_PARAMETER;  // no such process
    }
    DWORD code = 0;
    // A process that has ended can still be opened while someone holds a handle to it, so the exit
    // code decides. One that ended with the value of STILL_ACTIVE counts as alive, which only
    // leaves its file in place.
    return ::GetExitCodeProcess(process.get(), &code) == FALSE || code == STILL_ACTIVE;
}

// A write killed before its rename leaves its temporary file behind; once its process has
// gone nobody will rename or remove it.
void RemoveStaleTemps(const fs::path& aFolder) {
    std::error_code ec;
    // Cleaning up is a side task: an error ends the scan quietly and the write goes on.
    for (fs::directory_iterator it(aFolder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto owner = TempOwner(it->path().filename().native());
        std::error_code typeError;
        // symlink_status looks at the entry itself, so a link is left alone. Temporary files of
        // the running process stay too, since another thread may still be writing one.
        if (owner && it->symlink_status(typeError).type() == fs::file_type::regular &&
            !ProcessAlive(*owner)) {
            ::DeleteFileW(it->path().c_str());
        }
    }
}

bool WriteAll(HANDLE aFile, const std::string& aContent) {
    std::size_t done = 0;
    while (done < aContent.size()) {
        // WriteFile takes a 32-bit count, so the content goes out in pieces of at most 1 MiB. On
        // failure the last error is left for the caller to read.
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(aContent.size() - done, 1u << 20));
        DWORD written = 0;
        if (::WriteFile(aFile, aContent.data() + done, chunk, &written, nullptr) == FALSE) {
            return false;
        }
        done += written;
    }
    return true;
}

// A reader that has the old file open (without keeping others from deleting it) holds the
// name for a moment; the replace is tried again for a while before it counts as failed.
bool ReplaceWithRetry(const fs::path& aFrom, const fs::path& aTo, DWORD& aError) {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        // With write-through the call returns only once the move has reached the disk.
        if (::MoveFileExW(aFrom.c_str(), aTo.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE) {
            return true;
        }
        aError = ::GetLastError();
        // These two errors can pass when a reader closes the file; any other one fails at once.
        if ((aError != ERROR_ACCESS_DENIED && aError != ERROR_SHARING_VIOLATION) ||
            Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(pause);
        // The pauses run 1, 2, 4, 8, 16 and then 20 ms.
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

}  // namespace

std::string FolderOthersCanWrite(const std::string& /*aFolder*/) {
    return {};
}

bool MakePrivateFolders(const std::string& aFolder, std::string& aError) {
    if (aFolder.find('\0') != std::string::npos) {
        aError = "not a usable folder path: '" + aFolder + "'";
        return false;
    }
    std::error_code ec;
    fs::create_directories(aFolder.empty() ? fs::path(L".") : WidePath(aFolder), ec);
    // Only ec tells of failure: create_directories also returns false when the folder already
    // exists.
    if (ec) {
        aError = "cannot create " + aFolder + ": " + ec.message();
        return false;
    }
    return true;
}

bool IsDatabaseFileIn(const std::string& aPath, const std::string& aFolder) {
    if (aPath.empty() || aPath.find('\0') != std::string::npos ||
        aFolder.find('\0') != std::string::npos) {
        return false;
    }
    std::error_code ec;
    const fs::path path = WidePath(aPath);
    // The status is that of the entry itself, so a link is refused even when it leads to a regular
    // file, and so is a missing file.
    if (fs::symlink_status(path, ec).type() != fs::file_type::regular || ec) {
        return false;
    }
    std::error_code folderError;
    std::error_code fileError;
    // Resolving both folders makes different spellings, ".." and links compare equal. Only a file
    // directly in the folder passes: one in C:\data\sub is not in C:\data.
    const fs::path folder = fs::canonical(WidePath(aFolder), folderError);
    const fs::path fileFolder =
        fs::canonical(path.has_parent_path() ? path.parent_path() : fs::path(L"."), fileError);
    return !folderError && !fileError && folder == fileFolder;
}

bool DeleteDatabaseFileIn(const std::string& aPath, const std::string& aFolder) {
    if (!IsDatabaseFileIn(aPath, aFolder)) {
        return false;
    }
    ::DeleteFileW(WidePath(aPath).c_str());
    return true;
}

std::FILE* OpenPrivateFile(const std::string& aPath, bool aTruncate, bool* aCreated,
                           PrivateFileRefusal* aRefusal) {
    // Both results are set before the first return, so they are defined on failure too. The
    // refusal stays None on this side; a failure shows as a null result.
    if (aCreated != nullptr) {
        *aCreated = false;
    }
    if (aRefusal != nullptr) {
        *aRefusal = PrivateFileRefusal::None;
    }
    if (aPath.find('\0') != std::string::npos) {
        errno = EINVAL;
        return nullptr;
    }
    // Created new, exclusively; else the file that is there (access lists decide whose).
    int fd = -1;
    // Exclusive creation makes the test and the creation one step, so of two processes opening the
    // same new path only one is told that it created the file.
    if (::_wsopen_s(&fd, WidePath(aPath).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                    _SH_DENYNO, _S_IREAD | _S_IWRITE) == 0) {
        // From here on the stream owns the descriptor and fclose closes both; only when _fdopen
        // fails must it be closed by hand.
        std::FILE* file = ::_fdopen(fd, "wb");
        if (file == nullptr) {
            ::_close(fd);
            return nullptr;
        }
        if (aCreated != nullptr) {
            *aCreated = true;
        }
        return file;
    }
    if (errno != EEXIST) {
        return nullptr;
    }
    // "wb" empties the existing file and "ab" adds to its end.
    return ::_wfopen(WidePath(aPath).c_str(), aTruncate ? L"wb" : L"ab");
}

FileStamp StampOf(const std::string& /*aPath*/) {
    return {};  // none known: every open reads the file
}

ReadResult ReadWholeFile(const std::string& aPath, std::string& aContent, bool /*aFollowLinks*/,
                         std::string* /*aUntrusted*/, FileStamp* /*aStamp*/) {
    aContent.clear();
    if (aPath.empty() || aPath.find('\0') != std::string::npos) {
        return ReadResult::Unreadable;
    }
    // Others may read, write or replace it meanwhile; a folder does not open without
    // FILE_FLAG_BACKUP_SEMANTICS.
    const win32::UniqueFile file(
        ::CreateFileW(WidePath(aPath).c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                   ? ReadResult::Missing
                   : ReadResult::Unreadable;
    }
    LARGE_INTEGER size{};
    // Pipes and consoles have no meaningful size and a read from them could wait, so only disk
    // files go on.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
        ::GetFileSizeEx(file.get(), &size) == FALSE || size.QuadPart < 0 ||
        static_cast<std::uint64_t>(size.QuadPart) > kMaxFile) {
        return ReadResult::Unreadable;
    }
    char buffer[8192];
    for (;;) {
        DWORD n = 0;
        if (::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr) == FALSE) {
            return ReadResult::Unreadable;
        }
        // A successful read of zero bytes is the end of the file.
        if (n == 0) {
            break;
        }
        aContent.append(buffer, n);
        // Others may make the file grow while it is read, so the size found at the start does not
        // bound the loop. After Unreadable, aContent may hold the part read so far.
        if (aContent.size() > kMaxFile) {
            return ReadResult::Unreadable;
        }
    }
    return ReadResult::Ok;
}

bool WriteFileAtomically(const std::string& aPath, const std::string& aContent,
                         std::string& aError) {
    if (aPath.empty() || aPath.find('\0') != std::string::npos) {
        aError = "not a usable file path: '" + aPath + "'";
        return false;
    }
    const fs::path target = WidePath(aPath);
    // The temporary file goes into the same folder, and so onto the same volume, where the
    // replacement is a plain rename.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(L".");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        aError = "cannot create " + win32::Narrow(folder.native()) + ": " + ec.message();
        return false;
    }
    RemoveStaleTemps(folder);
    std::random_device random;
    // For a.db, process 1234 and random number 77 the name is ".a.db.tmp1234-77". The process
    // number lets a later write tell whether the file is stale.
    const fs::path temp =
        folder / (L"." + target.filename().native() + std::wstring(kTempInfix) +
                  std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(random()));
    const std::string tempText = win32::Narrow(temp.native());
    // CREATE_NEW fails if the name exists, so another writer's file is never taken over, and share
    // mode 0 keeps others out until the handle is closed.
    win32::UniqueFile file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        aError = ErrorText("cannot create " + tempText, ::GetLastError());
        return false;
    }
    // The content is flushed before the rename, so that the target's name does not come to stand
    // for data that is not yet on the disk.
    if (!WriteAll(file.get(), aContent) || ::FlushFileBuffers(file.get()) == FALSE) {
        // The text is built first because closing and deleting can change the last error. The
        // close comes before the delete, which the handle's share mode would otherwise refuse.
        aError = ErrorText("cannot write " + tempText, ::GetLastError());
        file.reset();
        ::DeleteFileW(temp.c_str());
        return false;
    }
    // The open handle would block the rename in the same way.
    file.reset();
    DWORD replaceError = ERROR_SUCCESS;
    // When the replacement fails the old target is still in place, and only the temporary file is
    // removed.
    if (!ReplaceWithRetry(temp, target, replaceError)) {
        aError = ErrorText("cannot replace " + aPath, replaceError);
        ::DeleteFileW(temp.c_str());
        return false;
    }
    return true;
}

// The lock for C:\data\a.db is C:\data\.a.db.lock. It is a file of its own because each write
// replaces the target, and a lock on the target would stay with the replaced file.
std::string FileLock::LockPath(const std::string& aPath) {
    const fs::path target = WidePath(aPath);
    return win32::Narrow(
        (target.parent_path() / (L"." + target.filename().native() + L".lock")).native());
}

// The outcome is left in FState and FError. The lock is tried at least once, even when aWait is
// zero.
FileLock::FileLock(const std::string& aPath, std::chrono::milliseconds aWait) {
    if (aPath.empty() || aPath.find('\0') != std::string::npos) {
        FError = "not a usable file path: '" + aPath + "'";
        return;
    }
    const std::string lockPath = LockPath(aPath);
    const fs::path lockFile = WidePath(lockPath);
    const fs::path folder = lockFile.parent_path();
    std::error_code ec;
    if (!folder.empty()) {
        fs::create_directories(folder, ec);
    }
    if (ec) {
        FError = "cannot create " + win32::Narrow(folder.native()) + ": " + ec.message();
        return;
    }
    // The lock file is created on first use and nothing here deletes it: if it were removed while
    // held, a second writer could create and lock a new file of the same name.
    win32::UniqueFile file(::CreateFileW(lockFile.c_str(), GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        FError = ErrorText("cannot open " + lockPath, ::GetLastError());
        return;
    }
    // A byte-range lock belongs to the handle, so two locks of one process on the same file
    // exclude each other too; closing the handle releases it.
    const auto deadline = Clock::now() + aWait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        // The zeroed offset and the length of 1 select the first byte, which can be locked even
        // though the file is empty.
        OVERLAPPED at{};
        if (::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                         &at) != FALSE) {
            // Ownership moves to FHandle, which keeps the handle as an integer. On the other ways
            // out, file closes it.
            FHandle.reset(reinterpret_cast<std::intptr_t>(file.release()));
            FState = State::Held;
            return;
        }
        const DWORD error = ::GetLastError();
        // These two codes mean that someone else holds the lock; other errors would not go away by
        // waiting.
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
            FError = ErrorText("cannot lock " + lockPath, error);
            return;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            FState = State::Busy;
            FError = lockPath + " is held by another writer";
            return;
        }
        // The pause is cut to the time left, so a last try comes at the deadline: with 10 ms the
        // pauses are 1, 2, 4 and about 3 ms.
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

// Turns the stored integer back into the handle that the FileLock constructor put there; closing
// it also gives up the lock.
void LockFileTraits::Close(Type aHandle) noexcept {
    ::CloseHandle(reinterpret_cast<HANDLE>(aHandle));
}

}  // namespace zev::platform
