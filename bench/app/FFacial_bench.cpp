// From the simulated sensor's presence change to its line appended to the log on the UI
// thread, through the facial component, the completion routine and the form's hand-over:
// the median and the 99th percentile over many changes. Beside it, in the same run, its floor:
// the thread hand-offs the change must make (the UI thread's command to the sensor's thread, on
// to the session's delivery thread, back to the UI thread), each through a plain mutex and
// condition variable queue, taken between the changes; and the change's median over it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zevBiometrics/platform/message_queue.h>
#include <zevBiometrics/platform/module_loader.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio.h>
#include "FFacial.h"
#include "sim_environment.h"

using namespace zev;

namespace {

using Clock = platform::Clock;

// Before main, so before the binding first loads the library.
[[maybe_unused]] const auto& kFolder = zev::test::PrepareSimEnvironment("zev-form-bench");

using TSimCommand = HRESULT(ZEV_WINAPI*)(const char*);

TSimCommand SimCommand() {
    static const platform::Module module = platform::Module::Load(kWinBioDLLName);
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

// A mailbox: one mutex, one condition variable, one slot.
class Mailbox {
public:
    void Put(std::uint64_t aToken) {
        {
            std::lock_guard lock(FMutex);
            FToken = aToken;
        }
        FFilled.notify_one();
    }
    // The token once it is there (0 at the deadline), taken out.
    std::uint64_t Take(Clock::time_point aDeadline) {
        std::unique_lock lock(FMutex);
        FFilled.wait_until(lock, aDeadline, [this] { return FToken != 0; });
        return std::exchange(FToken, 0);
    }

private:
    std::mutex FMutex;
    std::condition_variable FFilled;
    std::uint64_t FToken = 0;
};

// kHandOffs threads in a ring, the calling thread one of them: a token goes round once per
// trip. A token of ~0 ends the threads.
class HandOffRing {
public:
    static constexpr std::size_t kHandOffs = 3;

    HandOffRing() {
        for (std::size_t i = 0; i + 1 < kHandOffs; ++i) {
            FThreads.emplace_back([this, i] {
                for (;;) {
                    const std::uint64_t token =
                        FBoxes[i].Take(Clock::now() + std::chrono::seconds(10));
                    FBoxes[i + 1].Put(token == 0 ? kEnd : token);
                    if (token == kEnd || token == 0) {
                        return;
                    }
                }
            });
        }
    }
    ~HandOffRing() {
        FBoxes[0].Put(kEnd);
        for (auto& thread : FThreads) {
            thread.join();
        }
    }
    HandOffRing(const HandOffRing&) = delete;
    HandOffRing& operator=(const HandOffRing&) = delete;

    // Microseconds for one trip round the ring; a negative value after a second.
    double Trip() {
        const auto start = Clock::now();
        FBoxes[0].Put(++FTrips);
        if (FBoxes[kHandOffs - 1].Take(start + std::chrono::seconds(1)) != FTrips) {
            return -1;
        }
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }

private:
    static constexpr std::uint64_t kEnd = ~std::uint64_t{0};
    std::array<Mailbox, kHandOffs> FBoxes;
    std::vector<std::thread> FThreads;
    std::uint64_t FTrips = 0;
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
    HandOffRing ring;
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
        if (const double trip = ring.Trip(); trip >= 0) {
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
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
