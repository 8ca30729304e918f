/*
 * Supplies the registry-backed manager with the values it registers for a file database and
 * decides which file a removal may delete; the path and that decision both rest on DataFolder().
 */
#include <zevBiometrics/storage/zevBiometrics_WinBio_Storage_File.h>

#include <zevBiometrics/platform/atomic_file.h>
#include <zevBiometrics/platform/registry.h>

namespace zev {

TzevBiometrics_WinBio_Storage_File::TzevBiometrics_WinBio_Storage_File(TComponent* aOwner)
    : TzevBiometrics_WinBio_Storage(aOwner) {}

TzevBiometrics_WinBio_Storage_File::~TzevBiometrics_WinBio_Storage_File() = default;

std::string TzevBiometrics_WinBio_Storage_File::DataFolder() const {
    return FDataFolder.empty() ? platform::MachineDatabaseFolder() : FDataFolder;
}

std::string TzevBiometrics_WinBio_Storage_File::DoGetConnectionString() {
    return FConnectionString;
}

std::string TzevBiometrics_WinBio_Storage_File::DoGetDatabaseFilePath(
    const std::string& aDatabaseId) {
    std::string path = DataFolder();
    // An empty folder gets no separator, which would turn the relative name into one at the root.
    if (!path.empty() && path.back() != '/' && path.back() != '\\') {
        // Keep to the folder's own separator: a Windows folder written with "\" only gets "\".
        const bool backslashes =
            path.find('\\') != std::string::npos && path.find('/') == std::string::npos;
        // C:\Data gets a backslash; C:/Data, a mixed path or plain Data gets a slash.
        path += backslashes ? '\\' : '/';
    }
    return path + aDatabaseId + ".DAT";
}

ULONG TzevBiometrics_WinBio_Storage_File::DoGetDatabaseAttributes() {
    return FDatabaseAttributes;
}

bool TzevBiometrics_WinBio_Storage_File::DoDeleteDatabaseFile(const std::string& aPath) {
    // Checks against the folder set now, not at registration: after SetDataFolder names another
    // folder, a file registered under the old one is left in place.
    return platform::DeleteDatabaseFileIn(aPath, DataFolder());
}

}  // namespace zev
