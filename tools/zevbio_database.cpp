// The storage commands of zevbio: private databases and sensor configurations through a
// file-backed storage manager, which reports through its events and OnError.
#include <exception>
#include <vector>

#include <zevBiometrics/common/zevBiometrics_Classes.h>
#include <zevBiometrics/common/zevBiometrics_Utils.h>
#include <zevBiometrics/facial/zevBiometrics_Facial_LogLines.h>
#include <zevBiometrics/platform/registry.h>
#include <zevBiometrics/storage/zevBiometrics_WinBio_SensorKey.h>
#include <zevBiometrics/storage/zevBiometrics_WinBio_Storage_File.h>
#include "zevbio_commands.h"
#include "zevbio_facial.h"
#include "zevbio_lines.h"

namespace zev {

namespace {

// Whether a sensor configuration of the device names the database; one that cannot be read
// names nothing.
bool DeviceConfiguredFor(const std::string& aDeviceInstanceId, const WINBIO_GUID& aDatabaseId) {
    // A device without this key, and one whose key cannot be opened for reading, both count as not
    // configured, so the caller never learns which of the two it was.
    const std::string path = ConfigurationsKeyPath(aDeviceInstanceId);
    platform::RegistryKey configurations;
    if (platform::OpenKey(path, platform::RegistryAccess::Read, configurations) !=
        platform::RegistryStatus::Ok) {
        return false;
    }
    for (const std::string& name : configurations.SubKeyNames()) {
        // The try block sits inside the loop so that one subkey that fails to parse is passed over
        // and the remaining ones are still examined.
        try {
            platform::RegistryKey key;
            TzevWinBio_SensorKey configuration;
            std::string configurationPath = path;
            configurationPath += "\\";
            configurationPath += name;
            if (platform::OpenKey(configurationPath, platform::RegistryAccess::Read, key) ==
                platform::RegistryStatus::Ok) {
                configuration.Read(key);
                // The comparison is of text, so a match depends on the configuration holding the
                // id in exactly the form GuidToText produces.
                if (configuration.DatabaseIdText() == GuidToText(aDatabaseId)) {
                    return true;
                }
            }
        } catch (const std::exception&) {
            // Not a configuration this program wrote.
        }
    }
    return false;
}

}  // namespace

// The manager takes the component's factor at the moment it is made, and its handlers are bound
// before the reference is handed out, so even the first operation is reported and counted.
TzevBiometrics_WinBio_Storage_File& TzevBioCommands::Storage() {
    if (!FStorage) {
        FStorage = std::make_unique<TzevBiometrics_WinBio_Storage_File>(nullptr);
        FStorage->SetBiometricType(FFacial->BiometricType());
        BindStorageEvents();
    }
    return *FStorage;
}

// These handlers are how the storage commands learn the outcome of a step: a completed change
// raises FStorageEvents and a failure raises FFailures. Callers note the counts before a step and
// compare them afterwards. The captured this stays valid because the manager belongs to this
// object.
void TzevBioCommands::BindStorageEvents() {
    TzevBiometrics_WinBio_Storage_File& storage = *FStorage;
    storage.OnAddDatabase = [this](TObject*, const WINBIO_GUID& aDatabaseId, std::int32_t aUnitId) {
        FOutput.Line(LogLineAddDatabase(aDatabaseId, static_cast<WINBIO_UNIT_ID>(aUnitId)));
        ++FStorageEvents;
    };
    storage.OnRemoveDatabase = [this](TObject*, const WINBIO_GUID& aDatabaseId) {
        FOutput.Line(LogLineRemoveDatabase(aDatabaseId));
        ++FStorageEvents;
    };
    storage.OnAddUnit = [this](TObject*, const WINBIO_GUID& aDatabaseId, std::int32_t aUnitId) {
        FOutput.Line(LogLineStorageFileAddUnit(aDatabaseId, aUnitId));
        ++FStorageEvents;
    };
    storage.OnRemoveUnit = [this](TObject*, const WINBIO_GUID& aDatabaseId, std::int32_t aUnitId) {
        FOutput.Line(LogLineRemoveUnit(aDatabaseId, static_cast<WINBIO_UNIT_ID>(aUnitId)));
        ++FStorageEvents;
    };
    storage.OnError = [this](TObject*, const std::string& aError, std::int32_t aCode) {
        FOutput.Line(LogLineError(aError, aCode));
        FOutput.Error(aError, aCode);
        // DatabaseAdd reads this code only after it has seen FFailures change, so a code left from
        // an earlier failure is not taken for a new one.
        FLastStorageCode = aCode;
        ++FFailures;
    };
}

// Borrows the component's enumeration event to collect the units quietly instead of printing them.
// With units 3 and 5 listed in that order, no id gives 3, id 5 gives 5, and id 7 raises "There is
// no facial unit 7" when the factor is facial. aDeviceInstanceId is written only on success.
WINBIO_UNIT_ID TzevBioCommands::FacialUnit(std::optional<WINBIO_UNIT_ID> aUnitId,
                                           std::string& aDeviceInstanceId) {
    struct TzevUnit {
        WINBIO_UNIT_ID Id;
        std::string DeviceInstanceId;
    };
    std::vector<TzevUnit> units;
    const auto lines = FFacial->OnEnumBiometricUnit;
    FFacial->OnEnumBiometricUnit = [&units](TObject*, const WINBIO_UNIT_SCHEMA& aUnit, std::int32_t,
                                            std::int32_t) {
        units.push_back({aUnit.UnitId, UnitDeviceInstanceIdText(aUnit)});
    };
    try {
        FFacial->DoEnumBiometricUnits();  // raises when there is none
    } catch (...) {
        // The temporary handler refers to the local vector, so it must be taken off before the
        // exception leaves this function; otherwise a later enumeration would write to a destroyed
        // object.
        FFacial->OnEnumBiometricUnit = lines;
        throw;
    }
    // Restored before the search, because the search can end in a throw as well.
    FFacial->OnEnumBiometricUnit = lines;
    for (const auto& unit : units) {
        if (!aUnitId || unit.Id == *aUnitId) {
            aDeviceInstanceId = unit.DeviceInstanceId;
            return unit.Id;
        }
    }
    const char* factor =
        FFacial->BiometricType() == WINBIO_TYPE_FINGERPRINT ? "fingerprint" : "facial";
    throw Exception(std::string("There is no ") + factor + " unit " +
                    std::to_string(aUnitId.value_or(0)));
}

int TzevBioCommands::DatabaseList() {
    return Run([&] {
        // The service lists leniently and would leave out a store it cannot read; the listing
        // must not pass for complete then.
        platform::RegistryKey databases;
        const platform::RegistryStatus store =
            platform::OpenKey(kDatabasesKey, platform::RegistryAccess::Read, databases);
        // A missing key is no error: it is an empty list, and the enumeration still runs. Any
        // other status stops the command before a partial list is printed.
        if (store != platform::RegistryStatus::Ok && store != platform::RegistryStatus::NotFound) {
            FOutput.Problem(platform::RegistryLastError());
            return kExitError;
        }
        FFacial->DoEnumDatabases();
        return kExitDone;
    });
}

int TzevBioCommands::DatabaseAdd(const WINBIO_GUID& aDatabaseId,
                                 std::optional<WINBIO_UNIT_ID> aUnitId) {
    return Run([&] {
        std::string device;
        const WINBIO_UNIT_ID unitId = FacialUnit(aUnitId, device);
        TzevBiometrics_WinBio_Storage_File& storage = Storage();
        // The failure count is never reset here, so both checks below compare with this value
        // rather than with zero.
        const int failures = FFailures;
        // The access probe's key lands before the group, so a registration that fails leaves
        // it as any first operation does.
        try {
            (void)RegistryIsWritable();
        } catch (const std::exception&) {
            // The manager's own check, within the group, reports it.
        }
        // The database key, its values and the unit's configuration land together or not at
        // all: a reader never finds a registration cut short. Their lines wait for that.
        TzevBiometrics_WinBio_Storage::TzevEventHold events(storage);
        // Declared after the event hold and therefore destroyed before it. Each return ahead of
        // Commit leaves the registration uncommitted, which is what the "undone" messages rely on.
        platform::RegistryTransaction registration(platform::RegistryAccess::Write);
        storage.AddDatabase(aDatabaseId, static_cast<std::int32_t>(unitId));
        // This works because OnError has to arrive at once, even while the success events are
        // being held back.
        if (FFailures != failures) {
            // A database that exists already may still lack this unit's configuration; only then
            // is the add-unit command suggested.
            if (FLastStorageCode == kErrDatabaseAlreadyExists &&
                !DeviceConfiguredFor(device, aDatabaseId)) {
                const std::string id = GuidToText(aDatabaseId);
                FOutput.Problem("No sensor configuration of unit " + std::to_string(unitId) +
                                " names " + id + ": 'zevbio db add-unit --id " + id + "' adds one");
            }
            return kExitError;
        }
        // Both steps need the key; without it the manager writes nothing and says nothing.
        const std::string nothing = "Nothing was written: the device of unit " +
                                    std::to_string(unitId) + " has no key " +
                                    ConfigurationsKeyPath(device);
        // The held events have not reached the handlers yet, so FStorageEvents stands still and
        // the hold's own count is used. It is 0 when AddDatabase did nothing, 1 when only the
        // database was added, and 2 when the unit's configuration followed.
        if (events.Count() == 0) {
            FOutput.Problem(nothing);
            return kExitError;
        }
        const std::string undone =
            "Nothing was written: the registration of " + GuidToText(aDatabaseId) + " was undone";
        storage.AddUnit(aDatabaseId, static_cast<std::int32_t>(unitId));
        if (FFailures != failures) {
            FOutput.Problem(undone);
            return kExitError;
        }
        // Still 1 means that AddUnit was silent; returning here drops the database key too, so no
        // registration without a configuration remains.
        if (events.Count() == 1) {
            FOutput.Problem(nothing);
            return kExitError;
        }
        if (registration.Commit() != platform::RegistryStatus::Ok) {
            FOutput.Problem(platform::RegistryLastError());
            FOutput.Problem(undone);
            return kExitError;
        }
        // Only after the commit may the held lines appear, so the output does not announce a
        // change that was then rolled back.
        events.Release();
        return kExitDone;
    });
}

int TzevBioCommands::DatabaseRemove(const WINBIO_GUID& aDatabaseId) {
    return Run([&] {
        // No unit is needed here. A failure the manager reports shows in FFailures, not in the
        // value returned below.
        Storage().RemoveDatabase(aDatabaseId);
        return kExitDone;
    });
}

int TzevBioCommands::DatabaseAddUnit(const WINBIO_GUID& aDatabaseId,
                                     std::optional<WINBIO_UNIT_ID> aUnitId) {
    return Run([&] {
        std::string device;
        const WINBIO_UNIT_ID unitId = FacialUnit(aUnitId, device);
        // True only for a silent step. After a reported failure the result is false, so this
        // message is not added to the error OnError has already written.
        if (StorageStepDidNothing(
                [&] { Storage().AddUnit(aDatabaseId, static_cast<std::int32_t>(unitId)); })) {
            FOutput.Problem("Nothing was written: the device of unit " + std::to_string(unitId) +
                            " has no key " + ConfigurationsKeyPath(device));
            return kExitError;
        }
        return kExitDone;
    });
}

int TzevBioCommands::DatabaseRemoveUnit(const WINBIO_GUID& aDatabaseId,
                                        std::optional<WINBIO_UNIT_ID> aUnitId) {
    return Run([&] {
        std::string device;
        const WINBIO_UNIT_ID unitId = FacialUnit(aUnitId, device);
        // The unit is resolved first, so an unknown id raises before the manager is touched.
        if (StorageStepDidNothing(
                [&] { Storage().RemoveUnit(aDatabaseId, static_cast<std::int32_t>(unitId)); })) {
            FOutput.Problem("Nothing was removed: no sensor configuration of unit " +
                            std::to_string(unitId) + " names " + GuidToText(aDatabaseId));
            return kExitError;
        }
        return kExitDone;
    });
}

// With 2 events before the step, 3 afterwards gives false, as does one more failure; unchanged
// counts give true. The step must not run under an event hold, since held events would look like
// nothing done. An exception from the step passes through to Run.
bool TzevBioCommands::StorageStepDidNothing(const std::function<void()>& aStep) {
    const int failures = FFailures;
    const int events = FStorageEvents;
    aStep();
    return FFailures == failures && FStorageEvents == events;
}

}  // namespace zev
