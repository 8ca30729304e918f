// The storage manager against the simulated service (winbio.dll through the shared binding):
// its units and the private databases it lists. Each test runs in a process of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <zevBiometrics/common/zevBiometrics_Utils.h>
#include <zevBiometrics/platform/module_loader.h>
#include <zevBiometrics/platform/registry.h>
#include <zevBiometrics/storage/zevBiometrics_WinBio_Storage_File.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio.h>
#include "sim_environment.h"
#include "temp_registry.h"

namespace zev {
namespace {

namespace fs = std::filesystem;

// Set before main, so before the binding first loads the service: an idle sensor and a data
// folder of the process's own.
[[maybe_unused]] const fs::path& kServiceFolder = test::PrepareSimEnvironment("zev-storage-sim");

// Braced, as the events and the names of database keys spell it.
constexpr const char* kDbBraced = "{5E1F0A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B}";

// Runs the real manager against the simulated service. Scripts sent through query_ change what the
// service lists, the manager then works on that state and on a temporary registry, and its
// handlers collect the events as text in events_ for comparison.
class StorageSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = platform::Module::Load(test::SimulatedDLLName());
        // The symbol comes back untyped, so the cast has to match the exported function's
        // signature and calling convention exactly.
        query_ = reinterpret_cast<HRESULT(ZEV_WINAPI*)(const char*, char*, SIZE_T)>(
            module_.Symbol("WinBioSimQuery"));
        // Later steps call through this pointer, so the set-up ends here when the symbol is
        // missing.
        ASSERT_NE(query_, nullptr) << platform::Module::LastError();
        // Returns the service to its starting state before any unit is listed.
        Script("RESET");

        WinBioPtr<WINBIO_UNIT_SCHEMA> units;
        SIZE_T count = 0;
        ASSERT_EQ(GetWinBioDLL()->EnumBiometricUnits(WINBIO_TYPE_FINGERPRINT, units.put(), &count),
                  S_OK);
        // The id and device of the single unit stand for the whole test, so another number of
        // units would make the expectations ambiguous.
        ASSERT_EQ(count, 1u);
        unit_ = static_cast<std::int32_t>(units[0].UnitId);
        device_ = UnitDeviceInstanceIdText(units[0]);
        // The manager does not create this key itself: without it, adding a unit or a database
        // writes nothing and reports nothing.
        platform::CreateKey(ConfigurationsKeyPath(device_));

        storage_.SetBiometricType(WINBIO_TYPE_FINGERPRINT);
        storage_.OnAddDatabase = [this](TObject*, const WINBIO_GUID& aId, std::int32_t aUnit) {
            events_.push_back("AddDatabase " + GuidToText(aId) + " " + std::to_string(aUnit));
        };
        storage_.OnAddUnit = [this](TObject*, const WINBIO_GUID& aId, std::int32_t aUnit) {
            events_.push_back("AddUnit " + GuidToText(aId) + " " + std::to_string(aUnit));
        };
        storage_.OnRemoveDatabase = [this](TObject*, const WINBIO_GUID& aId) {
            events_.push_back("RemoveDatabase " + GuidToText(aId));
        };
        storage_.OnError = [this](TObject*, const std::string& aError, std::int32_t aCode) {
            events_.push_back("Error " + std::to_string(aCode) + " " + aError);
        };
    }

    void TearDown() override {
        // Still null when the set-up stopped before the symbol was found; there is nothing to ask
        // then.
        if (query_ != nullptr) {
            // The reply has to begin with "outstanding=0 ", which rfind from position 0 tests as a
            // prefix. Anything else means that something obtained from the service was not given
            // back during the test.
            EXPECT_EQ(Query("STATS").rfind("outstanding=0 ", 0), 0u) << Query("STATS");
        }
    }

    // Sends one line and returns the reply text. The status goes to aStatus when the caller passes
    // one; otherwise it is dropped and only the text counts.
    std::string Query(const std::string& aLine, HRESULT* aStatus = nullptr) {
        char reply[512] = {};
        const HRESULT status = query_(aLine.c_str(), reply, sizeof reply);
        if (aStatus != nullptr) {
            *aStatus = status;
        }
        return reply;
    }
    // For commands that must succeed. The assertion leaves only this function, so a refused
    // command marks the test as failed while its remaining steps still run.
    void Script(const std::string& aText) {
        HRESULT status = S_OK;
        const std::string reply = Query(aText, &status);
        ASSERT_EQ(status, S_OK) << reply;
    }
    std::string Unit() const { return std::to_string(unit_); }

    // Declared first and so destroyed last: the temporary registry outlives the manager that works
    // on it.
    testing::TempRegistry registry_;
    platform::Module module_;
    // Null until the set-up has resolved it, which the tear-down relies on.
    HRESULT(ZEV_WINAPI* query_)(const char*, char*, SIZE_T) = nullptr;
    std::int32_t unit_ = 0;  // as the storage manager takes it
    std::string device_;
    TzevBiometrics_WinBio_Storage_File storage_{nullptr};
    std::vector<std::string> events_;
};

TEST_F(StorageSimTest, RegistersADatabaseAndAConfigurationForTheSimulatedUnit) {
    const GUID db = TextToGuid(kDbBraced);
    // The two calls are independent: the first writes the database key, the second the sensor
    // configuration that names the database.
    storage_.AddDatabase(db, unit_);
    storage_.AddUnit(db, unit_);
    EXPECT_EQ(events_,
              (std::vector<std::string>{std::string("AddDatabase ") + kDbBraced + " " + Unit(),
                                        std::string("AddUnit ") + kDbBraced + " " + Unit()}));
    EXPECT_TRUE(platform::KeyExists(DatabaseKeyPath(db)));

    platform::RegistryKey configurations;
    ASSERT_EQ(platform::OpenKey(ConfigurationsKeyPath(device_), platform::RegistryAccess::Read,
                                configurations),
              platform::RegistryStatus::Ok);
    const std::vector<std::string> names = configurations.SubKeyNames();
    ASSERT_FALSE(names.empty());
    TzevWinBio_SensorKey sensorKey;
    platform::RegistryKey last;
    // The configurations key began empty, so the last name is the configuration just added.
    ASSERT_EQ(platform::OpenKey(configurations.Path() + "\\" + names.back(),
                                platform::RegistryAccess::Read, last),
              platform::RegistryStatus::Ok);
    sensorKey.Read(last);
    EXPECT_EQ(sensorKey.DatabaseIdText(), kDbBraced);
}

TEST_F(StorageSimTest, ADatabaseTheServiceListsAlreadyExists5004) {
    // Only the service's list is changed here. The registry has no key for the database, so the
    // refusal must come from the list, and the check below shows that no key was made.
    Script(std::string("DATABASE ADD ") + kDbBraced + " FINGERPRINT");
    storage_.AddDatabase(TextToGuid(kDbBraced), unit_);
    EXPECT_EQ(events_, std::vector<std::string>{
                           std::string("Error 5004 Database already exists: ") + kDbBraced});
    EXPECT_FALSE(platform::KeyExists(DatabaseKeyPath(TextToGuid(kDbBraced))));
}

TEST_F(StorageSimTest, ADatabaseTheServiceDoesNotListIsNotFound5002) {
    storage_.RemoveDatabase(TextToGuid(kDbBraced));
    EXPECT_EQ(events_,
              std::vector<std::string>{std::string("Error 5002 Database not found: ") + kDbBraced});
}

// The manager deletes the file only if it lies in its data folder and has the form of a database.
// The test therefore takes the path from the service and points the data folder at it before
// removing.
TEST_F(StorageSimTest, RemovingAListedDatabaseDeletesItsFileConfigurationAndKey) {
    const GUID db = TextToGuid(kDbBraced);
    Script(std::string("DATABASE ADD ") + kDbBraced + " FINGERPRINT");
    storage_.AddUnit(db, unit_);
    platform::CreateKey(DatabaseKeyPath(db));
    ASSERT_FALSE(storage_.StorageExists());  // no id in the options yet
    storage_.StorageOptions().SetDatabaseId(kDbBraced);
    // A successful look-up also fills Database(), from which the file path is read next.
    ASSERT_TRUE(storage_.StorageExists());
    const std::string file = storage_.Database().GetFilePath();
    ASSERT_FALSE(file.empty());
    storage_.SetDataFolder(fs::path(file).parent_path().string());
    // Where the service has not written the file, one is made with the header line that marks it
    // as a database.
    if (!fs::exists(file)) {
        fs::create_directories(fs::path(file).parent_path());
        std::ofstream(file) << "ZEVBIO-SIM-DATABASE 1\n";
    }
    // Drops the AddUnit event, leaving just what the removal raises: one event, for the one
    // configuration.
    events_.clear();

    storage_.RemoveDatabase(db);
    EXPECT_EQ(events_, std::vector<std::string>{std::string("RemoveDatabase ") + kDbBraced});
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(platform::KeyExists(DatabaseKeyPath(db)));
}

// A registration names whatever file its writer chose: only a database file in the data
// folder is deleted. Any other is left, and the removal says so.
TEST_F(StorageSimTest, RemovingADatabaseLeavesAFileThatIsNotOneOfItsDatabases) {
    const GUID db = TextToGuid(kDbBraced);
    Script(std::string("DATABASE ADD ") + kDbBraced + " FINGERPRINT");
    storage_.StorageOptions().SetDatabaseId(kDbBraced);
    ASSERT_TRUE(storage_.StorageExists());
    // The path as the service registers it; every case plants something here and varies what is
    // wrong with it.
    const fs::path file = storage_.Database().GetFilePath();
    const fs::path dataFolder = file.parent_path();
    const fs::path elsewhere = kServiceFolder / "elsewhere";
    fs::create_directories(dataFolder);
    fs::create_directories(elsewhere);
    const fs::path victim = elsewhere / "precious.txt";
    struct Case {
        const char* name;
        std::function<void()> plant;  // puts something at the registered path
        fs::path dataFolder;
        fs::path kept;  // what must still be there afterwards
    };
    // The content is a valid database and only the data folder differs, so the location alone must
    // keep the file.
    std::vector<Case> cases = {
        {"outside the data folder", [&] { std::ofstream(file) << "ZEVBIO-SIM-DATABASE 1\n"; },
         elsewhere, file},
    };
#ifndef _WIN32
    // On Windows the system's service writes database files of its own form.
    cases.push_back(
        {"not a database", [&] { std::ofstream(file) << "templates"; }, dataFolder, file});
    // Folder and content behind the link are both acceptable, so it is the link itself that must
    // prevent the deletion. The file to be preserved is the link's target.
    cases.push_back({"a link to another file",
                     [&] {
                         std::ofstream(victim) << "ZEVBIO-SIM-DATABASE 1\n";
                         fs::create_symlink(victim, file);
                     },
                     dataFolder, victim});
    // Reached through a link that another user could re-point between the check and the
    // deletion.
    const fs::path shared = kServiceFolder / "shared";
    fs::create_directories(shared);
    // Open to everyone, so that any user could replace the link inside it.
    fs::permissions(shared, fs::perms(0777));
    // Making a link fails where one already exists, so a leftover is removed first.
    fs::remove(shared / "data");
    // It leads to the true data folder, so the file does lie inside once the link is followed;
    // what counts is that others may change the way there.
    fs::create_directory_symlink(dataFolder, shared / "data");
    cases.push_back({"a data folder through a link others may change",
                     [&] { std::ofstream(file) << "ZEVBIO-SIM-DATABASE 1\n"; }, shared / "data",
                     file});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes whatever the preceding case left at the path. A link is removed as such, without
        // touching its target, which is why the target has its own line.
        fs::remove(file);
        fs::remove(victim);
        // Each round deletes the configuration and the database key, so both are made anew;
        // without a configuration there would be no RemoveDatabase event.
        storage_.AddUnit(db, unit_);
        platform::CreateKey(DatabaseKeyPath(db));
        c.plant();
        storage_.SetDataFolder(c.dataFolder.string());
        events_.clear();

        storage_.RemoveDatabase(db);
        // The removal itself counts as done, so its event comes first, followed by a code 0 report
        // about the file that stayed.
        EXPECT_EQ(events_,
                  (std::vector<std::string>{
                      std::string("RemoveDatabase ") + kDbBraced,
                      "Error 0 The registration was removed, but the file " + file.string() +
                          " was left in place: it is not a database file in the data "
                          "folder"}));
        EXPECT_TRUE(fs::exists(c.kept));
        EXPECT_FALSE(platform::KeyExists(DatabaseKeyPath(db)));
    }
    fs::remove(file);
}

TEST_F(StorageSimTest, NoSimulatedUnitIsSensorNotFound5001) {
    // The unit id is still the one found in the set-up, but an empty list is reported before any
    // id is looked for.
    Script("UNITS NONE");
    storage_.AddUnit(TextToGuid(kDbBraced), unit_);
    EXPECT_EQ(events_, std::vector<std::string>{"Error 5001 Sensor not found!."});
}

}  // namespace
}  // namespace zev
