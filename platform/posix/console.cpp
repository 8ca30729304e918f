#include <zevBiometrics/platform/console.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <iterator>

#include <signal.h>

namespace zev::platform {

namespace {

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void OnInterrupt(int aSignal) {
    g_interrupted.store(true);
    // A second signal ends the program at once.
    std::signal(aSignal, SIG_DFL);
}

constexpr int kSignals[] = {SIGINT, SIGTERM};

// What each signal did before the scope; one scope at a time.
struct sigaction g_previous[std::size(kSignals)];
bool g_caught[std::size(kSignals)];

}  // namespace

InterruptScope::InterruptScope() {
    g_interrupted = false;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        struct sigaction now {};
        sigaction(kSignals[i], nullptr, &now);
        // An ignored interrupt stays ignored: a shell starts background jobs so, and Ctrl+C
        // in the terminal is not meant for them.
        g_caught[i] = now.sa_handler != SIG_IGN;
        if (g_caught[i]) {
            struct sigaction caught {};
            caught.sa_handler = OnInterrupt;
            sigemptyset(&caught.sa_mask);
            sigaction(kSignals[i], &caught, &g_previous[i]);
        }
    }
}

InterruptScope::~InterruptScope() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        if (g_caught[i]) {
            sigaction(kSignals[i], &g_previous[i], nullptr);
        }
    }
}

bool Interrupted() noexcept {
    return g_interrupted.load();
}

std::vector<std::string> ProgramArguments(int aArgc, char** aArgv) {
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(std::max(aArgc, 0)));
    for (int i = 0; i < aArgc; ++i) {
        arguments.emplace_back(aArgv[i]);
    }
    return arguments;
}

}  // namespace zev::platform
