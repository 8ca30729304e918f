#include "platform/system_error.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

namespace zev::platform {

namespace {

// strerror_r comes in two shapes: XSI returns int and fills buf, GNU returns the text.
[[maybe_unused]] const char* TextOf(int result, const char* buf) {
    return result == 0 ? buf : nullptr;
}
[[maybe_unused]] const char* TextOf(const char* result, const char* /*buf*/) {
    return result;
}

std::string ErrorText(int code) {
    char buf[256] = {};
    const char* text = TextOf(::strerror_r(code, buf, sizeof buf), buf);
    return text != nullptr ? std::string(text) : std::string();
}

std::string WithoutDigits(std::string_view text) {
    std::string result;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            result += c;
        }
    }
    return result;
}

// Unknown numbers get a generic text ("Unknown error 1234" and the like); it differs
// between C libraries only in wording, and never names the number any other way.
bool IsUnknownText(const std::string& text) {
    static const std::string unknown = WithoutDigits(ErrorText(INT_MAX));
    return text.empty() || WithoutDigits(text) == unknown;
}

// The general statuses that the service (ours too) returns beside its own; on Windows the
// system has these texts, so a user sees the same words here.
struct StatusText {
    std::uint32_t status;
    const char* text;
};
constexpr StatusText kGeneralStatusTexts[] = {
    {0x80004001u, "Not implemented"},
    {0x80004003u, "Invalid pointer"},
    {0x80004004u, "Operation aborted"},
    {0x80004005u, "Unspecified error"},
    {0x8000FFFFu, "Catastrophic failure"},
    {0x80070005u, "Access is denied."},
    {0x80070006u, "The handle is invalid."},
    {0x8007000Eu, "Not enough memory resources are available to complete this operation."},
    {0x80070057u, "The parameter is incorrect."},
};

}  // namespace

std::string SystemErrorText(std::int32_t code) {
    if (code < 0) {
        for (const StatusText& entry : kGeneralStatusTexts) {
            if (entry.status == static_cast<std::uint32_t>(code)) {
                return entry.text;
            }
        }
        return {};
    }
    if (code == 0) {
        return {};
    }
    std::string text = ErrorText(code);
    if (IsUnknownText(text)) {
        return {};
    }
    return text;
}

std::int32_t LastSystemError() noexcept {
    return errno;
}

}  // namespace zev::platform
