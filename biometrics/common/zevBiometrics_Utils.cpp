/*
 * Converts GUIDs, fixed-size UTF-16 strings and account SIDs to text, and GUIDs and strings back
 * again. GUID output is built digit by digit into the braced form, and the parser accepts exactly
 * that layout, so a GUID survives the round trip. Fixed strings pass through a bounded copy on the
 * way in and a bounded search on the way out, as they may fill their array without a terminator.
 * The storage schema's readers are thin calls to these same helpers.
 */
#include <zevBiometrics/common/zevBiometrics_Utils.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

#include <zevBiometrics/platform/security.h>
#include <zevBiometrics/platform/vcl.h>

namespace zev {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::size_t kBracedGuidLength = 38;

// Writes exactly the given number of digits, highest first, with leading zeros. For value 0x1F and
// 4 digits the shifts are 12, 8, 4 and 0, which gives "001F".
void AppendHex(std::string& out, std::uint32_t value, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        out += kHexDigits[(value >> shift) & 0xFu];
    }
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    // No digit has a negative value, so -1 is free to mean "not a hex digit".
    return -1;
}

// Reads `digits` hex digits at text[pos]; false when any is not a hex digit.
bool ReadHex(const std::string& text, std::size_t pos, int digits, std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < digits; ++i) {
        // There is no bounds check here: the caller must make sure that pos plus digits stays
        // within the text.
        const int digit = HexValue(text[pos + static_cast<std::size_t>(i)]);
        if (digit < 0) {
            return false;
        }
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return true;
}

}  // namespace

std::string ReplaceAllText(const std::string& aText, const std::string& aFromText,
                           const std::string& aToText) {
    // An empty search text would match at every position without moving forward, so the loop below
    // would never end.
    if (aText.empty() || aFromText.empty()) {
        return aText;
    }
    std::string result;
    result.reserve(aText.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t found = aText.find(aFromText, pos);
        if (found == std::string::npos) {
            result.append(aText, pos, std::string::npos);
            return result;
        }
        result.append(aText, pos, found - pos);
        result += aToText;
        // Continues behind the match in the source text, so inserted text is never searched.
        pos = found + aFromText.size();
    }
}

std::string GuidToText(const GUID& aGuid) {
    std::string text;
    text.reserve(kBracedGuidLength);
    text += '{';
    AppendHex(text, aGuid.Data1, 8);
    text += '-';
    AppendHex(text, aGuid.Data2, 4);
    text += '-';
    AppendHex(text, aGuid.Data3, 4);
    text += '-';
    for (std::size_t i = 0; i < 8; ++i) {
        // The first two bytes of Data4 form the fourth group, and the other six form the last.
        if (i == 2) {
            text += '-';
        }
        AppendHex(text, aGuid.Data4[i], 2);
    }
    text += '}';
    return text;
}

std::string GuidToBareText(const GUID& aGuid) {
    return ReplaceAllText(ReplaceAllText(GuidToText(aGuid), "{", ""), "}", "");
}

GUID TextToGuid(const std::string& aText) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}: where each group starts and how long it is.
    static constexpr struct {
        std::size_t pos;
        int digits;
    } kGroups[] = {{1, 8},  {10, 4}, {15, 4}, {20, 2}, {22, 2}, {25, 2},
                   {27, 2}, {29, 2}, {31, 2}, {33, 2}, {35, 2}};
    const auto invalid = [&aText] {
        return EConvertError(Format("'%s' is not a valid GUID value", {aText}));
    };
    // The length is tested first, which makes the fixed indexes here and in the group table valid.
    if (aText.size() != kBracedGuidLength || aText.front() != '{' || aText.back() != '}' ||
        aText[9] != '-' || aText[14] != '-' || aText[19] != '-' || aText[24] != '-') {
        throw invalid();
    }
    std::uint32_t values[std::size(kGroups)] = {};
    for (std::size_t i = 0; i < std::size(kGroups); ++i) {
        if (!ReadHex(aText, kGroups[i].pos, kGroups[i].digits, values[i])) {
            throw invalid();
        }
    }
    GUID guid{};
    guid.Data1 = values[0];
    // Group 1 has four hex digits, so its value is at most 0xFFFF and the narrowing loses nothing.
    guid.Data2 = static_cast<USHORT>(values[1]);
    guid.Data3 = static_cast<USHORT>(values[2]);
    for (std::size_t i = 0; i < 8; ++i) {
        guid.Data4[i] = static_cast<UCHAR>(values[3 + i]);
    }
    return guid;
}

std::string WinBioStringToText(const WINBIO_STRING& aValue) {
    // Without a 0 unit the search returns the array's end, so all 256 units are taken.
    const auto* end = std::find(std::begin(aValue), std::end(aValue), u'\0');
    return Utf16ToUtf8(
        std::u16string_view(aValue, static_cast<std::size_t>(end - std::begin(aValue))));
}

void TextToWinBioString(WINBIO_STRING& aValue, const std::string& aText) {
    // Clearing first leaves no remains of a longer earlier text behind a shorter one.
    std::fill(std::begin(aValue), std::end(aValue), u'\0');
    const std::u16string units = Utf8ToUtf16(aText);
    std::size_t count = std::min(units.size(), std::size(aValue));
    // Keep a pair whole or leave it out.
    if (count < units.size() && count > 0 && units[count - 1] >= 0xD800 &&
        units[count - 1] <= 0xDBFF) {
        // With 257 units and the first half of a pair at index 255, count drops from 256 to 255
        // and the last unit stays 0.
        --count;
    }
    std::copy_n(units.begin(), count, std::begin(aValue));
}

std::string UnitDeviceInstanceIdText(const WINBIO_UNIT_SCHEMA& aUnit) {
    return WinBioStringToText(aUnit.DeviceInstanceId);
}

std::string AccountSidToText(const TzevWinBioAccountSid& aAccountSid) {
    return platform::SidToString(aAccountSid.Data, sizeof aAccountSid.Data);
}

// The storage schema's own readers.

std::string WINBIO_STORAGE_SCHEMA::GetFilePath() const {
    return WinBioStringToText(FilePath);
}

std::string WINBIO_STORAGE_SCHEMA::GetConnectionString() const {
    return WinBioStringToText(ConnectionString);
}

std::string WINBIO_STORAGE_SCHEMA::GetDatabaseId() const {
    std::string text = GuidToText(DatabaseId);
    if (!text.empty()) {
        if (text.front() != '{') {
            text.insert(text.begin(), '{');
        }
        if (text.back() != '}') {
            text += '}';
        }
    }
    return text;
}

std::string WINBIO_STORAGE_SCHEMA::GetDataFormat() const {
    return GuidToText(DataFormat);
}

}  // namespace zev
