#include <zevBiometrics/platform/system_error.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

namespace zev::platform {

namespace {

// strerror_r comes in two shapes: XSI returns int and fills buf, GNU returns the text.
[[maybe_unused]] const char* TextOf(int aResult, const char* aBuf) {
    return aResult == 0 ? aBuf : nullptr;
}
[[maybe_unused]] const char* TextOf(const char* aResult, const char* /*buf*/) {
    return aResult;
}

std::string ErrorText(int aCode) {
    char buf[256] = {};
    const char* text = TextOf(::strerror_r(aCode, buf, sizeof buf), buf);
    return text != nullptr ? std::string(text) : std::string();
}

std::string WithoutDigits(std::string_view aText) {
    std::string result;
    for (const char c : aText) {
        if (c < '0' || c > '9') {
            result += c;
        }
    }
    return result;
}

// Unknown numbers get a generic text ("Unknown error 1234" and the like); it differs
// between C libraries only in wording, and never names the number any other way.
bool IsUnknownText(const std::string& aText) {
    // Never destroyed: threads of a library may ask while the process exits.
    static const std::string& unknown = *new std::string(WithoutDigits(ErrorText(INT_MAX)));
    return aText.empty() || WithoutDigits(aText) == unknown;
}

// The general statuses that the service (ours too) returns beside its own; on Windows the
// system has these texts, so a user sees the same words here.
struct StatusText {
    std::uint32_t status;
    const char* text;
};
constexpr StatusText kGeneralStatusTexts[] = {
    {0x80004001u, "Not implemented"},      {0x80004003u, "Invalid pointer"},
    {0x80004004u, "Operation aborted"},    {0x80004005u, "Unspecified error"},
    {0x8000FFFFu, "Catastrophic failure"},
};

// Win32 errors as statuses (FACILITY_WIN32: 0x8007 and the error number), in Windows' words:
// the ones a file, registry, library or service call of ours, or the service, may report.
struct Win32Text {
    std::uint16_t error;
    const char* text;
};
constexpr Win32Text kWin32Texts[] = {
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33,
     "The process cannot access the file because another process has locked a portion of the "
     "file."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {112, "There is not enough space on the disk."},
    {122, "The data area passed to a system call is too small."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {183, "Cannot create a file when that file already exists."},
    {258, "The wait operation timed out."},
    {1062, "The service has not been started."},
    {1168, "Element not found."},
    {1223, "The operation was canceled by the user."},
    {1460, "This operation returned because the timeout period expired."},
    {1722, "The RPC server is unavailable."},
};

constexpr std::uint32_t kWin32Facility = 0x80070000u;

const char* StatusTextOf(std::uint32_t aStatus) {
    for (const StatusText& entry : kGeneralStatusTexts) {
        if (entry.status == aStatus) {
            return entry.text;
        }
    }
    if ((aStatus & 0xFFFF0000u) == kWin32Facility) {
        for (const Win32Text& entry : kWin32Texts) {
            if (entry.error == (aStatus & 0xFFFFu)) {
                return entry.text;
            }
        }
    }
    return nullptr;
}

}  // namespace

std::string SystemErrorText(std::int32_t aCode) {
    if (aCode < 0) {
        const char* text = StatusTextOf(static_cast<std::uint32_t>(aCode));
        return text != nullptr ? std::string(text) : std::string();
    }
    if (aCode == 0) {
        return {};
    }
    std::string text = ErrorText(aCode);
    if (IsUnknownText(text)) {
        return {};
    }
    return text;
}

std::int32_t LastSystemError() noexcept {
    return errno;
}

}  // namespace zev::platform
