/*
 * Checks how registry keys and values become the lines of a registry export. MachineKeyPath turns
 * a key as typed into a path below the machine root, RegistryExportValueLines formats one value,
 * and RegistryExportLines walks a stored key and everything below it. The tests of the first two
 * need no registry: their inputs are built in memory, with Text and HexRange making the bytes and
 * the expected hex. The fixture's tests first write keys through the platform layer and then
 * export them, so what they expect depends on which keys were created before each export.
 */
#include "zevbio_registry.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <zevBiometrics/platform/vcl.h>
#include "temp_registry.h"

namespace zev {
namespace {

namespace fs = std::filesystem;
using platform::RegistryType;
using platform::RegistryValue;
using Lines = std::vector<std::string>;

TEST(ZevbioRegistryTest, KeysBelowTheMachineRootInTheExportSpelling) {
    struct Case {
        const char* key;
        // An empty path is the machine root itself, while nullopt means that the key is not below
        // that root; the two must not be confused.
        std::optional<std::string> path;
    };
    // The root's name is matched without regard to case and must end at a backslash or at the end
    // of the text, so "HKLMX" is refused. Trailing backslashes are dropped, however many, and the
    // rest keeps its spelling.
    const Case cases[] = {
        {"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet", "SYSTEM\\CurrentControlSet"},
        {"hkey_local_machine\\Software\\", "Software"},
        {"HKLM\\Software\\\\", "Software"},
        {"hklm\\a\\b", "a\\b"},
        {"HKEY_LOCAL_MACHINE", ""},
        {"HKLM\\", ""},
        {"HKEY_CURRENT_USER\\Software", std::nullopt},
        {"HKLMX\\Software", std::nullopt},
        {"SYSTEM\\CurrentControlSet", std::nullopt},
        {"\\HKLM\\Software", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MachineKeyPath(c.key), c.path) << c.key;
    }
}

// Gives the bytes of a string value as the registry holds them: UTF-16, low byte first, with the
// terminating 0 unit included. "%A%" becomes 25,00,41,00,25,00,00,00, and an empty text still
// gives two bytes.
RegistryValue Text(RegistryType aType, const std::u16string& aText) {
    RegistryValue value{aType, {}};
    for (const char16_t unit : aText + u'\0') {
        value.Data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        value.Data.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return value;
}

// "xx,xx,..." for the bytes aFirst to aLast.
std::string HexRange(int aFirst, int aLast) {
    std::string text;
    // Both ends are included, so HexRange(0, 21) gives 22 bytes; a first number above the last
    // gives an empty text.
    for (int i = aFirst; i <= aLast; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof(byte), "%02x", i);
        text += std::string(text.empty() ? "" : ",") + byte;
    }
    return text;
}

TEST(ZevbioRegistryTest, EachTypeOfValueInTheExportForm) {
    // Forty different bytes, so that a lost or repeated one at the line break shows. The prefix
    // "Blob"=hex: takes 11 columns, 22 bytes with their commas 65, and the closing comma and
    // backslash 2: 78 in all. A 23rd byte would make 81, so the other 18 go to the next line.
    std::vector<std::uint8_t> forty;
    for (int i = 0; i < 40; ++i) {
        forty.push_back(static_cast<std::uint8_t>(i));
    }
    struct Case {
        const char* name;
        RegistryValue value;
        Lines lines;
    };
    // A DWord is stored low byte first, so 0a,00,00,00 reads 0000000a; one that is not four bytes
    // long falls back to hex(4). Plain hex: is for binary data, and other types carry their number
    // in hexadecimal, which is why type 11 shows as hex(b).
    const Case cases[] = {
        {"FilePath",
         Text(RegistryType::String, u"C:\\Windows\\\"x\".DAT"),
         {R"("FilePath"="C:\\Windows\\\"x\".DAT")"}},
        {"", Text(RegistryType::String, u"default"), {R"(@="default")"}},
        {"Na\"me\\", Text(RegistryType::String, u""), {R"("Na\"me\\"="")"}},
        {"Übung", Text(RegistryType::String, u"ключ"), {"\"Übung\"=\"ключ\""}},
        // Up to the first 0 unit, as the text is read.
        {"Cut", Text(RegistryType::String, std::u16string(u"ab\0cd", 5)), {R"("Cut"="ab")"}},
        {"Attributes", {RegistryType::DWord, {0x0a, 0, 0, 0}}, {"\"Attributes\"=dword:0000000a"}},
        {"Max", {RegistryType::DWord, {0xff, 0xff, 0xff, 0xff}}, {"\"Max\"=dword:ffffffff"}},
        {"Short", {RegistryType::DWord, {1, 2, 3}}, {"\"Short\"=hex(4):01,02,03"}},
        {"Blob", {RegistryType::Binary, {0xde, 0xad, 0x00}}, {"\"Blob\"=hex:de,ad,00"}},
        {"Empty", {RegistryType::Binary, {}}, {"\"Empty\"=hex:"}},
        {"Blob",
         {RegistryType::Binary, forty},
         {"\"Blob\"=hex:" + HexRange(0, 21) + ",\\", "  " + HexRange(22, 39)}},
        {"Path",
         Text(RegistryType::ExpandString, u"%A%"),
         {"\"Path\"=hex(2):25,00,41,00,25,00,00,00"}},
        {"Multi",
         {static_cast<RegistryType>(7), {0x61, 0, 0, 0}},
         {"\"Multi\"=hex(7):61,00,00,00"}},
        {"Quad", {static_cast<RegistryType>(11), {1}}, {"\"Quad\"=hex(b):01"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RegistryExportValueLines(c.name, c.value), c.lines) << c.name;
    }
}

TEST(ZevbioRegistryTest, LongDataStaysWithinEightyColumns) {
    // The name of 70 letters leaves almost no room: with its quotes and =hex: it fills 77 columns,
    // and one byte with its comma and backslash would reach 81. The first line therefore has to
    // break before any data.
    const RegistryValue value{RegistryType::Binary, std::vector<std::uint8_t>(1000, 0xab)};
    const Lines lines = RegistryExportValueLines(std::string(70, 'n'), value);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), 80u) << i;
        const bool last = i + 1 == lines.size();
        // Each byte is written "ab", so the last line ends in b and every earlier one in the
        // backslash that continues it.
        EXPECT_EQ(lines[i].back(), last ? 'b' : '\\') << i;
        if (i > 0) {
            EXPECT_EQ(lines[i].rfind("  ab", 0), 0u) << i;
        }
        // The name has no "ab" in it, so each match is one data byte; the total shows that
        // wrapping neither drops nor repeats any.
        for (std::size_t at = 0; (at = lines[i].find("ab", at)) != std::string::npos; at += 2) {
            ++bytes;
        }
    }
    EXPECT_EQ(bytes, 1000u);
}

// A registry of the test's own: a store in a fresh folder on POSIX, a fresh key on Windows.
class ZevbioRegistryStoreTest : public ::testing::Test {
protected:
#ifdef _WIN32
    // Nothing of the registry is there yet.
    [[nodiscard]] bool NothingMade() const {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, FRegistry.Root().c_str(), 0, KEY_READ, &key) !=
            ERROR_SUCCESS) {
            return true;
        }
        ::RegCloseKey(key);
        return false;
    }
#else
    [[nodiscard]] bool NothingMade() const {
        return !fs::exists(FRegistry.Store());
    }
#endif

    testing::TempRegistry FRegistry;

    static platform::RegistryKey Create(const std::string& aPath) {
        platform::RegistryKey key;
        // EXPECT_EQ because ASSERT_EQ cannot be used in a function that returns a value; after a
        // failure the caller still gets the key as the call left it.
        EXPECT_EQ(platform::OpenOrCreateKey(aPath, key), platform::RegistryStatus::Ok) << aPath;
        return key;
    }
};

TEST_F(ZevbioRegistryStoreTest, AKeyAndEverythingBelowItWithTheNamesAsKept) {
    auto parent = Create("SYSTEM\\Services\\WbioSrvc");
    parent.WriteDWord("Start", 3);
    // Listed by name without regard to case, as the system lists them, not in the order made.
    Create("SYSTEM\\Services\\WbioSrvc\\zeta");
    // Creating this path also makes Alpha, which has no values yet must appear as a section of its
    // own.
    Create("SYSTEM\\Services\\WbioSrvc\\Alpha\\0").WriteString("DatabaseId", "6F1B");
    // A sibling of the exported key, which must stay out of the result.
    Create("SYSTEM\\Services\\Other").WriteString("x", "y");

    const Lines expected = {
        "Windows Registry Editor Version 5.00",
        "",
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\Services\\WbioSrvc]",
        "\"Start\"=dword:00000003",
        "",
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\Services\\WbioSrvc\\Alpha]",
        "",
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\Services\\WbioSrvc\\Alpha\\0]",
        "\"DatabaseId\"=\"6F1B\"",
        "",
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\Services\\WbioSrvc\\zeta]",
        "",
    };
    EXPECT_EQ(RegistryExportLines("SYSTEM\\Services\\WbioSrvc"), expected);
    // Neither the case nor the trailing backslash of the request reaches the output: the headings
    // show the names as they were created.
    EXPECT_EQ(RegistryExportLines("system\\SERVICES\\wbiosrvc\\"), expected);

    const Lines whole = RegistryExportLines("");
    ASSERT_GE(whole.size(), 4u);
    EXPECT_EQ(whole[2], "[HKEY_LOCAL_MACHINE]");
    EXPECT_EQ(whole[3], "");
    EXPECT_EQ(whole[4], "[HKEY_LOCAL_MACHINE\\SYSTEM]");
    EXPECT_EQ(whole.back(), "");
}

TEST_F(ZevbioRegistryStoreTest, AKeyThatDoesNotExistIsAnError) {
    struct Case {
        const char* path;
        const char* shown;  // the names that exist as they are kept, the rest as given
    };
    // The message has to match in full, so that it shows both the root's long name and the kept
    // spelling of the part that exists.
    const auto expectMissing = [](const Case& aCase) {
        try {
            (void)RegistryExportLines(aCase.path);
            ADD_FAILURE() << aCase.path << " exported";
        } catch (const Exception& E) {
            EXPECT_EQ(E.Message(), "The key HKEY_LOCAL_MACHINE\\" + std::string(aCase.shown) +
                                       " does not exist");
        }
    };
    // No store at all: nothing exists, and nothing is made.
    expectMissing({"system", "system"});
    EXPECT_TRUE(NothingMade());

    // From here on two names exist, so a request for "system\\services\\WbioSrvc\\Databases" is
    // reported with SYSTEM\\Services as kept and the last two names as given. This has to follow
    // the check that nothing was made.
    Create("SYSTEM\\Services");
    const Case cases[] = {
        {"SYSTEM\\Services\\WbioSrvc", "SYSTEM\\Services\\WbioSrvc"},
        {"system\\services\\WbioSrvc\\Databases", "SYSTEM\\Services\\WbioSrvc\\Databases"},
        {"Nothing", "Nothing"},
    };
    for (const auto& c : cases) {
        expectMissing(c);
    }
}

}  // namespace
}  // namespace zev
