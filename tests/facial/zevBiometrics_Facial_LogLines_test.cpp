/*
 * Pins down, character by character, the log lines written for facial presences, units,
 * enrollments, errors and storage. The tests call the text functions directly on records built in
 * memory, so no session or sensor is involved. Two small helpers build the presence records, the
 * second adding a SID identity to the first, and most tests walk a table of inputs with the exact
 * text expected for each.
 */
#include <zevBiometrics/facial/zevBiometrics_Facial_LogLines.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <zevBiometrics/common/zevBiometrics_Utils.h>
#include <zevBiometrics/platform/security.h>

namespace zev {
namespace {

// Everything but the tracking id stays zero, so the identity has the null type and RECOGNIZE lines
// built from it carry no SID.
WINBIO_PRESENCE Presence(std::uint64_t aTrackingId) {
    WINBIO_PRESENCE presence{};
    presence.TrackingId = aTrackingId;
    return presence;
}

// The SID must fit the fixed Data array, as the copy has no bound of its own; Size tells readers
// how many bytes count. The check is an EXPECT because a fatal assertion cannot be used in a
// function that returns a value.
WINBIO_PRESENCE RecognizedAs(std::uint64_t aTrackingId, const std::string& aSid) {
    WINBIO_PRESENCE presence = Presence(aTrackingId);
    const auto sid = platform::StringToSid(aSid);
    EXPECT_FALSE(sid.empty()) << aSid;
    presence.Identity.Type = WINBIO_ID_TYPE_SID;
    presence.Identity.Value.AccountSid.Size = static_cast<ULONG>(sid.size());
    std::copy(sid.begin(), sid.end(), presence.Identity.Value.AccountSid.Data);
    return presence;
}

// The detail is compared as one number, not as a set of flags: 0x10000 and 0x200000 each have a
// text, yet both together give the empty one, as does 0x10002.
TEST(FacialLogLinesTest, FeedbackTextsMatchTheWholeDetail) {
    struct Case {
        WINBIO_REJECT_DETAIL detail;
        const char* text;
    };
    const Case cases[] = {
        {0, ""},
        {1, ""},
        {2, "FACE Too Bright"},
        {3, "FACE Too Dark"},
        {4, "FACE Spoof Detected"},
        {5, "FACE Ambiguous Target"},
        {6, "FACE Eyes Occluded"},
        {7, "FACE Wrong Orientation"},
        {8, ""},
        {0xFFFF, ""},
        {0x10000, "FACE Too High"},
        {0x20000, "FACE Too Low"},
        {0x40000, "FACE Too Left"},
        {0x80000, "FACE Too Right"},
        {0x100000, "FACE Too Near"},
        {0x200000, "FACE Too Far"},
        {0x200000 | 0x10000, ""},
        {0x10002, ""},
        {0x400000, ""},
        {0xFFFFFFFF, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PresenceFeedbackText(c.detail), c.text) << "detail " << c.detail;
        WINBIO_PRESENCE presence = Presence(7);
        presence.RejectDetail = c.detail;
        // The brackets stay when there is no text, so detail 0 gives "Monitor Presence [7]: TRACK
        // []".
        EXPECT_EQ(LogLinePresenceTrack(presence),
                  std::string("Monitor Presence [7]: TRACK [") + c.text + "]")
            << "detail " << c.detail;
    }
}

TEST(FacialLogLinesTest, SubFactorNames) {
    struct Case {
        WINBIO_BIOMETRIC_SUBTYPE subFactor;
        const char* name;
        const char* line;
    };
    const Case cases[] = {
        {0, "UNKNOWN", "UNKNOWN"},
        {1, "FRONTAL_FULL", "FRONTAL_FULL"},
        {2, "FRONTAL_TOKEN", "FRONTAL_TOKEN"},
        {3, "", ""},
        {0xF5, "", ""},
        {0xFF, "", ""},
    };
    for (const auto& c : cases) {
        // The subtype is a byte; int{} makes a failure print its number instead of a character.
        EXPECT_EQ(FacialSubFactorName(c.subFactor), c.name) << int{c.subFactor};
        EXPECT_EQ(LogLineEnumEnrollments(c.subFactor), std::string("EnumEnrollment: ") + c.line)
            << int{c.subFactor};
    }
}

TEST(FacialLogLinesTest, FixedLines) {
    EXPECT_EQ(LogLineOpenSession(), "Open Session");
    EXPECT_EQ(LogLineCloseSession(), "Session Closed");
    EXPECT_EQ(LogLineCancel(), "Cancelled operation.");
    EXPECT_EQ(LogLinePresenceUnknown(), "Monitor Presence: UNKNOWN");
    EXPECT_EQ(LogLinePresenceUpdateAll(), "Monitor Presence: UPDATE ALL");
    EXPECT_EQ(LogLineRecognized(), "#Recognized");
}

// The blank after the colon stays, unlike in a RECOGNIZE line without a SID, which ends right
// after the word.
TEST(FacialLogLinesTest, IdentifiedKeepsItsBlankWhenNobodyWasFound) {
    EXPECT_EQ(LogLineIdentified(""), "#Identified: ");
    EXPECT_EQ(LogLineIdentified("S-1-5-21-1-2-3-1001"), "#Identified: S-1-5-21-1-2-3-1001");
}

// The 64 bits are read as two's complement: one past 0x7FFFFFFFFFFFFFFF flips to the lowest
// negative number, and all ones become -1.
TEST(FacialLogLinesTest, TrackingIdsAreWrittenSigned) {
    struct Case {
        std::uint64_t trackingId;
        const char* number;
    };
    const Case cases[] = {
        {0, "0"},
        {1, "1"},
        {1234567890123ULL, "1234567890123"},
        {0x7FFFFFFFFFFFFFFFULL, "9223372036854775807"},
        {0x8000000000000000ULL, "-9223372036854775808"},
        {0xFFFFFFFFFFFFFFFFULL, "-1"},
    };
    for (const auto& c : cases) {
        const std::string prefix = std::string("Monitor Presence [") + c.number + "]: ";
        EXPECT_EQ(LogLinePresenceArrive(Presence(c.trackingId)), prefix + "ARRIVE");
        EXPECT_EQ(LogLinePresenceDepart(Presence(c.trackingId)), prefix + "DEPART");
        EXPECT_EQ(LogLinePresenceRecognize(Presence(c.trackingId)), prefix + "RECOGNIZE");
    }
}

TEST(FacialLogLinesTest, RecognizeWritesTheSidOnlyForSidIdentities) {
    EXPECT_EQ(LogLinePresenceRecognize(RecognizedAs(3, "S-1-22-1-1000")),
              "Monitor Presence [3]: RECOGNIZE S-1-22-1-1000");
    EXPECT_EQ(
        LogLinePresenceRecognize(RecognizedAs(4, "S-1-5-21-3623811015-3361044348-30300820-1013")),
        "Monitor Presence [4]: RECOGNIZE S-1-5-21-3623811015-3361044348-30300820-1013");

    // The same bytes under another identity type are not read as a SID.
    for (const WINBIO_IDENTITY_TYPE type :
         {WINBIO_ID_TYPE_NULL, WINBIO_ID_TYPE_WILDCARD, WINBIO_ID_TYPE_GUID}) {
        // Only the type changes and the SID bytes stay in place, so a SID in the line would show
        // that the type had been ignored.
        WINBIO_PRESENCE presence = RecognizedAs(5, "S-1-22-1-1000");
        presence.Identity.Type = type;
        EXPECT_EQ(LogLinePresenceRecognize(presence), "Monitor Presence [5]: RECOGNIZE")
            << "type " << type;
    }
}

TEST(FacialLogLinesTest, OnlyTheFirstUnitIsWritten) {
    WINBIO_UNIT_SCHEMA unit{};
    // Above 2147483647, so a signed conversion would show up as a negative number; unit ids are
    // unsigned here, while the AddUnit line writes a signed one.
    unit.UnitId = 4000000000u;
    TextToWinBioString(unit.DeviceInstanceId, "USB\\VID_2E5A&PID_0F1C&MI_00\\7&2A4C1D3E&0&0000");
    EXPECT_EQ(LogLinesEnumBiometricUnit(unit, 1),
              (std::vector<std::string>{"Using unit id: 4000000000",
                                        "Device instance id: "
                                        "USB\\VID_2E5A&PID_0F1C&MI_00\\7&2A4C1D3E&0&0000"}));
    // Any number other than 1 gives an empty list, not lines with empty values.
    for (const std::int32_t num : {0, 2, 3, -1}) {
        EXPECT_TRUE(LogLinesEnumBiometricUnit(unit, num).empty()) << num;
    }

    // A zeroed unit still gives both lines, the second ending in its blank.
    WINBIO_UNIT_SCHEMA bare{};
    EXPECT_EQ(LogLinesEnumBiometricUnit(bare, 1),
              (std::vector<std::string>{"Using unit id: 0", "Device instance id: "}));
}

// Codes with the top bit set come out negative: 0x8009804A is 2148106314 unsigned, and less
// 4294967296 that is -2146860982. An empty error text leaves two blanks before the bracket.
TEST(FacialLogLinesTest, ErrorCodesAreWrittenSigned) {
    struct Case {
        std::string error;
        std::int32_t code;
        const char* line;
    };
    const Case cases[] = {
        {"A presence monitor is already active on that session.",
         static_cast<std::int32_t>(0x8009804Au),
         "Error: A presence monitor is already active on that session. [-2146860982]"},
        {"Sensor not found!.", 0, "Error: Sensor not found!. [0]"},
        {"Another sample is needed for the current enrollment template.", 0x00090001,
         "Error: Another sample is needed for the current enrollment template. [589825]"},
        {"", static_cast<std::int32_t>(0x8009800Au), "Error:  [-2146861046]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogLineError(c.error, c.code), c.line);
    }
}

TEST(FacialLogLinesTest, AddUnitWritesTheBracedGuidAndASignedUnit) {
    // The digits come out in upper case, and the last eight bytes are split two and six: 0123,
    // then 456789ABCDEF.
    const GUID id{0x0123abcd, 0x89ab, 0xcdef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
    EXPECT_EQ(LogLineStorageFileAddUnit(id, 7),
              "AddUnit: {0123ABCD-89AB-CDEF-0123-456789ABCDEF} 7");
    EXPECT_EQ(LogLineStorageFileAddUnit(GUID{}, -1),
              "AddUnit: {00000000-0000-0000-0000-000000000000} -1");
}

}  // namespace
}  // namespace zev
