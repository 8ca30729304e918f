// Groups of registry changes, on both sides: on POSIX one transaction of the store, on Windows an
// undo journal over the system registry. Either way a group lands whole or not at all.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/vcl.h"
#include "temp_registry.h"

namespace zev::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

class RegistryGroupTest : public ::testing::Test {
protected:
    // Reports a failure without ending the test, and the key is then returned unopened.
    RegistryKey Create(const std::string& aPath) {
        RegistryKey key;
        EXPECT_EQ(OpenOrCreateKey(aPath, key), RegistryStatus::Ok) << aPath;
        return key;
    }
    RegistryKey Open(const std::string& aPath, RegistryAccess aAccess = RegistryAccess::Read) {
        RegistryKey key;
        EXPECT_EQ(OpenKey(aPath, aAccess, key), RegistryStatus::Ok) << aPath;
        return key;
    }
    // Every key and value below aPath, one line each, in an order of their own (the system lists
    // values in an order of its own).
    std::vector<std::string> Dump(const std::string& aPath = "") {
        std::vector<std::string> lines;
        DumpInto(aPath, lines);
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    testing::TempRegistry registry_;

private:
    void DumpInto(const std::string& aPath, std::vector<std::string>& aLines) {
        RegistryKey key;
        // A key that cannot be opened, or does not exist, adds no lines and ends this branch.
        if (OpenKey(aPath, RegistryAccess::Read, key) != RegistryStatus::Ok) {
            return;
        }
        // The key gets a line of its own, so that one without values or subkeys, such as
        // Software\Kept\Below, still makes a difference between two dumps.
        aLines.push_back(aPath);
        for (const std::string& name : key.ValueNames()) {
            const auto value = key.ReadValue(name);
            // Holds the type as a number and the bytes in decimal, so a change of either shows.
            // The bytes 1, 2, 3 written to Deleted end the line with ": 1 2 3". A value that
            // cannot be read leaves the line ending at the equals sign.
            std::string line = aPath + " : " + name + " =";
            if (value) {
                line += " " + std::to_string(static_cast<int>(value->Type)) + ":";
                for (const std::uint8_t byte : value->Data) {
                    line += " " + std::to_string(byte);
                }
            }
            aLines.push_back(line);
        }
        for (const std::string& name : key.SubKeyNames()) {
            // The root is the empty path, and its subkeys are named without a leading backslash.
            DumpInto(aPath.empty() ? name : aPath + "\\" + name, aLines);
        }
    }
};

TEST_F(RegistryGroupTest, AGroupWithoutCommitTakesBackEveryKindOfChange) {
    // The same changes are made twice and differ only in the commit, so a dump equal to before in
    // the first round cannot come from changes that did nothing.
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "committed" : "dropped");
        // Clears what the round before left. In the first round the key may not exist, so any
        // status but Failed will do.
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
            // The block limits the group's life: without a commit, its destructor takes the
            // changes back before the dump below.
            RegistryTransaction group(RegistryAccess::Write);
            ASSERT_EQ(group.Status(), RegistryStatus::Ok);
            // A key opened before the group does its work within it.
            kept.WriteString("Changed", "after");
            kept.WriteDWord("Added", 3);
            EXPECT_TRUE(kept.DeleteValue("Deleted"));
            Create("Software\\New\\Deeper").WriteDWord("x", 4);
            // Tree is deleted and then made again with another subkey, and the name Count moves
            // from a number in Tree to a string in Tree\Other. Taking this back has to remove the
            // new Other as well as restore Deep and the old Count; merging the two would differ
            // from before.
            EXPECT_EQ(DeleteKeyTree("Software\\Tree"), RegistryStatus::Ok);
            Create("Software\\Tree\\Other").WriteString("Count", "again");
            Create("Software\\Kept\\Below");
            within = Dump();
            EXPECT_NE(within, before);
            if (commit) {
                EXPECT_EQ(group.Commit(), RegistryStatus::Ok);
            }
        }
        // Read after the group has ended: a commit must leave exactly what was seen within it, a
        // drop exactly what was there earlier.
        EXPECT_EQ(Dump(), commit ? within : before);
    }
}

TEST_F(RegistryGroupTest, AFailureInTheMiddleOfAGroupLeavesNothing) {
    Create("Software").WriteDWord("Kept", 1);
    try {
        RegistryTransaction group(RegistryAccess::Write);
        Create("Software\\Half").WriteDWord("First", 1);
        // The exception leaves the block before Commit, and unwinding destroys the group before
        // the handler runs. The key Half, written without error, has to go with it.
        Open("Software").WriteDWord("Second", 2);  // opened read-only: raises
        group.Commit();
        ADD_FAILURE() << "no exception";
    } catch (const ERegistryException& e) {
        EXPECT_EQ(e.Message(), "Failed to set data for 'Second'");
    }
    EXPECT_FALSE(KeyExists("Software\\Half"));
    EXPECT_EQ(Open("Software").ValueNames(), std::vector<std::string>{"Kept"});
}

TEST_F(RegistryGroupTest, APartOfAGroupIsDroppedAloneAndItsKeysAreVoid) {
    RegistryTransaction group(RegistryAccess::Write);
    Create("Software\\Before");
    // Declared outside the part so that the key object outlives it and can be tried afterwards.
    RegistryKey voided;
    {
        // A transaction begun while another is open is a part of it. This one ends without a
        // commit, so only InPart is taken back and the outer group goes on.
        RegistryTransaction part(RegistryAccess::Write);
        ASSERT_EQ(part.Status(), RegistryStatus::Ok);
        voided = Create("Software\\InPart");
    }
    {
        RegistryTransaction part(RegistryAccess::Write);
        Create("Software\\Kept");
        EXPECT_EQ(part.Commit(), RegistryStatus::Ok);
    }
    // The id the dropped part used may be handed out again; its key reaches nothing.
    RegistryKey after = Create("Software\\After");
    EXPECT_THROW(voided.WriteDWord("Lost", 1), ERegistryException);
    // Shows that the write through the void key did not land in the key created after it.
    EXPECT_TRUE(after.ValueNames().empty());
    EXPECT_EQ(group.Commit(), RegistryStatus::Ok);
    EXPECT_EQ(Open("Software").SubKeyNames(),
              (std::vector<std::string>{"After", "Before", "Kept"}));
}

// A committed part's changes are the outer group's: they go when it is dropped.
TEST_F(RegistryGroupTest, ACommittedPartGoesWithItsDroppedGroup) {
    Create("Software").WriteDWord("x", 1);
    const std::vector<std::string> before = Dump();
    RegistryKey voided;
    {
        RegistryTransaction group(RegistryAccess::Write);
        Open("Software", RegistryAccess::Write).WriteDWord("x", 2);
        // Declared after group, so it is destroyed first; by then it is committed, and the group,
        // which is not, takes back its changes along with its own.
        RegistryTransaction part(RegistryAccess::Write);
        voided = Create("Software\\Part");
        voided.WriteDWord("y", 3);
        EXPECT_EQ(part.Commit(), RegistryStatus::Ok);
    }
    EXPECT_EQ(Dump(), before);
    // The commit of the part does not save its key: once the outer group is dropped, a write
    // through it raises and does not bring Part back.
    EXPECT_THROW(voided.WriteDWord("Lost", 1), ERegistryException);
    EXPECT_FALSE(KeyExists("Software\\Part"));
}

}  // namespace
}  // namespace zev::platform
