/*
 * Checks the options object that carries a database id and three adapter file names, alone and
 * inside a storage manager. The id is normalised when it is set, so it reads back braced and in
 * upper case, while adapter names pass through untouched. Assignment moves only the adapters and
 * leaves the target's own database, whereas copy construction takes everything. The cases
 * therefore give source and target different ids and look at both halves after each kind of
 * assignment.
 */
#include <zevBiometrics/storage/zevBiometrics_Storage_Options.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include <zevBiometrics/platform/vcl.h>
#include <zevBiometrics/storage/zevBiometrics_WinBio_Storage_File.h>

namespace zev {
namespace {

TEST(StorageOptions, StartWithNoDatabaseAndTheDefaultAdapters) {
    const TzevBiometrics_Storage_Options options;
    EXPECT_EQ(options.DatabaseId(), "");
    EXPECT_EQ(options.EngineAdapterBinary(), "EngineAdapter.DLL");
    EXPECT_EQ(options.SensorAdapterBinary(), "WinBioSensorAdapter.DLL");
    EXPECT_EQ(options.StorageAdapterBinary(), "WinBioStorageAdapter.DLL");
}

// A missing brace is added on either side and an existing one is not doubled, so "{a1b2" and
// "a1b2}" both give "{A1B2}". The text is not checked as a GUID: blanks stay inside the braces and
// any words are accepted. Only the empty text stays without braces.
TEST(StorageOptions, DatabaseIdReadsBackUpperCaseAndBraced) {
    const struct {
        const char* written;
        const char* read;
    } cases[] = {
        {"", ""},
        {"a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90", "{A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90}"},
        {"{A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90}", "{A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90}"},
        {"{a1b2", "{A1B2}"},
        {"a1b2}", "{A1B2}"},
        {" a1b2", "{ A1B2}"},
        {"a1b2 ", "{A1B2 }"},
        {"{", "{}"},
        {"}", "{}"},
        {"not a guid", "{NOT A GUID}"},
        {"äz", "{äZ}"},  // only ASCII letters change case
    };
    for (const auto& c : cases) {
        TzevBiometrics_Storage_Options options;
        options.SetDatabaseId(c.written);
        EXPECT_EQ(options.DatabaseId(), c.read) << '"' << c.written << '"';
    }
}

TEST(StorageOptions, AdapterNamesAreKeptAsWritten) {
    TzevBiometrics_Storage_Options options;
    options.SetEngineAdapterBinary("engine.dll");
    // The blanks around the name and its mixed case must survive, unlike the case of a database
    // id.
    options.SetSensorAdapterBinary(" Sensor.DLL ");
    options.SetStorageAdapterBinary("");
    EXPECT_EQ(options.EngineAdapterBinary(), "engine.dll");
    EXPECT_EQ(options.SensorAdapterBinary(), " Sensor.DLL ");
    EXPECT_EQ(options.StorageAdapterBinary(), "");
}

TEST(StorageOptions, AssignCopiesTheAdaptersButNotTheDatabase) {
    TzevBiometrics_Storage_Options source;
    source.SetDatabaseId("{11111111-1111-1111-1111-111111111111}");
    source.SetEngineAdapterBinary("E.dll");
    source.SetSensorAdapterBinary("S.dll");
    source.SetStorageAdapterBinary("T.dll");
    TzevBiometrics_Storage_Options target;
    // The target needs an id of its own, different from the source's, or a wrongly copied database
    // would go unnoticed.
    target.SetDatabaseId("22222222-2222-2222-2222-222222222222");

    target.Assign(source);
    EXPECT_EQ(target.EngineAdapterBinary(), "E.dll");
    EXPECT_EQ(target.SensorAdapterBinary(), "S.dll");
    EXPECT_EQ(target.StorageAdapterBinary(), "T.dll");
    EXPECT_EQ(target.DatabaseId(), "{22222222-2222-2222-2222-222222222222}");
}

// However the options are assigned, the target keeps the database it names; a copy is whole.
TEST(StorageOptions, EveryAssignmentKeepsTheTargetsDatabase) {
    TzevBiometrics_Storage_Options source;
    source.SetDatabaseId("{11111111-1111-1111-1111-111111111111}");
    source.SetEngineAdapterBinary("E.dll");
    source.SetSensorAdapterBinary("S.dll");
    source.SetStorageAdapterBinary("T.dll");
    TzevBiometrics_WinBio_Storage_File manager(nullptr);
    TzevBiometrics_Storage_Options plain;
    const struct {
        const char* how;
        // A reference, so that each case works on the live object: three of them share the
        // manager's single options object and the last uses the plain one.
        TzevBiometrics_Storage_Options& target;
        std::function<void()> assign;
    } cases[] = {
        {"the manager's setter", manager.StorageOptions(),
         [&] { manager.SetStorageOptions(source); }},
        {"the manager's reference", manager.StorageOptions(),
         [&] { manager.StorageOptions() = source; }},
        {"a moved copy", manager.StorageOptions(),
         [&] {
             // Copy construction takes the source's database id too, so the move assignment that
             // follows has a foreign id it must not hand on.
             TzevBiometrics_Storage_Options copy = source;
             manager.StorageOptions() = std::move(copy);
         }},
        {"a plain options object", plain, [&] { plain = source; }},
    };
    for (const auto& c : cases) {
        // Puts the default adapters back, so names left by the preceding case cannot satisfy the
        // checks. This is itself an assignment and keeps the old database, which is why the id is
        // set separately afterwards.
        c.target = TzevBiometrics_Storage_Options();
        c.target.SetDatabaseId("22222222-2222-2222-2222-222222222222");
        c.assign();
        EXPECT_EQ(c.target.DatabaseId(), "{22222222-2222-2222-2222-222222222222}") << c.how;
        EXPECT_EQ(c.target.EngineAdapterBinary(), "E.dll") << c.how;
        EXPECT_EQ(c.target.SensorAdapterBinary(), "S.dll") << c.how;
        EXPECT_EQ(c.target.StorageAdapterBinary(), "T.dll") << c.how;
    }
    const TzevBiometrics_Storage_Options copy(source);
    EXPECT_EQ(copy.DatabaseId(), source.DatabaseId());
}

// Has the same base as the options but is no options class; its name must appear in the error
// text.
class TzevOtherSettings : public TPersistent {};

TEST(StorageOptions, AssignFromAnythingElseRaises) {
    TzevBiometrics_Storage_Options target;
    try {
        target.Assign(TzevOtherSettings());
        ADD_FAILURE() << "no exception";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(),
                  "Cannot assign a TzevOtherSettings to a TzevBiometrics_Storage_Options");
    }
    // The refused assignment leaves the target with its default adapter.
    EXPECT_EQ(target.EngineAdapterBinary(), "EngineAdapter.DLL");
}

}  // namespace
}  // namespace zev
