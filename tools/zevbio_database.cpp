// The storage commands of zevbio: private databases and sensor configurations through a
// file-backed storage manager, which reports through its events and OnError.
#include <vector>

#include "common/zevBiometrics_Utils.h"
#include "facial/zevBiometrics_Facial_LogLines.h"
#include "storage/zevBiometrics_WinBio_Storage_File.h"
#include "zevbio_commands.h"
#include "zevbio_facial.h"
#include "zevbio_lines.h"

namespace zev {

TzevBiometrics_WinBio_Storage_File& TzevBioCommands::Storage() {
    if (!FStorage) {
        FStorage = std::make_unique<TzevBiometrics_WinBio_Storage_File>(nullptr);
        FStorage->SetBiometricType(FFacial->BiometricType());
        BindStorageEvents();
    }
    return *FStorage;
}

void TzevBioCommands::BindStorageEvents() {
    TzevBiometrics_WinBio_Storage_File& storage = *FStorage;
    storage.OnAddDatabase = [this](TObject*, const WINBIO_GUID& aDatabaseId,
                                   WINBIO_UNIT_ID aUnitId) {
        FOutput.Line(LogLineAddDatabase(aDatabaseId, aUnitId));
        ++FStorageEvents;
    };
    storage.OnRemoveDatabase = [this](TObject*, const WINBIO_GUID& aDatabaseId) {
        FOutput.Line(LogLineRemoveDatabase(aDatabaseId));
        ++FStorageEvents;
    };
    storage.OnAddUnit = [this](TObject*, const WINBIO_GUID& aDatabaseId, WINBIO_UNIT_ID aUnitId) {
        FOutput.Line(LogLineStorageFileAddUnit(aDatabaseId, aUnitId));
        ++FStorageEvents;
    };
    storage.OnRemoveUnit = [this](TObject*, const WINBIO_GUID& aDatabaseId,
                                  WINBIO_UNIT_ID aUnitId) {
        FOutput.Line(LogLineRemoveUnit(aDatabaseId, aUnitId));
        ++FStorageEvents;
    };
    storage.OnError = [this](TObject*, const std::string& aError, std::int32_t aCode) {
        FOutput.Line(LogLineError(aError, aCode));
        FOutput.Error(aError, aCode);
        ++FFailures;
    };
}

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
        FFacial->OnEnumBiometricUnit = lines;
        throw;
    }
    FFacial->OnEnumBiometricUnit = lines;
    for (const auto& unit : units) {
        if (!aUnitId || unit.Id == *aUnitId) {
            aDeviceInstanceId = unit.DeviceInstanceId;
            return unit.Id;
        }
    }
    throw Exception("There is no facial unit " + std::to_string(aUnitId.value_or(0)));
}

int TzevBioCommands::DatabaseList() {
    return Run([&] {
        FFacial->DoEnumDatabases();
        return zevBioExitDone;
    });
}

int TzevBioCommands::DatabaseAdd(const WINBIO_GUID& aDatabaseId,
                                 std::optional<WINBIO_UNIT_ID> aUnitId) {
    return Run([&] {
        std::string device;
        const WINBIO_UNIT_ID unitId = FacialUnit(aUnitId, device);
        TzevBiometrics_WinBio_Storage_File& storage = Storage();
        const int failures = FFailures;
        int events = FStorageEvents;
        storage.AddDatabase(aDatabaseId, unitId);
        if (FFailures != failures) {
            return zevBioExitError;
        }
        // Both steps need the key; without it the manager writes nothing and says nothing.
        const std::string nothing = "Nothing was written: the device of unit " +
                                    std::to_string(unitId) + " has no key " +
                                    ConfigurationsKeyPath(device);
        if (FStorageEvents == events) {
            FOutput.Problem(nothing);
            return zevBioExitError;
        }
        events = FStorageEvents;
        storage.AddUnit(aDatabaseId, unitId);
        if (FFailures != failures) {
            return zevBioExitError;
        }
        if (FStorageEvents == events) {
            FOutput.Problem(nothing);
            return zevBioExitError;
        }
        return zevBioExitDone;
    });
}

int TzevBioCommands::DatabaseRemove(const WINBIO_GUID& aDatabaseId) {
    return Run([&] {
        Storage().RemoveDatabase(aDatabaseId);
        return zevBioExitDone;
    });
}

int TzevBioCommands::DatabaseAddUnit(const WINBIO_GUID& aDatabaseId,
                                     std::optional<WINBIO_UNIT_ID> aUnitId) {
    return Run([&] {
        std::string device;
        const WINBIO_UNIT_ID unitId = FacialUnit(aUnitId, device);
        if (StorageStepDidNothing([&] { Storage().AddUnit(aDatabaseId, unitId); })) {
            FOutput.Problem("Nothing was written: the device of unit " + std::to_string(unitId) +
                            " has no key " + ConfigurationsKeyPath(device));
            return zevBioExitError;
        }
        return zevBioExitDone;
    });
}

int TzevBioCommands::DatabaseRemoveUnit(const WINBIO_GUID& aDatabaseId,
                                        std::optional<WINBIO_UNIT_ID> aUnitId) {
    return Run([&] {
        std::string device;
        const WINBIO_UNIT_ID unitId = FacialUnit(aUnitId, device);
        if (StorageStepDidNothing([&] { Storage().RemoveUnit(aDatabaseId, unitId); })) {
            FOutput.Problem("Nothing was removed: no sensor configuration of unit " +
                            std::to_string(unitId) + " names " + GuidToText(aDatabaseId));
            return zevBioExitError;
        }
        return zevBioExitDone;
    });
}

bool TzevBioCommands::StorageStepDidNothing(const std::function<void()>& aStep) {
    const int failures = FFailures;
    const int events = FStorageEvents;
    aStep();
    return FFailures == failures && FStorageEvents == events;
}

}  // namespace zev
