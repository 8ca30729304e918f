// Completions per second that the simulated service delivers for a long presence stream to
// a completion routine that only frees the result: the baseline for the client's dispatch.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/module_loader.h"
#include "sim_environment.h"
#include "winbio/zevBiometrics_WinBio.h"

using namespace zev;

namespace {

// Before main, so before the binding first loads the library.
[[maybe_unused]] const auto& kFolder = zev::test::PrepareSimEnvironment("winbio-sim-bench");

std::atomic<std::uint64_t> g_delivered{0};
std::mutex g_mutex;
std::condition_variable g_cv;

void ZEV_WINAPI BareRoutine(PWINBIO_ASYNC_RESULT result) {
    GetWinBioDLL()->Free(result);
    g_delivered.fetch_add(1, std::memory_order_release);
    g_cv.notify_all();
}

void BM_PresenceCompletions(benchmark::State& state) {
    auto* dll = GetWinBioDLL();
    auto module = platform::Module::Load("winbio.dll");
    auto command =
        reinterpret_cast<HRESULT(ZEV_WINAPI*)(const char*)>(module.Symbol("WinBioSimCommand"));
    if (command == nullptr) {
        state.SkipWithError("winbio.dll has no WinBioSimCommand");
        return;
    }
    WinBioPtr<WINBIO_UNIT_SCHEMA> units;
    SIZE_T count = 0;
    if (dll->EnumBiometricUnits(WINBIO_TYPE_FACIAL_FEATURES, units.put(), &count) != S_OK ||
        count == 0) {
        state.SkipWithError("no facial unit");
        return;
    }
    WINBIO_SESSION_HANDLE session = 0;
    g_delivered = 0;
    dll->AsyncOpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM, 0, {}, 0, nullptr,
                          WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr, 0, &BareRoutine, nullptr, 1,
                          &session);
    dll->MonitorPresence(session, units[0].UnitId);

    const auto pairs = static_cast<std::uint64_t>(state.range(0));
    std::uint64_t total = 0;
    for (auto _ : state) {
        const std::uint64_t start = g_delivered.load();
        // One arrival and one departure, repeated: 2 * pairs presence completions.
        command(("ARRIVE 1\nDEPART 1\nLOOP " + std::to_string(pairs)).c_str());
        std::unique_lock lock(g_mutex);
        g_cv.wait(lock,
                  [&] { return g_delivered.load(std::memory_order_acquire) >= start + 2 * pairs; });
        total += 2 * pairs;
    }
    state.counters["completions/s"] =
        benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
    dll->CloseSession(session);
}
BENCHMARK(BM_PresenceCompletions)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
