/*
 * Checks the conversion between UTF-8 and UTF-16. Well-formed text must come back unchanged in
 * both directions, while ill-formed input is never refused: each bad piece becomes U+FFFD and the
 * text around it is kept. The tables sit mostly on the borders of the encoding, where a wrong
 * comparison shows first.
 */
#include <zevBiometrics/platform/text.h>

#include <gtest/gtest.h>

#include <string>

namespace zev::platform {
namespace {

TEST(TextTest, WellFormedTextRoundTrips) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    // The cases stand on either side of each change of length: 7F and 80, U+0800, U+FFFF and
    // U+10000. U+D7FF and U+E000 enclose the surrogates. The last case has a zero inside, so the
    // length must come from the string and not from a terminator.
    const Case cases[] = {
        {"", u""},
        {"C:\\WINDOWS\\SYSTEM32\\WinBioDatabase\\x.DAT",
         u"C:\\WINDOWS\\SYSTEM32\\WinBioDatabase\\x.DAT"},
        {"\x7F", u"\x7F"},
        {"\xC2\x80", u"\x80"},
        {"\xC3\xBC\xC3\x9F", u"\u00FC\u00DF"},
        {"\xE0\xA0\x80", u"\u0800"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xED\x9F\xBF", u"\uD7FF"},
        {"\xEE\x80\x80", u"\uE000"},
        {"\xEF\xBF\xBD", u"\uFFFD"},
        {"\xEF\xBF\xBF", u"\uFFFF"},
        {"\xF0\x90\x80\x80", u"\U00010000"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
    }
}

TEST(TextTest, IllFormedUtf8BecomesOneReplacementPerMaximalSubpart) {
    struct Case {
        const char* what;
        std::string utf8;
        std::u16string utf16;
    };
    // A cut sequence counts as one piece as far as it was valid: E2 82 gives one replacement. In
    // E0 80 AF the 80 may not follow E0, so each byte is a piece of its own and three replacements
    // result.
    const Case cases[] = {
        {"lone continuation", "a\x80z", u"a\uFFFDz"},
        {"two continuations", "\x80\xBF", u"\uFFFD\uFFFD"},
        {"C0 overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"C1 overlong", "\xC1\xBF", u"\uFFFD\uFFFD"},
        {"E0 overlong", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"F0 overlong", "\xF0\x80\x80\xAF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"F5 lead", "\xF5\x80", u"\uFFFD\uFFFD"},
        {"FF byte", "\xFF", u"\uFFFD"},
        {"truncated 2 at end", "a\xC3", u"a\uFFFD"},
        {"truncated 3 at end", "\xE2\x82", u"\uFFFD"},
        {"truncated 4 at end", "\xF0\x9F\x98", u"\uFFFD"},
        {"truncated 3 before ASCII", "\xE2\x82z", u"\uFFFDz"},
        {"truncated 4 before lead", "\xF0\x9F\xC3\xBC", u"\uFFFD\u00FC"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.what;
    }
}

TEST(TextTest, UnpairedSurrogatesBecomeReplacementCharacters) {
    struct Case {
        const char* what;
        std::u16string utf16;
        std::string utf8;
    };
    // In the last case the first high surrogate has no partner and is replaced, but the second
    // must still join the low one after it to form U+1F600.
    const Case cases[] = {
        {"lone high", u"a\xD800z", "a\xEF\xBF\xBDz"},
        {"lone low", std::u16string{u'\xDC00'}, "\xEF\xBF\xBD"},
        {"high at end", std::u16string{u'x', u'\xDBFF'}, "x\xEF\xBF\xBD"},
        {"reversed pair", std::u16string{u'\xDC00', u'\xD800'}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"two highs then low", std::u16string{u'\xD83D', u'\xD83D', u'\xDE00'},
         "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.what;
    }
}

}  // namespace
}  // namespace zev::platform
