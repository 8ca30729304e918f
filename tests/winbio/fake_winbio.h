// A stand-in for the framework's client library that records what each call receives, so the
// binding's tests and benchmark can see exactly what reached the library.
#pragma once

#include <cstdint>

#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>

namespace zev::fake {

// How many closed handles the state keeps.
inline constexpr std::uint32_t kFakeClosedCapacity = 8;

struct FakeWinBioState {
    char FirstFunction[64];  // export names of the first and the last function called
    char LastFunction[64];
    std::uint32_t Calls;
    HRESULT Status;  // what every function returns

    WINBIO_BIOMETRIC_TYPE Factor;
    WINBIO_POOL_TYPE PoolType;
    WINBIO_SESSION_FLAGS Flags;
    const WINBIO_UNIT_ID* UnitArray;
    SIZE_T UnitCount;
    const GUID* DatabaseId;
    WINBIO_ASYNC_NOTIFICATION_METHOD NotificationMethod;
    const void* Callback;
    const void* Context;
    BOOL AsynchronousOpen;

    WINBIO_SESSION_HANDLE SessionHandle;
    WINBIO_UNIT_ID UnitId;
    WINBIO_BIOMETRIC_SUBTYPE SubFactor;
    WINBIO_BIR_PURPOSE Purpose;
    WINBIO_BIR_DATA_FLAGS DataFlags;
    std::uint32_t Word;  // the call's 32-bit flag or code (event mask, change types, ...)
    ULONGLONG SelectorValue;
    const WINBIO_IDENTITY* IdentityAddress;
    WINBIO_IDENTITY Identity;  // a copy of the identity received, by value or by address
    WINBIO_CREDENTIAL_TYPE CredentialType;

    // Blocks handed out through out-parameters, and blocks given back to WinBioFree.
    std::uint32_t Allocated;
    std::uint32_t Freed;

    // Called by WinBioAsyncOpenSession, when set, with the handle it hands out and the user
    // data, before it returns: a completion the service delivers before the call is back.
    void (*AsyncOpenHook)(WINBIO_SESSION_HANDLE SessionHandle, PVOID UserData);

    // The handles WinBioCloseSession received, the first kFakeClosedCapacity of them.
    WINBIO_SESSION_HANDLE Closed[kFakeClosedCapacity];
    std::uint32_t ClosedCount;
};

// The library's extra exports.
using TFakeWinBioStateOf = FakeWinBioState* (*)();
using TFakeWinBioReset = void (*)();

// What the fake writes into result cells.
inline constexpr WINBIO_SESSION_HANDLE kFakeSession = 7;
inline constexpr WINBIO_UNIT_ID kFakeUnit = 3;
inline constexpr BOOLEAN kFakeMatch = 1;
inline constexpr WINBIO_SETTING_SOURCE_TYPE kFakeSource = WINBIO_SETTING_SOURCE_POLICY;
inline constexpr SIZE_T kFakeUnitCount = 2;

}  // namespace zev::fake
