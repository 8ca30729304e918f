// The full name of a local pipe ("\\.\pipe\name"; a bare name is taken below "\\.\pipe\").
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include <zevBiometrics/platform/win32/wide.h>

namespace zev::platform::win32 {

inline constexpr std::wstring_view kPipePrefix = L"\\\\.\\pipe\\";

// The pipe's full name, or "" when aPath cannot name a pipe. A pipe's own name is anything but
// empty or holding a backslash.
[[nodiscard]] inline std::wstring PipeName(const std::string& aPath) {
    if (aPath.empty() || aPath.find('\0') != std::string::npos) {
        return {};
    }
    const auto lowerAscii = [](wchar_t c) {
        return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    };
    const std::wstring name = Wide(aPath);
    const bool prefixed =
        name.size() >= kPipePrefix.size() &&
        std::equal(kPipePrefix.begin(), kPipePrefix.end(), name.begin(),
                   [&](wchar_t a, wchar_t b) { return lowerAscii(a) == lowerAscii(b); });
    const std::wstring_view own =
        prefixed ? std::wstring_view(name).substr(kPipePrefix.size()) : std::wstring_view(name);
    if (own.empty() || own.find(L'\\') != std::wstring_view::npos ||
        (!prefixed && own.find_first_of(L"/:") != std::wstring_view::npos)) {
        return {};
    }
    return std::wstring(kPipePrefix).append(own);
}

}  // namespace zev::platform::win32
