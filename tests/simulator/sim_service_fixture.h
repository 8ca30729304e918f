// What the tests of the simulated service share: they see it as a client does, through the
// binding, against winbio.dll. Each test runs in a process of its own (fresh service, fresh data
// folder, idle sensor); each test program calls PrepareSimEnvironment before main.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zevBiometrics/winbio/zevBiometrics_WinBio.h>
#include "sim_control_client.h"
#include "sim_fixture.h"

// A lambda that the framework calls back: GCC and Clang give it the framework's calling
// convention only when told (x86); MSVC converts a lambda to any of them.
#if defined(_MSC_VER)
#define ZEV_CALLBACK_LAMBDA
#else
#define ZEV_CALLBACK_LAMBDA ZEV_WINAPI
#endif

namespace zev::test {

// Presence results a monitor may have waiting for its routine (simulator/README.md).
inline constexpr std::uint64_t kPresenceBacklog = 256;
// Events an event monitor may have waiting for its callback.
inline constexpr std::uint64_t kEventBacklog = 256;

// What one completion carried, copied before the result is freed.
struct Seen {
    WINBIO_SESSION_HANDLE session = 0;
    WINBIO_OPERATION_TYPE operation = 0;
    ULONGLONG sequence = 0;
    HRESULT status = 0;
    WINBIO_UNIT_ID unit = 0;
    void* userData = nullptr;
    std::thread::id thread;
    WINBIO_ASYNC_PARAMETERS parameters{};
    std::vector<WINBIO_PRESENCE> presences;
    std::vector<unsigned char> sample;
    std::vector<WINBIO_BIOMETRIC_SUBTYPE> subFactors;
};

// A completion routine that records and frees, and optionally reacts on the service's thread.
class Recorder {
public:
    static void ZEV_WINAPI Routine(PWINBIO_ASYNC_RESULT result) {
        auto* self = static_cast<Recorder*>(result->UserData);
        Seen seen;
        seen.session = result->SessionHandle;
        seen.operation = result->Operation;
        seen.sequence = result->SequenceNumber;
        seen.status = result->ApiStatus;
        seen.unit = result->UnitId;
        seen.userData = result->UserData;
        seen.thread = std::this_thread::get_id();
        seen.parameters = result->Parameters;
        const auto& p = result->Parameters;
        if (result->Operation == WINBIO_OPERATION_MONITOR_PRESENCE &&
            p.MonitorPresence.PresenceArray != nullptr) {
            seen.presences.assign(
                p.MonitorPresence.PresenceArray,
                p.MonitorPresence.PresenceArray + p.MonitorPresence.PresenceCount);
        }
        if (result->Operation == WINBIO_OPERATION_CAPTURE_SAMPLE &&
            p.CaptureSample.Sample != nullptr) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(p.CaptureSample.Sample);
            seen.sample.assign(bytes, bytes + p.CaptureSample.SampleSize);
        }
        if (result->Operation == WINBIO_OPERATION_ENUM_ENROLLMENTS &&
            p.EnumEnrollments.SubFactorArray != nullptr) {
            seen.subFactors.assign(
                p.EnumEnrollments.SubFactorArray,
                p.EnumEnrollments.SubFactorArray + p.EnumEnrollments.SubFactorCount);
        }
        if (self->react) {
            self->react(seen);
        }
        EXPECT_EQ(GetWinBioDLL()->Free(result), S_OK);
        // Notified under the lock: once the waiter sees the entry, the recorder may go.
        std::lock_guard lock(self->mutex);
        self->seen.push_back(std::move(seen));
        self->cv.notify_all();
    }

    bool WaitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, kDeadline, [&] { return seen.size() >= count; });
    }

    // Waits for the close completion of handle, the session's last.
    bool WaitForClose(WINBIO_SESSION_HANDLE handle) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, kDeadline, [&] {
            return !seen.empty() && seen.back().operation == WINBIO_OPERATION_CLOSE &&
                   seen.back().session == handle;
        });
    }

    std::vector<Seen> Snapshot() {
        std::lock_guard lock(mutex);
        return seen;
    }

    std::function<void(const Seen&)> react;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Seen> seen;
};

// What one event carried, copied before the event is freed.
struct SeenEvent {
    HRESULT status = 0;
    WINBIO_EVENT event{};
    std::thread::id thread;
};

// A WinBioRegisterEventMonitor callback that records and frees the event, as the client must.
class EventRecorder {
public:
    static void ZEV_WINAPI Callback(PVOID context, HRESULT status, PWINBIO_EVENT event) {
        auto* self = static_cast<EventRecorder*>(context);
        SeenEvent seen;
        seen.status = status;
        seen.thread = std::this_thread::get_id();
        EXPECT_NE(event, nullptr);
        if (event != nullptr) {
            seen.event = *event;
            EXPECT_EQ(GetWinBioDLL()->Free(event), S_OK);
        }
        std::lock_guard lock(self->mutex);
        self->seen.push_back(seen);
        self->cv.notify_all();
    }

    bool WaitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, kDeadline, [&] { return seen.size() >= count; });
    }

    std::vector<SeenEvent> Snapshot() {
        std::lock_guard lock(mutex);
        return seen;
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<SeenEvent> seen;
};

// Holds a completion routine until opened: a client that takes nothing for a while.
class Gate {
public:
    void Pass() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, kDeadline, [&] { return open_; });
    }
    void Open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A call on a thread of its own, waited for with the deadline. A call that never returns
// ends the process with a failure: the service it waits for would hold the test's end too.
class Background {
public:
    explicit Background(std::function<void()> call)
        : thread_([this, call = std::move(call)] {
              call();
              done_ = true;
          }) {}
    ~Background() { Join(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    void Join() {
        if (!thread_.joinable()) {
            return;
        }
        if (!PumpUntil([&] { return done_.load(); })) {
            ADD_FAILURE() << "a call into the service did not return";
            std::fflush(nullptr);
            std::_Exit(EXIT_FAILURE);
        }
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The framework's presence rules as one monitor saw them: a face's first change is its
// arrival, it is recognized at most once, nothing follows its departure, and no change lists
// a face whose arrival the monitor was not shown. With the scene over, every face departed.
inline void ExpectPresenceRules(const std::vector<Seen>& seen, WINBIO_SESSION_HANDLE handle) {
    std::set<ULONGLONG> inView;
    std::set<ULONGLONG> recognized;
    std::set<ULONGLONG> departed;
    ULONGLONG sequence = 0;
    for (const auto& s : seen) {
        if (s.operation != WINBIO_OPERATION_MONITOR_PRESENCE || s.session != handle) {
            continue;
        }
        EXPECT_EQ(s.sequence, ++sequence);
        const auto change = s.parameters.MonitorPresence.ChangeType;
        if (change == WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE) {
            ASSERT_FALSE(s.presences.empty());
            const ULONGLONG id = s.presences[0].TrackingId;
            EXPECT_EQ(inView.count(id) + departed.count(id), 0u) << "arrived twice: " << id;
            inView.insert(id);
        }
        for (const auto& p : s.presences) {
            EXPECT_EQ(inView.count(p.TrackingId), 1u) << "listed, not in view: " << p.TrackingId;
        }
        if (change == WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE) {
            ASSERT_FALSE(s.presences.empty());
            EXPECT_TRUE(recognized.insert(s.presences[0].TrackingId).second) << "recognized twice";
        }
        if (change == WINBIO_PRESENCE_CHANGE_TYPE_DEPART) {
            ASSERT_FALSE(s.presences.empty());
            inView.erase(s.presences[0].TrackingId);
            departed.insert(s.presences[0].TrackingId);
        }
    }
    EXPECT_TRUE(inView.empty()) << inView.size() << " faces never departed";
}

class WinBioSim : public SimulatedService {
protected:
    void SetUp() override {
        SimulatedService::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        dll = DLL();
        facial = facialUnit;
        fingerprint = fingerprintUnit;
        self = selfSid;
    }

    // One number of the STATS line.
    std::uint64_t Stat(const std::string& name) {
        const std::string stats = " " + Stats();
        const auto at = stats.find(" " + name + "=");
        return at == std::string::npos ? UINT64_MAX
                                       : std::stoull(stats.substr(at + name.size() + 2));
    }
    // One line through the control socket and its answer; empty when none came in time.
    std::string SocketQuery(const std::string& line) {
        const std::string received = ControlExchange(line + "\n", 1);
        return received.substr(0, received.find('\n'));
    }
    WINBIO_UNIT_ID UnitOf(WINBIO_BIOMETRIC_TYPE factor) {
        WinBioPtr<WINBIO_UNIT_SCHEMA> units;
        SIZE_T count = 0;
        EXPECT_EQ(dll->EnumBiometricUnits(factor, units.put(), &count), S_OK);
        return count == 1 ? units[0].UnitId : 0;
    }
    WINBIO_SESSION_HANDLE OpenAsync(Recorder& recorder, WINBIO_BIOMETRIC_TYPE factor,
                                    WINBIO_SESSION_FLAGS flags = WINBIO_FLAG_DEFAULT) {
        WINBIO_SESSION_HANDLE handle = 0;
        EXPECT_EQ(dll->AsyncOpenSession(factor, WINBIO_POOL_SYSTEM, flags, {}, 0, nullptr,
                                        WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr, 0,
                                        &Recorder::Routine, &recorder, 1, &handle),
                  S_OK);
        EXPECT_TRUE(recorder.WaitFor(1));
        return handle;
    }
    WINBIO_SESSION_HANDLE OpenSync(WINBIO_BIOMETRIC_TYPE factor,
                                   WINBIO_SESSION_FLAGS flags = WINBIO_FLAG_DEFAULT) {
        WINBIO_SESSION_HANDLE handle = 0;
        EXPECT_EQ(dll->OpenSession(factor, WINBIO_POOL_SYSTEM, flags, {}, 0, nullptr, &handle),
                  S_OK);
        return handle;
    }
    void CloseAsync(Recorder& recorder, WINBIO_SESSION_HANDLE handle) {
        ASSERT_EQ(dll->CloseSession(handle), S_OK);
        // Requests the close cancels complete before it.
        ASSERT_TRUE(recorder.WaitForClose(handle));
    }

    WINBIO_IDENTITY SidIdentity(const std::vector<std::uint8_t>& sid) {
        WINBIO_IDENTITY identity{};
        identity.Type = WINBIO_ID_TYPE_SID;
        identity.Value.AccountSid.Size = static_cast<ULONG>(sid.size());
        std::memcpy(identity.Value.AccountSid.Data, sid.data(), sid.size());
        return identity;
    }
    std::vector<std::uint8_t> SidOf(const WINBIO_IDENTITY& identity) {
        return {identity.Value.AccountSid.Data,
                identity.Value.AccountSid.Data + identity.Value.AccountSid.Size};
    }

    TzevBiometrics_WinBio_DLL* dll = nullptr;
    WINBIO_UNIT_ID facial = 0;
    WINBIO_UNIT_ID fingerprint = 0;
    std::vector<std::uint8_t> self;
};

// A fingerprint session's event monitor, recording into `events`.
class WinBioSimEvents : public WinBioSim {
protected:
    // A synchronous fingerprint session whose event monitor records into `events`.
    void Watch(WINBIO_EVENT_TYPE mask, WINBIO_SESSION_HANDLE& watcher) {
        watcher = OpenSync(WINBIO_TYPE_FINGERPRINT);
        ASSERT_EQ(dll->RegisterEventMonitor(watcher, mask, &EventRecorder::Callback, &events),
                  S_OK);
    }
    // A finger on the fingerprint unit: `touch` is what follows "TOUCH <unit> ".
    void Touch(const std::string& touch) {
        Script("TOUCH " + std::to_string(fingerprint) + " " + touch);
    }
    // The scene has played every touch queued.
    bool TouchesPlayed() {
        return PumpUntil([&] { return StatsHave("queued=0"); });
    }

    EventRecorder events;
};

}  // namespace zev::test
