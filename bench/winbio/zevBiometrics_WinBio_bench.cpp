// What a wrapper adds to a framework call: the loaded-library test and the entry test, and
// through the shared binding the load of its pointer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/module_loader.h"
#include "winbio/zevBiometrics_WinBio.h"

namespace {

const char* const kFake = ZEV_BENCH_FAKE_WINBIO;

void BM_WrapperCall(benchmark::State& state) {
    zev::TzevBiometrics_WinBio_DLL dll;
    dll.SetDLLName(kFake);
    dll.Wait(0);  // load outside the timed loop
    zev::WINBIO_SESSION_HANDLE session = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(session);
        benchmark::DoNotOptimize(dll.Wait(session));
    }
}
BENCHMARK(BM_WrapperCall);

// As the components call it: through the shared binding.
void BM_SharedWrapperCall(benchmark::State& state) {
    zev::GetWinBioDLL()->SetDLLName(kFake);
    zev::SharedWinBioDLL().Wait(0);
    zev::WINBIO_SESSION_HANDLE session = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(session);
        benchmark::DoNotOptimize(zev::SharedWinBioDLL().Wait(session));
    }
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
    for (auto _ : state) {
        benchmark::DoNotOptimize(wait);
        benchmark::DoNotOptimize(session);
        benchmark::DoNotOptimize(wait(session));
    }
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
        std::printf("%s %.2f ns, direct %.2f ns, %s/direct %.2f\n", aLabel, wrapper->second,
                    direct->second, aLabel, wrapper->second / direct->second);
    }

    std::map<std::string, double> FTimes;
};

}  // namespace

int main(int argc, char** argv) {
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
