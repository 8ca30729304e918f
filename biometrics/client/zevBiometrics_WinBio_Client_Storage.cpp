// The client's side of a private database: whether the service lists the configured database,
// and its registration through the attached storage manager when it does not.
#include <optional>
#include <string>

#include <zevBiometrics/client/zevBiometrics_WinBio_Client.h>
#include <zevBiometrics/common/zevBiometrics_Classes.h>
#include <zevBiometrics/common/zevBiometrics_Utils.h>
#include <zevBiometrics/platform/registry.h>
#include <zevBiometrics/storage/zevBiometrics_WinBio_Storage.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio.h>

namespace zev {

void TzevBiometrics_WinBio_Client_Base::SetStorage(
    TzevBiometrics_WinBio_Storage* aStorage) noexcept {
    FStorage = aStorage;
    if (FStorage != nullptr) {
        FStorage->SetBiometricType(FBiometricType);
    }
}

void TzevBiometrics_WinBio_Client_Base::SetBiometricType(WINBIO_BIOMETRIC_TYPE aValue) noexcept {
    FBiometricType = aValue;
    if (FStorage != nullptr) {
        FStorage->SetBiometricType(aValue);
    }
}

bool TzevBiometrics_WinBio_Client_Base::DoDatabaseExists() {
    WinBioPtr<WINBIO_STORAGE_SCHEMA> databases;
    SIZE_T count = 0;
    const HRESULT status = SharedWinBioDLL().EnumDatabases(FBiometricType, databases.put(), &count);
    if (status != S_OK) {
        DoError(status);
    }
    const std::string databaseId = ConfiguredDatabaseId();
    if (databaseId.empty()) {
        return false;
    }
    for (SIZE_T i = 0; databases && i < count; ++i) {
        if (databases[i].GetDatabaseId() == databaseId) {
            return true;
        }
    }
    return false;
}

// Without a storage manager the configured identifier is empty, so parsing it raises the
// conversion error before anything is forwarded.

void TzevBiometrics_WinBio_Client_Base::DoAddDatabase() {
    FDatabaseUUID = TextToGuid(ConfiguredDatabaseId());
    FStorage->AddDatabase(FDatabaseUUID, static_cast<std::int32_t>(FUnitId.load()));
}

void TzevBiometrics_WinBio_Client_Base::DoRemoveDatabase() {
    FDatabaseUUID = TextToGuid(ConfiguredDatabaseId());
    FStorage->RemoveDatabase(FDatabaseUUID);
}

void TzevBiometrics_WinBio_Client_Base::DoAddUnit() {
    FDatabaseUUID = TextToGuid(ConfiguredDatabaseId());
    FStorage->AddUnit(FDatabaseUUID, static_cast<std::int32_t>(FUnitId.load()));
}

void TzevBiometrics_WinBio_Client_Base::DoRemoveUnit() {
    FDatabaseUUID = TextToGuid(ConfiguredDatabaseId());
    FStorage->RemoveUnit(FDatabaseUUID, static_cast<std::int32_t>(FUnitId.load()));
}

void TzevBiometrics_WinBio_Client_Base::DoInitializeStorage(const WINBIO_GUID& aDatabaseId) {
    if (!RegistryIsWritable()) {
        RaiseBiometricsException(kRegistryNotWritable, kErrClientRegistryNotWritable);
    }
    DoBeforeInitializeStorageEvent(aDatabaseId);
    try {
        DoSetupStorage();
        DoResetSession();
    } catch (...) {
        DoAfterInitializeStorageEvent(aDatabaseId);
        throw;
    }
    DoAfterInitializeStorageEvent(aDatabaseId);
}

void TzevBiometrics_WinBio_Client_Base::DoReinitializeStorage() {
    if (SessionIsOpen()) {
        DoCancel();
    }
    FDatabaseUUID = TextToGuid(ConfiguredDatabaseId());
    DoInitializeStorage(FDatabaseUUID);
}

void TzevBiometrics_WinBio_Client_Base::DoSetupStorage() {
    DoEnumDatabases();
    if (DoDatabaseExists()) {
        // Lands on its own: the manager asks the service, which reads what has landed, whether
        // the database is still there before it adds it again.
        DoRemoveDatabase();
    }
    // Others see the database with its sensor configuration or nothing: both steps are parts
    // of one group (a step that fails drops only its own changes and the set-up carries on).
    // The manager's events wait for the group: they tell only of what landed.
    std::optional<TzevBiometrics_WinBio_Storage::TzevEventHold> events;
    if (FStorage != nullptr) {
        events.emplace(*FStorage);
    }
    std::optional<std::string> failure;
    {
        platform::RegistryTransaction registration(platform::RegistryAccess::Write);
        DoAddDatabase();
        DoAddUnit();
        // A group that could not begin failed each step, and the manager reported each.
        const bool began = registration.Status() == platform::RegistryStatus::Ok;
        if (registration.Commit() != platform::RegistryStatus::Ok) {
            if (!began) {
                return;
            }
            failure = platform::RegistryLastError();
        }
    }
    if (failure) {
        throw TzevBiometricsException(*failure, 0);
    }
    if (events) {
        events->Release();
    }
}

void TzevBiometrics_WinBio_Client_Base::DoBeforeInitializeStorageEvent(
    const WINBIO_GUID& aDatabaseId) {
    if (OnBeforeInitializeStorage) {
        OnBeforeInitializeStorage(this, aDatabaseId);
    }
}

void TzevBiometrics_WinBio_Client_Base::DoAfterInitializeStorageEvent(
    const WINBIO_GUID& aDatabaseId) {
    if (OnAfterInitializeStorage) {
        OnAfterInitializeStorage(this, aDatabaseId);
    }
}

}  // namespace zev
