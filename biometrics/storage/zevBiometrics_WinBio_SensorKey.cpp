/*
 * Fills a sensor configuration record by walking the value names the key lists, so an absent value
 * is never asked for.
 */
#include <zevBiometrics/storage/zevBiometrics_WinBio_SensorKey.h>

#include <zevBiometrics/common/zevBiometrics_Utils.h>

namespace zev {

void TzevWinBio_SensorKey::Read(const platform::RegistryKey& aRegistry) {
    for (const std::string& name : aRegistry.ValueNames()) {
        if (name == kValueSensorMode) {
            const std::uint32_t mode = aRegistry.ReadDWord(name);
            // The range is checked before the cast because the enumeration holds one byte: 257
            // would otherwise turn into 1, SensorMode_Basic.
            SensorMode = mode <= 0xFFu ? static_cast<TzevWinBio_SensorMode>(mode)
                                       : TzevWinBio_SensorMode::SensorMode_Unknown;
        } else if (name == kValueSystemSensor) {
            SystemSensor = static_cast<std::int32_t>(aRegistry.ReadDWord(name));
        } else if (name == kValueSensorAdapterBinary) {
            SensorAdapterBinary = aRegistry.ReadString(name);
        } else if (name == kValueEngineAdapterBinary) {
            EngineAdapterBinary = aRegistry.ReadString(name);
        } else if (name == kValueStorageAdapterBinary) {
            StorageAdapterBinary = aRegistry.ReadString(name);
        } else if (name == kValueDatabaseId) {
            // The value is stored without braces and gets them here; a text stored with braces
            // would end up with two pairs and be refused.
            DatabaseId = TextToGuid("{" + aRegistry.ReadString(name) + "}");
        }
    }
}

std::string TzevWinBio_SensorKey::DatabaseIdText() const {
    return GuidToText(DatabaseId);
}

}  // namespace zev
