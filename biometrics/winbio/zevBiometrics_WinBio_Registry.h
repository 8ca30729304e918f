// Where the biometric service finds private databases and sensor configurations in the
// registry: the storage managers write these keys and values, the simulated service reads them.
#pragma once

namespace zev {

// Registry keys, from the root of HKEY_LOCAL_MACHINE.
// A private database: this key followed by "\\" and the database's braced GUID.
inline constexpr const char* SzevDatabasesKey =
    "SYSTEM\\CurrentControlSet\\Services\\WbioSrvc\\Databases";
// A sensor device's configurations; "%s" is the unit's device instance id. Each configuration is
// a subkey named by a decimal number, read and written as a signed 64-bit number.
inline constexpr const char* SzevConfigurationsKey =
    "System\\CurrentControlSet\\Enum\\%s\\Device Parameters\\WinBio\\Configurations";

// The values of a database key, in the order they are written.
inline constexpr const char* SzevValueAttributes = "Attributes";
inline constexpr const char* SzevValueAutoCreate = "AutoCreate";
inline constexpr const char* SzevValueAutoName = "AutoName";
inline constexpr const char* SzevValueBiometricType = "BiometricType";
inline constexpr const char* SzevValueConnectionString = "ConnectionString";
inline constexpr const char* SzevValueFilePath = "FilePath";
inline constexpr const char* SzevValueFormat = "Format";
inline constexpr const char* SzevValueInitialSize = "InitialSize";

// The names of a configuration's values, matched exactly, with case.
inline constexpr const char* SzevValueDatabaseId = "DatabaseId";
inline constexpr const char* SzevValueEngineAdapterBinary = "EngineAdapterBinary";
inline constexpr const char* SzevValueSensorAdapterBinary = "SensorAdapterBinary";
inline constexpr const char* SzevValueSensorMode = "SensorMode";
inline constexpr const char* SzevValueStorageAdapterBinary = "StorageAdapterBinary";
inline constexpr const char* SzevValueSystemSensor = "SystemSensor";

}  // namespace zev
