/*
 * Exercises the registry-backed storage manager against a fixture that stands in for the service
 * and a temporary registry. Each operation first tests write access, then asks the service for
 * units or databases, then changes the registry in one group, and only then raises its events.
 * Tests prepare the service through AddUnit, ListDatabase and state_, run an operation, and
 * compare the recorded events and a text dump of the registry. Failures come out as an OnError
 * event with a code, where 0 carries the text of an exception or of a fault in the store.
 */
#include <zevBiometrics/storage/zevBiometrics_WinBio_Storage.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <zevBiometrics/common/zevBiometrics_Utils.h>
#include <zevBiometrics/platform/registry.h>
#include "storage_fixture.h"

namespace zev {
namespace {

namespace fs = std::filesystem;
using platform::RegistryAccess;
using platform::RegistryKey;
using platform::RegistryStatus;
using platform::RegistryType;

constexpr const char* kDevice = "USB\\VID_138A&PID_0097\\0123456789AB";
constexpr const char* kOtherDevice = "USB\\VID_06CB&PID_00BD\\CDEF01234567";
constexpr const char* kDbBraced = "{A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90}";
// The same id without braces. The manager uses the braced form in events and key names, and this
// one in DatabaseId values and when it asks for a file path.
constexpr const char* kDbBare = "A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90";
constexpr const char* kOtherBare = "0F0E0D0C-0B0A-0908-0706-050403020100";
constexpr WINBIO_UNIT_ID kUnit = 1;
constexpr WINBIO_UNIT_ID kOtherUnit = 2;

const GUID kDb = testing::Guid(kDbBare);
const GUID kOtherDb = testing::Guid(kOtherBare);

// The registry-backed manager with recording providers; the protected operations that tests
// call directly are made public.
class TzevTestStorage : public TzevBiometrics_WinBio_Storage {
public:
    using TzevBiometrics_WinBio_Storage::DoGetDeviceInstanceId;
    using TzevBiometrics_WinBio_Storage::TzevBiometrics_WinBio_Storage;

    // Which providers were asked, in order. An empty list proves that an operation gave up before
    // collecting what it would write.
    std::vector<std::string> Provided;
    // The registrations raise this, when set, once all is written: a failure at the group's end.
    std::string FailAtEnd;
    // Returned as they stand to the manager, whatever database is asked about, so a test can
    // change them before a call.
    std::string FilePath = "/var/lib/zevbio/WinBioDatabase/x.DAT";
    std::string ConnectionString = "Provider=zev";
    ULONG Attributes = WINBIO_DATABASE_TYPE_FILE;

protected:
    void DoWriteDatabase(const WINBIO_GUID& aDatabaseId, std::int32_t aUnitId) override {
        // The real writing comes first, so that a failure raised afterwards finds a complete
        // registration to take back.
        TzevBiometrics_WinBio_Storage::DoWriteDatabase(aDatabaseId, aUnitId);
        FailIfAsked();
    }
    void DoWriteUnitConfiguration(const WINBIO_GUID& aDatabaseId, std::int32_t aUnitId) override {
        TzevBiometrics_WinBio_Storage::DoWriteUnitConfiguration(aDatabaseId, aUnitId);
        FailIfAsked();
    }
    std::string DoGetConnectionString() override {
        Provided.push_back("ConnectionString");
        return ConnectionString;
    }
    std::string DoGetDatabaseFilePath(const std::string& aDatabaseId) override {
        // The id is recorded as received, which shows that the provider gets the bare form.
        Provided.push_back("FilePath " + aDatabaseId);
        return FilePath;
    }
    ULONG DoGetDatabaseAttributes() override {
        Provided.push_back("Attributes");
        return Attributes;
    }

private:
    void FailIfAsked() const {
        // An empty text means that no failure is wanted, so ordinary tests pass straight through.
        if (!FailAtEnd.empty()) {
            throw Exception(FailAtEnd);
        }
    }
};

// Value names by name without regard to case: the order in which values are listed differs
// between systems.
std::vector<std::string> SortedValueNames(const RegistryKey& aKey) {
    std::vector<std::string> names = aKey.ValueNames();
    const auto upper = [](std::string aName) {
        for (char& c : aName) {
            // Folds ASCII letters by hand, so the order does not depend on the process's locale.
            c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        }
        return aName;
    };
    std::sort(names.begin(), names.end(),
              [&](const std::string& a, const std::string& b) { return upper(a) < upper(b); });
    return names;
}

// Every key below aPath with its values, one line each: keys in listing order, values sorted.
std::string Dump(const std::string& aPath = "") {
    RegistryKey key;
    // A key that cannot be opened gives an empty text, while an existing key without values gives
    // at least its header line.
    if (platform::OpenKey(aPath, RegistryAccess::Read, key) != RegistryStatus::Ok) {
        return "";
    }
    std::string text = "[" + aPath + "]\n";
    for (const std::string& name : SortedValueNames(key)) {
        const auto value = key.ReadValue(name);
        text += name + "=";
        if (value->Type == RegistryType::DWord) {
            text += "dword:" + std::to_string(key.ReadDWord(name));
        } else if (value->Type == RegistryType::String) {
            text += "\"" + key.ReadString(name) + "\"";
        } else {
            text += "type" + std::to_string(static_cast<unsigned>(value->Type));
        }
        text += "\n";
    }
    for (const std::string& name : key.SubKeyNames()) {
        // At the root the name stands alone; a leading backslash would make a different path.
        text += Dump(aPath.empty() ? name : aPath + "\\" + name);
    }
    return text;
}

// Connects the handlers to one list of texts, so that the order of different events can be
// compared as well as their content.
class StorageTest : public testing::StorageFixture {
protected:
    void SetUp() override {
        StorageFixture::SetUp();
        manager_.SetBiometricType(WINBIO_TYPE_FINGERPRINT);
        manager_.OnAddDatabase = [this](TObject* aSender, const WINBIO_GUID& aId,
                                        std::int32_t aUnit) {
            Record(aSender, "AddDatabase " + GuidToText(aId) + " " + std::to_string(aUnit));
        };
        manager_.OnRemoveDatabase = [this](TObject* aSender, const WINBIO_GUID& aId) {
            Record(aSender, "RemoveDatabase " + GuidToText(aId));
        };
        manager_.OnAddUnit = [this](TObject* aSender, const WINBIO_GUID& aId, std::int32_t aUnit) {
            Record(aSender, "AddUnit " + GuidToText(aId) + " " + std::to_string(aUnit));
        };
        manager_.OnRemoveUnit = [this](TObject* aSender, const WINBIO_GUID& aId,
                                       std::int32_t aUnit) {
            Record(aSender, "RemoveUnit " + GuidToText(aId) + " " + std::to_string(aUnit));
        };
        manager_.OnError = [this](TObject* aSender, const std::string& aError, std::int32_t aCode) {
            Record(aSender, "Error " + std::to_string(aCode) + " " + aError);
        };
    }

    void Record(TObject* aSender, const std::string& aEvent) {
        // Every event must name the manager itself as its sender.
        EXPECT_EQ(aSender, &manager_) << aEvent;
        events_.push_back(aEvent);
    }

    // The registry as it stands, with the probe key that every operation leaves.
    static std::string Snapshot() {
        EXPECT_TRUE(RegistryIsWritable());
        return Dump();
    }
    static std::string Configurations(const char* aDevice = kDevice) {
        return ConfigurationsKeyPath(aDevice);
    }
    static void MakeKey(const std::string& aPath) { platform::CreateKey(aPath); }
    // A configuration naming aBareId, written as the manager writes one.
    static void MakeConfiguration(const std::string& aPath, const std::string& aBareId) {
        // Asserts return from this helper only, and writes just two of the six values. A
        // configuration made here is therefore incomplete, which one test uses to see the others
        // being filled in.
        RegistryKey key;
        ASSERT_EQ(platform::OpenOrCreateKey(aPath, key), RegistryStatus::Ok);
        key.WriteString("DatabaseId", aBareId);
        key.WriteDWord("SensorMode", 1);
    }
    static std::vector<std::string> SubKeys(const std::string& aPath) {
        RegistryKey key;
        // A missing key counts as one without subkeys, so an empty result does not prove that the
        // key exists.
        if (platform::OpenKey(aPath, RegistryAccess::Read, key) != RegistryStatus::Ok) {
            return {};
        }
        return key.SubKeyNames();
    }
    std::string MakeFile(const std::string& aRelative) {
        const fs::path path = registry_.Folder() / aRelative;
        // The parent folder must exist before the stream is opened, since opening a file does not
        // create folders.
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "templates";
        return testing::Utf8(path);
    }

    TzevTestStorage manager_{nullptr};
    std::vector<std::string> events_;
};

using Events = std::vector<std::string>;

// Write access

TEST_F(StorageTest, TheWriteAccessTestLeavesItsProbeKey) {
    // Asked before the first access test, as the test itself creates the key.
    EXPECT_FALSE(platform::KeyExists("Software\\Tarvelo\\zevBiometrics"));
    EXPECT_TRUE(RegistryIsWritable());
    // Found under another spelling: key paths are compared without regard to case, while the dump
    // shows the case in which they were created.
    EXPECT_TRUE(platform::KeyExists("SOFTWARE\\TARVELO\\ZEVBIOMETRICS"));
    EXPECT_EQ(Dump(), "[]\n[Software]\n[Software\\Tarvelo]\n[Software\\Tarvelo\\zevBiometrics]\n");
}

// Everything an operation could touch is prepared, a unit, a listed database with its file, a
// configuration and a database key, so that any change made despite the refusal would show.
TEST_F(StorageTest, WithoutWriteAccessEveryOperationReports5000AndChangesNothing) {
    AddUnit(kUnit, kDevice);
    ListDatabase(kDb, MakeFile("db.DAT"));
    MakeConfiguration(Configurations() + "\\0", kDbBare);
    MakeKey(DatabaseKeyPath(kDb));
    // Taken directly and not as a snapshot: with writes denied, the operations cannot leave the
    // probe key either.
    const std::string before = Dump();
    registry_.DenyWrites();
    EXPECT_FALSE(RegistryIsWritable());

    const std::function<void()> operations[] = {
        [this] { manager_.AddDatabase(kDb, kUnit); },
        [this] { manager_.RemoveDatabase(kDb); },
        [this] { manager_.AddUnit(kDb, kUnit); },
        [this] { manager_.RemoveUnit(kDb, kUnit); },
    };
    for (const auto& operation : operations) {
        events_.clear();
        operation();
        EXPECT_EQ(events_, Events{"Error 5000 Unable to write to registry. Your application does "
                                  "NOT have Administrator level privileges."});
    }
    // The access test comes before the first call to the service, so a refused operation has not
    // even asked for units or databases.
    EXPECT_EQ(state_->Calls, 0u);
    EXPECT_TRUE(fs::exists(registry_.Folder() / "db.DAT"));
    registry_.AllowWrites();
    EXPECT_EQ(Dump(), before);
}

// The POSIX store's own failures: a store that cannot be used, a store locked by another process.
#ifndef _WIN32
// A store that is busy, damaged or unreachable is no matter of rights: each operation says what
// is wrong with the store, with code 0, and touches neither the service nor the store.
TEST_F(StorageTest, AStoreThatCannotBeUsedIsReportedAsSuchNotAsMissingRights) {
    AddUnit(kUnit, kDevice);
    ListDatabase(kDb, MakeFile("db.DAT"));
    const std::string store = registry_.Store();
    // A folder name of 300 characters is longer than the file system accepts, so creating the
    // store's folder must fail.
    const std::string tooLong =
        (registry_.Folder() / std::string(300, 'n') / "registry.db").string();
    const struct {
        const char* what;
        std::function<void()> spoil;
        std::function<void()> operation;
        std::string error;
    } cases[] = {
        {"random bytes",
         [&] { std::ofstream(store, std::ios::binary) << std::string(4096, '\x5A'); },
         [this] { manager_.RemoveDatabase(kDb); },
         "The registry store " + store +
             " is damaged or is not a registry store (file is not a "
             "database)"},
        {"a folder", [&] { fs::create_directories(store); },
         [this] { manager_.AddUnit(kDb, kUnit); },
         "The registry store " + store + " is a folder, not a file"},
        {"a folder that cannot be made", [&] { testing::TempRegistry::UseStore(tooLong); },
         [this] { manager_.AddDatabase(kDb, kUnit); },
         "The folder of the registry store " + tooLong + " cannot be created (File name too long)"},
    };
    for (const auto& c : cases) {
        // Clears either a damaged file or a folder from the preceding case, as both use the same
        // path.
        fs::remove_all(store);
        // Points back to the fixture's own store before each case; one of the cases redirects it.
        testing::TempRegistry::UseStore(store);
        c.spoil();
        events_.clear();
        c.operation();
        EXPECT_EQ(events_, Events{"Error 0 " + c.error}) << c.what;
    }
    // The store's fault is found before the service is asked, and the database file stays.
    EXPECT_EQ(state_->Calls, 0u);
    EXPECT_TRUE(fs::exists(registry_.Folder() / "db.DAT"));
}

TEST_F(StorageTest, AStoreAnotherProcessKeepsLockedIsReportedAsBusy) {
    AddUnit(kUnit, kDevice);
    MakeKey(Configurations());
    // Another connection holding the store's write lock, as another process would.
    std::promise<void> locked;
    // Two promises keep the threads in step: the first says that the lock is held, the second lets
    // the holder go once the operation has given up.
    std::promise<void> release;
    std::thread holder([&] {
        // Ends without a commit, so the holder itself adds nothing to the store.
        platform::RegistryTransaction group(RegistryAccess::Write);
        locked.set_value();
        // The limit has to exceed the 3000 ms that the manager waits, or the lock would be gone in
        // time for it to succeed. It also keeps the thread from waiting for ever.
        release.get_future().wait_for(std::chrono::seconds(30));
    });
    ASSERT_EQ(locked.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    manager_.AddDatabase(kDb, kUnit);
    // Must come before the join, which would otherwise wait out the holder's full 30 seconds.
    release.set_value();
    holder.join();
    EXPECT_EQ(events_, Events{"Error 0 The registry store " + registry_.Store() +
                              " is busy: another process has held it locked for more than 3000 "
                              "ms"});
    EXPECT_EQ(state_->Calls, 0u);
    EXPECT_FALSE(platform::KeyExists(kDatabasesKey));
}
#endif

TEST_F(StorageTest, WithoutAnErrorHandlerFailuresPassSilently) {
    // The calls below run into an already listed database, an unlisted one and an empty unit list.
    // With no handler set, each must simply return without raising or announcing anything.
    manager_.OnError = nullptr;
    AddUnit(kUnit, kDevice);
    ListDatabase(kDb, "");
    EXPECT_NO_THROW(manager_.AddDatabase(kDb, kUnit));
    EXPECT_NO_THROW(manager_.RemoveDatabase(kOtherDb));
    state_->UnitCount = 0;
    EXPECT_NO_THROW(manager_.AddUnit(kDb, kUnit));
    EXPECT_TRUE(events_.empty());
}

// Units and devices

TEST_F(StorageTest, TheDeviceOfAUnitIsTheLastListedWithItsId) {
    AddUnit(kUnit, "first");
    AddUnit(kOtherUnit, "other");
    AddUnit(kUnit, "second");
    AddUnit(kUnit, "facial", WINBIO_TYPE_FACIAL_FEATURES);
    // Filled beforehand to show that the call overwrites the text, and empties it when no unit has
    // the id.
    std::string device = "stale";
    manager_.DoGetDeviceInstanceId(kUnit, device);
    EXPECT_EQ(device, "second");
    manager_.DoGetDeviceInstanceId(9, device);
    EXPECT_EQ(device, "");
    EXPECT_EQ(state_->LastFactor, WINBIO_TYPE_FINGERPRINT);
}

// The manager's unit ids are signed 32-bit numbers, as its callers and events hold them; a
// service's unit id above 0x7FFFFFFF is the same unit under its negative number.
TEST_F(StorageTest, UnitIdsAreSigned32BitNumbersInCallsAndEvents) {
    constexpr WINBIO_UNIT_ID kHighUnit = 0x80000001u;
    // 0x80000001 is 2147483649, and less 4294967296 that makes -2147483647: the same 32 bits read
    // as signed.
    constexpr std::int32_t kSignedHighUnit = -2147483647;
    AddUnit(kHighUnit, kDevice);
    MakeKey(Configurations());
    manager_.AddUnit(kDb, kSignedHighUnit);
    manager_.RemoveUnit(kDb, kSignedHighUnit);
    EXPECT_EQ(events_, (Events{std::string("AddUnit ") + kDbBraced + " -2147483647",
                               std::string("RemoveUnit ") + kDbBraced + " -2147483647"}));
}

TEST_F(StorageTest, NoUnitOfTheTypeIsSensorNotFound5001) {
    // A unit with the right id exists but belongs to another biometric type. The list for
    // fingerprints is therefore empty, which is what raises 5001.
    AddUnit(kUnit, kDevice, WINBIO_TYPE_FACIAL_FEATURES);
    MakeKey(Configurations());
    manager_.AddUnit(kDb, kUnit);
    manager_.AddDatabase(kDb, kUnit);
    manager_.RemoveUnit(kDb, kUnit);
    EXPECT_EQ(events_, (Events{"Error 5001 Sensor not found!.", "Error 5001 Sensor not found!.",
                               "Error 5001 Sensor not found!."}));
}

// An empty list is reported as 5001, but a list that lacks the unit, or one that the service fails
// to deliver, ends the operation silently. Callers cannot tell these cases from the events.
TEST_F(StorageTest, AFailedUnitListingOrAnUnknownUnitDoesNothing) {
    AddUnit(kUnit, kDevice);
    MakeKey(Configurations());
    const std::string before = Snapshot();

    // The list is delivered and holds unit 1, so asking for unit 2 finds no device.
    manager_.AddUnit(kDb, kOtherUnit);
    manager_.AddDatabase(kDb, kOtherUnit);
    state_->UnitStatus = WINBIO_E_DEVICE_BUSY;
    manager_.AddUnit(kDb, kUnit);
    manager_.RemoveUnit(kDb, kUnit);
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(Dump(), before);
}

// Sensor configurations

TEST_F(StorageTest, AddUnitWritesAConfigurationWithTheOptionsAdapters) {
    AddUnit(kUnit, kDevice);
    MakeKey(Configurations());
    // Only the sensor adapter differs from the defaults, so the dump shows one chosen name beside
    // two default ones.
    TzevBiometrics_Storage_Options options;
    options.SetSensorAdapterBinary("MySensor.DLL");
    manager_.SetStorageOptions(options);

    manager_.AddUnit(kDb, kUnit);
    EXPECT_EQ(events_, Events{std::string("AddUnit ") + kDbBraced + " 1"});
    // The configurations key was empty, so the first number is 0. The id is written bare, because
    // reading a configuration adds the braces itself.
    EXPECT_EQ(Dump(Configurations() + "\\0"),
              "[" + Configurations() + "\\0]\n" + "DatabaseId=\"" + kDbBare + "\"\n" +
                  "EngineAdapterBinary=\"EngineAdapter.DLL\"\n"
                  "SensorAdapterBinary=\"MySensor.DLL\"\n"
                  "SensorMode=dword:1\n"
                  "StorageAdapterBinary=\"WinBioStorageAdapter.DLL\"\n"
                  "SystemSensor=dword:0\n");
}

// The scan goes through the listed names until one is not a number, and the new configuration
// takes the highest number seen plus one, or 0 if there was none above -1. "+2" and "-4" thus give
// 3, even though -4 is listed last. With "!" in front of "5" the scan stops at once and gives 0.
TEST_F(StorageTest, TheNewConfigurationFollowsTheNumbersTheScanVisits) {
    // The registry lists subkeys sorted by name (digits before letters), whatever the order
    // they were made in.
    const struct {
        std::vector<std::string> existing;  // in creation order
        std::vector<std::string> listed;    // afterwards, with the one added
    } cases[] = {
        {{}, {"0"}},
        {{"0", "1", "3"}, {"0", "1", "3", "4"}},
        {{"3", "1"}, {"1", "3", "4"}},
        {{"0", "Letters", "7"}, {"0", "7", "8", "Letters"}},
        {{"7", "0a", "0"}, {"0", "0a", "1", "7"}},  // the scan stops at 0a, before 7
        {{"Letters", "5"}, {"5", "6", "Letters"}},
        {{"5", "!"}, {"!", "0", "5"}},
        {{"+2", "-4"}, {"+2", "-4", "3"}},
        {{"+-5", "3"}, {"+-5", "0", "3"}},  // one sign at most
        {{"-+5", "3"}, {"-+5", "0", "3"}},
        {{"+", "3"}, {"+", "0", "3"}},
        {{"2147483647"}, {"2147483647", "2147483648"}},
        {{"6", "2147483648"}, {"2147483648", "2147483649", "6"}},
        {{"-9223372036854775808", "-1"}, {"-1", "-9223372036854775808", "0"}},
        {{"6", "19223372036854775808"}, {"0", "19223372036854775808", "6"}},  // beyond 64 bits
    };
    AddUnit(kUnit, kDevice);
    for (const auto& c : cases) {
        // Starts each case from an empty key; names from the preceding one would change the scan.
        platform::DeleteKeyTree(Configurations());
        MakeKey(Configurations());
        for (const std::string& name : c.existing) {
            MakeKey(Configurations() + "\\" + name);
        }
        events_.clear();
        manager_.AddUnit(kDb, kUnit);
        EXPECT_EQ(SubKeys(Configurations()), c.listed) << ::testing::PrintToString(c.existing);
        EXPECT_EQ(events_.size(), 1u);
    }
}

// Numbers past 32 bits are written and read alike, so every step finds what the one before wrote.
TEST_F(StorageTest, ConfigurationsPast2147483647AreAddedFoundAndRemoved) {
    AddUnit(kUnit, kDevice);
    ListDatabase(kDb, MakeFile("db.DAT"));
    // The largest signed 32-bit number, so the next two, 2147483648 and 2147483649, only work if
    // numbering and searching both use a wider type.
    MakeConfiguration(Configurations() + "\\2147483647", kOtherBare);
    const std::string added = std::string("AddUnit ") + kDbBraced + " 1";

    manager_.AddUnit(kDb, kUnit);
    // The same database again: no duplicate check is made, so a second configuration appears and
    // raises its own event.
    manager_.AddUnit(kDb, kUnit);
    EXPECT_EQ(events_, (Events{added, added}));
    EXPECT_EQ(SubKeys(Configurations()),
              (std::vector<std::string>{"2147483647", "2147483648", "2147483649"}));

    events_.clear();
    // Deletes both configurations and announces each, while the one naming another database stays.
    manager_.RemoveUnit(kDb, kUnit);
    const std::string removedUnit = std::string("RemoveUnit ") + kDbBraced + " 1";
    EXPECT_EQ(events_, (Events{removedUnit, removedUnit}));
    EXPECT_EQ(SubKeys(Configurations()), std::vector<std::string>{"2147483647"});

    events_.clear();
    // Adds one more so that the removal of the whole database is also seen to find a number beyond
    // 32 bits. The database was listed at the start because an unlisted one would end in 5002.
    manager_.AddUnit(kDb, kUnit);
    manager_.RemoveDatabase(kDb);
    EXPECT_EQ(events_, (Events{added, std::string("RemoveDatabase ") + kDbBraced}));
    EXPECT_EQ(SubKeys(Configurations()), std::vector<std::string>{"2147483647"});
}

TEST_F(StorageTest, AfterTheLargestNumberNoConfigurationIsAdded) {
    AddUnit(kUnit, kDevice);
    // The largest signed 64-bit number. One more would overflow, so the manager reports an error
    // with code 0 and leaves the key as it was.
    MakeKey(Configurations() + "\\9223372036854775807");
    manager_.AddUnit(kDb, kUnit);
    EXPECT_EQ(events_,
              Events{"Error 0 No number is left for a new configuration in " + Configurations()});
    EXPECT_EQ(SubKeys(Configurations()), std::vector<std::string>{"9223372036854775807"});
}

TEST_F(StorageTest, AConfigurationBehindTheScanKeepsItsValues) {
    AddUnit(kUnit, kDevice);
    // Listed 0, 0a, 1: the scan stops at 0a, before the configuration it then adds.
    MakeKey(Configurations() + "\\0");
    MakeKey(Configurations() + "\\0a");
    // The scan has seen only 0 when it stops, so it picks 1, which this configuration already
    // occupies.
    MakeConfiguration(Configurations() + "\\1", kOtherBare);

    manager_.AddUnit(kDb, kUnit);
    EXPECT_EQ(events_, Events{std::string("AddUnit ") + kDbBraced + " 1"});
    RegistryKey key;
    ASSERT_EQ(platform::OpenKey(Configurations() + "\\1", RegistryAccess::Read, key),
              RegistryStatus::Ok);
    // An existing value is kept, so the configuration still names the other database although
    // AddUnit was announced for kDb.
    EXPECT_EQ(key.ReadString("DatabaseId"), kOtherBare);
    // Only two values existed before; the four missing ones were added around them.
    EXPECT_EQ(SortedValueNames(key),
              (std::vector<std::string>{"DatabaseId", "EngineAdapterBinary", "SensorAdapterBinary",
                                        "SensorMode", "StorageAdapterBinary", "SystemSensor"}));
}

TEST_F(StorageTest, NoConfigurationsKeyMeansNothingWritten) {
    AddUnit(kUnit, kDevice);
    // Part of the path exists, but not the device's configurations key. The manager does not
    // create that key and ends without an event or an error.
    MakeKey("System\\CurrentControlSet\\Enum\\USB");
    const std::string before = Snapshot();
    manager_.AddUnit(kDb, kUnit);
    manager_.AddDatabase(kDb, kUnit);
    manager_.RemoveUnit(kDb, kUnit);
    EXPECT_TRUE(events_.empty());
    // AddDatabase also stops before it asks for the path, the connection string or the attributes.
    EXPECT_TRUE(manager_.Provided.empty());
    EXPECT_EQ(Dump(), before);
}

TEST_F(StorageTest, RemoveUnitDeletesEveryConfigurationNamingTheDatabase) {
    AddUnit(kUnit, kDevice);
    AddUnit(kOtherUnit, kOtherDevice);
    MakeConfiguration(Configurations() + "\\0", kDbBare);
    MakeConfiguration(Configurations() + "\\1", kOtherBare);
    MakeKey(Configurations() + "\\2");  // no DatabaseId: never deleted
    // Written in lower case yet deleted with the others: ids are compared as GUIDs and not as
    // text.
    MakeConfiguration(Configurations() + "\\3", "a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90");
    MakeConfiguration(Configurations(kOtherDevice) + "\\0", kDbBare);

    manager_.RemoveUnit(kDb, kUnit);
    const std::string removed = std::string("RemoveUnit ") + kDbBraced + " 1";
    // One event for each deleted configuration, here 0 and 3.
    EXPECT_EQ(events_, (Events{removed, removed}));
    EXPECT_EQ(SubKeys(Configurations()), (std::vector<std::string>{"1", "2"}));
    // Names the same database but belongs to another unit's device, so RemoveUnit leaves it for
    // that unit.
    EXPECT_EQ(SubKeys(Configurations(kOtherDevice)), std::vector<std::string>{"0"});
}

// Reading adds braces, so an id stored with braces cannot be parsed and raises. Configuration 0
// has been deleted by then and remains deleted, with its event, whereas 2 is not reached although
// it names the database.
TEST_F(StorageTest, ABracedDatabaseIdStopsTheDeletionThere) {
    AddUnit(kUnit, kDevice);
    MakeConfiguration(Configurations() + "\\0", kDbBare);
    MakeConfiguration(Configurations() + "\\1", kDbBraced);
    MakeConfiguration(Configurations() + "\\2", kDbBare);

    manager_.RemoveUnit(kDb, kUnit);
    EXPECT_EQ(events_,
              (Events{std::string("RemoveUnit ") + kDbBraced + " 1",
                      std::string("Error 0 '{") + kDbBraced + "}' is not a valid GUID value"}));
    EXPECT_EQ(SubKeys(Configurations()), (std::vector<std::string>{"1", "2"}));
}

TEST_F(StorageTest, AValueOfTheWrongTypeIsReportedWithCode0) {
    AddUnit(kUnit, kDevice);
    RegistryKey key;
    ASSERT_EQ(platform::OpenOrCreateKey(Configurations() + "\\0", key), RegistryStatus::Ok);
    key.WriteString("SensorMode", "1");
    // Closes the key before the manager opens the same configuration.
    key.reset();
    manager_.RemoveUnit(kDb, kUnit);
    EXPECT_EQ(events_, Events{"Error 0 Invalid data type for 'SensorMode'"});
}

// Registering a database

TEST_F(StorageTest, AddDatabaseWritesTheDatabaseKeyAndNoConfiguration) {
    AddUnit(kUnit, kDevice);
    MakeKey(Configurations());
    // Shown as 65537 in the dump, which prints numbers in decimal.
    manager_.Attributes = 0x00010001;

    manager_.AddDatabase(kDb, kUnit);
    EXPECT_EQ(events_, Events{std::string("AddDatabase ") + kDbBraced + " 1"});
    // Fixes the order in which the providers are asked, and that the path is asked for with the
    // bare id although the key carries the braced one.
    EXPECT_EQ(manager_.Provided,
              (std::vector<std::string>{"Attributes", std::string("FilePath ") + kDbBare,
                                        "ConnectionString"}));
    const std::string key = std::string(kDatabasesKey) + "\\" + kDbBraced;
    EXPECT_EQ(Dump(key), "[" + key + "]\n" +
                             "Attributes=dword:65537\n"
                             "AutoCreate=dword:1\n"
                             "AutoName=dword:0\n"
                             "BiometricType=dword:8\n"
                             "ConnectionString=\"Provider=zev\"\n"
                             "FilePath=\"/var/lib/zevbio/WinBioDatabase/x.DAT\"\n"
                             "Format=\"00000000-0000-0000-0000-000000000000\"\n"
                             "InitialSize=dword:32\n");
    // Registering a database does not link it to a sensor; that takes a separate AddUnit.
    EXPECT_TRUE(SubKeys(Configurations()).empty());
}

TEST_F(StorageTest, AddDatabaseOfAListedDatabaseReports5004AndWritesNothing) {
    AddUnit(kUnit, kDevice);
    MakeKey(Configurations());
    // The service's list decides whether the database exists: the registry has no key for it, and
    // the call is refused all the same.
    ListDatabase(kDb, "/x.DAT");
    const std::string before = Snapshot();

    manager_.AddDatabase(kDb, kUnit);
    EXPECT_EQ(events_, Events{std::string("Error 5004 Database already exists: ") + kDbBraced});
    EXPECT_TRUE(manager_.Provided.empty());
    EXPECT_EQ(Dump(), before);
}

// A key may be left over for a database that the service does not list. Registration then succeeds
// and adds only what is missing, so the old path and size stay in force over the new ones.
TEST_F(StorageTest, AddDatabaseKeepsValuesOfAKeyTheServiceDoesNotList) {
    AddUnit(kUnit, kDevice);
    MakeKey(Configurations());
    const std::string key = DatabaseKeyPath(kDb);
    {
        RegistryKey existing;
        ASSERT_EQ(platform::OpenOrCreateKey(key, existing), RegistryStatus::Ok);
        existing.WriteString("FilePath", "kept");
        existing.WriteDWord("InitialSize", 64);
    }
    manager_.AddDatabase(kDb, kUnit);
    EXPECT_EQ(events_, Events{std::string("AddDatabase ") + kDbBraced + " 1"});
    RegistryKey written;
    ASSERT_EQ(platform::OpenKey(key, RegistryAccess::Read, written), RegistryStatus::Ok);
    EXPECT_EQ(written.ReadString("FilePath"), "kept");
    EXPECT_EQ(written.ReadDWord("InitialSize"), 64u);
    EXPECT_EQ(written.ReadDWord("AutoCreate"), 1u);
    // The two values from before and the six that were missing.
    EXPECT_EQ(written.ValueNames().size(), 8u);
}

TEST_F(StorageTest, AProviderTextTooLongForTheServiceIsRefused) {
    AddUnit(kUnit, kDevice);
    MakeKey(Configurations());
    // The slash makes 257 characters, one more than the 256 a WINBIO_STRING holds.
    manager_.FilePath = "/" + std::string(256, 'p');
    manager_.AddDatabase(kDb, kUnit);
    EXPECT_EQ(events_,
              Events{"Error 0 '" + manager_.FilePath + "' is too long for a WINBIO_STRING"});
    // Not even the parent key is left behind by the refused registration.
    EXPECT_FALSE(platform::KeyExists(kDatabasesKey));

    events_.clear();
    // Exactly 256 characters are accepted, so no room is kept for a terminating zero.
    manager_.FilePath = std::string(256, 'p');  // fills the string exactly
    manager_.AddDatabase(kDb, kUnit);
    EXPECT_EQ(events_, Events{std::string("AddDatabase ") + kDbBraced + " 1"});
}

// Each registration is one group of changes: on POSIX a transaction of the store, on Windows
// taken back by the registry's undo journal.
TEST_F(StorageTest, ARegistrationThatFailsOnTheWayLeavesNothing) {
    AddUnit(kUnit, kDevice);
    MakeKey(Configurations());
    const std::string before = Snapshot();
    // Raised after the manager has written everything, so only undoing the group can bring the
    // earlier state back.
    manager_.FailAtEnd = "failed at the end";
    manager_.AddDatabase(kDb, kUnit);
    manager_.AddUnit(kDb, kUnit);
    // Nothing landed, so nothing is announced.
    EXPECT_EQ(events_, (Events{"Error 0 failed at the end", "Error 0 failed at the end"}));
    EXPECT_EQ(Dump(), before);

    // Within a group of the caller's, the registration lands with the caller's group; a hold
    // keeps its events until then, and drops them with a group that does not land.
    manager_.FailAtEnd.clear();
    // The round without a commit comes first, since the one with a commit changes the registry
    // that both are compared with.
    for (const bool commit : {false, true}) {
        events_.clear();
        {
            // Declared before the group and so destroyed after it: when nothing is committed, the
            // changes are taken back first and the held events are dropped afterwards.
            TzevBiometrics_WinBio_Storage::TzevEventHold hold(manager_);
            platform::RegistryTransaction group(RegistryAccess::Write);
            manager_.AddDatabase(kDb, kUnit);
            manager_.AddUnit(kDb, kUnit);
            // Inside the open group its own changes can already be read, although they have not
            // landed.
            EXPECT_TRUE(platform::KeyExists(DatabaseKeyPath(kDb)));
            EXPECT_EQ(hold.Count(), 2u);
            EXPECT_TRUE(events_.empty());
            if (commit) {
                ASSERT_EQ(group.Commit(), RegistryStatus::Ok);
                // Called only after the commit has succeeded, so no event announces a change that
                // could still be lost.
                hold.Release();
            }
        }
        if (commit) {
            EXPECT_EQ(events_, (Events{std::string("AddDatabase ") + kDbBraced + " 1",
                                       std::string("AddUnit ") + kDbBraced + " 1"}));
            EXPECT_NE(Dump(), before);
        } else {
            EXPECT_TRUE(events_.empty());
            EXPECT_EQ(Dump(), before);
        }
    }
}

// Each event comes once its change has landed: a handler that raises reports through OnError
// and leaves the change in place; the raising ends with it.
TEST_F(StorageTest, AHandlerThatRaisesLeavesTheChangeInPlace) {
    AddUnit(kUnit, kDevice);
    // Needed for RemoveDatabase, which refuses unlisted databases. For the same reason the
    // AddDatabase case has to use the other id, as a listed one would end in 5004.
    ListDatabase(kDb, MakeFile("db.DAT"));
    const struct {
        const char* what;
        std::function<void()> setUp;
        std::function<void()> operation;
        Events events;
        std::function<bool()> landed;
    } cases[] = {
        {"AddDatabase",
         [] { MakeKey(Configurations()); },
         [this] { manager_.AddDatabase(kOtherDb, kUnit); },
         {std::string("AddDatabase {") + kOtherBare + "} 1"},
         [] { return platform::KeyExists(DatabaseKeyPath(kOtherDb)); }},
        {"AddUnit",
         [] { MakeKey(Configurations()); },
         [this] { manager_.AddUnit(kDb, kUnit); },
         {std::string("AddUnit ") + kDbBraced + " 1"},
         [] { return SubKeys(Configurations()) == std::vector<std::string>{"0"}; }},
        {"RemoveUnit",
         [] {
             // Two configurations but only one expected event: both are deleted before the first
             // event is raised, and the failing handler ends the events there, not the deletion.
             MakeConfiguration(Configurations() + "\\0", kDbBare);
             MakeConfiguration(Configurations() + "\\1", kDbBare);
         },
         [this] { manager_.RemoveUnit(kDb, kUnit); },
         {std::string("RemoveUnit ") + kDbBraced + " 1"},
         [] { return SubKeys(Configurations()).empty(); }},
        {"RemoveDatabase",
         [] {
             MakeConfiguration(Configurations() + "\\0", kDbBare);
             MakeKey(DatabaseKeyPath(kDb));
         },
         [this] { manager_.RemoveDatabase(kDb); },
         {std::string("RemoveDatabase ") + kDbBraced},
         [] {
             return SubKeys(Configurations()).empty() && !platform::KeyExists(DatabaseKeyPath(kDb));
         }},
    };
    const auto raise = [this](const std::string& aEvent) {
        // Records before raising, so the list shows that the handler was reached and how often.
        events_.push_back(aEvent);
        throw Exception("handler failed");
    };
    // Replaces the fixture's recording handlers. OnError keeps the original one and so records the
    // report that follows the failure.
    manager_.OnAddDatabase = [&](TObject*, const WINBIO_GUID& aId, std::int32_t aUnit) {
        raise("AddDatabase " + GuidToText(aId) + " " + std::to_string(aUnit));
    };
    manager_.OnAddUnit = [&](TObject*, const WINBIO_GUID& aId, std::int32_t aUnit) {
        raise("AddUnit " + GuidToText(aId) + " " + std::to_string(aUnit));
    };
    manager_.OnRemoveUnit = [&](TObject*, const WINBIO_GUID& aId, std::int32_t aUnit) {
        raise("RemoveUnit " + GuidToText(aId) + " " + std::to_string(aUnit));
    };
    manager_.OnRemoveDatabase = [&](TObject*, const WINBIO_GUID& aId) {
        raise("RemoveDatabase " + GuidToText(aId));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the keys of the preceding case. The spelling differs from the paths used
        // elsewhere, which does not matter for key names.
        platform::DeleteKeyTree("SYSTEM");
        c.setUp();
        events_.clear();
        c.operation();
        Events expected = c.events;
        // The handler's own text is passed on with code 0 after the event that raised it.
        expected.emplace_back("Error 0 handler failed");
        EXPECT_EQ(events_, expected);
        EXPECT_TRUE(c.landed());
    }
}

// The access test's probe key is made before the operation's group: a first operation that
// fails leaves it all the same.
TEST_F(StorageTest, AFirstOperationThatFailsStillLeavesTheProbeKey) {
    const std::function<void()> operations[] = {
        [this] { manager_.AddDatabase(kDb, kUnit); },   // listed already: 5004
        [this] { manager_.AddUnit(kDb, kUnit); },       // no unit: 5001
        [this] { manager_.RemoveDatabase(kOtherDb); },  // not listed: 5002
        [this] { manager_.RemoveUnit(kDb, kUnit); },    // no unit: 5001
    };
    ListDatabase(kDb, MakeFile("db.DAT"));
    for (const auto& operation : operations) {
        // Without this the probe key of the preceding operation would still be there and prove
        // nothing.
        platform::DeleteKeyTree("Software");
        events_.clear();
        operation();
        ASSERT_EQ(events_.size(), 1u);
        // The common beginning of 5001, 5002 and 5004. It rules out a code 0 failure, which would
        // mean that the operation ended for some other reason.
        EXPECT_EQ(events_[0].rfind("Error 500", 0), 0u) << events_[0];
        // The whole registry is compared, so the probe key must be the only thing that the failed
        // operation left.
        EXPECT_EQ(Dump(),
                  "[]\n[Software]\n[Software\\Tarvelo]\n[Software\\Tarvelo\\zevBiometrics]\n");
    }
}

// Removing a database

TEST_F(StorageTest, RemoveDatabaseOfAnUnlistedDatabaseReports5002AndDeletesNothing) {
    AddUnit(kUnit, kDevice);
    const std::string file = MakeFile("db.DAT");
    // The file belongs to another database in the list. The registry does hold a key and a
    // configuration for kDb, but these alone do not make it removable.
    ListDatabase(kOtherDb, file);
    MakeConfiguration(Configurations() + "\\0", kDbBare);
    MakeKey(DatabaseKeyPath(kDb));
    const std::string before = Snapshot();

    manager_.RemoveDatabase(kDb);
    EXPECT_EQ(events_, Events{std::string("Error 5002 Database not found: ") + kDbBraced});
    EXPECT_EQ(Dump(), before);
    EXPECT_TRUE(fs::exists(file));
}

// Unlike RemoveUnit, this takes no unit and goes through the devices of all listed units.
// Configuration 1 and the key of the other database must stay.
TEST_F(StorageTest, RemoveDatabaseDeletesFileConfigurationsOfEveryDeviceAndKey) {
    AddUnit(kUnit, kDevice);
    AddUnit(kOtherUnit, kOtherDevice);
    const std::string file = MakeFile("db.DAT");
    ListDatabase(kDb, file);
    // A subkey makes sure that the key is deleted with everything below it.
    MakeKey(DatabaseKeyPath(kDb) + "\\Sub");
    MakeKey(DatabaseKeyPath(kOtherDb));
    MakeConfiguration(Configurations() + "\\0", kDbBare);
    MakeConfiguration(Configurations() + "\\1", kOtherBare);
    MakeConfiguration(Configurations() + "\\2", kDbBare);
    MakeConfiguration(Configurations(kOtherDevice) + "\\0", kDbBare);

    manager_.RemoveDatabase(kDb);
    const std::string removed = std::string("RemoveDatabase ") + kDbBraced;
    // One event for each configuration deleted: 0 and 2 of the first device and 0 of the second.
    // There is none for the file or the key.
    EXPECT_EQ(events_, (Events{removed, removed, removed}));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(SubKeys(Configurations()), std::vector<std::string>{"1"});
    EXPECT_TRUE(SubKeys(Configurations(kOtherDevice)).empty());
    EXPECT_EQ(SubKeys(kDatabasesKey),
              std::vector<std::string>{"{" + std::string(kOtherBare) + "}"});
    // The manager still holds the description of the database it looked up, even after removing
    // it.
    EXPECT_EQ(GuidToText(manager_.Database().DatabaseId), kDbBraced);
}

TEST_F(StorageTest, RemoveDatabaseWithoutConfigurationsStillDeletesItsKey) {
    AddUnit(kUnit, kDevice);
    // The listed file does not exist. That is no error: the removal carries on to the registry
    // key.
    ListDatabase(kDb, testing::Utf8(registry_.Folder() / "missing.DAT"));
    MakeKey(Configurations());
    MakeKey(DatabaseKeyPath(kDb));

    manager_.RemoveDatabase(kDb);
    // Events are tied to configurations, so without one the database disappears unannounced, as
    // the next check shows.
    EXPECT_TRUE(events_.empty());
    EXPECT_FALSE(platform::KeyExists(DatabaseKeyPath(kDb)));
}

// When the registered file is missing, "SYSTEM32" in its path is replaced by "SYSNATIVE" and the
// file is tried there. Every occurrence is replaced, as the third row shows with two of them, but
// only in capitals: "System32" and "system32" stay as they are, so the file remains.
TEST_F(StorageTest, AMissingFileIsLookedForAgainThroughSysnative) {
    const struct {
        std::string registered;  // relative to the test's folder
        std::string present;
        bool deleted;
    } cases[] = {
        {"SYSTEM32/WinBioDatabase/x.DAT", "SYSTEM32/WinBioDatabase/x.DAT", true},
        {"SYSTEM32/WinBioDatabase/x.DAT", "SYSNATIVE/WinBioDatabase/x.DAT", true},
        {"SYSTEM32/SYSTEM32/x.DAT", "SYSNATIVE/SYSNATIVE/x.DAT", true},
        {"System32/WinBioDatabase/x.DAT", "SYSNATIVE/WinBioDatabase/x.DAT", false},
        {"system32/WinBioDatabase/x.DAT", "SYSNATIVE/WinBioDatabase/x.DAT", false},
    };
    AddUnit(kUnit, kDevice);
    for (const auto& c : cases) {
        // Clears files of earlier cases, so that only the file named by this case can be found
        // under the other folder.
        fs::remove_all(registry_.Folder() / "SYSNATIVE");
        const std::string present = MakeFile(c.present);
        // Empties the service's list before the database is listed again under a new path, so it
        // does not appear twice.
        state_->DatabaseCount = 0;
        ListDatabase(kDb, testing::Utf8(registry_.Folder() / c.registered));
        events_.clear();
        manager_.RemoveDatabase(kDb);
        // No configuration exists, hence no event, and a file found in neither place is not
        // reported either.
        EXPECT_TRUE(events_.empty());
        EXPECT_EQ(!fs::exists(present), c.deleted) << c.registered << " / " << c.present;
    }
}

// Finding databases

TEST_F(StorageTest, StorageExistsLooksUpTheOptionsDatabaseId) {
    ListDatabase(kDb, "/found.DAT");
    ListDatabase(kOtherDb, "/facial.DAT", WINBIO_TYPE_FACIAL_FEATURES);
    const struct {
        const char* id;
        bool exists;
    } cases[] = {
        {"", false},
        {"a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90", true},
        {kDbBraced, true},
        {kOtherBare, false},  // listed for another type only
        {"A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F9", false},
    };
    for (const auto& c : cases) {
        manager_.StorageOptions().SetDatabaseId(c.id);
        EXPECT_EQ(manager_.StorageExists(), c.exists) << c.id;
    }
    // Later look-ups that failed have not disturbed the description of the last database found.
    EXPECT_EQ(manager_.Database().GetFilePath(), "/found.DAT");
    // A list that the service cannot deliver looks the same to the caller as a database that is
    // not there: false, with no error event.
    state_->DatabaseStatus = WINBIO_E_DATABASE_CANT_OPEN;
    manager_.StorageOptions().SetDatabaseId(kDbBraced);
    EXPECT_FALSE(manager_.StorageExists());
    EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace zev
