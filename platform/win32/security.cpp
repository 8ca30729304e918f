#include <zevBiometrics/platform/security.h>

#include <windows.h>
// Needs <windows.h> first.
#include <sddl.h>

#include <cstring>
#include <memory>

#include <zevBiometrics/platform/win32/handle.h>
#include <zevBiometrics/platform/win32/wide.h>

namespace zev::platform {

namespace {

// The largest SID: 8 bytes of header and 15 sub-authorities; what a WINBIO_IDENTITY holds.
constexpr std::size_t kMaxSidSize = 68;

// The user SID of the process token; empty with the reason in *aError.
std::vector<std::uint8_t> TokenUserSid(DWORD& aError) {
    win32::UniqueHandle token;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put()) == FALSE) {
        aError = ::GetLastError();
        return {};
    }
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size < sizeof(TOKEN_USER)) {
        aError = ::GetLastError();
        return {};
    }
    // TOKEN_USER holds a pointer into the block, so the block is allocated with its alignment.
    const auto block = std::make_unique<TOKEN_USER[]>(size / sizeof(TOKEN_USER) + 1);
    if (::GetTokenInformation(token.get(), TokenUser, block.get(), size, &size) == FALSE) {
        aError = ::GetLastError();
        return {};
    }
    const PSID sid = block[0].User.Sid;
    if (::IsValidSid(sid) == FALSE) {
        aError = ERROR_INVALID_SID;
        return {};
    }
    const DWORD length = ::GetLengthSid(sid);
    if (length > kMaxSidSize) {
        aError = ERROR_INVALID_SID;
        return {};
    }
    std::vector<std::uint8_t> result(length);
    if (::CopySid(length, result.data(), sid) == FALSE) {
        aError = ::GetLastError();
        return {};
    }
    return result;
}

}  // namespace

std::vector<std::uint8_t> CurrentUserSid() {
    DWORD error = ERROR_SUCCESS;
    std::vector<std::uint8_t> sid = TokenUserSid(error);
    // Set after the token is closed, so the caller reads the reason the SID is missing.
    if (sid.empty()) {
        ::SetLastError(error);
    }
    return sid;
}

std::string SidToString(const void* aData, std::size_t aSize) {
    // The system reads a SID from its header alone: first make sure the bytes given hold it.
    const std::size_t length = SidLength(aData, aSize);
    if (length == 0 || length > kMaxSidSize) {
        return {};
    }
    alignas(DWORD) std::uint8_t copy[kMaxSidSize] = {};
    std::memcpy(copy, aData, length);
    if (::IsValidSid(copy) == FALSE) {
        return {};
    }
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(copy, &text) == FALSE) {
        return {};
    }
    const win32::UniqueLocalMemory owner(text);
    return win32::Narrow(text);
}

}  // namespace zev::platform
