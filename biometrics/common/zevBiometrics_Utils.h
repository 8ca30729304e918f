// Conversions between the framework's identifiers (GUIDs, fixed strings, SIDs) and text.
// Texts are UTF-8; every function may run on any thread.
#pragma once

#include <string>
#include <utility>

#include <zevBiometrics/platform/text.h>
#include <zevBiometrics/platform/vcl.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>

namespace zev {

using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;

// The AccountSid member of a WINBIO_IDENTITY's value.
using TzevWinBioAccountSid = decltype(std::declval<WINBIO_IDENTITY&>().Value.AccountSid);

// aText with every occurrence of aFromText replaced by aToText, scanning left to right,
// case-sensitively, without overlaps and without rescanning what was inserted. An empty
// aText or aFromText gives aText.
[[nodiscard]] std::string ReplaceAllText(const std::string& aText, const std::string& aFromText,
                                         const std::string& aToText);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case: the registry form.
[[nodiscard]] std::string GuidToText(const GUID& aGuid);
// The same without the braces (36 characters).
[[nodiscard]] std::string GuidToBareText(const GUID& aGuid);
// Parses the braced form (hex digits in either case); raises EConvertError with
// "'<text>' is not a valid GUID value" for anything else.
[[nodiscard]] GUID TextToGuid(const std::string& aText);

// The units up to the first 0 unit or all 256; never reads past the array.
[[nodiscard]] std::string WinBioStringToText(const WINBIO_STRING& aValue);
// Clears all 256 units, then copies aText in. A text longer than 256 units is cut, never
// inside a surrogate pair; nothing is written past the array.
void TextToWinBioString(WINBIO_STRING& aValue, const std::string& aText);

// The unit's device instance id as text (WinBioStringToText of its DeviceInstanceId).
[[nodiscard]] std::string UnitDeviceInstanceIdText(const WINBIO_UNIT_SCHEMA& aUnit);

// The SID held in Data in its standard string form; Size is not consulted. "" when Data
// does not hold a valid SID within its 68 bytes.
[[nodiscard]] std::string AccountSidToText(const TzevWinBioAccountSid& aAccountSid);

}  // namespace zev
