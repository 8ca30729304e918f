// The client's storage initialization against the simulated service and a registry store of
// each test's own: the order of its events, what a missing write access leaves, the session a
// later initialization opens on the private pool, and re-initialization.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <zevBiometrics/client/zevBiometrics_WinBio_Client.h>
#include <zevBiometrics/common/zevBiometrics_Messages.h>
#include <zevBiometrics/common/zevBiometrics_Utils.h>
#include <zevBiometrics/platform/registry.h>
#include <zevBiometrics/storage/zevBiometrics_WinBio_Storage_File.h>
#include "client_test_support.h"
#include "temp_registry.h"

using namespace zev;
using namespace zev::test;
using Lines = std::vector<std::string>;

namespace {

namespace fs = std::filesystem;

// Runs the storage set-up of a client against a simulated service and compares the event lines it
// produces, the registry entries and the data folder with what is expected. SetUp connects a
// storage manager and a client to one shared log, so lines from both appear in the order they were
// raised. The first InitializeSensors on a database the service does not list registers it and
// leaves no session open; a later call finds it listed and opens one. Register performs that first
// step, and Mark with Since then narrows the log to what follows. Script lines change the
// service's state or make a call of it fail.
constexpr const char* kDb = "{5E1F0A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B}";
// The same identifier as kDb in lower case and without braces, so a plain text comparison of the
// two would find them different.
constexpr const char* kDbLowerBare = "5e1f0a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
// Logged after code 5005 when writing is denied; the test compares the whole text, so a change of
// wording in the client must be repeated here.
constexpr const char* kNotWritable =
    "Unable to write to registry. Your application does NOT have Administrator level "
    "privileges.";

// The using-declarations make these operations public here, so a test can run one step, such as
// DoInitializeStorage, without the checks InitializeSensors makes before it.
class TStorageClient : public TzevBiometrics_WinBio_Client_Base {
public:
    using TzevBiometrics_WinBio_Client_Base::TzevBiometrics_WinBio_Client_Base;
    TStorageClient(const TStorageClient&) = delete;
    TStorageClient& operator=(const TStorageClient&) = delete;

    using TzevBiometrics_WinBio_Client_Base::DoAddDatabase;
    using TzevBiometrics_WinBio_Client_Base::DoAddUnit;
    using TzevBiometrics_WinBio_Client_Base::DoEnroll;
    using TzevBiometrics_WinBio_Client_Base::DoEnumBiometricUnits;
    using TzevBiometrics_WinBio_Client_Base::DoIdentify;
    using TzevBiometrics_WinBio_Client_Base::DoInitializeStorage;
    using TzevBiometrics_WinBio_Client_Base::DoOpenSession;
    using TzevBiometrics_WinBio_Client_Base::DoReinitializeStorage;
    using TzevBiometrics_WinBio_Client_Base::DoRemoveDatabase;
    using TzevBiometrics_WinBio_Client_Base::DoRemoveUnit;
};

// Member order matters: the registry store is constructed before SetUp runs, and the log and the
// manager are declared before the client whose handlers and pointer refer to them.
class ClientStorage : public SimulatedService {
protected:
    void SetUp() override {
        // The registry store is this test's before the service's RESET makes the units' keys.
        SimulatedService::SetUp();
        // The fixture owns the manager through this pointer. The client receives only the raw
        // pointer further down, so the manager has to outlive its attachment.
        storage = std::make_unique<TzevBiometrics_WinBio_Storage_File>(nullptr);
        // Database files go below this test's own registry folder, where later checks look for the
        // .DAT file or for the folder's absence.
        storage->SetDataFolder(zev::testing::Utf8(registry.Folder() / "databases"));
        storage->StorageOptions().SetDatabaseId(kDb);
        client = MakeClient<TStorageClient>(nullptr);
        log.Attach(*client);
        // These two lines bracket the storage set-up in the log; whatever stands between them was
        // raised while it ran.
        client->OnBeforeInitializeStorage = [this](TObject*, const WINBIO_GUID& aDatabaseId) {
            log.Add("before " + GuidToText(aDatabaseId));
        };
        client->OnAfterInitializeStorage = [this](TObject*, const WINBIO_GUID& aDatabaseId) {
            log.Add("after " + GuidToText(aDatabaseId));
        };
        storage->OnAddDatabase = [this](TObject*, const WINBIO_GUID& aId, std::int32_t aUnit) {
            log.Add("add-database " + GuidToText(aId) + " " + std::to_string(aUnit));
        };
        storage->OnRemoveDatabase = [this](TObject*, const WINBIO_GUID& aId) {
            log.Add("remove-database " + GuidToText(aId));
        };
        storage->OnAddUnit = [this](TObject*, const WINBIO_GUID& aId, std::int32_t aUnit) {
            log.Add("add-unit " + GuidToText(aId) + " " + std::to_string(aUnit));
        };
        storage->OnRemoveUnit = [this](TObject*, const WINBIO_GUID& aId, std::int32_t aUnit) {
            log.Add("remove-unit " + GuidToText(aId) + " " + std::to_string(aUnit));
        };
        // The prefix and the decimal code keep the manager's errors apart from the client's, which
        // the log shows as "error 0x" with a hexadecimal code.
        storage->OnError = [this](TObject*, const std::string& aError, std::int32_t aCode) {
            log.Add("storage-error " + std::to_string(aCode) + " " + aError);
        };
        client->SetStorage(storage.get());
    }
    void TearDown() override {
        // The client goes first, while the manager it points to, the log its handlers write to and
        // the service all still exist.
        client.reset();
        SimulatedService::TearDown();
    }

    [[nodiscard]] std::string Unit() const { return std::to_string(fingerprintUnit); }
    // Asks the service again on each call and gives an empty text unless exactly one fingerprint
    // unit is there, so no test takes an arbitrary unit's device for the expected one.
    [[nodiscard]] std::string FingerprintDevice() {
        WinBioPtr<WINBIO_UNIT_SCHEMA> units;
        SIZE_T count = 0;
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // stand in a function that returns one.
        EXPECT_EQ(DLL()->EnumBiometricUnits(WINBIO_TYPE_FINGERPRINT, units.put(), &count), S_OK);
        return count == 1 ? UnitDeviceInstanceIdText(units[0]) : std::string();
    }
    // The configurations of the fingerprint device that name the database.
    std::size_t Configurations() {
        platform::RegistryKey key;
        // A configurations key that cannot be opened counts as no configuration, so a result of 0
        // covers both a missing key and a key without a matching entry.
        if (platform::OpenKey(ConfigurationsKeyPath(FingerprintDevice()),
                              platform::RegistryAccess::Read,
                              key) != platform::RegistryStatus::Ok) {
            return 0;
        }
        std::size_t found = 0;
        for (const std::string& name : key.SubKeyNames()) {
            platform::RegistryKey configuration;
            EXPECT_EQ(platform::OpenKey(key.Path() + "\\" + name, platform::RegistryAccess::Read,
                                        configuration),
                      platform::RegistryStatus::Ok);
            TzevWinBio_SensorKey sensorKey;
            sensorKey.Read(configuration);
            // The comparison is by exact text, so only an identifier stored in the form of kDb, in
            // upper case and with braces, is counted.
            found += sensorKey.DatabaseIdText() == kDb ? 1u : 0u;
        }
        return found;
    }
    // Looks only at the registry key. A database added by script is listed by the service and
    // still gives false here.
    [[nodiscard]] bool Registered() const { return platform::KeyExists(DatabaseKeyPath(Db())); }
    static GUID Db() { return TextToGuid(kDb); }
    // The lines since the last Mark.
    Lines Since() {
        const Lines all = log.Lines();
        // The log is not cleared, only skipped over: with two lines at the last Mark, the result
        // starts at the third. The offset stays valid because the log only grows.
        return Lines(all.begin() + static_cast<std::ptrdiff_t>(skipped), all.end());
    }
    void Mark() { skipped = log.Lines().size(); }
    // Registers the database through one initialization; the log starts empty after it.
    void Register() {
        // A failing ASSERT leaves only this helper, not the test that called it, so the test's own
        // assertions after the call still run.
        ASSERT_TRUE(client->InitializeSensors());
        ASSERT_TRUE(Registered());
        Mark();
    }

    zev::testing::TempRegistry registry;
    EventLog log;
    std::unique_ptr<TzevBiometrics_WinBio_Storage_File> storage;
    TzevClientPtr<TStorageClient> client;
    std::size_t skipped = 0;
};

TEST_F(ClientStorage, OneStorageInitializationRaisesItsEventsInOrderAndOpensNoSession) {
    EXPECT_EQ(storage->BiometricType(), WINBIO_TYPE_FINGERPRINT);
    EXPECT_TRUE(client->InitializeSensors());
    // The database list is 1/1 because the new database is not registered yet when it is read. The
    // re-initialization tests, which start after a registration, see 1/2 and 2/2.
    EXPECT_EQ(log.Lines(),
              (Lines{"unit 1/1 " + Unit(), std::string("before ") + kDb, "database 1/1 8",
                     std::string("add-database ") + kDb + " " + Unit(),
                     std::string("add-unit ") + kDb + " " + Unit(), std::string("after ") + kDb}));
    // The call returned true although no session is open: on the first run success means that the
    // storage was set up. The unit number is back at zero as well.
    EXPECT_FALSE(client->SessionIsOpen());
    EXPECT_EQ(client->UnitId(), 0u);
    EXPECT_TRUE(Registered());
    EXPECT_EQ(Configurations(), 1u);
}

TEST_F(ClientStorage, OthersSeeTheRegistrationOnlyOnceTheWholeSetUpHasLanded) {
    // Another thread reads through a connection of its own, as another process would.
    const auto seenByOthers = [this] {
        // The get() waits for the other thread, so the check finishes inside the handler that
        // asked for it and its answer belongs to that moment.
        return std::async(std::launch::async,
                          [] { return platform::KeyExists(DatabaseKeyPath(Db())); })
            .get();
    };
    std::vector<bool> seen;
    // Replaces the logging handler of SetUp. The first entry is this thread's view and the second
    // another thread's; a registration visible only to its own thread would give true, then false.
    storage->OnAddUnit = [&](TObject*, const WINBIO_GUID&, std::int32_t) {
        seen.push_back(Registered());
        seen.push_back(seenByOthers());
    };
    EXPECT_TRUE(client->InitializeSensors());
    // The manager's events come once the whole set-up has landed: what a handler is told of,
    // others see too.
    EXPECT_EQ(seen, (std::vector<bool>{true, true}));
    EXPECT_TRUE(seenByOthers());
    EXPECT_EQ(Configurations(), 1u);
}

TEST_F(ClientStorage, ASecondInitializeSensorsOpensThePrivateSession) {
    Register();
    // The database is listed by now, so the call goes on to open a session instead of repeating
    // the set-up; the log has no before or after line.
    EXPECT_TRUE(client->InitializeSensors());
    ASSERT_TRUE(client->SessionIsOpen());
    EXPECT_EQ(Since(), (Lines{"unit 1/1 " + Unit(), "open " + std::to_string(client->Session())}));
    // Still one configuration: the second initialization did not add another for the same device.
    EXPECT_EQ(Configurations(), 1u);
    client->CloseSession();
}

TEST_F(ClientStorage, InAsynchronousModeTheSessionOpensThroughItsCompletion) {
    // Set before Register, so the set-up itself also runs with the client in asynchronous mode.
    client->SetAsynchronous(true);
    Register();
    EXPECT_TRUE(client->InitializeSensors(10000));
    EXPECT_EQ(Since(), (Lines{"unit 1/1 " + Unit(), "open " + std::to_string(client->Session())}));
    client->CloseSession();
    // In this mode CloseSession returns before the handle is cleared, so the test handles messages
    // until the completion has done it.
    EXPECT_TRUE(PumpUntil([&] { return !client->SessionIsOpen(); }));
}

TEST_F(ClientStorage, EnrollmentAndIdentificationWorkOnThePrivatePool) {
    Register();
    ASSERT_TRUE(client->InitializeSensors());
    std::string enrolled;
    client->OnEnrollCommit = [&](TObject*, const WINBIO_IDENTITY& aIdentity, bool) {
        // Any other identity type gives a text such as "type 3", which the length check below
        // rejects and prints.
        enrolled = aIdentity.Type == WINBIO_ID_TYPE_GUID ? GuidToText(aIdentity.Value.TemplateGuid)
                                                         : "type " + std::to_string(aIdentity.Type);
    };
    std::string identified;
    client->OnIdentify = [&](TObject*, std::int32_t, const WINBIO_IDENTITY& aIdentity,
                             WINBIO_BIOMETRIC_SUBTYPE, WINBIO_REJECT_DETAIL) {
        identified = aIdentity.Type == WINBIO_ID_TYPE_GUID
                         ? GuidToText(aIdentity.Value.TemplateGuid)
                         : "type " + std::to_string(aIdentity.Type);
    };
    // The samples are scripted before the call because DoEnroll has committed by the time it
    // returns; the next assertion already reads the result.
    Script("CAPTURES 2\nSAMPLE SELF\nSAMPLE SELF");
    client->DoEnroll(WINBIO_ANSI_381_POS_RH_INDEX_FINGER);
    // A GUID text has 36 characters and two braces, 38 in all. Without this fatal check an empty
    // text would reach the script and the file search below.
    ASSERT_EQ(enrolled.size(), 38u) << enrolled;

    // The sample is named by the identity just committed, so identification has to return that
    // same GUID.
    Script("SAMPLE " + enrolled);
    client->DoIdentify();
    EXPECT_EQ(identified, enrolled);
    // The template is in the registered database's file, not in the system database.
    const fs::path file = registry.Folder() / "databases" / (GuidToBareText(Db()) + ".DAT");
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A missing file reads as an empty text, in which the GUID is not found, so this one check
    // covers both the file's existence and its content.
    EXPECT_NE(text.find(enrolled), std::string::npos) << file;
    client->CloseSession();
}

TEST_F(ClientStorage, WithoutWriteAccessTheClientReports5005AndChangesNothing) {
    registry.DenyWrites();
    // With the log's handler attached the refusal is reported first and then ends the call with an
    // abort.
    EXPECT_EQ(Outcome([&] { client->InitializeSensors(); }), "abort");
    // 0x0000138D is 5005. There is no before line, so the refusal comes after the units are
    // enumerated and before the set-up begins.
    EXPECT_EQ(log.Lines(),
              (Lines{"unit 1/1 " + Unit(), std::string("error 0x0000138D ") + kNotWritable}));
    // Without a handler the same refusal raises nothing and shows only in the result.
    client->OnError = nullptr;
    EXPECT_FALSE(client->InitializeSensors());

    registry.AllowWrites();
    EXPECT_FALSE(Registered());
    EXPECT_EQ(Configurations(), 0u);
    EXPECT_FALSE(fs::exists(registry.Folder() / "databases"));
}

TEST_F(ClientStorage, AListedDatabaseGivenInLowerCaseWithoutBracesOpensAndWritesNothing) {
    // This lists the database in the service without touching the registry, which is why
    // Registered stays false below although the session opens.
    Script(std::string("DATABASE ADD ") + kDb + " FINGERPRINT");
    storage->StorageOptions().SetDatabaseId(kDbLowerBare);
    // The service's list decides whether a set-up is needed, and the identifier has to match there
    // despite its different spelling.
    EXPECT_TRUE(client->InitializeSensors());
    ASSERT_TRUE(client->SessionIsOpen());
    EXPECT_EQ(log.Lines(),
              (Lines{"unit 1/1 " + Unit(), "open " + std::to_string(client->Session())}));
    EXPECT_FALSE(Registered());
    EXPECT_EQ(Configurations(), 0u);
    client->CloseSession();
}

TEST_F(ClientStorage, AFailedEnumerationInTheSetUpRaisesAfterAndThenReachesTheCaller) {
    // Gives the client a unit number, so the test can tell a kept unit from a reset one; Mark then
    // drops the line this logs.
    client->DoEnumBiometricUnits();
    Mark();
    Script("FAIL WinBioEnumDatabases WINBIO_E_DEVICE_FAILURE");
    // The enumeration's error passes through to the caller with its code and raises no error
    // event; the after line still comes, so before and after stay paired.
    EXPECT_EQ(Outcome([&] { client->DoInitializeStorage(Db()); }),
              "raised " + Hex(WINBIO_E_DEVICE_FAILURE) + " " +
                  WinBioStatusMessage(WINBIO_E_DEVICE_FAILURE));
    EXPECT_EQ(Since(), (Lines{std::string("before ") + kDb, std::string("after ") + kDb}));
    // The error came from the set-up, so the session was not reset.
    EXPECT_EQ(client->UnitId(), fingerprintUnit);
    EXPECT_FALSE(Registered());
}

TEST_F(ClientStorage, AFailureTheManagerReportsDoesNotStopTheSetUp) {
    Script(std::string("DATABASE ADD ") + kDb + " FINGERPRINT");
    client->DoEnumBiometricUnits();
    Mark();
    // Calling the set-up directly skips the check that would have found the database listed and
    // opened a session. The empty outcome means that nothing was raised.
    EXPECT_EQ(Outcome([&] { client->DoInitializeStorage(Db()); }), "");
    // Adding the database fails with 5004, which reaches only the manager's OnError; the unit is
    // still added and the after event still raised.
    EXPECT_EQ(Since(),
              (Lines{std::string("before ") + kDb, "database 1/2 8", "database 2/2 8",
                     std::string("storage-error 5004 Database already exists: ") + kDb,
                     std::string("add-unit ") + kDb + " " + Unit(), std::string("after ") + kDb}));
    // A set-up that runs to its end resets the unit number, unlike the failed enumeration in the
    // test above.
    EXPECT_EQ(client->UnitId(), 0u);
    EXPECT_EQ(Configurations(), 1u);
}

TEST_F(ClientStorage, ReinitializingWithASessionOpenCancelsAndForgetsIt) {
    Register();
    ASSERT_TRUE(client->InitializeSensors());
    const std::uint32_t session = client->Session();
    Mark();

    client->DoReinitializeStorage();
    // The cancel comes before any storage work. The database is then removed and added again with
    // the unit number the client still has from its last initialization.
    EXPECT_EQ(Since(),
              (Lines{"cancel " + std::to_string(session), std::string("before ") + kDb,
                     "database 1/2 8", "database 2/2 8", std::string("remove-database ") + kDb,
                     std::string("add-database ") + kDb + " " + Unit(),
                     std::string("add-unit ") + kDb + " " + Unit(), std::string("after ") + kDb}));
    EXPECT_EQ(client->Session(), 0u);
    EXPECT_TRUE(Registered());
    EXPECT_EQ(Configurations(), 1u);
    // Forgotten, not closed: the service still holds it.
    EXPECT_EQ(DLL()->CloseSession(session), S_OK);
}

TEST_F(ClientStorage, AnImmediateReinitializationPassesUnitZeroAndLeavesTheDatabaseRemoved) {
    Register();
    // Register leaves the unit number at zero, the precondition that sets this test apart from the
    // one above, where a second initialization had set it.
    ASSERT_EQ(client->UnitId(), 0u);
    client->DoReinitializeStorage();
    // The removal goes through, but no add-database or add-unit line follows, so neither the key
    // nor a configuration is left.
    EXPECT_EQ(Since(), (Lines{std::string("before ") + kDb, "database 1/2 8", "database 2/2 8",
                              std::string("remove-database ") + kDb, std::string("after ") + kDb}));
    EXPECT_FALSE(Registered());
    EXPECT_EQ(Configurations(), 0u);
}

TEST_F(ClientStorage, WithoutAStorageManagerTheStorageOperationsFailOnTheEmptyIdentifier) {
    client->SetStorage(nullptr);
    client->DoEnumBiometricUnits();
    client->DoOpenSession();
    const std::uint32_t session = client->Session();
    Mark();
    const std::string invalid = "exception '' is not a valid GUID value";
    EXPECT_EQ(Outcome([&] { client->DoReinitializeStorage(); }), invalid);
    // The session is cancelled before the identifier is converted, so the cancel is logged
    // although the operation fails; there is no before line.
    EXPECT_EQ(Since(), Lines{"cancel " + std::to_string(session)});
    // Each lambda has a type of its own, so the array holds them as std::function to let one loop
    // check all four.
    const std::function<void()> forwarding[] = {
        [&] { client->DoAddDatabase(); },
        [&] { client->DoRemoveDatabase(); },
        [&] { client->DoAddUnit(); },
        [&] { client->DoRemoveUnit(); },
    };
    for (const auto& operation : forwarding) {
        EXPECT_EQ(Outcome(operation), invalid);
    }
    EXPECT_FALSE(Registered());
    client->CloseSession();
}

TEST_F(ClientStorage, TheAttachedManagerFollowsTheClientsBiometricType) {
    client->SetBiometricType(WINBIO_TYPE_FACIAL_FEATURES);
    EXPECT_EQ(storage->BiometricType(), WINBIO_TYPE_FACIAL_FEATURES);
    // Detaching does not destroy the manager, which the fixture owns; the lines below go on
    // reading it.
    client->SetStorage(nullptr);
    EXPECT_EQ(client->Storage(), nullptr);
    client->SetBiometricType(WINBIO_TYPE_FINGERPRINT);
    // A detached manager keeps its last type. Attaching it again copies the client's current type
    // to it, as the final check shows.
    EXPECT_EQ(storage->BiometricType(), WINBIO_TYPE_FACIAL_FEATURES);
    client->SetStorage(storage.get());
    EXPECT_EQ(storage->BiometricType(), WINBIO_TYPE_FINGERPRINT);
}

}  // namespace
