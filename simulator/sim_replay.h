// Replay of a recorded trace (ZEVBIO_SIM_REPLAY, the script's REPLAY): the service answers
// each call as the trace says, matched in order per session, and delivers the recorded
// completions after their recorded delays. See simulator/README.md, "Replaying a trace".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>
#include "recorder/trace_format.h"
#include "recorder/trace_values.h"
#include "simulator/sim_memory.h"

namespace zev::sim {

// What a call gets that the trace does not expect, and every call after it (E_UNEXPECTED);
// also every call when the trace named at start could not be replayed.
inline constexpr HRESULT kReplayMismatch = static_cast<HRESULT>(0x8000FFFFu);

class Replay {
public:
    // Reads the trace; nullptr with the reason in aError when it cannot be replayed.
    static std::unique_ptr<Replay> Load(const std::string& aPath, std::string& aError);
    // A trace already read (tests, the fuzz target).
    static std::unique_ptr<Replay> FromText(std::string_view aText, std::string& aError);
    ~Replay();
    Replay(const Replay&) = delete;
    Replay& operator=(const Replay&) = delete;
    Replay(Replay&&) = delete;
    Replay& operator=(Replay&&) = delete;

    // The recorded call that answers this one, or nullptr (a divergence, told on stderr once)
    // when the function or a matched argument differs. aArguments: the matched arguments as
    // the trace shows them.
    const trace::Event* Take(std::string_view aFunction, std::uint64_t aSession,
                             const std::vector<trace::Field>& aArguments);
    // After a call's outputs are written: its completions and callbacks are scheduled, and a
    // call that took time when recorded takes it again (scaled).
    void Answered(const trace::Event& aCall);

    // Where a session's completions and a callback form's callback go.
    void SetCompletionTarget(std::uint64_t aSession, PWINBIO_ASYNC_COMPLETION_CALLBACK aCallback,
                             void* aUserData);
    void SetCallbackTarget(std::uint64_t aStep, void* aCallback, void* aContext);
    void SetEventTarget(std::uint64_t aSession, PWINBIO_EVENT_CALLBACK aCallback, void* aContext);

    // Waits until everything scheduled for the session has been delivered (WinBioWait).
    void WaitSession(std::uint64_t aSession);

    // Waits, at most aLimit, until every completion of the calls answered has been delivered:
    // at the end of the process, as the service delivers what it has before it goes.
    void Drain(std::chrono::milliseconds aLimit);

    // Blocks handed out by the replay, released by WinBioFree.
    [[nodiscard]] void* Allocate(std::size_t aSize) { return memory_.Allocate(aSize); }
    bool Release(void* aAddress) { return memory_.Release(aAddress); }
    [[nodiscard]] MemoryStats Memory() const { return memory_.Stats(); }

    // " replay=complete", " replay=running step=N" or " replay=diverged step=N".
    [[nodiscard]] std::string StatsText() const;

    trace::SidNames& Sids() { return sids_; }

private:
    struct Pending {
        const trace::Event* event;
        std::chrono::steady_clock::time_point due;
    };

    Replay(trace::Reading aReading, double aSpeed);
    void Deliver(const trace::Event& aEvent);
    void DeliverCallback(const trace::Event& aEvent, void* aCallback, void* aContext);
    void Run();
    void Diverge(std::uint64_t aStep, std::uint64_t aSession, const std::string& aWhat);

    trace::Reading reading_;
    double speed_;
    trace::SidNames sids_;
    MemoryRegistry memory_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::uint64_t, std::deque<const trace::Event*>> calls_;   // by session, in order
    std::map<std::uint64_t, std::vector<const trace::Event*>> after_;  // by the call they follow
    std::map<std::uint64_t, std::deque<Pending>> pending_;             // by session
    std::size_t unanswered_ = 0;
    std::uint64_t lastStep_ = 0;
    std::set<std::uint64_t> closedSessions_;  // closed for good when every step is answered
    trace::Event closedAnswer_;
    std::size_t undelivered_ = 0;
    std::size_t delivering_ = 0;
    std::optional<std::uint64_t> diverged_;
    struct Target {
        void* callback = nullptr;
        void* context = nullptr;
    };
    std::map<std::uint64_t, Target> completionTargets_;  // by session
    std::map<std::uint64_t, Target> eventTargets_;       // by session
    std::map<std::uint64_t, Target> callbackTargets_;    // by step
    bool stop_ = false;
    std::thread thread_;
};

// The replay in force: started from ZEVBIO_SIM_REPLAY at the first call, or by REPLAY.
// nullptr when there is none.
Replay* ActiveReplay();
// True when ZEVBIO_SIM_REPLAY named a trace that could not be replayed: every call fails.
bool ReplayRefused();
// Starts replaying the trace at aPath in place of the service: "" or the reason it cannot.
std::string StartReplay(const std::string& aPath);
// What STATS adds: the replay's state, or "".
std::string ReplayStatsText();
// The replay's outstanding blocks, counted with the service's in STATS.
MemoryStats ReplayMemoryStats();

}  // namespace zev::sim
