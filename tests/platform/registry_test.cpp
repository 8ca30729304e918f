// The registry's contract, on both sides (on POSIX the store file, on Windows the system
// registry), in a registry of the test's own. What one side does of its own is tested in
// registry_posix_test.cpp and registry_win32_test.cpp. Windows lists values in an order of its
// own, so value names are compared as sets here.
#include <zevBiometrics/platform/registry.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <zevBiometrics/platform/vcl.h>
#include "registry_fixture.h"

namespace zev::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

using RegistryTest = testing::RegistryFixture;

using Names = std::vector<std::string>;

// The list comes in by value, so sorting works on a copy and the caller's list keeps its order.
// Duplicates stay in the result, so a value listed twice still fails a comparison.
Names Sorted(Names aNames) {
    std::sort(aNames.begin(), aNames.end());
    return aNames;
}

// The three calls spell the shared parents differently. Only the first spelling may be listed, so
// the later calls must find the existing keys and neither rename nor duplicate them.
TEST_F(RegistryTest, KeyNamesIgnoreCaseAndKeepTheirWrittenCase) {
    Create("Software\\Tarvelo\\zevBiometrics\\");
    Create("SOFTWARE\\tarvelo\\Ärger");
    Create("software\\TARVELO\\ключ");

    // Case is ignored beyond ASCII as well (Ä and ä, Cyrillic), and a single separator at the
    // start or end of a path makes no difference.
    for (const char* path : {"software\\tarvelo\\ZEVBIOMETRICS", "\\SOFTWARE\\TARVELO\\äRGER",
                             "Software\\Tarvelo\\КЛЮЧ\\"}) {
        EXPECT_TRUE(KeyExists(path)) << path;
    }
    EXPECT_EQ(Open("").SubKeyNames(), Names{"Software"});
    // Compared without Sorted, because the order of subkeys, unlike that of values, is part of the
    // contract.
    EXPECT_EQ(Open("SOFTWARE\\TARVELO").SubKeyNames(), (Names{"zevBiometrics", "Ärger", "ключ"}));
    // Path gives back the path as the caller wrote it, not the spelling the keys were created
    // with.
    EXPECT_EQ(Open("software\\tarvelo\\zevbiometrics").Path(), "software\\tarvelo\\zevbiometrics");
}

TEST_F(RegistryTest, ValueNamesAreMatchedWithoutRegardToCaseAndKeepTheirFirstCase) {
    RegistryKey key = Create("Values");
    key.WriteDWord("SensorMode", 1);
    EXPECT_TRUE(key.ValueExists("sensormode"));
    EXPECT_EQ(key.ReadDWord("SENSORMODE"), 1u);
    // Writing under another spelling replaces the number with a string in the same value. The type
    // changes, the first spelling stays, and the list still has one name.
    key.WriteString("SENSORMODE", "again");
    EXPECT_EQ(key.ValueNames(), Names{"SensorMode"});
    EXPECT_EQ(key.ReadString("sensormode"), "again");
    EXPECT_TRUE(key.DeleteValue("sensorMODE"));
    EXPECT_FALSE(key.ValueExists("SensorMode"));
    // Deleting a value that is already gone is reported by the result and does not raise.
    EXPECT_FALSE(key.DeleteValue("SensorMode"));
}

TEST_F(RegistryTest, TypedValuesAreStoredAsTheSystemStoresThem) {
    RegistryKey key = Create("Typed");
    key.WriteString("Sz", "Aé");
    key.WriteExpandString("Expand", "%SystemRoot%\\x");
    key.WriteDWord("DWord", 0x12345678u);
    key.WriteBinary("Binary", Bytes{0, 1, 0xFF});
    key.WriteBinary("Empty", Bytes{});
    key.WriteString("EmptySz", "");
    // WriteValue stores the bytes as given: there is no terminator at the end and none is added,
    // so the table below expects the same eight bytes back.
    key.WriteValue("Nul", {RegistryType::String, {'a', 0, 0, 0, 'b', 0, 0, 0}});

    // Strings are held as little-endian UTF-16 with a zero unit at the end, so "Aé" takes six
    // bytes: 41 00, E9 00, 00 00. An empty string still has the two bytes of its terminator, while
    // empty binary data has none. The number 0x12345678 is stored with its low byte first. The row
    // for Expand holds only the first four bytes of its value.
    const struct {
        const char* name;
        RegistryType type;
        Bytes data;
    } cases[] = {
        {"Sz", RegistryType::String, {'A', 0, 0xE9, 0, 0, 0}},
        {"Expand", RegistryType::ExpandString, {'%', 0, 'S', 0}},
        {"DWord", RegistryType::DWord, {0x78, 0x56, 0x34, 0x12}},
        {"Binary", RegistryType::Binary, {0, 1, 0xFF}},
        {"Empty", RegistryType::Binary, {}},
        {"EmptySz", RegistryType::String, {0, 0}},
        {"Nul", RegistryType::String, {'a', 0, 0, 0, 'b', 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const auto value = Open("typed").ReadValue(c.name);
        // The value is dereferenced below, so a missing one has to end the test here.
        ASSERT_TRUE(value.has_value()) << c.name;
        EXPECT_EQ(value->Type, c.type) << c.name;
        // Only the start of the long string is compared, as its first two units already show that
        // the percent sign was stored unexpanded.
        if (c.type == RegistryType::ExpandString) {
            EXPECT_EQ(Bytes(value->Data.begin(), value->Data.begin() + 4), c.data);
        } else {
            EXPECT_EQ(value->Data, c.data) << c.name;
        }
    }
    RegistryKey read = Open("TYPED");
    EXPECT_EQ(read.ReadString("Sz"), "Aé");
    EXPECT_EQ(read.ReadString("Expand"), "%SystemRoot%\\x");  // not expanded
    EXPECT_EQ(read.ReadDWord("DWord"), 0x12345678u);
    // ReadBinary accepts a value of another type and returns its raw bytes, here two characters
    // and the terminator at two bytes each.
    EXPECT_EQ(read.ReadBinary("Sz").size(), 6u);
    EXPECT_EQ(read.ReadString("EmptySz"), "");
    // ReadValue reports a missing value as an empty optional, where the typed reads raise.
    EXPECT_FALSE(read.ReadValue("Missing").has_value());
    EXPECT_EQ(Sorted(read.ValueNames()),
              Sorted({"Sz", "Expand", "DWord", "Binary", "Empty", "EmptySz", "Nul"}));
}

TEST_F(RegistryTest, AStringEndsAtItsFirstZeroUnit) {
    RegistryKey key = Create("Nul");
    key.WriteValue("Text", {RegistryType::String, {'a', 0, 0, 0, 'b', 0, 0, 0}});
    // Three bytes make one whole unit and a half. The odd byte is dropped, and the text ends there
    // although no zero unit follows.
    key.WriteValue("Odd", {RegistryType::String, {'a', 0, 'b'}});
    EXPECT_EQ(key.ReadString("Text"), "a");
    EXPECT_EQ(key.ReadString("Odd"), "a");
}

TEST_F(RegistryTest, ReadsOfTheWrongTypeOrOfMissingValuesRaise) {
    RegistryKey key = Create("Wrong");
    key.WriteString("Text", "1");
    key.WriteDWord("Number", 1);
    key.WriteBinary("Blob", Bytes{1, 2, 3, 4});
    // The type is right but the data is two bytes long, so ReadDWord has to check the size as
    // well. Blob is the opposite case: four bytes, but of the wrong type.
    key.WriteValue("Short", {RegistryType::DWord, {1, 2}});

    // The lambdas capture nothing, which lets them convert to plain function pointers; the key is
    // passed in instead. ReadBinary appears only with a missing value, because a value of another
    // type does not make it raise.
    const struct {
        std::string message;
        void (*read)(const RegistryKey&);
    } cases[] = {
        {"Invalid data type for 'Number'",
         [](const RegistryKey& k) { (void)k.ReadString("Number"); }},
        {"Invalid data type for 'Blob'", [](const RegistryKey& k) { (void)k.ReadString("Blob"); }},
        {"Invalid data type for 'Text'", [](const RegistryKey& k) { (void)k.ReadDWord("Text"); }},
        {"Invalid data type for 'Blob'", [](const RegistryKey& k) { (void)k.ReadDWord("Blob"); }},
        {"Invalid data type for 'Short'", [](const RegistryKey& k) { (void)k.ReadDWord("Short"); }},
        {"Failed to get data for 'None'", [](const RegistryKey& k) { (void)k.ReadString("None"); }},
        {"Failed to get data for 'None'", [](const RegistryKey& k) { (void)k.ReadDWord("None"); }},
        {"Failed to get data for 'None'", [](const RegistryKey& k) { (void)k.ReadBinary("None"); }},
    };
    for (const auto& c : cases) {
        try {
            c.read(key);
            // Reached only when the read returned normally. The failure is recorded and the loop
            // goes on to the remaining cases.
            ADD_FAILURE() << "no exception, expected " << c.message;
        } catch (const ERegistryException& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
    }
}

TEST_F(RegistryTest, AReadOnlyKeyRefusesChanges) {
    Create("Locked").WriteDWord("Kept", 7);
    RegistryKey key = Open("Locked", RegistryAccess::Read);
    EXPECT_EQ(key.Access(), RegistryAccess::Read);
    try {
        key.WriteString("New", "x");
        ADD_FAILURE() << "no exception";
    } catch (const ERegistryException& e) {
        EXPECT_EQ(e.Message(), "Failed to set data for 'New'");
    }
    // On a read-only key a refused delete gives false, while a refused write raises. The value
    // list that follows shows that neither attempt changed the key.
    EXPECT_FALSE(key.DeleteValue("Kept"));
    EXPECT_EQ(Open("Locked").ValueNames(), Names{"Kept"});

    // Write access includes reading: the same key object reads back the value stored before.
    RegistryKey writable = Open("Locked", RegistryAccess::Write);
    EXPECT_EQ(writable.Access(), RegistryAccess::Write);
    EXPECT_EQ(writable.ReadDWord("kept"), 7u);
}

TEST_F(RegistryTest, OpeningMissingKeysFindsNothingAndCreatesNothing) {
    Create("Present");
    RegistryKey key;
    // Write access is tried too, since asking for it must not turn an open into a create.
    for (RegistryAccess access : {RegistryAccess::Read, RegistryAccess::Write}) {
        EXPECT_EQ(OpenKey("Present\\Missing\\Deeper", access, key), RegistryStatus::NotFound);
        EXPECT_FALSE(key);
    }
    // Two levels of the path were missing. Had an open created even the upper one, it would be
    // listed here.
    EXPECT_TRUE(Open("Present").SubKeyNames().empty());
    EXPECT_FALSE(KeyExists("Present\\Missing"));
}

TEST_F(RegistryTest, PathsWithAnEmptyOrOverlongNameNameNoKey) {
    RegistryKey key;
    // An empty name between two separators is refused, although a single separator at either end
    // of a path is accepted.
    EXPECT_EQ(OpenOrCreateKey("a\\\\b", key), RegistryStatus::Failed);
    // A name may have 255 characters; 256 is the first length refused, and the last check of this
    // group shows that 255 still works.
    EXPECT_EQ(OpenOrCreateKey(std::string(256, 'k'), key), RegistryStatus::Failed);
    // The explicit length of 3 keeps the zero inside the string; built from the literal alone, it
    // would be just "a" and a valid name.
    EXPECT_EQ(OpenOrCreateKey(std::string("a\0b", 3), key), RegistryStatus::Failed);
    EXPECT_EQ(OpenOrCreateKey(std::string(255, 'k'), key), RegistryStatus::Ok);
    // CreateKey turns the failed status into an exception, whose message carries the path as it
    // was written.
    try {
        CreateKey("a\\\\b");
        ADD_FAILURE() << "no exception";
    } catch (const ERegistryException& e) {
        EXPECT_EQ(e.Message(), "Failed to create key a\\\\b");
    }
}

TEST_F(RegistryTest, DeletingAKeyTakesEverythingBelowItAndNothingElse) {
    // One call creates all the missing levels of the path, so Gone and Deep exist without being
    // named on their own.
    Create("Tree\\Gone\\Deep\\Deeper").WriteDWord("x", 1);
    Create("Tree\\Gone").WriteString("y", "z");
    Create("Tree\\Kept").WriteDWord("x", 2);

    EXPECT_EQ(DeleteKeyTree("tree\\GONE"), RegistryStatus::Ok);
    EXPECT_FALSE(KeyExists("Tree\\Gone"));
    EXPECT_FALSE(KeyExists("Tree\\Gone\\Deep\\Deeper"));
    EXPECT_EQ(Open("Tree").SubKeyNames(), Names{"Kept"});
    EXPECT_EQ(Open("Tree\\Kept").ReadDWord("x"), 2u);

    EXPECT_EQ(DeleteKeyTree("Tree\\Gone"), RegistryStatus::NotFound);
    // The empty path stands for the root itself, which cannot be deleted. The refusal has its own
    // status, apart from NotFound, and the tree below is untouched.
    EXPECT_EQ(DeleteKeyTree(""), RegistryStatus::AccessDenied);
    EXPECT_TRUE(KeyExists("Tree"));
}

TEST_F(RegistryTest, AKeyDeletedWhileOpenTakesNoMoreValues) {
    RegistryKey stale = Create("Again");
    ASSERT_EQ(DeleteKeyTree("Again"), RegistryStatus::Ok);
    // The new key has the same path as the deleted one, so a stale key that looked itself up again
    // by name would reach it.
    RegistryKey fresh = Create("Again");

    EXPECT_THROW(stale.WriteDWord("Lost", 1), ERegistryException);
    // Reads through the stale key find nothing and do not raise; only the write does.
    EXPECT_TRUE(stale.ValueNames().empty());
    EXPECT_FALSE(stale.ReadValue("Lost").has_value());
    // Shows that the refused write did not land in the new key of the same name.
    EXPECT_TRUE(fresh.ValueNames().empty());
}

// Groups of changes: on POSIX one transaction of the store, on Windows an undo journal over the
// system registry. Either way a group lands whole or not at all.

TEST_F(RegistryTest, AGroupWithoutCommitTakesBackEveryKindOfChange) {
    // The same changes run twice, first dropped and then committed, so the only difference between
    // the rounds is the call to Commit.
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "committed" : "dropped");
        // Each round starts from nothing. NotFound is acceptable here, so only Failed stops the
        // test.
        ASSERT_NE(DeleteKeyTree("Software"), RegistryStatus::Failed);
        RegistryKey kept = Create("Software\\Kept");
        kept.WriteDWord("Same", 1);
        kept.WriteString("Changed", "before");
        kept.WriteBinary("Deleted", Bytes{1, 2, 3});
        Create("Software\\Tree\\Deep").WriteExpandString("Path", "%SystemRoot%");
        Create("Software\\Tree").WriteDWord("Count", 2);
        const std::vector<std::string> before = Dump();
        std::vector<std::string> within;
        {
            // The group lives in a block of its own because its destructor is what takes back
            // uncommitted changes; the final dump must come after it.
            RegistryTransaction group(RegistryAccess::Write);
            ASSERT_EQ(group.Status(), RegistryStatus::Ok);
            // A key opened before the group does its work within it.
            kept.WriteString("Changed", "after");
            kept.WriteDWord("Added", 3);
            EXPECT_TRUE(kept.DeleteValue("Deleted"));
            Create("Software\\New\\Deeper").WriteDWord("x", 4);
            EXPECT_EQ(DeleteKeyTree("Software\\Tree"), RegistryStatus::Ok);
            // Tree is created again after its deletion in the same group. Taking this back means
            // removing the new key and restoring the old one with its value and the key below it.
            Create("Software\\Tree\\Other").WriteString("Count", "again");
            Create("Software\\Kept\\Below");
            within = Dump();
            // Makes sure that the changes show in a dump at all; otherwise the comparison after
            // the block would prove nothing.
            EXPECT_NE(within, before);
            if (commit) {
                EXPECT_EQ(group.Commit(), RegistryStatus::Ok);
            }
        }
        EXPECT_EQ(Dump(), commit ? within : before);
    }
}

TEST_F(RegistryTest, AFailureInTheMiddleOfAGroupLeavesNothing) {
    Create("Software").WriteDWord("Kept", 1);
    // The exception leaves the block before the handler runs, so the group is already destroyed,
    // and its changes undone, when the checks below are made.
    try {
        RegistryTransaction group(RegistryAccess::Write);
        // This change succeeds first, so there is something to take back when the next line
        // raises.
        Create("Software\\Half").WriteDWord("First", 1);
        Open("Software").WriteDWord("Second", 2);  // opened read-only: raises
        group.Commit();
        ADD_FAILURE() << "no exception";
    } catch (const ERegistryException& e) {
        EXPECT_EQ(e.Message(), "Failed to set data for 'Second'");
    }
    EXPECT_FALSE(KeyExists("Software\\Half"));
    EXPECT_EQ(Open("Software").ValueNames(), std::vector<std::string>{"Kept"});
}

TEST_F(RegistryTest, APartOfAGroupIsDroppedAloneAndItsKeysAreVoid) {
    RegistryTransaction group(RegistryAccess::Write);
    Create("Software\\Before");
    // Declared outside the block so that the key outlives the part in which it was created.
    RegistryKey voided;
    {
        RegistryTransaction part(RegistryAccess::Write);
        ASSERT_EQ(part.Status(), RegistryStatus::Ok);
        voided = Create("Software\\InPart");
    }
    {
        // A second part follows the dropped one in the same group: dropping a part leaves the
        // group usable.
        RegistryTransaction part(RegistryAccess::Write);
        Create("Software\\Kept");
        EXPECT_EQ(part.Commit(), RegistryStatus::Ok);
    }
    // The id the dropped part used may be handed out again; its key reaches nothing.
    RegistryKey after = Create("Software\\After");
    EXPECT_THROW(voided.WriteDWord("Lost", 1), ERegistryException);
    EXPECT_TRUE(after.ValueNames().empty());
    EXPECT_EQ(group.Commit(), RegistryStatus::Ok);
    // InPart is missing although the outer group was committed, while the changes made before,
    // between and after the parts are all there.
    EXPECT_EQ(Open("Software").SubKeyNames(),
              (std::vector<std::string>{"After", "Before", "Kept"}));
}

// A committed part's changes are the outer group's: they go when it is dropped.
TEST_F(RegistryTest, ACommittedPartGoesWithItsDroppedGroup) {
    Create("Software").WriteDWord("x", 1);
    const std::vector<std::string> before = Dump();
    RegistryKey voided;
    {
        RegistryTransaction group(RegistryAccess::Write);
        Open("Software", RegistryAccess::Write).WriteDWord("x", 2);
        // Declared after the group, the part is destroyed before it, so the two end in the reverse
        // order of their start.
        RegistryTransaction part(RegistryAccess::Write);
        voided = Create("Software\\Part");
        voided.WriteDWord("y", 3);
        EXPECT_EQ(part.Commit(), RegistryStatus::Ok);
    }
    // The value x is 1 again: the drop covers the group's own write as well as the part's.
    EXPECT_EQ(Dump(), before);
    EXPECT_THROW(voided.WriteDWord("Lost", 1), ERegistryException);
    EXPECT_FALSE(KeyExists("Software\\Part"));
}

}  // namespace
}  // namespace zev::platform
