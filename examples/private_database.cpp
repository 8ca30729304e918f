// Registers a private fingerprint database and the fingerprint unit's sensor configuration for
// it, then opens a session on it. Private pools are for fingerprint units only: the service
// refuses one of a facial unit. Registering writes below HKEY_LOCAL_MACHINE: run it as
// administrator (root on Linux), or point the registry elsewhere as a test does (ZEVBIO_REGISTRY on
// Linux, ZEVBIO_REGISTRY_ROOT on Windows).
//   zev_example_private_database [{GUID}]
#include <zevBiometrics/zevBiometrics.h>

#include <atomic>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    const std::string databaseId = argc > 1 ? argv[1] : "{6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}";
    // A failure may be reported from the service's thread (an open that fails there).
    std::atomic<bool> registered{false};
    std::atomic<bool> failed{false};
    auto report = [&](zev::TObject*, const std::string& aError, std::int32_t aCode) {
        std::fprintf(stderr, "%s\n", zev::LogLineError(aError, aCode).c_str());
        failed = true;
    };

    // The component works on the factor it is given.
    zev::TzevClient<zev::TzevWinBioFacial> facial(nullptr);
    facial.SetBiometricType(zev::WINBIO_TYPE_FINGERPRINT);
    zev::TzevBiometrics_WinBio_Storage_File storage(nullptr);
    storage.SetBiometricType(facial.BiometricType());
    storage.StorageOptions().SetDatabaseId(databaseId);
    // The storage events run on the thread that calls InitializeSensors.
    storage.OnAddDatabase = [](zev::TObject*, const zev::WINBIO_GUID& aId, std::int32_t) {
        std::printf("registered database %s\n", zev::GuidToText(aId).c_str());
    };
    storage.OnAddUnit = [](zev::TObject*, const zev::WINBIO_GUID&, std::int32_t aUnitId) {
        std::printf("sensor configuration for unit %d\n", aUnitId);
    };
    storage.OnError = report;
    facial.OnError = report;
    facial.OnAfterInitializeStorage = [&](zev::TObject*, const zev::WINBIO_GUID&) {
        registered = true;
    };
    facial.SetStorage(&storage);
    try {
        // A database the service does not list yet is registered and no session opens; once
        // it is registered, the same call opens a session on it.
        facial.InitializeSensors(5000);
        if (registered && !failed) {
            facial.InitializeSensors(5000);
        }
        if (failed || !facial.SessionIsOpen()) {
            std::fprintf(stderr, "no session opened on %s\n", databaseId.c_str());
            return 2;
        }
        std::printf("session open on %s\n", databaseId.c_str());
        facial.CloseSession();
    } catch (const zev::EAbort&) {
        return 2;  // OnError has said why
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    return 0;
}
