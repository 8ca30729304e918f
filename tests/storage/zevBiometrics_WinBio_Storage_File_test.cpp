/*
 * Checks the storage manager that keeps its databases as files. It supplies the base manager with
 * a file path, a connection string and attributes: the path is made of the data folder, a
 * separator, the database id and ".DAT", and the other two come from properties. The first tests
 * ask for these values directly, and the last runs a whole registration and reads the resulting
 * key back from the registry.
 */
#include <zevBiometrics/storage/zevBiometrics_WinBio_Storage_File.h>

#include <gtest/gtest.h>

#include <string>

#include <zevBiometrics/platform/registry.h>
#include "storage_fixture.h"

namespace zev {
namespace {

constexpr const char* kDbBare = "A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90";
constexpr const char* kDevice = "ROOT\\BIOMETRIC\\0000";

// Lifts the three protected providers and the constructor into public reach, so that they can be
// called without running a registration.
class TzevTestFileStorage : public TzevBiometrics_WinBio_Storage_File {
public:
    using TzevBiometrics_WinBio_Storage_File::DoGetConnectionString;
    using TzevBiometrics_WinBio_Storage_File::DoGetDatabaseAttributes;
    using TzevBiometrics_WinBio_Storage_File::DoGetDatabaseFilePath;
    using TzevBiometrics_WinBio_Storage_File::TzevBiometrics_WinBio_Storage_File;
};

using FileStorageTest = testing::StorageFixture;

// Without any setting the folder is the machine's own on Windows, and elsewhere a WinBioDatabase
// folder next to the registry store, which here lies in the fixture's temporary folder.
TEST_F(FileStorageTest, DefaultsToAFileDatabaseInTheMachinesDatabaseFolder) {
    TzevTestFileStorage storage(nullptr);
#ifdef _WIN32
    const std::string folder = platform::MachineDatabaseFolder();
    EXPECT_TRUE(folder.ends_with("\\WinBioDatabase")) << folder;
    const std::string separator = "\\";
#else
    // Beside the registry's store.
    const std::string folder = testing::Utf8(registry_.Folder() / "WinBioDatabase");
    const std::string separator = "/";
#endif
    EXPECT_EQ(storage.DataFolder(), folder);
    EXPECT_EQ(storage.DoGetDatabaseFilePath(kDbBare), folder + separator + kDbBare + ".DAT");
    EXPECT_EQ(storage.DoGetConnectionString(), "");
    EXPECT_EQ(storage.DoGetDatabaseAttributes(), WINBIO_DATABASE_TYPE_FILE);
}

// A separator is added only where the folder does not end in one, and it follows the folder's
// style: "/srv/bio" gains a slash, a path written with backslashes gains a backslash. With both
// kinds, as in "C:/Data\x", a slash is added.
TEST_F(FileStorageTest, TheFileLiesInTheDataFolderWithItsSeparator) {
    const struct {
        const char* folder;
        std::string path;
    } cases[] = {
        {"/srv/bio", std::string("/srv/bio/") + kDbBare + ".DAT"},
        {"/srv/bio/", std::string("/srv/bio/") + kDbBare + ".DAT"},
        {"C:\\Windows\\System32\\WinBioDatabase",
         std::string("C:\\Windows\\System32\\WinBioDatabase\\") + kDbBare + ".DAT"},
        {"C:\\Data\\", std::string("C:\\Data\\") + kDbBare + ".DAT"},
        {"C:/Data\\x", std::string("C:/Data\\x/") + kDbBare + ".DAT"},
    };
    TzevTestFileStorage storage(nullptr);
    for (const auto& c : cases) {
        storage.SetDataFolder(c.folder);
        EXPECT_EQ(storage.DoGetDatabaseFilePath(kDbBare), c.path) << c.folder;
    }
}

TEST_F(FileStorageTest, RegistersItsFileConnectionAndAttributes) {
    // A registration needs both a unit the service lists and a configurations key for its device;
    // without the key nothing would be written and no event raised.
    AddUnit(1, kDevice);
    platform::CreateKey(ConfigurationsKeyPath(kDevice));
    TzevBiometrics_WinBio_Storage_File storage(nullptr);
    storage.SetBiometricType(WINBIO_TYPE_FINGERPRINT);
    storage.SetDataFolder("/srv/bio");
    storage.SetConnectionString("zev");
    storage.SetDatabaseAttributes(WINBIO_DATABASE_TYPE_FILE | WINBIO_DATABASE_FLAG_REMOVABLE);
    int added = 0;
    storage.OnAddDatabase = [&added](TObject*, const WINBIO_GUID&, std::int32_t) { ++added; };
    // Failures arrive through this handler and not as exceptions, so it has to fail the test
    // itself.
    storage.OnError = [](TObject*, const std::string& aError, std::int32_t) {
        ADD_FAILURE() << aError;
    };

    storage.AddDatabase(testing::Guid(kDbBare), 1);
    EXPECT_EQ(added, 1);
    platform::RegistryKey key;
    ASSERT_EQ(platform::OpenKey(DatabaseKeyPath(testing::Guid(kDbBare)),
                                platform::RegistryAccess::Read, key),
              platform::RegistryStatus::Ok);
    EXPECT_EQ(key.ReadString("FilePath"), std::string("/srv/bio/") + kDbBare + ".DAT");
    EXPECT_EQ(key.ReadString("ConnectionString"), "zev");
    // The two attributes combined: 0x00000001 for the file type and 0x00010000 for the removable
    // flag.
    EXPECT_EQ(key.ReadDWord("Attributes"), 0x00010001u);
}

}  // namespace
}  // namespace zev
