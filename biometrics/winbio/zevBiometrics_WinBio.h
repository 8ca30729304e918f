// The run-time binding to the biometric framework's client library: one object that loads the
// library on first use, resolves its 52 functions by name once, and forwards each call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/module_loader.h"
#include "platform/vcl.h"
#include "winbio/zevBiometrics_WinBio_Api.h"
#include "winbio/zevBiometrics_WinBio_Types.h"

namespace zev {

// "%s" is the library's name.
inline constexpr const char* SErrorLoadingDLL = "Error loading DLL - \"%s\"";
// "%s" is the framework function's name.
inline constexpr const char* SEntryPointNotFound = "Entry Point not found - \"%s\"";
// The library the shared instance loads.
inline constexpr const char* SWinBioDLLName = "winbio.dll";
// A framework call after the shared instance has gone at the program's exit.
inline constexpr const char* SWinBioDLLReleased =
    "The biometric framework binding was released at program exit";

// Loads the library named by SetDLLName when a wrapper is first called (raising Exception with
// SErrorLoadingDLL if it cannot, and trying again on the next call), then resolves every entry;
// a wrapper whose function the library lacks raises Exception with SEntryPointNotFound. The
// wrappers hand back the framework's status unchanged. Once loaded, the library stays loaded
// until the object is destroyed. No lock is taken: load on one thread before others use it.
class TzevBiometrics_WinBio_DLL : public TObject {
public:
    TzevBiometrics_WinBio_DLL() = default;
    ~TzevBiometrics_WinBio_DLL() override;
    TzevBiometrics_WinBio_DLL(const TzevBiometrics_WinBio_DLL&) = delete;
    TzevBiometrics_WinBio_DLL& operator=(const TzevBiometrics_WinBio_DLL&) = delete;

    // Takes effect only while nothing is loaded.
    void SetDLLName(const std::string& aDLLName);
    [[nodiscard]] bool GetLoadedDLL() const noexcept { return FDLL != 0; }

    HRESULT EnumServiceProviders(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_BSP_SCHEMA** BspSchemaArray,
                                 SIZE_T* BspCount);
    HRESULT EnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                               SIZE_T* UnitCount);
    HRESULT EnumDatabases(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_STORAGE_SCHEMA** StorageSchemaArray,
                          SIZE_T* StorageCount);
    HRESULT AsyncOpenFramework(WINBIO_ASYNC_NOTIFICATION_METHOD NotificationMethod,
                               HWND TargetWindow, UINT MessageCode,
                               PWINBIO_ASYNC_COMPLETION_CALLBACK CallbackRoutine, PVOID UserData,
                               BOOL AsynchronousOpen, WINBIO_FRAMEWORK_HANDLE* FrameworkHandle);
    HRESULT CloseFramework(WINBIO_FRAMEWORK_HANDLE FrameworkHandle);
    HRESULT AsyncEnumServiceProviders(WINBIO_FRAMEWORK_HANDLE FrameworkHandle,
                                      WINBIO_BIOMETRIC_TYPE Factor);
    HRESULT AsyncEnumBiometricUnits(WINBIO_FRAMEWORK_HANDLE FrameworkHandle,
                                    WINBIO_BIOMETRIC_TYPE Factor);
    HRESULT AsyncEnumDatabases(WINBIO_FRAMEWORK_HANDLE FrameworkHandle,
                               WINBIO_BIOMETRIC_TYPE Factor);
    HRESULT AsyncMonitorFrameworkChanges(WINBIO_FRAMEWORK_HANDLE FrameworkHandle,
                                         WINBIO_FRAMEWORK_CHANGE_TYPE ChangeTypes);
    // Any pool but WINBIO_POOL_PRIVATE goes to the framework as WINBIO_POOL_SYSTEM. An empty
    // UnitArray goes as null; UnitCount goes as given.
    HRESULT OpenSession(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_POOL_TYPE PoolType,
                        WINBIO_SESSION_FLAGS Flags, const WINBIO_UNIT_ID_ARRAY& UnitArray,
                        SIZE_T UnitCount, GUID* DatabaseId, WINBIO_SESSION_HANDLE* SessionHandle);
    // Pool and unit array as for OpenSession.
    HRESULT AsyncOpenSession(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_POOL_TYPE PoolType,
                             WINBIO_SESSION_FLAGS Flags, const WINBIO_UNIT_ID_ARRAY& UnitArray,
                             SIZE_T UnitCount, GUID* DatabaseId,
                             WINBIO_ASYNC_NOTIFICATION_METHOD NotificationMethod, HWND TargetWindow,
                             UINT MessageCode, PWINBIO_ASYNC_COMPLETION_CALLBACK CallbackRoutine,
                             PVOID UserData, BOOL AsynchronousOpen,
                             WINBIO_SESSION_HANDLE* SessionHandle);
    HRESULT CloseSession(WINBIO_SESSION_HANDLE SessionHandle);
    HRESULT Verify(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_IDENTITY* Identity,
                   WINBIO_BIOMETRIC_SUBTYPE SubFactor, WINBIO_UNIT_ID* UnitId, BOOLEAN* Match,
                   WINBIO_REJECT_DETAIL* RejectDetail);
    HRESULT VerifyWithCallback(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_IDENTITY* Identity,
                               WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                               PWINBIO_VERIFY_CALLBACK VerifyCallback, PVOID VerifyCallbackContext);
    HRESULT Identify(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID* UnitId,
                     WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                     WINBIO_REJECT_DETAIL* RejectDetail);
    HRESULT IdentifyWithCallback(WINBIO_SESSION_HANDLE SessionHandle,
                                 PWINBIO_IDENTIFY_CALLBACK IdentifyCallback,
                                 PVOID IdentifyCallbackContext);
    HRESULT Wait(WINBIO_SESSION_HANDLE SessionHandle);
    HRESULT Cancel(WINBIO_SESSION_HANDLE SessionHandle);
    HRESULT LocateSensor(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID* UnitId);
    HRESULT LocateSensorWithCallback(WINBIO_SESSION_HANDLE SessionHandle,
                                     PWINBIO_LOCATE_SENSOR_CALLBACK LocateCallback,
                                     PVOID LocateCallbackContext);
    HRESULT EnrollBegin(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                        WINBIO_UNIT_ID UnitId);
    HRESULT EnrollSelect(WINBIO_SESSION_HANDLE SessionHandle, ULONGLONG SelectorValue);
    HRESULT EnrollCapture(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_REJECT_DETAIL* RejectDetail);
    // WinBioEnrollCaptureWithCallback.
    HRESULT CaptureWithCallback(WINBIO_SESSION_HANDLE SessionHandle,
                                PWINBIO_ENROLL_CAPTURE_CALLBACK EnrollCallback,
                                PVOID EnrollCallbackContext);
    HRESULT EnrollCommit(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_IDENTITY* Identity,
                         BOOLEAN* IsNewTemplate);
    HRESULT EnrollDiscard(WINBIO_SESSION_HANDLE SessionHandle);
    HRESULT EnumEnrollments(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId,
                            WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE** SubFactorArray,
                            SIZE_T* SubFactorCount);
    HRESULT RegisterEventMonitor(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_EVENT_TYPE EventMask,
                                 PWINBIO_EVENT_CALLBACK EventCallback, PVOID EventCallbackContext);
    HRESULT UnregisterEventMonitor(WINBIO_SESSION_HANDLE SessionHandle);
    HRESULT MonitorPresence(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId);
    HRESULT CaptureSample(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_BIR_PURPOSE Purpose,
                          WINBIO_BIR_DATA_FLAGS Flags, WINBIO_UNIT_ID* UnitId, PWINBIO_BIR* Sample,
                          SIZE_T* SampleSize, WINBIO_REJECT_DETAIL* RejectDetail);
    // WinBioCaptureSampleWithCallback.
    HRESULT SampleWithCallback(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_BIR_PURPOSE Purpose,
                               WINBIO_BIR_DATA_FLAGS Flags,
                               PWINBIO_CAPTURE_CALLBACK CaptureCallback,
                               PVOID CaptureCallbackContext);
    HRESULT DeleteTemplate(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId,
                           WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE SubFactor);
    HRESULT LockUnit(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId);
    HRESULT UnlockUnit(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId);
    HRESULT ControlUnit(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId,
                        WINBIO_COMPONENT Component, ULONG ControlCode, PUCHAR SendBuffer,
                        SIZE_T SendBufferSize, PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize,
                        SIZE_T* ReceiveDataSize, ULONG* OperationStatus);
    HRESULT ControlUnitPrivileged(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId,
                                  WINBIO_COMPONENT Component, ULONG ControlCode, PUCHAR SendBuffer,
                                  SIZE_T SendBufferSize, PUCHAR ReceiveBuffer,
                                  SIZE_T ReceiveBufferSize, SIZE_T* ReceiveDataSize,
                                  ULONG* OperationStatus);
    HRESULT GetProperty(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_PROPERTY_TYPE PropertyType,
                        WINBIO_PROPERTY_ID PropertyId, WINBIO_UNIT_ID UnitId,
                        WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                        PVOID* PropertyBuffer, SIZE_T* PropertyBufferSize);
    HRESULT SetProperty(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_PROPERTY_TYPE PropertyType,
                        WINBIO_PROPERTY_ID PropertyId, WINBIO_UNIT_ID UnitId,
                        WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                        PVOID PropertyBuffer, SIZE_T PropertyBufferSize);
    // Address: memory that the framework returned.
    HRESULT Free(PVOID Address);
    HRESULT SetCredential(WINBIO_CREDENTIAL_TYPE Type, PUCHAR Credential, SIZE_T CredentialSize,
                          WINBIO_CREDENTIAL_FORMAT Format);
    // The identity travels by value, as the framework declares it.
    HRESULT RemoveCredential(WINBIO_IDENTITY Identity, WINBIO_CREDENTIAL_TYPE Type);
    HRESULT RemoveAllCredentials();
    HRESULT RemoveAllDomainCredentials();
    // The identity travels by value, as the framework declares it.
    HRESULT GetCredentialState(WINBIO_IDENTITY Identity, WINBIO_CREDENTIAL_TYPE Type,
                               WINBIO_CREDENTIAL_STATE* CredentialState);
    HRESULT LogonIdentifiedUser(WINBIO_SESSION_HANDLE SessionHandle);
    // WinBioGetEnrolledFactors.
    HRESULT EnrolledFactors(WINBIO_IDENTITY* AccountOwner, WINBIO_BIOMETRIC_TYPE* EnrolledFactors);
    void GetEnabledSetting(BOOLEAN* Value, PWINBIO_SETTING_SOURCE_TYPE Source);
    void GetLogonSetting(BOOLEAN* Value, PWINBIO_SETTING_SOURCE_TYPE Source);
    // WinBioGetDomainLogonSetting.
    void DomainLogonSetting(BOOLEAN* Value, PWINBIO_SETTING_SOURCE_TYPE Source);
    HRESULT AcquireFocus();
    HRESULT ReleaseFocus();

protected:
    // Loads the library and resolves the entries unless that is done; raises when the library
    // cannot be loaded.
    void LoadDLL();
    // Looks every entry up by its export name; a missing one stays null.
    virtual void LoadEntryPoints();

private:
    std::string FDLLName;

    TWinBioEnumServiceProviders FWinBioEnumServiceProviders = nullptr;
    TWinBioEnumBiometricUnits FWinBioEnumBiometricUnits = nullptr;
    TWinBioEnumDatabases FWinBioEnumDatabases = nullptr;
    TWinBioAsyncOpenFramework FWinBioAsyncOpenFramework = nullptr;
    TWinBioCloseFramework FWinBioCloseFramework = nullptr;
    TWinBioAsyncEnumServiceProviders FWinBioAsyncEnumServiceProviders = nullptr;
    TWinBioAsyncEnumBiometricUnits FWinBioAsyncEnumBiometricUnits = nullptr;
    TWinBioAsyncEnumDatabases FWinBioAsyncEnumDatabases = nullptr;
    TWinBioAsyncMonitorFrameworkChanges FWinBioAsyncMonitorFrameworkChanges = nullptr;
    TWinBioOpenSession FWinBioOpenSession = nullptr;
    TWinBioAsyncOpenSession FWinBioAsyncOpenSession = nullptr;
    TWinBioCloseSession FWinBioCloseSession = nullptr;
    TWinBioVerify FWinBioVerify = nullptr;
    TWinBioVerifyWithCallback FWinBioVerifyWithCallback = nullptr;
    TWinBioIdentify FWinBioIdentify = nullptr;
    TWinBioIdentifyWithCallback FWinBioIdentifyWithCallback = nullptr;
    TWinBioWait FWinBioWait = nullptr;
    TWinBioCancel FWinBioCancel = nullptr;
    TWinBioLocateSensor FWinBioLocateSensor = nullptr;
    TWinBioLocateSensorWithCallback FWinBioLocateSensorWithCallback = nullptr;
    TWinBioEnrollBegin FWinBioEnrollBegin = nullptr;
    TWinBioEnrollSelect FWinBioEnrollSelect = nullptr;
    TWinBioEnrollCapture FWinBioEnrollCapture = nullptr;
    TWinBioEnrollCaptureWithCallback FWinBioEnrollCaptureWithCallback = nullptr;
    TWinBioEnrollCommit FWinBioEnrollCommit = nullptr;
    TWinBioEnrollDiscard FWinBioEnrollDiscard = nullptr;
    TWinBioEnumEnrollments FWinBioEnumEnrollments = nullptr;
    TWinBioRegisterEventMonitor FWinBioRegisterEventMonitor = nullptr;
    TWinBioUnregisterEventMonitor FWinBioUnregisterEventMonitor = nullptr;
    TWinBioMonitorPresence FWinBioMonitorPresence = nullptr;
    TWinBioCaptureSample FWinBioCaptureSample = nullptr;
    TWinBioCaptureSampleWithCallback FWinBioCaptureSampleWithCallback = nullptr;
    TWinBioDeleteTemplate FWinBioDeleteTemplate = nullptr;
    TWinBioLockUnit FWinBioLockUnit = nullptr;
    TWinBioUnlockUnit FWinBioUnlockUnit = nullptr;
    TWinBioControlUnit FWinBioControlUnit = nullptr;
    TWinBioControlUnitPrivileged FWinBioControlUnitPrivileged = nullptr;
    TWinBioGetProperty FWinBioGetProperty = nullptr;
    TWinBioSetProperty FWinBioSetProperty = nullptr;
    TWinBioFree FWinBioFree = nullptr;
    TWinBioSetCredential FWinBioSetCredential = nullptr;
    TWinBioRemoveCredential FWinBioRemoveCredential = nullptr;
    TWinBioRemoveAllCredentials FWinBioRemoveAllCredentials = nullptr;
    TWinBioRemoveAllDomainCredentials FWinBioRemoveAllDomainCredentials = nullptr;
    TWinBioGetCredentialState FWinBioGetCredentialState = nullptr;
    TWinBioLogonIdentifiedUser FWinBioLogonIdentifiedUser = nullptr;
    TWinBioGetEnrolledFactors FWinBioGetEnrolledFactors = nullptr;
    TWinBioGetEnabledSetting FWinBioGetEnabledSetting = nullptr;
    TWinBioGetLogonSetting FWinBioGetLogonSetting = nullptr;
    TWinBioGetDomainLogonSetting FWinBioGetDomainLogonSetting = nullptr;
    TWinBioAcquireFocus FWinBioAcquireFocus = nullptr;
    TWinBioReleaseFocus FWinBioReleaseFocus = nullptr;

protected:
    // The loaded library's handle; 0 while nothing is loaded. FModule owns it.
    std::uintptr_t FDLL = 0;
    platform::Module FModule;

private:
    template <class TEntry>
    void Resolve(TEntry& aEntry, const char* aName) const noexcept;
    template <class TEntry>
    static TEntry Required(TEntry aEntry, const char* aName);
};

// The one shared binding, created with the name SWinBioDLLName by the first call; it does not
// load the library. It lives until the program ends: during the program's exit, once static
// objects are being destroyed, it may already be gone, and the result is then null.
TzevBiometrics_WinBio_DLL* GetWinBioDLL();

// The shared binding for a call into the framework; raises Exception with SWinBioDLLReleased
// once it has gone at the program's exit (the service then ends the process's sessions).
TzevBiometrics_WinBio_DLL& SharedWinBioDLL();

// Releases memory that aDLL's framework handed out (the shared binding's when aDLL is null).
// Never raises: a release that fails leaves the block to the framework.
void FreeWinBioMemory(void* aAddress, TzevBiometrics_WinBio_DLL* aDLL = nullptr) noexcept;

// Owns one block of memory that the framework handed out (a completion, an array, a sample, a
// property buffer) and releases it with WinBioFree through the binding it came from - the
// shared one unless another is named. Move-only.
//
//     WinBioPtr<WINBIO_UNIT_SCHEMA> units;
//     SIZE_T count = 0;
//     HRESULT hr = GetWinBioDLL()->EnumBiometricUnits(factor, units.put(), &count);
//     for (SIZE_T i = 0; i < count; ++i) Use(units[i]);
//
// put() releases the block held so far and hands out the cell for the framework to fill.
// For a PVOID* out-parameter use WinBioPtr<void>.
template <class T>
class WinBioPtr {
public:
    WinBioPtr() noexcept = default;
    explicit WinBioPtr(T* aAddress, TzevBiometrics_WinBio_DLL* aDLL = nullptr) noexcept
        : FAddress(aAddress), FDLL(aDLL) {}
    explicit WinBioPtr(TzevBiometrics_WinBio_DLL* aDLL) noexcept : FDLL(aDLL) {}
    ~WinBioPtr() { reset(); }

    WinBioPtr(WinBioPtr&& aOther) noexcept
        : FAddress(std::exchange(aOther.FAddress, nullptr)), FDLL(aOther.FDLL) {}
    WinBioPtr& operator=(WinBioPtr&& aOther) noexcept {
        if (this != &aOther) {
            reset();
            FAddress = std::exchange(aOther.FAddress, nullptr);
            FDLL = aOther.FDLL;
        }
        return *this;
    }
    WinBioPtr(const WinBioPtr&) = delete;
    WinBioPtr& operator=(const WinBioPtr&) = delete;

    [[nodiscard]] T* get() const noexcept { return FAddress; }
    explicit operator bool() const noexcept { return FAddress != nullptr; }

    template <class U = T>
    requires(!std::is_void_v<U>) U* operator->() const noexcept { return FAddress; }
    template <class U = T>
    requires(!std::is_void_v<U>) U& operator*() const noexcept { return *FAddress; }
    template <class U = T>
    requires(!std::is_void_v<U>) U& operator[](std::size_t aIndex) const noexcept {
        return FAddress[aIndex];
    }

    // Gives up ownership without releasing.
    [[nodiscard]] T* release() noexcept { return std::exchange(FAddress, nullptr); }

    void reset(T* aAddress = nullptr) noexcept {
        T* old = std::exchange(FAddress, aAddress);
        if (old != nullptr) {
            FreeWinBioMemory(const_cast<std::remove_cv_t<T>*>(old), FDLL);
        }
    }

    T** put() noexcept {
        reset();
        return &FAddress;
    }

private:
    T* FAddress = nullptr;
    TzevBiometrics_WinBio_DLL* FDLL = nullptr;
};

}  // namespace zev
