// The registry's SQLite store. Keys form a tree of rows (the root, HKEY_LOCAL_MACHINE, is row 1);
// names are looked up through a folded copy, so lookups ignore case while the stored name keeps
// it. Rollback journal rather than WAL: a reader that may not write the store's folder (anyone but
// root, for the machine-wide file) can still read it. Outside groups each thread keeps one
// connection to the store and its prepared statements: connecting costs a hundred times a lookup.
// SQLite checks at the start of each transaction whether another process changed the file, so a
// kept connection sees every change; it is given up when the store is named anew, is replaced, or
// the process forks. Its answers are kept while the file change counter stays (Connection::Cache):
// a read transaction costs file locks and journal checks, several times the lookup itself.
#include <zevBiometrics/platform/posix/registry_store.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <random>
#include <utility>

#include <zevBiometrics/platform/atomic_file.h>
#include <zevBiometrics/platform/files.h>
#include <zevBiometrics/platform/posix/file_trust.h>
#include <zevBiometrics/platform/system_error.h>
#include <zevBiometrics/platform/text.h>
#include <zevBiometrics/platform/vcl.h>

namespace zev::platform::store {

namespace {

constexpr std::int64_t kRootId = 1;
constexpr int kSchemaVersion = 1;

// What the read cache holds at most: a handful of keys and values is what programs read again.
constexpr std::size_t kCacheEntries = 512;
constexpr std::size_t kCacheValueBytes = 4096;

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

thread_local std::string tLastError;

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

}  // namespace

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

std::string& LastError() {
    return tLastError;
}

void Explain(const char* aPattern, const std::string& aDetail) {
    tLastError = Format(aPattern, {RegistryStorePath(), aDetail});
}

Connection::Connection(sqlite3* aDb, std::string aPath)
    : FDb(aDb),
      FPath(std::move(aPath)),
      FThread(std::this_thread::get_id()),
      FGeneration(ForkGeneration()) {}

Connection::~Connection() {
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

bool Connection::OwnedHere() const {
    return FThread == std::this_thread::get_id() && FGeneration == ForkGeneration();
}

bool Connection::Moved() const {
    int moved = 0;
    return sqlite3_file_control(FDb.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
           moved != 0;
}

bool Connection::Exec(const char* aSql) {
    Statement statement(*this, aSql);
    return statement.Run();
}

sqlite3_stmt* Connection::Borrow(const char* aSql, Prepared*& aKept) {
    aKept = nullptr;
    const auto found = FPrepared.find(std::string_view(aSql));
    if (found != FPrepared.end() && !found->second.InUse) {
        aKept = &found->second;
        aKept->InUse = true;
        return aKept->Stmt;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(FDb.get(), aSql, -1, &stmt, nullptr) != SQLITE_OK || stmt == nullptr) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    if (found == FPrepared.end()) {
        aKept = &FPrepared.emplace(std::string(aSql), Prepared{stmt, true}).first->second;
    }
    return stmt;
}

bool Connection::CacheCurrent() {
    FCache.Live = false;
    if (InTransaction()) {
        return false;
    }
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(FDb.get(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr) {
        return false;
    }
    // Offsets 18 and 19: the write and read format, 1 for a rollback journal (2 is WAL); 24-27:
    // the change counter, big-endian.
    unsigned char header[10] = {};
    if (file->pMethods->xRead(file, header, sizeof header, 18) != SQLITE_OK || header[0] != 1 ||
        header[1] != 1) {
        FCache.Keys.clear();
        FCache.Values.clear();
        return false;
    }
    const std::uint32_t version = (std::uint32_t{header[6]} << 24) |
                                  (std::uint32_t{header[7]} << 16) |
                                  (std::uint32_t{header[8]} << 8) | std::uint32_t{header[9]};
    if (version != FCache.Version) {
        FCache.Keys.clear();
        FCache.Values.clear();
        FCache.Version = version;
    }
    FCache.Live = true;
    return true;
}

void Connection::MakeRoom() {
    if (FCache.Keys.size() + FCache.Values.size() >= kCacheEntries) {
        FCache.Keys.clear();
        FCache.Values.clear();
    }
}

namespace {

std::string ValueSlot(std::int64_t aKey, const std::string& aFold) {
    return std::to_string(aKey) + '\\' + aFold;
}

}  // namespace

bool Connection::CachedKey(const std::string& aFoldedPath, std::int64_t& aId) {
    if (!CacheCurrent()) {
        return false;
    }
    const auto found = FCache.Keys.find(aFoldedPath);
    if (found == FCache.Keys.end()) {
        return false;
    }
    aId = found->second;
    return true;
}

void Connection::KeepKey(const std::string& aFoldedPath, std::int64_t aId) {
    if (!FCache.Live || InTransaction()) {
        return;
    }
    try {
        MakeRoom();
        FCache.Keys.insert_or_assign(aFoldedPath, aId);
    } catch (const std::bad_alloc&) {
        FCache.Keys.clear();  // the next read asks the store
    }
}

bool Connection::CachedValue(std::int64_t aKey, const std::string& aFold,
                             std::optional<RegistryValue>& aValue) {
    if (!CacheCurrent()) {
        return false;
    }
    const auto found = FCache.Values.find(ValueSlot(aKey, aFold));
    if (found == FCache.Values.end()) {
        return false;
    }
    aValue = found->second;
    return true;
}

void Connection::KeepValue(std::int64_t aKey, const std::string& aFold,
                           const std::optional<RegistryValue>& aValue) {
    if (!FCache.Live || InTransaction() || (aValue && aValue->Data.size() > kCacheValueBytes)) {
        return;
    }
    try {
        MakeRoom();
        FCache.Values.insert_or_assign(ValueSlot(aKey, aFold), aValue);
    } catch (const std::bad_alloc&) {
        FCache.Values.clear();
    }
}

RegistryStatus Connection::Failure() const {
    const int code = sqlite3_extended_errcode(FDb.get());
    const std::string detail = sqlite3_errmsg(FDb.get());
    switch (code & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            Explain(kRegStoreBusy, std::to_string(FBusyWait));
            return RegistryStatus::Busy;
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
            Explain(kRegStoreDamaged, detail);
            return RegistryStatus::Failed;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            Explain(kRegStoreNotWritable, detail);
            return RegistryStatus::AccessDenied;
        default:
            Explain(kRegStoreFailed, detail);
            return RegistryStatus::Failed;
    }
}

// Tries again after a short, varied pause until the wait is over: waiters that poll often and
// out of step each get their turn, where long fixed pauses let one of them starve while others
// take the lock in turns.
int Connection::OnBusy(void* aConnection, int aCount) {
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

std::string ParentFolder(const std::string& aPath) {
    const std::size_t slash = aPath.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : aPath.substr(0, slash);
}

namespace {

// Why another user could change the store: a file of its name in aFolder (the store, or a
// journal SQLite keeps beside it) that is not a regular file of the user's or root's that
// others cannot write; "" when nobody else can. Judged on the files opened (never through a
// link) in the folder checked on aFolder, just before SQLite opens the store by name.
std::string StoreRisk(int aFolder, const std::string& aName, const std::string& aPath) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string name = aName + suffix;
        const std::string path = aPath + suffix;
        const int fd =
            ::openat(aFolder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ELOOP) {
                return path + " is a symbolic link";
            }
            continue;
        }
        struct stat info {};
        const bool known = ::fstat(fd, &info) == 0;
        ::close(fd);
        if (!known) {
            continue;
        }
        if (!S_ISREG(info.st_mode)) {
            return path + " is not a regular file";
        }
        if (std::string risk = ModeRisk("file", path, info); !risk.empty()) {
            return risk;
        }
    }
    return {};
}

// A store made new is readable by all, as the machine's registry is, and written by the user
// alone whatever the umask (0644); the journal files SQLite makes beside it take its mode.
void MakeStore(int aFolder, const std::string& aName) {
    const int fd = ::openat(aFolder, aName.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::fchmod(fd, 0644);
        ::close(fd);
    }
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
        Explain(kRegStoreDamaged, "its root key is missing");
        return RegistryStatus::Failed;
    }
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

// The connection the thread keeps outside groups.
struct KeptStore {
    std::shared_ptr<Connection> Store;
    bool Writable = false;
};

thread_local KeptStore tKept;

}  // namespace

RegistryStatus Connect(const std::string& aPath, bool aWrite, int aWaitMs,
                       std::shared_ptr<Connection>& aConnection) {
    aConnection.reset();
    const std::string& path = aPath;
    if (DirectoryExists(path)) {
        Explain(kRegStoreIsFolder);
        return RegistryStatus::Failed;
    }
    if (!aWrite && !FileExists(path)) {
        return RegistryStatus::NotFound;
    }
    // Its folders checked on the descriptors that lead to it, each before anything is made in
    // it (so no folder is left where the store is then refused), then its files in the last.
    std::string folder;
    std::string name;
    SplitPath(path, folder, name);
    UniqueFd dir;
    std::string why;
    switch (OpenCheckedFolder(folder, dir, why, aWrite ? 0755 : 0)) {
        case FolderOpen::Ok:
            break;
        case FolderOpen::Missing:
            return RegistryStatus::NotFound;
        case FolderOpen::Refused:
            Explain(kRegStoreUntrusted, why);
            return RegistryStatus::Failed;
        case FolderOpen::Failed: {
            const int error = errno;
            Explain(kRegStoreNoFolder, ErrnoText(error));
            return IsDenial(error) ? RegistryStatus::AccessDenied : RegistryStatus::Failed;
        }
    }
    if (const std::string risk = StoreRisk(dir.get(), name, path); !risk.empty()) {
        Explain(kRegStoreUntrusted, risk);
        return RegistryStatus::Failed;
    }
    if (aWrite) {
        MakeStore(dir.get(), name);
    }
    sqlite3* db = nullptr;
    const int flags = aWrite ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) : SQLITE_OPEN_READONLY;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (db == nullptr) {
        Explain(kRegStoreFailed, sqlite3_errstr(rc));
        return RegistryStatus::Failed;
    }
    auto connection = std::make_shared<Connection>(db, path);
    if (rc != SQLITE_OK) {
        const int error = sqlite3_system_errno(db);
        if ((rc & 0xFF) == SQLITE_CANTOPEN && IsDenial(error)) {
            Explain(kRegStoreNotWritable, ErrnoText(error));
            return RegistryStatus::AccessDenied;
        }
        return connection->Failure();
    }
    // A write-protected store opens read-only without complaint.
    if (aWrite && sqlite3_db_readonly(db, "main") != 0) {
        Explain(kRegStoreNotWritable, ErrnoText(EACCES));
        return RegistryStatus::AccessDenied;
    }
    connection->SetBusyWait(aWaitMs);
    // Version and tables in one read; a statement still open would hold a read lock that a
    // write transaction could only upgrade, which SQLite refuses at once when another writer
    // waits.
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
        Explain(kRegStoreUnknownVersion, std::to_string(version));
        return RegistryStatus::Failed;
    }
    if (version == 0) {
        if (tables != 0) {
            Explain(kRegStoreDamaged, "it holds tables of another program");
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

}  // namespace zev::platform::store
