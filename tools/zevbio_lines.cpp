#include "zevbio_lines.h"

#include <initializer_list>

#include <zevBiometrics/common/zevBiometrics_Utils.h>
#include <zevBiometrics/facial/zevBiometrics_Facial_LogLines.h>

namespace zev {

namespace {

// The parts that are not empty, joined with blanks.
std::string Words(std::initializer_list<std::string> aParts) {
    std::string line;
    for (const auto& part : aParts) {
        if (part.empty()) {
            continue;
        }
        if (!line.empty()) {
            line += ' ';
        }
        line += part;
    }
    return line;
}

std::string Signed(std::uint32_t aValue) {
    return std::to_string(static_cast<std::int32_t>(aValue));
}

}  // namespace

std::string IdentityText(const WINBIO_IDENTITY& aIdentity) {
    switch (aIdentity.Type) {
        case WINBIO_ID_TYPE_SID:
            return AccountSidToText(aIdentity.Value.AccountSid);
        case WINBIO_ID_TYPE_GUID:
            return GuidToText(aIdentity.Value.TemplateGuid);
        case WINBIO_ID_TYPE_WILDCARD:
            return "*";
        default:
            return {};
    }
}

std::string SubFactorText(WINBIO_BIOMETRIC_SUBTYPE aSubFactor) {
    if (aSubFactor == WINBIO_SUBTYPE_ANY) {
        return "ANY";
    }
    const std::string name = FacialSubFactorName(aSubFactor);
    return name.empty() ? std::to_string(aSubFactor) : name;
}

std::string LogLineIdentify(std::int32_t aUnitId, const WINBIO_IDENTITY& aIdentity,
                            WINBIO_BIOMETRIC_SUBTYPE aSubFactor) {
    return "Identify [" + std::to_string(aUnitId) +
           "]: " + Words({IdentityText(aIdentity), SubFactorText(aSubFactor)});
}

std::string LogLineVerify(const WINBIO_IDENTITY& aIdentity, WINBIO_BIOMETRIC_SUBTYPE aSubFactor,
                          std::int32_t aUnitId, bool aMatch) {
    return "Verify [" + std::to_string(aUnitId) + "]: " +
           Words(
               {aMatch ? "MATCH" : "NO MATCH", IdentityText(aIdentity), SubFactorText(aSubFactor)});
}

std::string LogLineEnrollBegin() {
    return "Enroll Begin";
}

std::string LogLineEnrollCapture(std::int32_t aSwipes, WINBIO_ENROLL_RESULT aResult,
                                 WINBIO_REJECT_DETAIL aRejectDetail) {
    std::string line = "Enroll Capture [" + std::to_string(aSwipes) + "]: ";
    switch (aResult) {
        case S_OK:
            return line + "COMPLETE";
        case WINBIO_I_MORE_DATA:
            return line + "MORE DATA";
        case WINBIO_E_BAD_CAPTURE:
            return line + "BAD CAPTURE [" + PresenceFeedbackText(aRejectDetail) + "]";
        default:
            return line + std::to_string(aResult);
    }
}

std::string LogLineEnrollCommit(const WINBIO_IDENTITY& aIdentity, bool aIsNewTemplate) {
    return "Enroll Commit: " +
           Words({IdentityText(aIdentity), aIsNewTemplate ? "NEW" : "EXISTING"});
}

std::string LogLineTemplateDeleted(std::int32_t aUnitId, const WINBIO_IDENTITY& aIdentity,
                                   WINBIO_BIOMETRIC_SUBTYPE aSubFactor) {
    return "Template Deleted [" + std::to_string(aUnitId) +
           "]: " + Words({IdentityText(aIdentity), SubFactorText(aSubFactor)});
}

std::string LogLineCaptureSample(const WINBIO_BDB_ANSI_381_RECORD& aRecord) {
    return "Capture Sample: " + std::to_string(aRecord.HorizontalLineLength) + " x " +
           std::to_string(aRecord.VerticalLineLength);
}

std::string LogLineCaptureSampleReject(WINBIO_REJECT_DETAIL aRejectDetail) {
    return "Capture Sample: REJECTED [" + PresenceFeedbackText(aRejectDetail) + "]";
}

std::string LogLineCaptured(const std::string& aPath) {
    return "#Captured: " + aPath;
}

std::string LogLineEnumDatabase(const WINBIO_STORAGE_SCHEMA& aStorage) {
    return "EnumDatabase: " + Words({aStorage.GetDatabaseId(), aStorage.GetFilePath()});
}

std::string LogLineAddDatabase(const WINBIO_GUID& aDatabaseId, WINBIO_UNIT_ID aUnitId) {
    return "AddDatabase: " + GuidToText(aDatabaseId) + " " + Signed(aUnitId);
}

std::string LogLineRemoveDatabase(const WINBIO_GUID& aDatabaseId) {
    return "RemoveDatabase: " + GuidToText(aDatabaseId);
}

std::string LogLineRemoveUnit(const WINBIO_GUID& aDatabaseId, WINBIO_UNIT_ID aUnitId) {
    return "RemoveUnit: " + GuidToText(aDatabaseId) + " " + Signed(aUnitId);
}

std::string LogLineBeforeInitializeStorage(const WINBIO_GUID& aDatabaseId) {
    return "Before Initialize Storage: " + GuidToText(aDatabaseId);
}

std::string LogLineAfterInitializeStorage(const WINBIO_GUID& aDatabaseId) {
    return "After Initialize Storage: " + GuidToText(aDatabaseId);
}

}  // namespace zev
