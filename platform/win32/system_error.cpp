#include <zevBiometrics/platform/system_error.h>

#include <windows.h>

#include <zevBiometrics/platform/win32/handle.h>
#include <zevBiometrics/platform/win32/wide.h>

namespace zev::platform {

std::string SystemErrorText(std::int32_t aCode) {
    constexpr DWORD kFlags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                             FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY;
    wchar_t* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument receives the address of the
    // block the system allocates.
    const DWORD length = ::FormatMessageW(kFlags, nullptr, static_cast<DWORD>(aCode), 0,
                                          reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    const win32::UniqueLocalMemory owner(text);
    if (length == 0 || text == nullptr) {
        return {};
    }
    return win32::Narrow(std::wstring_view(text, length));
}

std::int32_t LastSystemError() noexcept {
    return static_cast<std::int32_t>(::GetLastError());
}

}  // namespace zev::platform
