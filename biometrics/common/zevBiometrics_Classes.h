// The library's exception, its own error numbers and messages, and its component root.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <zevBiometrics/common/zevBiometrics_Version.h>
#include <zevBiometrics/platform/vcl.h>

namespace zev {

// Every failure of the library: a message and a number (a service status, a system error
// number, or one of the library's own numbers below).
class TzevBiometricsException : public Exception {
public:
    // The message Msg and the number aCode.
    TzevBiometricsException(std::string Msg, std::int32_t aCode)
        : Exception(std::move(Msg)), FCode(aCode) {}
    ~TzevBiometricsException() override;
    //@{
    // Copies message and number.
    TzevBiometricsException(const TzevBiometricsException&) = default;
    TzevBiometricsException& operator=(const TzevBiometricsException&) = default;
    //@}

    // The number: a service status, a system error number or one of the kErr numbers.
    [[nodiscard]] std::int32_t Code() const noexcept { return FCode; }

private:
    std::int32_t FCode;
};

//@{
// The library's own numbers. 5003 is not used.
inline constexpr std::int32_t kErrSensorNotFound = 0;            // client: no unit of its factor
inline constexpr std::int32_t kErrRegistryNotWritable = 5000;    // storage manager
inline constexpr std::int32_t kErrStorageSensorNotFound = 5001;  // storage manager: no unit
inline constexpr std::int32_t kErrDatabaseNotFound = 5002;
inline constexpr std::int32_t kErrDatabaseAlreadyExists = 5004;
inline constexpr std::int32_t kErrClientRegistryNotWritable = 5005;  // client storage set-up
//@}

//@{
// Their messages; "%s" takes the database GUID in braced form (see Format).
inline constexpr const char* kSensorNotFound = "Sensor not found!.";
inline constexpr const char* kRegistryNotWritable =
    "Unable to write to registry. Your application does NOT have Administrator level "
    "privileges.";
inline constexpr const char* kDatabaseNotFound = "Database not found: %s";
inline constexpr const char* kDatabaseAlreadyExists = "Database already exists: %s";
//@}

// The root of the library's components.
class TzevBiometrics_Component : public TComponent {
public:
    // A component owned by aOwner (nullptr: owned by no one, destroyed by its creator).
    explicit TzevBiometrics_Component(TComponent* aOwner) : TComponent(aOwner) {}
    ~TzevBiometrics_Component() override;

    // The read-only Version property: kBiometricsVersion. Any thread.
    [[nodiscard]] std::string Version() const { return kBiometricsVersion; }

    // The project's version (CMakeLists.txt): the text the system gives is "1.5.0.0".
    static constexpr const char* kBiometricsVersion = ZEVBIOMETRICS_VERSION;
};

}  // namespace zev
