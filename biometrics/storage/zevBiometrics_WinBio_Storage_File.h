// The storage manager for our service: each private database is one file in a data folder.
#pragma once

#include <string>

#include <zevBiometrics/storage/zevBiometrics_WinBio_Storage.h>

namespace zev {

// Registers a database with the file "<DataFolder>/<bare GUID>.DAT", the connection string and
// the attributes set here. The service creates the file on first use (the registration asks it
// to); the manager only deletes it when the database is removed.
class TzevBiometrics_WinBio_Storage_File : public TzevBiometrics_WinBio_Storage {
public:
    // A manager owned by aOwner, with the machine's data folder, no connection string and
    // WINBIO_DATABASE_TYPE_FILE.
    explicit TzevBiometrics_WinBio_Storage_File(TComponent* aOwner);
    ~TzevBiometrics_WinBio_Storage_File() override;

    // The folder of the database files; while unset (""), the machine's
    // (platform::MachineDatabaseFolder, asked anew each time).
    [[nodiscard]] std::string DataFolder() const;
    // Sets DataFolder ("" for the machine's).
    void SetDataFolder(const std::string& aValue) { FDataFolder = aValue; }

    // Handed to the service as it is; "" by default.
    [[nodiscard]] const std::string& ConnectionString() const { return FConnectionString; }
    // Sets ConnectionString.
    void SetConnectionString(const std::string& aValue) { FConnectionString = aValue; }

    // WINBIO_DATABASE_TYPE_FILE by default.
    [[nodiscard]] ULONG DatabaseAttributes() const noexcept { return FDatabaseAttributes; }
    // Sets DatabaseAttributes.
    void SetDatabaseAttributes(ULONG aValue) noexcept { FDatabaseAttributes = aValue; }

protected:
    //@{
    // The providers: ConnectionString, "<DataFolder>/<aDatabaseId>.DAT" and DatabaseAttributes.
    std::string DoGetConnectionString() override;
    std::string DoGetDatabaseFilePath(const std::string& aDatabaseId) override;
    ULONG DoGetDatabaseAttributes() override;
    // Only a database file that lies in DataFolder(): a registration that someone else
    // changed must not make us delete any file it names.
    bool DoDeleteDatabaseFile(const std::string& aPath) override;
    //@}

private:
    std::string FDataFolder;
    std::string FConnectionString;
    ULONG FDatabaseAttributes = WINBIO_DATABASE_TYPE_FILE;
};

}  // namespace zev
