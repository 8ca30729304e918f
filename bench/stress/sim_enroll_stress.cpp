// Many processes enroll into the facial system database of one data folder at the same
// moment, each under a sub-factor of its own, as many `zevbio enroll --subfactor N` would.
// Prints how many templates the file keeps and how many a new process sees; every commit
// that reports success must be there.
//
//   zev_sim_enroll_stress [processes]      (default 20, at most 253)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <zevBiometrics/platform/module_loader.h>
#include <zevBiometrics/platform/security.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio.h>

using namespace zev;
namespace fs = std::filesystem;

namespace {

// The seeded template (the process user, sub-factor 1) is there before any commit.
constexpr WINBIO_BIOMETRIC_SUBTYPE kFirstSubFactor = 2;

// The user's SID becomes an identity that EnumEnrollments can be asked about. Size must be set
// along with Data, since it tells how many bytes of the array count. The whole SID is copied, so
// it has to fit AccountSid.Data.
WINBIO_IDENTITY SelfIdentity() {
    const auto sid = platform::CurrentUserSid();
    WINBIO_IDENTITY identity{};
    identity.Type = WINBIO_ID_TYPE_SID;
    identity.Value.AccountSid.Size = static_cast<ULONG>(sid.size());
    std::memcpy(identity.Value.AccountSid.Data, sid.data(), sid.size());
    return identity;
}

// Returns the id of the first facial unit listed. 0 means that the call failed or listed nothing,
// and both callers test for it before they open a session. The unit array belongs to the WinBioPtr
// and goes with it on return.
WINBIO_UNIT_ID FacialUnit(TzevBiometrics_WinBio_DLL* dll) {
    WinBioPtr<WINBIO_UNIT_SCHEMA> units;
    SIZE_T count = 0;
    if (dll->EnumBiometricUnits(WINBIO_TYPE_FACIAL_FEATURES, units.put(), &count) != S_OK ||
        count == 0) {
        return 0;
    }
    return units[0].UnitId;
}

// One enrolling process: gets as far as the commit, says so on ready, and commits when the
// gate opens (its write end closes). The exit status tells whether the commit succeeded.
int Enroll(WINBIO_BIOMETRIC_SUBTYPE subFactor, int ready, int gate) {
    auto* dll = GetWinBioDLL();
    auto module = platform::Module::Load("winbio.dll");
    auto command =
        reinterpret_cast<HRESULT(ZEV_WINAPI*)(const char*)>(module.Symbol("WinBioSimCommand"));
    const WINBIO_UNIT_ID unit = FacialUnit(dll);
    WINBIO_SESSION_HANDLE session = 0;
    // The order matters: the null test guards the call through the pointer, the script goes to the
    // simulator before the session opens, and the short circuit stops at the first step that
    // fails.
    if (command == nullptr || command("CAPTURES 1\nSAMPLE SELF") != S_OK || unit == 0 ||
        dll->OpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM, WINBIO_FLAG_DEFAULT, {},
                         0, nullptr, &session) != S_OK ||
        dll->EnrollBegin(session, subFactor, unit) != S_OK ||
        dll->EnrollCapture(session, nullptr) != S_OK) {
        std::fprintf(stderr, "sub-factor %u: the enrollment could not be prepared\n", subFactor);
        return 2;
    }
    const char byte = 'r';
    char ignored = 0;
    // One byte reports this process as prepared, then the read blocks. Nothing is written to the
    // gate, so the expected result is 0, end of file, which comes once no process holds a write
    // end. That is why main closes gate[1] in the child before calling here.
    if (::write(ready, &byte, 1) != 1 || ::read(gate, &ignored, 1) != 0) {
        return 2;
    }
    WINBIO_IDENTITY identity{};
    BOOLEAN isNew = 0;
    const HRESULT status = dll->EnrollCommit(session, &identity, &isNew);
    // Closed before the status is examined, so a failed commit gives up its session too.
    dll->CloseSession(session);
    if (status != S_OK) {
        std::fprintf(stderr, "sub-factor %u: the commit failed with 0x%08X\n", subFactor,
                     static_cast<unsigned>(status));
        return 1;
    }
    // Each process has its own sub-factor, so a commit that succeeds without reporting a new
    // template also counts as failed.
    return isNew != 0 ? 0 : 1;
}

// Counts templates by reading the database text directly, without the service, as a check
// independent of EnumEnrollments. If the folder can't be opened, the range is empty and both
// counts are 0.
std::size_t TemplatesInFiles(const fs::path& folder, std::size_t& files) {
    std::size_t templates = 0;
    files = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().extension() != ".DAT") {
            continue;
        }
        ++files;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            // Searching backwards from position 0 can match at the start of the line and nowhere
            // else, so this is a prefix test.
            if (line.rfind("template ", 0) == 0) {
                ++templates;
            }
        }
    }
    return templates;
}

}  // namespace

int main(int argc, char** argv) {
    const int processes = argc > 1 ? std::atoi(argv[1]) : 20;
    // Text that is no number becomes 0 in atoi and ends here as well. With 253 processes the last
    // index is 252 and its sub-factor 2 + 252 = 254, which still fits the one-byte subtype.
    if (processes < 1 || processes > 253) {
        std::fprintf(stderr, "usage: %s [processes 1..253]\n", argv[0]);
        return 2;
    }
    // mkdtemp replaces the X characters in place, so the string must be writable and afterwards
    // holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / "zev-enroll-stress-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const fs::path folder = pattern;
    const fs::path data = folder / "data";
    // Creates an empty script file. The environment is set before the forks so that the children
    // inherit it.
    std::ofstream(folder / "idle.script").flush();
    ::setenv("ZEVBIO_SIM_DATA", data.c_str(), 1);
    ::setenv("ZEVBIO_SIM_SCRIPT", (folder / "idle.script").c_str(), 1);
    ::unsetenv("ZEVBIO_SIM_SOCKET");

    // ready carries a byte from a prepared child to the parent; gate carries no data, its closing
    // is the signal.
    int ready[2];
    int gate[2];
    if (::pipe(ready) != 0 || ::pipe(gate) != 0) {
        std::perror("pipe");
        return 2;
    }
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        // The parent makes its first WinBio call after the children have ended, so no child
        // inherits a service already in use.
        const pid_t child = ::fork();
        if (child < 0) {
            std::perror("fork");
            break;
        }
        if (child == 0) {
            ::close(ready[0]);
            ::close(gate[1]);
            // A registry store each: only the data folder is shared.
            ::setenv("ZEVBIO_REGISTRY",
                     (folder / ("registry-" + std::to_string(i) + ".db")).c_str(), 1);
            const auto subFactor = static_cast<WINBIO_BIOMETRIC_SUBTYPE>(kFirstSubFactor + i);
            // _exit skips exit handlers and the flushing of stdio buffers. Enroll's messages still
            // appear because stderr is unbuffered; text printed to stdout there would need a flush
            // of its own.
            std::fflush(nullptr);
            ::_exit(Enroll(subFactor, ready[1], gate[0]));
        }
        children.push_back(child);
    }
    ::close(ready[1]);
    ::close(gate[0]);
    int prepared = 0;
    char byte = 0;
    while (prepared < static_cast<int>(children.size()) && ::read(ready[0], &byte, 1) == 1) {
        ++prepared;
    }
    // Taken before the gate opens, so the time covers the commits and the end of the children, but
    // not their preparation.
    const auto start = std::chrono::steady_clock::now();
    ::close(gate[1]);  // every prepared process commits now

    int committed = 0;
    int failed = 0;
    // A child killed by a signal has no exit status and counts as failed.
    for (const pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        (WIFEXITED(status) && WEXITSTATUS(status) == 0 ? committed : failed) += 1;
    }
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();

    std::size_t files = 0;
    const std::size_t kept = TemplatesInFiles(data, files);
    // The extra one is the seeded template: 20 successful commits make 21.
    const std::size_t expected = static_cast<std::size_t>(committed) + 1;

    // A process that starts now sees every one of them.
    ::setenv("ZEVBIO_REGISTRY", (folder / "registry-reader.db").c_str(), 1);
    auto* dll = GetWinBioDLL();
    WINBIO_SESSION_HANDLE session = 0;
    // Stays 0 when no unit or session is available. As expected is at least 1, that fails the run.
    SIZE_T seen = 0;
    const WINBIO_UNIT_ID unit = FacialUnit(dll);
    if (unit != 0 && dll->OpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM,
                                      WINBIO_FLAG_DEFAULT, {}, 0, nullptr, &session) == S_OK) {
        WINBIO_IDENTITY self = SelfIdentity();
        WinBioPtr<WINBIO_BIOMETRIC_SUBTYPE> subFactors;
        dll->EnumEnrollments(session, unit, &self, subFactors.put(), &seen);
        dll->CloseSession(session);
    }

    std::printf("processes enrolling at once:     %d (%d got as far as the commit)\n", processes,
                prepared);
    std::printf("commits reported:                %d succeeded, %d failed, in %lld ms\n", committed,
                failed, static_cast<long long>(millis));
    std::printf("templates the file keeps:        %zu of %zu (in %zu database file%s)\n", kept,
                expected, files, files == 1 ? "" : "s");
    std::printf("sub-factors a new process sees:  %zu\n", static_cast<std::size_t>(seen));
    // The file and the service must both agree with the reported commits. A failed commit fails
    // the run even when the counts match: 19 of 20 gives 20 expected and perhaps 20 found, yet the
    // exit code is 1.
    const bool whole = kept == expected && seen == expected && failed == 0;
    std::printf("%s\n", whole ? "ok: nothing lost" : "LOST: not every commit is in the file");

    std::error_code ec;
    // The error code overload keeps a failed cleanup from throwing or changing the result.
    fs::remove_all(folder, ec);
    return whole ? 0 : 1;
}
