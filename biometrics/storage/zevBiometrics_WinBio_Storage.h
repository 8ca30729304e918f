// Storage managers: they register private databases of the biometric service and the sensor
// configurations that name them, in the registry below HKEY_LOCAL_MACHINE, and remove them again.
// They reach the service only through the shared binding (GetWinBioDLL). A manager never raises
// to its caller: every failure of a public operation ends in its OnError event.
// Not thread-safe: a manager is used by the thread that calls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <zevBiometrics/common/zevBiometrics_Classes.h>
#include <zevBiometrics/storage/zevBiometrics_Storage_Options.h>
#include <zevBiometrics/storage/zevBiometrics_WinBio_SensorKey.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Registry.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>

namespace zev {

// Registry keys, from the root of HKEY_LOCAL_MACHINE: the service's own in
// winbio/zevBiometrics_WinBio_Registry.h, and this one.
// Opened for writing to learn whether the registry may be changed; created when missing and left.
inline constexpr const char* kRegistryProbeKey = "Software\\Tarvelo\\zevBiometrics\\";

// A provider's text that does not fit into the framework's 256-unit string; "%s" is the text.
inline constexpr const char* kTextTooLong = "'%s' is too long for a WINBIO_STRING";
// A configurations key whose highest number leaves none for a new configuration; "%s" is its
// path.
inline constexpr const char* kNoConfigurationNumber =
    "No number is left for a new configuration in %s";
// A configuration that cannot be deleted; "%s" is its key path.
inline constexpr const char* kDeleteKeyFailed = "Failed to delete key %s";
// A removal whose registered file is not one of the data folder's databases; "%s" is the file.
inline constexpr const char* kDatabaseFileLeft =
    "The registration was removed, but the file %s was left in place: it is not a database "
    "file in the data folder";

//@{
// Handler types of the storage manager's events; Sender is the manager.
using TzevWinBioDatabaseAddDatabaseEvent =
    std::function<void(TObject* Sender, const WINBIO_GUID& aDatabaseId, std::int32_t aUnitId)>;
using TzevWinBioDatabaseRemoveDatabaseEvent =
    std::function<void(TObject* Sender, const WINBIO_GUID& aDatabaseId)>;
using TzevWinBioDatabaseAddUnitEvent =
    std::function<void(TObject* Sender, const WINBIO_GUID& aDatabaseId, std::int32_t aUnitId)>;
using TzevWinBioDatabaseRemoveUnitEvent =
    std::function<void(TObject* Sender, const WINBIO_GUID& aDatabaseId, std::int32_t aUnitId)>;
using TzevWinBioDatabaseErrorEvent =
    std::function<void(TObject* Sender, const std::string& aError, std::int32_t aCode)>;
//@}

// True when HKEY_LOCAL_MACHINE can be written, that is when kRegistryProbeKey opens for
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
    // A manager owned by aOwner (nullptr: owned by no one); biometric type 0.
    explicit TzevBiometrics_WinBio_Storage_Base(TComponent* aOwner);
    ~TzevBiometrics_WinBio_Storage_Base() override;

    //@{
    // Raised with Sender = the manager, only when assigned, on the thread that called the public
    // operation. OnRemoveDatabase comes once for each sensor configuration that a database
    // removal deletes.
    TzevWinBioDatabaseAddDatabaseEvent OnAddDatabase;
    TzevWinBioDatabaseRemoveDatabaseEvent OnRemoveDatabase;
    TzevWinBioDatabaseAddUnitEvent OnAddUnit;
    //@}
    // Every failure of a public operation: its message, and its Code when it is exactly a
    // TzevBiometricsException, else 0. Unassigned, failures pass silently. An exception that the
    // handler itself raises goes on to the caller.
    TzevWinBioDatabaseErrorEvent OnError;
    // A sensor configuration naming the database was deleted from the device of aUnitId. Like
    // every event of the manager, raised on the thread that called the public operation.
    TzevWinBioDatabaseRemoveUnitEvent OnRemoveUnit;

    // The biometric type whose units and databases the manager asks the service for; 0 at first.
    [[nodiscard]] WINBIO_BIOMETRIC_TYPE BiometricType() const noexcept { return FBiometricType; }
    // Sets BiometricType; the client sets it when the manager is attached.
    void SetBiometricType(WINBIO_BIOMETRIC_TYPE Value) noexcept { FBiometricType = Value; }

protected:
    //@{
    // Raise the event of the same name when it is assigned, on the calling thread.
    virtual void DoAddDatabaseEvent(const WINBIO_GUID& aDatabaseId, std::int32_t aUnitId);
    virtual void DoRemoveDatabaseEvent(const WINBIO_GUID& aDatabaseId);
    virtual void DoAddUnitEvent(const WINBIO_GUID& aDatabaseId, std::int32_t aUnitId);
    virtual void DoRemoveUnitEvent(const WINBIO_GUID& aDatabaseId, std::int32_t aUnitId);
    //@}
    // Reports E through OnError (its Code when it is exactly a TzevBiometricsException, else 0);
    // nothing when OnError is not assigned.
    virtual void DoException(const std::exception& E);

public:
    // Registers the database; aUnitId names the sensor device whose configurations key must exist.
    virtual void AddDatabase(const WINBIO_GUID& aDatabaseId, std::int32_t aUnitId) = 0;
    // Deletes the database file, every sensor configuration naming the database, and its key.
    virtual void RemoveDatabase(const WINBIO_GUID& aDatabaseId) = 0;
    // Appends a sensor configuration naming the database to the device of aUnitId.
    virtual void AddUnit(const WINBIO_GUID& aDatabaseId, std::int32_t aUnitId) = 0;
    // Deletes the configurations of the device of aUnitId that name the database.
    virtual void RemoveUnit(const WINBIO_GUID& aDatabaseId, std::int32_t aUnitId) = 0;

protected:
    // The biometric type (BiometricType).
    WINBIO_BIOMETRIC_TYPE FBiometricType = 0;
};

// The registry-backed manager. Each public operation first makes sure the registry can be
// written (else OnError with code kErrRegistryNotWritable and nothing changes; the probe key
// is made before anything else and stays, whatever becomes of the operation), then does its
// work as one group of changes (platform::RegistryTransaction): a registration (AddDatabase,
// AddUnit) that fails leaves nothing (on POSIX others see all of it or none; on Windows its
// changes land one by one and a failure takes them back, see registry.h); a removal stops at the
// first failure, and what it removed before stays removed. Its events come once its changes
// have landed, after the group: an event always tells of a change that others can see, and a
// handler that raises (reported through OnError) leaves the change in place. Called within a
// group of the caller's, an operation is a part of it, and lands when the caller's group does;
// a TzevEventHold keeps its events until then. It keeps no key open between calls. Abstract: a
// concrete manager supplies the database's connection string, file path and attributes.
class TzevBiometrics_WinBio_Storage : public TzevBiometrics_WinBio_Storage_Base {
public:
    // A manager owned by aOwner, with default options.
    explicit TzevBiometrics_WinBio_Storage(TComponent* aOwner);
    ~TzevBiometrics_WinBio_Storage() override;

    // Keeps the events of the manager's operations while it lives, for a group of changes of
    // the caller's that those operations are parts of. Release, once the group has landed,
    // raises them in order (a handler that raises goes to OnError, and ends the raising); a
    // hold that ends without Release drops what it kept. Holds nest: an inner one hands its
    // events to the outer one. On the manager's thread; the manager must outlive it.
    class TzevEventHold {
    public:
        // Begins keeping aManager's events.
        explicit TzevEventHold(TzevBiometrics_WinBio_Storage& aManager);
        ~TzevEventHold();
        TzevEventHold(const TzevEventHold&) = delete;
        TzevEventHold& operator=(const TzevEventHold&) = delete;

        // The events kept since the hold began.
        [[nodiscard]] std::size_t Count() const noexcept;
        // Raises the kept events in order (a handler that raises goes to the manager's
        // exception handling), or hands them to an outer hold.
        void Release();

    private:
        TzevBiometrics_WinBio_Storage& FManager;
        std::size_t FFirst;
        bool FReleased = false;
    };

    //@{
    // The owned options. Assigning to them, through this reference or SetStorageOptions, copies
    // another object's adapter names into them (Assign): their DatabaseId stays.
    [[nodiscard]] TzevBiometrics_Storage_Options& StorageOptions() noexcept {
        return FStorageOptions;
    }
    [[nodiscard]] const TzevBiometrics_Storage_Options& StorageOptions() const noexcept {
        return FStorageOptions;
    }
    //@}
    // Assigns aValue to the options (Assign: the adapter names, not the DatabaseId).
    void SetStorageOptions(const TzevBiometrics_Storage_Options& aValue) {
        FStorageOptions.Assign(aValue);
    }

    //@{
    // The base's operations, on the registry. A failure (the registry not writable, the database
    // already there or missing, no such unit, a registry or conversion error) goes to OnError and
    // ends the operation; nothing is raised unless OnError's handler raises. Events come on the
    // calling thread.
    void AddDatabase(const WINBIO_GUID& aDatabaseId, std::int32_t aUnitId) override;
    void RemoveDatabase(const WINBIO_GUID& aDatabaseId) override;
    void AddUnit(const WINBIO_GUID& aDatabaseId, std::int32_t aUnitId) override;
    void RemoveUnit(const WINBIO_GUID& aDatabaseId, std::int32_t aUnitId) override;
    //@}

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
    // found!." (kErrStorageSensorNotFound) when the service lists no unit of the type at all.
    virtual void DoGetDeviceInstanceId(std::int32_t aUnitId, std::string& aDeviceInstanceId);
    //@{
    // The registry steps of the operations: write the database key, delete it (and its file),
    // write a sensor configuration naming the database, delete the configurations naming it. They
    // raise ERegistryException or EConvertError; the public operation reports it.
    virtual void DoWriteDatabase(const WINBIO_GUID& aDatabaseId, std::int32_t aUnitId);
    virtual void DoDeleteDatabase(const WINBIO_GUID& aDatabaseId);
    virtual void DoWriteUnitConfiguration(const WINBIO_GUID& aDatabaseId, std::int32_t aUnitId);
    virtual void DoDeleteUnitConfigurations(const WINBIO_GUID& aDatabaseId, std::int32_t aUnitId);
    // Deletes the registered file at aPath for DoDeleteDatabase (a failed deletion is not
    // reported); false when it may not: the file is left, and the removal of the registration
    // ends with kDatabaseFileLeft. Deletes it by default.
    virtual bool DoDeleteDatabaseFile(const std::string& aPath);
    //@}
    //@{
    // The providers, each called once per registration, after the existence and device checks
    // and before any key is written. aDatabaseId is the database's bare GUID.
    virtual std::string DoGetConnectionString() = 0;
    virtual std::string DoGetDatabaseFilePath(const std::string& aDatabaseId) = 0;
    virtual ULONG DoGetDatabaseAttributes() = 0;
    //@}

private:
    // Raises kErrRegistryNotWritable when RegistryIsWritable is false (and what it raises).
    void CheckRegistryAccess();
    // The device instance ids of all units of the manager's type, in the service's order; empty
    // when the service fails.
    void GetDeviceInstanceIds(std::vector<std::string>& aList);
    // Runs aBody after CheckRegistryAccess, in a group of changes; then raises the events of
    // what landed. A failure goes to DoException, and drops the group's changes unless aKeepDone.
    template <class TBody>
    void Guarded(TBody&& aBody, bool aKeepDone);
    // Raises an event at once, or keeps it while a hold lives.
    void Announce(std::function<void()> aEvent);

    WINBIO_STORAGE_SCHEMA FDatabase{};
    TzevBiometrics_Storage_Options FStorageOptions;
    std::vector<std::function<void()>> FHeldEvents;
    int FHolds = 0;
};

}  // namespace zev
