// UTF-8 <-> UTF-16, for the places where text meets the system's wide-character arrays.
// Portable; nothing blocks.
#pragma once

#include <string>
#include <string_view>

namespace zev::platform {

// Every ill-formed part (a stray or truncated sequence, an overlong form, an encoded
// surrogate, a value above U+10FFFF) becomes one U+FFFD per maximal ill-formed subpart.
[[nodiscard]] std::u16string Utf8ToUtf16(std::string_view aText);

// A surrogate that is not part of a pair becomes U+FFFD.
[[nodiscard]] std::string Utf16ToUtf8(std::u16string_view aText);

}  // namespace zev::platform
