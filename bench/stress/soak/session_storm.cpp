// Storm: facial clients created, their sessions opened asynchronously, presence monitored and
// the clients destroyed, cycle after cycle, while the simulated sensor's demo scene keeps
// completions in flight: a client goes at every stage, before its open completed, with a
// monitor pending, with a change being delivered. Prints the cycles and how far each got; fails
// (exit 1) when a cycle hangs, a client raised an error, or once all are gone a block of the
// service is outstanding or a session open. Meant to run under ASan and TSan as well.
//
//   zev_session_storm [cycles]      (default 10000; CTest runs a short form)
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <zevBiometrics/facial/zevBiometrics_WinBio_Facial.h>
#include <zevBiometrics/platform/message_queue.h>
#include <zevBiometrics/platform/module_loader.h>
#include "sim_environment.h"
#include "sim_query.h"

using namespace zev;
using namespace std::chrono_literals;

namespace {

const auto& g_folder = test::PrepareSimEnvironment("zev-session-storm");

template <class Predicate>
bool PumpUntil(Predicate aPredicate, std::chrono::steady_clock::duration aLimit) {
    const auto deadline = std::chrono::steady_clock::now() + aLimit;
    while (!aPredicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        platform::ProcessNextMessage(std::chrono::steady_clock::now() + 1ms);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const long asked = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
    if (asked < 1) {
        std::fprintf(stderr, "usage: zev_session_storm [cycles]\n");
        return 2;
    }
    (void)g_folder;
    const test::SimQuery send;
    if (!send.Loaded()) {
        std::fprintf(stderr, "the simulated service is not loaded: %s\n",
                     platform::Module::LastError().c_str());
        return 2;
    }
    // A quick scene, forever: every monitor has changes coming.
    if (send("ARRIVE 1\nTRACK 1 FACE_TOO_FAR\nRECOGNIZE 1 SELF\nDEPART 1\nLOOP").rfind("ERR", 0) ==
        0) {
        std::fprintf(stderr, "the scene was refused\n");
        return 1;
    }

    std::atomic<std::uint64_t> errors{0};
    std::atomic<std::uint64_t> changes{0};
    std::uint64_t opened = 0;
    std::uint64_t monitored = 0;
    std::uint64_t hung = 0;
    const auto started = std::chrono::steady_clock::now();
    for (long cycle = 0; cycle < asked; ++cycle) {
        auto facial = MakeClient<TzevWinBioFacial>(nullptr);
        facial->OnError = [&](TObject*, const std::string& aMessage, std::int32_t aCode) {
            if (errors.fetch_add(1) < 5) {
                std::fprintf(stderr, "error %d: %s\n", aCode, aMessage.c_str());
            }
        };
        facial->OnMonitorPresence = [&](TObject*, std::int32_t,
                                        const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE&) {
            changes.fetch_add(1, std::memory_order_relaxed);
        };
        // The stage the client goes at: 0 right after the open was asked for, 1 once open,
        // 2 with a monitor asked for, 3 after one change came.
        const int stage = static_cast<int>(cycle % 4);
        facial->InitializeSensors();
        if (stage >= 1) {
            if (!PumpUntil([&] { return facial->SessionIsOpen(); }, 15s)) {
                ++hung;
                break;
            }
            ++opened;
        }
        if (stage >= 2) {
            facial->StartMonitorPresence(0);
            ++monitored;
        }
        if (stage >= 3) {
            const std::uint64_t before = changes.load();
            if (!PumpUntil([&] { return changes.load() > before; }, 15s)) {
                ++hung;
                break;
            }
        }
        facial.reset();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    send("RESET");
    std::string stats;
    const bool released = PumpUntil(
        [&] {
            stats = " " + send("STATS") + " ";
            return stats.find(" outstanding=0 ") != std::string::npos &&
                   stats.find(" sessions=0 ") != std::string::npos;
        },
        15s);
    std::printf("cycles: %ld in %.2f s (%.0f/s); opened %llu, monitored %llu, changes %llu\n",
                asked, seconds, static_cast<double>(asked) / seconds,
                static_cast<unsigned long long>(opened), static_cast<unsigned long long>(monitored),
                static_cast<unsigned long long>(changes.load()));
    std::printf("service:%s\n", stats.c_str());
    if (hung > 0) {
        std::fprintf(stderr, "FAILED: a cycle waited 15 s in vain\n");
        return 1;
    }
    if (errors.load() > 0) {
        std::fprintf(stderr, "FAILED: %llu errors\n",
                     static_cast<unsigned long long>(errors.load()));
        return 1;
    }
    if (!released) {
        std::fprintf(stderr, "FAILED: blocks outstanding or a session open\n");
        return 1;
    }
    return 0;
}
