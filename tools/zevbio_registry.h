// The registry below HKEY_LOCAL_MACHINE in the text format of a Windows registry export
// ("Windows Registry Editor Version 5.00"), so a person can see what was written.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <zevBiometrics/platform/registry.h>

namespace zev {

inline constexpr const char* kRegistryExportHeader = "Windows Registry Editor Version 5.00";
inline constexpr const char* kMachineRoot = "HKEY_LOCAL_MACHINE";

// The path below HKEY_LOCAL_MACHINE that aKey names, written as an export writes it
// ("HKEY_LOCAL_MACHINE\SYSTEM\...") or with the short root "HKLM", the root in any case and
// a trailing "\" allowed; "" for the root itself. Nothing for another root or no root.
[[nodiscard]] std::optional<std::string> MachineKeyPath(const std::string& aKey);

// The lines of one value: "Name"= or @= for the default value, then "text" for REG_SZ with
// "\" and """ escaped, dword:0000000a for a four-byte REG_DWORD, hex: for REG_BINARY,
// hex(2): for REG_EXPAND_SZ and hex(<type>): for anything else, the bytes as stored, lines
// continued with "\" to stay within 80 columns.
[[nodiscard]] std::vector<std::string> RegistryExportValueLines(
    const std::string& aName, const platform::RegistryValue& aValue);

// The export of the key at aPath (below HKEY_LOCAL_MACHINE) and everything below it: the
// header and a blank line, then for each key its "[HKEY_LOCAL_MACHINE\...]" line with the
// names as they are kept, its values and a blank line; subkeys after their parent, in the
// registry's order. Raises Exception when the key does not exist or cannot be read.
[[nodiscard]] std::vector<std::string> RegistryExportLines(const std::string& aPath);

}  // namespace zev
