/*
 * Maps biometric service statuses to fixed English sentences. The table is a compile-time array
 * ordered by the status read as an unsigned number, and the compiler checks both that order and
 * the entry count, so a misplaced or miscounted entry stops the build. A lookup runs a binary
 * search with the same ordering, then confirms an exact match before it hands out the text. The
 * other two public functions expose the same array and its length to callers that want to walk it.
 * The table cannot change at run time, so no set-up call or locking is needed.
 */
#include <zevBiometrics/common/zevBiometrics_Messages.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace zev {

namespace {

// Sorted by the unsigned value of the status, so a lookup can search it in halves.
constexpr std::array kCatalogue = std::to_array<TzevWinBioStatusMessage>({
    {WINBIO_I_MORE_DATA, "Another sample is needed for the current enrollment template."},
    {WINBIO_E_UNSUPPORTED_FACTOR, "The specified biometric factor is not supported."},
    {WINBIO_E_INVALID_UNIT, "The unit ID number does not correspond to a valid biometric device."},
    {WINBIO_E_UNKNOWN_ID, "The biometric sample does not match any known identity."},
    {WINBIO_E_CANCELED, "The biometric operation was canceled before it could complete."},
    {WINBIO_E_NO_MATCH,
     "The biometric sample does not match the specified identity or sub-factor."},
    {WINBIO_E_CAPTURE_ABORTED,
     "A biometric sample could not be captured because the capture operation was aborted."},
    {WINBIO_E_ENROLLMENT_IN_PROGRESS,
     "An enrollment transaction could not be started because another enrollment is already in "
     "progress."},
    {WINBIO_E_BAD_CAPTURE, "The captured sample cannot be used for further biometric operations."},
    {WINBIO_E_INVALID_CONTROL_CODE,
     "The biometric unit does not support the specified unit control code."},
    {WINBIO_E_DATA_COLLECTION_IN_PROGRESS,
     "A pending data collection operation is already in progress."},
    {WINBIO_E_UNSUPPORTED_DATA_FORMAT,
     "The biometric sensor driver does not support the requested data format."},
    {WINBIO_E_UNSUPPORTED_DATA_TYPE,
     "The biometric sensor driver does not support the requested data type."},
    {WINBIO_E_UNSUPPORTED_PURPOSE,
     "The biometric sensor driver does not support the requested data purpose."},
    {WINBIO_E_INVALID_DEVICE_STATE,
     "The biometric unit is not in the proper state to perform the specified operation."},
    {WINBIO_E_DEVICE_BUSY,
     "The operation could not be performed because the sensor device was busy."},
    {WINBIO_E_DATABASE_CANT_CREATE, "The storage adapter was not able to create a new database."},
    {WINBIO_E_DATABASE_CANT_OPEN, "The storage adapter was not able to open an existing database."},
    {WINBIO_E_DATABASE_CANT_CLOSE, "The storage adapter was not able to close a database."},
    {WINBIO_E_DATABASE_CANT_ERASE, "The storage adapter was not able to erase a database."},
    {WINBIO_E_DATABASE_CANT_FIND, "The storage adapter was not able to find a database."},
    {WINBIO_E_DATABASE_ALREADY_EXISTS,
     "The storage adapter was not able to create a database because the specified database already "
     "exists."},
    {WINBIO_E_DATABASE_FULL,
     "The storage adapter was not able to add a record to the database because the database is "
     "full."},
    {WINBIO_E_DATABASE_LOCKED, "The database is locked and its contents are inaccessible."},
    {WINBIO_E_DATABASE_CORRUPTED,
     "The contents of the database have become corrupted and are inaccessible."},
    {WINBIO_E_DATABASE_NO_SUCH_RECORD,
     "No records were deleted because the specified identity and sub-factor are not present in the "
     "database."},
    {WINBIO_E_DUPLICATE_ENROLLMENT,
     "The specified identity and sub-factor are already enrolled in the database."},
    {WINBIO_E_DATABASE_READ_ERROR, "An error occurred while trying to read from the database."},
    {WINBIO_E_DATABASE_WRITE_ERROR, "An error occurred while trying to write to the database."},
    {WINBIO_E_DATABASE_NO_RESULTS, "No records in the database matched the query."},
    {WINBIO_E_DATABASE_NO_MORE_RECORDS,
     "All records from the most recent database query have been retrieved."},
    {WINBIO_E_DATABASE_EOF, "A database operation unexpectedly encountered the end of the file."},
    {WINBIO_E_DATABASE_BAD_INDEX_VECTOR,
     "A database operation failed due to a malformed index vector."},
    {WINBIO_E_INCORRECT_BSP,
     "The biometric unit does not belong to the specified service provider."},
    {WINBIO_E_INCORRECT_SENSOR_POOL,
     "The biometric unit does not belong to the specified sensor pool."},
    {WINBIO_E_NO_CAPTURE_DATA, "The sensor adapter capture buffer is empty."},
    {WINBIO_E_INVALID_SENSOR_MODE,
     "The sensor adapter does not support the sensor mode specified in the configuration."},
    {WINBIO_E_LOCK_VIOLATION,
     "The requested operation cannot be performed due to a locking conflict."},
    {WINBIO_E_DUPLICATE_TEMPLATE,
     "The data in a biometric template matches that of another template already in the database."},
    {WINBIO_E_INVALID_OPERATION,
     "The requested operation is not valid for the current state of the session or the biometric "
     "unit."},
    {WINBIO_E_SESSION_BUSY,
     "The session cannot begin a new operation because another operation is already in progress."},
    {WINBIO_E_CRED_PROV_DISABLED,
     "System policy settings have disabled the biometric credential provider."},
    {WINBIO_E_CRED_PROV_NO_CREDENTIAL, "The requested credential was not found."},
    {WINBIO_E_DISABLED, "System policy settings have disabled the biometric service."},
    {WINBIO_E_CONFIGURATION_FAILURE, "The biometric unit could not be configured."},
    {WINBIO_E_SENSOR_UNAVAILABLE,
     "A private pool cannot be created because one or more biometric units are not available."},
    {WINBIO_E_SAS_ENABLED, "A secure attention sequence (CTRL-ALT-DELETE) is required for logon."},
    {WINBIO_E_DEVICE_FAILURE, "A biometric sensor has failed."},
    {WINBIO_E_FAST_USER_SWITCH_DISABLED, "Fast user switching is disabled."},
    {WINBIO_E_NOT_ACTIVE_CONSOLE,
     "The System sensor pool cannot be opened from Terminal Server client sessions."},
    {WINBIO_E_EVENT_MONITOR_ACTIVE,
     "There is already an active event monitor associated with the specified session."},
    {WINBIO_E_INVALID_PROPERTY_TYPE, "The value specified is not a valid property type."},
    {WINBIO_E_INVALID_PROPERTY_ID, "The value specified is not a valid property ID."},
    {WINBIO_E_UNSUPPORTED_PROPERTY, "The biometric unit does not support the specified property."},
    {WINBIO_E_ADAPTER_INTEGRITY_FAILURE, "The adapter did not pass its integrity check."},
    {WINBIO_E_INCORRECT_SESSION_TYPE,
     "This operation requires a different type of session handle."},
    {WINBIO_E_SESSION_HANDLE_CLOSED, "This session handle has already been closed."},
    {WINBIO_E_DEADLOCK_DETECTED,
     "The requested operation was aborted because it would have caused a deadlock."},
    {WINBIO_E_NO_PREBOOT_IDENTITY, "There is no pre-boot logon identity available."},
    {WINBIO_E_MAX_ERROR_COUNT_EXCEEDED,
     "The operation was aborted because there were too many errors."},
    {WINBIO_E_AUTO_LOGON_DISABLED,
     "System policy settings have disabled pre-boot auto-logon using biometrics."},
    {WINBIO_E_INVALID_TICKET, "The specified ticket is either incorrect or has expired."},
    {WINBIO_E_TICKET_QUOTA_EXCEEDED, "The calling process has too many outstanding tickets."},
    {WINBIO_E_DATA_PROTECTION_FAILURE, "The biometric service could not decrypt the data."},
    {WINBIO_E_CRED_PROV_SECURITY_LOCKOUT,
     "Biometric authentication has been disabled because of too many unregistered fingerpint "
     "scans."},
    {WINBIO_E_UNSUPPORTED_POOL_TYPE,
     "The requested pool type is not supported by this biometric factor."},
    {WINBIO_E_SELECTION_REQUIRED,
     "A specific individual must be selected in order to perform an enrollment."},
    {WINBIO_E_PRESENCE_MONITOR_ACTIVE, "A presence monitor is already active on that session."},
    {WINBIO_E_INVALID_SUBFACTOR,
     "The specified sub-factor value is out of range or is not supported."},
    {WINBIO_E_INVALID_CALIBRATION_FORMAT_ARRAY,
     "The sensor adapter returned an invalid calibration format array."},
    {WINBIO_E_NO_SUPPORTED_CALIBRATION_FORMAT,
     "The sensor and engine adapter don't share a common calibration format."},
    {WINBIO_E_UNSUPPORTED_SENSOR_CALIBRATION_FORMAT,
     "The sensor adapter does not support the requested calibration format."},
    {WINBIO_E_CALIBRATION_BUFFER_TOO_SMALL, "The requested calibration buffer size is too small."},
    {WINBIO_E_CALIBRATION_BUFFER_TOO_LARGE, "The requested calibration buffer size is too large."},
    {WINBIO_E_CALIBRATION_BUFFER_INVALID,
     "The sensor adapter cannot process the contents of the calibration buffer."},
});

// Turns a status into the number that orders the table. HRESULT is a signed 32-bit type whose top
// bit marks failure, so compared directly the failures are negative and would come before the
// success codes. Read as unsigned they come after: 0x00090001 stays 589825, while 0x80098001 is
// -2146861055 as signed but 2148106241 here. The order check and the lookup must both go through
// this function, because a binary search is correct only under the order the data was sorted by.
constexpr std::uint32_t Key(HRESULT status) noexcept {
    // The conversion keeps all 32 bits, so two different statuses never share a key.
    return static_cast<std::uint32_t>(status);
}

// Pins the number of entries, so one dropped or added by accident does not compile. Change this
// number together with the table.
static_assert(kCatalogue.size() == 75);
// std::lower_bound gives meaningless answers on unsorted data without reporting an error, so the
// order is proved here while compiling. A new entry goes where its unsigned value puts it, not at
// the end or beside a related text. Two equal neighbours would satisfy this check, and the lookup
// would then reach only the first of them.
static_assert(std::is_sorted(kCatalogue.begin(), kCatalogue.end(),
                             [](const auto& a, const auto& b) {
                                 // The comparison has to be strict: one that is true for equal
                                 // elements breaks the ordering rules of std::is_sorted.
                                 return Key(a.Status) < Key(b.Status);
                             }));

}  // namespace

// The span is a view of the table, not a copy. The array has static storage duration, so the view
// stays valid until the program ends, and its elements are const.
std::span<const TzevWinBioStatusMessage> WinBioStatusMessages() noexcept {
    return kCatalogue;
}

// Takes the count from the array itself, so it agrees with the size of the span above.
std::size_t WinBioStatusMessageCount() noexcept {
    return kCatalogue.size();
}

// Needs no allocation and accepts every 32-bit value. The returned pointer refers to a string
// literal, so a caller may keep it but must not free or change it. Zero, the plain success status,
// sorts below the first entry, fails the final comparison and gives nullptr.
const char* WinBioStatusMessage(HRESULT status) noexcept {
    // Gives the first entry whose key is not below the wanted one, or the end when all are below
    // it. With 75 entries that takes about seven comparisons. The entry is the left argument and
    // the bare key the right one, as std::lower_bound passes them.
    const auto found = std::lower_bound(kCatalogue.begin(), kCatalogue.end(), Key(status),
                                        [](const TzevWinBioStatusMessage& entry,
                                           std::uint32_t key) { return Key(entry.Status) < key; });
    // The search yields a position, not a match: a status missing from the table lands on the next
    // larger entry, which the equality test rejects. The test against the end must come first,
    // since a status above the last entry, such as 0xFFFFFFFF, gives the end iterator, which must
    // not be dereferenced.
    return found != kCatalogue.end() && found->Status == status ? found->Message : nullptr;
}

}  // namespace zev
