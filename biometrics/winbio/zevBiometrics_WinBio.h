// The run-time binding to the biometric framework's client library: one object that loads the
// library on first use, resolves its functions by name once, and forwards each call.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include <zevBiometrics/platform/module_loader.h>
#include <zevBiometrics/platform/vcl.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Api.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>

namespace zev {

// "%s" is the library's name.
inline constexpr const char* kErrorLoadingDLL = "Error loading DLL - \"%s\"";
// "%s" is the framework function's name.
inline constexpr const char* kEntryPointNotFound = "Entry Point not found - \"%s\"";
// The library the shared instance loads, unless kWinBioDLLSetting names another.
inline constexpr const char* kWinBioDLLName = "winbio.dll";
// The environment setting that names, by full path, the library the shared instance loads
// instead of kWinBioDLLName: a recorder in front of the real framework, say, without touching
// the system folder. Read once, when the shared instance is created.
inline constexpr const char* kWinBioDLLSetting = "ZEVBIO_WINBIO_DLL";
// A framework call after the shared instance has gone at the program's exit.
inline constexpr const char* kWinBioDLLReleased =
    "The biometric framework binding was released at program exit";

// Loads the library named by SetDLLName when a wrapper is first called (raising Exception with
// kErrorLoadingDLL if it cannot, and trying again on the next call), then resolves every entry;
// a wrapper whose function the library lacks raises Exception with kEntryPointNotFound. The
// wrappers hand back the framework's status unchanged. Once loaded, the library stays loaded
// until the object is destroyed. Any number of threads may make the first call at once: the
// library is loaded once, under a lock that the wrappers never take once it is loaded.
class TzevBiometrics_WinBio_DLL : public TObject {
public:
    TzevBiometrics_WinBio_DLL() = default;
    ~TzevBiometrics_WinBio_DLL() override;
    TzevBiometrics_WinBio_DLL(const TzevBiometrics_WinBio_DLL&) = delete;
    TzevBiometrics_WinBio_DLL& operator=(const TzevBiometrics_WinBio_DLL&) = delete;

    // Takes effect only while nothing is loaded.
    void SetDLLName(const std::string& aDLLName);
    // Whether the library is loaded.
    [[nodiscard]] bool GetLoadedDLL() const noexcept {
        return FDLL.load(std::memory_order_acquire) != 0;
    }

    //@{
    // The framework's function of the same name with the WinBio prefix, called on the calling
    // thread with the arguments unchanged; its status is handed back unchanged. Raises Exception
    // with kErrorLoadingDLL when the library cannot be loaded and with kEntryPointNotFound when it
    // lacks the function. Blocks exactly as the framework's function does.
    HRESULT EnumServiceProviders(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_BSP_SCHEMA** BspSchemaArray,
                                 SIZE_T* BspCount) {
        return Entry<WinBioFunction::WinBioEnumServiceProviders>()(Factor, BspSchemaArray,
                                                                   BspCount);
    }
    HRESULT EnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                               SIZE_T* UnitCount) {
        return Entry<WinBioFunction::WinBioEnumBiometricUnits>()(Factor, UnitSchemaArray,
                                                                 UnitCount);
    }
    HRESULT EnumDatabases(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_STORAGE_SCHEMA** StorageSchemaArray,
                          SIZE_T* StorageCount) {
        return Entry<WinBioFunction::WinBioEnumDatabases>()(Factor, StorageSchemaArray,
                                                            StorageCount);
    }
    HRESULT AsyncOpenFramework(WINBIO_ASYNC_NOTIFICATION_METHOD NotificationMethod,
                               HWND TargetWindow, UINT MessageCode,
                               PWINBIO_ASYNC_COMPLETION_CALLBACK CallbackRoutine, PVOID UserData,
                               BOOL AsynchronousOpen, WINBIO_FRAMEWORK_HANDLE* FrameworkHandle) {
        return Entry<WinBioFunction::WinBioAsyncOpenFramework>()(
            NotificationMethod, TargetWindow, MessageCode, CallbackRoutine, UserData,
            AsynchronousOpen, FrameworkHandle);
    }
    HRESULT CloseFramework(WINBIO_FRAMEWORK_HANDLE FrameworkHandle) {
        return Entry<WinBioFunction::WinBioCloseFramework>()(FrameworkHandle);
    }
    HRESULT AsyncEnumServiceProviders(WINBIO_FRAMEWORK_HANDLE FrameworkHandle,
                                      WINBIO_BIOMETRIC_TYPE Factor) {
        return Entry<WinBioFunction::WinBioAsyncEnumServiceProviders>()(FrameworkHandle, Factor);
    }
    HRESULT AsyncEnumBiometricUnits(WINBIO_FRAMEWORK_HANDLE FrameworkHandle,
                                    WINBIO_BIOMETRIC_TYPE Factor) {
        return Entry<WinBioFunction::WinBioAsyncEnumBiometricUnits>()(FrameworkHandle, Factor);
    }
    HRESULT AsyncEnumDatabases(WINBIO_FRAMEWORK_HANDLE FrameworkHandle,
                               WINBIO_BIOMETRIC_TYPE Factor) {
        return Entry<WinBioFunction::WinBioAsyncEnumDatabases>()(FrameworkHandle, Factor);
    }
    HRESULT AsyncMonitorFrameworkChanges(WINBIO_FRAMEWORK_HANDLE FrameworkHandle,
                                         WINBIO_FRAMEWORK_CHANGE_TYPE ChangeTypes) {
        return Entry<WinBioFunction::WinBioAsyncMonitorFrameworkChanges>()(FrameworkHandle,
                                                                           ChangeTypes);
    }
    // Any pool but WINBIO_POOL_PRIVATE goes to the framework as WINBIO_POOL_SYSTEM. An empty
    // UnitArray goes as null; UnitCount goes as given.
    HRESULT OpenSession(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_POOL_TYPE PoolType,
                        WINBIO_SESSION_FLAGS Flags, const WINBIO_UNIT_ID_ARRAY& UnitArray,
                        SIZE_T UnitCount, GUID* DatabaseId, WINBIO_SESSION_HANDLE* SessionHandle) {
        return Entry<WinBioFunction::WinBioOpenSession>()(Factor, NormalizedPool(PoolType), Flags,
                                                          UnitArrayArgument(UnitArray), UnitCount,
                                                          DatabaseId, SessionHandle);
    }
    // Pool and unit array as for OpenSession.
    HRESULT AsyncOpenSession(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_POOL_TYPE PoolType,
                             WINBIO_SESSION_FLAGS Flags, const WINBIO_UNIT_ID_ARRAY& UnitArray,
                             SIZE_T UnitCount, GUID* DatabaseId,
                             WINBIO_ASYNC_NOTIFICATION_METHOD NotificationMethod, HWND TargetWindow,
                             UINT MessageCode, PWINBIO_ASYNC_COMPLETION_CALLBACK CallbackRoutine,
                             PVOID UserData, BOOL AsynchronousOpen,
                             WINBIO_SESSION_HANDLE* SessionHandle) {
        return Entry<WinBioFunction::WinBioAsyncOpenSession>()(
            Factor, NormalizedPool(PoolType), Flags, UnitArrayArgument(UnitArray), UnitCount,
            DatabaseId, NotificationMethod, TargetWindow, MessageCode, CallbackRoutine, UserData,
            AsynchronousOpen, SessionHandle);
    }
    HRESULT CloseSession(WINBIO_SESSION_HANDLE SessionHandle) {
        return Entry<WinBioFunction::WinBioCloseSession>()(SessionHandle);
    }
    HRESULT Verify(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_IDENTITY* Identity,
                   WINBIO_BIOMETRIC_SUBTYPE SubFactor, WINBIO_UNIT_ID* UnitId, BOOLEAN* Match,
                   WINBIO_REJECT_DETAIL* RejectDetail) {
        return Entry<WinBioFunction::WinBioVerify>()(SessionHandle, Identity, SubFactor, UnitId,
                                                     Match, RejectDetail);
    }
    HRESULT VerifyWithCallback(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_IDENTITY* Identity,
                               WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                               PWINBIO_VERIFY_CALLBACK VerifyCallback,
                               PVOID VerifyCallbackContext) {
        return Entry<WinBioFunction::WinBioVerifyWithCallback>()(
            SessionHandle, Identity, SubFactor, VerifyCallback, VerifyCallbackContext);
    }
    HRESULT Identify(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID* UnitId,
                     WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                     WINBIO_REJECT_DETAIL* RejectDetail) {
        return Entry<WinBioFunction::WinBioIdentify>()(SessionHandle, UnitId, Identity, SubFactor,
                                                       RejectDetail);
    }
    HRESULT IdentifyWithCallback(WINBIO_SESSION_HANDLE SessionHandle,
                                 PWINBIO_IDENTIFY_CALLBACK IdentifyCallback,
                                 PVOID IdentifyCallbackContext) {
        return Entry<WinBioFunction::WinBioIdentifyWithCallback>()(SessionHandle, IdentifyCallback,
                                                                   IdentifyCallbackContext);
    }
    HRESULT Wait(WINBIO_SESSION_HANDLE SessionHandle) {
        return Entry<WinBioFunction::WinBioWait>()(SessionHandle);
    }
    HRESULT Cancel(WINBIO_SESSION_HANDLE SessionHandle) {
        return Entry<WinBioFunction::WinBioCancel>()(SessionHandle);
    }
    HRESULT LocateSensor(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID* UnitId) {
        return Entry<WinBioFunction::WinBioLocateSensor>()(SessionHandle, UnitId);
    }
    HRESULT LocateSensorWithCallback(WINBIO_SESSION_HANDLE SessionHandle,
                                     PWINBIO_LOCATE_SENSOR_CALLBACK LocateCallback,
                                     PVOID LocateCallbackContext) {
        return Entry<WinBioFunction::WinBioLocateSensorWithCallback>()(
            SessionHandle, LocateCallback, LocateCallbackContext);
    }
    HRESULT EnrollBegin(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                        WINBIO_UNIT_ID UnitId) {
        return Entry<WinBioFunction::WinBioEnrollBegin>()(SessionHandle, SubFactor, UnitId);
    }
    HRESULT EnrollSelect(WINBIO_SESSION_HANDLE SessionHandle, ULONGLONG SelectorValue) {
        return Entry<WinBioFunction::WinBioEnrollSelect>()(SessionHandle, SelectorValue);
    }
    HRESULT EnrollCapture(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_REJECT_DETAIL* RejectDetail) {
        return Entry<WinBioFunction::WinBioEnrollCapture>()(SessionHandle, RejectDetail);
    }
    // WinBioEnrollCaptureWithCallback.
    HRESULT CaptureWithCallback(WINBIO_SESSION_HANDLE SessionHandle,
                                PWINBIO_ENROLL_CAPTURE_CALLBACK EnrollCallback,
                                PVOID EnrollCallbackContext) {
        return Entry<WinBioFunction::WinBioEnrollCaptureWithCallback>()(
            SessionHandle, EnrollCallback, EnrollCallbackContext);
    }
    HRESULT EnrollCommit(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_IDENTITY* Identity,
                         BOOLEAN* IsNewTemplate) {
        return Entry<WinBioFunction::WinBioEnrollCommit>()(SessionHandle, Identity, IsNewTemplate);
    }
    HRESULT EnrollDiscard(WINBIO_SESSION_HANDLE SessionHandle) {
        return Entry<WinBioFunction::WinBioEnrollDiscard>()(SessionHandle);
    }
    HRESULT EnumEnrollments(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId,
                            WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE** SubFactorArray,
                            SIZE_T* SubFactorCount) {
        return Entry<WinBioFunction::WinBioEnumEnrollments>()(SessionHandle, UnitId, Identity,
                                                              SubFactorArray, SubFactorCount);
    }
    HRESULT RegisterEventMonitor(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_EVENT_TYPE EventMask,
                                 PWINBIO_EVENT_CALLBACK EventCallback, PVOID EventCallbackContext) {
        return Entry<WinBioFunction::WinBioRegisterEventMonitor>()(
            SessionHandle, EventMask, EventCallback, EventCallbackContext);
    }
    HRESULT UnregisterEventMonitor(WINBIO_SESSION_HANDLE SessionHandle) {
        return Entry<WinBioFunction::WinBioUnregisterEventMonitor>()(SessionHandle);
    }
    HRESULT MonitorPresence(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId) {
        return Entry<WinBioFunction::WinBioMonitorPresence>()(SessionHandle, UnitId);
    }
    HRESULT CaptureSample(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_BIR_PURPOSE Purpose,
                          WINBIO_BIR_DATA_FLAGS Flags, WINBIO_UNIT_ID* UnitId, PWINBIO_BIR* Sample,
                          SIZE_T* SampleSize, WINBIO_REJECT_DETAIL* RejectDetail) {
        return Entry<WinBioFunction::WinBioCaptureSample>()(SessionHandle, Purpose, Flags, UnitId,
                                                            Sample, SampleSize, RejectDetail);
    }
    // WinBioCaptureSampleWithCallback.
    HRESULT SampleWithCallback(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_BIR_PURPOSE Purpose,
                               WINBIO_BIR_DATA_FLAGS Flags,
                               PWINBIO_CAPTURE_CALLBACK CaptureCallback,
                               PVOID CaptureCallbackContext) {
        return Entry<WinBioFunction::WinBioCaptureSampleWithCallback>()(
            SessionHandle, Purpose, Flags, CaptureCallback, CaptureCallbackContext);
    }
    HRESULT DeleteTemplate(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId,
                           WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE SubFactor) {
        return Entry<WinBioFunction::WinBioDeleteTemplate>()(SessionHandle, UnitId, Identity,
                                                             SubFactor);
    }
    HRESULT LockUnit(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId) {
        return Entry<WinBioFunction::WinBioLockUnit>()(SessionHandle, UnitId);
    }
    HRESULT UnlockUnit(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId) {
        return Entry<WinBioFunction::WinBioUnlockUnit>()(SessionHandle, UnitId);
    }
    HRESULT ControlUnit(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId,
                        WINBIO_COMPONENT Component, ULONG ControlCode, PUCHAR SendBuffer,
                        SIZE_T SendBufferSize, PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize,
                        SIZE_T* ReceiveDataSize, ULONG* OperationStatus) {
        return Entry<WinBioFunction::WinBioControlUnit>()(
            SessionHandle, UnitId, Component, ControlCode, SendBuffer, SendBufferSize,
            ReceiveBuffer, ReceiveBufferSize, ReceiveDataSize, OperationStatus);
    }
    HRESULT ControlUnitPrivileged(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId,
                                  WINBIO_COMPONENT Component, ULONG ControlCode, PUCHAR SendBuffer,
                                  SIZE_T SendBufferSize, PUCHAR ReceiveBuffer,
                                  SIZE_T ReceiveBufferSize, SIZE_T* ReceiveDataSize,
                                  ULONG* OperationStatus) {
        return Entry<WinBioFunction::WinBioControlUnitPrivileged>()(
            SessionHandle, UnitId, Component, ControlCode, SendBuffer, SendBufferSize,
            ReceiveBuffer, ReceiveBufferSize, ReceiveDataSize, OperationStatus);
    }
    HRESULT GetProperty(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_PROPERTY_TYPE PropertyType,
                        WINBIO_PROPERTY_ID PropertyId, WINBIO_UNIT_ID UnitId,
                        WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                        PVOID* PropertyBuffer, SIZE_T* PropertyBufferSize) {
        return Entry<WinBioFunction::WinBioGetProperty>()(SessionHandle, PropertyType, PropertyId,
                                                          UnitId, Identity, SubFactor,
                                                          PropertyBuffer, PropertyBufferSize);
    }
    HRESULT SetProperty(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_PROPERTY_TYPE PropertyType,
                        WINBIO_PROPERTY_ID PropertyId, WINBIO_UNIT_ID UnitId,
                        WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                        PVOID PropertyBuffer, SIZE_T PropertyBufferSize) {
        return Entry<WinBioFunction::WinBioSetProperty>()(SessionHandle, PropertyType, PropertyId,
                                                          UnitId, Identity, SubFactor,
                                                          PropertyBuffer, PropertyBufferSize);
    }
    // Address: memory that the framework returned.
    HRESULT Free(PVOID Address) { return Entry<WinBioFunction::WinBioFree>()(Address); }
    HRESULT SetCredential(WINBIO_CREDENTIAL_TYPE Type, PUCHAR Credential, SIZE_T CredentialSize,
                          WINBIO_CREDENTIAL_FORMAT Format) {
        return Entry<WinBioFunction::WinBioSetCredential>()(Type, Credential, CredentialSize,
                                                            Format);
    }
    // The identity travels by value, as the framework declares it.
    HRESULT RemoveCredential(WINBIO_IDENTITY Identity, WINBIO_CREDENTIAL_TYPE Type) {
        return Entry<WinBioFunction::WinBioRemoveCredential>()(Identity, Type);
    }
    HRESULT RemoveAllCredentials() { return Entry<WinBioFunction::WinBioRemoveAllCredentials>()(); }
    HRESULT RemoveAllDomainCredentials() {
        return Entry<WinBioFunction::WinBioRemoveAllDomainCredentials>()();
    }
    // The identity travels by value, as the framework declares it.
    HRESULT GetCredentialState(WINBIO_IDENTITY Identity, WINBIO_CREDENTIAL_TYPE Type,
                               WINBIO_CREDENTIAL_STATE* CredentialState) {
        return Entry<WinBioFunction::WinBioGetCredentialState>()(Identity, Type, CredentialState);
    }
    HRESULT LogonIdentifiedUser(WINBIO_SESSION_HANDLE SessionHandle) {
        return Entry<WinBioFunction::WinBioLogonIdentifiedUser>()(SessionHandle);
    }
    // WinBioGetEnrolledFactors.
    HRESULT EnrolledFactors(WINBIO_IDENTITY* AccountOwner, WINBIO_BIOMETRIC_TYPE* EnrolledFactors) {
        return Entry<WinBioFunction::WinBioGetEnrolledFactors>()(AccountOwner, EnrolledFactors);
    }
    void GetEnabledSetting(BOOLEAN* Value, PWINBIO_SETTING_SOURCE_TYPE Source) {
        Entry<WinBioFunction::WinBioGetEnabledSetting>()(Value, Source);
    }
    void GetLogonSetting(BOOLEAN* Value, PWINBIO_SETTING_SOURCE_TYPE Source) {
        Entry<WinBioFunction::WinBioGetLogonSetting>()(Value, Source);
    }
    // WinBioGetDomainLogonSetting.
    void DomainLogonSetting(BOOLEAN* Value, PWINBIO_SETTING_SOURCE_TYPE Source) {
        Entry<WinBioFunction::WinBioGetDomainLogonSetting>()(Value, Source);
    }
    HRESULT AcquireFocus() { return Entry<WinBioFunction::WinBioAcquireFocus>()(); }
    HRESULT ReleaseFocus() { return Entry<WinBioFunction::WinBioReleaseFocus>()(); }
    //@}

protected:
    // Loads the library and resolves the entries unless that is done; raises when the library
    // cannot be loaded. Any thread; one loads while the others wait.
    void LoadDLL();
    // Looks every entry up by its export name; a missing one stays null. Called under the
    // load's lock, before the handle is published.
    virtual void LoadEntryPoints();

private:
    // Serialises the load and the name; the wrappers' fast path never takes it.
    std::mutex FLoadLock;
    std::string FDLLName;

    // The resolved entries by position in the list; null where the library lacks one. Kept
    // as the generic function-pointer type and cast back to the exact one on use. Written
    // once under FLoadLock, read without it: an acquire load is a plain load on x86 and ARM64.
    std::array<std::atomic<void (*)()>, kWinBioFunctionCount> FEntries{};

protected:
    // The loaded library's handle; 0 while nothing is loaded. FModule owns it.
    std::atomic<std::uintptr_t> FDLL{0};
    // Owns the loaded library; written under FLoadLock only.
    platform::Module FModule;

private:
    // The entry a wrapper calls. Inline, so that a wrapper costs its caller one test beside
    // the call itself: every entry is null until the library is loaded, so the load (or the
    // missing entry's error) is found on the same slow path.
    template <WinBioFunction F>
    WinBioFunctionType<F> Entry() {
        void (*entry)() = FEntries[WinBioFunctionIndex(F)].load(std::memory_order_acquire);
        if (entry == nullptr) [[unlikely]] {
            entry = LoadEntry(F);
        }
        return reinterpret_cast<WinBioFunctionType<F>>(entry);
    }
    // Loads the library unless that is done; returns aFunction's entry, or raises when the
    // library cannot be loaded or lacks it.
    void (*LoadEntry(WinBioFunction aFunction))();

    static constexpr WINBIO_POOL_TYPE NormalizedPool(WINBIO_POOL_TYPE aPoolType) noexcept {
        return aPoolType == WINBIO_POOL_PRIVATE ? WINBIO_POOL_PRIVATE : WINBIO_POOL_SYSTEM;
    }
    // The framework reads the array but declares it writable.
    static WINBIO_UNIT_ID* UnitArrayArgument(const WINBIO_UNIT_ID_ARRAY& aUnitArray) noexcept {
        return aUnitArray.empty() ? nullptr : const_cast<WINBIO_UNIT_ID*>(aUnitArray.data());
    }
};

// The one shared binding, created with the name kWinBioDLLName by the first call; it does not
// load the library. It lives until the program ends: during the program's exit, once static
// objects are being destroyed, it may already be gone, and the result is then null.
TzevBiometrics_WinBio_DLL* GetWinBioDLL();

namespace detail {
// The shared binding while it lives, null before the first GetWinBioDLL and once it has gone
// at exit. Constant-initialised and trivially destroyed: readable at any point of the exit.
extern constinit std::atomic<TzevBiometrics_WinBio_DLL*> g_sharedWinBioDLL;
// SharedWinBioDLL when the binding is not there: creates it, or raises once it has gone.
TzevBiometrics_WinBio_DLL& SharedWinBioDLLSlow();
}  // namespace detail

// The shared binding for a call into the framework; raises Exception with kWinBioDLLReleased
// once it has gone at the program's exit (the service then ends the process's sessions).
// Inline: one load beside the call once the binding exists.
inline TzevBiometrics_WinBio_DLL& SharedWinBioDLL() {
    TzevBiometrics_WinBio_DLL* binding = detail::g_sharedWinBioDLL.load(std::memory_order_acquire);
    if (binding != nullptr) [[likely]] {
        return *binding;
    }
    return detail::SharedWinBioDLLSlow();
}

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
    //@{
    // Holds aAddress (nothing by default), released through aDLL (the shared binding when null).
    WinBioPtr() noexcept = default;
    explicit WinBioPtr(T* aAddress, TzevBiometrics_WinBio_DLL* aDLL = nullptr) noexcept
        : FAddress(aAddress), FDLL(aDLL) {}
    explicit WinBioPtr(TzevBiometrics_WinBio_DLL* aDLL) noexcept : FDLL(aDLL) {}
    //@}
    ~WinBioPtr() { reset(); }

    //@{
    // Takes aOther's block; aOther holds nothing afterwards.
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
    //@}
    WinBioPtr(const WinBioPtr&) = delete;
    WinBioPtr& operator=(const WinBioPtr&) = delete;

    //@{
    // The block held (get, operator->, operator*, operator[] for arrays), and whether there is one.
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

    //@}
    // Gives up ownership without releasing.
    [[nodiscard]] T* release() noexcept { return std::exchange(FAddress, nullptr); }

    // Releases the block held (never raises) and holds aAddress instead.
    void reset(T* aAddress = nullptr) noexcept {
        T* old = std::exchange(FAddress, aAddress);
        if (old != nullptr) {
            FreeWinBioMemory(const_cast<std::remove_cv_t<T>*>(old), FDLL);
        }
    }

    // Releases the block held and hands out the cell for the framework to fill.
    T** put() noexcept {
        reset();
        return &FAddress;
    }

private:
    T* FAddress = nullptr;
    TzevBiometrics_WinBio_DLL* FDLL = nullptr;
};

}  // namespace zev
