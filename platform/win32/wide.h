// UTF-8 <-> the system's wide strings (UTF-16 in wchar_t, which is 2 bytes on Windows).
#pragma once

#include <string>
#include <string_view>

#include <zevBiometrics/platform/text.h>

namespace zev::platform::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows' wchar_t holds UTF-16 units");

[[nodiscard]] inline std::wstring Wide(std::string_view aText) {
    const std::u16string units = Utf8ToUtf16(aText);
    return {units.begin(), units.end()};
}

[[nodiscard]] inline std::string Narrow(std::wstring_view aText) {
    return Utf16ToUtf8(std::u16string(aText.begin(), aText.end()));
}

}  // namespace zev::platform::win32
