// The service's side of the machine's registry: the private databases registered below the
// databases key, the sensor configurations that name them, and the configurations key each
// unit's device needs before a database can be set up for it. Everything is read anew at every
// use, so a registration another process makes counts at once; each use reads one consistent
// state of the registry. A registry that cannot be read looks empty; nothing here raises. A store
// that another process keeps locked is waited for half a second; one that could not be read so is
// not waited for at all for a few seconds: the service never stalls on it.
#pragma once

#include <string>
#include <vector>

#include "simulator/sim_database.h"

namespace zev::sim {

// Every database key whose name is a braced GUID and that holds the values the storage manager
// writes: DWORDs Attributes, AutoCreate, AutoName, BiometricType (not 0) and InitialSize, texts
// (REG_SZ or REG_EXPAND_SZ, not expanded) ConnectionString, FilePath and Format. FilePath names
// the file; an empty one is "<folder>/{GUID}.DAT". AutoCreate 0 means a missing file is not
// created. Attributes, Format and ConnectionString fill the schema. Keys that do not read so,
// such as a registration cut short, are left out.
class RegistryDatabaseSource final : public DatabaseSource {
public:
    explicit RegistryDatabaseSource(std::string folder) : folder_(std::move(folder)) {}
    [[nodiscard]] std::vector<DatabaseInfo> Databases() const override;

private:
    std::string folder_;
};

// Whether a whole configuration of the device names the database: its DatabaseId holds the GUID
// in bare form, and it has the other values the storage manager writes (the three adapter texts,
// the DWORDs SensorMode and SystemSensor).
[[nodiscard]] bool DeviceConfiguredFor(const std::string& deviceInstanceId,
                                       const GuidBytes& database);

// Creates the device's configurations key when it is missing; true when it is there afterwards.
// A store that cannot be written is left as it is.
bool EnsureConfigurationsKey(const std::string& deviceInstanceId);

}  // namespace zev::sim
