/*
 * Checks the conversions between the Windows biometric structures and UTF-8 text: GUIDs, fixed
 * arrays of UTF-16 units, account SIDs, and a plain text replacement. Most tests run a table of
 * inputs with expected results, and the GUID and string tests also convert back to show that
 * nothing is lost. The array and SID tests concentrate on the limits of the fixed buffers, where a
 * reader or writer could run past the end. Structures are placed on the heap in several of them so
 * that a memory checker can notice.
 */
#include <zevBiometrics/common/zevBiometrics_Utils.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>

#include <zevBiometrics/platform/security.h>

namespace zev {
namespace {

const GUID kNull{};
// Every byte of the last field differs, so a swapped byte shows up. Its first two bytes print as
// the fourth group, 0123, and the other six as the fifth, 456789ABCDEF.
const GUID kMixed{0x0123abcd, 0x89ab, 0xcdef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
const GUID kAllOnes{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
// Small values show the zero padding: 0x1 prints as 00000001, 0x2 as 0002 and the byte 0x4 as 04.
const GUID kSmall{0x1, 0x2, 0x3, {0x4, 0x5, 0x6, 0x7, 0x8, 0x9, 0xa, 0xb}};

// A WINBIO_STRING alone in a heap block, so that ASan sees any access past it.
struct StringBlock {
    WINBIO_STRING value;
};

// The string constructor can repeat only a single char, while an emoji takes four bytes in UTF-8.
std::string Repeat(std::size_t count, const std::string& piece) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

TEST(GuidTextTest, BracedAndBareForms) {
    struct Case {
        GUID guid;
        const char* braced;
    };
    const Case cases[] = {
        {kNull, "{00000000-0000-0000-0000-000000000000}"},
        {kMixed, "{0123ABCD-89AB-CDEF-0123-456789ABCDEF}"},
        {kAllOnes, "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
        {kSmall, "{00000001-0002-0003-0405-060708090A0B}"},
    };
    for (const Case& c : cases) {
        const std::string braced = GuidToText(c.guid);
        const std::string bare = GuidToBareText(c.guid);
        EXPECT_EQ(braced, c.braced);
        // 32 digits, four hyphens and two braces make 38. The bare form is the 36 characters
        // between the braces.
        EXPECT_EQ(braced.size(), 38u);
        EXPECT_EQ(bare, braced.substr(1, 36));
        EXPECT_EQ(bare.find_first_of("{}"), std::string::npos);

        WINBIO_STORAGE_SCHEMA schema{};
        schema.DatabaseId = c.guid;
        schema.DataFormat = c.guid;
        EXPECT_EQ(schema.GetDatabaseId(), braced);
        EXPECT_EQ(schema.GetDataFormat(), braced);

        EXPECT_EQ(TextToGuid(braced), c.guid) << braced;
    }
}

TEST(GuidTextTest, ParsingAcceptsEitherCase) {
    EXPECT_EQ(TextToGuid("{0123abcd-89ab-cdef-0123-456789abcdef}"), kMixed);
    EXPECT_EQ(TextToGuid("{0123AbCd-89aB-CDef-0123-456789aBcDeF}"), kMixed);
}

TEST(GuidTextTest, InvalidTextRaisesConvertErrorNamingTheText) {
    // Several rows keep the right length of 38, so counting characters is not enough. One drops a
    // hyphen and gains a digit; others hold a G, a plus sign or a blank, and common number parsers
    // would accept a leading plus.
    const char* const texts[] = {
        "",
        "{}",
        "0123ABCD-89AB-CDEF-0123-456789ABCDEF",
        "{0123ABCD-89AB-CDEF-0123-456789ABCDEF",
        "0123ABCD-89AB-CDEF-0123-456789ABCDEF}",
        "(0123ABCD-89AB-CDEF-0123-456789ABCDEF)",
        "{0123ABCD-89AB-CDEF-0123-456789ABCDE}",
        "{0123ABCD-89AB-CDEF-0123-456789ABCDEF0}",
        "{0123ABCD89AB-CDEF-0123-456789ABCDEF0}",
        "{0123ABCD-89AB-CDEF-0123456789ABCDEF0}",
        "{0123ABCG-89AB-CDEF-0123-456789ABCDEF}",
        "{0123ABCD-89AB-CDEF-0123-456789ABCDEG}",
        "{+123ABCD-89AB-CDEF-0123-456789ABCDEF}",
        "{0123ABCD-89AB-CDEF-0123-456789ABCD F}",
        " {0123ABCD-89AB-CDEF-0123-456789ABCDEF}",
        "not a guid",
    };
    for (const char* text : texts) {
        try {
            (void)TextToGuid(text);
            // Reached only when nothing was thrown. An exception of another type passes the
            // handler and fails the test too.
            ADD_FAILURE() << "accepted \"" << text << '"';
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), "'" + std::string(text) + "' is not a valid GUID value");
        }
    }
}

TEST(ReplaceAllTextTest, Cases) {
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* expected;
    };
    // Matching is case-sensitive and runs left to right without overlap: in "aaa" the first two
    // letters become "b" and the third stays, giving "ba". Inserted text is not searched again, so
    // replacing "a" by "aa" in "aa" ends at "aaaa" instead of growing forever.
    const Case cases[] = {
        {"C:\\WINDOWS\\SYSTEM32\\WINBIODATABASE\\X.DAT", "SYSTEM32", "SYSNATIVE",
         "C:\\WINDOWS\\SYSNATIVE\\WINBIODATABASE\\X.DAT"},
        {"C:\\Windows\\System32\\x.dat", "SYSTEM32", "SYSNATIVE", "C:\\Windows\\System32\\x.dat"},
        {"C:\\Windows\\system32\\x.dat", "SYSTEM32", "SYSNATIVE", "C:\\Windows\\system32\\x.dat"},
        {"abc", "", "x", "abc"},
        {"", "a", "x", ""},
        {"{GUID}", "{", "", "GUID}"},
        {"a-b-c", "-", "--", "a--b--c"},
        {"aaa", "aa", "b", "ba"},
        {"aa", "a", "aa", "aaaa"},
        {"abab", "ab", "", ""},
        {"xyz", "xyzw", "q", "xyz"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         "\xC3\xBC", "ue",
         "Grue\xC3\x9F"
         "e"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReplaceAllText(c.text, c.from, c.to), c.expected)
            << c.text << " / " << c.from << " / " << c.to;
    }
}

TEST(WinBioStringTest, ReadsUpToTheFirstZeroOrAllUnits) {
    // make_unique value-initialises the block, so the array starts out as zeros.
    auto block = std::make_unique<StringBlock>();
    EXPECT_EQ(WinBioStringToText(block->value), "");

    // A full array has no terminator, so the reader must stop by the array's length, here 256
    // units.
    std::fill(std::begin(block->value), std::end(block->value), u'x');
    EXPECT_EQ(WinBioStringToText(block->value), std::string(256, 'x'));

    // Units 4 to 255 still hold 'x' and must be ignored.
    block->value[3] = u'\0';
    EXPECT_EQ(WinBioStringToText(block->value), "xxx");

    // A lone surrogate has no UTF-8 form and is read as U+FFFD, the three bytes EF BF BD. The zero
    // at index 3 still ends the text after two more letters.
    block->value[0] = u'\xD800';  // half a pair
    EXPECT_EQ(WinBioStringToText(block->value), "\xEF\xBF\xBDxx");
}

TEST(WinBioStringTest, TextRoundTripsAndIsCutToTheArray) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
    struct Case {
        const char* what;
        std::string text;
        std::string readBack;
        std::size_t units;
    };
    // The units column counts UTF-16 units, not bytes: the non-ASCII row is 11 bytes but 7 units.
    // A surrogate pair is never split: after 255 letters an emoji would need units 256 and 257, so
    // it is dropped whole and the last unit stays zero. In the last row 200 pairs need 400 units,
    // and 128 pairs fit.
    const Case cases[] = {
        {"empty", "", "", 0},
        {"path", "C:\\WINDOWS\\SYSTEM32\\WINBIODATABASE\\{X}.DAT",
         "C:\\WINDOWS\\SYSTEM32\\WINBIODATABASE\\{X}.DAT", 42},
        {"non-ASCII",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC",
         7},
        {"255 units", std::string(255, 'a'), std::string(255, 'a'), 255},
        {"256 units", std::string(256, 'a'), std::string(256, 'a'), 256},
        {"300 units", std::string(300, 'a'), std::string(256, 'a'), 256},
        {"pair ending at 256", std::string(254, 'a') + emoji, std::string(254, 'a') + emoji, 256},
        {"pair across the end", std::string(255, 'a') + emoji, std::string(255, 'a'), 255},
        {"pairs only", Repeat(200, emoji), Repeat(128, emoji), 256},
    };
    for (const Case& c : cases) {
        auto block = std::make_unique<StringBlock>();
        // Filling with a visible character first exposes any unit that the writer leaves
        // untouched.
        std::fill(std::begin(block->value), std::end(block->value), u'#');
        TextToWinBioString(block->value, c.text);
        EXPECT_EQ(WinBioStringToText(block->value), c.readBack) << c.what;
        // With 256 units written there is no zero, so the search yields the array's end and the
        // count is still right.
        const auto* end = std::find(std::begin(block->value), std::end(block->value), u'\0');
        EXPECT_EQ(static_cast<std::size_t>(end - std::begin(block->value)), c.units) << c.what;
        // The whole rest of the array has to be cleared, not just one terminator written. For a
        // full array the range is empty and the check passes.
        EXPECT_TRUE(std::all_of(end, std::cend(block->value), [](char16_t u) { return u == 0; }))
            << c.what;
    }
}

TEST(WinBioStringTest, RecordReaders) {
    WINBIO_UNIT_SCHEMA unit{};
    TextToWinBioString(unit.DeviceInstanceId, "USB\\VID_045E&PID_097D\\7&1F9E0C1A&0&0000");
    // A different text in the neighbouring field reveals a reader that picks the wrong one.
    TextToWinBioString(unit.Description, "not this one");
    EXPECT_EQ(UnitDeviceInstanceIdText(unit), "USB\\VID_045E&PID_097D\\7&1F9E0C1A&0&0000");

    WINBIO_STORAGE_SCHEMA schema{};
    TextToWinBioString(schema.FilePath, "C:\\WINDOWS\\SYSTEM32\\WINBIODATABASE\\A.DAT");
    TextToWinBioString(schema.ConnectionString, "Provider=x");
    EXPECT_EQ(schema.GetFilePath(), "C:\\WINDOWS\\SYSTEM32\\WINBIODATABASE\\A.DAT");
    EXPECT_EQ(schema.GetConnectionString(), "Provider=x");
    EXPECT_EQ(WINBIO_STORAGE_SCHEMA{}.GetFilePath(), "");
}

// Builds an identity from raw SID bytes. The copy is limited to what Data can hold, and shorter
// input leaves zeros behind it. The size is passed separately so that a test can store one that
// disagrees with the bytes.
WINBIO_IDENTITY SidIdentity(const std::vector<std::uint8_t>& bytes, ULONG size) {
    WINBIO_IDENTITY identity{};
    identity.Type = WINBIO_ID_TYPE_SID;
    identity.Value.AccountSid.Size = size;
    std::copy_n(bytes.begin(), std::min(bytes.size(), sizeof identity.Value.AccountSid.Data),
                std::begin(identity.Value.AccountSid.Data));
    return identity;
}

TEST(AccountSidToTextTest, ValidSidsGiveTheirStandardText) {
    // A binary SID takes 8 bytes plus 4 for each number after the authority. The last text has 15
    // of those, so 8 + 60 = 68.
    const char* const texts[] = {
        "S-1-5-21-3623811015-3361044348-30300820-1013", "S-1-22-1-1000", "S-1-5-18",
        "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15",  // 68 bytes: fills Data exactly
    };
    for (const char* text : texts) {
        const auto bytes = platform::StringToSid(text);
        // Stops the test if the platform could not parse the text, so that no empty SID is
        // compared.
        ASSERT_FALSE(bytes.empty()) << text;
        const auto size = static_cast<ULONG>(bytes.size());
        EXPECT_EQ(AccountSidToText(SidIdentity(bytes, size).Value.AccountSid), text);
        // Size is not consulted.
        EXPECT_EQ(AccountSidToText(SidIdentity(bytes, 0).Value.AccountSid), text);
    }
}

// Byte 0 of a SID is its revision, which must be 1, and byte 1 is the count of sub-authorities.
// The reader has to check both before it walks the numbers, since a corrupt count would lead it
// out of the array.
TEST(AccountSidToTextTest, InvalidDataGivesEmptyText) {
    std::vector<std::uint8_t> revision2 = platform::StringToSid("S-1-5-18");
    revision2[0] = 2;
    std::vector<std::uint8_t> sixteen = platform::StringToSid("S-1-5-18");
    sixteen[1] = 16;  // would need 72 bytes, more than Data holds
    std::vector<std::uint8_t> huge = platform::StringToSid("S-1-5-18");
    // A count of 255 would claim 8 + 255 * 4 = 1028 bytes.
    huge[1] = 0xFF;
    // The empty vector leaves Data zeroed, so its revision is 0. The size given below is 68
    // throughout, so the rejection has to come from the bytes.
    const std::vector<std::uint8_t> cases[] = {{}, revision2, sixteen, huge};
    for (const auto& bytes : cases) {
        auto identity = std::make_unique<WINBIO_IDENTITY>(SidIdentity(bytes, 68));
        EXPECT_EQ(AccountSidToText(identity->Value.AccountSid), "");
    }
}

}  // namespace
}  // namespace zev
