// The client's completion routine against a bare one on the same simulated presence stream,
// and what a wait with no message costs the processor. BM_DispatchAdded gives what the client's
// dispatch adds per completion: both routines' sessions monitor the same stream, held at a gate
// while the service queues a burst of changes ahead of them, then each drains its burst alone, so
// that the routine, not the producer, sets the pace.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zevBiometrics/client/zevBiometrics_WinBio_Client.h>
#include <zevBiometrics/platform/message_queue.h>
#include <zevBiometrics/platform/module_loader.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio.h>
#include "sim_environment.h"

using namespace zev;

namespace {

// Before main, so before the binding first loads the library.
[[maybe_unused]] const auto& kFolder = zev::test::PrepareSimEnvironment("zev-client-bench");

using TSimCommand = HRESULT(ZEV_WINAPI*)(const char*);

TSimCommand SimCommand() {
    static const platform::Module module = platform::Module::Load(kWinBioDLLName);
    return reinterpret_cast<TSimCommand>(module.Symbol("WinBioSimCommand"));
}

// Counts what reached the receiving end, as cheaply for either routine.
struct Counter {
    std::atomic<std::uint64_t> delivered{0};
    std::mutex mutex;
    std::condition_variable cv;

    std::uint64_t target = 0;  // what the waiter waits for, under the mutex

    void Add() {
        bool reached = false;
        {
            // Under the lock, so that a waiter between its check and its sleep misses
            // nothing; woken only at its target, so that it costs the stream next to nothing.
            std::lock_guard lock(mutex);
            reached = delivered.fetch_add(1, std::memory_order_relaxed) + 1 >= target;
        }
        if (reached) {
            cv.notify_all();
        }
    }
    void WaitFor(std::uint64_t aTotal) {
        std::unique_lock lock(mutex);
        target = aTotal;
        cv.wait(lock, [&] { return delivered.load(std::memory_order_relaxed) >= aTotal; });
    }
};

Counter g_bare;

void ZEV_WINAPI BareRoutine(PWINBIO_ASYNC_RESULT aResult) {
    GetWinBioDLL()->Free(aResult);
    g_bare.Add();
}

class BenchClient : public TzevBiometrics_WinBio_Client_Base {
public:
    using TzevBiometrics_WinBio_Client_Base::TzevBiometrics_WinBio_Client_Base;
    BenchClient(const BenchClient&) = delete;
    BenchClient& operator=(const BenchClient&) = delete;
    using TzevBiometrics_WinBio_Client_Base::DoMonitorPresence;
};

// The completions per second of each run of each routine, for the ratio printed at the end.
std::vector<double> g_bareRates;
std::vector<double> g_clientRates;

double Median(std::vector<double> aValues) {
    if (aValues.empty()) {
        return 0;
    }
    std::sort(aValues.begin(), aValues.end());
    return aValues[aValues.size() / 2];
}

// Plays `pairs` arrivals and departures per iteration and waits until all have arrived: in
// loops of 120 rounds, each after the last was delivered, since the service drops changes
// beyond 256 waiting for a routine (simulator/README.md).
void PlayStream(benchmark::State& state, Counter& aCounter, std::vector<double>& aRates) {
    constexpr std::uint64_t kChunkPairs = 120;
    const std::string chunk = "ARRIVE 1\nDEPART 1\nLOOP " + std::to_string(kChunkPairs);
    const auto pairs = static_cast<std::uint64_t>(state.range(0));
    std::uint64_t total = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::uint64_t target = aCounter.delivered.load();
        for (std::uint64_t played = 0; played < pairs; played += kChunkPairs) {
            SimCommand()(chunk.c_str());
            target += 2 * kChunkPairs;
            aCounter.WaitFor(target);
            total += 2 * kChunkPairs;
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    aRates.push_back(static_cast<double>(total) / elapsed.count());
    state.counters["completions/s"] =
        benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

void BM_BareRoutine(benchmark::State& state) {
    auto* dll = GetWinBioDLL();
    if (SimCommand() == nullptr) {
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
    dll->AsyncOpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM, WINBIO_FLAG_DEFAULT, {},
                          0, nullptr, WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr, 0, &BareRoutine,
                          nullptr, 1, &session);
    g_bare.WaitFor(1);  // the open
    dll->MonitorPresence(session, units[0].UnitId);
    PlayStream(state, g_bare, g_bareRates);
    dll->CloseSession(session);
}

void BM_ClientRoutine(benchmark::State& state) {
    if (SimCommand() == nullptr) {
        state.SkipWithError("winbio.dll has no WinBioSimCommand");
        return;
    }
    Counter counter;
    TzevClient<BenchClient> client(nullptr);
    client.SetAsynchronous(true);
    client.SetBiometricType(WINBIO_TYPE_FACIAL_FEATURES);
    client.OnMonitorPresence = [&](TObject*, std::int32_t,
                                   const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE&) {
        counter.Add();
    };
    if (!client.InitializeSensors(10000)) {
        state.SkipWithError("no session");
        return;
    }
    client.DoMonitorPresence();
    PlayStream(state, counter, g_clientRates);
    client.CloseSession();
}

// Holds the routines of a session until opened; each completion passes it.
class Gate {
public:
    void Close() {
        std::lock_guard lock(FMutex);
        FOpen = false;
    }
    void Open() {
        {
            std::lock_guard lock(FMutex);
            FOpen = true;
        }
        FChanged.notify_all();
    }
    // Waits while the gate is closed, a few seconds at most.
    void Pass() {
        std::unique_lock lock(FMutex);
        FChanged.wait_for(lock, std::chrono::seconds(5), [this] { return FOpen; });
    }

private:
    std::mutex FMutex;
    std::condition_variable FChanged;
    bool FOpen = true;
};

Counter g_gatedBare;
Gate g_bareGate;

void ZEV_WINAPI GatedBareRoutine(PWINBIO_ASYNC_RESULT aResult) {
    g_bareGate.Pass();
    GetWinBioDLL()->Free(aResult);
    g_gatedBare.Add();
}

// The value of key= in the service's STATS line, or -1.
long long StatsField(const char* aKey) {
    using TSimQuery = HRESULT(ZEV_WINAPI*)(const char*, char*, SIZE_T);
    static const platform::Module module = platform::Module::Load(kWinBioDLLName);
    static const auto query = reinterpret_cast<TSimQuery>(module.Symbol("WinBioSimQuery"));
    char reply[512] = {};
    if (query == nullptr || query("STATS", reply, sizeof reply) != S_OK) {
        return -1;
    }
    const std::string line(reply);
    const std::string key = std::string(" ") + aKey + "=";
    const std::size_t at = (" " + line).find(key);
    return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + key.size() - 1);
}

// Waits until the scene has played everything queued; false after five seconds.
bool WaitSceneIdle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (StatsField("queued") != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Opens aGate and waits until aCounter reached aTotal: nanoseconds per completion of aCount.
double Drain(Gate& aGate, Counter& aCounter, std::uint64_t aTotal, std::uint64_t aCount) {
    const auto start = std::chrono::steady_clock::now();
    aGate.Open();
    aCounter.WaitFor(aTotal);
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / static_cast<double>(aCount);
}

void BM_DispatchAdded(benchmark::State& state) {
    auto* dll = GetWinBioDLL();
    if (SimCommand() == nullptr) {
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
    const std::uint64_t opened = g_gatedBare.delivered.load() + 1;
    WINBIO_SESSION_HANDLE session = 0;
    dll->AsyncOpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM, WINBIO_FLAG_DEFAULT, {},
                          0, nullptr, WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr, 0, &GatedBareRoutine,
                          nullptr, 1, &session);
    g_gatedBare.WaitFor(opened);
    dll->MonitorPresence(session, units[0].UnitId);

    Counter counter;
    Gate clientGate;
    TzevClient<BenchClient> client(nullptr);
    client.SetAsynchronous(true);
    client.SetBiometricType(WINBIO_TYPE_FACIAL_FEATURES);
    client.OnMonitorPresence = [&](TObject*, std::int32_t,
                                   const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE&) {
        clientGate.Pass();
        counter.Add();
    };
    if (!client.InitializeSensors(10000)) {
        state.SkipWithError("no session");
        dll->CloseSession(session);
        return;
    }
    client.DoMonitorPresence();
    // Below the 256 changes the service keeps waiting for a routine.
    constexpr std::uint64_t kPairs = 120;
    const std::string burst = "ARRIVE 1\nDEPART 1\nLOOP " + std::to_string(kPairs);
    const long long droppedBefore = StatsField("dropped");
    std::vector<double> bare;
    std::vector<double> added;
    bool bareFirst = true;
    for (auto _ : state) {
        g_bareGate.Close();
        clientGate.Close();
        const std::uint64_t bareTotal = g_gatedBare.delivered.load() + 2 * kPairs;
        const std::uint64_t clientTotal = counter.delivered.load() + 2 * kPairs;
        SimCommand()(burst.c_str());
        if (!WaitSceneIdle()) {
            g_bareGate.Open();
            clientGate.Open();
            state.SkipWithError("the scene did not end");
            break;
        }
        // Each drains alone; which goes first changes every round.
        double bareNs = 0;
        double clientNs = 0;
        if (bareFirst) {
            bareNs = Drain(g_bareGate, g_gatedBare, bareTotal, 2 * kPairs);
            clientNs = Drain(clientGate, counter, clientTotal, 2 * kPairs);
        } else {
            clientNs = Drain(clientGate, counter, clientTotal, 2 * kPairs);
            bareNs = Drain(g_bareGate, g_gatedBare, bareTotal, 2 * kPairs);
        }
        bareFirst = !bareFirst;
        state.SetIterationTime(clientNs * 1e-9);
        bare.push_back(bareNs);
        added.push_back(clientNs - bareNs);
    }
    if (StatsField("dropped") != droppedBefore) {
        state.SkipWithError("the service dropped changes: the burst is too long");
    }
    state.counters["bare_ns"] = Median(bare);
    state.counters["added_ns"] = Median(added);
    client.CloseSession();
    dll->CloseSession(session);
}

// A wait that no message ends runs to its limit; it must sleep, not spin. The CPU column is
// the waiting thread's processor time; process_cpu_ms counts every thread of the process.
void BM_WaitWithoutMessage(benchmark::State& state) {
    if (SimCommand() == nullptr) {
        state.SkipWithError("winbio.dll has no WinBioSimCommand");
        return;
    }
    TzevClient<BenchClient> client(nullptr);
    client.SetAsynchronous(true);
    client.SetBiometricType(WINBIO_TYPE_FACIAL_FEATURES);
    const auto limit = static_cast<std::int32_t>(state.range(0));
    std::clock_t spent = 0;
    for (auto _ : state) {
        // The open fails in its completion, so the session never opens.
        SimCommand()("FAIL_COMPLETION OPEN WINBIO_E_DEVICE_FAILURE");
        const std::clock_t before = std::clock();
        benchmark::DoNotOptimize(client.InitializeSensors(limit));
        spent += std::clock() - before;
    }
    state.counters["process_cpu_ms"] =
        benchmark::Counter(static_cast<double>(spent) * 1000.0 / CLOCKS_PER_SEC /
                           static_cast<double>(state.iterations()));
}

BENCHMARK(BM_BareRoutine)->Arg(20000)->Repetitions(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClientRoutine)
    ->Arg(20000)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DispatchAdded)
    ->Iterations(200)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kNanosecond);
BENCHMARK(BM_WaitWithoutMessage)
    ->Arg(2000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double bare = Median(g_bareRates);
    const double client = Median(g_clientRates);
    if (bare > 0 && client > 0) {
        std::printf(
            "presence completions/s (median of the runs): bare routine %.0f, client %.0f, "
            "client/bare %.3f\n",
            bare, client, client / bare);
    }
    return 0;
}
