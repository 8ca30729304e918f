// One sensor configuration as the biometric service reads it from below a sensor device's key.
#pragma once

#include <cstdint>
#include <string>

#include <zevBiometrics/platform/registry.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Registry.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>

namespace zev {

// Held in one byte; a stored mode above 255 reads as SensorMode_Unknown, one from 5 to 255 is
// kept as it is, without an enumerator.
enum class TzevWinBio_SensorMode : std::uint8_t {
    SensorMode_Unknown = 0,
    SensorMode_Basic = 1,
    SensorMode_Advanced = 2,
    SensorMode_Navigation = 3,
    SensorMode_Sleep = 4,
};

// A plain value record; read each configuration into a fresh one, since a value that is absent
// leaves its field as it was.
struct TzevWinBio_SensorKey {
    //@{
    // The configuration's values of the same names (DatabaseId as a GUID).
    TzevWinBio_SensorMode SensorMode = TzevWinBio_SensorMode::SensorMode_Unknown;
    std::int32_t SystemSensor = 0;
    WINBIO_GUID DatabaseId{};
    std::string SensorAdapterBinary;
    std::string EngineAdapterBinary;
    std::string StorageAdapterBinary;
    //@}

    // Fills the fields from the values of aRegistry, a configuration key open for reading; other
    // names, and names that differ in case, are skipped. Raises ERegistryException
    // "Invalid data type for '<name>'" for a value of the wrong type, and EConvertError
    // "'{<text>}' is not a valid GUID value" for a DatabaseId that is not a bare GUID.
    void Read(const platform::RegistryKey& aRegistry);

    // DatabaseId in braced form.
    [[nodiscard]] std::string DatabaseIdText() const;
};

}  // namespace zev
