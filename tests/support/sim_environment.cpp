#include "sim_environment.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <fstream>
#include <random>
#include <system_error>

#include <zevBiometrics/platform/environment.h>
#include <zevBiometrics/platform/module_loader.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio.h>

namespace zev::test {

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr const wchar_t* kRegistryParent = L"Software\\zevBiometrics tests";
#endif

// Set from namespace-scope initializers of other files: made on first use.
std::string& ControlPath() {
    static std::string path;
    return path;
}

// A folder below the temporary folder that nobody else has: made, not found.
fs::path MakeFreshFolder(const std::string& aPrefix) {
    std::random_device random;
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    for (int attempt = 0; !ec && attempt < 100; ++attempt) {
        const fs::path candidate = temp / (aPrefix + "-" + std::to_string(random()));
        if (fs::create_directory(candidate, ec) && !ec) {
            return candidate;
        }
    }
    return {};
}

// Made before the library loads, so destroyed after it has unloaded and let go of the folder.
class TempFolder {
public:
    TempFolder(const std::string& aPrefix, SimControl aControl);
    ~TempFolder() {
        // Never the shared temp folder itself, which stands in when no folder could be made.
        if (FOwned) {
            std::error_code ec;
            fs::remove_all(FPath, ec);
        }
#ifdef _WIN32
        ::RegDeleteTreeW(HKEY_CURRENT_USER, FRegistryRoot.c_str());
        ::RegDeleteKeyW(HKEY_CURRENT_USER, FRegistryRoot.c_str());
        ::RegDeleteKeyW(HKEY_CURRENT_USER, kRegistryParent);  // left while another's is below it
#endif
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    [[nodiscard]] const fs::path& Path() const {
        return FPath;
    }

private:
    fs::path FPath;
    bool FOwned = false;
#ifdef _WIN32
    std::wstring FRegistryRoot;
#endif
};

TempFolder::TempFolder(const std::string& aPrefix, SimControl aControl) {
    FPath = MakeFreshFolder(aPrefix);
    FOwned = !FPath.empty();
    if (!FOwned) {
        std::error_code ec;
        FPath = fs::temp_directory_path(ec);
    }
    std::ofstream(FPath / "idle.script").flush();
    platform::SetEnvironmentValue("ZEVBIO_SIM_DATA", Utf8Path(FPath / "data"));
    platform::SetEnvironmentValue("ZEVBIO_SIM_SCRIPT", Utf8Path(FPath / "idle.script"));
    // The service writes its units' configurations keys: keep them out of the machine's.
#ifdef _WIN32
    const std::string own = Utf8Path(FPath.filename());
    FRegistryRoot = std::wstring(kRegistryParent) + L"\\" + FPath.filename().native();
    platform::SetEnvironmentValue("ZEVBIO_REGISTRY_ROOT", "Software\\zevBiometrics tests\\" + own);
    if (aControl == SimControl::Socket) {
        ControlPath() = "\\\\.\\pipe\\" + own;
    }
#else
    platform::SetEnvironmentValue("ZEVBIO_REGISTRY", Utf8Path(FPath / "registry.db"));
    if (aControl == SimControl::Socket) {
        ControlPath() = Utf8Path(FPath / "control.sock");
    }
#endif
    if (ControlPath().empty()) {
        platform::UnsetEnvironmentValue("ZEVBIO_SIM_SOCKET");
    } else {
        platform::SetEnvironmentValue("ZEVBIO_SIM_SOCKET", ControlPath());
    }
}

}  // namespace

std::string Utf8Path(const fs::path& aPath) {
    const std::u8string text = aPath.u8string();
    return {text.begin(), text.end()};
}

std::string SimulatedDLLName() {
#ifdef _WIN32
    return platform::ProgramFolder() + "\\" + kWinBioDLLName;
#else
    return kWinBioDLLName;
#endif
}

const std::string& SimControlPath() {
    return ControlPath();
}

const fs::path& PrepareSimEnvironment(const std::string& aPrefix, SimControl aControl,
                                      bool aNameBinding) {
    static const TempFolder folder(aPrefix, aControl);
#ifdef _WIN32
    // On POSIX the default name is the simulated library's already.
    if (aNameBinding) {
        if (auto* binding = GetWinBioDLL()) {
            binding->SetDLLName(SimulatedDLLName());
        }
    }
#else
    (void)aNameBinding;
#endif
    return folder.Path();
}

}  // namespace zev::test
