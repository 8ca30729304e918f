// Security identifiers (SIDs): the process user's SID and the standard "S-1-..." text form.
// POSIX: the process user is the Unix-user SID S-1-22-1-<uid>; the text form is our own.
// Win32: the token user of the process. None of these calls blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zev::platform {

// The binary SID of the user the process runs as, in the operating system's own form
// (revision, count, 6-byte big-endian identifier authority, little-endian sub-authorities).
// Empty when the system cannot tell.
[[nodiscard]] std::vector<std::uint8_t> CurrentUserSid();

// True when the size bytes at data start with a well-formed SID that lies wholly inside
// them: revision 1, at most 15 sub-authorities, 8 + 4 * count bytes. Reads nothing past
// data + size, and nothing at all when data is null.
[[nodiscard]] bool IsValidSid(const void* aData, std::size_t aSize) noexcept;

// The number of bytes the SID at data occupies, or 0 when it is not valid within size.
[[nodiscard]] std::size_t SidLength(const void* aData, std::size_t aSize) noexcept;

// The standard string form "S-1-<authority>-<sub>...": the authority in decimal below
// 2^32, otherwise "0x" and 12 upper-case hexadecimal digits. "" for an invalid SID.
[[nodiscard]] std::string SidToString(const void* aData, std::size_t aSize);

// Parses the standard string form back into a binary SID. Empty when the text is not a
// SID string (wrong revision, no or more than 15 sub-authorities, a number out of range,
// anything extra).
[[nodiscard]] std::vector<std::uint8_t> StringToSid(const std::string& aText);

}  // namespace zev::platform
