// The lines the facial demo writes to its log for each event of its facial component, and
// the result lines of its recognize and identify buttons. Written once here, so the demo
// window and the command line print the same text. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>

namespace zev {

//@{
// The log's fixed texts: open, close, cancel, the unknown and update-all presence changes,
// and the results of Recognize and Identify.
inline constexpr const char* kLogOpenSession = "Open Session";
inline constexpr const char* kLogCloseSession = "Session Closed";
inline constexpr const char* kLogCancel = "Cancelled operation.";
inline constexpr const char* kLogPresenceUnknown = "Monitor Presence: UNKNOWN";
inline constexpr const char* kLogPresenceUpdateAll = "Monitor Presence: UPDATE ALL";
inline constexpr const char* kLogRecognized = "#Recognized";
inline constexpr const char* kLogIdentified = "#Identified: ";
//@}

// The feedback of a tracked face, by its whole RejectDetail: one of the twelve facial
// details, or "" for any other value (0, 1 and combinations included).
[[nodiscard]] std::string PresenceFeedbackText(WINBIO_REJECT_DETAIL aRejectDetail);

// "UNKNOWN", "FRONTAL_FULL", "FRONTAL_TOKEN" for 0, 1, 2; "" for any other value.
[[nodiscard]] std::string FacialSubFactorName(WINBIO_BIOMETRIC_SUBTYPE aSubFactor);

//@{
// The log line of an open, a close and a cancel (the texts above).
[[nodiscard]] std::string LogLineOpenSession();
[[nodiscard]] std::string LogLineCloseSession();
[[nodiscard]] std::string LogLineCancel();
//@}

// The unit's id and device instance id for the first unit (aNum 1); nothing for the others.
[[nodiscard]] std::vector<std::string> LogLinesEnumBiometricUnit(const WINBIO_UNIT_SCHEMA& aUnit,
                                                                 std::int32_t aNum);

// "EnumEnrollment: " and the sub-factor's name (FacialSubFactorName): nothing after the blank
// for a sub-factor without a name.
[[nodiscard]] std::string LogLineEnumEnrollments(WINBIO_BIOMETRIC_SUBTYPE aSubFactor);

// "Error: <aError> [<aCode>]", the code signed.
[[nodiscard]] std::string LogLineError(const std::string& aError, std::int32_t aCode);

//@{
// "Monitor Presence [<TrackingId>]: ...", the tracking id written as a signed number.
[[nodiscard]] std::string LogLinePresenceArrive(const WINBIO_PRESENCE& aPresence);
[[nodiscard]] std::string LogLinePresenceDepart(const WINBIO_PRESENCE& aPresence);
//@}
// With the account's SID text when the identity is a SID; without a trailing blank otherwise.
[[nodiscard]] std::string LogLinePresenceRecognize(const WINBIO_PRESENCE& aPresence);
// "Monitor Presence [<TrackingId>]: TRACK [<feedback>]" (PresenceFeedbackText).
[[nodiscard]] std::string LogLinePresenceTrack(const WINBIO_PRESENCE& aPresence);
//@{
// The unknown and update-all presence lines (the texts above).
[[nodiscard]] std::string LogLinePresenceUnknown();
[[nodiscard]] std::string LogLinePresenceUpdateAll();
//@}

// "AddUnit: {GUID} <aUnitId>", the unit id written as a signed number.
[[nodiscard]] std::string LogLineStorageFileAddUnit(const WINBIO_GUID& aDatabaseId,
                                                    std::int32_t aUnitId);

// The line of a face recognized by Recognize (kLogRecognized).
[[nodiscard]] std::string LogLineRecognized();
// "#Identified: " and the account, which is empty when nobody was identified.
[[nodiscard]] std::string LogLineIdentified(const std::string& aAccountSid);

}  // namespace zev
