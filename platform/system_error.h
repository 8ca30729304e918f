// The operating system's own error numbers and texts.
// POSIX: errno and strerror_r. Win32: GetLastError and FormatMessageW. Neither call blocks.
#pragma once

#include <cstdint>
#include <string>

namespace zev::platform {

// The system's text for an error number, raw (the caller trims trailing line breaks and
// full stops). "" when the system has no text for code: on POSIX anything that is not a
// known errno value, one of the general statuses (E_NOTIMPL, E_FAIL, ...) or a common Win32
// error as a status (0x80070002 "The system cannot find the file specified.", ...), such as
// a framework status.
[[nodiscard]] std::string SystemErrorText(std::int32_t aCode);

// The calling thread's last error number (errno on POSIX).
[[nodiscard]] std::int32_t LastSystemError() noexcept;

}  // namespace zev::platform
