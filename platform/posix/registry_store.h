// The SQLite store below the POSIX registry (registry.cpp holds the API over it): kept apart so
// the registry's rules read without the connections, statements, locks and the store's own
// checks in the way. Only platform/posix/ includes it.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <zevBiometrics/platform/registry.h>
#include <zevBiometrics/platform/unique_handle.h>

namespace zev::platform::store {

// A name as the store compares it, in its `fold` columns: upper case as the system compares
// names, so lookups ignore case while the stored name keeps it.
std::string Fold(const std::string& aName);
// One UTF-16 unit of a name, folded the same way.
char16_t FoldUnit(char16_t aUnit);

// The calling thread's reason for the store's last failure, kept for RegistryLastError.
std::string& LastError();
// Sets the thread's reason from aPattern, filled with the store's path and aDetail.
void Explain(const char* aPattern, const std::string& aDetail = std::string());

// The folder above aPath: "." for a bare name, "/" at the top.
std::string ParentFolder(const std::string& aPath);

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
    Connection(sqlite3* aDb, std::string aPath);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    [[nodiscard]] sqlite3* Db() const noexcept { return FDb.get(); }
    [[nodiscard]] const std::string& Path() const noexcept { return FPath; }
    [[nodiscard]] bool InTransaction() const noexcept {
        return sqlite3_get_autocommit(FDb.get()) == 0;
    }
    // The rows the last statement changed.
    [[nodiscard]] int Changes() const noexcept { return sqlite3_changes(FDb.get()); }
    // Whether the calling thread may use the connection.
    [[nodiscard]] bool OwnedHere() const;
    // Whether the store's file is no longer the one the connection has open.
    [[nodiscard]] bool Moved() const;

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
    sqlite3_stmt* Borrow(const char* aSql, Prepared*& aKept);
    // Gives back a kept statement; the reset ends the read it may hold on the store.
    static void Return(Prepared& aKept) {
        sqlite3_reset(aKept.Stmt);
        sqlite3_clear_bindings(aKept.Stmt);
        aKept.InUse = false;
    }

    // The status of the connection's last failure, its reason kept for RegistryLastError.
    RegistryStatus Failure() const;

    // Reads answered from memory. The cache serves while the store's file change counter is what
    // it was when its answers were read, checked with one read of the file's header and no lock:
    // every commit changes the counter before the writer lets go of the store, and a commit
    // rolled back after a crash brings the old counter back with the old rows. Not within a
    // transaction (its own changes are not committed), nor for a store in WAL mode, whose commits
    // leave the counter alone.
    //
    // Looked up first (which reads the counter); what the query then finds is kept under the
    // counter read before it: a commit in between only makes the next lookup start afresh.
    [[nodiscard]] bool CachedKey(const std::string& aFoldedPath, std::int64_t& aId);
    void KeepKey(const std::string& aFoldedPath, std::int64_t aId);
    [[nodiscard]] bool CachedValue(std::int64_t aKey, const std::string& aFold,
                                   std::optional<RegistryValue>& aValue);
    void KeepValue(std::int64_t aKey, const std::string& aFold,
                   const std::optional<RegistryValue>& aValue);

    void SetBusyWait(int aMilliseconds) {
        FBusyWait = aMilliseconds;
        sqlite3_busy_handler(FDb.get(), aMilliseconds > 0 ? &Connection::OnBusy : nullptr, this);
    }

private:
    static int OnBusy(void* aConnection, int aCount);
    // Whether the cache may serve now; drops what it holds when the store changed.
    bool CacheCurrent();
    // Room for one more answer, dropping them all when the cache is full.
    void MakeRoom();

    struct Cache {
        bool Live = false;  // the counter was read for the read under way, and may serve
        std::uint32_t Version = 0;
        std::unordered_map<std::string, std::int64_t> Keys;  // folded path: id, 0 when missing
        std::unordered_map<std::string, std::optional<RegistryValue>> Values;
    };

    UniqueAny<SqliteTraits> FDb;
    std::string FPath;
    std::thread::id FThread;
    unsigned FGeneration;
    std::unordered_map<std::string, Prepared, SqlHash, std::equal_to<>> FPrepared;
    int FBusyWait = 0;
    std::chrono::steady_clock::time_point FBusySince;
    Cache FCache;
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

// Opens the store, waiting up to aWaitMs for a lock. A read-only connection to a store that does
// not exist gives NotFound: reads then see an empty registry.
RegistryStatus Connect(const std::string& aPath, bool aWrite, int aWaitMs,
                       std::shared_ptr<Connection>& aConnection);

// Walks aNames from the root; the key's id, 0 when one is missing, -1 on a failure.
std::int64_t FindKey(Connection& aConnection, const std::vector<std::string>& aNames);
// Creates what is missing of aNames; the key's id, or -1.
std::int64_t MakeKey(Connection& aConnection, const std::vector<std::string>& aNames);

// The thread's kept connection to the store at aPath (outside groups), made when there is none
// that serves.
RegistryStatus Kept(const std::string& aPath, bool aWrite, std::shared_ptr<Connection>& aStore);

// Whether aStatus is a failure of the store, whose reason LastError holds.
bool IsStoreFailure(RegistryStatus aStatus);

}  // namespace zev::platform::store
