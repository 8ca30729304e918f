// The lines zevbio writes for the events the demo window never binds: the recognition,
// enrollment, capture and deletion requests, the storage manager and the database listing.
// Written in the style of the demo's log ("<Event> [<number>]: <details>"). Pure functions;
// any thread.
#pragma once

#include <cstdint>
#include <string>

#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>

namespace zev {

// A SID's text, a template GUID braced, "*" for the wildcard; "" for a null identity and for
// anything that does not read as one of these.
[[nodiscard]] std::string IdentityText(const WINBIO_IDENTITY& aIdentity);

// The facial sub-factor's name, "ANY" for WINBIO_SUBTYPE_ANY, else the number.
[[nodiscard]] std::string SubFactorText(WINBIO_BIOMETRIC_SUBTYPE aSubFactor);

// "Identify [<unit>]: <identity> <sub-factor>"; an empty identity leaves no blank behind.
[[nodiscard]] std::string LogLineIdentify(std::int32_t aUnitId, const WINBIO_IDENTITY& aIdentity,
                                          WINBIO_BIOMETRIC_SUBTYPE aSubFactor);
// "Verify [<unit>]: MATCH <identity> <sub-factor>", or NO MATCH.
[[nodiscard]] std::string LogLineVerify(const WINBIO_IDENTITY& aIdentity,
                                        WINBIO_BIOMETRIC_SUBTYPE aSubFactor, std::int32_t aUnitId,
                                        bool aMatch);
[[nodiscard]] std::string LogLineEnrollBegin();
// "Enroll Capture [<swipes>]: " and MORE DATA, COMPLETE, BAD CAPTURE [<feedback>], or the
// status as a signed number.
[[nodiscard]] std::string LogLineEnrollCapture(std::int32_t aSwipes, WINBIO_ENROLL_RESULT aResult,
                                               WINBIO_REJECT_DETAIL aRejectDetail);
// "Enroll Commit: <identity> NEW", or EXISTING when the template was there already.
[[nodiscard]] std::string LogLineEnrollCommit(const WINBIO_IDENTITY& aIdentity,
                                              bool aIsNewTemplate);
// "Template Deleted [<unit>]: <identity> <sub-factor>".
[[nodiscard]] std::string LogLineTemplateDeleted(std::int32_t aUnitId,
                                                 const WINBIO_IDENTITY& aIdentity,
                                                 WINBIO_BIOMETRIC_SUBTYPE aSubFactor);
// "Capture Sample: <width> x <height>".
[[nodiscard]] std::string LogLineCaptureSample(const WINBIO_BDB_ANSI_381_RECORD& aRecord);
// "Capture Sample: REJECTED [<feedback>]".
[[nodiscard]] std::string LogLineCaptureSampleReject(WINBIO_REJECT_DETAIL aRejectDetail);
// "#Captured: <path>", once the picture is written.
[[nodiscard]] std::string LogLineCaptured(const std::string& aPath);

// "EnumDatabase: {GUID} <file path>", without the blank when the path is empty.
[[nodiscard]] std::string LogLineEnumDatabase(const WINBIO_STORAGE_SCHEMA& aStorage);
// "AddDatabase: {GUID} <unit>".
[[nodiscard]] std::string LogLineAddDatabase(const WINBIO_GUID& aDatabaseId,
                                             WINBIO_UNIT_ID aUnitId);
// "RemoveDatabase: {GUID}", once per sensor configuration the removal deleted.
[[nodiscard]] std::string LogLineRemoveDatabase(const WINBIO_GUID& aDatabaseId);
// "RemoveUnit: {GUID} <unit>".
[[nodiscard]] std::string LogLineRemoveUnit(const WINBIO_GUID& aDatabaseId, WINBIO_UNIT_ID aUnitId);
// "Before Initialize Storage: {GUID}" and "After Initialize Storage: {GUID}".
[[nodiscard]] std::string LogLineBeforeInitializeStorage(const WINBIO_GUID& aDatabaseId);
[[nodiscard]] std::string LogLineAfterInitializeStorage(const WINBIO_GUID& aDatabaseId);

}  // namespace zev
