// From the simulated sensor's presence change to its line appended to the log on the UI
// thread, through the facial component, the completion routine and the form's hand-over:
// the median and the 99th percentile over many changes. Beside it, in the same run, the floor:
// a task handed from the UI thread to another thread and back (the median of as many round
// trips, taken between the changes), and the change's median over it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "FFacial.h"
#include "platform/message_queue.h"
#include "platform/module_loader.h"
#include "sim_environment.h"
#include "winbio/zevBiometrics_WinBio.h"

using namespace zev;

namespace {

using Clock = platform::Clock;

// Before main, so before the binding first loads the library.
[[maybe_unused]] const auto& kFolder = zev::test::PrepareSimEnvironment("zev-form-bench");

using TSimCommand = HRESULT(ZEV_WINAPI*)(const char*);

TSimCommand SimCommand() {
    static const platform::Module module = platform::Module::Load(SWinBioDLLName);
    return reinterpret_cast<TSimCommand>(module.Symbol("WinBioSimCommand"));
}

// Notes when each line reached the log.
class TimedView : public IFacialView {
public:
    void SetButtonEnabled(TFacialButton, bool) override {}
    void AppendLog(const std::string&) override {
        ++Lines;
        LastAppended = Clock::now();
    }
    void SetStatus(const std::string&, TColor) override {}
    void ShowMessage(const std::string&) override {}
    void ProcessMessages() override {}

    std::size_t Lines = 0;
    Clock::time_point LastAppended;
};

// Runs the UI thread's messages until the log has aLines lines; false after a second.
bool PumpUntilLines(const TimedView& aView, std::size_t aLines) {
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (aView.Lines < aLines) {
        if (platform::ProcessNextMessage(deadline) == platform::WaitResult::TimedOut) {
            return false;
        }
    }
    return true;
}

double Percentile(std::vector<double> aValues, double aFraction) {
    if (aValues.empty()) {
        return 0;
    }
    std::sort(aValues.begin(), aValues.end());
    const auto at = static_cast<std::size_t>(aFraction * static_cast<double>(aValues.size() - 1));
    return aValues[at];
}

// A thread that runs the tasks posted to it until it is told to end.
class Worker {
public:
    Worker() {
        std::promise<platform::QueueRef> queue;
        FQueue = queue.get_future();
        FThread = std::thread([this, &queue] {
            queue.set_value(platform::CurrentQueue());
            while (!FStop) {
                platform::ProcessNextMessage(Clock::now() + std::chrono::milliseconds(100));
            }
        });
        FRef = FQueue.get();
    }
    ~Worker() {
        platform::PostTask(FRef, [this] { FStop = true; });
        FThread.join();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Microseconds from posting a task to this thread to the run of the task it posts back to
    // the calling (UI) thread; a negative value when it did not come back within a second.
    double RoundTrip() {
        const platform::QueueRef ui = platform::CurrentQueue();
        bool back = false;
        Clock::time_point backAt;
        const auto start = Clock::now();
        platform::PostTask(FRef, [ui, &back, &backAt] {
            platform::PostTask(ui, [&back, &backAt] {
                backAt = Clock::now();
                back = true;
            });
        });
        const auto deadline = start + std::chrono::seconds(1);
        while (!back) {
            if (platform::ProcessNextMessage(deadline) == platform::WaitResult::TimedOut) {
                return -1;
            }
        }
        return std::chrono::duration<double, std::micro>(backAt - start).count();
    }

private:
    std::future<platform::QueueRef> FQueue;
    platform::QueueRef FRef;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

void BM_SensorChangeToLogLine(benchmark::State& state) {
    const TSimCommand command = SimCommand();
    if (command == nullptr) {
        state.SkipWithError("the simulated service is not there");
        return;
    }
    TimedView view;
    TFRMFacial form(view);
    form.ButtonClick(TFacialButton::StartMonitorPresence);
    if (!form.Facial()->SessionIsOpen()) {
        state.SkipWithError("no session");
        return;
    }
    Worker worker;
    std::vector<double> micros;
    std::vector<double> floor;
    for (auto _ : state) {
        const std::size_t before = view.Lines;
        const auto start = Clock::now();
        command("ARRIVE 1");
        if (!PumpUntilLines(view, before + 1)) {
            state.SkipWithError("no line for the change");
            break;
        }
        const std::chrono::duration<double> took = view.LastAppended - start;
        state.SetIterationTime(took.count());
        micros.push_back(took.count() * 1e6);
        command("DEPART 1");
        PumpUntilLines(view, before + 2);
        if (const double trip = worker.RoundTrip(); trip >= 0) {
            floor.push_back(trip);
        }
    }
    const double median = Percentile(micros, 0.5);
    const double floorMedian = Percentile(floor, 0.5);
    state.counters["median_us"] = median;
    state.counters["p99_us"] = Percentile(micros, 0.99);
    state.counters["floor_us"] = floorMedian;
    state.counters["over_floor"] = floorMedian > 0 ? median / floorMedian : 0;
    form.ButtonClick(TFacialButton::StopMonitorPresence);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (form.Facial()->SessionIsOpen() && Clock::now() < deadline) {
        platform::ProcessNextMessage(deadline);
    }
}
BENCHMARK(BM_SensorChangeToLogLine)
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
