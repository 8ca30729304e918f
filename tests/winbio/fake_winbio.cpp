// The recording stand-in for the framework's client library (see fake_winbio.h). Built once with
// every export, once without WinBioMonitorPresence (FAKE_WINBIO_NO_MONITOR_PRESENCE).
#include "fake_winbio.h"

#include <cstdlib>
#include <cstring>

#include <zevBiometrics/winbio/zevBiometrics_WinBio_Functions.h>

using namespace zev;
using zev::fake::FakeWinBioState;

namespace {

// One record for each loaded copy of the library, shared by all functions below. Static storage
// starts it as zeros, so Status is S_OK until a test changes it. Nothing guards it with a lock, so
// two threads must not run these functions at the same time.
FakeWinBioState g_state;

HRESULT Enter(const char* aFunction) {
    // Tested before Calls is incremented, so only the first call since a reset writes
    // FirstFunction.
    if (g_state.Calls == 0) {
        std::strncpy(g_state.FirstFunction, aFunction, sizeof(g_state.FirstFunction) - 1);
    }
    // strncpy fills the rest of its range with zeros, so a short name such as WinBioWait leaves no
    // tail of a longer earlier one. The last byte of the buffer lies outside the range and keeps
    // the zero it got from the reset, which ends the string even for a name of 63 characters or
    // more.
    std::strncpy(g_state.LastFunction, aFunction, sizeof(g_state.LastFunction) - 1);
    ++g_state.Calls;
    return g_state.Status;
}

// Blocks come from calloc because WinBioFree returns them with std::free; changing one side means
// changing the other. The content is all zeros, so callers set only the fields a test looks at.
template <class T>
T* AllocateArray(SIZE_T aCount) {
    auto* block = static_cast<T*>(std::calloc(aCount, sizeof(T)));
    // A failed allocation is not counted, which keeps Allocated equal to the number of blocks that
    // really have to come back.
    if (block != nullptr) {
        ++g_state.Allocated;
    }
    return block;
}

// Used by the functions that receive an open handle, for sessions and frameworks alike: both kinds
// land in SessionHandle. Functions without such a parameter call Enter directly and leave the
// handle of the previous call in place.
HRESULT Session(const char* aFunction, WINBIO_SESSION_HANDLE SessionHandle) {
    g_state.SessionHandle = SessionHandle;
    return Enter(aFunction);
}

// The template takes each of the framework's callback types and stores the address in one untyped
// field, so a test compares it after the same cast. The routine is only recorded; no function here
// calls it.
template <class Routine>
void RecordCallback(Routine aRoutine, PVOID aContext) {
    g_state.Callback = reinterpret_cast<const void*>(aRoutine);
    g_state.Context = aContext;
}

// The address is stored even when it is null, but the copy is made only from a real identity.
// After a null argument, Identity therefore still holds what an earlier call left, and
// IdentityAddress is the field that tells the two cases apart.
void RecordIdentity(const WINBIO_IDENTITY* Identity) {
    g_state.IdentityAddress = Identity;
    if (Identity != nullptr) {
        g_state.Identity = *Identity;
    }
}

}  // namespace

extern "C" {

// Declared from the list, so that a definition below with another signature does not compile.
#define FAKE_WINBIO_DECLARE(Return, Name, Parameters) Return ZEV_WINAPI Name Parameters;
// C linkage does the work here: two functions with the same name and different parameters cannot
// be overloads of each other, so a mismatch is an error instead of a second function. A declared
// function without a definition still compiles, since nothing in this library calls it.
ZEV_WINBIO_FUNCTIONS(FAKE_WINBIO_DECLARE)
#undef FAKE_WINBIO_DECLARE

FakeWinBioState* FakeWinBioStateOf() {
    return &g_state;
}

// Assigns a zeroed value in place, so pointers from FakeWinBioStateOf stay good. It also clears
// what a test has set up: Status goes back to S_OK and AsyncOpenHook to null, so set both after
// the reset. Blocks still held are forgotten by the counters; freeing one later gives Allocated 0
// and Freed 1.
void FakeWinBioReset() {
    g_state = FakeWinBioState{};
}

// Hands out one zeroed schema that the caller must return through WinBioFree. The name passed to
// Enter has to be taken here, because __func__ inside a shared helper would give the helper's name
// and not the export's.
HRESULT ZEV_WINAPI WinBioEnumServiceProviders(WINBIO_BIOMETRIC_TYPE Factor,
                                              WINBIO_BSP_SCHEMA** BspSchemaArray,
                                              SIZE_T* BspCount) {
    g_state.Factor = Factor;
    *BspSchemaArray = AllocateArray<WINBIO_BSP_SCHEMA>(1);
    *BspCount = 1;
    return Enter(__func__);
}

// Hands out kFakeUnitCount units in one block, so a single WinBioFree releases them all.
HRESULT ZEV_WINAPI WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor,
                                            WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                                            SIZE_T* UnitCount) {
    g_state.Factor = Factor;
    *UnitSchemaArray = AllocateArray<WINBIO_UNIT_SCHEMA>(fake::kFakeUnitCount);
    // Numbers the units from 1: with a count of 2 the identifiers are 1 and 2, so a test can tell
    // the elements apart and neither looks like a zeroed cell. The factor asked for is echoed in
    // each unit.
    for (SIZE_T i = 0; i < fake::kFakeUnitCount; ++i) {
        (*UnitSchemaArray)[i].UnitId = static_cast<WINBIO_UNIT_ID>(i + 1);
        (*UnitSchemaArray)[i].BiometricFactor = Factor;
    }
    *UnitCount = fake::kFakeUnitCount;
    return Enter(__func__);
}

HRESULT ZEV_WINAPI WinBioEnumDatabases(WINBIO_BIOMETRIC_TYPE Factor,
                                       WINBIO_STORAGE_SCHEMA** StorageSchemaArray,
                                       SIZE_T* StorageCount) {
    g_state.Factor = Factor;
    *StorageSchemaArray = AllocateArray<WINBIO_STORAGE_SCHEMA>(1);
    *StorageCount = 1;
    return Enter(__func__);
}

// Records the request and returns at once, without a completion through the callback.
// FrameworkHandle is written unconditionally and so must not be null. The handle goes out to the
// caller only; the SessionHandle field keeps its earlier value.
HRESULT ZEV_WINAPI WinBioAsyncOpenFramework(WINBIO_ASYNC_NOTIFICATION_METHOD NotificationMethod,
                                            HWND /*TargetWindow*/, UINT MessageCode,
                                            PWINBIO_ASYNC_COMPLETION_CALLBACK CallbackRoutine,
                                            PVOID UserData, BOOL AsynchronousOpen,
                                            WINBIO_FRAMEWORK_HANDLE* FrameworkHandle) {
    g_state.NotificationMethod = NotificationMethod;
    // Word is shared by several functions (message code, event mask, control code, property
    // identifier and others), so its meaning depends on which function ran last.
    g_state.Word = MessageCode;
    RecordCallback(CallbackRoutine, UserData);
    g_state.AsynchronousOpen = AsynchronousOpen;
    *FrameworkHandle = fake::kFakeSession;
    return Enter(__func__);
}

HRESULT ZEV_WINAPI WinBioCloseFramework(WINBIO_FRAMEWORK_HANDLE FrameworkHandle) {
    return Session(__func__, FrameworkHandle);
}

HRESULT ZEV_WINAPI WinBioAsyncEnumServiceProviders(WINBIO_FRAMEWORK_HANDLE FrameworkHandle,
                                                   WINBIO_BIOMETRIC_TYPE Factor) {
    g_state.Factor = Factor;
    return Session(__func__, FrameworkHandle);
}

HRESULT ZEV_WINAPI WinBioAsyncEnumBiometricUnits(WINBIO_FRAMEWORK_HANDLE FrameworkHandle,
                                                 WINBIO_BIOMETRIC_TYPE Factor) {
    g_state.Factor = Factor;
    return Session(__func__, FrameworkHandle);
}

HRESULT ZEV_WINAPI WinBioAsyncEnumDatabases(WINBIO_FRAMEWORK_HANDLE FrameworkHandle,
                                            WINBIO_BIOMETRIC_TYPE Factor) {
    g_state.Factor = Factor;
    return Session(__func__, FrameworkHandle);
}

HRESULT ZEV_WINAPI WinBioAsyncMonitorFrameworkChanges(WINBIO_FRAMEWORK_HANDLE FrameworkHandle,
                                                      WINBIO_FRAMEWORK_CHANGE_TYPE ChangeTypes) {
    g_state.Word = ChangeTypes;
    return Session(__func__, FrameworkHandle);
}

// UnitArray and DatabaseId are kept as addresses, not copied, so a test can check that the
// caller's own pointers arrived. They are meant for comparing: what they point to may be gone once
// the call is over.
HRESULT ZEV_WINAPI WinBioOpenSession(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_POOL_TYPE PoolType,
                                     WINBIO_SESSION_FLAGS Flags, WINBIO_UNIT_ID* UnitArray,
                                     SIZE_T UnitCount, GUID* DatabaseId,
                                     WINBIO_SESSION_HANDLE* SessionHandle) {
    g_state.Factor = Factor;
    g_state.PoolType = PoolType;
    g_state.Flags = Flags;
    g_state.UnitArray = UnitArray;
    g_state.UnitCount = UnitCount;
    g_state.DatabaseId = DatabaseId;
    *SessionHandle = fake::kFakeSession;
    return Enter(__func__);
}

HRESULT ZEV_WINAPI WinBioAsyncOpenSession(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_POOL_TYPE PoolType,
                                          WINBIO_SESSION_FLAGS Flags, WINBIO_UNIT_ID* UnitArray,
                                          SIZE_T UnitCount, GUID* DatabaseId,
                                          WINBIO_ASYNC_NOTIFICATION_METHOD NotificationMethod,
                                          HWND /*TargetWindow*/, UINT MessageCode,
                                          PWINBIO_ASYNC_COMPLETION_CALLBACK CallbackRoutine,
                                          PVOID UserData, BOOL AsynchronousOpen,
                                          WINBIO_SESSION_HANDLE* SessionHandle) {
    g_state.Factor = Factor;
    g_state.PoolType = PoolType;
    g_state.Flags = Flags;
    g_state.UnitArray = UnitArray;
    g_state.UnitCount = UnitCount;
    g_state.DatabaseId = DatabaseId;
    g_state.NotificationMethod = NotificationMethod;
    g_state.Word = MessageCode;
    RecordCallback(CallbackRoutine, UserData);
    g_state.AsynchronousOpen = AsynchronousOpen;
    // The handle cell may be null here, unlike in WinBioOpenSession, so a caller can open
    // asynchronously without asking for the handle.
    if (SessionHandle != nullptr) {
        *SessionHandle = fake::kFakeSession;
    }
    // Runs after the arguments are recorded and the handle is written, but before Enter counts
    // this call. Inside the hook, Calls and LastFunction therefore still describe the call before.
    // If the hook calls the library itself, that inner call is counted first.
    if (g_state.AsyncOpenHook != nullptr) {
        g_state.AsyncOpenHook(fake::kFakeSession, UserData);
    }
    return Enter(__func__);
}

HRESULT ZEV_WINAPI WinBioCloseSession(WINBIO_SESSION_HANDLE SessionHandle) {
    // Keeps counting after the array is full. With a capacity of 8, the ninth close stores nothing
    // but raises ClosedCount to 9, so a reader of Closed must stop at the smaller of the two
    // numbers.
    if (g_state.ClosedCount < fake::kFakeClosedCapacity) {
        g_state.Closed[g_state.ClosedCount] = SessionHandle;
    }
    ++g_state.ClosedCount;
    return Session(__func__, SessionHandle);
}

// The identity is an input here and is only recorded. The results are fixed (unit 3, a match, no
// reject detail) and do not depend on the arguments, and all three cells must be non-null.
HRESULT ZEV_WINAPI WinBioVerify(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_IDENTITY* Identity,
                                WINBIO_BIOMETRIC_SUBTYPE SubFactor, WINBIO_UNIT_ID* UnitId,
                                BOOLEAN* Match, WINBIO_REJECT_DETAIL* RejectDetail) {
    RecordIdentity(Identity);
    g_state.SubFactor = SubFactor;
    *UnitId = fake::kFakeUnit;
    *Match = fake::kFakeMatch;
    *RejectDetail = 0;
    return Session(__func__, SessionHandle);
}

// Returns without running VerifyCallback; a test that needs a completion has to call the routine
// itself.
HRESULT ZEV_WINAPI WinBioVerifyWithCallback(WINBIO_SESSION_HANDLE SessionHandle,
                                            WINBIO_IDENTITY* Identity,
                                            WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                            PWINBIO_VERIFY_CALLBACK VerifyCallback,
                                            PVOID VerifyCallbackContext) {
    RecordIdentity(Identity);
    g_state.SubFactor = SubFactor;
    RecordCallback(VerifyCallback, VerifyCallbackContext);
    return Session(__func__, SessionHandle);
}

// The identity is a result here, so the caller's cell is zeroed and RecordIdentity is not used.
// The Identity field still shows what an earlier call received.
HRESULT ZEV_WINAPI WinBioIdentify(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID* UnitId,
                                  WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                                  WINBIO_REJECT_DETAIL* RejectDetail) {
    *UnitId = fake::kFakeUnit;
    *Identity = WINBIO_IDENTITY{};
    *SubFactor = 0;
    *RejectDetail = 0;
    return Session(__func__, SessionHandle);
}

HRESULT ZEV_WINAPI WinBioIdentifyWithCallback(WINBIO_SESSION_HANDLE SessionHandle,
                                              PWINBIO_IDENTIFY_CALLBACK IdentifyCallback,
                                              PVOID IdentifyCallbackContext) {
    RecordCallback(IdentifyCallback, IdentifyCallbackContext);
    return Session(__func__, SessionHandle);
}

HRESULT ZEV_WINAPI WinBioWait(WINBIO_SESSION_HANDLE SessionHandle) {
    return Session(__func__, SessionHandle);
}

HRESULT ZEV_WINAPI WinBioCancel(WINBIO_SESSION_HANDLE SessionHandle) {
    return Session(__func__, SessionHandle);
}

HRESULT ZEV_WINAPI WinBioLocateSensor(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID* UnitId) {
    *UnitId = fake::kFakeUnit;
    return Session(__func__, SessionHandle);
}

HRESULT ZEV_WINAPI WinBioLocateSensorWithCallback(WINBIO_SESSION_HANDLE SessionHandle,
                                                  PWINBIO_LOCATE_SENSOR_CALLBACK LocateCallback,
                                                  PVOID LocateCallbackContext) {
    RecordCallback(LocateCallback, LocateCallbackContext);
    return Session(__func__, SessionHandle);
}

HRESULT ZEV_WINAPI WinBioEnrollBegin(WINBIO_SESSION_HANDLE SessionHandle,
                                     WINBIO_BIOMETRIC_SUBTYPE SubFactor, WINBIO_UNIT_ID UnitId) {
    g_state.SubFactor = SubFactor;
    g_state.UnitId = UnitId;
    return Session(__func__, SessionHandle);
}

HRESULT ZEV_WINAPI WinBioEnrollSelect(WINBIO_SESSION_HANDLE SessionHandle,
                                      ULONGLONG SelectorValue) {
    g_state.SelectorValue = SelectorValue;
    return Session(__func__, SessionHandle);
}

HRESULT ZEV_WINAPI WinBioEnrollCapture(WINBIO_SESSION_HANDLE SessionHandle,
                                       WINBIO_REJECT_DETAIL* RejectDetail) {
    *RejectDetail = 0;
    return Session(__func__, SessionHandle);
}

HRESULT ZEV_WINAPI WinBioEnrollCaptureWithCallback(WINBIO_SESSION_HANDLE SessionHandle,
                                                   PWINBIO_ENROLL_CAPTURE_CALLBACK EnrollCallback,
                                                   PVOID EnrollCallbackContext) {
    RecordCallback(EnrollCallback, EnrollCallbackContext);
    return Session(__func__, SessionHandle);
}

// Reports a zeroed identity and a new template each time, with no memory of an earlier
// WinBioEnrollBegin or capture; the enrollment functions do not check the order in which they are
// called.
HRESULT ZEV_WINAPI WinBioEnrollCommit(WINBIO_SESSION_HANDLE SessionHandle,
                                      WINBIO_IDENTITY* Identity, BOOLEAN* IsNewTemplate) {
    *Identity = WINBIO_IDENTITY{};
    *IsNewTemplate = 1;
    return Session(__func__, SessionHandle);
}

HRESULT ZEV_WINAPI WinBioEnrollDiscard(WINBIO_SESSION_HANDLE SessionHandle) {
    return Session(__func__, SessionHandle);
}

// The list is one zeroed subtype, however many were enrolled, in a block that the caller must
// free. Identity is an input and may be null.
HRESULT ZEV_WINAPI WinBioEnumEnrollments(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId,
                                         WINBIO_IDENTITY* Identity,
                                         WINBIO_BIOMETRIC_SUBTYPE** SubFactorArray,
                                         SIZE_T* SubFactorCount) {
    g_state.UnitId = UnitId;
    RecordIdentity(Identity);
    *SubFactorArray = AllocateArray<WINBIO_BIOMETRIC_SUBTYPE>(1);
    *SubFactorCount = 1;
    return Session(__func__, SessionHandle);
}

HRESULT ZEV_WINAPI WinBioRegisterEventMonitor(WINBIO_SESSION_HANDLE SessionHandle,
                                              WINBIO_EVENT_TYPE EventMask,
                                              PWINBIO_EVENT_CALLBACK EventCallback,
                                              PVOID EventCallbackContext) {
    g_state.Word = EventMask;
    RecordCallback(EventCallback, EventCallbackContext);
    return Session(__func__, SessionHandle);
}

HRESULT ZEV_WINAPI WinBioUnregisterEventMonitor(WINBIO_SESSION_HANDLE SessionHandle) {
    return Session(__func__, SessionHandle);
}

#ifndef FAKE_WINBIO_NO_MONITOR_PRESENCE
// Left out of the build that defines FAKE_WINBIO_NO_MONITOR_PRESENCE. That library still loads and
// the rest of its functions stay in place, so it shows what happens when one entry point is
// missing.
HRESULT ZEV_WINAPI WinBioMonitorPresence(WINBIO_SESSION_HANDLE SessionHandle,
                                         WINBIO_UNIT_ID UnitId) {
    g_state.UnitId = UnitId;
    return Session(__func__, SessionHandle);
}
#endif

// SampleSize is a size in bytes, that of one zeroed WINBIO_BIR with no sample data behind it,
// whereas the enumeration functions return a number of elements. The block belongs to the caller
// until WinBioFree.
HRESULT ZEV_WINAPI WinBioCaptureSample(WINBIO_SESSION_HANDLE SessionHandle,
                                       WINBIO_BIR_PURPOSE Purpose, WINBIO_BIR_DATA_FLAGS Flags,
                                       WINBIO_UNIT_ID* UnitId, PWINBIO_BIR* Sample,
                                       SIZE_T* SampleSize, WINBIO_REJECT_DETAIL* RejectDetail) {
    g_state.Purpose = Purpose;
    g_state.DataFlags = Flags;
    *UnitId = fake::kFakeUnit;
    *Sample = AllocateArray<WINBIO_BIR>(1);
    *SampleSize = sizeof(WINBIO_BIR);
    *RejectDetail = 0;
    return Session(__func__, SessionHandle);
}

HRESULT ZEV_WINAPI WinBioCaptureSampleWithCallback(WINBIO_SESSION_HANDLE SessionHandle,
                                                   WINBIO_BIR_PURPOSE Purpose,
                                                   WINBIO_BIR_DATA_FLAGS Flags,
                                                   PWINBIO_CAPTURE_CALLBACK CaptureCallback,
                                                   PVOID CaptureCallbackContext) {
    g_state.Purpose = Purpose;
    g_state.DataFlags = Flags;
    RecordCallback(CaptureCallback, CaptureCallbackContext);
    return Session(__func__, SessionHandle);
}

HRESULT ZEV_WINAPI WinBioDeleteTemplate(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId,
                                        WINBIO_IDENTITY* Identity,
                                        WINBIO_BIOMETRIC_SUBTYPE SubFactor) {
    g_state.UnitId = UnitId;
    RecordIdentity(Identity);
    g_state.SubFactor = SubFactor;
    return Session(__func__, SessionHandle);
}

HRESULT ZEV_WINAPI WinBioLockUnit(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId) {
    g_state.UnitId = UnitId;
    return Session(__func__, SessionHandle);
}

HRESULT ZEV_WINAPI WinBioUnlockUnit(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId) {
    g_state.UnitId = UnitId;
    return Session(__func__, SessionHandle);
}

// Component is stored in Flags, the field that holds the session flags after an open, and
// ControlCode in Word. The two buffers are neither read nor written, which fits the reported data
// size of 0.
HRESULT ZEV_WINAPI WinBioControlUnit(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId,
                                     WINBIO_COMPONENT Component, ULONG ControlCode,
                                     PUCHAR /*SendBuffer*/, SIZE_T /*SendBufferSize*/,
                                     PUCHAR /*ReceiveBuffer*/, SIZE_T /*ReceiveBufferSize*/,
                                     SIZE_T* ReceiveDataSize, ULONG* OperationStatus) {
    g_state.UnitId = UnitId;
    g_state.Flags = Component;
    g_state.Word = ControlCode;
    *ReceiveDataSize = 0;
    *OperationStatus = 0;
    return Session(__func__, SessionHandle);
}

// Records into the same fields as WinBioControlUnit, so only LastFunction or FirstFunction shows
// which of the two was called.
HRESULT ZEV_WINAPI WinBioControlUnitPrivileged(WINBIO_SESSION_HANDLE SessionHandle,
                                               WINBIO_UNIT_ID UnitId, WINBIO_COMPONENT Component,
                                               ULONG ControlCode, PUCHAR /*SendBuffer*/,
                                               SIZE_T /*SendBufferSize*/, PUCHAR /*ReceiveBuffer*/,
                                               SIZE_T /*ReceiveBufferSize*/,
                                               SIZE_T* ReceiveDataSize, ULONG* OperationStatus) {
    g_state.UnitId = UnitId;
    g_state.Flags = Component;
    g_state.Word = ControlCode;
    *ReceiveDataSize = 0;
    *OperationStatus = 0;
    return Session(__func__, SessionHandle);
}

// Hands out a zeroed WINBIO_EXTENDED_UNIT_STATUS whichever property is asked for, with its size in
// bytes. PropertyType goes into Flags and PropertyId into Word.
HRESULT ZEV_WINAPI WinBioGetProperty(WINBIO_SESSION_HANDLE SessionHandle,
                                     WINBIO_PROPERTY_TYPE PropertyType,
                                     WINBIO_PROPERTY_ID PropertyId, WINBIO_UNIT_ID UnitId,
                                     WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                     PVOID* PropertyBuffer, SIZE_T* PropertyBufferSize) {
    g_state.Flags = PropertyType;
    g_state.Word = PropertyId;
    g_state.UnitId = UnitId;
    RecordIdentity(Identity);
    g_state.SubFactor = SubFactor;
    *PropertyBuffer = AllocateArray<WINBIO_EXTENDED_UNIT_STATUS>(1);
    *PropertyBufferSize = sizeof(WINBIO_EXTENDED_UNIT_STATUS);
    return Session(__func__, SessionHandle);
}

HRESULT ZEV_WINAPI WinBioSetProperty(WINBIO_SESSION_HANDLE SessionHandle,
                                     WINBIO_PROPERTY_TYPE PropertyType,
                                     WINBIO_PROPERTY_ID PropertyId, WINBIO_UNIT_ID UnitId,
                                     WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                     PVOID /*PropertyBuffer*/, SIZE_T /*PropertyBufferSize*/) {
    g_state.Flags = PropertyType;
    g_state.Word = PropertyId;
    g_state.UnitId = UnitId;
    RecordIdentity(Identity);
    g_state.SubFactor = SubFactor;
    return Session(__func__, SessionHandle);
}

// Takes only blocks made by AllocateArray. A null address is counted as a call but not in Freed,
// so Allocated and Freed still balance. Because it goes through Enter, a holder that frees its
// block on leaving a scope changes LastFunction to WinBioFree, while FirstFunction keeps the call
// under test.
HRESULT ZEV_WINAPI WinBioFree(PVOID Address) {
    if (Address != nullptr) {
        std::free(Address);
        ++g_state.Freed;
    }
    return Enter(__func__);
}

// Only the type and the format are recorded; the credential bytes and their size are dropped.
HRESULT ZEV_WINAPI WinBioSetCredential(WINBIO_CREDENTIAL_TYPE Type, PUCHAR /*Credential*/,
                                       SIZE_T /*CredentialSize*/, WINBIO_CREDENTIAL_FORMAT Format) {
    g_state.CredentialType = Type;
    g_state.Word = Format;
    return Enter(__func__);
}

// Scribbles on its own copy, which the caller must not see.
HRESULT ZEV_WINAPI WinBioRemoveCredential(WINBIO_IDENTITY Identity, WINBIO_CREDENTIAL_TYPE Type) {
    // Must come before the memset below, otherwise the record would hold the overwritten bytes.
    RecordIdentity(&Identity);
    // The parameter lives only until this function returns, so the address RecordIdentity has just
    // stored is cleared instead of being left to dangle.
    g_state.IdentityAddress = nullptr;
    g_state.CredentialType = Type;
    std::memset(&Identity, 0xEE, sizeof(Identity));
    return Enter(__func__);
}

HRESULT ZEV_WINAPI WinBioRemoveAllCredentials() {
    return Enter(__func__);
}

HRESULT ZEV_WINAPI WinBioRemoveAllDomainCredentials() {
    return Enter(__func__);
}

// Takes the identity by value like WinBioRemoveCredential and treats it the same way: copy it,
// clear the stored address, then overwrite the parameter. If the binding passed the caller's
// object by reference, the 0xEE bytes would show up in it.
HRESULT ZEV_WINAPI WinBioGetCredentialState(WINBIO_IDENTITY Identity, WINBIO_CREDENTIAL_TYPE Type,
                                            WINBIO_CREDENTIAL_STATE* CredentialState) {
    RecordIdentity(&Identity);
    g_state.IdentityAddress = nullptr;
    g_state.CredentialType = Type;
    std::memset(&Identity, 0xEE, sizeof(Identity));
    *CredentialState = WINBIO_CREDENTIAL_SET;
    return Enter(__func__);
}

HRESULT ZEV_WINAPI WinBioLogonIdentifiedUser(WINBIO_SESSION_HANDLE SessionHandle) {
    return Session(__func__, SessionHandle);
}

// Here the identity comes by address, so IdentityAddress stays set and can be compared with the
// caller's pointer.
HRESULT ZEV_WINAPI WinBioGetEnrolledFactors(WINBIO_IDENTITY* AccountOwner,
                                            WINBIO_BIOMETRIC_TYPE* EnrolledFactors) {
    RecordIdentity(AccountOwner);
    *EnrolledFactors = WINBIO_TYPE_FACIAL_FEATURES;
    return Enter(__func__);
}

// Has no status to return, so the value from Enter is dropped and the Status a test sets has no
// effect on the caller. The same holds for the two settings functions that follow.
void ZEV_WINAPI WinBioGetEnabledSetting(BOOLEAN* Value, PWINBIO_SETTING_SOURCE_TYPE Source) {
    *Value = 1;
    *Source = fake::kFakeSource;
    Enter(__func__);
}

void ZEV_WINAPI WinBioGetLogonSetting(BOOLEAN* Value, PWINBIO_SETTING_SOURCE_TYPE Source) {
    *Value = 1;
    *Source = fake::kFakeSource;
    Enter(__func__);
}

void ZEV_WINAPI WinBioGetDomainLogonSetting(BOOLEAN* Value, PWINBIO_SETTING_SOURCE_TYPE Source) {
    *Value = 1;
    *Source = fake::kFakeSource;
    Enter(__func__);
}

HRESULT ZEV_WINAPI WinBioAcquireFocus() {
    return Enter(__func__);
}

HRESULT ZEV_WINAPI WinBioReleaseFocus() {
    return Enter(__func__);
}

}  // extern "C"
