#include "winbio/zevBiometrics_WinBio.h"

#include <atomic>

namespace zev {

namespace {

constexpr WINBIO_POOL_TYPE NormalizedPool(WINBIO_POOL_TYPE aPoolType) {
    return aPoolType == WINBIO_POOL_PRIVATE ? WINBIO_POOL_PRIVATE : WINBIO_POOL_SYSTEM;
}

// The framework reads the array but declares it writable.
WINBIO_UNIT_ID* UnitArrayArgument(const WINBIO_UNIT_ID_ARRAY& aUnitArray) {
    return aUnitArray.empty() ? nullptr : const_cast<WINBIO_UNIT_ID*>(aUnitArray.data());
}

// The shared binding while it lives. Constant-initialised and trivially destroyed, so it can be
// read at any point of the program's exit: null once the binding has gone.
constinit std::atomic<TzevBiometrics_WinBio_DLL*> g_sharedBinding{nullptr};

// The shared binding goes only when the program ends, while the library's own threads may
// still run its code: the library stays loaded for the rest of the process.
class SharedDLL final : public TzevBiometrics_WinBio_DLL {
public:
    SharedDLL() = default;
    ~SharedDLL() override { FModule.KeepLoaded(); }
    SharedDLL(const SharedDLL&) = delete;
    SharedDLL& operator=(const SharedDLL&) = delete;
};

// Owns the shared binding. At exit the pointer is cleared before the binding (and with it
// the library) goes, so a late caller sees null rather than a destroyed object.
class SharedBinding {
public:
    SharedBinding() {
        TzevBiometrics_WinBio_DLL* binding = new SharedDLL;
        binding->SetDLLName(SWinBioDLLName);
        g_sharedBinding.store(binding, std::memory_order_release);
    }
    ~SharedBinding() { delete g_sharedBinding.exchange(nullptr, std::memory_order_acq_rel); }
    SharedBinding(const SharedBinding&) = delete;
    SharedBinding& operator=(const SharedBinding&) = delete;
};

}  // namespace

// FModule unloads the library. FDLL keeps its value meanwhile: a completion that the library
// delivers while it goes must not make a wrapper load it again.
TzevBiometrics_WinBio_DLL::~TzevBiometrics_WinBio_DLL() = default;

void TzevBiometrics_WinBio_DLL::SetDLLName(const std::string& aDLLName) {
    FDLLName = aDLLName;
}

void TzevBiometrics_WinBio_DLL::LoadDLL() {
    if (FDLL != 0) {
        return;
    }
    platform::Module loaded = platform::Module::Load(FDLLName);
    if (!loaded.Loaded()) {
        throw Exception(Format(SErrorLoadingDLL, {FDLLName}));
    }
    FModule = std::move(loaded);
    FDLL = FModule.Handle();
    LoadEntryPoints();
}

template <class TEntry>
void TzevBiometrics_WinBio_DLL::Resolve(TEntry& aEntry, const char* aName) const noexcept {
    aEntry = reinterpret_cast<TEntry>(FModule.Symbol(aName));
}

template <class TEntry>
TEntry TzevBiometrics_WinBio_DLL::Required(TEntry aEntry, const char* aName) {
    if (aEntry == nullptr) {
        throw Exception(Format(SEntryPointNotFound, {aName}));
    }
    return aEntry;
}

void TzevBiometrics_WinBio_DLL::LoadEntryPoints() {
    Resolve(FWinBioEnumServiceProviders, "WinBioEnumServiceProviders");
    Resolve(FWinBioEnumBiometricUnits, "WinBioEnumBiometricUnits");
    Resolve(FWinBioEnumDatabases, "WinBioEnumDatabases");
    Resolve(FWinBioAsyncOpenFramework, "WinBioAsyncOpenFramework");
    Resolve(FWinBioCloseFramework, "WinBioCloseFramework");
    Resolve(FWinBioAsyncEnumServiceProviders, "WinBioAsyncEnumServiceProviders");
    Resolve(FWinBioAsyncEnumBiometricUnits, "WinBioAsyncEnumBiometricUnits");
    Resolve(FWinBioAsyncEnumDatabases, "WinBioAsyncEnumDatabases");
    Resolve(FWinBioAsyncMonitorFrameworkChanges, "WinBioAsyncMonitorFrameworkChanges");
    Resolve(FWinBioOpenSession, "WinBioOpenSession");
    Resolve(FWinBioAsyncOpenSession, "WinBioAsyncOpenSession");
    Resolve(FWinBioCloseSession, "WinBioCloseSession");
    Resolve(FWinBioVerify, "WinBioVerify");
    Resolve(FWinBioVerifyWithCallback, "WinBioVerifyWithCallback");
    Resolve(FWinBioIdentify, "WinBioIdentify");
    Resolve(FWinBioIdentifyWithCallback, "WinBioIdentifyWithCallback");
    Resolve(FWinBioWait, "WinBioWait");
    Resolve(FWinBioCancel, "WinBioCancel");
    Resolve(FWinBioLocateSensor, "WinBioLocateSensor");
    Resolve(FWinBioLocateSensorWithCallback, "WinBioLocateSensorWithCallback");
    Resolve(FWinBioEnrollBegin, "WinBioEnrollBegin");
    Resolve(FWinBioEnrollSelect, "WinBioEnrollSelect");
    Resolve(FWinBioEnrollCapture, "WinBioEnrollCapture");
    Resolve(FWinBioEnrollCaptureWithCallback, "WinBioEnrollCaptureWithCallback");
    Resolve(FWinBioEnrollCommit, "WinBioEnrollCommit");
    Resolve(FWinBioEnrollDiscard, "WinBioEnrollDiscard");
    Resolve(FWinBioEnumEnrollments, "WinBioEnumEnrollments");
    Resolve(FWinBioRegisterEventMonitor, "WinBioRegisterEventMonitor");
    Resolve(FWinBioUnregisterEventMonitor, "WinBioUnregisterEventMonitor");
    Resolve(FWinBioMonitorPresence, "WinBioMonitorPresence");
    Resolve(FWinBioCaptureSample, "WinBioCaptureSample");
    Resolve(FWinBioCaptureSampleWithCallback, "WinBioCaptureSampleWithCallback");
    Resolve(FWinBioDeleteTemplate, "WinBioDeleteTemplate");
    Resolve(FWinBioLockUnit, "WinBioLockUnit");
    Resolve(FWinBioUnlockUnit, "WinBioUnlockUnit");
    Resolve(FWinBioControlUnit, "WinBioControlUnit");
    Resolve(FWinBioControlUnitPrivileged, "WinBioControlUnitPrivileged");
    Resolve(FWinBioGetProperty, "WinBioGetProperty");
    Resolve(FWinBioSetProperty, "WinBioSetProperty");
    Resolve(FWinBioFree, "WinBioFree");
    Resolve(FWinBioSetCredential, "WinBioSetCredential");
    Resolve(FWinBioRemoveCredential, "WinBioRemoveCredential");
    Resolve(FWinBioRemoveAllCredentials, "WinBioRemoveAllCredentials");
    Resolve(FWinBioRemoveAllDomainCredentials, "WinBioRemoveAllDomainCredentials");
    Resolve(FWinBioGetCredentialState, "WinBioGetCredentialState");
    Resolve(FWinBioLogonIdentifiedUser, "WinBioLogonIdentifiedUser");
    Resolve(FWinBioGetEnrolledFactors, "WinBioGetEnrolledFactors");
    Resolve(FWinBioGetEnabledSetting, "WinBioGetEnabledSetting");
    Resolve(FWinBioGetLogonSetting, "WinBioGetLogonSetting");
    Resolve(FWinBioGetDomainLogonSetting, "WinBioGetDomainLogonSetting");
    Resolve(FWinBioAcquireFocus, "WinBioAcquireFocus");
    Resolve(FWinBioReleaseFocus, "WinBioReleaseFocus");
}

HRESULT TzevBiometrics_WinBio_DLL::EnumServiceProviders(WINBIO_BIOMETRIC_TYPE Factor,
                                                        WINBIO_BSP_SCHEMA** BspSchemaArray,
                                                        SIZE_T* BspCount) {
    LoadDLL();
    return Required(FWinBioEnumServiceProviders, "WinBioEnumServiceProviders")(
        Factor, BspSchemaArray, BspCount);
}

HRESULT TzevBiometrics_WinBio_DLL::EnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor,
                                                      WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                                                      SIZE_T* UnitCount) {
    LoadDLL();
    return Required(FWinBioEnumBiometricUnits, "WinBioEnumBiometricUnits")(Factor, UnitSchemaArray,
                                                                           UnitCount);
}

HRESULT TzevBiometrics_WinBio_DLL::EnumDatabases(WINBIO_BIOMETRIC_TYPE Factor,
                                                 WINBIO_STORAGE_SCHEMA** StorageSchemaArray,
                                                 SIZE_T* StorageCount) {
    LoadDLL();
    return Required(FWinBioEnumDatabases, "WinBioEnumDatabases")(Factor, StorageSchemaArray,
                                                                 StorageCount);
}

HRESULT TzevBiometrics_WinBio_DLL::AsyncOpenFramework(
    WINBIO_ASYNC_NOTIFICATION_METHOD NotificationMethod, HWND TargetWindow, UINT MessageCode,
    PWINBIO_ASYNC_COMPLETION_CALLBACK CallbackRoutine, PVOID UserData, BOOL AsynchronousOpen,
    WINBIO_FRAMEWORK_HANDLE* FrameworkHandle) {
    LoadDLL();
    return Required(FWinBioAsyncOpenFramework, "WinBioAsyncOpenFramework")(
        NotificationMethod, TargetWindow, MessageCode, CallbackRoutine, UserData, AsynchronousOpen,
        FrameworkHandle);
}

HRESULT TzevBiometrics_WinBio_DLL::CloseFramework(WINBIO_FRAMEWORK_HANDLE FrameworkHandle) {
    LoadDLL();
    return Required(FWinBioCloseFramework, "WinBioCloseFramework")(FrameworkHandle);
}

HRESULT TzevBiometrics_WinBio_DLL::AsyncEnumServiceProviders(
    WINBIO_FRAMEWORK_HANDLE FrameworkHandle, WINBIO_BIOMETRIC_TYPE Factor) {
    LoadDLL();
    return Required(FWinBioAsyncEnumServiceProviders, "WinBioAsyncEnumServiceProviders")(
        FrameworkHandle, Factor);
}

HRESULT TzevBiometrics_WinBio_DLL::AsyncEnumBiometricUnits(WINBIO_FRAMEWORK_HANDLE FrameworkHandle,
                                                           WINBIO_BIOMETRIC_TYPE Factor) {
    LoadDLL();
    return Required(FWinBioAsyncEnumBiometricUnits, "WinBioAsyncEnumBiometricUnits")(
        FrameworkHandle, Factor);
}

HRESULT TzevBiometrics_WinBio_DLL::AsyncEnumDatabases(WINBIO_FRAMEWORK_HANDLE FrameworkHandle,
                                                      WINBIO_BIOMETRIC_TYPE Factor) {
    LoadDLL();
    return Required(FWinBioAsyncEnumDatabases, "WinBioAsyncEnumDatabases")(FrameworkHandle, Factor);
}

HRESULT TzevBiometrics_WinBio_DLL::AsyncMonitorFrameworkChanges(
    WINBIO_FRAMEWORK_HANDLE FrameworkHandle, WINBIO_FRAMEWORK_CHANGE_TYPE ChangeTypes) {
    LoadDLL();
    return Required(FWinBioAsyncMonitorFrameworkChanges, "WinBioAsyncMonitorFrameworkChanges")(
        FrameworkHandle, ChangeTypes);
}

HRESULT TzevBiometrics_WinBio_DLL::OpenSession(WINBIO_BIOMETRIC_TYPE Factor,
                                               WINBIO_POOL_TYPE PoolType,
                                               WINBIO_SESSION_FLAGS Flags,
                                               const WINBIO_UNIT_ID_ARRAY& UnitArray,
                                               SIZE_T UnitCount, GUID* DatabaseId,
                                               WINBIO_SESSION_HANDLE* SessionHandle) {
    LoadDLL();
    return Required(FWinBioOpenSession, "WinBioOpenSession")(Factor, NormalizedPool(PoolType),
                                                             Flags, UnitArrayArgument(UnitArray),
                                                             UnitCount, DatabaseId, SessionHandle);
}

HRESULT TzevBiometrics_WinBio_DLL::AsyncOpenSession(
    WINBIO_BIOMETRIC_TYPE Factor, WINBIO_POOL_TYPE PoolType, WINBIO_SESSION_FLAGS Flags,
    const WINBIO_UNIT_ID_ARRAY& UnitArray, SIZE_T UnitCount, GUID* DatabaseId,
    WINBIO_ASYNC_NOTIFICATION_METHOD NotificationMethod, HWND TargetWindow, UINT MessageCode,
    PWINBIO_ASYNC_COMPLETION_CALLBACK CallbackRoutine, PVOID UserData, BOOL AsynchronousOpen,
    WINBIO_SESSION_HANDLE* SessionHandle) {
    LoadDLL();
    return Required(FWinBioAsyncOpenSession, "WinBioAsyncOpenSession")(
        Factor, NormalizedPool(PoolType), Flags, UnitArrayArgument(UnitArray), UnitCount,
        DatabaseId, NotificationMethod, TargetWindow, MessageCode, CallbackRoutine, UserData,
        AsynchronousOpen, SessionHandle);
}

HRESULT TzevBiometrics_WinBio_DLL::CloseSession(WINBIO_SESSION_HANDLE SessionHandle) {
    LoadDLL();
    return Required(FWinBioCloseSession, "WinBioCloseSession")(SessionHandle);
}

HRESULT TzevBiometrics_WinBio_DLL::Verify(WINBIO_SESSION_HANDLE SessionHandle,
                                          WINBIO_IDENTITY* Identity,
                                          WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                          WINBIO_UNIT_ID* UnitId, BOOLEAN* Match,
                                          WINBIO_REJECT_DETAIL* RejectDetail) {
    LoadDLL();
    return Required(FWinBioVerify, "WinBioVerify")(SessionHandle, Identity, SubFactor, UnitId,
                                                   Match, RejectDetail);
}

HRESULT TzevBiometrics_WinBio_DLL::VerifyWithCallback(WINBIO_SESSION_HANDLE SessionHandle,
                                                      WINBIO_IDENTITY* Identity,
                                                      WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                                      PWINBIO_VERIFY_CALLBACK VerifyCallback,
                                                      PVOID VerifyCallbackContext) {
    LoadDLL();
    return Required(FWinBioVerifyWithCallback, "WinBioVerifyWithCallback")(
        SessionHandle, Identity, SubFactor, VerifyCallback, VerifyCallbackContext);
}

HRESULT TzevBiometrics_WinBio_DLL::Identify(WINBIO_SESSION_HANDLE SessionHandle,
                                            WINBIO_UNIT_ID* UnitId, WINBIO_IDENTITY* Identity,
                                            WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                                            WINBIO_REJECT_DETAIL* RejectDetail) {
    LoadDLL();
    return Required(FWinBioIdentify, "WinBioIdentify")(SessionHandle, UnitId, Identity, SubFactor,
                                                       RejectDetail);
}

HRESULT TzevBiometrics_WinBio_DLL::IdentifyWithCallback(WINBIO_SESSION_HANDLE SessionHandle,
                                                        PWINBIO_IDENTIFY_CALLBACK IdentifyCallback,
                                                        PVOID IdentifyCallbackContext) {
    LoadDLL();
    return Required(FWinBioIdentifyWithCallback, "WinBioIdentifyWithCallback")(
        SessionHandle, IdentifyCallback, IdentifyCallbackContext);
}

HRESULT TzevBiometrics_WinBio_DLL::Wait(WINBIO_SESSION_HANDLE SessionHandle) {
    LoadDLL();
    return Required(FWinBioWait, "WinBioWait")(SessionHandle);
}

HRESULT TzevBiometrics_WinBio_DLL::Cancel(WINBIO_SESSION_HANDLE SessionHandle) {
    LoadDLL();
    return Required(FWinBioCancel, "WinBioCancel")(SessionHandle);
}

HRESULT TzevBiometrics_WinBio_DLL::LocateSensor(WINBIO_SESSION_HANDLE SessionHandle,
                                                WINBIO_UNIT_ID* UnitId) {
    LoadDLL();
    return Required(FWinBioLocateSensor, "WinBioLocateSensor")(SessionHandle, UnitId);
}

HRESULT TzevBiometrics_WinBio_DLL::LocateSensorWithCallback(
    WINBIO_SESSION_HANDLE SessionHandle, PWINBIO_LOCATE_SENSOR_CALLBACK LocateCallback,
    PVOID LocateCallbackContext) {
    LoadDLL();
    return Required(FWinBioLocateSensorWithCallback, "WinBioLocateSensorWithCallback")(
        SessionHandle, LocateCallback, LocateCallbackContext);
}

HRESULT TzevBiometrics_WinBio_DLL::EnrollBegin(WINBIO_SESSION_HANDLE SessionHandle,
                                               WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                               WINBIO_UNIT_ID UnitId) {
    LoadDLL();
    return Required(FWinBioEnrollBegin, "WinBioEnrollBegin")(SessionHandle, SubFactor, UnitId);
}

HRESULT TzevBiometrics_WinBio_DLL::EnrollSelect(WINBIO_SESSION_HANDLE SessionHandle,
                                                ULONGLONG SelectorValue) {
    LoadDLL();
    return Required(FWinBioEnrollSelect, "WinBioEnrollSelect")(SessionHandle, SelectorValue);
}

HRESULT TzevBiometrics_WinBio_DLL::EnrollCapture(WINBIO_SESSION_HANDLE SessionHandle,
                                                 WINBIO_REJECT_DETAIL* RejectDetail) {
    LoadDLL();
    return Required(FWinBioEnrollCapture, "WinBioEnrollCapture")(SessionHandle, RejectDetail);
}

HRESULT TzevBiometrics_WinBio_DLL::CaptureWithCallback(
    WINBIO_SESSION_HANDLE SessionHandle, PWINBIO_ENROLL_CAPTURE_CALLBACK EnrollCallback,
    PVOID EnrollCallbackContext) {
    LoadDLL();
    return Required(FWinBioEnrollCaptureWithCallback, "WinBioEnrollCaptureWithCallback")(
        SessionHandle, EnrollCallback, EnrollCallbackContext);
}

HRESULT TzevBiometrics_WinBio_DLL::EnrollCommit(WINBIO_SESSION_HANDLE SessionHandle,
                                                WINBIO_IDENTITY* Identity, BOOLEAN* IsNewTemplate) {
    LoadDLL();
    return Required(FWinBioEnrollCommit, "WinBioEnrollCommit")(SessionHandle, Identity,
                                                               IsNewTemplate);
}

HRESULT TzevBiometrics_WinBio_DLL::EnrollDiscard(WINBIO_SESSION_HANDLE SessionHandle) {
    LoadDLL();
    return Required(FWinBioEnrollDiscard, "WinBioEnrollDiscard")(SessionHandle);
}

HRESULT TzevBiometrics_WinBio_DLL::EnumEnrollments(WINBIO_SESSION_HANDLE SessionHandle,
                                                   WINBIO_UNIT_ID UnitId, WINBIO_IDENTITY* Identity,
                                                   WINBIO_BIOMETRIC_SUBTYPE** SubFactorArray,
                                                   SIZE_T* SubFactorCount) {
    LoadDLL();
    return Required(FWinBioEnumEnrollments, "WinBioEnumEnrollments")(
        SessionHandle, UnitId, Identity, SubFactorArray, SubFactorCount);
}

HRESULT TzevBiometrics_WinBio_DLL::RegisterEventMonitor(WINBIO_SESSION_HANDLE SessionHandle,
                                                        WINBIO_EVENT_TYPE EventMask,
                                                        PWINBIO_EVENT_CALLBACK EventCallback,
                                                        PVOID EventCallbackContext) {
    LoadDLL();
    return Required(FWinBioRegisterEventMonitor, "WinBioRegisterEventMonitor")(
        SessionHandle, EventMask, EventCallback, EventCallbackContext);
}

HRESULT TzevBiometrics_WinBio_DLL::UnregisterEventMonitor(WINBIO_SESSION_HANDLE SessionHandle) {
    LoadDLL();
    return Required(FWinBioUnregisterEventMonitor, "WinBioUnregisterEventMonitor")(SessionHandle);
}

HRESULT TzevBiometrics_WinBio_DLL::MonitorPresence(WINBIO_SESSION_HANDLE SessionHandle,
                                                   WINBIO_UNIT_ID UnitId) {
    LoadDLL();
    return Required(FWinBioMonitorPresence, "WinBioMonitorPresence")(SessionHandle, UnitId);
}

HRESULT TzevBiometrics_WinBio_DLL::CaptureSample(WINBIO_SESSION_HANDLE SessionHandle,
                                                 WINBIO_BIR_PURPOSE Purpose,
                                                 WINBIO_BIR_DATA_FLAGS Flags,
                                                 WINBIO_UNIT_ID* UnitId, PWINBIO_BIR* Sample,
                                                 SIZE_T* SampleSize,
                                                 WINBIO_REJECT_DETAIL* RejectDetail) {
    LoadDLL();
    return Required(FWinBioCaptureSample, "WinBioCaptureSample")(
        SessionHandle, Purpose, Flags, UnitId, Sample, SampleSize, RejectDetail);
}

HRESULT TzevBiometrics_WinBio_DLL::SampleWithCallback(WINBIO_SESSION_HANDLE SessionHandle,
                                                      WINBIO_BIR_PURPOSE Purpose,
                                                      WINBIO_BIR_DATA_FLAGS Flags,
                                                      PWINBIO_CAPTURE_CALLBACK CaptureCallback,
                                                      PVOID CaptureCallbackContext) {
    LoadDLL();
    return Required(FWinBioCaptureSampleWithCallback, "WinBioCaptureSampleWithCallback")(
        SessionHandle, Purpose, Flags, CaptureCallback, CaptureCallbackContext);
}

HRESULT TzevBiometrics_WinBio_DLL::DeleteTemplate(WINBIO_SESSION_HANDLE SessionHandle,
                                                  WINBIO_UNIT_ID UnitId, WINBIO_IDENTITY* Identity,
                                                  WINBIO_BIOMETRIC_SUBTYPE SubFactor) {
    LoadDLL();
    return Required(FWinBioDeleteTemplate, "WinBioDeleteTemplate")(SessionHandle, UnitId, Identity,
                                                                   SubFactor);
}

HRESULT TzevBiometrics_WinBio_DLL::LockUnit(WINBIO_SESSION_HANDLE SessionHandle,
                                            WINBIO_UNIT_ID UnitId) {
    LoadDLL();
    return Required(FWinBioLockUnit, "WinBioLockUnit")(SessionHandle, UnitId);
}

HRESULT TzevBiometrics_WinBio_DLL::UnlockUnit(WINBIO_SESSION_HANDLE SessionHandle,
                                              WINBIO_UNIT_ID UnitId) {
    LoadDLL();
    return Required(FWinBioUnlockUnit, "WinBioUnlockUnit")(SessionHandle, UnitId);
}

HRESULT TzevBiometrics_WinBio_DLL::ControlUnit(WINBIO_SESSION_HANDLE SessionHandle,
                                               WINBIO_UNIT_ID UnitId, WINBIO_COMPONENT Component,
                                               ULONG ControlCode, PUCHAR SendBuffer,
                                               SIZE_T SendBufferSize, PUCHAR ReceiveBuffer,
                                               SIZE_T ReceiveBufferSize, SIZE_T* ReceiveDataSize,
                                               ULONG* OperationStatus) {
    LoadDLL();
    return Required(FWinBioControlUnit, "WinBioControlUnit")(
        SessionHandle, UnitId, Component, ControlCode, SendBuffer, SendBufferSize, ReceiveBuffer,
        ReceiveBufferSize, ReceiveDataSize, OperationStatus);
}

HRESULT TzevBiometrics_WinBio_DLL::ControlUnitPrivileged(
    WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId, WINBIO_COMPONENT Component,
    ULONG ControlCode, PUCHAR SendBuffer, SIZE_T SendBufferSize, PUCHAR ReceiveBuffer,
    SIZE_T ReceiveBufferSize, SIZE_T* ReceiveDataSize, ULONG* OperationStatus) {
    LoadDLL();
    return Required(FWinBioControlUnitPrivileged, "WinBioControlUnitPrivileged")(
        SessionHandle, UnitId, Component, ControlCode, SendBuffer, SendBufferSize, ReceiveBuffer,
        ReceiveBufferSize, ReceiveDataSize, OperationStatus);
}

HRESULT TzevBiometrics_WinBio_DLL::GetProperty(WINBIO_SESSION_HANDLE SessionHandle,
                                               WINBIO_PROPERTY_TYPE PropertyType,
                                               WINBIO_PROPERTY_ID PropertyId, WINBIO_UNIT_ID UnitId,
                                               WINBIO_IDENTITY* Identity,
                                               WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                               PVOID* PropertyBuffer, SIZE_T* PropertyBufferSize) {
    LoadDLL();
    return Required(FWinBioGetProperty, "WinBioGetProperty")(
        SessionHandle, PropertyType, PropertyId, UnitId, Identity, SubFactor, PropertyBuffer,
        PropertyBufferSize);
}

HRESULT TzevBiometrics_WinBio_DLL::SetProperty(WINBIO_SESSION_HANDLE SessionHandle,
                                               WINBIO_PROPERTY_TYPE PropertyType,
                                               WINBIO_PROPERTY_ID PropertyId, WINBIO_UNIT_ID UnitId,
                                               WINBIO_IDENTITY* Identity,
                                               WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                               PVOID PropertyBuffer, SIZE_T PropertyBufferSize) {
    LoadDLL();
    return Required(FWinBioSetProperty, "WinBioSetProperty")(
        SessionHandle, PropertyType, PropertyId, UnitId, Identity, SubFactor, PropertyBuffer,
        PropertyBufferSize);
}

HRESULT TzevBiometrics_WinBio_DLL::Free(PVOID Address) {
    LoadDLL();
    return Required(FWinBioFree, "WinBioFree")(Address);
}

HRESULT TzevBiometrics_WinBio_DLL::SetCredential(WINBIO_CREDENTIAL_TYPE Type, PUCHAR Credential,
                                                 SIZE_T CredentialSize,
                                                 WINBIO_CREDENTIAL_FORMAT Format) {
    LoadDLL();
    return Required(FWinBioSetCredential, "WinBioSetCredential")(Type, Credential, CredentialSize,
                                                                 Format);
}

HRESULT TzevBiometrics_WinBio_DLL::RemoveCredential(WINBIO_IDENTITY Identity,
                                                    WINBIO_CREDENTIAL_TYPE Type) {
    LoadDLL();
    return Required(FWinBioRemoveCredential, "WinBioRemoveCredential")(Identity, Type);
}

HRESULT TzevBiometrics_WinBio_DLL::RemoveAllCredentials() {
    LoadDLL();
    return Required(FWinBioRemoveAllCredentials, "WinBioRemoveAllCredentials")();
}

HRESULT TzevBiometrics_WinBio_DLL::RemoveAllDomainCredentials() {
    LoadDLL();
    return Required(FWinBioRemoveAllDomainCredentials, "WinBioRemoveAllDomainCredentials")();
}

HRESULT TzevBiometrics_WinBio_DLL::GetCredentialState(WINBIO_IDENTITY Identity,
                                                      WINBIO_CREDENTIAL_TYPE Type,
                                                      WINBIO_CREDENTIAL_STATE* CredentialState) {
    LoadDLL();
    return Required(FWinBioGetCredentialState, "WinBioGetCredentialState")(Identity, Type,
                                                                           CredentialState);
}

HRESULT TzevBiometrics_WinBio_DLL::LogonIdentifiedUser(WINBIO_SESSION_HANDLE SessionHandle) {
    LoadDLL();
    return Required(FWinBioLogonIdentifiedUser, "WinBioLogonIdentifiedUser")(SessionHandle);
}

HRESULT TzevBiometrics_WinBio_DLL::EnrolledFactors(WINBIO_IDENTITY* AccountOwner,
                                                   WINBIO_BIOMETRIC_TYPE* EnrolledFactors) {
    LoadDLL();
    return Required(FWinBioGetEnrolledFactors, "WinBioGetEnrolledFactors")(AccountOwner,
                                                                           EnrolledFactors);
}

void TzevBiometrics_WinBio_DLL::GetEnabledSetting(BOOLEAN* Value,
                                                  PWINBIO_SETTING_SOURCE_TYPE Source) {
    LoadDLL();
    Required(FWinBioGetEnabledSetting, "WinBioGetEnabledSetting")(Value, Source);
}

void TzevBiometrics_WinBio_DLL::GetLogonSetting(BOOLEAN* Value,
                                                PWINBIO_SETTING_SOURCE_TYPE Source) {
    LoadDLL();
    Required(FWinBioGetLogonSetting, "WinBioGetLogonSetting")(Value, Source);
}

void TzevBiometrics_WinBio_DLL::DomainLogonSetting(BOOLEAN* Value,
                                                   PWINBIO_SETTING_SOURCE_TYPE Source) {
    LoadDLL();
    Required(FWinBioGetDomainLogonSetting, "WinBioGetDomainLogonSetting")(Value, Source);
}

HRESULT TzevBiometrics_WinBio_DLL::AcquireFocus() {
    LoadDLL();
    return Required(FWinBioAcquireFocus, "WinBioAcquireFocus")();
}

HRESULT TzevBiometrics_WinBio_DLL::ReleaseFocus() {
    LoadDLL();
    return Required(FWinBioReleaseFocus, "WinBioReleaseFocus")();
}

TzevBiometrics_WinBio_DLL* GetWinBioDLL() {
    // Created by the first call; once destroyed at exit it is never touched again.
    [[maybe_unused]] static SharedBinding shared;
    return g_sharedBinding.load(std::memory_order_acquire);
}

TzevBiometrics_WinBio_DLL& SharedWinBioDLL() {
    TzevBiometrics_WinBio_DLL* binding = GetWinBioDLL();
    if (binding == nullptr) {
        throw Exception(SWinBioDLLReleased);
    }
    return *binding;
}

void FreeWinBioMemory(void* aAddress, TzevBiometrics_WinBio_DLL* aDLL) noexcept {
    if (aAddress == nullptr) {
        return;
    }
    TzevBiometrics_WinBio_DLL* binding = aDLL != nullptr ? aDLL : GetWinBioDLL();
    if (binding == nullptr) {
        return;
    }
    try {
        binding->Free(aAddress);
    } catch (...) {  // a release must not throw; the block stays with the framework
    }
}

}  // namespace zev
