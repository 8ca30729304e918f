// The messages of the biometric service's statuses that the library knows by heart.
#pragma once

#include <cstddef>
#include <span>

#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>

namespace zev {

// One entry of the status catalogue: a status and its message.
struct TzevWinBioStatusMessage {
    // The status, a whole 32-bit value.
    HRESULT Status;
    // Its message.
    const char* Message;
};

// The catalogue's text for status, matched on the whole 32-bit value; nullptr when the
// status is not in it (the caller then asks the system for a text).
[[nodiscard]] const char* WinBioStatusMessage(HRESULT status) noexcept;

// Every entry, in ascending order of the unsigned status value.
[[nodiscard]] std::span<const TzevWinBioStatusMessage> WinBioStatusMessages() noexcept;
// The number of entries.
[[nodiscard]] std::size_t WinBioStatusMessageCount() noexcept;

}  // namespace zev
