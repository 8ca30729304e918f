// The registry kept in a SQLite file, over its store (registry_store.h). Row ids are not reused,
// so a key handle whose key was deleted cannot reach a key created later; only the ids of a
// dropped group come again, and its handles are void. A group of changes is one transaction on one
// connection that the thread's calls share; a step within it is a savepoint. Outside groups each
// thread uses the connection it keeps to the store.
#include <zevBiometrics/platform/registry.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zevBiometrics/platform/environment.h>
#include <zevBiometrics/platform/posix/registry_store.h>
#include <zevBiometrics/platform/registry_core.h>
#include <zevBiometrics/platform/text.h>
#include <zevBiometrics/platform/vcl.h>

namespace zev::platform {

namespace {

using store::Connect;
using store::Connection;
using store::Explain;
using store::FindKey;
using store::Fold;
using store::FoldUnit;
using store::IsStoreFailure;
using store::Kept;
using store::LastError;
using store::MakeKey;
using store::ParentFolder;
using store::Statement;
using store::Transaction;

using detail::JoinPath;
using detail::SplitPath;

constexpr const char* kDefaultStore = "/var/lib/zevbio/registry.db";

// The group of changes the thread is in (RegistryTransaction).
struct Group {
    std::shared_ptr<Connection> Store;  // none when the group could not begin
    // Set by the outermost transaction and fixed for the group's life: a write inside a read group
    // is refused, not upgraded.
    RegistryAccess Access = RegistryAccess::Read;
    // Also takes the failure of the outermost commit, so that calls made before the group object
    // goes fail too.
    RegistryStatus Status = RegistryStatus::Ok;
    std::string Reason;
    // One flag per group and part that is running, outermost first; set when it is dropped.
    std::vector<std::shared_ptr<bool>> Dropped;
};

// Set by the outermost RegistryTransaction and cleared by its destructor; empty means that each
// call stands alone.
thread_local std::shared_ptr<Group> tGroup;

// The connection for one call: the thread's group's, else one of its own.
RegistryStatus Acquire(bool aWrite, std::shared_ptr<Connection>& aStore,
                       std::vector<std::shared_ptr<bool>>& aDropped) {
    if (const std::shared_ptr<Group> group = tGroup) {
        if (aWrite && group->Access == RegistryAccess::Read) {
            Explain(kRegStoreReadOnlyGroup);
            return RegistryStatus::Failed;
        }
        if (group->Status != RegistryStatus::Ok) {
            if (IsStoreFailure(group->Status)) {
                // Other calls may have replaced the thread's error text since the group failed, so
                // the group's own reason is put back.
                LastError() = group->Reason;
            }
            return group->Status;
        }
        aStore = group->Store;
        // The key gets a copy of the list but shares the flags. A key opened in a part of a group
        // holds two, and dropping either the part or the whole group marks it, even after the part
        // has left the group's list.
        aDropped = group->Dropped;
        return RegistryStatus::Ok;
    }
    return Kept(RegistryStorePath(), aWrite, aStore);
}

// A key in the store: its row there, through the connection it was opened on.
struct StoreKey final : RegistryKey::Handle {
    std::shared_ptr<Connection> Store;
    std::int64_t Id = 0;
};

StoreKey* Own(RegistryKey::Handle* aHandle) {
    // The cast holds because Open, which makes the handles, creates only StoreKey objects.
    return static_cast<StoreKey*>(aHandle);
}

// The connection a call on the key uses: within a group of the thread on the same store, the
// group's; for a key that came from another thread or process, the thread's own; nothing when
// the key is void or the thread's group could not begin.
Connection* Route(StoreKey* aHandle) {
    if (aHandle == nullptr) {
        return nullptr;
    }
    if (aHandle->Void()) {
        return nullptr;
    }
    if (const std::shared_ptr<Group> group = tGroup) {
        if (group->Status != RegistryStatus::Ok) {
            if (IsStoreFailure(group->Status)) {
                LastError() = group->Reason;
            }
            return nullptr;
        }
        // A key on another store than the group's is not part of the group and goes on to its own
        // connection.
        if (group->Store->Path() == aHandle->Store->Path()) {
            return group->Store.get();
        }
    }
    // A connection stays with the thread that owns it. The key moves for good to this thread's
    // connection, and its row id still fits because the path is the same. If none can be had, the
    // key is left as it was.
    if (!aHandle->Store->OwnedHere()) {
        std::shared_ptr<Connection> own;
        if (Kept(aHandle->Store->Path(), aHandle->Access == RegistryAccess::Write, own) !=
            RegistryStatus::Ok) {
            return nullptr;
        }
        aHandle->Store = std::move(own);
    }
    return aHandle->Store.get();
}

std::vector<std::string> ListNames(const RegistryKey& aKey, const char* aSql) {
    StoreKey* key = Own(aKey.get());
    Connection* store = Route(key);
    if (store == nullptr) {
        throw ERegistryException(Format(kRegListFailed, {aKey.Path()}));
    }
    std::vector<std::string> names;
    Statement list(*store, aSql);
    list.Bind(1, key->Id);
    while (list.Row()) {
        names.push_back(list.Text(0));
    }
    // Row returns false both at the end and on an error; without this check a list cut short would
    // pass as complete.
    if (!list.Ok()) {
        store->Failure();
        throw ERegistryException(Format(kRegListFailed, {aKey.Path()}));
    }
    return names;
}

}  // namespace

std::vector<std::string> RegistryKey::SubKeyNames() const {
    // Sorted as the system lists subkeys: by the case-folded name, one UTF-16 unit at a time
    // (not SQLite's byte order, which puts a surrogate pair after U+E000..U+FFFF).
    std::vector<std::pair<std::u16string, std::string>> keyed;
    for (std::string& name : ListNames(*this, "SELECT name FROM keys WHERE parent = ?1")) {
        std::u16string folded = Utf8ToUtf16(name);
        for (char16_t& c : folded) {
            c = FoldUnit(c);
        }
        keyed.emplace_back(std::move(folded), std::move(name));
    }
    // U+1F600 is the units D83D DE00 and so comes before U+E000 here, while its UTF-8 bytes start
    // with F0 and would come after EE. Names equal after folding fall back to their own spelling.
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::string> names;
    names.reserve(keyed.size());
    for (auto& entry : keyed) {
        names.push_back(std::move(entry.second));
    }
    return names;
}

std::vector<std::string> RegistryKey::ValueNames() const {
    // Row order: a value that is overwritten keeps its row, and so its place in the list.
    return ListNames(*this, "SELECT name FROM vals WHERE key = ?1 ORDER BY id");
}

std::optional<RegistryValue> RegistryKey::ReadValue(const std::string& aName) const {
    StoreKey* key = Own(FHandle.get());
    Connection* store = Route(key);
    if (store == nullptr) {
        throw ERegistryException(Format(kRegGetDataFailed, {aName}));
    }
    const std::string fold = Fold(aName);
    std::optional<RegistryValue> value;
    // A hit may also be an empty optional, the remembered answer that the value does not exist.
    if (store->CachedValue(key->Id, fold, value)) {
        return value;
    }
    Statement read(*store, "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
    read.Bind(1, key->Id).Bind(2, fold);
    // No row without an error means the value is absent, which is returned as nullopt; only a
    // store failure throws.
    if (read.Row()) {
        value = RegistryValue{static_cast<RegistryType>(read.Int(0)), read.Blob(1)};
    } else if (!read.Ok()) {
        store->Failure();
        throw ERegistryException(Format(kRegGetDataFailed, {aName}));
    }
    // Reached for a missing value too, so that asking for it again need not run the query.
    store->KeepValue(key->Id, fold, value);
    return value;
}

void RegistryKey::WriteValue(const std::string& aName, const RegistryValue& aValue) {
    const auto failed = [&aName] { return ERegistryException(Format(kRegSetDataFailed, {aName})); };
    // The access the key was opened with decides, even inside a write group.
    if (!FHandle || FHandle->Access != RegistryAccess::Write) {
        throw failed();
    }
    StoreKey* key = Own(FHandle.get());
    Connection* store = Route(key);
    if (store == nullptr) {
        throw failed();
    }
    Transaction transaction(*store, true);
    if (!transaction.Active()) {
        store->Failure();
        throw failed();
    }
    // Nothing is written to a key that was deleted since it was opened.
    Statement write(*store,
                    "INSERT INTO vals(key, name, fold, type, data)"
                    " SELECT ?1, ?2, ?3, ?4, ?5 WHERE EXISTS (SELECT 1 FROM keys WHERE id = ?1)"
                    " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type,"
                    " data = excluded.data");
    write.Bind(1, key->Id)
        .Bind(2, aName)
        .Bind(3, Fold(aName))
        .Bind(4, static_cast<std::int64_t>(aValue.Type))
        .Bind(5, aValue.Data);
    if (!write.Run()) {
        store->Failure();
        throw failed();
    }
    // An insert and an update both change one row. Zero means the EXISTS test found no key, which
    // is no SQL error and would otherwise pass as success.
    if (store->Changes() != 1) {
        throw failed();
    }
    if (!transaction.Commit()) {
        store->Failure();
        throw failed();
    }
}

// Returns false alike for a missing value, a key without write access, a void key and a store
// failure.
bool RegistryKey::DeleteValue(const std::string& aName) {
    if (!FHandle || FHandle->Access != RegistryAccess::Write) {
        return false;
    }
    StoreKey* key = Own(FHandle.get());
    Connection* store = Route(key);
    if (store == nullptr) {
        return false;
    }
    Transaction transaction(*store, true);
    Statement remove(*store, "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
    remove.Bind(1, key->Id).Bind(2, Fold(aName));
    // The order matters: Changes has to be read straight after the delete, and the commit comes
    // only when exactly one row went.
    return transaction.Active() && remove.Run() && store->Changes() == 1 && transaction.Commit();
}

namespace {

RegistryStatus Open(const std::string& aPath, RegistryAccess aAccess, bool aCreate,
                    RegistryKey& aKey) {
    // Emptied first, so every failure below leaves the caller without a key and not with the old
    // one.
    aKey.reset();
    std::vector<std::string> names;
    if (!SplitPath(aPath, names)) {
        return RegistryStatus::Failed;
    }
    const bool write = aAccess == RegistryAccess::Write;
    auto handle = std::make_unique<StoreKey>();
    if (const RegistryStatus status = Acquire(write, handle->Store, handle->Dropped);
        status != RegistryStatus::Ok) {
        return status;
    }
    Connection& store = *handle->Store;
    std::string folded;
    if (!write) {
        for (const std::string& name : names) {
            folded += Fold(name);
            // The separator keeps different paths apart: "ab", "c" and "a", "bc" would otherwise
            // give the same cache key.
            folded += '\\';
        }
    }
    // Opening for write skips the cache and looks the key up inside a write transaction.
    if (write || !store.CachedKey(folded, handle->Id)) {
        Transaction transaction(store, write);
        if (!transaction.Active()) {
            return store.Failure();
        }
        // The id carries the result: negative is a store failure, 0 is no such key, and a positive
        // number is the row.
        handle->Id = aCreate ? MakeKey(store, names) : FindKey(store, names);
        if (handle->Id < 0 || !transaction.Commit()) {
            return store.Failure();
        }
        if (!write) {
            // An id of 0 is handed over as well, so a key that was not found can be answered from
            // the cache.
            store.KeepKey(folded, handle->Id);
        }
    }
    if (handle->Id == 0) {
        return RegistryStatus::NotFound;
    }
    handle->Path = JoinPath(names);
    handle->Access = aAccess;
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

RegistryStatus DeleteKeyTree(const std::string& aPath) {
    std::vector<std::string> names;
    if (!SplitPath(aPath, names)) {
        return RegistryStatus::Failed;
    }
    // A path without names stands for the root, which cannot be deleted.
    if (names.empty()) {
        return RegistryStatus::AccessDenied;
    }
    std::shared_ptr<Connection> store;
    // Filled by Acquire but not needed here, since no key handle comes out of this call.
    std::vector<std::shared_ptr<bool>> dropped;
    if (const RegistryStatus status = Acquire(true, store, dropped); status != RegistryStatus::Ok) {
        return status;
    }
    Transaction transaction(*store, true);
    if (!transaction.Active()) {
        return store->Failure();
    }
    const std::int64_t id = FindKey(*store, names);
    if (id < 0) {
        return store->Failure();
    }
    if (id == 0) {
        return RegistryStatus::NotFound;
    }
    // Starts at the key itself and adds the children of each key found, so the whole subtree is
    // covered.
    constexpr const char* kTree =
        "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL"
        " SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) ";
    Statement values(*store, (std::string(kTree) + "DELETE FROM vals WHERE key IN tree").c_str());
    Statement keys(*store, (std::string(kTree) + "DELETE FROM keys WHERE id IN tree").c_str());
    // Values go first: the tree is worked out anew for each statement from the keys table, and
    // once the keys were gone only the root's id would be found.
    if (!values.Bind(1, id).Run() || !keys.Bind(1, id).Run() || !transaction.Commit()) {
        return store->Failure();
    }
    return RegistryStatus::Ok;
}

std::string RegistryLastError() {
    return LastError();
}

// RegistryTransaction

struct RegistryTransaction::State {
    std::shared_ptr<Group> Joined;  // the thread's group this one began or joined
    bool Outermost = false;
    // Empty for the outermost transaction and for a read part, whose commit and end do nothing to
    // the store.
    std::string Savepoint;  // a write part within a write group: its savepoint
    std::shared_ptr<bool> Dropped;
    // This part's own result; a part that is refused or fails does not change the group's status.
    RegistryStatus Status = RegistryStatus::Ok;
    // Set by the first Commit, whatever its result, so that the destructor does not roll back
    // afterwards.
    bool Ended = false;
};

RegistryTransaction::RegistryTransaction(RegistryAccess aAccess, std::chrono::milliseconds aWait)
    : FState(std::make_unique<State>()) {
    State& state = *FState;
    const bool write = aAccess == RegistryAccess::Write;
    if (const std::shared_ptr<Group> outer = tGroup) {
        state.Joined = outer;
        // Only this part fails; the read group around it goes on working.
        if (write && outer->Access == RegistryAccess::Read) {
            Explain(kRegStoreReadOnlyGroup);
            state.Status = RegistryStatus::Failed;
        } else if (outer->Status != RegistryStatus::Ok) {
            state.Status = outer->Status;
        } else if (write) {
            // The outermost flag is already in the list, so the first part is "part1" and one
            // nested in it "part2". A later sibling can use "part1" again once the earlier one is
            // destroyed.
            const std::string name = "part" + std::to_string(outer->Dropped.size());
            if (outer->Store->Exec(("SAVEPOINT " + name).c_str())) {
                state.Savepoint = name;
                state.Dropped = std::make_shared<bool>(false);
                outer->Dropped.push_back(state.Dropped);
            } else {
                state.Status = outer->Store->Failure();
            }
        }
        // An inner part leaves tGroup alone and has no use for aWait, as the group's connection is
        // already open.
        return;
    }
    auto group = std::make_shared<Group>();
    group->Access = aAccess;
    // A negative wait counts as no wait.
    const auto wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, aWait.count()));
    group->Status = Connect(RegistryStorePath(), write, wait, group->Store);
    if (group->Status == RegistryStatus::Ok) {
        Connection& store = *group->Store;
        // IMMEDIATE takes SQLite's write lock now, so that a group does not read first and then
        // find another writer in the way. A plain BEGIN takes no lock and fixes no view until the
        // first read.
        bool begun = store.Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
        if (begun && !write) {
            // The first read fixes what the group sees.
            Statement snapshot(store, "SELECT count(*) FROM keys WHERE id = 1");
            // A count always yields one row, even when no key has id 1, so a missing row can only
            // mean failure.
            begun = snapshot.Row();
        }
        if (!begun) {
            // Read before the ROLLBACK, which would replace SQLite's error with its own result.
            group->Status = store.Failure();
            // BEGIN may have worked and only the read after it failed; that transaction must not
            // stay open.
            if (store.InTransaction()) {
                store.Exec("ROLLBACK");
            }
        }
    }
    if (group->Status != RegistryStatus::Ok) {
        group->Reason = IsStoreFailure(group->Status) ? LastError() : std::string();
        group->Store.reset();
    }
    state.Dropped = std::make_shared<bool>(false);
    group->Dropped.push_back(state.Dropped);
    state.Joined = group;
    state.Outermost = true;
    state.Status = group->Status;
    // A group that could not begin is installed too. The thread's calls then fail with its status
    // and do not slip past it to be written one by one.
    tGroup = std::move(group);
}

RegistryTransaction::~RegistryTransaction() {
    State& state = *FState;
    // Reached without a Commit, for instance by an early return or an exception. With any other
    // status there is nothing left to undo.
    if (!state.Ended && state.Status == RegistryStatus::Ok) {
        Connection* store = state.Joined->Store.get();
        if (state.Outermost) {
            // Only a write group voids its keys afterwards: a read group creates no rows, so the
            // ids its handles hold stay good.
            store->Exec("ROLLBACK");
            *state.Dropped = state.Joined->Access == RegistryAccess::Write;
        } else if (!state.Savepoint.empty()) {
            store->Exec(("ROLLBACK TO " + state.Savepoint).c_str());
            // ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack; RELEASE
            // takes it off.
            store->Exec(("RELEASE " + state.Savepoint).c_str());
            *state.Dropped = true;
        }
    }
    // Done here and not in Commit, so the part's name stays taken while the object lives. The last
    // flag is this part's own only if parts end in the reverse order of their start.
    if (!state.Savepoint.empty() && !state.Joined->Dropped.empty()) {
        state.Joined->Dropped.pop_back();
    }
    // Also needed for a group that failed to begin. The comparison keeps a different group in this
    // thread's slot from being cleared.
    if (state.Outermost && tGroup == state.Joined) {
        tGroup.reset();
    }
}

RegistryStatus RegistryTransaction::Status() const noexcept {
    return FState->Status;
}

RegistryStatus RegistryTransaction::Commit() {
    State& state = *FState;
    // A second Commit returns the first one's result and does not touch the store.
    if (state.Ended || state.Status != RegistryStatus::Ok) {
        state.Ended = true;
        return state.Status;
    }
    state.Ended = true;
    Connection* store = state.Joined->Store.get();
    if (state.Outermost) {
        if (!store->Exec("COMMIT")) {
            // Taken before the ROLLBACK runs, for the same reason as in the constructor: the next
            // statement replaces the error.
            state.Status = store->Failure();
            store->Exec("ROLLBACK");
            *state.Dropped = state.Joined->Access == RegistryAccess::Write;
            // The thread's calls until the group ends fail as the commit did.
            state.Joined->Status = state.Status;
            state.Joined->Reason = LastError();
        }
    } else if (!state.Savepoint.empty()) {
        // Releasing merges the part into the group; its changes last only if the outermost COMMIT
        // succeeds, and its keys still hang on the group's flag.
        if (!store->Exec(("RELEASE " + state.Savepoint).c_str())) {
            state.Status = store->Failure();
            store->Exec(("ROLLBACK TO " + state.Savepoint).c_str());
            store->Exec(("RELEASE " + state.Savepoint).c_str());
            *state.Dropped = true;
        }
    }
    return state.Status;
}

std::string RegistryStorePath() {
    const std::optional<std::string> path = EnvironmentValue("ZEVBIO_REGISTRY");
    // A variable that is set but empty counts as not set.
    return (path && !path->empty()) ? *path : std::string(kDefaultStore);
}

std::string MachineDatabaseFolder() {
    const std::string folder = ParentFolder(RegistryStorePath());
    // "/" becomes empty before the name is added, which gives "/WinBioDatabase" and not a double
    // slash; "/var/lib/zevbio" gives "/var/lib/zevbio/WinBioDatabase".
    return (folder == "/" ? std::string() : folder) + "/WinBioDatabase";
}

}  // namespace zev::platform
