#include "zevbio_registry.h"

#include <cstdint>
#include <cstdio>

#include <zevBiometrics/platform/text.h>
#include <zevBiometrics/platform/vcl.h>

namespace zev {

namespace {

// An export keeps its lines within this many columns.
constexpr std::size_t kLineWidth = 80;

char AsciiUpper(char aChar) {
    return aChar >= 'a' && aChar <= 'z' ? static_cast<char>(aChar - 'a' + 'A') : aChar;
}

bool SameAsciiText(const std::string& aLeft, const std::string& aRight) {
    if (aLeft.size() != aRight.size()) {
        return false;
    }
    for (std::size_t i = 0; i < aLeft.size(); ++i) {
        if (AsciiUpper(aLeft[i]) != AsciiUpper(aRight[i])) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> SplitPath(const std::string& aPath) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= aPath.size()) {
        const std::size_t end = std::min(aPath.find('\\', start), aPath.size());
        if (end > start) {
            names.push_back(aPath.substr(start, end - start));
        }
        start = end + 1;
    }
    return names;
}

std::string Escaped(const std::string& aText) {
    std::string escaped;
    for (const char c : aText) {
        if (c == '\\' || c == '"') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

std::string QuotedName(const std::string& aName) {
    return aName.empty() ? "@" : "\"" + Escaped(aName) + "\"";
}

std::string StringData(const std::vector<std::uint8_t>& aData) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < aData.size(); i += 2) {
        const auto unit = static_cast<char16_t>(aData[i] | (aData[i + 1] << 8));
        if (unit == 0) {
            break;
        }
        text += unit;
    }
    return platform::Utf16ToUtf8(text);
}

std::string Hex(std::uint32_t aValue, int aDigits) {
    char text[16];
    std::snprintf(text, sizeof(text), "%0*x", aDigits, aValue);
    return text;
}

// aFirst followed by the bytes, wrapped as an export wraps them: a line that goes on ends in
// ",\" and the next begins with two blanks.
std::vector<std::string> HexLines(std::string aFirst, const std::vector<std::uint8_t>& aData) {
    std::vector<std::string> lines;
    std::string line = std::move(aFirst);
    for (std::size_t i = 0; i < aData.size(); ++i) {
        const bool last = i + 1 == aData.size();
        const std::string piece = Hex(aData[i], 2) + (last ? "" : ",");
        // Room for the piece and, unless it is the last, the "\" after it.
        if (line.size() + piece.size() + (last ? 0 : 1) > kLineWidth) {
            lines.push_back(line + "\\");
            line = "  ";
        }
        line += piece;
    }
    lines.push_back(line);
    return lines;
}

// The key's path with the names as the registry keeps them, where an ASCII comparison
// without case finds them; other names stay as given.
std::string StoredPath(const std::string& aPath) {
    std::string stored;
    for (const auto& name : SplitPath(aPath)) {
        std::string found = name;
        platform::RegistryKey parent;
        if (platform::OpenKey(stored, platform::RegistryAccess::Read, parent) ==
            platform::RegistryStatus::Ok) {
            for (const auto& candidate : parent.SubKeyNames()) {
                if (SameAsciiText(candidate, name)) {
                    found = candidate;
                    break;
                }
            }
        }
        stored += (stored.empty() ? "" : "\\") + found;
    }
    return stored;
}

std::string SectionLine(const std::string& aPath) {
    return "[" + std::string(kMachineRoot) + (aPath.empty() ? "" : "\\" + aPath) + "]";
}

std::string DisplayKey(const std::string& aPath) {
    return std::string(kMachineRoot) + (aPath.empty() ? "" : "\\" + aPath);
}

// False when the key went away meanwhile.
bool ExportKey(const std::string& aPath, std::vector<std::string>& aLines) {
    std::vector<std::string> subKeys;
    {
        platform::RegistryKey key;
        const auto status = platform::OpenKey(aPath, platform::RegistryAccess::Read, key);
        if (status == platform::RegistryStatus::NotFound) {
            return false;
        }
        if (status != platform::RegistryStatus::Ok) {
            const std::string reason = platform::RegistryLastError();
            throw ERegistryException("Cannot read the key " + DisplayKey(aPath) +
                                     (reason.empty() ? "" : ": " + reason));
        }
        aLines.push_back(SectionLine(aPath));
        for (const auto& name : key.ValueNames()) {
            const auto value = key.ReadValue(name);
            if (value) {
                const auto valueLines = RegistryExportValueLines(name, *value);
                aLines.insert(aLines.end(), valueLines.begin(), valueLines.end());
            }
        }
        aLines.emplace_back();
        subKeys = key.SubKeyNames();
    }
    for (const auto& name : subKeys) {
        std::string child = aPath;
        if (!child.empty()) {
            child += "\\";
        }
        child += name;
        ExportKey(child, aLines);
    }
    return true;
}

}  // namespace

std::optional<std::string> MachineKeyPath(const std::string& aKey) {
    const std::size_t separator = aKey.find('\\');
    const std::string root = aKey.substr(0, separator);
    if (!SameAsciiText(root, kMachineRoot) && !SameAsciiText(root, "HKLM")) {
        return std::nullopt;
    }
    if (separator == std::string::npos) {
        return std::string();
    }
    std::string path = aKey.substr(separator + 1);
    while (!path.empty() && path.back() == '\\') {
        path.pop_back();
    }
    return path;
}

std::vector<std::string> RegistryExportValueLines(const std::string& aName,
                                                  const platform::RegistryValue& aValue) {
    const std::string name = QuotedName(aName) + "=";
    const auto type = static_cast<std::uint32_t>(aValue.Type);
    switch (aValue.Type) {
        case platform::RegistryType::String:
            return {name + "\"" + Escaped(StringData(aValue.Data)) + "\""};
        case platform::RegistryType::DWord:
            if (aValue.Data.size() == 4) {
                const std::uint32_t number = aValue.Data[0] | (std::uint32_t{aValue.Data[1]} << 8) |
                                             (std::uint32_t{aValue.Data[2]} << 16) |
                                             (std::uint32_t{aValue.Data[3]} << 24);
                return {name + "dword:" + Hex(number, 8)};
            }
            break;
        case platform::RegistryType::Binary:
            return HexLines(name + "hex:", aValue.Data);
        default:
            break;
    }
    return HexLines(name + "hex(" + Hex(type, 1) + "):", aValue.Data);
}

std::vector<std::string> RegistryExportLines(const std::string& aPath) {
    // One state of the registry, whatever others change meanwhile.
    const platform::RegistryTransaction snapshot(platform::RegistryAccess::Read);
    const std::string path = StoredPath(aPath);
    std::vector<std::string> lines{kRegistryExportHeader, ""};
    if (!ExportKey(path, lines)) {
        throw ERegistryException("The key " + DisplayKey(path) + " does not exist");
    }
    return lines;
}

}  // namespace zev
