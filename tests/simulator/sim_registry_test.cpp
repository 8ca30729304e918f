// The simulated service and the registry: the private databases registered there, the sensor
// configurations that open them to a private session, and the units' configurations keys. The
// keys are written here as the storage manager writes them, into a registry store of the test's
// own; the service runs in this process.
#include "simulator/sim_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zevBiometrics/platform/files.h>
#include <zevBiometrics/platform/registry.h>
#include <zevBiometrics/platform/text.h>
#include <zevBiometrics/platform/vcl.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Registry.h>
#include "simulator/sim_service.h"
#include "temp_registry.h"

namespace zev::sim {
namespace {

namespace fs = std::filesystem;
using platform::RegistryKey;
using platform::RegistryStatus;

// The same GUID in braces and bare: a database's registry key is named with braces, while a sensor
// configuration names the database without them. Both constants have to change together, or the
// configured cases stop matching the registered database.
constexpr const char* kDb = "{5E1F0A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B}";
constexpr const char* kDbBare = "5E1F0A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B";
constexpr const char* kOtherBare = "0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0";
constexpr const char* kNullFormat = "00000000-0000-0000-0000-000000000000";
// These two ids have to equal the device ids of the units the simulated service starts with,
// because the service tests look for configurations keys under exactly these names.
constexpr const char* kFacialDevice = "USB\\VID_2E5A&PID_0F1C&MI_00\\7&2A4C1D3E&0&0000";
constexpr const char* kFingerprintDevice = "USB\\VID_2E5A&PID_0B07\\5E1A3F9C7D21";

std::string ConfigurationsPath(const std::string& aDevice) {
    return Format(kConfigurationsKey, {aDevice});
}

// Opens the key if it is already there, so a test can call it again on a path that Configure wrote
// and change a single value. It returns a value and so cannot use ASSERT; after a failed open the
// test runs on with the key as it is.
RegistryKey WritableKey(const std::string& aPath) {
    RegistryKey key;
    EXPECT_EQ(platform::OpenOrCreateKey(aPath, key), RegistryStatus::Ok) << aPath;
    return key;
}

// A file that cannot be opened reads as an empty string, so a missing database file shows up in
// the parse that follows, not here.
std::string ReadFile(const fs::path& aPath) {
    std::ifstream in(aPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Copies the bytes as they lie in memory, with no reordering of fields, so GuidBytes has to keep
// the memory layout of GUID. FromGuid is the inverse as long as both types have the same size.
GUID ToGuid(const GuidBytes& aBytes) {
    GUID guid{};
    std::memcpy(&guid, aBytes.data(), sizeof guid);
    return guid;
}

GuidBytes FromGuid(const GUID& aGuid) {
    GuidBytes bytes{};
    std::memcpy(bytes.data(), &aGuid, bytes.size());
    return bytes;
}

// GoogleTest builds a new fixture object for each test, so registry_ is set up anew and keys
// written by one test are not seen by the next. The tests write keys through Register and
// Configure and then ask the service's reading code what it makes of them.
class SimRegistry : public ::testing::Test {
protected:
    // The values the storage manager writes for a database.
    RegistryKey Register(const std::string& aName, DWORD aFactor, const std::string& aFilePath) {
        // The name is used exactly as given, braces included or not, which lets a test register
        // under a name that should be refused. Registering the same name again rewrites the whole
        // set of values and so repairs a key that a test has spoiled.
        RegistryKey key = WritableKey(std::string(kDatabasesKey) + "\\" + aName);
        key.WriteDWord(kValueAttributes, WINBIO_DATABASE_TYPE_FILE);
        key.WriteDWord(kValueAutoCreate, 1);
        key.WriteDWord(kValueAutoName, 0);
        key.WriteDWord(kValueBiometricType, aFactor);
        key.WriteString(kValueConnectionString, "");
        key.WriteString(kValueFilePath, aFilePath);
        key.WriteString(kValueFormat, kNullFormat);
        key.WriteDWord(kValueInitialSize, 32);
        // Handed back still open, so that a test can overwrite or delete single values after the
        // complete set has been written.
        return key;
    }
    // A sensor configuration as the storage manager writes it.
    void Configure(const std::string& aDevice, const std::string& aNumber,
                   const std::string& aDatabaseId, const char* aIdName = kValueDatabaseId) {
        // The number is the name of the subkey, so two configurations of one device need different
        // numbers; the same number overwrites the earlier one. The value name of the id is a
        // parameter only for the case that spells it differently.
        RegistryKey key = WritableKey(ConfigurationsPath(aDevice) + "\\" + aNumber);
        key.WriteString(aIdName, aDatabaseId);
        key.WriteString(kValueEngineAdapterBinary, "EngineAdapter.DLL");
        key.WriteString(kValueSensorAdapterBinary, "WinBioSensorAdapter.DLL");
        key.WriteDWord(kValueSensorMode, 1);
        key.WriteString(kValueStorageAdapterBinary, "WinBioStorageAdapter.DLL");
        // Written last; the case of a configuration cut short before its last value deletes
        // exactly this one.
        key.WriteDWord(kValueSystemSensor, 0);
    }
    [[nodiscard]] fs::path Folder() const { return registry_.Folder(); }
    [[nodiscard]] std::string DataFolder() const { return zev::testing::Utf8(Folder() / "data"); }

    zev::testing::TempRegistry registry_;
};

// --- the registry as the service reads it --------------------------------------------------------

TEST_F(SimRegistry, ARegisteredDatabaseIsListedWithItsSchema) {
    RegistryKey key = Register(kDb, WINBIO_TYPE_FINGERPRINT, "/var/db/one.DAT");
    // These three values replace the defaults from Register, so a field that was merely left at a
    // default cannot pass for one that was read from the key.
    key.WriteDWord(kValueAttributes, 0x5);
    key.WriteString(kValueConnectionString, "server=here");
    key.WriteString(kValueFormat, kOtherBare);

    const auto databases = RegistryDatabaseSource(DataFolder()).Databases();
    ASSERT_EQ(databases.size(), 1u);
    const DatabaseInfo& info = databases[0];
    EXPECT_EQ(GuidText(info.id), kDb);
    EXPECT_EQ(info.factor, WINBIO_TYPE_FINGERPRINT);
    EXPECT_EQ(info.attributes, 0x5u);
    EXPECT_EQ(info.filePath, "/var/db/one.DAT");
    EXPECT_EQ(info.connectionString, "server=here");
    // ParseGuid takes the bare form here and the braced form elsewhere, so the format is compared
    // as bytes and its spelling in the registry does not matter.
    EXPECT_EQ(info.dataFormat, *ParseGuid(kOtherBare));
    EXPECT_TRUE(info.registered);
    EXPECT_TRUE(info.autoCreate);
    EXPECT_FALSE(info.system);
}

TEST_F(SimRegistry, KeysThatDoNotReadAsADatabaseAreLeftOut) {
    // Each case starts from a complete registration and breaks one thing. The first two are wrong
    // in the name alone, so their spoil step does nothing.
    const struct {
        const char* what;
        std::string name;
        std::function<void(RegistryKey&)> spoil;
    } cases[] = {
        {"bare name", kDbBare, [](RegistryKey&) {}},
        {"not a GUID", "{not-a-guid}", [](RegistryKey&) {}},
        {"no factor", "{00000000-0000-0000-0000-000000000001}",
         [](RegistryKey& key) { key.DeleteValue(kValueBiometricType); }},
        {"factor as text", "{00000000-0000-0000-0000-000000000002}",
         [](RegistryKey& key) { key.WriteString(kValueBiometricType, "8"); }},
        {"factor 0", "{00000000-0000-0000-0000-000000000003}",
         [](RegistryKey& key) { key.WriteDWord(kValueBiometricType, 0); }},
        {"file path as a number", "{00000000-0000-0000-0000-000000000004}",
         [](RegistryKey& key) { key.WriteDWord(kValueFilePath, 1); }},
    };
    // All spoiled keys stay in the store together under different names, so a single listing at
    // the end checks every one of them.
    for (const auto& c : cases) {
        RegistryKey key = Register(c.name, WINBIO_TYPE_FINGERPRINT, "/var/db/x.DAT");
        c.spoil(key);
    }
    // Shares its GUID with the bare-name case. If a bare key name were accepted there would be two
    // entries, and if one bad key stopped the listing there would be none.
    Register(kDb, WINBIO_TYPE_FACIAL_FEATURES, "/var/db/good.DAT");

    const auto databases = RegistryDatabaseSource(DataFolder()).Databases();
    ASSERT_EQ(databases.size(), 1u);
    EXPECT_EQ(GuidText(databases[0].id), kDb);
}

// A registration cut short, at whichever value, is not used as if it were whole; without its
// FilePath it would name another file.
TEST_F(SimRegistry, ARegistrationCutShortIsLeftOut) {
    // The factor is not in this list because the previous test already covers a registration
    // without it.
    for (const char* value :
         {kValueAttributes, kValueAutoCreate, kValueAutoName, kValueConnectionString,
          kValueFilePath, kValueFormat, kValueInitialSize}) {
        // Also restores the value deleted in the previous pass, so exactly one value is missing
        // each time.
        RegistryKey key = Register(kDb, WINBIO_TYPE_FINGERPRINT, "/var/db/x.DAT");
        key.DeleteValue(value);
        EXPECT_TRUE(RegistryDatabaseSource(DataFolder()).Databases().empty()) << value;
    }
    // Complete again under the same name, the key is listed, which shows that the missing value
    // was the reason for the empty lists above.
    Register(kDb, WINBIO_TYPE_FINGERPRINT, "/var/db/x.DAT");
    EXPECT_EQ(RegistryDatabaseSource(DataFolder()).Databases().size(), 1u);
}

TEST_F(SimRegistry, AnEmptyFilePathNamesTheFileAfterTheDatabaseInTheDataFolder) {
    RegistryKey key = Register(kDb, WINBIO_TYPE_FINGERPRINT, "");
    // A zero here is a valid value and only switches creation off; the key is still listed, unlike
    // one from which the value is missing.
    key.WriteDWord(kValueAutoCreate, 0);
    const auto databases = RegistryDatabaseSource(DataFolder()).Databases();
    ASSERT_EQ(databases.size(), 1u);
    // The file name keeps the braces of the id, giving a name of the form {GUID}.DAT directly in
    // the data folder.
    EXPECT_EQ(databases[0].filePath, DataFolder() + platform::kPathSeparator + kDb + ".DAT");
    EXPECT_FALSE(databases[0].autoCreate);
}

TEST_F(SimRegistry, NoDatabasesKeyOrNoStoreListsNothing) {
    // On Windows the test's root key is not there either until something is written.
    EXPECT_TRUE(RegistryDatabaseSource(DataFolder()).Databases().empty());
#ifndef _WIN32
    // Points the registry at a store file that has not been made. The listing has to come back
    // empty, just as it does for a store without the databases key.
    zev::testing::TempRegistry::UseStore(zev::testing::Utf8(Folder() / "missing.db"));
    EXPECT_TRUE(RegistryDatabaseSource(DataFolder()).Databases().empty());
#endif
}

TEST_F(SimRegistry, AConfigurationNamesADatabaseByItsBareGuid) {
    const GuidBytes db = *ParseGuid(kDb);
    // Each write step builds the whole state for its case from nothing, and the flag says whether
    // the facial device then counts as configured for kDb.
    const struct {
        const char* what;
        std::function<void()> write;
        bool configured;
    } cases[] = {
        {"no configurations key", [] {}, false},
        {"bare id", [this] { Configure(kFacialDevice, "0", kDbBare); }, true},
        {"braced id", [this] { Configure(kFacialDevice, "0", kDb); }, false},
        {"another database", [this] { Configure(kFacialDevice, "0", kOtherBare); }, false},
        {"another device", [this] { Configure(kFingerprintDevice, "0", kDbBare); }, false},
        {"behind another configuration",
         [this] {
             // The first configuration names another database, so the search has to go on to
             // number 1 instead of settling on the first subkey.
             Configure(kFacialDevice, "0", kOtherBare);
             Configure(kFacialDevice, "1", kDbBare);
         },
         true},
        {"value name in another case",
         [this] { Configure(kFacialDevice, "0", kDbBare, "DATABASEID"); }, true},
        {"id as a number",
         [this] {
             // A complete configuration is written first and then its id is replaced by a number,
             // so the type of that value is the only thing wrong.
             Configure(kFacialDevice, "0", kDbBare);
             WritableKey(ConfigurationsPath(kFacialDevice) + "\\0").WriteDWord("DatabaseId", 1);
         },
         false},
        {"cut short after its id",
         [] {
             // The id alone is correct here, yet without the adapter and mode values the
             // configuration does not count.
             WritableKey(ConfigurationsPath(kFacialDevice) + "\\0")
                 .WriteString(kValueDatabaseId, kDbBare);
         },
         false},
        {"cut short before its last value",
         [this] {
             Configure(kFacialDevice, "0", kDbBare);
             WritableKey(ConfigurationsPath(kFacialDevice) + "\\0").DeleteValue(kValueSystemSensor);
         },
         false},
    };
    for (const auto& c : cases) {
        // Clears what the previous case wrote. Otherwise configuration 1 from the case with two
        // configurations would still name kDb and turn the later cases that expect false into
        // true.
        platform::DeleteKeyTree("System");
        c.write();
        EXPECT_EQ(DeviceConfiguredFor(kFacialDevice, db), c.configured) << c.what;
    }
}

TEST_F(SimRegistry, AConfigurationsKeyIsMadeOnlyWhereTheStoreCanBeWritten) {
    EXPECT_TRUE(EnsureConfigurationsKey(kFacialDevice));
    EXPECT_TRUE(platform::KeyExists(ConfigurationsPath(kFacialDevice)));
    // The second call finds the key already there and has to leave its subkeys alone, so a sensor
    // that is already configured keeps its configuration.
    Configure(kFacialDevice, "0", kDbBare);
    EXPECT_TRUE(EnsureConfigurationsKey(kFacialDevice));
    EXPECT_TRUE(platform::KeyExists(ConfigurationsPath(kFacialDevice) + "\\0"));

    // The fingerprint device has no key yet, so the call would have to write one. It reports
    // false, and the check after writes are allowed again shows that no key was left behind.
    registry_.DenyWrites();
    EXPECT_FALSE(EnsureConfigurationsKey(kFingerprintDevice));
    registry_.AllowWrites();
    EXPECT_FALSE(platform::KeyExists(ConfigurationsPath(kFingerprintDevice)));
}

#ifndef _WIN32
// Another process writing the store keeps the service from adding a key, not from finding one.
// (The system's registry has no such lock.)
TEST_F(SimRegistry, AStoreLockedForWritingIsStillRead) {
    // Made before the lock is taken, so that one device has a key to find and the other would need
    // a new one.
    EXPECT_TRUE(EnsureConfigurationsKey(kFacialDevice));
    std::promise<void> locked;
    std::promise<void> release;
    // The thread plays the other process. It signals only once its write transaction exists, and
    // the transaction ends when the lambda returns; the timed wait keeps the thread from holding
    // the store forever if no release comes.
    std::thread holder([&] {
        platform::RegistryTransaction group(platform::RegistryAccess::Write);
        locked.set_value();
        release.get_future().wait_for(std::chrono::seconds(30));
    });
    ASSERT_EQ(locked.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(EnsureConfigurationsKey(kFacialDevice));
    EXPECT_FALSE(EnsureConfigurationsKey(kFingerprintDevice));
    release.set_value();
    // Joining guarantees that the transaction has been destroyed before the next call tries to
    // write.
    holder.join();
    EXPECT_TRUE(EnsureConfigurationsKey(kFingerprintDevice));
}
#endif

// --- the service on the registry -----------------------------------------------------------------

class SimServiceRegistry : public SimRegistry {
protected:
    // The order matters: the script file has to exist before the service is built with its path,
    // and the service has to exist before UnitOf can ask it for units. The base fixture's registry
    // store is already in place, so the keys the service makes at its start go there.
    void SetUp() override {
        std::ofstream(Folder() / "idle.script").flush();
        ServiceOptions options;
        options.dataFolder = DataFolder();
        options.scriptPath = zev::testing::Utf8(Folder() / "idle.script");
        options.haveScript = true;
        service_ = std::make_unique<Service>(options);
        fingerprint_ = UnitOf(WINBIO_TYPE_FINGERPRINT);
    }
    void TearDown() override {
        // Each buffer the service handed out has to be back by now, so a test or helper that
        // forgets to call Free fails here and not where the buffer was obtained.
        EXPECT_EQ(service_->Memory().outstanding, 0u);
        service_.reset();
    }

    // The ASSERT leaves only this helper; after a failed script the calling test continues with
    // its next line.
    void Script(const std::string& aText) {
        std::string reply;
        ASSERT_EQ(service_->Execute(aText, reply), S_OK) << reply;
    }
    WINBIO_UNIT_ID UnitOf(WINBIO_BIOMETRIC_TYPE aFactor) {
        WINBIO_UNIT_SCHEMA* units = nullptr;
        SIZE_T count = 0;
        EXPECT_EQ(service_->EnumBiometricUnits(aFactor, &units, &count), S_OK);
        // Gives 0 unless the factor has exactly one unit. After a script has added a second facial
        // unit, for example, asking for the facial unit would give 0. The id is copied out before
        // the array is freed.
        const WINBIO_UNIT_ID id = count == 1 ? units[0].UnitId : 0;
        EXPECT_EQ(service_->Free(units), S_OK);
        return id;
    }
    // Braced ids of the databases of the factor, in the order listed.
    std::vector<std::string> Listed(WINBIO_BIOMETRIC_TYPE aFactor) {
        WINBIO_STORAGE_SCHEMA* schemas = nullptr;
        SIZE_T count = 0;
        EXPECT_EQ(service_->EnumDatabases(aFactor, &schemas, &count), S_OK);
        std::vector<std::string> ids;
        for (SIZE_T i = 0; i < count; ++i) {
            // Copied into strings, so the result stays valid after the schemas are freed below.
            ids.push_back(GuidText(FromGuid(schemas[i].DatabaseId)));
        }
        EXPECT_EQ(service_->Free(schemas), S_OK);
        return ids;
    }
    // A private pool of the fingerprint unit (the only factor that has them), or of aFactor's
    // unit.
    HRESULT OpenPrivate(const char* aDatabase, WINBIO_SESSION_HANDLE& aHandle,
                        WINBIO_BIOMETRIC_TYPE aFactor = WINBIO_TYPE_FINGERPRINT) {
        const GUID db = ToGuid(*ParseGuid(aDatabase));
        const WINBIO_UNIT_ID unit = UnitOf(aFactor);
        // Cleared first, so that after a refused open the caller can check that no handle was
        // given out.
        aHandle = 0;
        return service_->OpenSession(false, aFactor, WINBIO_POOL_PRIVATE, WINBIO_FLAG_BASIC, &unit,
                                     1, &db, WINBIO_ASYNC_NOTIFY_NONE, nullptr, nullptr, 0,
                                     &aHandle);
    }
    // Enrolls a new template from one good sample; its GUID in braced form.
    std::string EnrollOne(WINBIO_SESSION_HANDLE aHandle) {
        // One capture is set as enough, so the single EnrollCapture below completes the template
        // with S_OK and does not ask for more data. The sample has to be queued before the
        // capture, which runs synchronously on this thread.
        Script("CAPTURES 1\nSAMPLE SELF");
        EXPECT_EQ(service_->EnrollBegin(aHandle, WINBIO_ANSI_381_POS_RH_INDEX_FINGER, fingerprint_),
                  S_OK);
        WINBIO_REJECT_DETAIL reject = 0;
        EXPECT_EQ(service_->EnrollCapture(aHandle, &reject), S_OK);
        WINBIO_IDENTITY identity{};
        BOOLEAN isNew = 0;
        EXPECT_EQ(service_->EnrollCommit(aHandle, &identity, &isNew), S_OK);
        // In a private database a new template is identified by a GUID, and the union member read
        // in the next line is only meaningful for that type.
        EXPECT_EQ(identity.Type, WINBIO_ID_TYPE_GUID);
        return GuidText(FromGuid(identity.Value.TemplateGuid));
    }
    HRESULT IdentifySample(WINBIO_SESSION_HANDLE aHandle, const std::string& aWho,
                           std::string& aIdentified) {
        Script("SAMPLE " + aWho);
        WINBIO_UNIT_ID unit = 0;
        WINBIO_IDENTITY identity{};
        WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
        WINBIO_REJECT_DETAIL reject = 0;
        const HRESULT status = service_->Identify(aHandle, &unit, &identity, &subFactor, &reject);
        // The GUID is read only when the identity says it holds one; after a failed identification
        // the caller gets an empty string and not leftover text from an earlier call.
        aIdentified = identity.Type == WINBIO_ID_TYPE_GUID
                          ? GuidText(FromGuid(identity.Value.TemplateGuid))
                          : std::string();
        return status;
    }

    std::unique_ptr<Service> service_;
    WINBIO_UNIT_ID fingerprint_ = 0;
};

TEST_F(SimServiceRegistry, EachUnitHasItsConfigurationsKeyFromTheStart) {
    EXPECT_TRUE(platform::KeyExists(ConfigurationsPath(kFacialDevice)));
    EXPECT_TRUE(platform::KeyExists(ConfigurationsPath(kFingerprintDevice)));
    // The C++ escapes leave single backslashes in the script, so the service sees the same id that
    // ConfigurationsPath is given below. A unit added while the service runs gets its key at once.
    Script("UNIT ADD FACIAL USB\\VID_1234&PID_0001\\1");
    EXPECT_TRUE(platform::KeyExists(ConfigurationsPath("USB\\VID_1234&PID_0001\\1")));

    // With the whole tree gone, RESET has to make the keys again for the units it brings back.
    platform::DeleteKeyTree("System");
    Script("RESET");
    EXPECT_TRUE(platform::KeyExists(ConfigurationsPath(kFacialDevice)));
}

TEST_F(SimServiceRegistry, EnumDatabasesListsTheRegisteredDatabasesOfTheFactor) {
    const std::string file = zev::testing::Utf8(Folder() / "private" / "db.DAT");
    Register(kDb, WINBIO_TYPE_FACIAL_FEATURES, file);
    // Registered for the other factor, so it must not appear in the facial listing.
    Register(std::string("{") + kOtherBare + "}", WINBIO_TYPE_FINGERPRINT, "/var/db/other.DAT");

    const auto facial = Listed(WINBIO_TYPE_FACIAL_FEATURES);
    ASSERT_EQ(facial.size(), 2u);
    // The system database comes first and the registered ones follow it, which is why the checks
    // below look at index 1.
    EXPECT_EQ(facial[0],
              GuidText(DatabaseCatalogue::SystemDatabaseId(WINBIO_TYPE_FACIAL_FEATURES)));
    EXPECT_EQ(facial[1], kDb);

    WINBIO_STORAGE_SCHEMA* schemas = nullptr;
    SIZE_T count = 0;
    ASSERT_EQ(service_->EnumDatabases(WINBIO_TYPE_FACIAL_FEATURES, &schemas, &count), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(schemas[1].BiometricFactor, WINBIO_TYPE_FACIAL_FEATURES);
    EXPECT_EQ(schemas[1].Attributes, WINBIO_DATABASE_TYPE_FILE);
    EXPECT_EQ(schemas[1].DataFormat, GUID{});
    EXPECT_EQ(platform::Utf16ToUtf8(schemas[1].FilePath), file);
    EXPECT_EQ(service_->Free(schemas), S_OK);

    // Removing the key takes effect at the next listing, with no restart of the service; the one
    // entry left is the system database.
    platform::DeleteKeyTree(std::string(kDatabasesKey) + "\\" + kDb);
    EXPECT_EQ(Listed(WINBIO_TYPE_FACIAL_FEATURES).size(), 1u);
}

TEST_F(SimServiceRegistry,
       APrivateSessionNeedsARegisteredDatabaseThatAConfigurationOfItsUnitNames) {
    const fs::path path = Folder() / "private" / "db.DAT";
    const std::string file = zev::testing::Utf8(path);
    // The cases build on each other and nothing is cleared between them. By the last one the
    // database is registered, configuration 0 of the fingerprint unit names another database, and
    // configuration 1 names this one.
    const struct {
        const char* what;
        std::function<void()> prepare;
        HRESULT status;
    } cases[] = {
        {"not registered", [] {}, WINBIO_E_DATABASE_CANT_FIND},
        {"no configuration", [&] { Register(kDb, WINBIO_TYPE_FINGERPRINT, file); },
         WINBIO_E_CONFIGURATION_FAILURE},
        {"configured for another device", [&] { Configure(kFacialDevice, "0", kDbBare); },
         WINBIO_E_CONFIGURATION_FAILURE},
        {"configured for another database", [&] { Configure(kFingerprintDevice, "0", kOtherBare); },
         WINBIO_E_CONFIGURATION_FAILURE},
        {"configured", [&] { Configure(kFingerprintDevice, "1", kDbBare); }, S_OK},
    };
    for (const auto& c : cases) {
        c.prepare();
        WINBIO_SESSION_HANDLE handle = 0;
        EXPECT_EQ(OpenPrivate(kDb, handle), c.status) << c.what;
        // A handle is given out exactly when the open succeeds.
        EXPECT_EQ(handle != 0, c.status == S_OK) << c.what;
        if (handle != 0) {
            EXPECT_EQ(service_->CloseSession(handle), S_OK);
        }
    }
    // Only the configured open created the file, and its folder with it.
    EXPECT_TRUE(fs::exists(path));

    // A facial database may be registered and configured, but no private pool opens on it.
    Register(std::string("{") + kOtherBare + "}", WINBIO_TYPE_FACIAL_FEATURES,
             zev::testing::Utf8(Folder() / "private" / "facial.DAT"));
    // Number 0 of the facial device already names kDb from the loop above, so this configuration
    // takes the next number.
    Configure(kFacialDevice, "1", kOtherBare);
    WINBIO_SESSION_HANDLE handle = 0;
    const std::string other = std::string("{") + kOtherBare + "}";
    EXPECT_EQ(OpenPrivate(other.c_str(), handle, WINBIO_TYPE_FACIAL_FEATURES),
              WINBIO_E_UNSUPPORTED_POOL_TYPE);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(Listed(WINBIO_TYPE_FACIAL_FEATURES).back(), other);
}

TEST_F(SimServiceRegistry, TemplatesOfARegisteredDatabaseLiveInItsFile) {
    // Neither of the two folders exists yet; opening the session has to create both before it can
    // make the file.
    const fs::path file = Folder() / "not" / "yet" / "db.DAT";
    Register(kDb, WINBIO_TYPE_FINGERPRINT, zev::testing::Utf8(file));
    Configure(kFingerprintDevice, "0", kDbBare);
    WINBIO_SESSION_HANDLE handle = 0;
    ASSERT_EQ(OpenPrivate(kDb, handle), S_OK);
    const std::string enrolled = EnrollOne(handle);

    DatabaseInfo info;
    info.id = *ParseGuid(kDb);
    info.factor = WINBIO_TYPE_FINGERPRINT;
    std::vector<TemplateRecord> templates;
    // The file is parsed while the session is still open, so the commit must already have written
    // the template to disk by the time it returned.
    ASSERT_EQ(ParseDatabase(ReadFile(file), info, templates), S_OK);
    ASSERT_EQ(templates.size(), 1u);
    EXPECT_EQ(IdentityText(templates[0].identity), enrolled);

    std::string identified;
    // The sample names the template by its GUID. A SELF sample does not match it in the next
    // check, although SELF was the sample shown during enrollment.
    EXPECT_EQ(IdentifySample(handle, enrolled, identified), S_OK);
    EXPECT_EQ(identified, enrolled);
    // The private database holds only what was enrolled into it.
    EXPECT_EQ(IdentifySample(handle, "SELF", identified), WINBIO_E_UNKNOWN_ID);
    EXPECT_EQ(service_->CloseSession(handle), S_OK);
}

TEST_F(SimServiceRegistry, ADatabaseRegisteredAnewStartsFromWhatItsFileHolds) {
    const fs::path file = Folder() / "private" / "db.DAT";
    Register(kDb, WINBIO_TYPE_FINGERPRINT, zev::testing::Utf8(file));
    Configure(kFingerprintDevice, "0", kDbBare);
    WINBIO_SESSION_HANDLE handle = 0;
    ASSERT_EQ(OpenPrivate(kDb, handle), S_OK);
    const std::string enrolled = EnrollOne(handle);

    // Removed as the storage manager removes it: the file and the key.
    fs::remove(file);
    platform::DeleteKeyTree(std::string(kDatabasesKey) + "\\" + kDb);
    std::string identified;
    // The session opened earlier has no database left, so its next request fails, but the session
    // itself can still be closed normally.
    EXPECT_EQ(IdentifySample(handle, enrolled, identified), WINBIO_E_DATABASE_CANT_FIND);
    EXPECT_EQ(service_->CloseSession(handle), S_OK);
    EXPECT_EQ(OpenPrivate(kDb, handle), WINBIO_E_DATABASE_CANT_FIND);

    // Same id and same path as before. The sensor configuration was not removed, so registering
    // the database is enough for the session to open again.
    Register(kDb, WINBIO_TYPE_FINGERPRINT, zev::testing::Utf8(file));
    ASSERT_EQ(OpenPrivate(kDb, handle), S_OK);
    // The old template must not survive in the service's memory: the new registration starts with
    // a new file that holds no templates.
    EXPECT_EQ(IdentifySample(handle, enrolled, identified), WINBIO_E_UNKNOWN_ID);
    EXPECT_EQ(service_->CloseSession(handle), S_OK);
}

TEST_F(SimServiceRegistry, AMissingFileThatMayNotBeCreatedIsNotFound) {
    RegistryKey key =
        Register(kDb, WINBIO_TYPE_FINGERPRINT, zev::testing::Utf8(Folder() / "db.DAT"));
    // The file would lie directly in the test's own folder, which exists, so this value is the
    // only thing that keeps it from being created.
    key.WriteDWord(kValueAutoCreate, 0);
    Configure(kFingerprintDevice, "0", kDbBare);
    WINBIO_SESSION_HANDLE handle = 0;
    EXPECT_EQ(OpenPrivate(kDb, handle), WINBIO_E_DATABASE_CANT_FIND);
    EXPECT_FALSE(fs::exists(Folder() / "db.DAT"));
}

}  // namespace
}  // namespace zev::sim
