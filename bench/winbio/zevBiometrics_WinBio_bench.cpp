// What a wrapper adds to a framework call: the loaded-library test and the entry test.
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

// Prints as usual and keeps the time per iteration of each benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& reports) override {
        for (const Run& run : reports) {
            if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
                FTimes[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(reports);
    }

    void PrintRatio() const {
        auto wrapper = FTimes.find("BM_WrapperCall");
        auto direct = FTimes.find("BM_DirectCall");
        if (wrapper == FTimes.end() || direct == FTimes.end() || direct->second <= 0.0) {
            return;
        }
        std::printf("wrapper %.2f ns, direct %.2f ns, wrapper/direct %.2f\n", wrapper->second,
                    direct->second, wrapper->second / direct->second);
    }

private:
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
