// Storage managers: they register private databases of the biometric service and the sensor
// configurations that name them, in the registry below HKEY_LOCAL_MACHINE, and remove them again.
// They reach the service only through the shared binding (GetWinBioDLL). A manager never raises
// to its caller: every failure of a public operation ends in its OnError event.
// Not thread-safe: a manager is used by the thread that calls it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "common/zevBiometrics_Classes.h"
#include "storage/zevBiometrics_Storage_Options.h"
#include "storage/zevBiometrics_WinBio_SensorKey.h"
#include "winbio/zevBiometrics_WinBio_Registry.h"
#include "winbio/zevBiometrics_WinBio_Types.h"

namespace zev {

// Registry keys, from the root of HKEY_LOCAL_MACHINE: the service's own in
// winbio/zevBiometrics_WinBio_Registry.h, and this one.
// Opened for writing to learn whether the registry may be changed; created when missing and left.
inline constexpr const char* SzevRegistryProbeKey = "Software\\Tarvelo\\zevBiometrics\\";

// A provider's text that does not fit into the framework's 256-unit string; "%s" is the text.
inline constexpr const char* SzevTextTooLong = "'%s' is too long for a WINBIO_STRING";
// A configurations key whose highest number leaves none for a new configuration; "%s" is its
// path.
inline constexpr const char* SzevNoConfigurationNumber =
    "No number is left for a new configuration in %s";
// A configuration that cannot be deleted; "%s" is its key path.
inline constexpr const char* SzevDeleteKeyFailed = "Failed to delete key %s";

using TzevWinBioDatabaseAddDatabaseEvent =
    std::function<void(TObject* Sender, const WINBIO_GUID& aDatabaseId, WINBIO_UNIT_ID aUnitId)>;
using TzevWinBioDatabaseRemoveDatabaseEvent =
    std::function<void(TObject* Sender, const WINBIO_GUID& aDatabaseId)>;
using TzevWinBioDatabaseAddUnitEvent =
    std::function<void(TObject* Sender, const WINBIO_GUID& aDatabaseId, WINBIO_UNIT_ID aUnitId)>;
using TzevWinBioDatabaseRemoveUnitEvent =
    std::function<void(TObject* Sender, const WINBIO_GUID& aDatabaseId, WINBIO_UNIT_ID aUnitId)>;
using TzevWinBioDatabaseErrorEvent =
    std::function<void(TObject* Sender, const std::string& aError, std::int32_t aCode)>;

// True when HKEY_LOCAL_MACHINE can be written, that is when SzevRegistryProbeKey opens for
// writing; false when it cannot for lack of rights. A store that is busy, damaged or cannot be
// reached tells nothing about rights: ERegistryException with the platform's reason, which names
// the store (platform::RegistryLastError).
[[nodiscard]] bool RegistryIsWritable();

// The configurations key of the device with aDeviceInstanceId.
[[nodiscard]] std::string ConfigurationsKeyPath(const std::string& aDeviceInstanceId);
// The key of the private database aDatabaseId.
[[nodiscard]] std::string DatabaseKeyPath(const WINBIO_GUID& aDatabaseId);

// The events and the public operations every storage manager has.
class TzevBiometrics_WinBio_Storage_Base : public TzevBiometrics_Component {
public:
    explicit TzevBiometrics_WinBio_Storage_Base(TComponent* aOwner);
    ~TzevBiometrics_WinBio_Storage_Base() override;

    // Raised with Sender = the manager, only when assigned. OnRemoveDatabase comes once for each
    // sensor configuration that a database removal deletes.
    TzevWinBioDatabaseAddDatabaseEvent OnAddDatabase;
    TzevWinBioDatabaseRemoveDatabaseEvent OnRemoveDatabase;
    TzevWinBioDatabaseAddUnitEvent OnAddUnit;
    // Every failure of a public operation: its message, and its Code when it is exactly a
    // TzevBiometricsException, else 0. Unassigned, failures pass silently. An exception that the
    // handler itself raises goes on to the caller.
    TzevWinBioDatabaseErrorEvent OnError;
    TzevWinBioDatabaseRemoveUnitEvent OnRemoveUnit;

    // The biometric type whose units and databases the manager asks the service for; 0 at first.
    [[nodiscard]] WINBIO_BIOMETRIC_TYPE BiometricType() const noexcept { return FBiometricType; }
    void SetBiometricType(WINBIO_BIOMETRIC_TYPE Value) noexcept { FBiometricType = Value; }

protected:
    virtual void DoAddDatabaseEvent(const WINBIO_GUID& aDatabaseId, WINBIO_UNIT_ID aUnitId);
    virtual void DoRemoveDatabaseEvent(const WINBIO_GUID& aDatabaseId);
    virtual void DoAddUnitEvent(const WINBIO_GUID& aDatabaseId, WINBIO_UNIT_ID aUnitId);
    virtual void DoRemoveUnitEvent(const WINBIO_GUID& aDatabaseId, WINBIO_UNIT_ID aUnitId);
    virtual void DoException(const std::exception& E);

public:
    // Registers the database; aUnitId names the sensor device whose configurations key must exist.
    virtual void AddDatabase(const WINBIO_GUID& aDatabaseId, WINBIO_UNIT_ID aUnitId) = 0;
    // Deletes the database file, every sensor configuration naming the database, and its key.
    virtual void RemoveDatabase(const WINBIO_GUID& aDatabaseId) = 0;
    // Appends a sensor configuration naming the database to the device of aUnitId.
    virtual void AddUnit(const WINBIO_GUID& aDatabaseId, WINBIO_UNIT_ID aUnitId) = 0;
    // Deletes the configurations of the device of aUnitId that name the database.
    virtual void RemoveUnit(const WINBIO_GUID& aDatabaseId, WINBIO_UNIT_ID aUnitId) = 0;

protected:
    WINBIO_BIOMETRIC_TYPE FBiometricType = 0;
};

// The registry-backed manager. Each public operation first makes sure the registry can be
// written (else OnError with code zevErrRegistryNotWritable and nothing changes), then does its
// work as one group of changes (platform::RegistryTransaction), so that others see all of it or
// none: a registration (AddDatabase, AddUnit) that fails leaves nothing; a removal stops at the
// first failure, and what it removed before stays removed. Called within a group of the
// caller's, an operation is a part of it, and lands when the caller's group does. It keeps no
// key open between calls. Abstract: a concrete manager supplies the database's connection
// string, file path and attributes.
class TzevBiometrics_WinBio_Storage : public TzevBiometrics_WinBio_Storage_Base {
public:
    explicit TzevBiometrics_WinBio_Storage(TComponent* aOwner);
    ~TzevBiometrics_WinBio_Storage() override;

    // The owned options. Assigning to them, through this reference or SetStorageOptions, copies
    // another object's adapter names into them (Assign): their DatabaseId stays.
    [[nodiscard]] TzevBiometrics_Storage_Options& StorageOptions() noexcept {
        return FStorageOptions;
    }
    [[nodiscard]] const TzevBiometrics_Storage_Options& StorageOptions() const noexcept {
        return FStorageOptions;
    }
    void SetStorageOptions(const TzevBiometrics_Storage_Options& aValue) {
        FStorageOptions.Assign(aValue);
    }

    void AddDatabase(const WINBIO_GUID& aDatabaseId, WINBIO_UNIT_ID aUnitId) override;
    void RemoveDatabase(const WINBIO_GUID& aDatabaseId) override;
    void AddUnit(const WINBIO_GUID& aDatabaseId, WINBIO_UNIT_ID aUnitId) override;
    void RemoveUnit(const WINBIO_GUID& aDatabaseId, WINBIO_UNIT_ID aUnitId) override;

    // Whether the service lists the database of StorageOptions().DatabaseId() ("" matches
    // nothing). A failure is reported through OnError and reads as false.
    [[nodiscard]] bool StorageExists();

    // The service's schema of the database that the last successful find found; all zero before.
    [[nodiscard]] const WINBIO_STORAGE_SCHEMA& Database() const noexcept { return FDatabase; }

protected:
    // DoFindDatabase on the braced form of aDatabaseId.
    virtual bool DoFindDatabaseById(const WINBIO_GUID& aDatabaseId);
    // Whether the service lists a database of the manager's type whose braced id equals
    // aDatabaseId exactly; a found schema is copied into FDatabase. A failure status of the
    // service reads as false.
    virtual bool DoFindDatabase(const std::string& aDatabaseId);
    // The device instance id of the unit aUnitId (the last one listed with that id), or "" when
    // the service fails or lists no such unit. Raises TzevBiometricsException "Sensor not
    // found!." (zevErrStorageSensorNotFound) when the service lists no unit of the type at all.
    virtual void DoGetDeviceInstanceId(WINBIO_UNIT_ID aUnitId, std::string& aDeviceInstanceId);
    virtual void DoWriteDatabase(const WINBIO_GUID& aDatabaseId, WINBIO_UNIT_ID aUnitId);
    virtual void DoDeleteDatabase(const WINBIO_GUID& aDatabaseId);
    virtual void DoWriteUnitConfiguration(const WINBIO_GUID& aDatabaseId, WINBIO_UNIT_ID aUnitId);
    virtual void DoDeleteUnitConfigurations(const WINBIO_GUID& aDatabaseId, WINBIO_UNIT_ID aUnitId);
    // The providers, each called once per registration, after the existence and device checks
    // and before any key is written. aDatabaseId is the database's bare GUID.
    virtual std::string DoGetConnectionString() = 0;
    virtual std::string DoGetDatabaseFilePath(const std::string& aDatabaseId) = 0;
    virtual ULONG DoGetDatabaseAttributes() = 0;

private:
    // Raises zevErrRegistryNotWritable when RegistryIsWritable is false (and what it raises).
    void CheckRegistryAccess();
    // The device instance ids of all units of the manager's type, in the service's order; empty
    // when the service fails.
    void GetDeviceInstanceIds(std::vector<std::string>& aList);
    // Runs aBody after CheckRegistryAccess, in a group of changes; a failure goes to DoException,
    // and drops the group's changes unless aKeepDone.
    template <class TBody>
    void Guarded(TBody&& aBody, bool aKeepDone);

    WINBIO_STORAGE_SCHEMA FDatabase{};
    TzevBiometrics_Storage_Options FStorageOptions;
};

}  // namespace zev
