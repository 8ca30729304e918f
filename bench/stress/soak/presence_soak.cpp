// Soak: presence changes through the facial client, as many as asked, from a looping scene of
// the simulated sensor. Prints the changes, their rate, those the sensor dropped while the
// client lagged (a busy machine) and the growth of resident memory
// between the first tenth and the end; fails (exit 1) when the changes stop coming, a block of
// the service is still outstanding after the session closed, or memory grew by 1 MB or more
// (not judged under a sanitizer, whose runtime keeps freed memory aside).
//
//   zev_presence_soak [changes]      (default 1000000; CTest runs a short form)
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <zevBiometrics/facial/zevBiometrics_WinBio_Facial.h>
#include <zevBiometrics/platform/message_queue.h>
#include <zevBiometrics/platform/module_loader.h>
#include "sim_environment.h"
#include "sim_query.h"

using namespace zev;
using namespace std::chrono_literals;

namespace {

const auto& g_folder = test::PrepareSimEnvironment("zev-presence-soak");

// Resident memory in KiB (VmRSS).
long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// Runs the calling thread's messages until aCounted() reaches aCount; false when it stood
// still for kStall (a hang), however long the whole takes on a slow or busy machine.
constexpr auto kStall = 30s;

template <class Counted>
bool PumpUntilCounted(Counted aCounted, std::uint64_t aCount) {
    std::uint64_t last = aCounted();
    auto progressed = std::chrono::steady_clock::now();
    while (last < aCount) {
        const auto now = std::chrono::steady_clock::now();
        const std::uint64_t counted = aCounted();
        if (counted != last) {
            last = counted;
            progressed = now;
        } else if (now - progressed >= kStall) {
            return false;
        }
        platform::ProcessNextMessage(now + 5ms);
    }
    return true;
}

// The number after "name=" in the service's STATS line.
std::uint64_t StatsItem(const std::string& aStats, const std::string& aName) {
    const std::size_t at = (" " + aStats).find(" " + aName + "=");
    return at == std::string::npos
               ? 0
               : std::strtoull(aStats.c_str() + at + aName.size() + 1, nullptr, 10);
}

template <class Predicate>
bool PumpUntil(Predicate aPredicate, std::chrono::steady_clock::duration aLimit) {
    const auto deadline = std::chrono::steady_clock::now() + aLimit;
    while (!aPredicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        platform::ProcessNextMessage(std::chrono::steady_clock::now() + 5ms);
    }
    return true;
}

// A sanitizer's runtime keeps freed memory aside: resident memory says nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kJudgeMemory = false;
#else
constexpr bool kJudgeMemory = true;
#endif

}  // namespace

int main(int argc, char** argv) {
    const long asked = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000000;
    if (asked < 30) {
        std::fprintf(stderr, "usage: zev_presence_soak [changes (at least 30)]\n");
        return 2;
    }
    const auto changes = static_cast<std::uint64_t>(asked);
    (void)g_folder;
    const test::SimQuery send;
    if (!send.Loaded()) {
        std::fprintf(stderr, "the simulated service is not loaded: %s\n",
                     platform::Module::LastError().c_str());
        return 2;
    }

    std::atomic<std::uint64_t> seen{0};
    {
        TzevClient<TzevWinBioFacial> facial(nullptr);
        facial.OnMonitorPresence = [&](TObject*, std::int32_t,
                                       const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE&) {
            seen.fetch_add(1, std::memory_order_relaxed);
        };
        facial.OnError = [](TObject*, const std::string& aMessage, std::int32_t aCode) {
            std::fprintf(stderr, "error %d: %s\n", aCode, aMessage.c_str());
        };
        if (!facial.InitializeSensors(10000)) {
            std::fprintf(stderr, "no session opened\n");
            return 1;
        }
        facial.StartMonitorPresence(0);
        // Three changes a round: arrive, track, depart.
        const std::uint64_t rounds = changes / 3;
        const std::uint64_t total = rounds * 3;
        const std::string loaded =
            send("ARRIVE 1\nTRACK 1 FACE_TOO_FAR\nDEPART 1\nLOOP " + std::to_string(rounds));
        if (loaded.rfind("ERR", 0) == 0) {
            std::fprintf(stderr, "the scene was refused: %s\n", loaded.c_str());
            return 1;
        }
        const auto started = std::chrono::steady_clock::now();
        long before = -1;
        // A change is delivered, or dropped by the sensor while the client lags (as a camera
        // does, see the simulator's README): the two together are every change.
        const auto counted = [&] { return seen.load() + StatsItem(send("STATS"), "dropped"); };
        const bool warmed = PumpUntilCounted(counted, total / 10);
        if (warmed) {
            before = ResidentKiB();
        }
        const bool all = warmed && PumpUntilCounted(counted, total);
        const std::uint64_t dropped = StatsItem(send("STATS"), "dropped");
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const long after = ResidentKiB();
        if (!all) {
            std::printf("service when the changes stopped: %s\n", send("STATS").c_str());
        }
        facial.StopMonitorPresence();
        PumpUntil([&] { return !facial.SessionIsOpen(); }, 15s);

        std::printf(
            "presence changes: %llu of %llu in %.2f s (%.0f/s), %llu dropped while the "
            "client lagged\n",
            static_cast<unsigned long long>(seen.load()), static_cast<unsigned long long>(total),
            seconds, static_cast<double>(seen.load()) / seconds,
            static_cast<unsigned long long>(dropped));
        std::printf(
            "resident memory: %ld KiB after the first tenth, %ld KiB at the end, "
            "growth %ld KiB%s\n",
            before, after, after - before, kJudgeMemory ? "" : " (not judged under a sanitizer)");
        if (!all) {
            std::fprintf(stderr, "FAILED: no change came for %lld s\n",
                         static_cast<long long>(kStall.count()));
            return 1;
        }
        if (kJudgeMemory && after - before >= 1024) {
            std::fprintf(stderr, "FAILED: resident memory grew by 1 MB or more\n");
            return 1;
        }
    }
    // Every block the service handed out came back once the client and its session are gone.
    std::string stats;
    const bool released = PumpUntil(
        [&] {
            stats = " " + send("STATS") + " ";
            return stats.find(" outstanding=0 ") != std::string::npos &&
                   stats.find(" sessions=0 ") != std::string::npos;
        },
        15s);
    std::printf("service:%s\n", stats.c_str());
    if (!released) {
        std::fprintf(stderr, "FAILED: blocks outstanding or a session open\n");
        return 1;
    }
    return 0;
}
