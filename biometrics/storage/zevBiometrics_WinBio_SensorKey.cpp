#include "storage/zevBiometrics_WinBio_SensorKey.h"

#include "common/zevBiometrics_Utils.h"

namespace zev {

void TzevWinBio_SensorKey::Read(const platform::RegistryKey& aRegistry) {
    for (const std::string& name : aRegistry.ValueNames()) {
        if (name == SzevValueSensorMode) {
            const std::uint32_t mode = aRegistry.ReadDWord(name);
            SensorMode = mode <= 0xFFu ? static_cast<TzevWinBio_SensorMode>(mode)
                                       : TzevWinBio_SensorMode::SensorMode_Unknown;
        } else if (name == SzevValueSystemSensor) {
            SystemSensor = static_cast<std::int32_t>(aRegistry.ReadDWord(name));
        } else if (name == SzevValueSensorAdapterBinary) {
            SensorAdapterBinary = aRegistry.ReadString(name);
        } else if (name == SzevValueEngineAdapterBinary) {
            EngineAdapterBinary = aRegistry.ReadString(name);
        } else if (name == SzevValueStorageAdapterBinary) {
            StorageAdapterBinary = aRegistry.ReadString(name);
        } else if (name == SzevValueDatabaseId) {
            DatabaseId = TextToGuid("{" + aRegistry.ReadString(name) + "}");
        }
    }
}

std::string TzevWinBio_SensorKey::DatabaseIdText() const {
    return GuidToText(DatabaseId);
}

}  // namespace zev
