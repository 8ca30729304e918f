/*
 * Registers and removes biometric databases, and the sensor configurations that point at them, in
 * the registry. The four public changes run through Guarded, which checks access, opens a registry
 * transaction, runs the matching Do method and decides whether to commit. A step that succeeds
 * hands its event to Announce, which queues it while a TzevEventHold is active, so handlers run
 * after the commit. Databases and units are looked up through SharedWinBioDLL, while
 * configurations are found by scanning a device's numbered subkeys. Exceptions derived from
 * std::exception go to DoException instead of the caller.
 */
#include <zevBiometrics/storage/zevBiometrics_WinBio_Storage.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <typeinfo>
#include <utility>
#include <vector>

#include <zevBiometrics/common/zevBiometrics_Utils.h>
#include <zevBiometrics/platform/files.h>
#include <zevBiometrics/platform/registry.h>
#include <zevBiometrics/platform/text.h>
#include <zevBiometrics/platform/vcl.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio.h>

namespace zev {

namespace {

using platform::RegistryAccess;
using platform::RegistryKey;
using platform::RegistryStatus;

constexpr const char* kNullGuidText = "{00000000-0000-0000-0000-000000000000}";
constexpr DWORD kInitialSize = 32;

// A configuration name read as a whole decimal number (an optional sign, then digits, within
// 64 bits); nothing for any other name. New numbers are written with the same width, so every
// configuration the manager writes is one its scan reads.
std::optional<std::int64_t> ConfigurationNumber(const std::string& aName) {
    const char* first = aName.data();
    const char* last = first + aName.size();
    // Points past one leading sign. For a lone "-" this equals last, so the name is refused below.
    const char* digits = first != last && (*first == '+' || *first == '-') ? first + 1 : first;
    // One sign at most: from_chars would take the "-5" of "+-5".
    if (digits == last || *digits < '0' || *digits > '9') {
        return std::nullopt;
    }
    // from_chars accepts a minus but no plus, so the plus is skipped: "+7" gives 7 and "-7" gives
    // -7.
    if (*first == '+') {
        ++first;
    }
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(first, last, number);
    // The number has to use up the whole name, which refuses "12a"; a value beyond 64 bits arrives
    // here as an error.
    if (error != std::errc() || end != last) {
        return std::nullopt;
    }
    return number;
}

// Name is kept beside Number because paths need the exact spelling: "007" and "7" both read as 7.
struct TzevNumberedConfiguration {
    std::string Name;
    std::int64_t Number;
};

// The configurations the scan visits: the subkeys as the registry lists them, once, up to the
// first name that is not a whole number.
std::vector<TzevNumberedConfiguration> ScanConfigurations(const std::string& aConfigurationsKey) {
    std::vector<TzevNumberedConfiguration> visited;
    RegistryKey key;
    if (platform::OpenKey(aConfigurationsKey, RegistryAccess::Read, key) != RegistryStatus::Ok) {
        return visited;
    }
    for (std::string& name : key.SubKeyNames()) {
        const std::optional<std::int64_t> number = ConfigurationNumber(name);
        // With subkeys listed as 0, 1, Backup, 2 the result is 0 and 1. Deletion and the choice of
        // the next number both work on this shortened list.
        if (!number) {
            break;
        }
        visited.push_back({std::move(name), *number});
    }
    return visited;
}

// Only the presence of the name counts: an existing value stays even when its text differs from
// aText.
void WriteStringIfMissing(RegistryKey& aKey, const char* aName, const std::string& aText) {
    if (!aKey.ValueExists(aName)) {
        aKey.WriteString(aName, aText);
    }
}

void WriteDWordIfMissing(RegistryKey& aKey, const char* aName, DWORD aValue) {
    if (!aKey.ValueExists(aName)) {
        aKey.WriteDWord(aName, aValue);
    }
}

// A provider's text for a WINBIO_STRING; refused rather than cut, since a cut path would name
// another file.
void FillWinBioString(WINBIO_STRING& aValue, const std::string& aText) {
    // The length is measured in UTF-16 units, as the array holds them, not in UTF-8 bytes: "é" is
    // two bytes but one unit.
    if (platform::Utf8ToUtf16(aText).size() > std::size(aValue)) {
        throw Exception(Format(kTextTooLong, {aText}));
    }
    TextToWinBioString(aValue, aText);
}

// Reads the configuration aPath and tells whether it names aDatabaseId; a configuration that
// cannot be opened names nothing.
bool ConfigurationNames(const std::string& aPath, const WINBIO_GUID& aDatabaseId) {
    TzevWinBio_SensorKey sensorKey;
    {
        // The inner scope ends the use of the key before the caller goes on to delete the same
        // path.
        RegistryKey key;
        if (platform::OpenKey(aPath, RegistryAccess::Read, key) != RegistryStatus::Ok) {
            return false;
        }
        // Read raises for a value of the wrong type or a malformed DatabaseId; that ends the
        // caller's whole loop, not just this configuration.
        sensorKey.Read(key);
    }
    // Both sides are GUIDs turned into text by GuidToText, so the spelling of the stored value,
    // such as its letter case, does not matter.
    return sensorKey.DatabaseIdText() == GuidToText(aDatabaseId);
}

// A failure raises and so stops the loop in DeleteConfigurationsNaming; the configurations after
// this one are then not looked at.
void DeleteConfiguration(const std::string& aPath) {
    if (platform::DeleteKeyTree(aPath) != RegistryStatus::Ok) {
        throw ERegistryException(Format(kDeleteKeyFailed, {aPath}));
    }
}

// Deletes every configuration of the device that names aDatabaseId, in scan order, calling
// aDeleted after each deletion; a device without a configurations key has none.
void DeleteConfigurationsNaming(const std::string& aDeviceInstanceId,
                                const WINBIO_GUID& aDatabaseId,
                                const std::function<void()>& aDeleted) {
    const std::string configurations = ConfigurationsKeyPath(aDeviceInstanceId);
    if (!platform::KeyExists(configurations)) {
        return;
    }
    // The scan is a finished list before the first deletion, so removing subkeys cannot shift the
    // walk.
    for (const TzevNumberedConfiguration& entry : ScanConfigurations(configurations)) {
        const std::string path = configurations + "\\" + entry.Name;
        if (ConfigurationNames(path, aDatabaseId)) {
            DeleteConfiguration(path);
            aDeleted();
        }
    }
}

}  // namespace

// Tests by opening or creating the probe key, so a true answer leaves that key in the registry.
// Busy and Failed raise the registry's own error because they do not settle whether writing is
// allowed; the remaining statuses answer false.
bool RegistryIsWritable() {
    RegistryKey key;
    switch (platform::OpenOrCreateKey(kRegistryProbeKey, key)) {
        case RegistryStatus::Ok:
            return true;
        case RegistryStatus::Busy:
        case RegistryStatus::Failed:
            throw ERegistryException(platform::RegistryLastError());
        default:
            return false;
    }
}

std::string ConfigurationsKeyPath(const std::string& aDeviceInstanceId) {
    return Format(kConfigurationsKey, {aDeviceInstanceId});
}

std::string DatabaseKeyPath(const WINBIO_GUID& aDatabaseId) {
    return std::string(kDatabasesKey) + "\\" + GuidToText(aDatabaseId);
}

// TzevBiometrics_WinBio_Storage_Base

TzevBiometrics_WinBio_Storage_Base::TzevBiometrics_WinBio_Storage_Base(TComponent* aOwner)
    : TzevBiometrics_Component(aOwner) {}

TzevBiometrics_WinBio_Storage_Base::~TzevBiometrics_WinBio_Storage_Base() = default;

void TzevBiometrics_WinBio_Storage_Base::DoAddDatabaseEvent(const WINBIO_GUID& aDatabaseId,
                                                            std::int32_t aUnitId) {
    if (OnAddDatabase) {
        OnAddDatabase(this, aDatabaseId, aUnitId);
    }
}

void TzevBiometrics_WinBio_Storage_Base::DoRemoveDatabaseEvent(const WINBIO_GUID& aDatabaseId) {
    if (OnRemoveDatabase) {
        OnRemoveDatabase(this, aDatabaseId);
    }
}

void TzevBiometrics_WinBio_Storage_Base::DoAddUnitEvent(const WINBIO_GUID& aDatabaseId,
                                                        std::int32_t aUnitId) {
    if (OnAddUnit) {
        OnAddUnit(this, aDatabaseId, aUnitId);
    }
}

void TzevBiometrics_WinBio_Storage_Base::DoRemoveUnitEvent(const WINBIO_GUID& aDatabaseId,
                                                           std::int32_t aUnitId) {
    if (OnRemoveUnit) {
        OnRemoveUnit(this, aDatabaseId, aUnitId);
    }
}

// Without an OnError handler the error is dropped here.
void TzevBiometrics_WinBio_Storage_Base::DoException(const std::exception& E) {
    if (!OnError) {
        return;
    }
    std::int32_t code = 0;
    // The match is on the exact type: a class derived from TzevBiometricsException is reported
    // with code 0, like other exceptions. The exact match is also what makes the static_cast
    // valid.
    if (typeid(E) == typeid(TzevBiometricsException)) {
        code = static_cast<const TzevBiometricsException&>(E).Code();
    }
    OnError(this, E.what(), code);
}

// TzevBiometrics_WinBio_Storage

TzevBiometrics_WinBio_Storage::TzevBiometrics_WinBio_Storage(TComponent* aOwner)
    : TzevBiometrics_WinBio_Storage_Base(aOwner) {}

TzevBiometrics_WinBio_Storage::~TzevBiometrics_WinBio_Storage() = default;

// Remembers the length of the queue, so the hold owns just the events added from here on. With two
// events already queued FFirst is 2 and Count starts at 0.
TzevBiometrics_WinBio_Storage::TzevEventHold::TzevEventHold(TzevBiometrics_WinBio_Storage& aManager)
    : FManager(aManager), FFirst(aManager.FHeldEvents.size()) {
    ++FManager.FHolds;
}

// Without a Release the hold drops its own events and leaves those of an outer hold: with FFirst 2
// and five queued, the last three go. This relies on holds ending in the reverse order of their
// creation.
TzevBiometrics_WinBio_Storage::TzevEventHold::~TzevEventHold() {
    if (!FReleased) {
        --FManager.FHolds;
        FManager.FHeldEvents.resize(FFirst);
    }
}

std::size_t TzevBiometrics_WinBio_Storage::TzevEventHold::Count() const noexcept {
    return FManager.FHeldEvents.size() - FFirst;
}

void TzevBiometrics_WinBio_Storage::TzevEventHold::Release() {
    if (FReleased) {
        return;
    }
    // Set before a handler can run, so the destructor neither lowers FHolds a second time nor
    // resizes the queue, even when an exception leaves this method.
    FReleased = true;
    // A nested hold leaves its events in the queue. They run when the outermost hold is released,
    // and are dropped if an outer hold ends without Release.
    if (--FManager.FHolds > 0) {
        return;  // the outer hold's now
    }
    // The queue is taken over and emptied before the first handler runs. FHolds is zero by now, so
    // a handler may start another operation, and its hold then begins with an empty queue.
    const std::vector<std::function<void()>> events = std::move(FManager.FHeldEvents);
    FManager.FHeldEvents.clear();
    try {
        // A handler that raises ends the round: the events after it are not raised, and the error
        // goes to DoException.
        for (const auto& event : events) {
            event();
        }
    } catch (const std::exception& E) {
        FManager.DoException(E);
    }
}

// Runs the event at once when no hold is active, otherwise queues it in order of arrival. A queued
// event may run after the method that announced it has returned, so it must capture by value.
void TzevBiometrics_WinBio_Storage::Announce(std::function<void()> aEvent) {
    if (FHolds == 0) {
        aEvent();
        return;
    }
    FHeldEvents.push_back(std::move(aEvent));
}

// Runs aBody as one registry group. aKeepDone decides what happens when aBody raises: with false,
// as the two additions use it, nothing is committed; with true, as the two removals use it, the
// steps finished before the exception are committed.
template <class TBody>
void TzevBiometrics_WinBio_Storage::Guarded(TBody&& aBody, bool aKeepDone) {
    try {
        // Before the group: the probe key lands on its own, and stays whatever becomes of the
        // group. A store that cannot be locked fails here.
        CheckRegistryAccess();
    } catch (const std::exception& E) {
        DoException(E);
        return;
    }
    // Created before the group and therefore alive after it. If nothing lands, its destructor
    // drops the queued events, so no handler hears of a change that was not committed.
    TzevEventHold events(*this);
    // The exception is stored instead of reported at once, so that DoException, and with it
    // OnError, runs after the group has ended.
    std::exception_ptr failure;
    bool landed = false;
    {
        platform::RegistryTransaction group(RegistryAccess::Write);
        try {
            std::forward<TBody>(aBody)();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure == nullptr || aKeepDone) {
            landed = group.Commit() == RegistryStatus::Ok;
            // An error from aBody takes precedence: a commit that fails after it is not reported
            // separately.
            if (!landed && failure == nullptr) {
                failure =
                    std::make_exception_ptr(ERegistryException(platform::RegistryLastError()));
            }
        }
    }
    // The group has ended: a handler sees the registry as others do.
    if (landed) {
        // With aKeepDone a removal that failed halfway still raises the events of its committed
        // steps here, before its error is reported below.
        events.Release();
    }
    if (failure != nullptr) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& E) {
            DoException(E);
        }
    }
}

void TzevBiometrics_WinBio_Storage::AddDatabase(const WINBIO_GUID& aDatabaseId,
                                                std::int32_t aUnitId) {
    Guarded([&] { DoWriteDatabase(aDatabaseId, aUnitId); }, false);
}

void TzevBiometrics_WinBio_Storage::RemoveDatabase(const WINBIO_GUID& aDatabaseId) {
    Guarded([&] { DoDeleteDatabase(aDatabaseId); }, true);
}

void TzevBiometrics_WinBio_Storage::AddUnit(const WINBIO_GUID& aDatabaseId, std::int32_t aUnitId) {
    Guarded([&] { DoWriteUnitConfiguration(aDatabaseId, aUnitId); }, false);
}

void TzevBiometrics_WinBio_Storage::RemoveUnit(const WINBIO_GUID& aDatabaseId,
                                               std::int32_t aUnitId) {
    Guarded([&] { DoDeleteUnitConfigurations(aDatabaseId, aUnitId); }, true);
}

// Only reads, so it needs neither Guarded nor write access. False covers both an absent database
// and a failed enumeration, and a hit also updates FDatabase.
bool TzevBiometrics_WinBio_Storage::StorageExists() {
    try {
        return DoFindDatabase(FStorageOptions.DatabaseId());
    } catch (const std::exception& E) {
        DoException(E);
        return false;
    }
}

void TzevBiometrics_WinBio_Storage::CheckRegistryAccess() {
    if (!RegistryIsWritable()) {
        throw TzevBiometricsException(kRegistryNotWritable, kErrRegistryNotWritable);
    }
}

bool TzevBiometrics_WinBio_Storage::DoFindDatabaseById(const WINBIO_GUID& aDatabaseId) {
    return DoFindDatabase(GuidToText(aDatabaseId));
}

// Compares exact text, case and braces included, so aDatabaseId must have the form GetDatabaseId
// returns. A match is copied to FDatabase, from which DoDeleteDatabase takes the file path; a miss
// leaves the earlier content of FDatabase in place.
bool TzevBiometrics_WinBio_Storage::DoFindDatabase(const std::string& aDatabaseId) {
    WinBioPtr<WINBIO_STORAGE_SCHEMA> schemas;
    SIZE_T count = 0;
    const HRESULT status = SharedWinBioDLL().EnumDatabases(FBiometricType, schemas.put(), &count);
    // A failed enumeration counts as not found: DoDeleteDatabase then raises, while
    // DoWriteDatabase goes on.
    if (status != S_OK || !schemas) {
        return false;
    }
    for (SIZE_T i = 0; i < count; ++i) {
        if (schemas[i].GetDatabaseId() == aDatabaseId) {
            FDatabase = schemas[i];
            return true;
        }
    }
    return false;
}

// Has three outcomes besides a hit: a failed enumeration or an unlisted unit leaves the text
// empty, which callers take as nothing to do, while an enumeration that succeeds without listing a
// sensor raises. The text is cleared first, so an old value cannot pass for a hit.
void TzevBiometrics_WinBio_Storage::DoGetDeviceInstanceId(std::int32_t aUnitId,
                                                          std::string& aDeviceInstanceId) {
    aDeviceInstanceId.clear();
    WinBioPtr<WINBIO_UNIT_SCHEMA> units;
    SIZE_T count = 0;
    const HRESULT status =
        SharedWinBioDLL().EnumBiometricUnits(FBiometricType, units.put(), &count);
    if (status != S_OK) {
        return;
    }
    if (!units || count == 0) {
        throw TzevBiometricsException(kSensorNotFound, kErrStorageSensorNotFound);
    }
    // No early stop: with duplicate ids the last one wins.
    for (SIZE_T i = 0; i < count; ++i) {
        // The unit id travels as the signed number the storage manager's callers hold.
        if (units[i].UnitId == static_cast<WINBIO_UNIT_ID>(aUnitId)) {
            aDeviceInstanceId = UnitDeviceInstanceIdText(units[i]);
        }
    }
}

// Unlike DoGetDeviceInstanceId this does not raise when there are no units; the list is just
// empty.
void TzevBiometrics_WinBio_Storage::GetDeviceInstanceIds(std::vector<std::string>& aList) {
    aList.clear();
    WinBioPtr<WINBIO_UNIT_SCHEMA> units;
    SIZE_T count = 0;
    const HRESULT status =
        SharedWinBioDLL().EnumBiometricUnits(FBiometricType, units.put(), &count);
    if (status != S_OK || !units) {
        return;
    }
    for (SIZE_T i = 0; i < count; ++i) {
        aList.push_back(UnitDeviceInstanceIdText(units[i]));
    }
}

// Writes the database's own key and no sensor configuration; AddUnit does that. The unit serves
// only to check that its device has a configurations key, and is passed on to the event.
void TzevBiometrics_WinBio_Storage::DoWriteDatabase(const WINBIO_GUID& aDatabaseId,
                                                    std::int32_t aUnitId) {
    const std::string databaseText = GuidToText(aDatabaseId);
    if (DoFindDatabaseById(aDatabaseId)) {
        throw TzevBiometricsException(Format(kDatabaseAlreadyExists, {databaseText}),
                                      kErrDatabaseAlreadyExists);
    }
    std::string deviceInstanceId;
    DoGetDeviceInstanceId(aUnitId, deviceInstanceId);
    // Ends without an error and without an event, so a caller learns of a registration through
    // OnAddDatabase.
    if (deviceInstanceId.empty() || !platform::KeyExists(ConfigurationsKeyPath(deviceInstanceId))) {
        return;
    }

    WINBIO_STORAGE_SCHEMA schema{};
    schema.BiometricFactor = FBiometricType;
    schema.DatabaseId = aDatabaseId;
    schema.DataFormat = TextToGuid(kNullGuidText);
    schema.Attributes = DoGetDatabaseAttributes();
    // Both texts are prepared before the first key of the database is made, so one that is too
    // long raises with nothing written.
    FillWinBioString(schema.FilePath, DoGetDatabaseFilePath(GuidToBareText(aDatabaseId)));
    FillWinBioString(schema.ConnectionString, DoGetConnectionString());

    {
        RegistryKey databases;
        if (platform::OpenOrCreateKey(kDatabasesKey, databases) != RegistryStatus::Ok) {
            return;
        }
    }
    const std::string keyPath = DatabaseKeyPath(aDatabaseId);
    // The result is not looked at because the key may already exist; the open below decides
    // whether to go on.
    platform::CreateKey(keyPath);
    RegistryKey key;
    if (platform::OpenOrCreateKey(keyPath, key) != RegistryStatus::Ok) {
        return;
    }
    // Values already there are kept.
    WriteDWordIfMissing(key, kValueAttributes, schema.Attributes);
    WriteDWordIfMissing(key, kValueAutoCreate, 1);
    WriteDWordIfMissing(key, kValueAutoName, 0);
    WriteDWordIfMissing(key, kValueBiometricType, FBiometricType);
    WriteStringIfMissing(key, kValueConnectionString, schema.GetConnectionString());
    WriteStringIfMissing(key, kValueFilePath, schema.GetFilePath());
    WriteStringIfMissing(key, kValueFormat, GuidToBareText(schema.DataFormat));
    WriteDWordIfMissing(key, kValueInitialSize, kInitialSize);
    Announce([this, aDatabaseId, aUnitId] { DoAddDatabaseEvent(aDatabaseId, aUnitId); });
}

// The lookup comes first because it also fills FDatabase with the file path used below. Then
// follow the file, the configurations of the listed devices and last the database key.
void TzevBiometrics_WinBio_Storage::DoDeleteDatabase(const WINBIO_GUID& aDatabaseId) {
    if (!DoFindDatabaseById(aDatabaseId)) {
        throw TzevBiometricsException(Format(kDatabaseNotFound, {GuidToText(aDatabaseId)}),
                                      kErrDatabaseNotFound);
    }

    // The file at the service's path; else, for a 32-bit process that the system redirects, the
    // same path through SYSNATIVE. A failed deletion is ignored; a file that is not ours to
    // delete is left and said so once the registration is gone.
    std::string leftFile;
    const auto deleteFile = [&](const std::string& aPath) {
        if (!DoDeleteDatabaseFile(aPath)) {
            leftFile = aPath;
        }
    };
    const std::string filePath = FDatabase.GetFilePath();
    if (platform::FileExists(filePath)) {
        deleteFile(filePath);
    } else {
        // A path such as C:\WINDOWS\SYSTEM32\A.DAT becomes C:\WINDOWS\SYSNATIVE\A.DAT. A path
        // without SYSTEM32 stays the same and simply fails the second existence check.
        const std::string nativePath = ReplaceAllText(filePath, "SYSTEM32", "SYSNATIVE");
        if (platform::FileExists(nativePath)) {
            deleteFile(nativePath);
        }
    }

    std::vector<std::string> devices;
    GetDeviceInstanceIds(devices);
    for (const std::string& device : devices) {
        if (device.empty()) {
            continue;
        }
        // The event is announced once per deleted configuration, not once per database: two
        // sensors with one configuration each give two events, and a database that no
        // configuration names gives none.
        DeleteConfigurationsNaming(device, aDatabaseId, [&] {
            Announce([this, aDatabaseId] { DoRemoveDatabaseEvent(aDatabaseId); });
        });
    }

    // Comes after the configurations, so an exception from one of them leaves the database key in
    // place.
    platform::DeleteKeyTree(DatabaseKeyPath(aDatabaseId));
    // Raised last, when the registry work is done. RemoveDatabase runs with aKeepDone, so the
    // deletions are still committed and this error is reported after their events.
    if (!leftFile.empty()) {
        throw Exception(Format(kDatabaseFileLeft, {leftFile}));
    }
}

// True means that the file was ours to delete, not that it is gone: the outcome of DeleteFile is
// not looked at.
bool TzevBiometrics_WinBio_Storage::DoDeleteDatabaseFile(const std::string& aPath) {
    platform::DeleteFile(aPath);
    return true;
}

// Adds a configuration to the unit's device under the next free number. The identifier is written
// without braces, the form TzevWinBio_SensorKey::Read expects. An unknown unit or a device without
// a configurations key ends the call without error or event.
void TzevBiometrics_WinBio_Storage::DoWriteUnitConfiguration(const WINBIO_GUID& aDatabaseId,
                                                             std::int32_t aUnitId) {
    std::string deviceInstanceId;
    DoGetDeviceInstanceId(aUnitId, deviceInstanceId);
    if (deviceInstanceId.empty()) {
        return;
    }
    const std::string configurations = ConfigurationsKeyPath(deviceInstanceId);
    if (!platform::KeyExists(configurations)) {
        return;
    }
    // Starting at -1 makes the first configuration number 0. Gaps are not filled: after 0, 1 and 5
    // comes 6.
    std::int64_t highest = -1;
    for (const TzevNumberedConfiguration& entry : ScanConfigurations(configurations)) {
        highest = std::max(highest, entry.Number);
    }
    // Checked first because highest + 1 would overflow a signed number, which is undefined
    // behaviour.
    if (highest == std::numeric_limits<std::int64_t>::max()) {
        throw ERegistryException(Format(kNoConfigurationNumber, {configurations}));
    }
    const std::string path = configurations + "\\" + std::to_string(highest + 1);
    platform::CreateKey(path);
    RegistryKey key;
    if (platform::OpenOrCreateKey(path, key) != RegistryStatus::Ok) {
        return;
    }
    // A configuration that lay behind the end of the scan keeps the values it has.
    WriteStringIfMissing(key, kValueDatabaseId, GuidToBareText(aDatabaseId));
    // The adapter names are read from the options at this moment; changing the options later does
    // not touch configurations already written.
    WriteStringIfMissing(key, kValueEngineAdapterBinary, FStorageOptions.EngineAdapterBinary());
    WriteStringIfMissing(key, kValueSensorAdapterBinary, FStorageOptions.SensorAdapterBinary());
    WriteDWordIfMissing(key, kValueSensorMode,
                        static_cast<DWORD>(TzevWinBio_SensorMode::SensorMode_Basic));
    WriteStringIfMissing(key, kValueStorageAdapterBinary, FStorageOptions.StorageAdapterBinary());
    WriteDWordIfMissing(key, kValueSystemSensor, 0);
    Announce([this, aDatabaseId, aUnitId] { DoAddUnitEvent(aDatabaseId, aUnitId); });
}

// Works on this one device and leaves the database key and file alone. If several of its
// configurations name the database, all those the scan reaches are deleted, with one event for
// each.
void TzevBiometrics_WinBio_Storage::DoDeleteUnitConfigurations(const WINBIO_GUID& aDatabaseId,
                                                               std::int32_t aUnitId) {
    std::string deviceInstanceId;
    DoGetDeviceInstanceId(aUnitId, deviceInstanceId);
    if (deviceInstanceId.empty()) {
        return;
    }
    DeleteConfigurationsNaming(deviceInstanceId, aDatabaseId, [&] {
        Announce([this, aDatabaseId, aUnitId] { DoRemoveUnitEvent(aDatabaseId, aUnitId); });
    });
}

}  // namespace zev
