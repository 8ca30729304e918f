/*
 * Builds the facial log's lines from event data, without keeping any state. Two constant tables
 * turn reject details and sub-factors into words, and a shared prefix helper gives the presence
 * lines that carry a tracking id the same start. Identifiers are turned into text by the common
 * conversion helpers, while the fixed lines come straight from the header's constants.
 */
#include <zevBiometrics/facial/zevBiometrics_Facial_LogLines.h>

#include <array>

#include <zevBiometrics/common/zevBiometrics_Utils.h>

namespace zev {

namespace {

struct TzevFeedbackText {
    WINBIO_REJECT_DETAIL Detail;
    const char* Text;
};

// Searched from front to back by PresenceFeedbackText, so the order carries no meaning.
constexpr std::array<TzevFeedbackText, 12> kFeedbackTexts{{
    {WINBIO_FACE_TOO_BRIGHT, "FACE Too Bright"},
    {WINBIO_FACE_TOO_DARK, "FACE Too Dark"},
    {WINBIO_FACE_SPOOF_DETECTED, "FACE Spoof Detected"},
    {WINBIO_FACE_AMBIGUOUS_TARGET, "FACE Ambiguous Target"},
    {WINBIO_FACE_EYES_OCCLUDED, "FACE Eyes Occluded"},
    {WINBIO_FACE_WRONG_ORIENTATION, "FACE Wrong Orientation"},
    {WINBIO_FACE_TOO_HIGH, "FACE Too High"},
    {WINBIO_FACE_TOO_LOW, "FACE Too Low"},
    {WINBIO_FACE_TOO_LEFT, "FACE Too Left"},
    {WINBIO_FACE_TOO_RIGHT, "FACE Too Right"},
    {WINBIO_FACE_TOO_NEAR, "FACE Too Near"},
    {WINBIO_FACE_TOO_FAR, "FACE Too Far"},
}};

// The sub-factor value is the index, so the order must stay as it is.
constexpr std::array<const char*, 3> kSubFactorNames{"UNKNOWN", "FRONTAL_FULL", "FRONTAL_TOKEN"};

// "Monitor Presence [<id>]: " with the framework's unsigned id read as signed.
std::string PresencePrefix(const WINBIO_PRESENCE& aPresence) {
    // An id with all 64 bits set is therefore printed as -1.
    return "Monitor Presence [" + std::to_string(static_cast<std::int64_t>(aPresence.TrackingId)) +
           "]: ";
}

}  // namespace

std::string PresenceFeedbackText(WINBIO_REJECT_DETAIL aRejectDetail) {
    for (const auto& entry : kFeedbackTexts) {
        // Compares the whole value rather than testing bits, so two details combined match no
        // entry.
        if (entry.Detail == aRejectDetail) {
            return entry.Text;
        }
    }
    return {};
}

std::string FacialSubFactorName(WINBIO_BIOMETRIC_SUBTYPE aSubFactor) {
    // The bound check protects the array access: 0 to 2 are valid indexes, and 3 already gives the
    // empty text.
    if (aSubFactor < kSubFactorNames.size()) {
        return kSubFactorNames[aSubFactor];
    }
    return {};
}

std::string LogLineOpenSession() {
    return kLogOpenSession;
}

std::string LogLineCloseSession() {
    return kLogCloseSession;
}

std::string LogLineCancel() {
    return kLogCancel;
}

std::vector<std::string> LogLinesEnumBiometricUnit(const WINBIO_UNIT_SCHEMA& aUnit,
                                                   std::int32_t aNum) {
    // Units are numbered from 1 here, so an aNum of 0 also yields no lines.
    if (aNum != 1) {
        return {};
    }
    return {"Using unit id: " + std::to_string(aUnit.UnitId),
            "Device instance id: " + UnitDeviceInstanceIdText(aUnit)};
}

std::string LogLineEnumEnrollments(WINBIO_BIOMETRIC_SUBTYPE aSubFactor) {
    return "EnumEnrollment: " + FacialSubFactorName(aSubFactor);
}

std::string LogLineError(const std::string& aError, std::int32_t aCode) {
    return "Error: " + aError + " [" + std::to_string(aCode) + "]";
}

std::string LogLinePresenceArrive(const WINBIO_PRESENCE& aPresence) {
    return PresencePrefix(aPresence) + "ARRIVE";
}

std::string LogLinePresenceDepart(const WINBIO_PRESENCE& aPresence) {
    return PresencePrefix(aPresence) + "DEPART";
}

std::string LogLinePresenceRecognize(const WINBIO_PRESENCE& aPresence) {
    std::string line = PresencePrefix(aPresence) + "RECOGNIZE";
    // Value is a union, and its AccountSid member has meaning only when the type says the identity
    // is a SID.
    if (aPresence.Identity.Type == WINBIO_ID_TYPE_SID) {
        line += " " + AccountSidToText(aPresence.Identity.Value.AccountSid);
    }
    return line;
}

std::string LogLinePresenceTrack(const WINBIO_PRESENCE& aPresence) {
    // A detail without a text leaves the brackets empty: "TRACK []".
    return PresencePrefix(aPresence) + "TRACK [" + PresenceFeedbackText(aPresence.RejectDetail) +
           "]";
}

std::string LogLinePresenceUnknown() {
    return kLogPresenceUnknown;
}

std::string LogLinePresenceUpdateAll() {
    return kLogPresenceUpdateAll;
}

std::string LogLineStorageFileAddUnit(const WINBIO_GUID& aDatabaseId, std::int32_t aUnitId) {
    return "AddUnit: " + GuidToText(aDatabaseId) + " " + std::to_string(aUnitId);
}

std::string LogLineRecognized() {
    return kLogRecognized;
}

std::string LogLineIdentified(const std::string& aAccountSid) {
    return kLogIdentified + aAccountSid;
}

}  // namespace zev
