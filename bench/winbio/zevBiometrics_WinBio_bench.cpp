// What a wrapper adds to a framework call: the entry test, and through the shared binding the
// load of its pointer.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include <zevBiometrics/platform/module_loader.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio.h>

namespace {

const char* const kFake = ZEV_BENCH_FAKE_WINBIO;

// A loop of a few instructions runs up to a third faster or slower by where the stack happens
// to lie, which moves with each process: each iteration runs the calls at every one of these
// depths, so that every process measures the same mix and the ratio holds from run to run.
constexpr std::size_t kDepths = 32;
constexpr std::size_t kDepthStep = 16;  // the stack's alignment
constexpr int kCallsPerDepth = 32;
constexpr double kCallsPerIteration = static_cast<double>(kDepths * kCallsPerDepth);

template <class Call>
[[gnu::noinline]] void Calls(const Call& aCall) {
    for (int i = 0; i < kCallsPerDepth; ++i) {
        aCall();
    }
}

template <class Call>
[[gnu::noinline]] void CallsAtDepth(std::size_t aDepth, const Call& aCall) {
    auto* pad = static_cast<volatile char*>(__builtin_alloca(aDepth * kDepthStep + 1));
    pad[0] = 0;
    Calls(aCall);
}

template <class Call>
void Measure(benchmark::State& state, const Call& aCall) {
    for (auto _ : state) {
        for (std::size_t depth = 0; depth < kDepths; ++depth) {
            CallsAtDepth(depth, aCall);
        }
    }
    state.counters["call_ns"] =
        benchmark::Counter(kCallsPerIteration * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_WrapperCall(benchmark::State& state) {
    zev::TzevBiometrics_WinBio_DLL dll;
    dll.SetDLLName(kFake);
    dll.Wait(0);  // load outside the timed loop
    zev::WINBIO_SESSION_HANDLE session = 1;
    Measure(state, [&] {
        benchmark::DoNotOptimize(session);
        benchmark::DoNotOptimize(dll.Wait(session));
    });
}
BENCHMARK(BM_WrapperCall);

// As the components call it: through the shared binding.
void BM_SharedWrapperCall(benchmark::State& state) {
    zev::GetWinBioDLL()->SetDLLName(kFake);
    zev::SharedWinBioDLL().Wait(0);
    zev::WINBIO_SESSION_HANDLE session = 1;
    Measure(state, [&] {
        benchmark::DoNotOptimize(session);
        benchmark::DoNotOptimize(zev::SharedWinBioDLL().Wait(session));
    });
}
BENCHMARK(BM_SharedWrapperCall);

void BM_DirectCall(benchmark::State& state) {
    const zev::platform::Module module = zev::platform::Module::Load(kFake);
    auto wait = reinterpret_cast<zev::TWinBioWait>(module.Symbol("WinBioWait"));
    if (wait == nullptr) {
        state.SkipWithError("stand-in library not loadable");
        return;
    }
    zev::WINBIO_SESSION_HANDLE session = 1;
    // The pointer read from memory at each call, as the wrapper reads its entry.
    Measure(state, [&] {
        benchmark::DoNotOptimize(wait);
        benchmark::DoNotOptimize(session);
        benchmark::DoNotOptimize(wait(session));
    });
}
BENCHMARK(BM_DirectCall);

// Prints as usual and keeps the CPU time per iteration of each benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& reports) override {
        // CPU time, and with --benchmark_repetitions the median: a machine shared with other
        // work stretches the real time of either call by far more than the wrapper costs.
        for (const Run& run : reports) {
            if (run.error_occurred) {
                continue;
            }
            if (run.run_type == Run::RT_Iteration) {
                FTimes[run.run_name.function_name] = run.GetAdjustedCPUTime();
            } else if (run.aggregate_name == "median") {
                FTimes[run.run_name.function_name] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(reports);
    }

    void PrintRatio() const {
        PrintRatio("wrapper", "BM_WrapperCall");
        PrintRatio("shared wrapper", "BM_SharedWrapperCall");
    }

private:
    void PrintRatio(const char* aLabel, const char* aName) const {
        auto wrapper = FTimes.find(aName);
        auto direct = FTimes.find("BM_DirectCall");
        if (wrapper == FTimes.end() || direct == FTimes.end() || direct->second <= 0.0) {
            return;
        }
        std::printf("%s %.2f ns, direct %.2f ns, %s/direct %.2f\n", aLabel,
                    wrapper->second / kCallsPerIteration, direct->second / kCallsPerIteration,
                    aLabel, wrapper->second / direct->second);
    }

    std::map<std::string, double> FTimes;
};

// The processors of one machine differ by up to a fifth on a loop this short (a virtual one
// shares its core with other guests): the calls and their floor are measured on one processor,
// the one the program started on.
void StayOnThisProcessor() {
#if defined(__linux__)
    const int processor = sched_getcpu();
    if (processor >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(static_cast<std::size_t>(processor), &set);
        (void)sched_setaffinity(0, sizeof set, &set);
    }
#endif
}

}  // namespace

int main(int argc, char** argv) {
    StayOnThisProcessor();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio();
    benchmark::Shutdown();
    return 0;
}
