#include "sim_environment.h"

#include <stdlib.h>

#include <fstream>
#include <system_error>

namespace zev::test {

namespace {

namespace fs = std::filesystem;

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
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    [[nodiscard]] const fs::path& Path() const { return FPath; }

private:
    fs::path FPath;
    bool FOwned = false;
};

TempFolder::TempFolder(const std::string& aPrefix, SimControl aControl) {
    std::string pattern = (fs::temp_directory_path() / (aPrefix + "-XXXXXX")).string();
    const char* made = ::mkdtemp(pattern.data());
    FOwned = made != nullptr;
    FPath = FOwned ? fs::path(made) : fs::temp_directory_path();
    std::ofstream(FPath / "idle.script").flush();
    ::setenv("ZEVBIO_SIM_DATA", (FPath / "data").c_str(), 1);
    ::setenv("ZEVBIO_SIM_SCRIPT", (FPath / "idle.script").c_str(), 1);
    if (aControl == SimControl::Socket) {
        ::setenv("ZEVBIO_SIM_SOCKET", (FPath / "control.sock").c_str(), 1);
    } else {
        ::unsetenv("ZEVBIO_SIM_SOCKET");
    }
    // The service writes its units' configurations keys: keep them out of the machine's store.
    ::setenv("ZEVBIO_REGISTRY", (FPath / "registry.db").c_str(), 1);
}

}  // namespace

const fs::path& PrepareSimEnvironment(const std::string& aPrefix, SimControl aControl) {
    static const TempFolder folder(aPrefix, aControl);
    return folder.Path();
}

}  // namespace zev::test
