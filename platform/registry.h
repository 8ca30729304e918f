// The machine's registry below HKEY_LOCAL_MACHINE: keys whose names are matched without regard
// to case but keep the case they were created with, typed values, read-only and writable access.
//
// Paths are relative to HKEY_LOCAL_MACHINE, their names separated by "\"; a leading or trailing
// "\" is ignored, so "Software\Tarvelo\" and "software\TARVELO" name the same key, and ""
// names HKEY_LOCAL_MACHINE itself. A key name is 1 to 255 UTF-16 units long. Value names are
// matched without regard to case as well ("" is the key's default value). Case is folded for
// ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters. Subkeys are listed sorted by
// name without regard to case, unit by unit of the upper-cased UTF-16 name, as Windows lists
// them (Wine compares "[]^_`" lower-cased, before the letters). Values are listed in the order
// they were created on POSIX (rewriting one keeps its place and the case of its name); Wine
// lists them sorted, so no caller relies on their order.
//
// POSIX: a SQLite database file, its path from ZEVBIO_REGISTRY, by default
// /var/lib/zevbio/registry.db, which only root may write. A writable open creates the store and
// its missing folders. When the store cannot be written for lack of rights (it, or a folder it
// needs, is write-protected, or cannot be made where it is named), every writable open fails
// with AccessDenied, as a missing administrator right does on Windows; when it does not exist,
// reads see an empty registry. A read-only open never creates or modifies the file. Every change
// is one transaction, or part of the group it is made in (RegistryTransaction), so several
// processes may change the store at once.
// Win32: advapi32's Reg* functions.
//
// Every call may block on the file system; on POSIX also while another process holds the store's
// lock, up to kRegistryBusyWait (or the wait of the calling thread's group), after which it fails
// with Busy. A RegistryKey belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zev::platform {

// Value types, numbered as the system numbers them.
enum class RegistryType : std::uint32_t {
    None = 0,
    String = 1,        // REG_SZ
    ExpandString = 2,  // REG_EXPAND_SZ
    Binary = 3,        // REG_BINARY
    DWord = 4,         // REG_DWORD
};

// The access a key is opened with (KEY_READ, KEY_WRITE). A writable key can be read as well.
enum class RegistryAccess : std::uint32_t {
    Read = 0x20019,
    Write = 0x20006,
};

enum class RegistryStatus {
    Ok,
    NotFound,      // the key (or a key above it) does not exist
    AccessDenied,  // the store cannot be written for lack of rights, or the key is read-only
    Busy,          // another process kept the store locked for longer than the wait
    Failed,        // the store is damaged or unreachable, or the path names no key
};

// How long a call waits for a store that another process holds locked.
inline constexpr std::chrono::milliseconds kRegistryBusyWait{3000};

// One value as the system keeps it: a text as UTF-16LE code units followed by a 0 unit, a DWORD
// as 4 little-endian bytes, binary data as given.
struct RegistryValue {
    RegistryType Type = RegistryType::None;
    std::vector<std::uint8_t> Data;
};

// The messages of ERegistryException; "%s" is the key path or the value name.
inline constexpr const char* kRegCreateFailed = "Failed to create key %s";
inline constexpr const char* kRegSetDataFailed = "Failed to set data for '%s'";
inline constexpr const char* kRegGetDataFailed = "Failed to get data for '%s'";
inline constexpr const char* kInvalidRegType = "Invalid data type for '%s'";
inline constexpr const char* kRegListFailed = "Failed to list key %s";

// Why the store itself failed (RegistryLastError); the first "%s" is the store's path, the
// second the system's reason.
inline constexpr const char* kRegStoreBusy =
    "The registry store %s is busy: another process has held it locked for more than %s ms";
inline constexpr const char* kRegStoreDamaged =
    "The registry store %s is damaged or is not a registry store (%s)";
inline constexpr const char* kRegStoreUnknownVersion =
    "The registry store %s has the unknown schema version %s";
inline constexpr const char* kRegStoreIsFolder = "The registry store %s is a folder, not a file";
inline constexpr const char* kRegStoreNoFolder =
    "The folder of the registry store %s cannot be created (%s)";
inline constexpr const char* kRegStoreNotWritable = "The registry store %s cannot be written (%s)";
inline constexpr const char* kRegStoreFailed = "The registry store %s cannot be used (%s)";
inline constexpr const char* kRegStoreUntrusted =
    "The registry store %s is refused: %s (another user could change what it registers)";
inline constexpr const char* kRegStoreReadOnlyGroup =
    "The registry store %s is open for reading only in this group of changes";

// An open key. Owns the system's handle (on POSIX the key's place in the store, reached through
// the calling thread's own connection, kept open per thread) and closes it when destroyed or
// reset; empty when nothing is open. Move-only.
class RegistryKey {
public:
    struct Handle;  // the platform's own

    RegistryKey() noexcept;
    explicit RegistryKey(std::unique_ptr<Handle> aHandle) noexcept;
    ~RegistryKey();
    RegistryKey(RegistryKey&& aOther) noexcept;
    RegistryKey& operator=(RegistryKey&& aOther) noexcept;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    [[nodiscard]] explicit operator bool() const noexcept { return FHandle != nullptr; }
    [[nodiscard]] Handle* get() const noexcept { return FHandle.get(); }
    // Closes the key.
    void reset() noexcept;

    // The path the key was opened with, without leading and trailing "\"; "" when empty.
    [[nodiscard]] std::string Path() const;
    [[nodiscard]] RegistryAccess Access() const noexcept;

    // Names of the subkeys (sorted) and of the values (see above for their order). Raise
    // ERegistryException (kRegListFailed) when the store cannot be read or the key is empty.
    [[nodiscard]] std::vector<std::string> SubKeyNames() const;
    [[nodiscard]] std::vector<std::string> ValueNames() const;

    // False also when the key is empty or the store cannot be read.
    [[nodiscard]] bool ValueExists(const std::string& aName) const;
    // The value, or nothing when there is none of that name; raises ERegistryException
    // (kRegGetDataFailed) when the store cannot be read.
    [[nodiscard]] std::optional<RegistryValue> ReadValue(const std::string& aName) const;

    // Typed reads raise ERegistryException: kRegGetDataFailed when there is no such value,
    // kInvalidRegType when it has another type.
    // REG_SZ or REG_EXPAND_SZ, up to its first 0 unit, environment references left as they are.
    [[nodiscard]] std::string ReadString(const std::string& aName) const;
    // REG_DWORD.
    [[nodiscard]] std::uint32_t ReadDWord(const std::string& aName) const;
    // Any type: the data as stored.
    [[nodiscard]] std::vector<std::uint8_t> ReadBinary(const std::string& aName) const;

    // Each write creates the value or replaces its type and data, as one change. They raise
    // ERegistryException (kRegSetDataFailed) when the key is not writable, has been deleted, or
    // the store cannot be changed.
    void WriteString(const std::string& aName, const std::string& aText);
    void WriteExpandString(const std::string& aName, const std::string& aText);
    void WriteDWord(const std::string& aName, std::uint32_t aValue);
    void WriteBinary(const std::string& aName, std::span<const std::uint8_t> aData);
    void WriteValue(const std::string& aName, const RegistryValue& aValue);

    // True when the value existed and is gone.
    bool DeleteValue(const std::string& aName);

private:
    std::unique_ptr<Handle> FHandle;
};

// Opens an existing key with aAccess. On success aKey holds it; otherwise aKey is empty.
[[nodiscard]] RegistryStatus OpenKey(const std::string& aPath, RegistryAccess aAccess,
                                     RegistryKey& aKey);

// Opens the key for writing, creating it and every missing key above it first, as one change.
[[nodiscard]] RegistryStatus OpenOrCreateKey(const std::string& aPath, RegistryKey& aKey);

// Creates the key and every missing key above it (nothing when it exists); raises
// ERegistryException with kRegCreateFailed when it cannot.
void CreateKey(const std::string& aPath);

// True when the key exists (and the store can be read).
[[nodiscard]] bool KeyExists(const std::string& aPath);

// Deletes the key with all its subkeys and values, as one change. The root cannot be deleted
// (AccessDenied).
RegistryStatus DeleteKeyTree(const std::string& aPath);

// Why the calling thread's last call that ended in AccessDenied, Busy or Failed because of the
// store failed: a sentence that names the store and the reason (the SRegStore... texts); "" when
// no call of the thread failed so. A later call that succeeds leaves it as it is.
[[nodiscard]] std::string RegistryLastError();

// Groups the registry calls the calling thread makes while it lives into one transaction of the
// store, so that other threads and processes see all of its changes or none of them.
// - Write: takes the store's write lock at once (waiting up to aWait for another process) and
//   holds it to the end. Commit makes the changes; a group that ends without Commit, or whose
//   Commit fails, drops them, and the keys opened within it are void afterwards (their calls
//   fail).
// - Read: every read of the group sees the store as it was when the group began; nothing may be
//   changed within it (a writable open fails with Failed). Other processes' changes wait for
//   the group to end, so it is kept short.
// A group begun while another group of the thread lives joins it: a read group joins any group;
// a write group within a write group is a part of it whose changes are dropped alone when it
// ends without Commit, and is refused (Failed) within a read group. A group that could not begin
// (Status not Ok) makes every call of the thread end at once with that status, without waiting
// again, until it ends; a read group on a store that does not exist is NotFound and reads an
// empty registry. Keys opened before the group do their work within it, on the same store.
// The group belongs to the thread that made it and must end on that thread, innermost first.
// Win32: the system's registry has no transaction here, so a write group keeps an undo journal:
// each change lands as it is made, noted with how to take it back (keys created, values as they
// were, a deleted tree's keys and values). A group or part that ends without Commit takes its
// changes back, the last first, and its keys are void; Commit always succeeds. So a failed
// group leaves the registry as it found it, with these limits: other threads and processes see
// the changes while the group runs (no isolation, and no lock: another's change to the same key
// in the meantime is overwritten when taken back); a group cut short by the process's end stays
// as far as it went; a restored key gets its default security and class; a change that cannot
// be read first (to note it) fails. A read group groups nothing: reads see others' changes as
// they land, and changes are not refused.
class RegistryTransaction {
public:
    explicit RegistryTransaction(RegistryAccess aAccess,
                                 std::chrono::milliseconds aWait = kRegistryBusyWait);
    ~RegistryTransaction();
    RegistryTransaction(const RegistryTransaction&) = delete;
    RegistryTransaction& operator=(const RegistryTransaction&) = delete;

    // Ok when the group began (or joined an outer one that did).
    [[nodiscard]] RegistryStatus Status() const noexcept;
    // Makes the group's changes (a part: hands them to the outer group). Ok, or why they were
    // dropped (RegistryLastError says more). Once only; later calls return the same status.
    RegistryStatus Commit();

    struct State;  // the platform's own

private:
    std::unique_ptr<State> FState;
};

// POSIX: the store file in use (ZEVBIO_REGISTRY or the default). Win32: "".
[[nodiscard]] std::string RegistryStorePath();

// The folder where the machine keeps biometric database files by default. POSIX: the folder
// "WinBioDatabase" beside the registry store. Win32: %SystemRoot%\System32\WinBioDatabase.
[[nodiscard]] std::string MachineDatabaseFolder();

}  // namespace zev::platform
