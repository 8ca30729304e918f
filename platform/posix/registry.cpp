// The registry kept in a SQLite file. Keys form a tree of rows (the root, HKEY_LOCAL_MACHINE, is
// row 1); names are looked up through a folded copy, so lookups ignore case while the stored name
// keeps it. Row ids are not reused, so a key handle whose key was deleted cannot reach a key
// created later; only the ids of a dropped group come again, and its handles are void. Rollback
// journal rather than WAL: a reader that may not write the store's folder (anyone but root, for
// the machine-wide file) can still read it. A group of changes is one transaction on one
// connection that the thread's calls share; a step within it is a savepoint. Outside groups each
// thread keeps one connection to the store and its prepared statements: connecting costs a
// hundred times a lookup. SQLite checks at the start of each transaction whether another process
// changed the file, so a kept connection sees every change; it is given up when the store is
// named anew, is replaced, or the process forks.
#include "platform/registry.h"

#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/system_error.h"
#include "platform/text.h"
#include "platform/unique_handle.h"
#include "platform/vcl.h"

namespace zev::platform {

namespace {

constexpr const char* kDefaultStore = "/var/lib/zevbio/registry.db";
constexpr std::int64_t kRootId = 1;
constexpr int kSchemaVersion = 1;
constexpr std::size_t kMaxKeyNameUnits = 255;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " fold TEXT NOT NULL,"
    " UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " fold TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key, fold));"
    "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(1, 0, '', '');"
    "PRAGMA user_version = 1;";

// Upper case as the system compares names: ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic letters; every other unit stays as it is.
char16_t FoldUnit(char16_t aUnit) {
    if (aUnit < 0x80) {
        return (aUnit >= u'a' && aUnit <= u'z') ? static_cast<char16_t>(aUnit - 0x20) : aUnit;
    }
    if ((aUnit >= 0xE0 && aUnit <= 0xFE && aUnit != 0xF7) ||
        (aUnit >= 0x3B1 && aUnit <= 0x3CB && aUnit != 0x3C2) ||
        (aUnit >= 0x430 && aUnit <= 0x44F)) {
        return static_cast<char16_t>(aUnit - 0x20);
    }
    if (aUnit == 0xFF) {
        return 0x178;
    }
    if (aUnit == 0x3C2) {
        return 0x3A3;  // final sigma
    }
    if (aUnit >= 0x450 && aUnit <= 0x45F) {
        return static_cast<char16_t>(aUnit - 0x50);
    }
    // Latin Extended-A pairs: upper case on the even unit, except in the two runs where it is
    // on the odd one.
    const bool oddUpper = (aUnit >= 0x139 && aUnit <= 0x148) || (aUnit >= 0x179 && aUnit <= 0x17E);
    const bool evenUpper = (aUnit >= 0x100 && aUnit <= 0x12F) ||
                           (aUnit >= 0x132 && aUnit <= 0x137) || (aUnit >= 0x14A && aUnit <= 0x177);
    if ((evenUpper && (aUnit % 2) == 1) || (oddUpper && (aUnit % 2) == 0)) {
        return static_cast<char16_t>(aUnit - 1);
    }
    return aUnit;
}

std::string Fold(const std::string& aName) {
    // Names are mostly ASCII: folded in place, without the round trip through UTF-16.
    if (std::all_of(aName.begin(), aName.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string folded = aName;
        for (char& c : folded) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - ('a' - 'A'));
            }
        }
        return folded;
    }
    std::u16string units = Utf8ToUtf16(aName);
    for (char16_t& c : units) {
        c = FoldUnit(c);
    }
    return Utf16ToUtf8(units);
}

// The key names of a path; false when one of them is empty or too long.
bool SplitPath(const std::string& aPath, std::vector<std::string>& aNames) {
    aNames.clear();
    std::string_view rest = aPath;
    if (rest.starts_with('\\')) {
        rest.remove_prefix(1);
    }
    if (rest.ends_with('\\')) {
        rest.remove_suffix(1);
    }
    if (rest.empty()) {
        return true;
    }
    while (true) {
        const std::size_t cut = rest.find('\\');
        const std::string_view name = rest.substr(0, cut);
        if (name.empty() || Utf8ToUtf16(name).size() > kMaxKeyNameUnits) {
            return false;
        }
        aNames.emplace_back(name);
        if (cut == std::string_view::npos) {
            return true;
        }
        rest.remove_prefix(cut + 1);
    }
}

std::string JoinPath(const std::vector<std::string>& aNames) {
    std::string path;
    for (const std::string& name : aNames) {
        if (!path.empty()) {
            path += '\\';
        }
        path += name;
    }
    return path;
}

thread_local std::string tLastError;

// The store's reason for a failure, kept for RegistryLastError.
void Explain(const char* aPattern, const std::string& aDetail = std::string()) {
    tLastError = Format(aPattern, {RegistryStorePath(), aDetail});
}

std::string ErrnoText(int aErrno) {
    std::string text = SystemErrorText(aErrno);
    return text.empty() ? "error " + std::to_string(aErrno) : text;
}

// A lack of rights, as opposed to a store that is broken or cannot be reached.
bool IsDenial(int aErrno) {
    return aErrno == EACCES || aErrno == EPERM || aErrno == EROFS || aErrno == ENOTDIR;
}

// Counts the forks this process came from: a connection inherited from the parent must not be
// used (its locks belong to the parent), nor closed (that would drop the parent's locks).
std::atomic<unsigned> gForks{0};

unsigned ForkGeneration() {
    static const bool registered = [] {
        ::pthread_atfork(nullptr, nullptr, [] { gForks.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    return gForks.load(std::memory_order_relaxed);
}

// An SQLite connection; sqlite3_close_v2 also waits for statements still open.
struct SqliteTraits {
    using Type = sqlite3*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type aDb) noexcept { sqlite3_close_v2(aDb); }
};

struct SqlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view aSql) const noexcept {
        return std::hash<std::string_view>{}(aSql);
    }
};

// One connection to the store, with the time its calls wait for a lock, and the statements
// prepared on it. It belongs to the thread and process that made it.
class Connection {
public:
    Connection(sqlite3* aDb, std::string aPath)
        : FDb(aDb),
          FPath(std::move(aPath)),
          FThread(std::this_thread::get_id()),
          FGeneration(ForkGeneration()) {}
    ~Connection() {
        if (FGeneration != ForkGeneration()) {
            // The parent's: left open, and reachable, so a leak check does not report it.
            try {
                static auto* abandoned = new std::vector<sqlite3*>();
                abandoned->push_back(FDb.get());
            } catch (const std::bad_alloc&) {
                // Still left open; only the leak check may report it now.
            }
            (void)FDb.release();
            return;
        }
        for (auto& [sql, prepared] : FPrepared) {
            sqlite3_finalize(prepared.Stmt);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    [[nodiscard]] sqlite3* Db() const noexcept { return FDb.get(); }
    [[nodiscard]] const std::string& Path() const noexcept { return FPath; }
    [[nodiscard]] bool InTransaction() const noexcept {
        return sqlite3_get_autocommit(FDb.get()) == 0;
    }
    // Whether the calling thread may use the connection.
    [[nodiscard]] bool OwnedHere() const {
        return FThread == std::this_thread::get_id() && FGeneration == ForkGeneration();
    }
    // Whether the store's file is no longer the one the connection has open.
    [[nodiscard]] bool Moved() const {
        int moved = 0;
        return sqlite3_file_control(FDb.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) !=
                   SQLITE_OK ||
               moved != 0;
    }

    // Runs one statement that returns no rows.
    bool Exec(const char* aSql);
    // Runs several statements in one text.
    bool ExecScript(const char* aSql) {
        return sqlite3_exec(FDb.get(), aSql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    struct Prepared {
        sqlite3_stmt* Stmt = nullptr;
        bool InUse = false;
    };

    // The statement prepared for aSql, ready to bind, or nullptr when it cannot be prepared;
    // aKept is its place among the kept ones. One that is in use already is prepared anew and
    // not kept (aKept nullptr).
    sqlite3_stmt* Borrow(const char* aSql, Prepared*& aKept) {
        aKept = nullptr;
        const auto found = FPrepared.find(std::string_view(aSql));
        if (found != FPrepared.end() && !found->second.InUse) {
            aKept = &found->second;
            aKept->InUse = true;
            return aKept->Stmt;
        }
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(FDb.get(), aSql, -1, &stmt, nullptr) != SQLITE_OK ||
            stmt == nullptr) {
            sqlite3_finalize(stmt);
            return nullptr;
        }
        if (found == FPrepared.end()) {
            aKept = &FPrepared.emplace(std::string(aSql), Prepared{stmt, true}).first->second;
        }
        return stmt;
    }
    // Gives back a kept statement; the reset ends the read it may hold on the store.
    static void Return(Prepared& aKept) {
        sqlite3_reset(aKept.Stmt);
        sqlite3_clear_bindings(aKept.Stmt);
        aKept.InUse = false;
    }

    // The status of the connection's last failure, its reason kept for RegistryLastError.
    RegistryStatus Failure() const {
        const int code = sqlite3_extended_errcode(FDb.get());
        const std::string detail = sqlite3_errmsg(FDb.get());
        switch (code & 0xFF) {
            case SQLITE_BUSY:
            case SQLITE_LOCKED:
                Explain(SRegStoreBusy, std::to_string(FBusyWait));
                return RegistryStatus::Busy;
            case SQLITE_NOTADB:
            case SQLITE_CORRUPT:
                Explain(SRegStoreDamaged, detail);
                return RegistryStatus::Failed;
            case SQLITE_READONLY:
            case SQLITE_PERM:
            case SQLITE_AUTH:
                Explain(SRegStoreNotWritable, detail);
                return RegistryStatus::AccessDenied;
            default:
                Explain(SRegStoreFailed, detail);
                return RegistryStatus::Failed;
        }
    }

    void SetBusyWait(int aMilliseconds) {
        FBusyWait = aMilliseconds;
        sqlite3_busy_handler(FDb.get(), aMilliseconds > 0 ? &Connection::OnBusy : nullptr, this);
    }

private:
    // Tries again after a short, varied pause until the wait is over: waiters that poll often
    // and out of step each get their turn, where long fixed pauses let one of them starve while
    // others take the lock in turns.
    static int OnBusy(void* aConnection, int aCount) {
        auto& connection = *static_cast<Connection*>(aConnection);
        const auto now = std::chrono::steady_clock::now();
        if (aCount == 0) {
            connection.FBusySince = now;
        }
        if (now - connection.FBusySince >= std::chrono::milliseconds(connection.FBusyWait)) {
            return 0;
        }
        thread_local std::minstd_rand pauses(std::random_device{}());
        std::this_thread::sleep_for(std::chrono::microseconds(500 + pauses() % 4500));
        return 1;
    }

    UniqueAny<SqliteTraits> FDb;
    std::string FPath;
    std::thread::id FThread;
    unsigned FGeneration;
    std::unordered_map<std::string, Prepared, SqlHash, std::equal_to<>> FPrepared;
    int FBusyWait = 0;
    std::chrono::steady_clock::time_point FBusySince;
};

// A prepared statement; every value reaches SQL as a bound parameter.
class Statement {
public:
    Statement(Connection& aConnection, const char* aSql)
        : FStmt(aConnection.Borrow(aSql, FKept)), FOk(FStmt != nullptr) {}
    ~Statement() {
        if (FKept != nullptr) {
            Connection::Return(*FKept);
        } else {
            sqlite3_finalize(FStmt);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    [[nodiscard]] bool Ok() const noexcept { return FOk; }

    Statement& Bind(int aIndex, std::int64_t aValue) {
        FOk = FOk && sqlite3_bind_int64(FStmt, aIndex, aValue) == SQLITE_OK;
        return *this;
    }
    Statement& Bind(int aIndex, const std::string& aText) {
        FOk = FOk && sqlite3_bind_text(FStmt, aIndex, aText.data(), static_cast<int>(aText.size()),
                                       SQLITE_TRANSIENT) == SQLITE_OK;
        return *this;
    }
    Statement& Bind(int aIndex, const std::vector<std::uint8_t>& aData) {
        // A null pointer would bind NULL, not an empty blob.
        const int rc = aData.empty()
                           ? sqlite3_bind_zeroblob(FStmt, aIndex, 0)
                           : sqlite3_bind_blob(FStmt, aIndex, aData.data(),
                                               static_cast<int>(aData.size()), SQLITE_TRANSIENT);
        FOk = FOk && rc == SQLITE_OK;
        return *this;
    }

    // True while a row is there; a failure ends the rows and clears Ok.
    bool Row() {
        if (!FOk) {
            return false;
        }
        const int rc = sqlite3_step(FStmt);
        if (rc == SQLITE_ROW) {
            return true;
        }
        FOk = rc == SQLITE_DONE;
        return false;
    }
    // Runs a statement that returns no rows.
    bool Run() {
        while (Row()) {
        }
        return FOk;
    }

    [[nodiscard]] std::int64_t Int(int aColumn) const {
        return sqlite3_column_int64(FStmt, aColumn);
    }
    [[nodiscard]] std::string Text(int aColumn) const {
        const auto* text = sqlite3_column_text(FStmt, aColumn);
        const int size = sqlite3_column_bytes(FStmt, aColumn);
        return text == nullptr ? std::string()
                               : std::string(reinterpret_cast<const char*>(text),
                                             static_cast<std::size_t>(size));
    }
    [[nodiscard]] std::vector<std::uint8_t> Blob(int aColumn) const {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(FStmt, aColumn));
        const int size = sqlite3_column_bytes(FStmt, aColumn);
        return data == nullptr ? std::vector<std::uint8_t>()
                               : std::vector<std::uint8_t>(data, data + size);
    }

private:
    Connection::Prepared* FKept = nullptr;
    sqlite3_stmt* FStmt;
    bool FOk;
};

bool Connection::Exec(const char* aSql) {
    Statement statement(*this, aSql);
    return statement.Run();
}

// One step as a whole: a transaction of its own, or a savepoint within the transaction the
// connection is in (the thread's group). Rolled back unless committed. A write transaction takes
// the store's write lock at once, so two writers never deadlock upgrading their locks.
class Transaction {
public:
    Transaction(Connection& aConnection, bool aWrite)
        : FConnection(aConnection), FNested(aConnection.InTransaction()) {
        FActive =
            FConnection.Exec(FNested ? "SAVEPOINT step" : (aWrite ? "BEGIN IMMEDIATE" : "BEGIN"));
    }
    ~Transaction() {
        if (!FActive) {
            return;
        }
        if (FNested) {
            FConnection.Exec("ROLLBACK TO step");
            FConnection.Exec("RELEASE step");
        } else {
            FConnection.Exec("ROLLBACK");
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    [[nodiscard]] bool Active() const noexcept { return FActive; }
    bool Commit() {
        if (FActive && FConnection.Exec(FNested ? "RELEASE step" : "COMMIT")) {
            FActive = false;
            return true;
        }
        return false;
    }

private:
    Connection& FConnection;
    bool FNested;
    bool FActive = false;
};

std::string ParentFolder(const std::string& aPath) {
    const std::size_t slash = aPath.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : aPath.substr(0, slash);
}

// Makes aFolder and the folders above it that are missing; 0, or the errno of the failure.
int MakeFolders(const std::string& aFolder) {
    if (DirectoryExists(aFolder)) {
        return 0;
    }
    const std::string parent = ParentFolder(aFolder);
    if (parent != aFolder) {
        if (const int error = MakeFolders(parent); error != 0) {
            return error;
        }
    }
    if (::mkdir(aFolder.c_str(), 0755) != 0 && errno != EEXIST) {
        return errno;
    }
    return DirectoryExists(aFolder) ? 0 : ENOTDIR;
}

// The store's schema version and its number of tables, in one read.
bool ReadShape(Connection& aConnection, std::int64_t& aVersion, std::int64_t& aTables) {
    Statement shape(aConnection,
                    "SELECT (SELECT user_version FROM pragma_user_version),"
                    " (SELECT count(*) FROM sqlite_master)");
    if (!shape.Row()) {
        return false;
    }
    aVersion = shape.Int(0);
    aTables = shape.Int(1);
    return true;
}

// Ok when the root key can be read; reading it finds a damaged store at once.
RegistryStatus CheckRoot(Connection& aConnection) {
    Statement root(aConnection, "SELECT count(*) FROM keys WHERE id = 1");
    if (!root.Row()) {
        return aConnection.Failure();
    }
    if (root.Int(0) != 1) {
        Explain(SRegStoreDamaged, "its root key is missing");
        return RegistryStatus::Failed;
    }
    return RegistryStatus::Ok;
}

// Opens the store, waiting up to aWaitMs for a lock. A read-only connection to a store that does
// not exist gives NotFound: reads then see an empty registry.
RegistryStatus Connect(const std::string& aPath, bool aWrite, int aWaitMs,
                       std::shared_ptr<Connection>& aConnection) {
    aConnection.reset();
    const std::string& path = aPath;
    if (DirectoryExists(path)) {
        Explain(SRegStoreIsFolder);
        return RegistryStatus::Failed;
    }
    if (aWrite) {
        if (const int error = MakeFolders(ParentFolder(path)); error != 0) {
            Explain(SRegStoreNoFolder, ErrnoText(error));
            return IsDenial(error) ? RegistryStatus::AccessDenied : RegistryStatus::Failed;
        }
    } else if (!FileExists(path)) {
        return RegistryStatus::NotFound;
    }
    sqlite3* db = nullptr;
    const int flags = aWrite ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) : SQLITE_OPEN_READONLY;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (db == nullptr) {
        Explain(SRegStoreFailed, sqlite3_errstr(rc));
        return RegistryStatus::Failed;
    }
    auto connection = std::make_shared<Connection>(db, path);
    if (rc != SQLITE_OK) {
        const int error = sqlite3_system_errno(db);
        if ((rc & 0xFF) == SQLITE_CANTOPEN && IsDenial(error)) {
            Explain(SRegStoreNotWritable, ErrnoText(error));
            return RegistryStatus::AccessDenied;
        }
        return connection->Failure();
    }
    // A write-protected store opens read-only without complaint.
    if (aWrite && sqlite3_db_readonly(db, "main") != 0) {
        Explain(SRegStoreNotWritable, ErrnoText(EACCES));
        return RegistryStatus::AccessDenied;
    }
    connection->SetBusyWait(aWaitMs);
    // Version and tables in one read; a statement still open would hold a read lock that a
    // write transaction could only upgrade, which SQLite refuses at once when another writer waits.
    std::int64_t version = 0;
    std::int64_t tables = 0;
    if (!ReadShape(*connection, version, tables)) {
        return connection->Failure();
    }
    if (version == 0 && tables == 0 && aWrite) {
        // A new store; another process may be making it at the same moment.
        Transaction transaction(*connection, true);
        if (!transaction.Active() || !ReadShape(*connection, version, tables)) {
            return connection->Failure();
        }
        if (version == 0 && tables == 0) {
            if (!connection->ExecScript(kSchema)) {
                return connection->Failure();
            }
            version = kSchemaVersion;
        }
        if (!transaction.Commit()) {
            return connection->Failure();
        }
    }
    if (version > kSchemaVersion || version < 0) {
        Explain(SRegStoreUnknownVersion, std::to_string(version));
        return RegistryStatus::Failed;
    }
    if (version == 0) {
        if (tables != 0) {
            Explain(SRegStoreDamaged, "it holds tables of another program");
            return RegistryStatus::Failed;
        }
        return RegistryStatus::NotFound;  // a store not made yet reads as empty
    }
    if (const RegistryStatus root = CheckRoot(*connection); root != RegistryStatus::Ok) {
        return root;
    }
    aConnection = std::move(connection);
    return RegistryStatus::Ok;
}

// The id of the key named aName below aParent; 0 when there is none, -1 on a failure.
std::int64_t FindChild(Connection& aConnection, std::int64_t aParent, const std::string& aName) {
    Statement find(aConnection, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
    find.Bind(1, aParent).Bind(2, Fold(aName));
    if (find.Row()) {
        return find.Int(0);
    }
    return find.Ok() ? 0 : -1;
}

// Walks aNames from the root; the key's id, 0 when one is missing, -1 on a failure.
std::int64_t FindKey(Connection& aConnection, const std::vector<std::string>& aNames) {
    std::int64_t id = kRootId;
    for (const std::string& name : aNames) {
        id = FindChild(aConnection, id, name);
        if (id <= 0) {
            return id;
        }
    }
    return id;
}

// Creates what is missing of aNames; the key's id, or -1.
std::int64_t MakeKey(Connection& aConnection, const std::vector<std::string>& aNames) {
    std::int64_t id = kRootId;
    for (const std::string& name : aNames) {
        const std::int64_t child = FindChild(aConnection, id, name);
        if (child < 0) {
            return -1;
        }
        if (child > 0) {
            id = child;
            continue;
        }
        Statement insert(aConnection, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
        if (!insert.Bind(1, id).Bind(2, name).Bind(3, Fold(name)).Run()) {
            return -1;
        }
        id = sqlite3_last_insert_rowid(aConnection.Db());
    }
    return id;
}

// The group of changes the thread is in (RegistryTransaction).
struct Group {
    std::shared_ptr<Connection> Store;  // none when the group could not begin
    RegistryAccess Access = RegistryAccess::Read;
    RegistryStatus Status = RegistryStatus::Ok;
    std::string Reason;
    // One flag per group and part that is running, outermost first; set when it is dropped.
    std::vector<std::shared_ptr<bool>> Dropped;
};

thread_local std::shared_ptr<Group> tGroup;

// The connection the thread keeps outside groups.
struct KeptStore {
    std::shared_ptr<Connection> Store;
    bool Writable = false;
};

thread_local KeptStore tKept;

// The thread's kept connection to the store at aPath, made when there is none that serves: a
// connection to another or a replaced file is given up, one left in a transaction by a failed
// rollback (it would hold the store locked), and a writable one when the file has become
// write-protected (the new connection then says so).
RegistryStatus Kept(const std::string& aPath, bool aWrite, std::shared_ptr<Connection>& aStore) {
    KeptStore& kept = tKept;
    if (kept.Store && (!kept.Store->OwnedHere() || kept.Store->Path() != aPath ||
                       kept.Store->InTransaction() || kept.Store->Moved() ||
                       (aWrite && (!kept.Writable || ::access(aPath.c_str(), W_OK) != 0)))) {
        kept = KeptStore();
    }
    if (kept.Store) {
        aStore = kept.Store;
        return RegistryStatus::Ok;
    }
    const RegistryStatus status =
        Connect(aPath, aWrite, static_cast<int>(kRegistryBusyWait.count()), aStore);
    if (status == RegistryStatus::Ok) {
        kept = KeptStore{aStore, aWrite};
    }
    return status;
}

bool IsStoreFailure(RegistryStatus aStatus) {
    return aStatus == RegistryStatus::AccessDenied || aStatus == RegistryStatus::Busy ||
           aStatus == RegistryStatus::Failed;
}

// The connection for one call: the thread's group's, else one of its own.
RegistryStatus Acquire(bool aWrite, std::shared_ptr<Connection>& aStore,
                       std::vector<std::shared_ptr<bool>>& aDropped) {
    if (const std::shared_ptr<Group> group = tGroup) {
        if (aWrite && group->Access == RegistryAccess::Read) {
            Explain(SRegStoreReadOnlyGroup);
            return RegistryStatus::Failed;
        }
        if (group->Status != RegistryStatus::Ok) {
            if (IsStoreFailure(group->Status)) {
                tLastError = group->Reason;
            }
            return group->Status;
        }
        aStore = group->Store;
        aDropped = group->Dropped;
        return RegistryStatus::Ok;
    }
    return Kept(RegistryStorePath(), aWrite, aStore);
}

}  // namespace

struct RegistryKey::Handle {
    std::shared_ptr<Connection> Store;
    // The flags of the groups the key was opened in: a key of a dropped group is void.
    std::vector<std::shared_ptr<bool>> Dropped;
    std::int64_t Id = 0;
    std::string Path;
    RegistryAccess Access = RegistryAccess::Read;
};

RegistryKey::RegistryKey() noexcept = default;
RegistryKey::RegistryKey(std::unique_ptr<Handle> aHandle) noexcept : FHandle(std::move(aHandle)) {}
RegistryKey::~RegistryKey() = default;
RegistryKey::RegistryKey(RegistryKey&& aOther) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&& aOther) noexcept = default;

void RegistryKey::reset() noexcept {
    FHandle.reset();
}

std::string RegistryKey::Path() const {
    return FHandle ? FHandle->Path : std::string();
}

RegistryAccess RegistryKey::Access() const noexcept {
    return FHandle ? FHandle->Access : RegistryAccess::Read;
}

namespace {

// The connection a call on the key uses: within a group of the thread on the same store, the
// group's; for a key that came from another thread or process, the thread's own; nothing when
// the key is void or the thread's group could not begin.
Connection* Route(RegistryKey::Handle* aHandle) {
    if (aHandle == nullptr) {
        return nullptr;
    }
    for (const auto& dropped : aHandle->Dropped) {
        if (*dropped) {
            return nullptr;
        }
    }
    if (const std::shared_ptr<Group> group = tGroup) {
        if (group->Status != RegistryStatus::Ok) {
            if (IsStoreFailure(group->Status)) {
                tLastError = group->Reason;
            }
            return nullptr;
        }
        if (group->Store->Path() == aHandle->Store->Path()) {
            return group->Store.get();
        }
    }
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
    Connection* store = Route(aKey.get());
    if (store == nullptr) {
        throw ERegistryException(Format(SRegListFailed, {aKey.Path()}));
    }
    std::vector<std::string> names;
    Statement list(*store, aSql);
    list.Bind(1, aKey.get()->Id);
    while (list.Row()) {
        names.push_back(list.Text(0));
    }
    if (!list.Ok()) {
        store->Failure();
        throw ERegistryException(Format(SRegListFailed, {aKey.Path()}));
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
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::string> names;
    names.reserve(keyed.size());
    for (auto& entry : keyed) {
        names.push_back(std::move(entry.second));
    }
    return names;
}

std::vector<std::string> RegistryKey::ValueNames() const {
    return ListNames(*this, "SELECT name FROM vals WHERE key = ?1 ORDER BY id");
}

std::optional<RegistryValue> RegistryKey::ReadValue(const std::string& aName) const {
    Connection* store = Route(FHandle.get());
    if (store == nullptr) {
        throw ERegistryException(Format(SRegGetDataFailed, {aName}));
    }
    Statement read(*store, "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
    read.Bind(1, FHandle->Id).Bind(2, Fold(aName));
    if (read.Row()) {
        return RegistryValue{static_cast<RegistryType>(read.Int(0)), read.Blob(1)};
    }
    if (!read.Ok()) {
        store->Failure();
        throw ERegistryException(Format(SRegGetDataFailed, {aName}));
    }
    return std::nullopt;
}

void RegistryKey::WriteValue(const std::string& aName, const RegistryValue& aValue) {
    const auto failed = [&aName] { return ERegistryException(Format(SRegSetDataFailed, {aName})); };
    if (!FHandle || FHandle->Access != RegistryAccess::Write) {
        throw failed();
    }
    Connection* store = Route(FHandle.get());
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
    write.Bind(1, FHandle->Id)
        .Bind(2, aName)
        .Bind(3, Fold(aName))
        .Bind(4, static_cast<std::int64_t>(aValue.Type))
        .Bind(5, aValue.Data);
    if (!write.Run()) {
        store->Failure();
        throw failed();
    }
    if (sqlite3_changes(store->Db()) != 1) {
        throw failed();
    }
    if (!transaction.Commit()) {
        store->Failure();
        throw failed();
    }
}

bool RegistryKey::DeleteValue(const std::string& aName) {
    if (!FHandle || FHandle->Access != RegistryAccess::Write) {
        return false;
    }
    Connection* store = Route(FHandle.get());
    if (store == nullptr) {
        return false;
    }
    Transaction transaction(*store, true);
    Statement remove(*store, "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
    remove.Bind(1, FHandle->Id).Bind(2, Fold(aName));
    return transaction.Active() && remove.Run() && sqlite3_changes(store->Db()) == 1 &&
           transaction.Commit();
}

namespace {

RegistryStatus Open(const std::string& aPath, RegistryAccess aAccess, bool aCreate,
                    RegistryKey& aKey) {
    aKey.reset();
    std::vector<std::string> names;
    if (!SplitPath(aPath, names)) {
        return RegistryStatus::Failed;
    }
    const bool write = aAccess == RegistryAccess::Write;
    auto handle = std::make_unique<RegistryKey::Handle>();
    if (const RegistryStatus status = Acquire(write, handle->Store, handle->Dropped);
        status != RegistryStatus::Ok) {
        return status;
    }
    Connection& store = *handle->Store;
    {
        Transaction transaction(store, write);
        if (!transaction.Active()) {
            return store.Failure();
        }
        handle->Id = aCreate ? MakeKey(store, names) : FindKey(store, names);
        if (handle->Id < 0 || !transaction.Commit()) {
            return store.Failure();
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
    if (names.empty()) {
        return RegistryStatus::AccessDenied;
    }
    std::shared_ptr<Connection> store;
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
    constexpr const char* kTree =
        "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL"
        " SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) ";
    Statement values(*store, (std::string(kTree) + "DELETE FROM vals WHERE key IN tree").c_str());
    Statement keys(*store, (std::string(kTree) + "DELETE FROM keys WHERE id IN tree").c_str());
    if (!values.Bind(1, id).Run() || !keys.Bind(1, id).Run() || !transaction.Commit()) {
        return store->Failure();
    }
    return RegistryStatus::Ok;
}

std::string RegistryLastError() {
    return tLastError;
}

// RegistryTransaction

struct RegistryTransaction::State {
    std::shared_ptr<Group> Joined;  // the thread's group this one began or joined
    bool Outermost = false;
    std::string Savepoint;  // a write part within a write group: its savepoint
    std::shared_ptr<bool> Dropped;
    RegistryStatus Status = RegistryStatus::Ok;
    bool Ended = false;
};

RegistryTransaction::RegistryTransaction(RegistryAccess aAccess, std::chrono::milliseconds aWait)
    : FState(std::make_unique<State>()) {
    State& state = *FState;
    const bool write = aAccess == RegistryAccess::Write;
    if (const std::shared_ptr<Group> outer = tGroup) {
        state.Joined = outer;
        if (write && outer->Access == RegistryAccess::Read) {
            Explain(SRegStoreReadOnlyGroup);
            state.Status = RegistryStatus::Failed;
        } else if (outer->Status != RegistryStatus::Ok) {
            state.Status = outer->Status;
        } else if (write) {
            const std::string name = "part" + std::to_string(outer->Dropped.size());
            if (outer->Store->Exec(("SAVEPOINT " + name).c_str())) {
                state.Savepoint = name;
                state.Dropped = std::make_shared<bool>(false);
                outer->Dropped.push_back(state.Dropped);
            } else {
                state.Status = outer->Store->Failure();
            }
        }
        return;
    }
    auto group = std::make_shared<Group>();
    group->Access = aAccess;
    const auto wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, aWait.count()));
    group->Status = Connect(RegistryStorePath(), write, wait, group->Store);
    if (group->Status == RegistryStatus::Ok) {
        Connection& store = *group->Store;
        bool begun = store.Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
        if (begun && !write) {
            // The first read fixes what the group sees.
            Statement snapshot(store, "SELECT count(*) FROM keys WHERE id = 1");
            begun = snapshot.Row();
        }
        if (!begun) {
            group->Status = store.Failure();
            if (store.InTransaction()) {
                store.Exec("ROLLBACK");
            }
        }
    }
    if (group->Status != RegistryStatus::Ok) {
        group->Reason = IsStoreFailure(group->Status) ? tLastError : std::string();
        group->Store.reset();
    }
    state.Dropped = std::make_shared<bool>(false);
    group->Dropped.push_back(state.Dropped);
    state.Joined = group;
    state.Outermost = true;
    state.Status = group->Status;
    tGroup = std::move(group);
}

RegistryTransaction::~RegistryTransaction() {
    State& state = *FState;
    if (!state.Ended && state.Status == RegistryStatus::Ok) {
        Connection* store = state.Joined->Store.get();
        if (state.Outermost) {
            store->Exec("ROLLBACK");
            *state.Dropped = state.Joined->Access == RegistryAccess::Write;
        } else if (!state.Savepoint.empty()) {
            store->Exec(("ROLLBACK TO " + state.Savepoint).c_str());
            store->Exec(("RELEASE " + state.Savepoint).c_str());
            *state.Dropped = true;
        }
    }
    if (!state.Savepoint.empty() && !state.Joined->Dropped.empty()) {
        state.Joined->Dropped.pop_back();
    }
    if (state.Outermost && tGroup == state.Joined) {
        tGroup.reset();
    }
}

RegistryStatus RegistryTransaction::Status() const noexcept {
    return FState->Status;
}

RegistryStatus RegistryTransaction::Commit() {
    State& state = *FState;
    if (state.Ended || state.Status != RegistryStatus::Ok) {
        state.Ended = true;
        return state.Status;
    }
    state.Ended = true;
    Connection* store = state.Joined->Store.get();
    if (state.Outermost) {
        if (!store->Exec("COMMIT")) {
            state.Status = store->Failure();
            store->Exec("ROLLBACK");
            *state.Dropped = state.Joined->Access == RegistryAccess::Write;
            // The thread's calls until the group ends fail as the commit did.
            state.Joined->Status = state.Status;
            state.Joined->Reason = tLastError;
        }
    } else if (!state.Savepoint.empty()) {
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
    return (path && !path->empty()) ? *path : std::string(kDefaultStore);
}

std::string MachineDatabaseFolder() {
    const std::string folder = ParentFolder(RegistryStorePath());
    return (folder == "/" ? std::string() : folder) + "/WinBioDatabase";
}

}  // namespace zev::platform
