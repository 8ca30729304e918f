// The settings of one storage manager: the private database a client works with and the adapter
// files every new sensor configuration names.
#pragma once

#include <string>

#include <zevBiometrics/platform/vcl.h>

namespace zev {

//@{
// The adapter names a new options object has.
inline constexpr const char* kDefaultEngineAdapterBinary = "EngineAdapter.DLL";
inline constexpr const char* kDefaultSensorAdapterBinary = "WinBioSensorAdapter.DLL";
inline constexpr const char* kDefaultStorageAdapterBinary = "WinBioStorageAdapter.DLL";
//@}

// The adapter names are data only: nothing here copies, loads or deletes adapter files.
class TzevBiometrics_Storage_Options : public TPersistent {
public:
    TzevBiometrics_Storage_Options();
    ~TzevBiometrics_Storage_Options() override;
    // A copy is whole, DatabaseId included.
    TzevBiometrics_Storage_Options(const TzevBiometrics_Storage_Options&) = default;
    // Assignment is Assign: an options object keeps its DatabaseId whatever is assigned to it,
    // so no way of assigning a manager's options changes the database it names.
    TzevBiometrics_Storage_Options& operator=(const TzevBiometrics_Storage_Options& aSource);

    // The text as written, read back with its ASCII letters in upper case and wrapped in braces
    // where they are missing ("" stays ""); it is not checked for being a GUID.
    [[nodiscard]] std::string DatabaseId() const;
    // Sets the database identifier as written; DatabaseId reads it back.
    void SetDatabaseId(const std::string& aValue) { FDatabaseId = aValue; }

    //@{
    // The engine, sensor and storage adapters' file names a sensor configuration is written with;
    // plain data, never loaded or checked.
    [[nodiscard]] const std::string& EngineAdapterBinary() const { return FEngineAdapterBinary; }
    void SetEngineAdapterBinary(const std::string& aValue) { FEngineAdapterBinary = aValue; }
    [[nodiscard]] const std::string& SensorAdapterBinary() const { return FSensorAdapterBinary; }
    void SetSensorAdapterBinary(const std::string& aValue) { FSensorAdapterBinary = aValue; }
    [[nodiscard]] const std::string& StorageAdapterBinary() const { return FStorageAdapterBinary; }
    void SetStorageAdapterBinary(const std::string& aValue) { FStorageAdapterBinary = aValue; }
    //@}

    // From another options object: its three adapter names; DatabaseId stays as it is. Any other
    // source raises EConvertError "Cannot assign a <source> to a <this>".
    void Assign(const TPersistent& aSource) override;

private:
    std::string FDatabaseId;
    std::string FEngineAdapterBinary;
    std::string FSensorAdapterBinary;
    std::string FStorageAdapterBinary;
};

}  // namespace zev
