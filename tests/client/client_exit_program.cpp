// Clients that still hold asynchronous sessions, each with a request pending, when main
// returns: one a global object, one owned by a global. Both were created before the shared
// binding, so they are destroyed after it, while the program exits. That must end the program
// normally: exit status 0, and no report under the sanitizers.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <zevBiometrics/client/zevBiometrics_WinBio_Client.h>
#include <zevBiometrics/facial/zevBiometrics_WinBio_Facial.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio.h>
#include "sim_environment.h"

namespace {

using namespace zev;

// Before the clients, and before the binding first loads the library.
// The binding is left to the first call in main, after the clients.
[[maybe_unused]] const auto& kSimFolder =
    test::PrepareSimEnvironment("zev-client-exit", test::SimControl::None, false);

// Destroyed last of all: the binding has gone by then, and asking for it again finds nothing
// and creates nothing.
struct TLateCaller {
    TLateCaller() = default;
    TLateCaller(const TLateCaller&) = delete;
    TLateCaller& operator=(const TLateCaller&) = delete;
    ~TLateCaller() {
        if (GetWinBioDLL() != nullptr) {
            std::fputs("client exit program: the binding is back after it went\n", stderr);
            std::_Exit(3);
        }
    }
} g_lateCaller;

TzevClient<TzevBiometrics_WinBio_Client_Base> g_client(nullptr);
TzevClientPtr<TzevWinBioFacial> g_facial;

int Fail(const char* aWhat) {
    std::fprintf(stderr, "client exit program: %s\n", aWhat);
    return 1;
}

}  // namespace

int main() {
    GetWinBioDLL()->SetDLLName(test::SimulatedDLLName());
    g_client.SetAsynchronous(true);
    g_client.SetBiometricType(WINBIO_TYPE_FINGERPRINT);
    if (!g_client.InitializeSensors(10000)) {
        return Fail("no fingerprint session");
    }
    // Waits for a touch that never comes.
    if (GetWinBioDLL()->Identify(g_client.Session(), nullptr, nullptr, nullptr, nullptr) != S_OK) {
        return Fail("identify refused");
    }

    g_facial = MakeClient<TzevWinBioFacial>(nullptr);
    if (!g_facial->InitializeSensors(10000)) {
        return Fail("no facial session");
    }
    g_facial->StartMonitorPresence(0);
    std::puts("sessions open; returning from main");
    return 0;
}
