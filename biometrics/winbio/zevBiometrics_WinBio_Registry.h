// Where the biometric service finds private databases and sensor configurations in the
// registry: the storage managers write these keys and values, the simulated service reads them.
#pragma once

namespace zev {

// Registry keys, from the root of HKEY_LOCAL_MACHINE.
// A private database: this key followed by "\\" and the database's braced GUID.
inline constexpr const char* kDatabasesKey =
    "SYSTEM\\CurrentControlSet\\Services\\WbioSrvc\\Databases";
// A sensor device's configurations; "%s" is the unit's device instance id. Each configuration is
// a subkey named by a decimal number, read and written as a signed 64-bit number.
inline constexpr const char* kConfigurationsKey =
    "System\\CurrentControlSet\\Enum\\%s\\Device Parameters\\WinBio\\Configurations";

//@{
// The values of a database key, in the order they are written.
inline constexpr const char* kValueAttributes = "Attributes";
inline constexpr const char* kValueAutoCreate = "AutoCreate";
inline constexpr const char* kValueAutoName = "AutoName";
inline constexpr const char* kValueBiometricType = "BiometricType";
inline constexpr const char* kValueConnectionString = "ConnectionString";
inline constexpr const char* kValueFilePath = "FilePath";
inline constexpr const char* kValueFormat = "Format";
inline constexpr const char* kValueInitialSize = "InitialSize";
//@}

//@{
// The names of a configuration's values, matched exactly, with case.
inline constexpr const char* kValueDatabaseId = "DatabaseId";
inline constexpr const char* kValueEngineAdapterBinary = "EngineAdapterBinary";
inline constexpr const char* kValueSensorAdapterBinary = "SensorAdapterBinary";
inline constexpr const char* kValueSensorMode = "SensorMode";
inline constexpr const char* kValueStorageAdapterBinary = "StorageAdapterBinary";
inline constexpr const char* kValueSystemSensor = "SystemSensor";
//@}

}  // namespace zev
