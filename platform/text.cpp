/*
 * Converts text between UTF-8 and UTF-16 one code point at a time. Each converter loop decodes and
 * checks a sequence of its input, then hands the code point, or U+FFFD for an ill-formed part, to
 * the append helper of the target encoding. The helpers do not check what they are given, so the
 * output is well formed only because the loops let no surrogate or oversized value through. No
 * state is kept between calls.
 */
#include <zevBiometrics/platform/text.h>

#include <cstdint>

namespace zev::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Expects no surrogate and nothing above U+10FFFF. Taking off 0x10000 leaves 20 bits, ten for each
// half: U+1F600 becomes 0xF600 and is written as 0xD83D 0xDE00.
void AppendUtf16(std::u16string& aOut, char32_t aCodePoint) {
    if (aCodePoint < 0x10000) {
        aOut += static_cast<char16_t>(aCodePoint);
    } else {
        aCodePoint -= 0x10000;
        aOut += static_cast<char16_t>(0xD800 + (aCodePoint >> 10));
        aOut += static_cast<char16_t>(0xDC00 + (aCodePoint & 0x3FF));
    }
}

// The lead byte tells the length and each further byte carries six bits: U+20AC is written as E2
// 82 AC.
void AppendUtf8(std::string& aOut, char32_t aCodePoint) {
    if (aCodePoint < 0x80) {
        aOut += static_cast<char>(aCodePoint);
    } else if (aCodePoint < 0x800) {
        aOut += static_cast<char>(0xC0 | (aCodePoint >> 6));
        aOut += static_cast<char>(0x80 | (aCodePoint & 0x3F));
    } else if (aCodePoint < 0x10000) {
        aOut += static_cast<char>(0xE0 | (aCodePoint >> 12));
        aOut += static_cast<char>(0x80 | ((aCodePoint >> 6) & 0x3F));
        aOut += static_cast<char>(0x80 | (aCodePoint & 0x3F));
    } else {
        aOut += static_cast<char>(0xF0 | (aCodePoint >> 18));
        aOut += static_cast<char>(0x80 | ((aCodePoint >> 12) & 0x3F));
        aOut += static_cast<char>(0x80 | ((aCodePoint >> 6) & 0x3F));
        aOut += static_cast<char>(0x80 | (aCodePoint & 0x3F));
    }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view aText) {
    std::u16string out;
    // Enough for the whole result: no sequence gives more UTF-16 units than it has bytes.
    out.reserve(aText.size());
    std::size_t i = 0;
    while (i < aText.size()) {
        const auto lead = static_cast<std::uint8_t>(aText[i]);
        if (lead < 0x80) {
            out += static_cast<char16_t>(lead);
            ++i;
            continue;
        }
        // The well-formed sequences: length, and the range of the second byte, which rules
        // out overlong forms, encoded surrogates and values above U+10FFFF.
        std::size_t length = 0;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        char32_t cp = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            cp = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            cp = lead & 0x0Fu;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            cp = lead & 0x07u;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            out += static_cast<char16_t>(kReplacement);
            ++i;
            continue;
        }
        std::size_t used = 1;
        // A byte that does not fit ends the sequence without being consumed, so the next round
        // reads it as a lead byte: E2 82 41 gives one U+FFFD and then "A".
        while (used < length && i + used < aText.size()) {
            const auto next = static_cast<std::uint8_t>(aText[i + used]);
            if (next < low || next > high) {
                break;
            }
            cp = (cp << 6) | (next & 0x3Fu);
            // Only the second byte has a narrowed range.
            low = 0x80;
            high = 0xBF;
            ++used;
        }
        AppendUtf16(out, used == length ? cp : kReplacement);
        i += used;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view aText) {
    std::string out;
    out.reserve(aText.size());
    for (std::size_t i = 0; i < aText.size(); ++i) {
        const char16_t unit = aText[i];
        char32_t cp = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 < aText.size() && aText[i + 1] >= 0xDC00 && aText[i + 1] <= 0xDFFF) {
                cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                     (static_cast<char32_t>(aText[i + 1]) - 0xDC00);
                // The low half is used up; read again, it would count as a stray surrogate.
                ++i;
            } else {
                cp = kReplacement;
            }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            cp = kReplacement;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

}  // namespace zev::platform
