#include <zevBiometrics/zevBiometrics.h>

#include <cstdio>
#include <utility>

namespace {

int Fail(const char* aWhat) {
    std::printf("%s\n", aWhat);
    return 1;
}

}  // namespace

int main() {
    // Creating the shared binding must not load anything yet.
    auto* dll = zev::GetWinBioDLL();
    if (dll == nullptr || dll->GetLoadedDLL()) {
        return Fail("unexpected binding state");
    }
    // A storage manager, attached to a client as the client's public interface takes it.
    zev::TzevBiometrics_WinBio_Storage_File storage(nullptr);
    zev::TzevBiometrics_Storage_Options options;
    options.SetEngineAdapterBinary("ConsumerEngine.DLL");
    storage.SetStorageOptions(options);
    zev::TzevClient<zev::TzevWinBioFacial> facial(nullptr);
    facial.SetStorage(&storage);
    if (facial.Storage() != &storage ||
        storage.BiometricType() != zev::WINBIO_TYPE_FACIAL_FEATURES ||
        std::as_const(storage).StorageOptions().EngineAdapterBinary() != "ConsumerEngine.DLL") {
        return Fail("storage manager not attached");
    }
    facial.SetStorage(nullptr);
    if (dll->GetLoadedDLL()) {
        return Fail("attaching storage loaded the library");
    }
    std::printf("%s\n", zev::GuidToText(zev::GUID{}).c_str());
    return 0;
}
