// The SID checks and the parser are plain byte work, the same on every system, so both sides
// share them; each side writes the text form its own way.
#include <zevBiometrics/platform/security.h>

#include <array>
#include <charconv>
#include <string_view>

namespace zev::platform {

namespace {

constexpr std::uint8_t kSidRevision = 1;
constexpr std::size_t kMaxSubAuthorities = 15;
constexpr std::size_t kHeaderSize = 8;
// The authority fills six bytes, hence 48 bits.
constexpr std::uint64_t kMaxAuthority = (std::uint64_t{1} << 48) - 1;

// Parses all of text as an unsigned number in the given base, no sign, no spaces.
bool ParseNumber(std::string_view aText, int aBase, std::uint64_t aMax, std::uint64_t& aValue) {
    if (aText.empty()) {
        return false;
    }
    const char* first = aText.data();
    const char* last = first + aText.size();
    auto [end, error] = std::from_chars(first, last, aValue, aBase);
    // The end check refuses trailing characters: "12x" parses as 12 but stops at the x. A number
    // too big for 64 bits sets error, while one merely above aMax has already been stored in
    // aValue, so use aValue only after true.
    return error == std::errc{} && end == last && aValue <= aMax;
}

}  // namespace

// Returns the length the header implies, or 0 when the SID is invalid. A count of 2 gives 8 + 4 *
// 2 = 16 bytes; a larger buffer is accepted and its extra bytes are ignored.
std::size_t SidLength(const void* aData, std::size_t aSize) noexcept {
    if (aData == nullptr || aSize < kHeaderSize) {
        return 0;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(aData);
    const std::size_t count = bytes[1];
    if (bytes[0] != kSidRevision || count > kMaxSubAuthorities) {
        return 0;
    }
    const std::size_t length = kHeaderSize + 4 * count;
    return length <= aSize ? length : 0;
}

bool IsValidSid(const void* aData, std::size_t aSize) noexcept {
    return SidLength(aData, aSize) != 0;
}

// Any malformed text gives an empty vector, which a parsed SID never is, since it has at least 12
// bytes.
std::vector<std::uint8_t> StringToSid(const std::string& aText) {
    std::string_view rest = aText;
    if (rest.size() < 2 || (rest[0] != 'S' && rest[0] != 's') || rest[1] != '-') {
        return {};
    }
    rest.remove_prefix(2);

    // Split on '-': revision, authority, then the sub-authorities.
    std::array<std::string_view, 2 + kMaxSubAuthorities> parts{};
    std::size_t count = 0;
    while (true) {
        // The 17 slots hold the revision, the authority and up to 15 sub-authorities. Checking
        // before the store keeps an 18th part from being written past the array.
        if (count == parts.size()) {
            return {};
        }
        const std::size_t dash = rest.find('-');
        // A doubled or trailing dash yields an empty part, which ParseNumber later refuses.
        parts[count++] = rest.substr(0, dash);
        if (dash == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(dash + 1);
    }
    if (count < 3) {
        return {};
    }

    std::uint64_t revision = 0;
    if (!ParseNumber(parts[0], 10, 0xFF, revision) || revision != kSidRevision) {
        return {};
    }
    std::uint64_t authority = 0;
    std::string_view authorityText = parts[1];
    // A bare "0x" does not pass the size test and fails as a decimal number instead.
    if (authorityText.size() > 2 && authorityText[0] == '0' &&
        (authorityText[1] == 'x' || authorityText[1] == 'X')) {
        authorityText.remove_prefix(2);
        if (!ParseNumber(authorityText, 16, kMaxAuthority, authority)) {
            return {};
        }
    } else if (!ParseNumber(authorityText, 10, kMaxAuthority, authority)) {
        return {};
    }

    const std::size_t subCount = count - 2;
    std::vector<std::uint8_t> sid(kHeaderSize + 4 * subCount);
    sid[0] = kSidRevision;
    sid[1] = static_cast<std::uint8_t>(subCount);
    for (std::size_t i = 0; i < 6; ++i) {
        // The authority is stored highest byte first, so authority 5 ends up in sid[7] with zeros
        // before it.
        sid[7 - i] = static_cast<std::uint8_t>(authority >> (8 * i));
    }
    for (std::size_t i = 0; i < subCount; ++i) {
        std::uint64_t value = 0;
        if (!ParseNumber(parts[2 + i], 10, 0xFFFFFFFF, value)) {
            return {};
        }
        for (std::size_t b = 0; b < 4; ++b) {
            // Sub-authorities go the other way, lowest byte first: 544 (0x220) becomes 20 02 00
            // 00.
            sid[kHeaderSize + 4 * i + b] = static_cast<std::uint8_t>(value >> (8 * b));
        }
    }
    return sid;
}

}  // namespace zev::platform
