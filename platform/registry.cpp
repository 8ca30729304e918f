// What both sides of the registry share: the key's own life, and typed values over the raw ones
// each side reads and writes (texts as UTF-16LE with a 0 unit, DWORDs as 4 little-endian bytes).
#include <zevBiometrics/platform/registry.h>

#include <optional>
#include <string_view>
#include <utility>

#include <zevBiometrics/platform/registry_core.h>
#include <zevBiometrics/platform/text.h>
#include <zevBiometrics/platform/vcl.h>

namespace zev::platform {

namespace detail {

// At most one backslash is dropped at each end, so a path starting with two has an empty first
// name and is refused. On false, aNames may still hold the names found before the bad one, so it
// is meaningful only after true.
bool SplitPath(const std::string& aPath, std::vector<std::string>& aNames) {
    aNames.clear();
    std::string_view rest = aPath;
    if (rest.starts_with('\\')) {
        rest.remove_prefix(1);
    }
    if (rest.ends_with('\\')) {
        rest.remove_suffix(1);
    }
    if (rest.empty()) {
        return true;
    }
    while (true) {
        const std::size_t cut = rest.find('\\');
        const std::string_view name = rest.substr(0, cut);
        // The limit counts UTF-16 units, not UTF-8 bytes: 200 Cyrillic letters take 400 bytes but
        // only 200 units, and pass.
        if (name.empty() || name.find('\0') != std::string_view::npos ||
            Utf8ToUtf16(name).size() > kMaxKeyNameUnits) {
            return false;
        }
        aNames.emplace_back(name);
        // This exit must come before the prefix is removed: npos + 1 wraps to 0, which would
        // remove nothing and repeat the last name forever.
        if (cut == std::string_view::npos) {
            return true;
        }
        rest.remove_prefix(cut + 1);
    }
}

// An empty list gives "", the root. Joining what SplitPath produced gives the path without its
// outer backslashes.
std::string JoinPath(const std::vector<std::string>& aNames) {
    std::string path;
    for (const std::string& name : aNames) {
        if (!path.empty()) {
            path += '\\';
        }
        path += name;
    }
    return path;
}

}  // namespace detail

namespace {

// Splitting each unit by shifts keeps the stored order independent of the host's byte order. "A"
// becomes 41 00 00 00, the last two bytes being the closing 0 unit.
std::vector<std::uint8_t> EncodeText(const std::string& aText) {
    const std::u16string units = Utf8ToUtf16(aText);
    std::vector<std::uint8_t> data;
    data.reserve(2 * (units.size() + 1));
    for (const char16_t unit : units) {
        data.push_back(static_cast<std::uint8_t>(unit & 0xFFu));
        data.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

std::string DecodeText(const std::vector<std::uint8_t>& aData) {
    std::u16string units;
    // Testing i + 1 leaves an odd last byte unread and makes empty data decode to "". Data without
    // a closing 0 unit is read to its end.
    for (std::size_t i = 0; i + 1 < aData.size(); i += 2) {
        const auto unit = static_cast<char16_t>(aData[i] | (aData[i + 1] << 8));
        if (unit == 0) {
            break;
        }
        units += unit;
    }
    return Utf16ToUtf8(units);
}

// Turns an absent value into an exception, so the typed reads below only have to check type and
// size. An exception raised by ReadValue itself passes through unchanged.
RegistryValue Required(const RegistryKey& aKey, const std::string& aName) {
    std::optional<RegistryValue> value = aKey.ReadValue(aName);
    if (!value) {
        throw ERegistryException(Format(kRegGetDataFailed, {aName}));
    }
    return std::move(*value);
}

}  // namespace

RegistryKey::RegistryKey() noexcept = default;
RegistryKey::RegistryKey(std::unique_ptr<Handle> aHandle) noexcept : FHandle(std::move(aHandle)) {}
// Defined here rather than in the class because unique_ptr needs the complete Handle to delete it,
// and registry.h only declares that type. Handle's virtual destructor lets each platform's derived
// key clean up after itself.
RegistryKey::~RegistryKey() = default;
RegistryKey::RegistryKey(RegistryKey&& aOther) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&& aOther) noexcept = default;

void RegistryKey::reset() noexcept {
    FHandle.reset();
}

std::string RegistryKey::Path() const {
    return FHandle ? FHandle->Path : std::string();
}

RegistryAccess RegistryKey::Access() const noexcept {
    // An empty key also reports Read, so test the key itself to tell it from one opened for
    // reading.
    return FHandle ? FHandle->Access : RegistryAccess::Read;
}

bool RegistryKey::ValueExists(const std::string& aName) const {
    try {
        return ReadValue(aName).has_value();
    } catch (const ERegistryException&) {
        // Only registry errors become false; other exceptions, such as a failed allocation, still
        // reach the caller.
        return false;
    }
}

std::string RegistryKey::ReadString(const std::string& aName) const {
    const RegistryValue value = Required(*this, aName);
    if (value.Type != RegistryType::String && value.Type != RegistryType::ExpandString) {
        throw ERegistryException(Format(kInvalidRegType, {aName}));
    }
    return DecodeText(value.Data);
}

std::uint32_t RegistryKey::ReadDWord(const std::string& aName) const {
    const RegistryValue value = Required(*this, aName);
    // The size is checked as well as the type because WriteValue takes the two separately, and the
    // four indexes below need exactly four bytes.
    if (value.Type != RegistryType::DWord || value.Data.size() != 4) {
        throw ERegistryException(Format(kInvalidRegType, {aName}));
    }
    return static_cast<std::uint32_t>(value.Data[0]) |
           (static_cast<std::uint32_t>(value.Data[1]) << 8) |
           (static_cast<std::uint32_t>(value.Data[2]) << 16) |
           (static_cast<std::uint32_t>(value.Data[3]) << 24);
}

std::vector<std::uint8_t> RegistryKey::ReadBinary(const std::string& aName) const {
    return Required(*this, aName).Data;
}

void RegistryKey::WriteString(const std::string& aName, const std::string& aText) {
    WriteValue(aName, RegistryValue{RegistryType::String, EncodeText(aText)});
}

void RegistryKey::WriteExpandString(const std::string& aName, const std::string& aText) {
    WriteValue(aName, RegistryValue{RegistryType::ExpandString, EncodeText(aText)});
}

void RegistryKey::WriteDWord(const std::string& aName, std::uint32_t aValue) {
    // The low byte goes first, as ReadDWord expects: 0x12345678 is stored as 78 56 34 12.
    WriteValue(aName, RegistryValue{RegistryType::DWord,
                                    {static_cast<std::uint8_t>(aValue & 0xFFu),
                                     static_cast<std::uint8_t>((aValue >> 8) & 0xFFu),
                                     static_cast<std::uint8_t>((aValue >> 16) & 0xFFu),
                                     static_cast<std::uint8_t>(aValue >> 24)}});
}

void RegistryKey::WriteBinary(const std::string& aName, std::span<const std::uint8_t> aData) {
    WriteValue(aName, RegistryValue{RegistryType::Binary, {aData.begin(), aData.end()}});
}

void CreateKey(const std::string& aPath) {
    // The opened key is needed only for its status and closes on return or throw.
    RegistryKey key;
    if (OpenOrCreateKey(aPath, key) != RegistryStatus::Ok) {
        throw ERegistryException(Format(kRegCreateFailed, {aPath}));
    }
}

bool KeyExists(const std::string& aPath) {
    RegistryKey key;
    // Every status but Ok gives false, including Busy and Failed, so false does not prove that the
    // key is absent.
    return OpenKey(aPath, RegistryAccess::Read, key) == RegistryStatus::Ok;
}

}  // namespace zev::platform
