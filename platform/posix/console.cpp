#include "platform/console.h"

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

std::vector<std::string> ProgramArguments(int aRgc, char** aRgv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < aRgc; ++i) {
        arguments.emplace_back(aRgv[i]);
    }
    return arguments;
}

}  // namespace zev::platform
