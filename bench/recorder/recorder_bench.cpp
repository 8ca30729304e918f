// The recorder's cost: a completion's trip from the simulated service to the program's routine
// through the recorder against the same trip straight from the service, in the same run; and
// the trace writer fed 1,000 completions a second, none lost and no memory growth.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <zevBiometrics/platform/environment.h>
#include <zevBiometrics/platform/files.h>
#include <zevBiometrics/platform/module_loader.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Api.h>
#include "recorder/trace_writer.h"

using namespace zev;

namespace {

// The handle's completions: each enumeration's, and its close's, the last one, after which the
// Trip may go (the handle is opened without a completion).
struct Trip {
    std::mutex mutex;
    std::condition_variable cv;
    int done = 0;
    bool closed = false;
};

// The service's own WinBioFree: the blocks are its own, through the recorder too.
TWinBioFree gFree = nullptr;

void ZEV_WINAPI OnCompletion(PWINBIO_ASYNC_RESULT aResult) {
    auto* trip = static_cast<Trip*>(aResult->UserData);
    const WINBIO_OPERATION_TYPE operation = aResult->Operation;
    gFree(aResult);
    const std::lock_guard lock(trip->mutex);
    if (operation == WINBIO_OPERATION_CLOSE_FRAMEWORK) {
        trip->closed = true;
    } else {
        ++trip->done;
    }
    // Under the lock: once closed is seen the Trip may go.
    trip->cv.notify_one();
}

std::filesystem::path Work() {
    static const std::filesystem::path work = [] {
        auto path = std::filesystem::temp_directory_path() /
                    ("zev_recorder_bench." + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return work;
}

// One framework handle's enumeration, called and completed, through aModule's functions.
void Trips(benchmark::State& aState, const char* aModule) {
    const std::string bin = ZEV_BENCH_BIN;
    platform::SetEnvironmentValue("ZEVBIO_SIM_DATA", (Work() / "data").string());
    platform::SetEnvironmentValue("ZEVBIO_REGISTRY", (Work() / "registry.db").string());
    platform::SetEnvironmentValue("ZEVBIO_SIM_SCRIPT", (Work() / "idle.script").string());
    std::ofstream(Work() / "idle.script").close();
    platform::SetEnvironmentValue("ZEVBIO_RECORD_TARGET", bin + "/winbio.dll");
    platform::SetEnvironmentValue("ZEVBIO_RECORD",
                                  (Work() / (std::string(aModule) + ".winbio-trace")).string());
    static platform::Module direct = platform::Module::Load(bin + "/winbio.dll");
    static platform::Module recorder = platform::Module::Load(bin + "/recorder/winbio.dll");
    const platform::Module& module = std::string(aModule) == "recorder" ? recorder : direct;
    auto open =
        reinterpret_cast<TWinBioAsyncOpenFramework>(module.Symbol("WinBioAsyncOpenFramework"));
    auto enumUnits = reinterpret_cast<TWinBioAsyncEnumBiometricUnits>(
        module.Symbol("WinBioAsyncEnumBiometricUnits"));
    auto close = reinterpret_cast<TWinBioCloseFramework>(module.Symbol("WinBioCloseFramework"));
    if (open == nullptr || enumUnits == nullptr || close == nullptr) {
        aState.SkipWithError("winbio.dll not loaded");
        return;
    }
    gFree = reinterpret_cast<TWinBioFree>(direct.Symbol("WinBioFree"));
    Trip trip;
    WINBIO_FRAMEWORK_HANDLE handle = 0;
    if (open(WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr, 0, OnCompletion, &trip, 0, &handle) != S_OK) {
        aState.SkipWithError("no framework handle");
        return;
    }
    for (auto _ : aState) {
        int before = 0;
        {
            const std::lock_guard lock(trip.mutex);
            before = trip.done;
        }
        enumUnits(handle, WINBIO_TYPE_FACIAL_FEATURES);
        std::unique_lock lock(trip.mutex);
        trip.cv.wait(lock, [&] { return trip.done > before; });
    }
    close(handle);
    std::unique_lock lock(trip.mutex);
    trip.cv.wait(lock, [&] { return trip.closed; });
}

void BM_CompletionTrip(benchmark::State& aState) {
    Trips(aState, "direct");
}
void BM_CompletionTripRecorded(benchmark::State& aState) {
    Trips(aState, "recorder");
}
// Rounds interleaved by bench/report, each figure their median: the machine's load comes and
// goes alike for both.
BENCHMARK(BM_CompletionTrip)->Repetitions(7)->UseRealTime();
BENCHMARK(BM_CompletionTripRecorded)->Repetitions(7)->UseRealTime();

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    }
    return 0;
}

// 1,000 completion lines a second for the run: the counters say how many were lost and how
// much the process grew between the first and the last second.
void BM_WriterAtThousandPerSecond(benchmark::State& aState) {
    constexpr int kSeconds = 5;
    const std::string line =
        "done 5 123456 1 MONITOR_PRESENCE 0x00000000 479 unit=1 seq=1 change=2 "
        "presence=1,2,0,0,0,sid:SELF\n";
    std::uint64_t lost = 0;
    long growth = 0;
    double grown = 0;
    for (auto _ : aState) {
        const auto path = Work() / "writer.winbio-trace";
        std::filesystem::remove(path);
        std::FILE* file = platform::CreateNewPrivateFile(path.string());
        trace::TraceWriter writer(file, "bench");
        long first = 0;
        auto next = std::chrono::steady_clock::now();
        for (int second = 0; second < kSeconds; ++second) {
            for (int i = 0; i < 1000; ++i) {
                writer.Put(line);
                next += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(next);
            }
            if (second == 0) {
                first = ResidentKiB();
            }
        }
        writer.Close();
        growth = ResidentKiB() - first;
        grown = first > 0 ? static_cast<double>(first + growth) / static_cast<double>(first) : 0;
        lost = writer.Lost();
    }
    aState.counters["lost"] = static_cast<double>(lost);
    aState.counters["growth_kib"] = static_cast<double>(growth);
    aState.counters["resident_ratio"] = grown;  // the last second's over the first's
}
BENCHMARK(BM_WriterAtThousandPerSecond)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
