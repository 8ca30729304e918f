#include "simulator/sim_registry.h"

#include <exception>
#include <optional>

#include "platform/registry.h"
#include "platform/vcl.h"
#include "storage/zevBiometrics_WinBio_SensorKey.h"
#include "storage/zevBiometrics_WinBio_Storage.h"

namespace zev::sim {

namespace {

using platform::RegistryAccess;
using platform::RegistryKey;
using platform::RegistryStatus;
using platform::RegistryType;

constexpr std::size_t kBracedGuidLength = 38;
constexpr std::size_t kBareGuidLength = 36;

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
    if (platform::OpenKey(std::string(SzevDatabasesKey) + "\\" + name, RegistryAccess::Read, key) !=
        RegistryStatus::Ok) {
        return std::nullopt;
    }
    const auto factor = ReadDWord(key, SzevValueBiometricType);
    if (!factor || *factor == 0) {
        return std::nullopt;
    }
    DatabaseInfo info;
    info.id = *id;
    info.factor = *factor;
    info.registered = true;
    info.attributes = ReadDWord(key, SzevValueAttributes).value_or(WINBIO_DATABASE_TYPE_FILE);
    info.autoCreate = ReadDWord(key, SzevValueAutoCreate).value_or(1) != 0;
    info.connectionString = ReadText(key, SzevValueConnectionString).value_or("");
    info.filePath = ReadText(key, SzevValueFilePath).value_or("");
    if (info.filePath.empty()) {
        info.filePath = folder + "/" + GuidText(*id) + ".DAT";
    }
    const std::string format = ReadText(key, SzevValueFormat).value_or("");
    if (const auto parsed = ParseGuid(format); parsed && format.size() == kBareGuidLength) {
        info.dataFormat = *parsed;
    }
    return info;
}

}  // namespace

std::vector<DatabaseInfo> RegistryDatabaseSource::Databases() const {
    std::vector<DatabaseInfo> result;
    try {
        RegistryKey databases;
        if (platform::OpenKey(SzevDatabasesKey, RegistryAccess::Read, databases) !=
            RegistryStatus::Ok) {
            return result;
        }
        for (const std::string& name : databases.SubKeyNames()) {
            try {
                if (auto info = ReadDatabase(name, folder_)) {
                    result.push_back(std::move(*info));
                }
            } catch (const std::exception&) {
                // A key that changes or breaks while it is read is left out.
            }
        }
    } catch (const std::exception&) {
        result.clear();
    }
    return result;
}

bool DeviceConfiguredFor(const std::string& deviceInstanceId, const GuidBytes& database) {
    try {
        const std::string path = Format(SzevConfigurationsKey, {deviceInstanceId});
        RegistryKey configurations;
        if (platform::OpenKey(path, RegistryAccess::Read, configurations) != RegistryStatus::Ok) {
            return false;
        }
        for (const std::string& name : configurations.SubKeyNames()) {
            RegistryKey configuration;
            if (platform::OpenKey(path + "\\" + name, RegistryAccess::Read, configuration) !=
                RegistryStatus::Ok) {
                continue;
            }
            const auto text = ReadText(configuration, SzevValueDatabaseId);
            if (!text || text->size() != kBareGuidLength) {
                continue;
            }
            if (const auto id = ParseGuid(*text); id && *id == database) {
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
        const std::string path = Format(SzevConfigurationsKey, {deviceInstanceId});
        if (platform::KeyExists(path)) {
            return true;
        }
        RegistryKey key;
        return platform::OpenOrCreateKey(path, key) == RegistryStatus::Ok;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace zev::sim
