// A stand-in for the framework's client library that lists the units and databases a test sets,
// and counts the blocks it hands out and gets back.
#pragma once

#include <cstdint>

#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>

namespace zev::fake {

inline constexpr std::uint32_t kFakeStorageCapacity = 8;

struct FakeStorageUnit {
    WINBIO_UNIT_ID UnitId;
    WINBIO_BIOMETRIC_TYPE Factor;
    WINBIO_STRING DeviceInstanceId;
};

struct FakeStorageState {
    // What the enumerations return; a failure status hands out nothing.
    HRESULT UnitStatus;
    HRESULT DatabaseStatus;
    // Listed for a factor: the entries of that factor, in this order.
    std::uint32_t UnitCount;
    FakeStorageUnit Units[kFakeStorageCapacity];
    std::uint32_t DatabaseCount;
    WINBIO_STORAGE_SCHEMA Databases[kFakeStorageCapacity];

    // The factor of the last enumeration, and the blocks handed out and freed.
    WINBIO_BIOMETRIC_TYPE LastFactor;
    std::uint32_t Calls;
    std::uint32_t Allocated;
    std::uint32_t Freed;
};

using TFakeStorageStateOf = FakeStorageState* (*)();

}  // namespace zev::fake
