// The service's template databases and the catalogue that knows them. Each database is
// one file that other processes may change too: it is read again at every use, and every
// change is a read-modify-write of the current file under the file's lock, rewritten
// atomically. The catalogue
// is the one place that says which databases exist: the system databases (one per factor,
// in the data folder) and those of every registered source, where private databases
// registered elsewhere plug in.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zevBiometrics/platform/atomic_file.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>
#include "simulator/sim_script.h"

namespace zev::sim {

using GuidBytes = std::array<std::uint8_t, 16>;

struct DatabaseInfo {
    GuidBytes id{};
    WINBIO_BIOMETRIC_TYPE factor = 0;
    GuidBytes dataFormat{};
    ULONG attributes = WINBIO_DATABASE_TYPE_FILE;
    std::string filePath;
    std::string connectionString;
    bool system = false;
    // Registered in the registry: a private session needs a configuration of its unit naming it.
    bool registered = false;
    // A missing file becomes a new database; otherwise it is WINBIO_E_DATABASE_CANT_FIND.
    bool autoCreate = true;
    bool operator==(const DatabaseInfo&) const = default;
};

struct TemplateRecord {
    TemplateRecord() = default;
    TemplateRecord(SimIdentity who, WINBIO_BIOMETRIC_SUBTYPE sub, std::string faceData = {})
        : identity(std::move(who)), subFactor(sub), data(std::move(faceData)) {}

    SimIdentity identity;
    WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
    std::string data;  // what the sensor keeps of the face (the camera's template); often none
    bool operator==(const TemplateRecord&) const = default;
};

// The file format: a header line, the database's id and factor, one line per template
// and a closing line with the count and a checksum of everything before it.
[[nodiscard]] std::string SerializeDatabase(const DatabaseInfo& info,
                                            const std::vector<TemplateRecord>& templates);
// S_OK, or WINBIO_E_DATABASE_CORRUPTED for a text that is not a whole database of this id.
[[nodiscard]] HRESULT ParseDatabase(const std::string& text, const DatabaseInfo& info,
                                    std::vector<TemplateRecord>& templates);

class Database {
public:
    // How long a change waits for another process's change of the same file.
    static constexpr std::chrono::milliseconds kDefaultLockWait{10000};

    explicit Database(DatabaseInfo info, std::vector<TemplateRecord> seed = {},
                      std::chrono::milliseconds lockWait = kDefaultLockWait);

    [[nodiscard]] const DatabaseInfo& Info() const noexcept { return info_; }

    // Reads the file as it is now, so that what other processes changed counts; a missing
    // file becomes a new database with the seed templates (WINBIO_E_DATABASE_CANT_FIND when it
    // may not be created), its folder created too. WINBIO_E_DATABASE_CANT_OPEN for a file that
    // cannot be read, WINBIO_E_DATABASE_CORRUPTED for one that is not a database (left as it
    // is), WINBIO_E_DATABASE_CANT_CREATE when a new one cannot be written, and
    // WINBIO_E_DATABASE_LOCKED when another process held its lock for all of the wait. The
    // templates are those of the last successful read or change.
    HRESULT Open();

    [[nodiscard]] std::vector<WINBIO_BIOMETRIC_SUBTYPE> SubFactors(
        const SimIdentity& identity) const;
    [[nodiscard]] bool Contains(const SimIdentity& identity,
                                WINBIO_BIOMETRIC_SUBTYPE subFactor) const;
    [[nodiscard]] const std::vector<TemplateRecord>& Templates() const noexcept {
        return templates_;
    }

    // Adds the template to the current file; isNew tells whether it was not there before.
    // A change that is not saved is a failure: WINBIO_E_DATABASE_WRITE_ERROR when the file
    // cannot be written, WINBIO_E_DATABASE_LOCKED when another process held its lock for all
    // of the wait, or what Open reports for the current file.
    HRESULT Add(const TemplateRecord& record, bool& isNew);
    // Removes the identity's template of subFactor, or all of them for WINBIO_SUBTYPE_ANY.
    // WINBIO_E_DATABASE_NO_SUCH_RECORD when nothing matched; failures as for Add.
    HRESULT Remove(const SimIdentity& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor);

private:
    // change edits the current templates and tells whether it changed them; it returns
    // S_OK or a status that leaves the file as it is.
    using Change = std::function<HRESULT(std::vector<TemplateRecord>&, bool& changed)>;
    // The read-modify-write under the file's lock; writeError is the status of a file that
    // cannot be written.
    HRESULT Update(const Change& change, HRESULT writeError);
    // The templates of the file's current text; a missing file gives the seed (created says
    // so) or WINBIO_E_DATABASE_CANT_FIND.
    HRESULT ReadCurrent(std::vector<TemplateRecord>& templates, bool& created,
                        platform::FileStamp* stamp = nullptr) const;

    DatabaseInfo info_;
    std::vector<TemplateRecord> seed_;
    std::vector<TemplateRecord> templates_;
    // The file templates_ were read from, checked as it was read: while it stays as it was,
    // Open needs no new check nor read (Known() only then).
    platform::FileStamp stamp_;
    std::chrono::milliseconds lockWait_;
};

// A provider of databases for the catalogue beside the built-in system databases.
class DatabaseSource {
public:
    virtual ~DatabaseSource() = default;
    [[nodiscard]] virtual std::vector<DatabaseInfo> Databases() const = 0;
};

// Databases added by the sensor script (DATABASE ADD), kept in the data folder.
class ScriptDatabaseSource final : public DatabaseSource {
public:
    explicit ScriptDatabaseSource(std::string folder) : folder_(std::move(folder)) {}
    [[nodiscard]] std::vector<DatabaseInfo> Databases() const override;
    bool Add(const GuidBytes& id, WINBIO_BIOMETRIC_TYPE factor);
    bool Remove(const GuidBytes& id);

private:
    std::string folder_;
    std::vector<DatabaseInfo> databases_;
};

// Not thread-safe: the service calls it under its own lock.
class DatabaseCatalogue {
public:
    // folder: where the system databases live; seedSid: the account enrolled in a facial
    // system database that does not exist yet.
    DatabaseCatalogue(std::string folder, std::vector<std::uint8_t> seedSid);

    void AddSource(std::shared_ptr<DatabaseSource> source);

    [[nodiscard]] const std::string& Folder() const noexcept { return folder_; }
    // Every database of factor (all factors for WINBIO_TYPE_ANY), system ones first.
    [[nodiscard]] std::vector<DatabaseInfo> List(WINBIO_BIOMETRIC_TYPE factor) const;
    // The database with this id as it is listed now, if it is.
    [[nodiscard]] std::optional<DatabaseInfo> Lookup(const GuidBytes& id) const;
    // The open database with this id, or nullptr with status telling why. A database that is
    // no longer listed, is listed differently or whose file has gone is read afresh.
    Database* Find(const GuidBytes& id, HRESULT& status);
    Database* System(WINBIO_BIOMETRIC_TYPE factor, HRESULT& status);
    // Forgets what was read, so that the next use reads the files again.
    void Forget();
    void Forget(const GuidBytes& id) { open_.erase(id); }

    [[nodiscard]] static GuidBytes SystemDatabaseId(WINBIO_BIOMETRIC_TYPE factor);

private:
    [[nodiscard]] std::vector<DatabaseInfo> SystemDatabases() const;

    std::string folder_;
    std::vector<std::uint8_t> seedSid_;
    std::vector<std::shared_ptr<DatabaseSource>> sources_;
    std::map<GuidBytes, std::unique_ptr<Database>> open_;
};

}  // namespace zev::sim
