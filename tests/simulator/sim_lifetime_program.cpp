// Programs that use winbio.dll at the edges of a process's life, each a child process of its
// own (POSIX):
// - exit: an atexit handler and a static destructor of the program, both of which run after
//   the library's own exit handlers, still get answers (a close, STATS, an ENROLL); the
//   process then ends cleanly: the template written, the database's lock released;
// - fork after use, and fork while the service starts: the child identifies with a service of
//   its own (its parent's session unknown to it), while the parent goes on with its own.
// Prints one line per case; status 0 when every case holds. Also run under valgrind
// (scripts/valgrind.sh), which reports any use of the service after it was freed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <zevBiometrics/platform/environment.h>
#include <zevBiometrics/platform/module_loader.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Api.h>
#include "sim_environment.h"

namespace {

namespace fs = std::filesystem;
using namespace zev;

// The exports this program calls, from the library it loaded.
struct Exports {
    TWinBioOpenSession open = nullptr;
    TWinBioCloseSession close = nullptr;
    TWinBioIdentify identify = nullptr;
    HRESULT(ZEV_WINAPI* command)(const char*) = nullptr;
    HRESULT(ZEV_WINAPI* query)(const char*, char*, SIZE_T) = nullptr;
};
Exports dll;
WINBIO_SESSION_HANDLE session = 0;

[[noreturn]] void Die(const char* aWhat, HRESULT aStatus = S_OK) {
    std::fprintf(stderr, "sim lifetime program: %s (0x%08lX)\n", aWhat,
                 static_cast<unsigned long>(aStatus));
    std::fflush(stderr);
    std::_Exit(3);
}

void Load() {
    platform::Module module = platform::Module::Load(test::SimulatedDLLName());
    if (!module.Loaded()) {
        Die(platform::Module::LastError().c_str());
    }
    dll.open = reinterpret_cast<TWinBioOpenSession>(module.Symbol("WinBioOpenSession"));
    dll.close = reinterpret_cast<TWinBioCloseSession>(module.Symbol("WinBioCloseSession"));
    dll.identify = reinterpret_cast<TWinBioIdentify>(module.Symbol("WinBioIdentify"));
    dll.command =
        reinterpret_cast<HRESULT(ZEV_WINAPI*)(const char*)>(module.Symbol("WinBioSimCommand"));
    dll.query = reinterpret_cast<HRESULT(ZEV_WINAPI*)(const char*, char*, SIZE_T)>(
        module.Symbol("WinBioSimQuery"));
    if (!dll.open || !dll.close || !dll.identify || !dll.command || !dll.query) {
        Die("an export is missing");
    }
    module.KeepLoaded();  // as a program that links it: loaded until the process ends
}

WINBIO_SESSION_HANDLE Open() {
    WINBIO_SESSION_HANDLE handle = 0;
    const HRESULT status = dll.open(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM,
                                    WINBIO_FLAG_DEFAULT, nullptr, 0, nullptr, &handle);
    if (status != S_OK) {
        Die("open", status);
    }
    return handle;
}

HRESULT Identify(WINBIO_SESSION_HANDLE aHandle) {
    WINBIO_UNIT_ID unit = 0;
    WINBIO_IDENTITY identity{};
    WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
    WINBIO_REJECT_DETAIL reject = 0;
    return dll.identify(aHandle, &unit, &identity, &subFactor, &reject);
}

// The one sample queued, then identified on aHandle.
void IdentifyOne(WINBIO_SESSION_HANDLE aHandle, const char* aWho) {
    if (dll.command("SAMPLE SELF") != S_OK) {
        Die("SAMPLE refused");
    }
    if (const HRESULT status = Identify(aHandle); status != S_OK) {
        Die(aWho, status);
    }
}

std::string Stats() {
    char reply[512] = {};
    if (dll.query("STATS", reply, sizeof reply) != S_OK) {
        Die("STATS refused");
    }
    return reply;
}

// Runs after the library's exit handlers: registered before it was loaded.
void AtExit() {
    if (const HRESULT status = dll.close(session); status != S_OK) {
        Die("the close at exit", status);
    }
    if (dll.command("ENROLL SELF 3") != S_OK) {
        Die("ENROLL at exit refused");
    }
    if (Stats().find("outstanding=0") == std::string::npos) {
        Die("blocks outstanding at exit");
    }
}

// Destroyed after the library's exit handlers too: constructed before it was loaded.
struct AtStaticDestruction {
    ~AtStaticDestruction() {
        if (dll.command("ENROLL SELF 4") != S_OK) {
            Die("ENROLL from a static destructor refused");
        }
        (void)Stats();
    }
};

[[noreturn]] void UseAtExit() {
    static AtStaticDestruction last;
    std::atexit(AtExit);
    Load();
    session = Open();
    IdentifyOne(session, "identify");
    std::exit(0);  // NOLINT(concurrency-mt-unsafe): the exit handlers are what is tested
}

int Wait(pid_t aChild) {
    int status = 0;
    while (::waitpid(aChild, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The child: a service of its own, which knows nothing of the parent's session.
[[noreturn, maybe_unused]] void ForkedChild(WINBIO_SESSION_HANDLE aParents) {
    ::alarm(20);  // a hang ends as a failure, not as a stuck test
    if (aParents != 0 && Identify(aParents) != E_HANDLE) {
        Die("the parent's session was known to the child");
    }
    const WINBIO_SESSION_HANDLE own = Open();
    if (own == aParents) {
        Die("the child was handed its parent's handle");
    }
    IdentifyOne(own, "identify in the child");
    if (dll.close(own) != S_OK) {
        Die("close in the child");
    }
    std::exit(0);  // NOLINT(concurrency-mt-unsafe): the child's service ends here
}

[[noreturn, maybe_unused]] void ForkAfterUse(bool aUseFirst) {
    ::alarm(30);
    Load();
    WINBIO_SESSION_HANDLE handle = 0;
    if (aUseFirst) {
        handle = Open();
        IdentifyOne(handle, "identify before the fork");
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        Die("no child");
    }
    if (child == 0) {
        ForkedChild(handle);
    }
    if (handle == 0) {
        handle = Open();
    }
    IdentifyOne(handle, "identify in the parent after the fork");
    if (const int status = Wait(child); status != 0) {
        Die("the forked child failed", status);
    }
    const char* socket = std::getenv("ZEVBIO_SIM_SOCKET");  // NOLINT(concurrency-mt-unsafe)
    std::error_code ec;
    if (socket == nullptr || !fs::exists(fs::symlink_status(socket, ec))) {
        Die("the parent's control socket went with the child");
    }
    IdentifyOne(handle, "identify in the parent after the child ended");
    if (dll.close(handle) != S_OK) {
        Die("close in the parent");
    }
    std::exit(0);  // NOLINT(concurrency-mt-unsafe)
}

bool Case(const char* aName, void (*aBody)()) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        aBody();
        std::_Exit(0);
    }
    const int status = child < 0 ? -1 : Wait(child);
    std::printf("%s: %s\n", aName, status == 0 ? "ok" : "FAILED");
    return status == 0;
}

// The lock of the facial system database is free, and its file holds the templates enrolled
// at exit.
bool DatabaseAfterExit(const fs::path& aData) {
    bool ok = true;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(aData, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0) {
            const int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                std::printf("exit: %s is still held\n", name.c_str());
                ok = false;
            }
            if (fd >= 0) {
                ::close(fd);
            }
        } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".DAT") == 0 &&
                   name[0] != '.') {
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            for (const char* subFactor : {" 3\n", " 4\n"}) {
                if (text.str().find(subFactor) == std::string::npos) {
                    std::printf("exit: %s lacks the template of subfactor%s", name.c_str(),
                                subFactor);
                    ok = false;
                }
            }
        }
    }
    return ok;
}

}  // namespace

int main() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "zev-sim-life-XXXXXX").string();
    if (ec || ::mkdtemp(pattern.data()) == nullptr) {
        std::fputs("sim lifetime program: no temporary folder\n", stderr);
        return 1;
    }
    const fs::path folder = pattern;
    std::ofstream(folder / "idle.script").flush();
    platform::SetEnvironmentValue("ZEVBIO_SIM_DATA", test::Utf8Path(folder / "data"));
    platform::SetEnvironmentValue("ZEVBIO_SIM_SCRIPT", test::Utf8Path(folder / "idle.script"));
    platform::SetEnvironmentValue("ZEVBIO_SIM_SOCKET", test::Utf8Path(folder / "control.sock"));
    platform::SetEnvironmentValue("ZEVBIO_REGISTRY", test::Utf8Path(folder / "registry.db"));
    bool ok = Case("exit: answered from an atexit handler and a static destructor", UseAtExit);
    ok = DatabaseAfterExit(folder / "data") && ok;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtimes do not follow a forked child that starts threads: ThreadSanitizer
    // keeps the parent's threads and stops at a new one that reuses an id ("dup thread"), and
    // AddressSanitizer's allocator (GCC 12) may be locked in the child by a thread of the parent
    // (seen: the child waits in operator new). The other builds and valgrind run these.
    std::printf("fork cases skipped: the sanitizer's runtime does not follow a forked child\n");
#else
    ok = Case("fork after use: the child identifies, the parent goes on",
              [] { ForkAfterUse(true); }) &&
         ok;
    ok = Case("fork while the service starts: the child identifies, the parent goes on",
              [] { ForkAfterUse(false); }) &&
         ok;
#endif
    fs::remove_all(folder, ec);
    return ok ? 0 : 1;
}
