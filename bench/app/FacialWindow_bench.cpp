// The zevFacial window offscreen: from its creation to its first paint.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <chrono>
#include <memory>

#include <zevBiometrics/platform/message_queue.h>
#include "FacialWindow.h"
#include "QtMessagePump.h"

namespace {

using Clock = zev::platform::Clock;

void BM_WindowStartToFirstPaint(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = Clock::now();
        auto window = std::make_unique<zev::qt::TFacialWindow>();
        window->show();
        const auto deadline = start + std::chrono::seconds(5);
        // One message need not be the paint, so the flag is checked again after each; the five
        // seconds run from before construction, not from show().
        while (!window->Painted() && Clock::now() < deadline) {
            zev::platform::ProcessNextMessage(deadline);
        }
        const auto painted = Clock::now();
        if (!window->Painted()) {
            state.SkipWithError("no paint");
            break;
        }
        // Seconds, as manual timing expects; the destruction below comes after the end was taken,
        // so it is not counted.
        state.SetIterationTime(std::chrono::duration<double>(painted - start).count());
        window.reset();
    }
}
BENCHMARK(BM_WindowStartToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Must precede the QApplication, which chooses its platform plugin while being constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps a reference to this count, so it and the array must outlive it; benchmark
    // flags stay out of Qt's arguments.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication application(qtArgc, qtArgv);
    zev::qt::PrepareApplication(application);
    const zev::qt::TQtMessagePump pump;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
