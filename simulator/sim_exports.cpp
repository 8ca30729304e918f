// The exports of the simulated winbio.dll: the framework's functions with their exact
// signatures, and WinBioSimCommand/WinBioSimQuery for scripting the sensor in process.
// Every export catches everything: no exception crosses into a C caller.
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include <zevBiometrics/platform/module_loader.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Api.h>
#include "simulator/sim_service.h"

#ifndef ZEV_SIM_EXPORT
#define ZEV_SIM_EXPORT
#endif
// Runs when the library is finalized: at the process's end, after its exit handlers.
#if defined(__GNUC__)
#define ZEV_SIM_FINALIZER __attribute__((destructor))
#else
#define ZEV_SIM_FINALIZER
#endif

using namespace zev;  // NOLINT: the framework's names, as a C client spells them

namespace {

// The service of this process. Where the loader lock holds (Windows) it is made once and never
// destroyed: its destructor, which waits for its threads, cannot run while the library unloads
// or the process exits there. Elsewhere it lives from the start until the library's own
// finalizer (EndService), which runs after every atexit handler and static destructor of the
// program, so that these are answered too; a forked child gets a service of its own.
std::mutex serviceMutex;                      // guards what follows; held through a start
std::atomic<sim::Service*> service{nullptr};  // set once made
// The environment as the library found it at load: the program may change its own once the
// library has loaded, while the service is still starting on a thread of its own.
const sim::ServiceOptions* optionsAtLoad = nullptr;
std::thread* startThread = nullptr;          // the start at load, joined by EndService
WINBIO_SESSION_HANDLE childFirstHandle = 1;  // in a forked child: beyond the parent's handles
bool forkedChild = false;
// EndService has run: a service made after it (for a late caller) takes neither the control
// socket nor the camera, which the ending one may still hold while it goes.
bool serviceEnded = false;
// In a forked child, the parent's service and start thread: kept (their threads are not there
// to end, their locks may be held), and known to be kept rather than lost.
sim::Service* parentsService = nullptr;
std::thread* parentsStart = nullptr;

sim::ServiceOptions Options() {
    if (optionsAtLoad == nullptr) {
        optionsAtLoad = new sim::ServiceOptions(sim::OptionsFromEnvironment());
    }
    sim::ServiceOptions options = *optionsAtLoad;
    if (forkedChild) {
        // The control socket stays the parent's: the child's service takes no name of it.
        options.socketPath.clear();
        options.firstHandle = childFirstHandle;
    }
    if (serviceEnded) {
        options.socketPath.clear();
        options.cameraPath.clear();
    }
    return options;
}

sim::Service& Sim() {
    if (platform::Module::LoadRunsUnderLoaderLock()) {
        static sim::Service& pinned = *[] {
            static const char anchor = 0;
            platform::Module::PinModuleOf(&anchor);
            return new sim::Service(sim::OptionsFromEnvironment());
        }();
        return pinned;
    }
    if (sim::Service* made = service.load(std::memory_order_acquire)) {
        return *made;
    }
    const std::lock_guard lock(serviceMutex);
    if (sim::Service* made = service.load(std::memory_order_relaxed)) {
        return *made;
    }
    // Made anew after EndService only for another library's finalizer, which is still answered.
    auto* made = new sim::Service(Options());
    service.store(made, std::memory_order_release);
    return *made;
}

void Start() noexcept {
    try {
        (void)Sim();
    } catch (...) {
        // started again by the first call, which then reports the failure
    }
}

// A fork waits for a start under way (the lock is held through it), so the child never
// inherits half a service.
void BeforeFork() {
    serviceMutex.lock();
    if (sim::Service* made = service.load(std::memory_order_relaxed)) {
        made->HoldForFork();
    }
}

void AfterForkInParent() {
    if (sim::Service* made = service.load(std::memory_order_relaxed)) {
        made->ReleaseAfterFork();
    }
    serviceMutex.unlock();
}

// The child has the forking thread only: the parent's service, its threads gone, is left
// untouched (neither used nor destroyed, so nothing of the parent's socket or files changes),
// and the child's first call starts one of its own.
void AfterForkInChild() {
    if (sim::Service* parents = service.load(std::memory_order_relaxed)) {
        childFirstHandle = parents->NextHandleInChild();
        parentsService = parents;
    }
    service.store(nullptr, std::memory_order_relaxed);
    parentsStart = startThread;  // the parent's thread, not the child's to join
    startThread = nullptr;
    forkedChild = true;
    serviceMutex.unlock();
}

// The script runs and the control socket opens when the library is loaded, on a thread of
// its own, so that the load costs a program no more than its libraries: a call that comes
// first waits for that start (or makes it itself, should the thread not be there). Under the
// loader lock files, the registry and waits have no place anyway. The library is pinned
// before that thread exists, so it never runs in a library that has gone.
const class StartAtLoad {
public:
    StartAtLoad() {
        static const char anchor = 0;
        platform::Module::PinModuleOf(&anchor);
        try {
            const bool underLoaderLock = platform::Module::LoadRunsUnderLoaderLock();
            if (underLoaderLock) {
                std::thread(Start).detach();
                return;
            }
            platform::Module::AtFork(BeforeFork, AfterForkInParent, AfterForkInChild);
            const std::lock_guard lock(serviceMutex);
            (void)Options();
            startThread = new std::thread(Start);
        } catch (...) {
            // started by the first call
        }
    }
} startAtLoad;

// The library's finalizer: after the program's atexit handlers and static destructors (the
// system runs the finalizers of its libraries last), so the service answered those; it then
// ends as a service ends, its writes finished and its file locks released.
ZEV_SIM_FINALIZER void EndService() {
    if (platform::Module::LoadRunsUnderLoaderLock()) {
        return;
    }
    // The start runs to its end first: what it makes is then torn down in order.
    std::thread* start = nullptr;
    {
        const std::lock_guard lock(serviceMutex);
        start = startThread;
        startThread = nullptr;
    }
    if (start != nullptr) {
        if (start->joinable()) {
            start->join();
        }
        delete start;
    }
    sim::Service* made = nullptr;
    {
        const std::lock_guard lock(serviceMutex);
        serviceEnded = true;
        made = service.exchange(nullptr);
    }
    delete made;
}

template <class F>
HRESULT Guard(const char* function, F&& body) noexcept {
    try {
        // The definitions below are SimServed_<Name>; FAIL names the export.
        constexpr std::string_view kServed = "SimServed_";
        if (std::string_view(function).substr(0, kServed.size()) == kServed) {
            function += kServed.size();
        }
        if (const auto fault = Sim().TakeFault(function)) {
            return *fault;
        }
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace

// The framework's functions are defined here as SimServed_<Name>, not exported: the exports
// of sim_replay_exports.cpp answer from a replayed trace or call these.
#pragma push_macro("ZEV_SIM_EXPORT")
#undef ZEV_SIM_EXPORT
#define ZEV_SIM_EXPORT
#include "zev_sim_served_names.h"

extern "C" {

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioEnumServiceProviders(WINBIO_BIOMETRIC_TYPE Factor,
                                                             WINBIO_BSP_SCHEMA** BspSchemaArray,
                                                             SIZE_T* BspCount) {
    return Guard(__func__,
                 [&] { return Sim().EnumServiceProviders(Factor, BspSchemaArray, BspCount); });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor,
                                                           WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                                                           SIZE_T* UnitCount) {
    return Guard(__func__,
                 [&] { return Sim().EnumBiometricUnits(Factor, UnitSchemaArray, UnitCount); });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioEnumDatabases(WINBIO_BIOMETRIC_TYPE Factor,
                                                      WINBIO_STORAGE_SCHEMA** StorageSchemaArray,
                                                      SIZE_T* StorageCount) {
    return Guard(__func__,
                 [&] { return Sim().EnumDatabases(Factor, StorageSchemaArray, StorageCount); });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioAsyncOpenFramework(
    WINBIO_ASYNC_NOTIFICATION_METHOD NotificationMethod, HWND TargetWindow, UINT MessageCode,
    PWINBIO_ASYNC_COMPLETION_CALLBACK CallbackRoutine, PVOID UserData, BOOL AsynchronousOpen,
    WINBIO_FRAMEWORK_HANDLE* FrameworkHandle) {
    return Guard(__func__, [&] {
        return Sim().AsyncOpenFramework(NotificationMethod, TargetWindow, MessageCode,
                                        CallbackRoutine, UserData, AsynchronousOpen,
                                        FrameworkHandle);
    });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioCloseFramework(WINBIO_FRAMEWORK_HANDLE FrameworkHandle) {
    return Guard(__func__, [&] { return Sim().CloseFramework(FrameworkHandle); });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioAsyncEnumServiceProviders(
    WINBIO_FRAMEWORK_HANDLE FrameworkHandle, WINBIO_BIOMETRIC_TYPE Factor) {
    return Guard(__func__, [&] {
        return Sim().AsyncEnum(FrameworkHandle, WINBIO_OPERATION_ENUM_SERVICE_PROVIDERS, Factor);
    });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioAsyncEnumBiometricUnits(
    WINBIO_FRAMEWORK_HANDLE FrameworkHandle, WINBIO_BIOMETRIC_TYPE Factor) {
    return Guard(__func__, [&] {
        return Sim().AsyncEnum(FrameworkHandle, WINBIO_OPERATION_ENUM_BIOMETRIC_UNITS, Factor);
    });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioAsyncEnumDatabases(WINBIO_FRAMEWORK_HANDLE FrameworkHandle,
                                                           WINBIO_BIOMETRIC_TYPE Factor) {
    return Guard(__func__, [&] {
        return Sim().AsyncEnum(FrameworkHandle, WINBIO_OPERATION_ENUM_DATABASES, Factor);
    });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioAsyncMonitorFrameworkChanges(
    WINBIO_FRAMEWORK_HANDLE FrameworkHandle, WINBIO_FRAMEWORK_CHANGE_TYPE ChangeTypes) {
    return Guard(__func__,
                 [&] { return Sim().AsyncMonitorFrameworkChanges(FrameworkHandle, ChangeTypes); });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioOpenSession(WINBIO_BIOMETRIC_TYPE Factor,
                                                    WINBIO_POOL_TYPE PoolType,
                                                    WINBIO_SESSION_FLAGS Flags,
                                                    WINBIO_UNIT_ID* UnitArray, SIZE_T UnitCount,
                                                    GUID* DatabaseId,
                                                    WINBIO_SESSION_HANDLE* SessionHandle) {
    return Guard(__func__, [&] {
        return Sim().OpenSession(false, Factor, PoolType, Flags, UnitArray, UnitCount, DatabaseId,
                                 WINBIO_ASYNC_NOTIFY_NONE, nullptr, nullptr, 0, SessionHandle);
    });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioAsyncOpenSession(
    WINBIO_BIOMETRIC_TYPE Factor, WINBIO_POOL_TYPE PoolType, WINBIO_SESSION_FLAGS Flags,
    WINBIO_UNIT_ID* UnitArray, SIZE_T UnitCount, GUID* DatabaseId,
    WINBIO_ASYNC_NOTIFICATION_METHOD NotificationMethod, HWND TargetWindow, UINT MessageCode,
    PWINBIO_ASYNC_COMPLETION_CALLBACK CallbackRoutine, PVOID UserData, BOOL AsynchronousOpen,
    WINBIO_SESSION_HANDLE* SessionHandle) {
    (void)TargetWindow;
    (void)MessageCode;
    return Guard(__func__, [&] {
        return Sim().OpenSession(true, Factor, PoolType, Flags, UnitArray, UnitCount, DatabaseId,
                                 NotificationMethod, CallbackRoutine, UserData, AsynchronousOpen,
                                 SessionHandle);
    });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioCloseSession(WINBIO_SESSION_HANDLE SessionHandle) {
    return Guard(__func__, [&] { return Sim().CloseSession(SessionHandle); });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioVerify(WINBIO_SESSION_HANDLE SessionHandle,
                                               WINBIO_IDENTITY* Identity,
                                               WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                               WINBIO_UNIT_ID* UnitId, BOOLEAN* Match,
                                               WINBIO_REJECT_DETAIL* RejectDetail) {
    return Guard(__func__, [&] {
        return Sim().Verify(SessionHandle, Identity, SubFactor, UnitId, Match, RejectDetail);
    });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioVerifyWithCallback(WINBIO_SESSION_HANDLE SessionHandle,
                                                           WINBIO_IDENTITY* Identity,
                                                           WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                                           PWINBIO_VERIFY_CALLBACK VerifyCallback,
                                                           PVOID VerifyCallbackContext) {
    return Guard(__func__, [&] {
        if (VerifyCallback == nullptr) {
            return E_POINTER;
        }
        return Sim().Verify(SessionHandle, Identity, SubFactor, nullptr, nullptr, nullptr,
                            VerifyCallback, VerifyCallbackContext);
    });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioIdentify(WINBIO_SESSION_HANDLE SessionHandle,
                                                 WINBIO_UNIT_ID* UnitId, WINBIO_IDENTITY* Identity,
                                                 WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                                                 WINBIO_REJECT_DETAIL* RejectDetail) {
    return Guard(__func__, [&] {
        return Sim().Identify(SessionHandle, UnitId, Identity, SubFactor, RejectDetail);
    });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioIdentifyWithCallback(
    WINBIO_SESSION_HANDLE SessionHandle, PWINBIO_IDENTIFY_CALLBACK IdentifyCallback,
    PVOID IdentifyCallbackContext) {
    return Guard(__func__, [&] {
        if (IdentifyCallback == nullptr) {
            return E_POINTER;
        }
        return Sim().Identify(SessionHandle, nullptr, nullptr, nullptr, nullptr, IdentifyCallback,
                              IdentifyCallbackContext);
    });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioWait(WINBIO_SESSION_HANDLE SessionHandle) {
    return Guard(__func__, [&] { return Sim().Wait(SessionHandle); });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioCancel(WINBIO_SESSION_HANDLE SessionHandle) {
    return Guard(__func__, [&] { return Sim().Cancel(SessionHandle); });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioLocateSensor(WINBIO_SESSION_HANDLE SessionHandle,
                                                     WINBIO_UNIT_ID* UnitId) {
    return Guard(__func__, [&] { return Sim().LocateSensor(SessionHandle, UnitId); });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioLocateSensorWithCallback(
    WINBIO_SESSION_HANDLE SessionHandle, PWINBIO_LOCATE_SENSOR_CALLBACK LocateCallback,
    PVOID LocateCallbackContext) {
    return Guard(__func__, [&] {
        if (LocateCallback == nullptr) {
            return E_POINTER;
        }
        return Sim().LocateSensor(SessionHandle, nullptr, LocateCallback, LocateCallbackContext);
    });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioEnrollBegin(WINBIO_SESSION_HANDLE SessionHandle,
                                                    WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                                    WINBIO_UNIT_ID UnitId) {
    return Guard(__func__, [&] { return Sim().EnrollBegin(SessionHandle, SubFactor, UnitId); });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioEnrollSelect(WINBIO_SESSION_HANDLE SessionHandle,
                                                     ULONGLONG SelectorValue) {
    (void)SessionHandle;
    (void)SelectorValue;
    return Guard(__func__, [] { return E_NOTIMPL; });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioEnrollCapture(WINBIO_SESSION_HANDLE SessionHandle,
                                                      WINBIO_REJECT_DETAIL* RejectDetail) {
    return Guard(__func__, [&] { return Sim().EnrollCapture(SessionHandle, RejectDetail); });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioEnrollCaptureWithCallback(
    WINBIO_SESSION_HANDLE SessionHandle, PWINBIO_ENROLL_CAPTURE_CALLBACK EnrollCallback,
    PVOID EnrollCallbackContext) {
    return Guard(__func__, [&] {
        if (EnrollCallback == nullptr) {
            return E_POINTER;
        }
        return Sim().EnrollCapture(SessionHandle, nullptr, EnrollCallback, EnrollCallbackContext);
    });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioEnrollCommit(WINBIO_SESSION_HANDLE SessionHandle,
                                                     WINBIO_IDENTITY* Identity,
                                                     BOOLEAN* IsNewTemplate) {
    return Guard(__func__,
                 [&] { return Sim().EnrollCommit(SessionHandle, Identity, IsNewTemplate); });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioEnrollDiscard(WINBIO_SESSION_HANDLE SessionHandle) {
    return Guard(__func__, [&] { return Sim().EnrollDiscard(SessionHandle); });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioEnumEnrollments(WINBIO_SESSION_HANDLE SessionHandle,
                                                        WINBIO_UNIT_ID UnitId,
                                                        WINBIO_IDENTITY* Identity,
                                                        WINBIO_BIOMETRIC_SUBTYPE** SubFactorArray,
                                                        SIZE_T* SubFactorCount) {
    return Guard(__func__, [&] {
        return Sim().EnumEnrollments(SessionHandle, UnitId, Identity, SubFactorArray,
                                     SubFactorCount);
    });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioRegisterEventMonitor(WINBIO_SESSION_HANDLE SessionHandle,
                                                             WINBIO_EVENT_TYPE EventMask,
                                                             PWINBIO_EVENT_CALLBACK EventCallback,
                                                             PVOID EventCallbackContext) {
    return Guard(__func__, [&] {
        return Sim().RegisterEventMonitor(SessionHandle, EventMask, EventCallback,
                                          EventCallbackContext);
    });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI
WinBioUnregisterEventMonitor(WINBIO_SESSION_HANDLE SessionHandle) {
    return Guard(__func__, [&] { return Sim().UnregisterEventMonitor(SessionHandle); });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioMonitorPresence(WINBIO_SESSION_HANDLE SessionHandle,
                                                        WINBIO_UNIT_ID UnitId) {
    return Guard(__func__, [&] { return Sim().MonitorPresence(SessionHandle, UnitId); });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioCaptureSample(WINBIO_SESSION_HANDLE SessionHandle,
                                                      WINBIO_BIR_PURPOSE Purpose,
                                                      WINBIO_BIR_DATA_FLAGS Flags,
                                                      WINBIO_UNIT_ID* UnitId, PWINBIO_BIR* Sample,
                                                      SIZE_T* SampleSize,
                                                      WINBIO_REJECT_DETAIL* RejectDetail) {
    return Guard(__func__, [&] {
        return Sim().CaptureSample(SessionHandle, Purpose, Flags, UnitId, Sample, SampleSize,
                                   RejectDetail);
    });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioCaptureSampleWithCallback(
    WINBIO_SESSION_HANDLE SessionHandle, WINBIO_BIR_PURPOSE Purpose, WINBIO_BIR_DATA_FLAGS Flags,
    PWINBIO_CAPTURE_CALLBACK CaptureCallback, PVOID CaptureCallbackContext) {
    return Guard(__func__, [&] {
        if (CaptureCallback == nullptr) {
            return E_POINTER;
        }
        return Sim().CaptureSample(SessionHandle, Purpose, Flags, nullptr, nullptr, nullptr,
                                   nullptr, CaptureCallback, CaptureCallbackContext);
    });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioDeleteTemplate(WINBIO_SESSION_HANDLE SessionHandle,
                                                       WINBIO_UNIT_ID UnitId,
                                                       WINBIO_IDENTITY* Identity,
                                                       WINBIO_BIOMETRIC_SUBTYPE SubFactor) {
    return Guard(__func__,
                 [&] { return Sim().DeleteTemplate(SessionHandle, UnitId, Identity, SubFactor); });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioLockUnit(WINBIO_SESSION_HANDLE SessionHandle,
                                                 WINBIO_UNIT_ID UnitId) {
    (void)SessionHandle;
    (void)UnitId;
    return Guard(__func__, [] { return E_NOTIMPL; });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioUnlockUnit(WINBIO_SESSION_HANDLE SessionHandle,
                                                   WINBIO_UNIT_ID UnitId) {
    (void)SessionHandle;
    (void)UnitId;
    return Guard(__func__, [] { return E_NOTIMPL; });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioControlUnit(
    WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId, WINBIO_COMPONENT Component,
    ULONG ControlCode, PUCHAR SendBuffer, SIZE_T SendBufferSize, PUCHAR ReceiveBuffer,
    SIZE_T ReceiveBufferSize, SIZE_T* ReceiveDataSize, ULONG* OperationStatus) {
    (void)SessionHandle, (void)UnitId, (void)Component, (void)ControlCode, (void)SendBuffer;
    (void)SendBufferSize, (void)ReceiveBuffer, (void)ReceiveBufferSize, (void)ReceiveDataSize;
    (void)OperationStatus;
    return Guard(__func__, [] { return E_NOTIMPL; });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioControlUnitPrivileged(
    WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId, WINBIO_COMPONENT Component,
    ULONG ControlCode, PUCHAR SendBuffer, SIZE_T SendBufferSize, PUCHAR ReceiveBuffer,
    SIZE_T ReceiveBufferSize, SIZE_T* ReceiveDataSize, ULONG* OperationStatus) {
    (void)SessionHandle, (void)UnitId, (void)Component, (void)ControlCode, (void)SendBuffer;
    (void)SendBufferSize, (void)ReceiveBuffer, (void)ReceiveBufferSize, (void)ReceiveDataSize;
    (void)OperationStatus;
    return Guard(__func__, [] { return E_NOTIMPL; });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioGetProperty(
    WINBIO_SESSION_HANDLE SessionHandle, WINBIO_PROPERTY_TYPE PropertyType,
    WINBIO_PROPERTY_ID PropertyId, WINBIO_UNIT_ID UnitId, WINBIO_IDENTITY* Identity,
    WINBIO_BIOMETRIC_SUBTYPE SubFactor, PVOID* PropertyBuffer, SIZE_T* PropertyBufferSize) {
    (void)Identity;
    (void)SubFactor;
    return Guard(__func__, [&] {
        return Sim().GetProperty(SessionHandle, PropertyType, PropertyId, UnitId, PropertyBuffer,
                                 PropertyBufferSize);
    });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioSetProperty(
    WINBIO_SESSION_HANDLE SessionHandle, WINBIO_PROPERTY_TYPE PropertyType,
    WINBIO_PROPERTY_ID PropertyId, WINBIO_UNIT_ID UnitId, WINBIO_IDENTITY* Identity,
    WINBIO_BIOMETRIC_SUBTYPE SubFactor, PVOID PropertyBuffer, SIZE_T PropertyBufferSize) {
    (void)SessionHandle, (void)PropertyType, (void)PropertyId, (void)UnitId, (void)Identity;
    (void)SubFactor, (void)PropertyBuffer, (void)PropertyBufferSize;
    return Guard(__func__, [] { return E_NOTIMPL; });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioFree(PVOID Address) {
    return Guard(__func__, [&] { return Sim().Free(Address); });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioSetCredential(WINBIO_CREDENTIAL_TYPE Type,
                                                      PUCHAR Credential, SIZE_T CredentialSize,
                                                      WINBIO_CREDENTIAL_FORMAT Format) {
    (void)Type, (void)Credential, (void)CredentialSize, (void)Format;
    return Guard(__func__, [] { return E_NOTIMPL; });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioRemoveCredential(WINBIO_IDENTITY Identity,
                                                         WINBIO_CREDENTIAL_TYPE Type) {
    (void)Identity, (void)Type;
    return Guard(__func__, [] { return E_NOTIMPL; });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioRemoveAllCredentials(void) {
    return Guard(__func__, [] { return E_NOTIMPL; });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioRemoveAllDomainCredentials(void) {
    return Guard(__func__, [] { return E_NOTIMPL; });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI
WinBioGetCredentialState(WINBIO_IDENTITY Identity, WINBIO_CREDENTIAL_TYPE Type,
                         WINBIO_CREDENTIAL_STATE* CredentialState) {
    (void)Identity, (void)Type, (void)CredentialState;
    return Guard(__func__, [] { return E_NOTIMPL; });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioLogonIdentifiedUser(WINBIO_SESSION_HANDLE SessionHandle) {
    (void)SessionHandle;
    return Guard(__func__, [] { return E_NOTIMPL; });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioGetEnrolledFactors(WINBIO_IDENTITY* AccountOwner,
                                                           WINBIO_BIOMETRIC_TYPE* EnrolledFactors) {
    return Guard(__func__, [&] { return Sim().GetEnrolledFactors(AccountOwner, EnrolledFactors); });
}

// The three settings have no status to fail with; FAIL does not apply to them.
ZEV_SIM_EXPORT void ZEV_WINAPI WinBioGetEnabledSetting(BOOLEAN* Value,
                                                       PWINBIO_SETTING_SOURCE_TYPE Source) {
    if (Value != nullptr) {
        *Value = 1;
    }
    if (Source != nullptr) {
        *Source = WINBIO_SETTING_SOURCE_DEFAULT;
    }
}

ZEV_SIM_EXPORT void ZEV_WINAPI WinBioGetLogonSetting(BOOLEAN* Value,
                                                     PWINBIO_SETTING_SOURCE_TYPE Source) {
    if (Value != nullptr) {
        *Value = 1;
    }
    if (Source != nullptr) {
        *Source = WINBIO_SETTING_SOURCE_DEFAULT;
    }
}

ZEV_SIM_EXPORT void ZEV_WINAPI WinBioGetDomainLogonSetting(BOOLEAN* Value,
                                                           PWINBIO_SETTING_SOURCE_TYPE Source) {
    if (Value != nullptr) {
        *Value = 0;
    }
    if (Source != nullptr) {
        *Source = WINBIO_SETTING_SOURCE_DEFAULT;
    }
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioAcquireFocus(void) {
    return Guard(__func__, [] { return Sim().AcquireFocus(); });
}

ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioReleaseFocus(void) {
    return Guard(__func__, [] { return Sim().ReleaseFocus(); });
}

#pragma pop_macro("ZEV_SIM_EXPORT")

// One line (or several, all or nothing) of the sensor script. S_OK when accepted,
// E_INVALIDARG when refused; what was wrong goes to WinBioSimQuery's reply.
ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioSimCommand(const char* Line) {
    try {
        if (Line == nullptr) {
            return E_POINTER;
        }
        std::string reply;
        return Sim().Execute(Line, reply);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// As WinBioSimCommand, and the reply line ("OK", a result such as STATS's, or
// "ERR <line>: <reason>") copied into Reply, cut to ReplySize - 1 bytes and terminated.
ZEV_SIM_EXPORT HRESULT ZEV_WINAPI WinBioSimQuery(const char* Line, char* Reply, SIZE_T ReplySize) {
    try {
        if (Line == nullptr || (Reply == nullptr && ReplySize != 0)) {
            return E_POINTER;
        }
        std::string reply;
        const HRESULT status = Sim().Execute(Line, reply);
        if (ReplySize != 0) {
            const std::size_t n = std::min<std::size_t>(reply.size(), ReplySize - 1);
            std::memcpy(Reply, reply.data(), n);
            Reply[n] = '\0';
        }
        return status;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // extern "C"

// Every function of the list is exported here, with its exact signature.
#define ZEV_SIM_CHECK(Return, Name, Parameters) \
    static_assert(std::is_same_v<decltype(&::Name), zev::T##Name>);
ZEV_WINBIO_FUNCTIONS(ZEV_SIM_CHECK)
#undef ZEV_SIM_CHECK
