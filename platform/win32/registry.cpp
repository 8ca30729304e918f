// The system registry through advapi32. HKEY_LOCAL_MACHINE is the root, unless
// ZEVBIO_REGISTRY_ROOT names a key below HKEY_CURRENT_USER to stand for it: a test or a trial
// then works in a tree of its own and never touches the machine's.
//
// A writable key is opened with KEY_WRITE, as the callers ask; reading from it opens a second
// handle with KEY_READ on first use.
//
// The system's registry has no group of changes that works everywhere (its transacted calls
// answer ERROR_CALL_NOT_IMPLEMENTED under Wine), so a write group keeps an undo journal: before
// each change it notes how to take the change back (the keys it created, the values as they
// were, a deleted tree's keys and values), and a group or part that ends without Commit replays
// its notes backwards.
#include <zevBiometrics/platform/registry.h>
#include <zevBiometrics/platform/system_error.h>

#include <windows.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <zevBiometrics/platform/registry_core.h>
#include <zevBiometrics/platform/text.h>
#include <zevBiometrics/platform/vcl.h>
#include <zevBiometrics/platform/win32/handle.h>
#include <zevBiometrics/platform/win32/wide.h>

namespace zev::platform {

namespace {

constexpr const wchar_t* kRootVariable = L"ZEVBIO_REGISTRY_ROOT";
// The longest value name the system allows, in UTF-16 units.
constexpr DWORD kMaxValueNameUnits = 16383;

struct KeyTraits {
    using Type = HKEY;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type aKey) noexcept { ::RegCloseKey(aKey); }
};
using UniqueKey = win32::UniqueAny<KeyTraits>;

// The thread's last failure of the system's registry (a plain number: no thread-local object
// with a destructor, which a thread's end under some loaders does not run safely).
thread_local LSTATUS tLastFailure = ERROR_SUCCESS;

RegistryStatus StatusOf(LSTATUS aError) {
    if (aError != ERROR_SUCCESS && aError != ERROR_FILE_NOT_FOUND &&
        aError != ERROR_PATH_NOT_FOUND) {
        tLastFailure = aError;
    }
    switch (aError) {
        case ERROR_SUCCESS:
            return RegistryStatus::Ok;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return RegistryStatus::NotFound;
        case ERROR_ACCESS_DENIED:
            return RegistryStatus::AccessDenied;
        default:
            return RegistryStatus::Failed;
    }
}

using detail::JoinPath;
using detail::kMaxKeyNameUnits;
using detail::SplitPath;

// The value of ZEVBIO_REGISTRY_ROOT; "" when it is not set.
std::string RootVariable() {
    std::wstring value(256, L'\0');
    for (;;) {
        const DWORD length = ::GetEnvironmentVariableW(kRootVariable, value.data(),
                                                       static_cast<DWORD>(value.size()));
        if (length < value.size()) {
            value.resize(length);
            return win32::Narrow(value);
        }
        value.resize(length);
    }
}

// The key that stands for HKEY_LOCAL_MACHINE: the machine's own, or the one below
// HKEY_CURRENT_USER that ZEVBIO_REGISTRY_ROOT names, created when a key is to be created.
class Root {
public:
    LSTATUS Open(bool aCreate) {
        const std::string variable = RootVariable();
        if (variable.empty()) {
            FPredefined = HKEY_LOCAL_MACHINE;
            return ERROR_SUCCESS;
        }
        std::vector<std::string> names;
        if (!SplitPath(variable, names) || names.empty()) {
            return ERROR_INVALID_PARAMETER;
        }
        const std::wstring path = win32::Wide(JoinPath(names));
        if (!aCreate) {
            return ::RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, FOwned.put());
        }
        return ::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr,
                                 FOwned.put(), nullptr);
    }
    [[nodiscard]] HKEY Get() const noexcept { return FOwned ? FOwned.get() : FPredefined; }

private:
    HKEY FPredefined = nullptr;
    UniqueKey FOwned;
};

REGSAM SamOf(RegistryAccess aAccess) {
    return static_cast<REGSAM>(aAccess);
}

// A key's values and its place in a saved tree.
struct SavedKey {
    std::string Path;
    std::vector<std::pair<std::string, RegistryValue>> Values;
};

// How to take one change back.
struct Undo {
    enum class Kind { DeleteKey, RestoreValue, RestoreTree };
    Kind What = Kind::DeleteKey;
    std::string Path;                    // the key created or changed
    std::string Name;                    // RestoreValue: the value's name
    std::optional<RegistryValue> Value;  // RestoreValue: as it was; none when there was none
    std::vector<SavedKey> Tree;          // RestoreTree: the tree, each key before its subkeys
};

// The write group the thread is in: the journal of its changes, and per running part (the
// outermost first) the journal's length when the part began and the flag set when it is dropped.
struct Group {
    std::vector<Undo> Journal;
    std::vector<std::size_t> Marks;
    std::vector<std::shared_ptr<bool>> Dropped;
};

// Owned by the outermost group's RegistryTransaction (a plain pointer: no thread-local object
// with a destructor).
thread_local Group* tGroup = nullptr;

void Note(Undo aUndo) {
    if (tGroup != nullptr) {
        tGroup->Journal.push_back(std::move(aUndo));
    }
}

// A key of the system's registry.
struct SystemKey final : RegistryKey::Handle {
    UniqueKey Key;
    // KEY_READ on the same key, for reading through a writable key; opened on first use.
    mutable UniqueKey ReadKey;

    // The handle to read through; null when the key cannot be read (ReadError says why).
    HKEY Readable() const {
        if (Access == RegistryAccess::Read) {
            return Key.get();
        }
        if (!ReadKey) {
            ReadError = ::RegOpenKeyExW(Key.get(), L"", 0, KEY_READ, ReadKey.put());
        }
        return ReadKey.get();
    }
    mutable LSTATUS ReadError = ERROR_SUCCESS;
};

const SystemKey* Own(const RegistryKey::Handle* aHandle) {
    return static_cast<const SystemKey*>(aHandle);
}

// Lists subkey or value names by index until the system says there are no more. A key that
// was deleted while open has nothing left to list.
template <class Enumerate>
std::vector<std::string> ListNames(const RegistryKey& aKey, DWORD aMaxUnits, Enumerate aEnumerate) {
    const SystemKey* handle = Own(aKey.get());
    if (handle == nullptr) {
        throw ERegistryException(Format(kRegListFailed, {""}));
    }
    const auto failed = [handle] {
        return ERegistryException(Format(kRegListFailed, {handle->Path}));
    };
    if (handle->Void()) {
        throw failed();
    }
    const HKEY key = handle->Readable();
    if (key == nullptr) {
        if (handle->ReadError == ERROR_KEY_DELETED) {
            return {};
        }
        throw failed();
    }
    std::vector<std::string> names;
    std::wstring buffer(aMaxUnits + 1, L'\0');
    for (DWORD index = 0;; ++index) {
        DWORD length = static_cast<DWORD>(buffer.size());
        const LSTATUS error = aEnumerate(key, index, buffer.data(), &length);
        if (error == ERROR_NO_MORE_ITEMS) {
            return names;
        }
        if (error == ERROR_KEY_DELETED && names.empty()) {
            return {};
        }
        if (error != ERROR_SUCCESS) {
            throw failed();
        }
        names.push_back(win32::Narrow(std::wstring_view(buffer.data(), length)));
    }
}

}  // namespace

std::vector<std::string> RegistryKey::SubKeyNames() const {
    return ListNames(*this, kMaxKeyNameUnits,
                     [](HKEY aKey, DWORD aIndex, wchar_t* aName, DWORD* aLength) {
                         return ::RegEnumKeyExW(aKey, aIndex, aName, aLength, nullptr, nullptr,
                                                nullptr, nullptr);
                     });
}

std::vector<std::string> RegistryKey::ValueNames() const {
    return ListNames(*this, kMaxValueNameUnits,
                     [](HKEY aKey, DWORD aIndex, wchar_t* aName, DWORD* aLength) {
                         return ::RegEnumValueW(aKey, aIndex, aName, aLength, nullptr, nullptr,
                                                nullptr, nullptr);
                     });
}

std::optional<RegistryValue> RegistryKey::ReadValue(const std::string& aName) const {
    const auto failed = [&aName] { return ERegistryException(Format(kRegGetDataFailed, {aName})); };
    if (!FHandle || FHandle->Void() || aName.find('\0') != std::string::npos) {
        throw failed();
    }
    const SystemKey* systemKey = Own(FHandle.get());
    const HKEY key = systemKey->Readable();
    if (key == nullptr) {
        if (systemKey->ReadError == ERROR_KEY_DELETED) {
            return std::nullopt;
        }
        throw failed();
    }
    const std::wstring name = win32::Wide(aName);
    // The value may grow between asking its size and reading it: ask again then.
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD type = REG_NONE;
        DWORD size = 0;
        LSTATUS error = ::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_KEY_DELETED) {
            return std::nullopt;
        }
        if (error != ERROR_SUCCESS) {
            throw failed();
        }
        RegistryValue value;
        value.Data.resize(size);
        error = ::RegQueryValueExW(key, name.c_str(), nullptr, &type,
                                   value.Data.empty() ? nullptr : value.Data.data(), &size);
        if (error == ERROR_MORE_DATA) {
            continue;
        }
        if (error == ERROR_FILE_NOT_FOUND) {
            return std::nullopt;
        }
        if (error != ERROR_SUCCESS) {
            throw failed();
        }
        value.Data.resize(size);
        value.Type = static_cast<RegistryType>(type);
        return value;
    }
    throw failed();
}

void RegistryKey::WriteValue(const std::string& aName, const RegistryValue& aValue) {
    const auto failed = [&aName] { return ERegistryException(Format(kRegSetDataFailed, {aName})); };
    if (!FHandle || FHandle->Access != RegistryAccess::Write || FHandle->Void() ||
        aName.find('\0') != std::string::npos ||
        aValue.Data.size() > std::numeric_limits<DWORD>::max()) {
        throw failed();
    }
    if (tGroup != nullptr) {
        // A value that cannot be read first cannot be put back: it is not changed.
        std::optional<RegistryValue> before;
        try {
            before = ReadValue(aName);
        } catch (const ERegistryException&) {
            throw failed();
        }
        Note({Undo::Kind::RestoreValue, FHandle->Path, aName, std::move(before), {}});
    }
    static const BYTE kNothing = 0;
    const LSTATUS error = ::RegSetValueExW(
        Own(FHandle.get())->Key.get(), win32::Wide(aName).c_str(), 0,
        static_cast<DWORD>(aValue.Type), aValue.Data.empty() ? &kNothing : aValue.Data.data(),
        static_cast<DWORD>(aValue.Data.size()));
    if (error != ERROR_SUCCESS) {
        throw failed();
    }
}

bool RegistryKey::DeleteValue(const std::string& aName) {
    if (!FHandle || FHandle->Access != RegistryAccess::Write || FHandle->Void() ||
        aName.find('\0') != std::string::npos) {
        return false;
    }
    if (tGroup != nullptr) {
        std::optional<RegistryValue> before;
        try {
            before = ReadValue(aName);
        } catch (const ERegistryException&) {
            return false;
        }
        if (!before) {
            return false;
        }
        Note({Undo::Kind::RestoreValue, FHandle->Path, aName, std::move(before), {}});
    }
    return ::RegDeleteValueW(Own(FHandle.get())->Key.get(), win32::Wide(aName).c_str()) ==
           ERROR_SUCCESS;
}

namespace {

// Creates the key one name at a time, so that the first key that did not exist is known and
// noted: taking it back deletes it with everything created below it.
LSTATUS CreateNoted(HKEY aRoot, const std::vector<std::string>& aNames, REGSAM aAccess,
                    UniqueKey& aKey) {
    UniqueKey parent;
    std::vector<std::string> done;
    bool noted = false;
    for (std::size_t i = 0; i < aNames.size(); ++i) {
        const bool last = i + 1 == aNames.size();
        UniqueKey key;
        DWORD disposition = 0;
        const LSTATUS error =
            ::RegCreateKeyExW(parent ? parent.get() : aRoot, win32::Wide(aNames[i]).c_str(), 0,
                              nullptr, REG_OPTION_NON_VOLATILE, last ? aAccess : KEY_CREATE_SUB_KEY,
                              nullptr, key.put(), &disposition);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        done.push_back(aNames[i]);
        if (disposition == REG_CREATED_NEW_KEY && !noted) {
            Note({Undo::Kind::DeleteKey, JoinPath(done), {}, std::nullopt, {}});
            noted = true;
        }
        parent = std::move(key);
    }
    aKey = std::move(parent);
    return ERROR_SUCCESS;
}

RegistryStatus Open(const std::string& aPath, RegistryAccess aAccess, bool aCreate,
                    RegistryKey& aKey) {
    aKey.reset();
    std::vector<std::string> names;
    if (!SplitPath(aPath, names)) {
        return RegistryStatus::Failed;
    }
    Root root;
    if (const LSTATUS error = root.Open(aCreate); error != ERROR_SUCCESS) {
        return StatusOf(error);
    }
    const std::string path = JoinPath(names);
    const std::wstring wide = win32::Wide(path);
    UniqueKey key;
    LSTATUS error = ERROR_SUCCESS;
    if (aCreate && !names.empty() && tGroup != nullptr) {
        error = CreateNoted(root.Get(), names, SamOf(aAccess), key);
    } else if (aCreate && !names.empty()) {
        error = ::RegCreateKeyExW(root.Get(), wide.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  SamOf(aAccess), nullptr, key.put(), nullptr);
    } else {
        error = ::RegOpenKeyExW(root.Get(), wide.c_str(), 0, SamOf(aAccess), key.put());
    }
    if (error != ERROR_SUCCESS) {
        return StatusOf(error);
    }
    auto handle = std::make_unique<SystemKey>();
    handle->Key = std::move(key);
    handle->Path = path;
    handle->Access = aAccess;
    if (tGroup != nullptr) {
        handle->Dropped = tGroup->Dropped;
    }
    aKey = RegistryKey(std::move(handle));
    return RegistryStatus::Ok;
}

}  // namespace

RegistryStatus OpenKey(const std::string& aPath, RegistryAccess aAccess, RegistryKey& aKey) {
    return Open(aPath, aAccess, false, aKey);
}

RegistryStatus OpenOrCreateKey(const std::string& aPath, RegistryKey& aKey) {
    return Open(aPath, RegistryAccess::Write, true, aKey);
}

namespace {

// The key's values and subkeys, each key before those below it.
RegistryStatus SaveTree(const std::string& aPath, std::vector<SavedKey>& aTree) {
    RegistryKey key;
    if (const RegistryStatus status = OpenKey(aPath, RegistryAccess::Read, key);
        status != RegistryStatus::Ok) {
        return status;
    }
    try {
        SavedKey saved{aPath, {}};
        for (std::string& name : key.ValueNames()) {
            std::optional<RegistryValue> value = key.ReadValue(name);
            if (value) {
                saved.Values.emplace_back(std::move(name), std::move(*value));
            }
        }
        aTree.push_back(std::move(saved));
        for (const std::string& name : key.SubKeyNames()) {
            if (const RegistryStatus status = SaveTree(aPath + "\\" + name, aTree);
                status != RegistryStatus::Ok) {
                return status;
            }
        }
    } catch (const ERegistryException&) {
        return RegistryStatus::Failed;
    }
    return RegistryStatus::Ok;
}

}  // namespace

RegistryStatus DeleteKeyTree(const std::string& aPath) {
    std::vector<std::string> names;
    if (!SplitPath(aPath, names)) {
        return RegistryStatus::Failed;
    }
    if (names.empty()) {
        return RegistryStatus::AccessDenied;
    }
    Root root;
    if (const LSTATUS error = root.Open(false); error != ERROR_SUCCESS) {
        return StatusOf(error);
    }
    if (tGroup != nullptr) {
        // A tree that cannot be read whole cannot be put back: it is not deleted.
        std::vector<SavedKey> tree;
        if (const RegistryStatus status = SaveTree(JoinPath(names), tree);
            status != RegistryStatus::Ok) {
            return status;
        }
        Note({Undo::Kind::RestoreTree, JoinPath(names), {}, std::nullopt, std::move(tree)});
    }
    // Empty the key through a handle of its own, then delete the key itself.
    const std::wstring path = win32::Wide(JoinPath(names));
    {
        UniqueKey key;
        LSTATUS error = ::RegOpenKeyExW(
            root.Get(), path.c_str(), 0,
            DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE, key.put());
        if (error == ERROR_SUCCESS) {
            error = ::RegDeleteTreeW(key.get(), nullptr);
        }
        if (error != ERROR_SUCCESS) {
            return StatusOf(error);
        }
    }
    return StatusOf(::RegDeleteKeyW(root.Get(), path.c_str()));
}

std::string RegistryLastError() {
    return tLastFailure == ERROR_SUCCESS ? std::string()
                                         : SystemErrorText(static_cast<std::int32_t>(tLastFailure));
}

namespace {

// Takes back one change; what cannot be taken back (the rights were taken away meanwhile) is
// left as it is.
void TakeBack(const Undo& aUndo) {
    switch (aUndo.What) {
        case Undo::Kind::DeleteKey:
            (void)DeleteKeyTree(aUndo.Path);
            break;
        case Undo::Kind::RestoreValue: {
            RegistryKey key;
            if (OpenKey(aUndo.Path, RegistryAccess::Write, key) != RegistryStatus::Ok) {
                break;
            }
            if (aUndo.Value) {
                key.WriteValue(aUndo.Name, *aUndo.Value);
            } else {
                (void)key.DeleteValue(aUndo.Name);
            }
            break;
        }
        case Undo::Kind::RestoreTree:
            for (const SavedKey& saved : aUndo.Tree) {
                RegistryKey key;
                if (OpenOrCreateKey(saved.Path, key) != RegistryStatus::Ok) {
                    break;
                }
                for (const auto& [name, value] : saved.Values) {
                    key.WriteValue(name, value);
                }
            }
            break;
    }
}

// Takes back the journal's changes from aFrom on, the last first, and forgets them.
void TakeBackFrom(Group& aGroup, std::size_t aFrom) {
    Group* const group = std::exchange(tGroup, nullptr);  // taking back notes nothing
    for (std::size_t i = aGroup.Journal.size(); i > aFrom; --i) {
        try {
            TakeBack(aGroup.Journal[i - 1]);
        } catch (const std::exception&) {
            // the next change is still taken back
        }
    }
    aGroup.Journal.resize(aFrom);
    tGroup = group;
}

}  // namespace

struct RegistryTransaction::State {
    std::unique_ptr<Group> Owned;  // the outermost write group's journal
    Group* Joined = nullptr;       // none for a read group, which groups nothing here
    std::shared_ptr<bool> Dropped;
    bool Ended = false;
};

RegistryTransaction::RegistryTransaction(RegistryAccess aAccess, std::chrono::milliseconds)
    : FState(std::make_unique<State>()) {
    State& state = *FState;
    if (aAccess != RegistryAccess::Write) {
        return;
    }
    if (tGroup == nullptr) {
        state.Owned = std::make_unique<Group>();
        tGroup = state.Owned.get();
    }
    state.Joined = tGroup;
    state.Dropped = std::make_shared<bool>(false);
    state.Joined->Marks.push_back(state.Joined->Journal.size());
    state.Joined->Dropped.push_back(state.Dropped);
}

RegistryTransaction::~RegistryTransaction() {
    State& state = *FState;
    if (state.Joined == nullptr) {
        return;
    }
    Group& group = *state.Joined;
    if (!state.Ended) {
        TakeBackFrom(group, group.Marks.back());
        *state.Dropped = true;
    }
    group.Marks.pop_back();
    group.Dropped.pop_back();
    if (state.Owned && tGroup == state.Owned.get()) {
        tGroup = nullptr;
    }
}

RegistryStatus RegistryTransaction::Status() const noexcept {
    return RegistryStatus::Ok;
}

RegistryStatus RegistryTransaction::Commit() {
    State& state = *FState;
    if (state.Joined != nullptr && !state.Ended) {
        state.Ended = true;
        // The changes have landed; a part's stay in the journal until the outer group ends.
        if (state.Owned) {
            state.Joined->Journal.clear();
        }
    }
    return RegistryStatus::Ok;
}

std::string RegistryStorePath() {
    return {};
}

std::string MachineDatabaseFolder() {
    const UINT size = ::GetSystemDirectoryW(nullptr, 0);
    if (size == 0) {
        return {};
    }
    std::wstring folder(size, L'\0');
    const UINT length = ::GetSystemDirectoryW(folder.data(), size);
    if (length == 0 || length >= size) {
        return {};
    }
    folder.resize(length);
    return win32::Narrow(folder) + "\\WinBioDatabase";
}

}  // namespace zev::platform
