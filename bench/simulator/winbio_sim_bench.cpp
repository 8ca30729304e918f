// Completions per second that the simulated service delivers for a long presence stream to
// a completion routine that only frees the result: the baseline for the client's dispatch.
// And how long a call into the service waits while a scene that takes no time plays.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zevBiometrics/platform/module_loader.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio.h>
#include "sim_environment.h"

using namespace zev;

namespace {

// Before main, so before the binding first loads the library.
[[maybe_unused]] const auto& kFolder = zev::test::PrepareSimEnvironment("winbio-sim-bench");

// Rounds of a loop played at once: fewer results than the 256 a monitor may have waiting
// (simulator/README.md), so that a stream played loop after loop loses nothing.
constexpr std::uint64_t kChunkPairs = 120;

std::atomic<std::uint64_t> g_delivered{0};
std::mutex g_mutex;
std::condition_variable g_cv;
std::uint64_t g_target = 0;  // what the waiter waits for, under g_mutex

void ZEV_WINAPI BareRoutine(PWINBIO_ASYNC_RESULT result) {
    GetWinBioDLL()->Free(result);
    bool reached = false;
    {
        // Under the lock, so that a waiter between its check and its sleep misses nothing;
        // woken only at its target, so that it costs the stream next to nothing.
        std::lock_guard lock(g_mutex);
        reached = g_delivered.fetch_add(1, std::memory_order_relaxed) + 1 >= g_target;
    }
    if (reached) {
        g_cv.notify_all();
    }
}

using TSimCommand = HRESULT(ZEV_WINAPI*)(const char*);

TSimCommand SimCommand() {
    static const platform::Module module = platform::Module::Load("winbio.dll");
    return reinterpret_cast<TSimCommand>(module.Symbol("WinBioSimCommand"));
}

void WaitDelivered(std::uint64_t total) {
    std::unique_lock lock(g_mutex);
    g_target = total;
    g_cv.wait(lock, [&] { return g_delivered.load(std::memory_order_relaxed) >= total; });
}

// An asynchronous session monitoring the facial unit with the bare routine, once its open
// completion has come; 0 when none.
WINBIO_SESSION_HANDLE OpenMonitor(benchmark::State& state) {
    auto* dll = GetWinBioDLL();
    if (SimCommand() == nullptr) {
        state.SkipWithError("winbio.dll has no WinBioSimCommand");
        return 0;
    }
    WinBioPtr<WINBIO_UNIT_SCHEMA> units;
    SIZE_T count = 0;
    if (dll->EnumBiometricUnits(WINBIO_TYPE_FACIAL_FEATURES, units.put(), &count) != S_OK ||
        count == 0) {
        state.SkipWithError("no facial unit");
        return 0;
    }
    WINBIO_SESSION_HANDLE session = 0;
    const std::uint64_t before = g_delivered.load();
    if (dll->AsyncOpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM, 0, {}, 0, nullptr,
                              WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr, 0, &BareRoutine, nullptr, 1,
                              &session) != S_OK) {
        state.SkipWithError("no session");
        return 0;
    }
    WaitDelivered(before + 1);
    dll->MonitorPresence(session, units[0].UnitId);
    return session;
}

void BM_PresenceCompletions(benchmark::State& state) {
    const WINBIO_SESSION_HANDLE session = OpenMonitor(state);
    if (session == 0) {
        return;
    }
    const std::string chunk = "ARRIVE 1\nDEPART 1\nLOOP " + std::to_string(kChunkPairs);
    const auto pairs = static_cast<std::uint64_t>(state.range(0));
    std::uint64_t total = 0;
    for (auto _ : state) {
        std::uint64_t target = g_delivered.load();
        // One arrival and one departure, repeated: 2 * pairs presence completions.
        for (std::uint64_t played = 0; played < pairs; played += kChunkPairs) {
            SimCommand()(chunk.c_str());
            target += 2 * kChunkPairs;
            WaitDelivered(target);
        }
        total += 2 * ((pairs + kChunkPairs - 1) / kChunkPairs) * kChunkPairs;
    }
    state.counters["completions/s"] =
        benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
    GetWinBioDLL()->CloseSession(session);
}
BENCHMARK(BM_PresenceCompletions)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The time a plain call into the service takes while a scene of steps that take no time
// plays to a monitor: what the scene leaves the callers. Argument 0: an endless loop of an
// arrival and a departure; 1: one long text of them, no loop.
void BM_CallDuringAZeroTimeScene(benchmark::State& state) {
    const WINBIO_SESSION_HANDLE session = OpenMonitor(state);
    if (session == 0) {
        return;
    }
    if (state.range(0) == 0) {
        SimCommand()("ARRIVE 1\nDEPART 1\nLOOP");
    } else {
        std::string scene;
        for (int i = 0; i < 500000; ++i) {
            scene += "ARRIVE 1\nDEPART 1\n";
        }
        SimCommand()(scene.c_str());
    }
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        WinBioPtr<WINBIO_UNIT_SCHEMA> units;
        SIZE_T count = 0;
        GetWinBioDLL()->EnumBiometricUnits(WINBIO_TYPE_ANY, units.put(), &count);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    SimCommand()("DEMO");  // stops the scene
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["median_us"] = micros[micros.size() / 2];
        state.counters["max_us"] = micros.back();
    }
    GetWinBioDLL()->CloseSession(session);
}
BENCHMARK(BM_CallDuringAZeroTimeScene)->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
