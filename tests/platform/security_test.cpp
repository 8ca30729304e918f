/*
 * Checks the conversion of security identifiers between binary form and text, in both directions.
 * MakeSid builds the binary form by hand, so the expected bytes do not come from the code under
 * test, and it can build malformed ones too. Malformed input must give false, zero or an empty
 * result. Where TextOfThisSidIsWrongHere holds, only the comparison of the written text is left
 * out; the parsing is still checked.
 */
#include <zevBiometrics/platform/security.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <zevBiometrics/platform/module_loader.h>

namespace zev::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A SID in the system's binary form: authority big-endian, sub-authorities little-endian.
Bytes MakeSid(std::uint64_t authority, const std::vector<std::uint32_t>& subs,
              std::uint8_t revision = 1) {
    // The number of sub-authorities is not limited here, so that a test can build a SID with
    // sixteen, one more than is valid.
    Bytes sid = {revision, static_cast<std::uint8_t>(subs.size())};
    // Six bytes, highest first: authority 5 becomes 00 00 00 00 00 05.
    for (int shift = 40; shift >= 0; shift -= 8) {
        sid.push_back(static_cast<std::uint8_t>(authority >> shift));
    }
    for (const std::uint32_t sub : subs) {
        // Four bytes, lowest first: 544, which is 0x220, becomes 20 02 00 00.
        for (int shift = 0; shift < 32; shift += 8) {
            sid.push_back(static_cast<std::uint8_t>(sub >> shift));
        }
    }
    return sid;
}

// Wine writes an identifier authority of 2^31 and above unlike Windows (as a signed number, never
// in hexadecimal); its text is checked for such a SID everywhere but under Wine.
bool TextOfThisSidIsWrongHere(const Bytes& sid) {
    // Looked up once and kept for later calls. Wine's ntdll exports this function and that of
    // Windows does not.
    static const bool wine = Module::Load("ntdll.dll").Symbol("wine_get_version") != nullptr;
    std::uint64_t authority = 0;
    // The authority is in bytes 2 to 7; the check against the size keeps a shorter SID from being
    // read past its end.
    for (std::size_t i = 2; i < 8 && i < sid.size(); ++i) {
        authority = (authority << 8) | sid[i];
    }
    return wine && authority >= 0x80000000u;
}

// The bytes in a heap block of exactly their size, so that ASan sees any read past it.
std::unique_ptr<std::uint8_t[]> Exact(const Bytes& bytes) {
    auto block = std::make_unique<std::uint8_t[]>(bytes.size());
    std::memcpy(block.get(), bytes.data(), bytes.size());
    return block;
}

TEST(SidTest, ValidSidsBecomeTheirStandardText) {
    struct Case {
        Bytes sid;
        const char* text;
    };
    const std::vector<std::uint32_t> fifteen(15, 7);
    // An authority up to 0xFFFFFFFF is written in decimal, a larger one as 0x and twelve
    // hexadecimal digits; two of the cases sit on either side of that limit. The last case has
    // fifteen sub-authorities, the most allowed, and takes 8 + 15 * 4 = 68 bytes.
    const Case cases[] = {
        {MakeSid(5, {32, 544}), "S-1-5-32-544"},
        {MakeSid(1, {0}), "S-1-1-0"},
        {MakeSid(5, {21, 3623811015, 3361044348, 30300820, 1013}),
         "S-1-5-21-3623811015-3361044348-30300820-1013"},
        {MakeSid(22, {1, 1000}), "S-1-22-1-1000"},
        {MakeSid(5, {0xFFFFFFFF}), "S-1-5-4294967295"},
        {MakeSid(0xFFFFFFFF, {1}), "S-1-4294967295-1"},
        {MakeSid(0x100000000, {1}), "S-1-0x000100000000-1"},
        {MakeSid(0xFFFFFFFFFFFF, {2}), "S-1-0xFFFFFFFFFFFF-2"},
        {MakeSid(0xABCDEF012345, {3}), "S-1-0xABCDEF012345-3"},
        {MakeSid(5, fifteen), "S-1-5-7-7-7-7-7-7-7-7-7-7-7-7-7-7-7"},
    };
    for (const Case& c : cases) {
        const auto block = Exact(c.sid);
        EXPECT_TRUE(IsValidSid(block.get(), c.sid.size())) << c.text;
        EXPECT_EQ(SidLength(block.get(), c.sid.size()), c.sid.size()) << c.text;
        if (!TextOfThisSidIsWrongHere(c.sid)) {
            EXPECT_EQ(SidToString(block.get(), c.sid.size()), c.text);
        }
        EXPECT_EQ(StringToSid(c.text), c.sid) << c.text;
    }
}

TEST(SidTest, SidWithoutSubAuthoritiesIsValidButItsTextDoesNotParse) {
    const Bytes sid = MakeSid(5, {});
    const auto block = Exact(sid);
    EXPECT_TRUE(IsValidSid(block.get(), sid.size()));
    EXPECT_EQ(SidToString(block.get(), sid.size()), "S-1-5");
    // The parser wants at least one sub-authority, so this SID does not survive the way through
    // text and back.
    EXPECT_TRUE(StringToSid("S-1-5").empty());
}

TEST(SidTest, SidInsideALargerBufferReadsOnlyItsOwnBytes) {
    Bytes buffer = MakeSid(5, {18});
    const std::size_t length = buffer.size();
    // The SID takes 8 + 4 = 12 bytes; the filler after it would show in the text or the length if
    // the buffer's size were used in place of the SID's own count.
    buffer.resize(68, 0xEE);
    EXPECT_EQ(SidLength(buffer.data(), buffer.size()), length);
    EXPECT_EQ(SidToString(buffer.data(), buffer.size()), "S-1-5-18");
}

TEST(SidTest, MalformedOrOversizeSidsGiveEmptyTextAndReadNothingOutside) {
    struct Case {
        const char* what;
        Bytes bytes;
    };
    Bytes claimsTwoHasOne = MakeSid(5, {21, 1});
    // Two sub-authorities need 16 bytes; cutting to 12 leaves the count at 2 with only one
    // present.
    claimsTwoHasOne.resize(12);
    Bytes claimsFifteenHasFourteen = MakeSid(5, std::vector<std::uint32_t>(15, 1));
    claimsFifteenHasFourteen.pop_back();
    Bytes sixteen = MakeSid(5, std::vector<std::uint32_t>(16, 1));
    Bytes countFF = MakeSid(5, {1});
    // A count of 255 would need 8 + 255 * 4 = 1028 bytes, while the buffer has 12.
    countFF[1] = 0xFF;
    const Case cases[] = {
        {"revision 0", MakeSid(5, {1}, 0)},
        {"revision 2", MakeSid(5, {1}, 2)},
        {"16 sub-authorities", sixteen},
        {"count 255 in a short buffer", countFF},
        {"claims 2, holds 1", claimsTwoHasOne},
        {"claims 15, one byte short", claimsFifteenHasFourteen},
        {"header cut", {1, 0, 0, 0, 0, 0, 5}},
        {"one byte", {1}},
    };
    for (const Case& c : cases) {
        const auto block = Exact(c.bytes);
        EXPECT_FALSE(IsValidSid(block.get(), c.bytes.size())) << c.what;
        EXPECT_EQ(SidLength(block.get(), c.bytes.size()), 0u) << c.what;
        EXPECT_EQ(SidToString(block.get(), c.bytes.size()), "") << c.what;
    }
    // A null pointer is refused even when the length given with it is a plausible one.
    EXPECT_FALSE(IsValidSid(nullptr, 68));
    EXPECT_EQ(SidToString(nullptr, 68), "");
    const Bytes sid = MakeSid(5, {18});
    EXPECT_EQ(SidToString(sid.data(), 0), "");
}

TEST(SidTest, MalformedTextsGiveNoSid) {
    // Some texts are just past a limit: 4294967296 is 2^32, too large for a sub-authority, and
    // 281474976710656 is 2^48, too large for an authority. The longest one has sixteen
    // sub-authorities. Signs, blanks and trailing characters are refused as well.
    const char* const texts[] = {
        "",
        "S",
        "S-",
        "S-1",
        "S-1-5-",
        "S-1--5",
        "S-1-5--18",
        "S-2-5-18",
        "S-0-5-18",
        "X-1-5-18",
        "S-1-5-x",
        "S-1-5-18x",
        " S-1-5-18",
        "S-1-5-18 ",
        "S-1-5-+18",
        "S-1-5--1",
        "S-1-5-4294967296",
        "S-1-5-99999999999999999999999",
        "S-1-281474976710656-1",
        "S-1-0x1000000000000-1",
        "S-1-0x-1",
        "S-1-0xG00000000000-1",
        "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16",
        "S-1-5-18\n",
    };
    for (const char* text : texts) {
        EXPECT_TRUE(StringToSid(text).empty()) << '"' << text << '"';
    }
    // The length of 9 takes in the zero after the eight characters, so parsing must not stop at it
    // as if the text ended there.
    EXPECT_TRUE(StringToSid(std::string("S-1-5-18\0", 9)).empty());
}

TEST(SidTest, TextFormsParseToTheCanonicalSid) {
    struct Case {
        const char* text;
        const char* canonical;
    };
    // Small letters and a hexadecimal authority are accepted on input, but the text written back
    // has one form: 0x000000000005 returns as 5.
    const Case cases[] = {
        {"s-1-5-18", "S-1-5-18"},
        {"S-1-0x000000000005-18", "S-1-5-18"},
        {"S-1-0xabcdef012345-3", "S-1-0xABCDEF012345-3"},
        {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
    };
    for (const Case& c : cases) {
        const Bytes sid = StringToSid(c.text);
        ASSERT_FALSE(sid.empty()) << c.text;
        if (!TextOfThisSidIsWrongHere(sid)) {
            EXPECT_EQ(SidToString(sid.data(), sid.size()), c.canonical);
        }
    }
}

TEST(SidTest, CurrentUserSidIsValidAndRoundTrips) {
    const Bytes sid = CurrentUserSid();
    ASSERT_TRUE(IsValidSid(sid.data(), sid.size()));
    EXPECT_EQ(SidLength(sid.data(), sid.size()), sid.size());
    // Compares bytes after a trip through text, so no particular user has to run the test.
    EXPECT_EQ(StringToSid(SidToString(sid.data(), sid.size())), sid);
}

}  // namespace
}  // namespace zev::platform
