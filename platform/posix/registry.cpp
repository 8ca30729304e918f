// The registry kept in a SQLite file. Keys form a tree of rows (the root, HKEY_LOCAL_MACHINE, is
// row 1); names are looked up through a folded copy, so lookups ignore case while the stored name
// keeps it. Row ids are never reused, so a key handle whose key was deleted cannot reach a key
// created later. Rollback journal rather than WAL: a reader that may not write the store's folder
// (anyone but root, for the machine-wide file) can still read it.
#include "platform/registry.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/vcl.h"

namespace zev::platform {

namespace {

constexpr const char* kDefaultStore = "/var/lib/zevbio/registry.db";
constexpr int kBusyTimeoutMs = 10000;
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
char16_t FoldUnit(char16_t c) {
    if (c < 0x80) {
        return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
    }
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) ||
        (c >= 0x430 && c <= 0x44F)) {
        return static_cast<char16_t>(c - 0x20);
    }
    if (c == 0xFF) {
        return 0x178;
    }
    if (c == 0x3C2) {
        return 0x3A3;  // final sigma
    }
    if (c >= 0x450 && c <= 0x45F) {
        return static_cast<char16_t>(c - 0x50);
    }
    // Latin Extended-A pairs: upper case on the even unit, except in the two runs where it is
    // on the odd one.
    const bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    const bool evenUpper =
        (c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
    if ((evenUpper && (c % 2) == 1) || (oddUpper && (c % 2) == 0)) {
        return static_cast<char16_t>(c - 1);
    }
    return c;
}

std::string Fold(const std::string& aName) {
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

std::vector<std::uint8_t> EncodeText(const std::string& aText) {
    const std::u16string units = Utf8ToUtf16(aText);
    std::vector<std::uint8_t> data;
    data.reserve(2 * (units.size() + 1));
    for (const char16_t unit : units) {
        data.push_back(static_cast<std::uint8_t>(unit & 0xFFu));
        data.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

std::string DecodeText(const std::vector<std::uint8_t>& aData) {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < aData.size(); i += 2) {
        const auto unit = static_cast<char16_t>(aData[i] | (aData[i + 1] << 8));
        if (unit == 0) {
            break;
        }
        units += unit;
    }
    return Utf16ToUtf8(units);
}

// One connection to the store.
class Connection {
public:
    explicit Connection(sqlite3* aDb) noexcept : FDb(aDb) {}
    ~Connection() { sqlite3_close_v2(FDb); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    [[nodiscard]] sqlite3* Db() const noexcept { return FDb; }
    bool Exec(const char* aSql) { return sqlite3_exec(FDb, aSql, nullptr, nullptr, nullptr) == 0; }

private:
    sqlite3* FDb;
};

// A prepared statement; every value reaches SQL as a bound parameter.
class Statement {
public:
    Statement(const Connection& aConnection, const char* aSql) {
        FOk = sqlite3_prepare_v2(aConnection.Db(), aSql, -1, &FStmt, nullptr) == SQLITE_OK;
    }
    ~Statement() { sqlite3_finalize(FStmt); }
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
    sqlite3_stmt* FStmt = nullptr;
    bool FOk = false;
};

// A transaction that is rolled back unless committed. Write transactions take the store's write
// lock at once, so two writers never deadlock upgrading their locks.
class Transaction {
public:
    Transaction(Connection& aConnection, bool aWrite) : FConnection(aConnection) {
        FActive = FConnection.Exec(aWrite ? "BEGIN IMMEDIATE" : "BEGIN");
    }
    ~Transaction() {
        if (FActive) {
            FConnection.Exec("ROLLBACK");
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    [[nodiscard]] bool Active() const noexcept { return FActive; }
    bool Commit() {
        if (FActive && FConnection.Exec("COMMIT")) {
            FActive = false;
            return true;
        }
        return false;
    }

private:
    Connection& FConnection;
    bool FActive = false;
};

int SchemaVersion(Connection& aConnection) {
    Statement version(aConnection, "PRAGMA user_version");
    return version.Row() ? static_cast<int>(version.Int(0)) : -1;
}

std::string ParentFolder(const std::string& aPath) {
    const std::size_t slash = aPath.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : aPath.substr(0, slash);
}

// Opens the store. A read-only connection to a store that does not exist gives NotFound: reads
// then see an empty registry.
RegistryStatus Connect(bool aWrite, std::unique_ptr<Connection>& aConnection) {
    const std::string path = RegistryStorePath();
    if (aWrite) {
        const std::string folder = ParentFolder(path);
        if (!DirectoryExists(folder) && ::mkdir(folder.c_str(), 0755) != 0) {
            return RegistryStatus::AccessDenied;
        }
    } else if (!FileExists(path)) {
        return RegistryStatus::NotFound;
    }
    sqlite3* db = nullptr;
    const int flags = aWrite ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) : SQLITE_OPEN_READONLY;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    auto connection = std::make_unique<Connection>(db);
    if (rc != SQLITE_OK) {
        const int primary = rc & 0xFF;
        return (primary == SQLITE_CANTOPEN || primary == SQLITE_PERM || primary == SQLITE_READONLY)
                   ? RegistryStatus::AccessDenied
                   : RegistryStatus::Failed;
    }
    // A write-protected store opens read-only without complaint.
    if (aWrite && sqlite3_db_readonly(db, "main") != 0) {
        return RegistryStatus::AccessDenied;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    const int version = SchemaVersion(*connection);
    if (version < 0) {
        return RegistryStatus::Failed;
    }
    if (version > kSchemaVersion) {
        return RegistryStatus::Failed;
    }
    if (version < kSchemaVersion) {
        if (!aWrite) {
            return RegistryStatus::NotFound;
        }
        Transaction transaction(*connection, true);
        if (!transaction.Active()) {
            return (sqlite3_errcode(db) & 0xFF) == SQLITE_READONLY ? RegistryStatus::AccessDenied
                                                                   : RegistryStatus::Failed;
        }
        if (!connection->Exec(kSchema) || !transaction.Commit()) {
            return RegistryStatus::Failed;
        }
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

}  // namespace

struct RegistryKey::Handle {
    std::unique_ptr<Connection> Store;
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

std::vector<std::string> ListNames(const RegistryKey& aKey, const char* aSql) {
    auto* handle = aKey.get();
    if (handle == nullptr) {
        throw ERegistryException(Format(SRegListFailed, {""}));
    }
    std::vector<std::string> names;
    Statement list(*handle->Store, aSql);
    list.Bind(1, handle->Id);
    while (list.Row()) {
        names.push_back(list.Text(0));
    }
    if (!list.Ok()) {
        throw ERegistryException(Format(SRegListFailed, {handle->Path}));
    }
    return names;
}

}  // namespace

std::vector<std::string> RegistryKey::SubKeyNames() const {
    return ListNames(*this, "SELECT name FROM keys WHERE parent = ?1 ORDER BY id");
}

std::vector<std::string> RegistryKey::ValueNames() const {
    return ListNames(*this, "SELECT name FROM vals WHERE key = ?1 ORDER BY id");
}

bool RegistryKey::ValueExists(const std::string& aName) const {
    try {
        return ReadValue(aName).has_value();
    } catch (const ERegistryException&) {
        return false;
    }
}

std::optional<RegistryValue> RegistryKey::ReadValue(const std::string& aName) const {
    if (!FHandle) {
        throw ERegistryException(Format(SRegGetDataFailed, {aName}));
    }
    Statement read(*FHandle->Store, "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
    read.Bind(1, FHandle->Id).Bind(2, Fold(aName));
    if (read.Row()) {
        return RegistryValue{static_cast<RegistryType>(read.Int(0)), read.Blob(1)};
    }
    if (!read.Ok()) {
        throw ERegistryException(Format(SRegGetDataFailed, {aName}));
    }
    return std::nullopt;
}

namespace {

RegistryValue Required(const RegistryKey& aKey, const std::string& aName) {
    std::optional<RegistryValue> value = aKey.ReadValue(aName);
    if (!value) {
        throw ERegistryException(Format(SRegGetDataFailed, {aName}));
    }
    return std::move(*value);
}

}  // namespace

std::string RegistryKey::ReadString(const std::string& aName) const {
    const RegistryValue value = Required(*this, aName);
    if (value.Type != RegistryType::String && value.Type != RegistryType::ExpandString) {
        throw ERegistryException(Format(SInvalidRegType, {aName}));
    }
    return DecodeText(value.Data);
}

std::uint32_t RegistryKey::ReadDWord(const std::string& aName) const {
    const RegistryValue value = Required(*this, aName);
    if (value.Type != RegistryType::DWord || value.Data.size() != 4) {
        throw ERegistryException(Format(SInvalidRegType, {aName}));
    }
    return static_cast<std::uint32_t>(value.Data[0]) |
           (static_cast<std::uint32_t>(value.Data[1]) << 8) |
           (static_cast<std::uint32_t>(value.Data[2]) << 16) |
           (static_cast<std::uint32_t>(value.Data[3]) << 24);
}

std::vector<std::uint8_t> RegistryKey::ReadBinary(const std::string& aName) const {
    return Required(*this, aName).Data;
}

void RegistryKey::WriteString(const std::string& aName, const std::string& aText) {
    WriteValue(aName, RegistryValue{RegistryType::String, EncodeText(aText)});
}

void RegistryKey::WriteExpandString(const std::string& aName, const std::string& aText) {
    WriteValue(aName, RegistryValue{RegistryType::ExpandString, EncodeText(aText)});
}

void RegistryKey::WriteDWord(const std::string& aName, std::uint32_t aValue) {
    WriteValue(aName, RegistryValue{RegistryType::DWord,
                                    {static_cast<std::uint8_t>(aValue & 0xFFu),
                                     static_cast<std::uint8_t>((aValue >> 8) & 0xFFu),
                                     static_cast<std::uint8_t>((aValue >> 16) & 0xFFu),
                                     static_cast<std::uint8_t>(aValue >> 24)}});
}

void RegistryKey::WriteBinary(const std::string& aName, std::span<const std::uint8_t> aData) {
    WriteValue(aName, RegistryValue{RegistryType::Binary, {aData.begin(), aData.end()}});
}

void RegistryKey::WriteValue(const std::string& aName, const RegistryValue& aValue) {
    const auto failed = [&aName] { return ERegistryException(Format(SRegSetDataFailed, {aName})); };
    if (!FHandle || FHandle->Access != RegistryAccess::Write) {
        throw failed();
    }
    Connection& store = *FHandle->Store;
    Transaction transaction(store, true);
    if (!transaction.Active()) {
        throw failed();
    }
    // Nothing is written to a key that was deleted since it was opened.
    Statement write(store,
                    "INSERT INTO vals(key, name, fold, type, data)"
                    " SELECT ?1, ?2, ?3, ?4, ?5 WHERE EXISTS (SELECT 1 FROM keys WHERE id = ?1)"
                    " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type,"
                    " data = excluded.data");
    write.Bind(1, FHandle->Id)
        .Bind(2, aName)
        .Bind(3, Fold(aName))
        .Bind(4, static_cast<std::int64_t>(aValue.Type))
        .Bind(5, aValue.Data);
    if (!write.Run() || sqlite3_changes(store.Db()) != 1 || !transaction.Commit()) {
        throw failed();
    }
}

bool RegistryKey::DeleteValue(const std::string& aName) {
    if (!FHandle || FHandle->Access != RegistryAccess::Write) {
        return false;
    }
    Connection& store = *FHandle->Store;
    Transaction transaction(store, true);
    Statement remove(store, "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
    remove.Bind(1, FHandle->Id).Bind(2, Fold(aName));
    return transaction.Active() && remove.Run() && sqlite3_changes(store.Db()) == 1 &&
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
    std::unique_ptr<Connection> store;
    if (const RegistryStatus status = Connect(write, store); status != RegistryStatus::Ok) {
        return status;
    }
    std::int64_t id = 0;
    {
        Transaction transaction(*store, write);
        if (!transaction.Active()) {
            return RegistryStatus::Failed;
        }
        id = aCreate ? MakeKey(*store, names) : FindKey(*store, names);
        if (id < 0 || !transaction.Commit()) {
            return RegistryStatus::Failed;
        }
    }
    if (id == 0) {
        return RegistryStatus::NotFound;
    }
    auto handle = std::make_unique<RegistryKey::Handle>();
    handle->Store = std::move(store);
    handle->Id = id;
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

void CreateKey(const std::string& aPath) {
    RegistryKey key;
    if (OpenOrCreateKey(aPath, key) != RegistryStatus::Ok) {
        throw ERegistryException(Format(SRegCreateFailed, {aPath}));
    }
}

bool KeyExists(const std::string& aPath) {
    RegistryKey key;
    return OpenKey(aPath, RegistryAccess::Read, key) == RegistryStatus::Ok;
}

RegistryStatus DeleteKeyTree(const std::string& aPath) {
    std::vector<std::string> names;
    if (!SplitPath(aPath, names)) {
        return RegistryStatus::Failed;
    }
    if (names.empty()) {
        return RegistryStatus::AccessDenied;
    }
    std::unique_ptr<Connection> store;
    if (const RegistryStatus status = Connect(true, store); status != RegistryStatus::Ok) {
        return status;
    }
    Transaction transaction(*store, true);
    if (!transaction.Active()) {
        return RegistryStatus::Failed;
    }
    const std::int64_t id = FindKey(*store, names);
    if (id < 0) {
        return RegistryStatus::Failed;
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
        return RegistryStatus::Failed;
    }
    return RegistryStatus::Ok;
}

std::string RegistryStorePath() {
    const char* path = std::getenv("ZEVBIO_REGISTRY");
    return (path != nullptr && *path != '\0') ? std::string(path) : std::string(kDefaultStore);
}

std::string MachineDatabaseFolder() {
    const std::string folder = ParentFolder(RegistryStorePath());
    return (folder == "/" ? std::string() : folder) + "/WinBioDatabase";
}

}  // namespace zev::platform
