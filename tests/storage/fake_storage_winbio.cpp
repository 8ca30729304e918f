// The listing stand-in for the framework's client library (see fake_storage_winbio.h).
#include "fake_storage_winbio.h"

#include <cstdlib>

using namespace zev;
using zev::fake::FakeStorageState;

namespace {

// One state shared by the functions below and the test, which reaches it through
// FakeStorageStateOf. The test fills in statuses and lists before it calls; the functions write
// back the counts. Being static it starts as zeros, which means S_OK and empty lists.
FakeStorageState g_state;

template <class T>
T* Allocate(std::uint32_t aCount) {
    // One element at least, so that an empty listing is still a block to free.
    auto* block = static_cast<T*>(std::calloc(aCount == 0 ? 1 : aCount, sizeof(T)));
    // Counted on success alone, so that Allocated and Freed can be compared at the end of a test.
    if (block != nullptr) {
        ++g_state.Allocated;
    }
    return block;
}

}  // namespace

extern "C" {

// The test finds this function by its name in the loaded library, so the name must stay unmangled.
FakeStorageState* FakeStorageStateOf() {
    return &g_state;
}

HRESULT ZEV_WINAPI WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor,
                                            WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                                            SIZE_T* UnitCount) {
    // Counted before the status is looked at, so failing calls count too.
    ++g_state.Calls;
    g_state.LastFactor = Factor;
    *UnitSchemaArray = nullptr;
    *UnitCount = 0;
    if (g_state.UnitStatus != S_OK) {
        return g_state.UnitStatus;
    }
    // Sized for all units, not just the matching ones: with three units and one match, the block
    // holds three and the count says 1.
    WINBIO_UNIT_SCHEMA* units = Allocate<WINBIO_UNIT_SCHEMA>(g_state.UnitCount);
    SIZE_T count = 0;
    for (std::uint32_t i = 0; i < g_state.UnitCount; ++i) {
        const auto& unit = g_state.Units[i];
        // Compared for equality, so a mask of several factors matches no single-factor unit.
        if (unit.Factor == Factor) {
            units[count].UnitId = unit.UnitId;
            units[count].BiometricFactor = unit.Factor;
            units[count].PoolType = WINBIO_POOL_SYSTEM;
            for (std::size_t c = 0; c < 256; ++c) {
                units[count].DeviceInstanceId[c] = unit.DeviceInstanceId[c];
            }
            ++count;
        }
    }
    *UnitSchemaArray = units;
    *UnitCount = count;
    return S_OK;
}

HRESULT ZEV_WINAPI WinBioEnumDatabases(WINBIO_BIOMETRIC_TYPE Factor,
                                       WINBIO_STORAGE_SCHEMA** StorageSchemaArray,
                                       SIZE_T* StorageCount) {
    ++g_state.Calls;
    g_state.LastFactor = Factor;
    *StorageSchemaArray = nullptr;
    *StorageCount = 0;
    if (g_state.DatabaseStatus != S_OK) {
        return g_state.DatabaseStatus;
    }
    WINBIO_STORAGE_SCHEMA* schemas = Allocate<WINBIO_STORAGE_SCHEMA>(g_state.DatabaseCount);
    SIZE_T count = 0;
    for (std::uint32_t i = 0; i < g_state.DatabaseCount; ++i) {
        if (g_state.Databases[i].BiometricFactor == Factor) {
            // Matches are packed to the front in their original order.
            schemas[count++] = g_state.Databases[i];
        }
    }
    *StorageSchemaArray = schemas;
    *StorageCount = count;
    return S_OK;
}

HRESULT ZEV_WINAPI WinBioFree(PVOID Address) {
    // Null is accepted but not counted, as no block comes back.
    if (Address != nullptr) {
        ++g_state.Freed;
        std::free(Address);
    }
    return S_OK;
}

}  // extern "C"
