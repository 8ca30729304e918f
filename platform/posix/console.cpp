#include "platform/console.h"

#include <algorithm>
#include <atomic>
#include <csignal>

namespace zev::platform {

namespace {

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void OnInterrupt(int aSignal) {
    g_interrupted.store(true);
    // A second signal ends the program at once.
    std::signal(aSignal, SIG_DFL);
}

}  // namespace

InterruptScope::InterruptScope() {
    g_interrupted = false;
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
}

InterruptScope::~InterruptScope() {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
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
