// Programs that load winbio.dll, let it go and end at once, while the service is still starting
// on a thread of its own: each must end normally (status 0, and no report under the
// sanitizers), with the start run to its end (the registry store written) and the service torn
// down after it (its control socket gone). Each round is a child process of its own.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <zevBiometrics/platform/environment.h>
#include <zevBiometrics/platform/module_loader.h>
#include "sim_environment.h"

namespace {

namespace fs = std::filesystem;
using namespace zev;

constexpr int kRounds = 10;

bool Fail(int aRound, const char* aWhat) {
    std::fprintf(stderr, "sim exports exit program, round %d: %s\n", aRound, aWhat);
    return false;
}

// One program's life: load, unload, exit.
[[noreturn]] void LoadAndEnd() {
    {
        const platform::Module module = platform::Module::Load(test::SimulatedDLLName());
        if (!module.Loaded()) {
            std::fprintf(stderr, "%s\n", platform::Module::LastError().c_str());
            std::_Exit(2);
        }
    }
    std::exit(0);  // NOLINT(concurrency-mt-unsafe): the library's exit handlers run here
}

bool Round(const fs::path& aFolder, int aRound) {
    const fs::path registry = aFolder / ("registry-" + std::to_string(aRound) + ".db");
    const fs::path socket = aFolder / "control.sock";
    platform::SetEnvironmentValue("ZEVBIO_REGISTRY", test::Utf8Path(registry));
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        return Fail(aRound, "no child process");
    }
    if (child == 0) {
        LoadAndEnd();
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return Fail(aRound, "the program did not end normally");
    }
    std::error_code ec;
    if (!fs::exists(registry, ec)) {
        return Fail(aRound, "the service's start was cut short");
    }
    if (fs::exists(fs::symlink_status(socket, ec))) {
        return Fail(aRound, "the service was not torn down");
    }
    return true;
}

}  // namespace

int main() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "zev-sim-exit-XXXXXX").string();
    if (ec || ::mkdtemp(pattern.data()) == nullptr) {
        std::fputs("sim exports exit program: no temporary folder\n", stderr);
        return 1;
    }
    const fs::path folder = pattern;
    std::ofstream(folder / "idle.script").flush();
    platform::SetEnvironmentValue("ZEVBIO_SIM_DATA", test::Utf8Path(folder / "data"));
    platform::SetEnvironmentValue("ZEVBIO_SIM_SCRIPT", test::Utf8Path(folder / "idle.script"));
    platform::SetEnvironmentValue("ZEVBIO_SIM_SOCKET", test::Utf8Path(folder / "control.sock"));
    bool ok = true;
    for (int round = 0; round < kRounds && ok; ++round) {
        ok = Round(folder, round);
    }
    fs::remove_all(folder, ec);
    if (ok) {
        std::printf("%d programs ended while the service started\n", kRounds);
    }
    return ok ? 0 : 1;
}
