/*
 * Builds the binary SID of the process's effective user and turns a binary SID into text. Both
 * functions share one layout: revision, sub-authority count, six authority bytes with the highest
 * first, then four little-endian bytes per sub-authority. The text function first checks the size
 * through IsValidSid, and its later loops index the bytes on the strength of that check.
 */
#include <unistd.h>

#include <zevBiometrics/platform/security.h>

namespace zev::platform {

namespace {

constexpr std::size_t kHeaderSize = 8;

std::uint32_t ReadLittleEndian32(const std::uint8_t* aBytes) {
    return static_cast<std::uint32_t>(aBytes[0]) | (static_cast<std::uint32_t>(aBytes[1]) << 8) |
           (static_cast<std::uint32_t>(aBytes[2]) << 16) |
           (static_cast<std::uint32_t>(aBytes[3]) << 24);
}

}  // namespace

std::vector<std::uint8_t> CurrentUserSid() {
    // S-1-22-1-<uid>: the Unix-user authority (22), sub-authority 1 for users.
    const auto uid = static_cast<std::uint32_t>(::geteuid());
    // The count of 2 must match the sub-authorities that follow: the 1 here and the uid. Uid 1000
    // appends E8 03 00 00, giving 16 bytes.
    std::vector<std::uint8_t> sid = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0};
    for (unsigned shift = 0; shift < 32; shift += 8) {
        sid.push_back(static_cast<std::uint8_t>(uid >> shift));
    }
    return sid;
}

std::string SidToString(const void* aData, std::size_t aSize) {
    if (!IsValidSid(aData, aSize)) {
        return {};
    }
    const auto* bytes = static_cast<const std::uint8_t*>(aData);
    std::uint64_t authority = 0;
    for (std::size_t i = 2; i < kHeaderSize; ++i) {
        authority = (authority << 8) | bytes[i];
    }
    std::string text = "S-1-";
    // Larger authorities are written as 0x with all twelve hex digits, leading zeros included.
    if (authority < (std::uint64_t{1} << 32)) {
        text += std::to_string(authority);
    } else {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        text += "0x";
        for (std::size_t i = 2; i < kHeaderSize; ++i) {
            text += kDigits[bytes[i] >> 4];
            text += kDigits[bytes[i] & 0x0F];
        }
    }
    const std::size_t count = bytes[1];
    for (std::size_t i = 0; i < count; ++i) {
        text += '-';
        text += std::to_string(ReadLittleEndian32(bytes + kHeaderSize + 4 * i));
    }
    return text;
}

}  // namespace zev::platform
