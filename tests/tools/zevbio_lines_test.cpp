#include "zevbio_lines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <zevBiometrics/common/zevBiometrics_Utils.h>
#include <zevBiometrics/platform/security.h>

namespace zev {
namespace {

const char* const kSid = "S-1-5-21-1004336348-1177238915-682003330-512";
const char* const kGuid = "{6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}";

WINBIO_IDENTITY Sid(const std::string& aText) {
    const auto sid = platform::StringToSid(aText);
    WINBIO_IDENTITY identity{};
    identity.Type = WINBIO_ID_TYPE_SID;
    identity.Value.AccountSid.Size = static_cast<ULONG>(sid.size());
    std::memcpy(identity.Value.AccountSid.Data, sid.data(), sid.size());
    return identity;
}

WINBIO_IDENTITY Template(const std::string& aGuid) {
    WINBIO_IDENTITY identity{};
    identity.Type = WINBIO_ID_TYPE_GUID;
    identity.Value.TemplateGuid = TextToGuid(aGuid);
    return identity;
}

WINBIO_IDENTITY OfType(WINBIO_IDENTITY_TYPE aType) {
    WINBIO_IDENTITY identity{};
    identity.Type = aType;
    return identity;
}

struct Case {
    std::string line;
    std::string expected;
};

void ExpectLines(const std::vector<Case>& aCases) {
    for (const auto& c : aCases) {
        EXPECT_EQ(c.line, c.expected);
    }
}

TEST(ZevbioLinesTest, IdentitiesAndSubFactors) {
    ExpectLines({
        {IdentityText(Sid(kSid)), kSid},
        {IdentityText(Template(kGuid)), kGuid},
        {IdentityText(OfType(WINBIO_ID_TYPE_WILDCARD)), "*"},
        {IdentityText(OfType(WINBIO_ID_TYPE_NULL)), ""},
        {IdentityText(OfType(WINBIO_ID_TYPE_SECURE_ID)), ""},
        {IdentityText(OfType(WINBIO_ID_TYPE_SID)), ""},  // no SID in its data
        {SubFactorText(0), "UNKNOWN"},
        {SubFactorText(1), "FRONTAL_FULL"},
        {SubFactorText(2), "FRONTAL_TOKEN"},
        {SubFactorText(3), "3"},
        {SubFactorText(WINBIO_SUBTYPE_ANY), "ANY"},
    });
}

TEST(ZevbioLinesTest, RequestEvents) {
    const std::string sid = kSid;
    WINBIO_BDB_ANSI_381_RECORD record{};
    record.HorizontalLineLength = 40;
    record.VerticalLineLength = 48;
    ExpectLines({
        {LogLineIdentify(1, Sid(kSid), 1), "Identify [1]: " + sid + " FRONTAL_FULL"},
        {LogLineIdentify(2, Template(kGuid), 2),
         "Identify [2]: " + std::string(kGuid) + " FRONTAL_TOKEN"},
        // Nothing of an empty identity, not even its blank.
        {LogLineIdentify(1, OfType(WINBIO_ID_TYPE_NULL), 0), "Identify [1]: UNKNOWN"},
        {LogLineIdentify(-1, Sid(kSid), 1), "Identify [-1]: " + sid + " FRONTAL_FULL"},
        {LogLineVerify(Sid(kSid), WINBIO_SUBTYPE_ANY, 1, true),
         "Verify [1]: MATCH " + sid + " ANY"},
        {LogLineVerify(Sid(kSid), 1, 1, false), "Verify [1]: NO MATCH " + sid + " FRONTAL_FULL"},
        {LogLineEnrollBegin(), "Enroll Begin"},
        {LogLineEnrollCapture(1, WINBIO_I_MORE_DATA, 0), "Enroll Capture [1]: MORE DATA"},
        {LogLineEnrollCapture(2, WINBIO_E_BAD_CAPTURE, WINBIO_FACE_TOO_FAR),
         "Enroll Capture [2]: BAD CAPTURE [FACE Too Far]"},
        {LogLineEnrollCapture(3, WINBIO_E_BAD_CAPTURE, 0), "Enroll Capture [3]: BAD CAPTURE []"},
        {LogLineEnrollCapture(4, S_OK, 0), "Enroll Capture [4]: COMPLETE"},
        {LogLineEnrollCapture(5, WINBIO_E_CANCELED, 0), "Enroll Capture [5]: -2146861052"},
        {LogLineEnrollCommit(Template(kGuid), true),
         "Enroll Commit: " + std::string(kGuid) + " NEW"},
        {LogLineEnrollCommit(Sid(kSid), false), "Enroll Commit: " + sid + " EXISTING"},
        {LogLineTemplateDeleted(1, Sid(kSid), 1), "Template Deleted [1]: " + sid + " FRONTAL_FULL"},
        {LogLineCaptureSample(record), "Capture Sample: 40 x 48"},
        {LogLineCaptureSampleReject(WINBIO_FACE_TOO_NEAR),
         "Capture Sample: REJECTED [FACE Too Near]"},
        {LogLineCaptured("face.pgm"), "#Captured: face.pgm"},
    });
}

TEST(ZevbioLinesTest, StorageEvents) {
    const GUID id = TextToGuid(kGuid);
    const std::string guid = kGuid;
    WINBIO_STORAGE_SCHEMA storage{};
    storage.DatabaseId = id;
    WINBIO_STORAGE_SCHEMA withFile = storage;
    TextToWinBioString(withFile.FilePath, "/var/lib/zevbio/WinBioDatabase/x.DAT");
    ExpectLines({
        {LogLineEnumDatabase(withFile),
         "EnumDatabase: " + guid + " /var/lib/zevbio/WinBioDatabase/x.DAT"},
        {LogLineEnumDatabase(storage), "EnumDatabase: " + guid},
        {LogLineAddDatabase(id, 1), "AddDatabase: " + guid + " 1"},
        {LogLineAddDatabase(id, 0xFFFFFFFFu), "AddDatabase: " + guid + " -1"},
        {LogLineRemoveDatabase(id), "RemoveDatabase: " + guid},
        {LogLineRemoveUnit(id, 3), "RemoveUnit: " + guid + " 3"},
        {LogLineBeforeInitializeStorage(id), "Before Initialize Storage: " + guid},
        {LogLineAfterInitializeStorage(id), "After Initialize Storage: " + guid},
    });
}

}  // namespace
}  // namespace zev
