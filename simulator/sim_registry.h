// The service's side of the machine's registry: the private databases registered below the
// databases key, the sensor configurations that name them, and the configurations key each
// unit's device needs before a database can be set up for it. Everything is read anew at every
// use, so a registration another process makes counts at once. A registry that cannot be read
// looks empty; nothing here raises.
#pragma once

#include <string>
#include <vector>

#include "simulator/sim_database.h"

namespace zev::sim {

// Every database key whose name is a braced GUID and that has a DWORD BiometricType. FilePath
// (REG_SZ or REG_EXPAND_SZ, not expanded) names the file; without one the file is
// "<folder>/{GUID}.DAT". AutoCreate 0 means a missing file is not created. Attributes, Format
// and ConnectionString fill the schema. Keys that do not read so are left out.
class RegistryDatabaseSource final : public DatabaseSource {
public:
    explicit RegistryDatabaseSource(std::string folder) : folder_(std::move(folder)) {}
    [[nodiscard]] std::vector<DatabaseInfo> Databases() const override;

private:
    std::string folder_;
};

// Whether a configuration of the device names the database: its DatabaseId holds the GUID in
// bare form, as the storage manager writes it.
[[nodiscard]] bool DeviceConfiguredFor(const std::string& deviceInstanceId,
                                       const GuidBytes& database);

// Creates the device's configurations key when it is missing; true when it is there afterwards.
// A store that cannot be written is left as it is.
bool EnsureConfigurationsKey(const std::string& deviceInstanceId);

}  // namespace zev::sim
