#include "recorder/trace_values.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <zevBiometrics/platform/security.h>
#include <zevBiometrics/platform/text.h>

namespace zev::trace {

namespace {

std::string Hex(const void* aData, std::size_t aSize) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const std::uint8_t*>(aData);
    std::string out;
    out.reserve(aSize * 2);
    for (std::size_t i = 0; i < aSize; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xf];
    }
    return out;
}

std::string Text(const WINBIO_STRING& aText) {
    std::size_t n = 0;
    while (n < WINBIO_MAX_STRING_LEN && aText[n] != 0) {
        ++n;
    }
    return platform::Utf16ToUtf8(std::u16string_view(aText, n));
}

void SetText(std::string_view aText, WINBIO_STRING& aOut) {
    const std::u16string wide = platform::Utf8ToUtf16(aText);
    const std::size_t n = std::min<std::size_t>(wide.size(), WINBIO_MAX_STRING_LEN - 1);
    std::copy_n(wide.data(), n, aOut);
    aOut[n] = 0;
}

// Items of a list joined by ','; an item's own ',' and '%' as %2C and %25.
std::string Item(std::string_view aText) {
    std::string out;
    for (const char c : aText) {
        if (c == ',') {
            out += "%2C";
        } else if (c == '%') {
            out += "%25";
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::string> Items(std::string_view aText) {
    std::vector<std::string> items;
    std::size_t at = 0;
    while (true) {
        const std::size_t comma = aText.find(',', at);
        auto item = Unescape(aText.substr(
            at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
        items.push_back(item ? *item : std::string());
        if (comma == std::string_view::npos) {
            return items;
        }
        at = comma + 1;
    }
}

template <class T>
bool Number(std::string_view aText, T& aOut) {
    if (aText.empty()) {
        return false;
    }
    const auto [end, error] = std::from_chars(aText.data(), aText.data() + aText.size(), aOut);
    return error == std::errc() && end == aText.data() + aText.size();
}

}  // namespace

std::string SidNames::Name(const std::uint8_t* aSid, std::size_t aSize) {
    if (aSize == self_.size() && std::equal(aSid, aSid + aSize, self_.begin())) {
        return "SELF";
    }
    const std::lock_guard lock(mutex_);
    auto [it, added] = others_.try_emplace(std::string(aSid, aSid + aSize));
    if (added) {
        it->second = "ACCOUNT" + std::to_string(others_.size());
    }
    return it->second;
}

std::vector<std::uint8_t> SidFromName(std::string_view aName) {
    if (aName == "SELF") {
        return platform::CurrentUserSid();
    }
    unsigned n = 0;
    if (aName.substr(0, 7) == "ACCOUNT" && Number(aName.substr(7), n) && n > 0 && n < 1'000'000) {
        return platform::StringToSid("S-1-5-21-0-0-0-" + std::to_string(1000 + n));
    }
    return platform::StringToSid(std::string(aName));
}

std::string GuidText(const GUID& aGuid) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(aGuid.Data1), aGuid.Data2, aGuid.Data3, aGuid.Data4[0],
                  aGuid.Data4[1], aGuid.Data4[2], aGuid.Data4[3], aGuid.Data4[4], aGuid.Data4[5],
                  aGuid.Data4[6], aGuid.Data4[7]);
    return text;
}

bool GuidFromText(std::string_view aText, GUID& aGuid) {
    if (aText.size() != 38 || aText.front() != '{' || aText.back() != '}') {
        return false;
    }
    std::string digits;
    for (std::size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash != (aText[i] == '-')) {
            return false;
        }
        if (!dash) {
            if (std::isxdigit(static_cast<unsigned char>(aText[i])) == 0) {
                return false;
            }
            digits += aText[i];
        }
    }
    auto part = [&](std::size_t at, std::size_t n) {
        return static_cast<std::uint32_t>(std::stoul(digits.substr(at, n), nullptr, 16));
    };
    aGuid.Data1 = part(0, 8);
    aGuid.Data2 = static_cast<USHORT>(part(8, 4));
    aGuid.Data3 = static_cast<USHORT>(part(12, 4));
    for (std::size_t i = 0; i < 8; ++i) {
        aGuid.Data4[i] = static_cast<UCHAR>(part(16 + 2 * i, 2));
    }
    return true;
}

std::string IdentityText(const WINBIO_IDENTITY& aIdentity, SidNames& aSids) {
    switch (aIdentity.Type) {
        case WINBIO_ID_TYPE_NULL:
            return "null";
        case WINBIO_ID_TYPE_WILDCARD:
            return "wildcard";
        case WINBIO_ID_TYPE_GUID:
            return "guid:" + GuidText(aIdentity.Value.TemplateGuid);
        case WINBIO_ID_TYPE_SID: {
            const std::size_t size = std::min<std::size_t>(aIdentity.Value.AccountSid.Size,
                                                           sizeof aIdentity.Value.AccountSid.Data);
            return "sid:" + aSids.Name(aIdentity.Value.AccountSid.Data, size);
        }
        default:
            return "type:" + std::to_string(aIdentity.Type);
    }
}

bool IdentityFromText(std::string_view aText, WINBIO_IDENTITY& aIdentity) {
    aIdentity = WINBIO_IDENTITY{};
    if (aText == "null") {
        aIdentity.Type = WINBIO_ID_TYPE_NULL;
        return true;
    }
    if (aText == "wildcard") {
        aIdentity.Type = WINBIO_ID_TYPE_WILDCARD;
        aIdentity.Value.Wildcard = WINBIO_IDENTITY_WILDCARD;
        return true;
    }
    if (aText.substr(0, 5) == "guid:") {
        aIdentity.Type = WINBIO_ID_TYPE_GUID;
        return GuidFromText(aText.substr(5), aIdentity.Value.TemplateGuid);
    }
    if (aText.substr(0, 4) == "sid:") {
        const std::vector<std::uint8_t> sid = SidFromName(aText.substr(4));
        if (sid.empty() || sid.size() > sizeof aIdentity.Value.AccountSid.Data) {
            return false;
        }
        aIdentity.Type = WINBIO_ID_TYPE_SID;
        aIdentity.Value.AccountSid.Size = static_cast<ULONG>(sid.size());
        std::memcpy(aIdentity.Value.AccountSid.Data, sid.data(), sid.size());
        return true;
    }
    if (aText.substr(0, 5) == "type:") {
        return Number(aText.substr(5), aIdentity.Type);
    }
    return false;
}

namespace {

std::string UnitTextOf(const WINBIO_UNIT_SCHEMA& aUnit) {
    return std::to_string(aUnit.UnitId) + ',' + std::to_string(aUnit.PoolType) + ',' +
           std::to_string(aUnit.BiometricFactor) + ',' + std::to_string(aUnit.SensorSubType) + ',' +
           std::to_string(aUnit.Capabilities) + ',' + Item(Text(aUnit.DeviceInstanceId)) + ',' +
           Item(Text(aUnit.Description)) + ',' + Item(Text(aUnit.Manufacturer)) + ',' +
           Item(Text(aUnit.Model)) + ',' + std::to_string(aUnit.FirmwareVersion.MajorVersion) +
           '.' + std::to_string(aUnit.FirmwareVersion.MinorVersion);
}

}  // namespace

std::string UnitText(const WINBIO_UNIT_SCHEMA& aUnit) {
    // A unit's schema hardly changes, and each enumeration's completion carries it again: its
    // text is kept, for the few units a machine has, so that the service's thread, which
    // waits for the completion's line, seldom makes it anew.
    using Bytes = std::array<unsigned char, sizeof(WINBIO_UNIT_SCHEMA)>;
    static std::mutex mutex;
    static std::vector<std::pair<Bytes, std::string>>& known =
        *new std::vector<std::pair<Bytes, std::string>>();  // never destroyed: used until exit
    Bytes bytes{};
    std::memcpy(bytes.data(), &aUnit, sizeof aUnit);
    const std::lock_guard lock(mutex);
    for (const auto& [seen, text] : known) {
        if (seen == bytes) {
            return text;
        }
    }
    std::string text = UnitTextOf(aUnit);
    if (known.size() < 8) {
        known.emplace_back(bytes, text);
    }
    return text;
}

bool UnitFromText(std::string_view aText, WINBIO_UNIT_SCHEMA& aUnit) {
    aUnit = WINBIO_UNIT_SCHEMA{};
    const std::vector<std::string> items = Items(aText);
    if (items.size() != 10) {
        return false;
    }
    const std::size_t dot = items[9].find('.');
    if (!Number(items[0], aUnit.UnitId) || !Number(items[1], aUnit.PoolType) ||
        !Number(items[2], aUnit.BiometricFactor) || !Number(items[3], aUnit.SensorSubType) ||
        !Number(items[4], aUnit.Capabilities) || dot == std::string::npos ||
        !Number(std::string_view(items[9]).substr(0, dot), aUnit.FirmwareVersion.MajorVersion) ||
        !Number(std::string_view(items[9]).substr(dot + 1), aUnit.FirmwareVersion.MinorVersion)) {
        return false;
    }
    SetText(items[5], aUnit.DeviceInstanceId);
    SetText(items[6], aUnit.Description);
    SetText(items[7], aUnit.Manufacturer);
    SetText(items[8], aUnit.Model);
    return true;
}

std::string SampleText(const WINBIO_BIR* aSample, std::size_t aSize, bool aWhole) {
    if (aSample == nullptr) {
        return "null";
    }
    std::string text = std::to_string(aSize);
    if (aWhole) {
        return text + ",whole," + Hex(aSample, aSize);
    }
    std::size_t head = std::min(aSize, sizeof(WINBIO_BIR));
    text += ",head," + Hex(aSample, head);
    const WINBIO_BIR_DATA header = aSample->HeaderBlock;
    if (aSize >= sizeof(WINBIO_BIR) && header.Offset <= aSize &&
        header.Size <= aSize - header.Offset && header.Size <= sizeof(WINBIO_BIR_HEADER)) {
        text +=
            ',' + Hex(reinterpret_cast<const std::uint8_t*>(aSample) + header.Offset, header.Size);
    }
    return text;
}

namespace {

bool FromHex(std::string_view aHex, std::uint8_t* aOut, std::size_t aRoom) {
    if (aHex.size() % 2 != 0 || aHex.size() / 2 > aRoom) {
        return false;
    }
    for (std::size_t i = 0; i < aHex.size() / 2; ++i) {
        unsigned value = 0;
        const auto [end, error] =
            std::from_chars(aHex.data() + 2 * i, aHex.data() + 2 * i + 2, value, 16);
        if (error != std::errc() || end != aHex.data() + 2 * i + 2) {
            return false;
        }
        aOut[i] = static_cast<std::uint8_t>(value);
    }
    return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> SampleBytes(std::string_view aText) {
    const std::vector<std::string> items = Items(aText);
    std::size_t size = 0;
    if (items.size() < 3 || !Number(items[0], size) || size > (16u << 20)) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(size);
    if (items[1] == "whole") {
        if (items.size() != 3 || items[2].size() != 2 * size ||
            !FromHex(items[2], bytes.data(), size)) {
            return std::nullopt;
        }
        return bytes;
    }
    if (items[1] != "head" || items.size() > 4 || !FromHex(items[2], bytes.data(), size)) {
        return std::nullopt;
    }
    if (items.size() == 4) {
        if (items[2].size() / 2 < sizeof(WINBIO_BIR)) {
            return std::nullopt;
        }
        WINBIO_BIR bir{};
        std::memcpy(&bir, bytes.data(), sizeof bir);
        if (bir.HeaderBlock.Offset > size ||
            !FromHex(items[3], bytes.data() + bir.HeaderBlock.Offset,
                     size - bir.HeaderBlock.Offset)) {
            return std::nullopt;
        }
    }
    return bytes;
}

std::optional<std::vector<std::uint64_t>> NumberList(std::string_view aText) {
    std::vector<std::uint64_t> numbers;
    if (aText.empty()) {
        return numbers;
    }
    for (const std::string& item : Items(aText)) {
        std::uint64_t n = 0;
        if (!Number(item, n)) {
            return std::nullopt;
        }
        numbers.push_back(n);
    }
    return numbers;
}

bool PresenceFromText(std::string_view aText, WINBIO_PRESENCE& aPresence) {
    aPresence = WINBIO_PRESENCE{};
    const std::vector<std::string> items = Items(aText);
    std::uint32_t status = 0;
    return items.size() == 6 && Number(items[0], aPresence.TrackingId) &&
           Number(items[1], aPresence.Factor) && Number(items[2], aPresence.SubFactor) &&
           Number(items[3], status) && Number(items[4], aPresence.RejectDetail) &&
           IdentityFromText(items[5], aPresence.Identity) &&
           ((aPresence.Status = static_cast<HRESULT>(status)), true);
}

void CompletionFields(const WINBIO_ASYNC_RESULT& aResult, SidNames& aSids, bool aWholeSamples,
                      std::vector<Field>& aFields) {
    aFields.push_back({"unit", std::to_string(aResult.UnitId)});
    aFields.push_back({"seq", std::to_string(aResult.SequenceNumber)});
    const WINBIO_ASYNC_PARAMETERS& p = aResult.Parameters;
    auto add = [&](const char* aName, std::string aValue) {
        aFields.push_back({aName, std::move(aValue)});
    };
    switch (aResult.Operation) {
        case WINBIO_OPERATION_VERIFY:
            add("match", std::to_string(p.Verify.Match));
            add("reject", std::to_string(p.Verify.RejectDetail));
            break;
        case WINBIO_OPERATION_IDENTIFY:
            add("identity", IdentityText(p.Identify.Identity, aSids));
            add("subfactor", std::to_string(p.Identify.SubFactor));
            add("reject", std::to_string(p.Identify.RejectDetail));
            break;
        case WINBIO_OPERATION_ENROLL_BEGIN:
            add("subfactor", std::to_string(p.EnrollBegin.SubFactor));
            break;
        case WINBIO_OPERATION_ENROLL_CAPTURE:
            add("reject", std::to_string(p.EnrollCapture.RejectDetail));
            break;
        case WINBIO_OPERATION_ENROLL_COMMIT:
            add("identity", IdentityText(p.EnrollCommit.Identity, aSids));
            add("new", std::to_string(p.EnrollCommit.IsNewTemplate));
            break;
        case WINBIO_OPERATION_ENUM_ENROLLMENTS: {
            add("identity", IdentityText(p.EnumEnrollments.Identity, aSids));
            std::string list;
            for (SIZE_T i = 0; p.EnumEnrollments.SubFactorArray != nullptr &&
                               i < p.EnumEnrollments.SubFactorCount;
                 ++i) {
                list += (i == 0 ? "" : ",") + std::to_string(p.EnumEnrollments.SubFactorArray[i]);
            }
            add("subfactors", list);
            break;
        }
        case WINBIO_OPERATION_CAPTURE_SAMPLE:
            add("sample",
                SampleText(p.CaptureSample.Sample, p.CaptureSample.SampleSize, aWholeSamples));
            add("reject", std::to_string(p.CaptureSample.RejectDetail));
            break;
        case WINBIO_OPERATION_DELETE_TEMPLATE:
            add("identity", IdentityText(p.DeleteTemplate.Identity, aSids));
            add("subfactor", std::to_string(p.DeleteTemplate.SubFactor));
            break;
        case WINBIO_OPERATION_ENUM_BIOMETRIC_UNITS:
            for (SIZE_T i = 0; p.EnumBiometricUnits.UnitSchemaArray != nullptr &&
                               i < p.EnumBiometricUnits.UnitCount;
                 ++i) {
                add("unitschema", UnitText(p.EnumBiometricUnits.UnitSchemaArray[i]));
            }
            break;
        case WINBIO_OPERATION_MONITOR_PRESENCE:
            add("change", std::to_string(p.MonitorPresence.ChangeType));
            for (SIZE_T i = 0;
                 p.MonitorPresence.PresenceArray != nullptr && i < p.MonitorPresence.PresenceCount;
                 ++i) {
                const WINBIO_PRESENCE& presence = p.MonitorPresence.PresenceArray[i];
                add("presence", std::to_string(presence.TrackingId) + ',' +
                                    std::to_string(presence.Factor) + ',' +
                                    std::to_string(presence.SubFactor) + ',' +
                                    std::to_string(static_cast<std::uint32_t>(presence.Status)) +
                                    ',' + std::to_string(presence.RejectDetail) + ',' +
                                    IdentityText(presence.Identity, aSids));
            }
            break;
        default:
            break;
    }
}

}  // namespace zev::trace
