#include "simulator/sim_registry.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>

#include <zevBiometrics/platform/files.h>
#include <zevBiometrics/platform/registry.h>
#include <zevBiometrics/platform/vcl.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Registry.h>

namespace zev::sim {

namespace {

using platform::RegistryAccess;
using platform::RegistryKey;
using platform::RegistryStatus;
using platform::RegistryTransaction;
using platform::RegistryType;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBracedGuidLength = 38;
constexpr std::size_t kBareGuidLength = 36;

// A store that another process keeps from being read (a lock held for longer than a commit
// takes) slows the service once, not at every use: after a read that waited in vain, no use
// waits for a while. A store that is only being written by another process is read as it stands.
constexpr std::chrono::milliseconds kStoreWait{500};
constexpr std::chrono::seconds kNoWaitAfterBusy{5};
std::atomic<Clock::rep> gUnreadableSince{0};

bool RecentlyUnreadable() {
    const Clock::rep since = gUnreadableSince.load();
    return since != 0 && Clock::now().time_since_epoch().count() - since <
                             std::chrono::duration_cast<Clock::duration>(kNoWaitAfterBusy).count();
}

// One use of the store: every read within it sees the same registry.
class StoreUse {
public:
    explicit StoreUse(RegistryAccess access)
        : group_(access, RecentlyUnreadable() ? std::chrono::milliseconds(0) : kStoreWait) {
        if (access == RegistryAccess::Read && group_.Status() == RegistryStatus::Busy) {
            gUnreadableSince.store(Clock::now().time_since_epoch().count());
        }
    }
    [[nodiscard]] bool Usable() const noexcept { return group_.Status() == RegistryStatus::Ok; }
    bool Commit() { return group_.Commit() == RegistryStatus::Ok; }

private:
    RegistryTransaction group_;
};

std::optional<std::uint32_t> ReadDWord(const RegistryKey& key, const char* name) {
    const auto value = key.ReadValue(name);
    if (!value || value->Type != RegistryType::DWord) {
        return std::nullopt;
    }
    return key.ReadDWord(name);
}

std::optional<std::string> ReadText(const RegistryKey& key, const char* name) {
    const auto value = key.ReadValue(name);
    if (!value ||
        (value->Type != RegistryType::String && value->Type != RegistryType::ExpandString)) {
        return std::nullopt;
    }
    return key.ReadString(name);
}

std::optional<DatabaseInfo> ReadDatabase(const std::string& name, const std::string& folder) {
    if (name.size() != kBracedGuidLength) {
        return std::nullopt;
    }
    const auto id = ParseGuid(name);
    if (!id) {
        return std::nullopt;
    }
    RegistryKey key;
    if (platform::OpenKey(std::string(kDatabasesKey) + "\\" + name, RegistryAccess::Read, key) !=
        RegistryStatus::Ok) {
        return std::nullopt;
    }
    // A registration is whole when it holds every value the storage manager writes; one that
    // was cut short is not used (registering it again completes it).
    const auto attributes = ReadDWord(key, kValueAttributes);
    const auto autoCreate = ReadDWord(key, kValueAutoCreate);
    const auto autoName = ReadDWord(key, kValueAutoName);
    const auto factor = ReadDWord(key, kValueBiometricType);
    const auto connectionString = ReadText(key, kValueConnectionString);
    const auto filePath = ReadText(key, kValueFilePath);
    const auto format = ReadText(key, kValueFormat);
    const auto initialSize = ReadDWord(key, kValueInitialSize);
    if (!attributes || !autoCreate || !autoName || !factor || *factor == 0 || !connectionString ||
        !filePath || !format || !initialSize) {
        return std::nullopt;
    }
    DatabaseInfo info;
    info.id = *id;
    info.factor = *factor;
    info.registered = true;
    info.attributes = *attributes;
    info.autoCreate = *autoCreate != 0;
    info.connectionString = *connectionString;
    info.filePath =
        filePath->empty() ? folder + platform::kPathSeparator + GuidText(*id) + ".DAT" : *filePath;
    if (const auto parsed = ParseGuid(*format); parsed && format->size() == kBareGuidLength) {
        info.dataFormat = *parsed;
    }
    return info;
}

// Whether the configuration names the database and holds every value the storage manager
// writes.
bool WholeConfigurationNaming(const RegistryKey& configuration, const GuidBytes& database) {
    const auto text = ReadText(configuration, kValueDatabaseId);
    if (!text || text->size() != kBareGuidLength) {
        return false;
    }
    const auto id = ParseGuid(*text);
    return id && *id == database && ReadText(configuration, kValueEngineAdapterBinary) &&
           ReadText(configuration, kValueSensorAdapterBinary) &&
           ReadText(configuration, kValueStorageAdapterBinary) &&
           ReadDWord(configuration, kValueSensorMode) &&
           ReadDWord(configuration, kValueSystemSensor);
}

}  // namespace

std::vector<DatabaseInfo> RegistryDatabaseSource::Databases() const {
    std::vector<DatabaseInfo> result;
    try {
        const StoreUse use(RegistryAccess::Read);
        RegistryKey databases;
        if (!use.Usable() || platform::OpenKey(kDatabasesKey, RegistryAccess::Read, databases) !=
                                 RegistryStatus::Ok) {
            return result;
        }
        for (const std::string& name : databases.SubKeyNames()) {
            try {
                if (auto info = ReadDatabase(name, folder_)) {
                    result.push_back(std::move(*info));
                }
            } catch (const std::exception&) {
                // A key that cannot be read is left out.
            }
        }
    } catch (const std::exception&) {
        result.clear();
    }
    return result;
}

bool DeviceConfiguredFor(const std::string& deviceInstanceId, const GuidBytes& database) {
    try {
        const StoreUse use(RegistryAccess::Read);
        const std::string path = Format(kConfigurationsKey, {deviceInstanceId});
        RegistryKey configurations;
        if (!use.Usable() ||
            platform::OpenKey(path, RegistryAccess::Read, configurations) != RegistryStatus::Ok) {
            return false;
        }
        for (const std::string& name : configurations.SubKeyNames()) {
            RegistryKey configuration;
            std::string configurationPath = path;
            configurationPath += "\\";
            configurationPath += name;
            if (platform::OpenKey(configurationPath, RegistryAccess::Read, configuration) ==
                    RegistryStatus::Ok &&
                WholeConfigurationNaming(configuration, database)) {
                return true;
            }
        }
    } catch (const std::exception&) {
        // An unreadable registry configures nothing.
    }
    return false;
}

bool EnsureConfigurationsKey(const std::string& deviceInstanceId) {
    try {
        const std::string path = Format(kConfigurationsKey, {deviceInstanceId});
        {
            const StoreUse use(RegistryAccess::Read);
            if (use.Usable() && platform::KeyExists(path)) {
                return true;
            }
        }
        StoreUse use(RegistryAccess::Write);
        RegistryKey key;
        return use.Usable() && platform::OpenOrCreateKey(path, key) == RegistryStatus::Ok &&
               use.Commit();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace zev::sim
