// The simulated service as a client sees it: through the binding, against winbio.dll.
// Each test runs in a process of its own (fresh service, fresh data folder, idle sensor).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/module_loader.h"
#include "platform/security.h"
#include "platform/text.h"
#include "sim_control_client.h"
#include "sim_environment.h"
#include "sim_fixture.h"
#include "winbio/zevBiometrics_WinBio.h"

// A lambda that the framework calls back: GCC and Clang give it the framework's calling
// convention only when told (x86); MSVC converts a lambda to any of them.
#if defined(_MSC_VER)
#define ZEV_CALLBACK_LAMBDA
#else
#define ZEV_CALLBACK_LAMBDA ZEV_WINAPI
#endif

using namespace zev;
using zev::test::kDeadline;
using zev::test::PrepareSimEnvironment;
using zev::test::PumpUntil;
using zev::test::SimControl;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Before main, so before the binding first loads the library.
const fs::path& kTempFolder = PrepareSimEnvironment("winbio-sim-test", SimControl::Socket);

// Presence results a monitor may have waiting for its routine (simulator/README.md).
constexpr std::uint64_t kPresenceBacklog = 256;
// Events an event monitor may have waiting for its callback.
constexpr std::uint64_t kEventBacklog = 256;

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
void ExpectPresenceRules(const std::vector<Seen>& seen, WINBIO_SESSION_HANDLE handle) {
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

class WinBioSim : public zev::test::SimulatedService {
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
        const std::string received = zev::test::ControlExchange(line + "\n", 1);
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

// --- units, databases, sessions ----------------------------------------------------------------

TEST_F(WinBioSim, EnumeratesOneUnitPerFactorAndOneSystemDatabasePerFactor) {
    WinBioPtr<WINBIO_UNIT_SCHEMA> units;
    SIZE_T count = 0;
    ASSERT_EQ(dll->EnumBiometricUnits(WINBIO_TYPE_ANY, units.put(), &count), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(units[0].BiometricFactor, WINBIO_TYPE_FACIAL_FEATURES);
    EXPECT_EQ(units[1].BiometricFactor, WINBIO_TYPE_FINGERPRINT);
    EXPECT_EQ(std::u16string(units[0].DeviceInstanceId).rfind(u"USB\\VID_", 0), 0u);

    WinBioPtr<WINBIO_STORAGE_SCHEMA> databases;
    ASSERT_EQ(dll->EnumDatabases(WINBIO_TYPE_FACIAL_FEATURES, databases.put(), &count), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(databases[0].BiometricFactor, WINBIO_TYPE_FACIAL_FEATURES);
    EXPECT_EQ(databases[0].Attributes, WINBIO_DATABASE_TYPE_FILE);
    const std::u16string path(databases[0].FilePath);
    EXPECT_NE(path.find(std::u16string(u"data") + char16_t(platform::kPathSeparator) + u"{"),
              std::u16string::npos)
        << platform::Utf16ToUtf8(path);

    Script("UNITS NONE");
    ASSERT_EQ(dll->EnumBiometricUnits(WINBIO_TYPE_FACIAL_FEATURES, units.put(), &count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(units.get(), nullptr);
}

TEST_F(WinBioSim, HandlesCountFromOneAndAreNeverReused) {
    const auto first = OpenSync(WINBIO_TYPE_FACIAL_FEATURES);
    EXPECT_GE(first, 1u);  // 1 in a fresh process
    ASSERT_EQ(dll->CloseSession(first), S_OK);
    const auto second = OpenSync(WINBIO_TYPE_FINGERPRINT);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(dll->CloseSession(first), E_HANDLE);
    EXPECT_EQ(dll->CloseSession(second), S_OK);
}

TEST_F(WinBioSim, OpenSessionRefusesBadArguments) {
    WINBIO_SESSION_HANDLE handle = 0;
    GUID unknown{0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    struct Case {
        const char* what;
        WINBIO_BIOMETRIC_TYPE factor;
        WINBIO_POOL_TYPE pool;
        WINBIO_UNIT_ID_ARRAY units;
        SIZE_T count;
        GUID* database;
        WINBIO_SESSION_HANDLE* handle;
        HRESULT expected;
    };
    const Case cases[] = {
        {"no factor", 0, WINBIO_POOL_SYSTEM, {}, 0, nullptr, &handle, WINBIO_E_UNSUPPORTED_FACTOR},
        {"two factors",
         10,
         WINBIO_POOL_SYSTEM,
         {},
         0,
         nullptr,
         &handle,
         WINBIO_E_UNSUPPORTED_FACTOR},
        {"units in the system pool",
         2,
         WINBIO_POOL_SYSTEM,
         {facial},
         1,
         nullptr,
         &handle,
         E_INVALIDARG},
        {"unit 0", 2, WINBIO_POOL_PRIVATE, {0}, 1, &unknown, &handle, WINBIO_E_INVALID_UNIT},
        {"unit of another factor",
         2,
         WINBIO_POOL_PRIVATE,
         {fingerprint},
         1,
         &unknown,
         &handle,
         WINBIO_E_INVALID_UNIT},
        {"private pool without database",
         2,
         WINBIO_POOL_PRIVATE,
         {facial},
         1,
         nullptr,
         &handle,
         E_INVALIDARG},
        {"unknown database",
         2,
         WINBIO_POOL_PRIVATE,
         {facial},
         1,
         &unknown,
         &handle,
         WINBIO_E_DATABASE_CANT_FIND},
        {"count without array", 2, WINBIO_POOL_PRIVATE, {}, 1, &unknown, &handle, E_POINTER},
        {"no handle cell", 2, WINBIO_POOL_SYSTEM, {}, 0, nullptr, nullptr, E_POINTER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dll->OpenSession(c.factor, c.pool, WINBIO_FLAG_DEFAULT, c.units, c.count,
                                   c.database, c.handle),
                  c.expected)
            << c.what;
    }
    EXPECT_TRUE(StatsHave("sessions=0"));
}

TEST_F(WinBioSim, PrivatePoolOpensOnAnAddedDatabase) {
    Script("DATABASE ADD {0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0} FACIAL");
    GUID id{0x0B1C2D3E, 0x4F50, 0x6172, {0x83, 0x94, 0xA5, 0xB6, 0xC7, 0xD8, 0xE9, 0xF0}};
    WINBIO_SESSION_HANDLE handle = 0;
    ASSERT_EQ(dll->OpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_PRIVATE, WINBIO_FLAG_BASIC,
                               {facial}, 1, &id, &handle),
              S_OK);
    WinBioPtr<WINBIO_STORAGE_SCHEMA> databases;
    SIZE_T count = 0;
    ASSERT_EQ(dll->EnumDatabases(WINBIO_TYPE_FACIAL_FEATURES, databases.put(), &count), S_OK);
    EXPECT_EQ(count, 2u);
    // A monitor belongs to the system pool.
    EXPECT_EQ(dll->MonitorPresence(handle, facial), WINBIO_E_INCORRECT_SESSION_TYPE);
    EXPECT_EQ(dll->CloseSession(handle), S_OK);
}

TEST_F(WinBioSim, AsyncOpenCompletesOnTheServiceThreadWithTheUserData) {
    Recorder recorder;
    const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES);
    CloseAsync(recorder, handle);
    const auto seen = recorder.Snapshot();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].operation, WINBIO_OPERATION_OPEN);
    EXPECT_EQ(seen[0].status, S_OK);
    EXPECT_EQ(seen[0].session, handle);
    EXPECT_EQ(seen[0].userData, &recorder);
    EXPECT_NE(seen[0].thread, std::this_thread::get_id());
    EXPECT_EQ(seen[1].operation, WINBIO_OPERATION_CLOSE);
    EXPECT_EQ(seen[1].thread, seen[0].thread);
}

TEST_F(WinBioSim, AsyncOpenWithoutAsynchronousOpenHasNoOpenCompletion) {
    Recorder recorder;
    WINBIO_SESSION_HANDLE handle = 0;
    ASSERT_EQ(dll->AsyncOpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM, 0, {}, 0,
                                    nullptr, WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr, 0,
                                    &Recorder::Routine, &recorder, 0, &handle),
              S_OK);
    EXPECT_NE(handle, 0u);
    CloseAsync(recorder, handle);
    EXPECT_EQ(recorder.Snapshot().size(), 1u);
}

TEST_F(WinBioSim, BadArgumentsGetTheFrameworksStatuses) {
    Recorder recorder;
    const auto async = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES);
    const auto sync = OpenSync(WINBIO_TYPE_FACIAL_FEATURES);
    Recorder frameworkRecorder;
    WINBIO_FRAMEWORK_HANDLE framework = 0;
    ASSERT_EQ(dll->AsyncOpenFramework(WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr, 0, &Recorder::Routine,
                                      &frameworkRecorder, 0, &framework),
              S_OK);
    WINBIO_IDENTITY identity = SidIdentity(self);
    WINBIO_IDENTITY garbage{};
    garbage.Type = WINBIO_ID_TYPE_SID;
    garbage.Value.AccountSid.Size = 200;
    int local = 0;
    struct Case {
        const char* what;
        HRESULT actual;
        HRESULT expected;
    };
    const Case cases[] = {
        {"close of an unknown handle", dll->CloseSession(999), E_HANDLE},
        {"cancel of an unknown handle", dll->Cancel(999), E_HANDLE},
        {"monitor on a synchronous session", dll->MonitorPresence(sync, facial),
         WINBIO_E_INCORRECT_SESSION_TYPE},
        {"monitor on unit 0", dll->MonitorPresence(async, 0), WINBIO_E_INVALID_UNIT},
        {"monitor on the fingerprint unit", dll->MonitorPresence(async, fingerprint),
         WINBIO_E_INVALID_UNIT},
        {"session call on a framework handle", dll->CloseSession(framework),
         WINBIO_E_INCORRECT_SESSION_TYPE},
        {"enumeration without cells", dll->EnumBiometricUnits(WINBIO_TYPE_ANY, nullptr, nullptr),
         E_POINTER},
        {"verify without identity", dll->Verify(sync, nullptr, 0, nullptr, nullptr, nullptr),
         E_POINTER},
        {"verify of a malformed SID", dll->Verify(sync, &garbage, 0, nullptr, nullptr, nullptr),
         E_INVALIDARG},
        {"enroll on unit 0", dll->EnrollBegin(sync, 1, 0), WINBIO_E_INVALID_UNIT},
        {"capture without enrollment", dll->EnrollCapture(sync, nullptr),
         WINBIO_E_INVALID_OPERATION},
        {"enumerate without array cell",
         dll->EnumEnrollments(sync, facial, &identity, nullptr, nullptr), E_POINTER},
        {"free of an address never handed out", dll->Free(&local), E_INVALIDARG},
        {"callback form on an asynchronous session",
         dll->LocateSensorWithCallback(
             async, [](PVOID, HRESULT, WINBIO_UNIT_ID) ZEV_CALLBACK_LAMBDA {}, nullptr),
         WINBIO_E_INCORRECT_SESSION_TYPE},
        {"window messages",
         dll->AsyncOpenFramework(WINBIO_ASYNC_NOTIFY_MESSAGE, nullptr, 0, nullptr, nullptr, 0,
                                 &framework),
         E_NOTIMPL},
        {"not modelled", dll->LockUnit(sync, facial), E_NOTIMPL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.what;
    }
    EXPECT_EQ(dll->CloseSession(sync), S_OK);
    EXPECT_EQ(dll->CloseFramework(framework), S_OK);
    EXPECT_TRUE(frameworkRecorder.WaitFor(1));
    CloseAsync(recorder, async);
}

TEST_F(WinBioSim, FreeOfABlockTwiceFailsAndChangesNothing) {
    WINBIO_UNIT_SCHEMA* units = nullptr;
    SIZE_T count = 0;
    ASSERT_EQ(dll->EnumBiometricUnits(WINBIO_TYPE_ANY, &units, &count), S_OK);
    EXPECT_TRUE(StatsHave("outstanding=1"));
    EXPECT_EQ(dll->Free(reinterpret_cast<unsigned char*>(units) + 8), E_INVALIDARG);
    EXPECT_TRUE(StatsHave("outstanding=1"));
    EXPECT_EQ(dll->Free(units), S_OK);
    EXPECT_EQ(dll->Free(units), E_INVALIDARG);
    EXPECT_TRUE(StatsHave("outstanding=0"));
}

// --- presence ----------------------------------------------------------------------------------

TEST_F(WinBioSim, PresenceChangesFollowTheFrameworksRules) {
    Recorder recorder;
    const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES);
    ASSERT_EQ(dll->MonitorPresence(handle, facial), S_OK);
    Script(
        "ARRIVE 1\nTRACK 1 FACE_TOO_FAR\nARRIVE 2\nRECOGNIZE 1 SELF\nRECOGNIZE 2 UNKNOWN\n"
        "UPDATE_ALL\nDEPART 1\nUNKNOWN\nDEPART 2");
    ASSERT_TRUE(recorder.WaitFor(10));
    CloseAsync(recorder, handle);
    const auto seen = recorder.Snapshot();

    struct Expected {
        WINBIO_PRESENCE_CHANGE change;
        std::vector<ULONGLONG> tracks;  // the face concerned first
    };
    const Expected expected[] = {
        {WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE, {1}},
        {WINBIO_PRESENCE_CHANGE_TYPE_TRACK, {1}},
        {WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE, {2, 1}},
        {WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE, {1, 2}},
        {WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE, {2, 1}},
        {WINBIO_PRESENCE_CHANGE_TYPE_UPDATE_ALL, {1, 2}},
        {WINBIO_PRESENCE_CHANGE_TYPE_DEPART, {1, 2}},
        {WINBIO_PRESENCE_CHANGE_TYPE_UNKNOWN, {}},
        {WINBIO_PRESENCE_CHANGE_TYPE_DEPART, {2}},
    };
    ASSERT_EQ(seen.size(), 2 + std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Seen& s = seen[i + 1];
        SCOPED_TRACE(i);
        EXPECT_EQ(s.operation, WINBIO_OPERATION_MONITOR_PRESENCE);
        EXPECT_EQ(s.sequence, i + 1);
        EXPECT_EQ(s.unit, facial);
        EXPECT_EQ(s.thread, seen[0].thread);
        EXPECT_EQ(s.parameters.MonitorPresence.ChangeType, expected[i].change);
        std::vector<ULONGLONG> tracks;
        for (const auto& p : s.presences) {
            tracks.push_back(p.TrackingId);
        }
        EXPECT_EQ(tracks, expected[i].tracks);
    }
    EXPECT_EQ(seen[2].presences[0].RejectDetail, WINBIO_FACE_TOO_FAR);
    const auto& known = seen[4].presences[0].Identity;
    ASSERT_EQ(known.Type, WINBIO_ID_TYPE_SID);
    EXPECT_EQ(SidOf(known), self);
    EXPECT_EQ(seen[5].presences[0].Identity.Type, WINBIO_ID_TYPE_NULL);
}

TEST_F(WinBioSim, OnlyAnEnrolledFaceIsRecognizedAsSomebody) {
    Script("UNENROLL SELF ANY");
    Recorder recorder;
    const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES);
    ASSERT_EQ(dll->MonitorPresence(handle, facial), S_OK);
    Script("ARRIVE 4\nRECOGNIZE 4 SELF\nDEPART 4");
    ASSERT_TRUE(recorder.WaitFor(4));
    CloseAsync(recorder, handle);
    EXPECT_EQ(recorder.Snapshot()[2].presences[0].Identity.Type, WINBIO_ID_TYPE_NULL);
}

TEST_F(WinBioSim, ChangesWaitForAMonitorAndASecondMonitorIsRefused) {
    Script("ARRIVE 1\nDEPART 1");
    EXPECT_TRUE(StatsHave("queued=2"));
    Recorder recorder;
    const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES);
    ASSERT_EQ(dll->MonitorPresence(handle, facial), S_OK);
    EXPECT_EQ(dll->MonitorPresence(handle, facial), WINBIO_E_PRESENCE_MONITOR_ACTIVE);
    ASSERT_TRUE(recorder.WaitFor(3));
    EXPECT_TRUE(PumpUntil([&] { return StatsHave("queued=0"); }));
    CloseAsync(recorder, handle);
}

TEST_F(WinBioSim, TheMonitorEndsWithItsSessionWithoutAFurtherCompletion) {
    Recorder recorder;
    const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES);
    ASSERT_EQ(dll->MonitorPresence(handle, facial), S_OK);
    Script("ARRIVE 1");
    ASSERT_TRUE(recorder.WaitFor(2));
    CloseAsync(recorder, handle);
    Script("DEPART 1");
    EXPECT_TRUE(StatsHave("queued=1"));  // nobody monitors: the change waits
    EXPECT_EQ(recorder.Snapshot().size(), 3u);
    EXPECT_EQ(recorder.Snapshot().back().operation, WINBIO_OPERATION_CLOSE);
}

TEST_F(WinBioSim, ALoopingSceneGivesEveryArrivalANewTrackingId) {
    Recorder recorder;
    const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES);
    ASSERT_EQ(dll->MonitorPresence(handle, facial), S_OK);
    Script("ARRIVE 1\nDEPART 1\nLOOP 3");
    ASSERT_TRUE(recorder.WaitFor(7));
    CloseAsync(recorder, handle);
    const auto seen = recorder.Snapshot();
    EXPECT_EQ(seen[1].presences[0].TrackingId, 1u);
    EXPECT_EQ(seen[2].presences[0].TrackingId, 1u);
    EXPECT_EQ(seen[3].presences[0].TrackingId, 2u);
    EXPECT_EQ(seen[5].presences[0].TrackingId, 3u);
}

TEST_F(WinBioSim, AMonitorThatStartsLateIsShownTheFacesInViewFirst) {
    Recorder early;
    const auto first = OpenAsync(early, WINBIO_TYPE_FACIAL_FEATURES);
    ASSERT_EQ(dll->MonitorPresence(first, facial), S_OK);
    Script("ARRIVE 1\nARRIVE 2");
    ASSERT_TRUE(early.WaitFor(3));
    Recorder late;
    const auto second = OpenAsync(late, WINBIO_TYPE_FACIAL_FEATURES);
    ASSERT_EQ(dll->MonitorPresence(second, facial), S_OK);
    Script("TRACK 2 FACE_TOO_FAR\nDEPART 1\nDEPART 2");
    ASSERT_TRUE(early.WaitFor(6));
    ASSERT_TRUE(late.WaitFor(5));  // its open, two arrivals, the track, the departures
    CloseAsync(early, first);
    CloseAsync(late, second);
    ExpectPresenceRules(early.Snapshot(), first);
    ExpectPresenceRules(late.Snapshot(), second);
    const auto seen = late.Snapshot();
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[1].parameters.MonitorPresence.ChangeType, WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE);
    EXPECT_EQ(seen[2].parameters.MonitorPresence.ChangeType, WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE);
    EXPECT_EQ(seen[3].parameters.MonitorPresence.ChangeType, WINBIO_PRESENCE_CHANGE_TYPE_TRACK);
    EXPECT_EQ(seen[3].presences.size(), 2u);
}

// --- a scene never starves the service ----------------------------------------------------------

TEST_F(WinBioSim, AMonitorThatTakesNothingForAWhileHasABoundedBacklogAndAWholeView) {
    Gate gate;
    Recorder recorder;
    recorder.react = [&](const Seen& seen) {
        if (seen.operation == WINBIO_OPERATION_MONITOR_PRESENCE) {
            gate.Pass();
        }
    };
    const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES);
    ASSERT_EQ(dll->MonitorPresence(handle, facial), S_OK);
    // A face that stays while 2000 come and go, then is recognized and leaves.
    std::string scene = "ARRIVE 1\n";
    for (int i = 0; i < 2000; ++i) {
        scene += "ARRIVE 2\nDEPART 2\n";
    }
    scene += "RECOGNIZE 1 SELF\nTRACK 1 FACE_TOO_NEAR\nDEPART 1";
    Script(scene);
    // The scene played to its end without the routine taking anything.
    ASSERT_TRUE(PumpUntil([&] { return StatsHave("queued=0"); })) << Stats();
    // The backlog, the departure of a face shown arriving, the first face's recognition
    // and departure.
    EXPECT_LE(Stat("outstanding"), kPresenceBacklog + 3) << Stats();
    EXPECT_GT(Stat("dropped"), 0u);
    gate.Open();
    ASSERT_TRUE(PumpUntil([&] { return StatsHave("outstanding=0"); })) << Stats();
    CloseAsync(recorder, handle);

    const auto seen = recorder.Snapshot();
    ExpectPresenceRules(seen, handle);
    // What concerns a face the monitor was shown arriving is never dropped.
    const ULONGLONG firstFace = seen[1].presences[0].TrackingId;
    std::vector<WINBIO_PRESENCE_CHANGE> changes;
    for (const auto& s : seen) {
        if (s.operation == WINBIO_OPERATION_MONITOR_PRESENCE &&
            s.presences[0].TrackingId == firstFace) {
            changes.push_back(s.parameters.MonitorPresence.ChangeType);
        }
    }
    ASSERT_GE(changes.size(), 3u);
    EXPECT_EQ(changes.front(), WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE);
    EXPECT_EQ(changes[changes.size() - 2], WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE);
    EXPECT_EQ(changes.back(), WINBIO_PRESENCE_CHANGE_TYPE_DEPART);
}

TEST_F(WinBioSim, AnEndlessSceneThatTakesNoTimeLeavesTheServiceAnswering) {
    const auto expectAnswers = [&] {
        Background enumeration([&] {
            WinBioPtr<WINBIO_UNIT_SCHEMA> units;
            SIZE_T count = 0;
            EXPECT_EQ(dll->EnumBiometricUnits(WINBIO_TYPE_ANY, units.put(), &count), S_OK);
            EXPECT_EQ(count, 2u);
        });
        enumeration.Join();
        EXPECT_EQ(SocketQuery("STATS").rfind("outstanding=", 0), 0u);
    };

    Script("SLEEP 0\nLOOP");
    expectAnswers();
    EXPECT_TRUE(StatsHave("queued=1"));  // still looping
    Script("RESET");

    Gate gate;
    Recorder recorder;
    recorder.react = [&](const Seen& seen) {
        if (seen.operation == WINBIO_OPERATION_MONITOR_PRESENCE) {
            gate.Pass();
        }
    };
    const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES);
    const WINBIO_UNIT_ID unit = UnitOf(WINBIO_TYPE_FACIAL_FEATURES);
    ASSERT_EQ(dll->MonitorPresence(handle, unit), S_OK);
    Script("ARRIVE 1\nDEPART 1\nLOOP");
    ASSERT_TRUE(PumpUntil([&] { return Stat("dropped") >= 2 * kPresenceBacklog; })) << Stats();
    expectAnswers();
    EXPECT_LE(Stat("outstanding"), kPresenceBacklog + 1) << Stats();
    gate.Open();
    Script("RESET");  // the scene ends; so does the monitor, its unit gone
    CloseAsync(recorder, handle);
}

// --- busy, cancel, close -----------------------------------------------------------------------

TEST_F(WinBioSim, OnePendingRequestCancelAndCloseCompleteItWithCanceled) {
    Recorder recorder;
    const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES);
    ASSERT_EQ(dll->Identify(handle, nullptr, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(dll->Identify(handle, nullptr, nullptr, nullptr, nullptr), WINBIO_E_SESSION_BUSY);
    EXPECT_EQ(dll->EnrollBegin(handle, 1, facial), WINBIO_E_SESSION_BUSY);
    EXPECT_EQ(dll->MonitorPresence(handle, facial), S_OK);  // beside the request
    ASSERT_EQ(dll->Cancel(handle), S_OK);                   // ends both
    ASSERT_TRUE(recorder.WaitFor(3));
    ASSERT_EQ(dll->Identify(handle, nullptr, nullptr, nullptr, nullptr), S_OK);
    CloseAsync(recorder, handle);
    const auto seen = recorder.Snapshot();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[1].operation, WINBIO_OPERATION_IDENTIFY);
    EXPECT_EQ(seen[1].status, WINBIO_E_CANCELED);
    EXPECT_EQ(seen[2].operation, WINBIO_OPERATION_MONITOR_PRESENCE);
    EXPECT_EQ(seen[2].status, WINBIO_E_CANCELED);
    EXPECT_EQ(seen[3].operation, WINBIO_OPERATION_IDENTIFY);
    EXPECT_EQ(seen[3].status, WINBIO_E_CANCELED);
    EXPECT_EQ(seen[4].operation, WINBIO_OPERATION_CLOSE);
}

TEST_F(WinBioSim, CancelEndsThePresenceMonitorWithOneCanceledCompletion) {
    Recorder recorder;
    const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES);
    ASSERT_EQ(dll->MonitorPresence(handle, facial), S_OK);
    Script("ARRIVE 1");
    ASSERT_TRUE(recorder.WaitFor(2));
    ASSERT_EQ(dll->Cancel(handle), S_OK);
    ASSERT_TRUE(recorder.WaitFor(3));
    Script("DEPART 1");
    EXPECT_TRUE(StatsHave("monitors=0"));
    EXPECT_TRUE(StatsHave("queued=1"));    // no monitor takes the change any more
    EXPECT_EQ(dll->Cancel(handle), S_OK);  // nothing left to end: no completion
    // A new monitor on the same session, numbered afresh. It never saw face 1 arrive, so that
    // face's departure is not shown to it; the next face is.
    ASSERT_EQ(dll->MonitorPresence(handle, facial), S_OK);
    EXPECT_TRUE(PumpUntil([&] { return StatsHave("queued=0"); }));
    Script("ARRIVE 2");
    ASSERT_TRUE(recorder.WaitFor(4));
    CloseAsync(recorder, handle);
    const auto seen = recorder.Snapshot();
    ASSERT_EQ(seen.size(), 5u);
    const Seen& canceled = seen[2];
    EXPECT_EQ(canceled.operation, WINBIO_OPERATION_MONITOR_PRESENCE);
    EXPECT_EQ(canceled.status, WINBIO_E_CANCELED);
    EXPECT_EQ(canceled.sequence, 2u);  // the monitor's last
    EXPECT_EQ(canceled.unit, facial);
    EXPECT_EQ(canceled.thread, seen[0].thread);
    EXPECT_EQ(canceled.parameters.MonitorPresence.PresenceCount, 0u);
    EXPECT_EQ(canceled.parameters.MonitorPresence.PresenceArray, nullptr);
    EXPECT_EQ(seen[3].operation, WINBIO_OPERATION_MONITOR_PRESENCE);
    EXPECT_EQ(seen[3].status, S_OK);
    EXPECT_EQ(seen[3].sequence, 1u);
    EXPECT_EQ(seen[3].parameters.MonitorPresence.ChangeType, WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE);
    ASSERT_EQ(seen[3].parameters.MonitorPresence.PresenceCount, 1u);
    EXPECT_EQ(seen[4].operation, WINBIO_OPERATION_CLOSE);
}

TEST_F(WinBioSim, ASynchronousRequestBlocksUntilCanceledFromAnotherThread) {
    const auto handle = OpenSync(WINBIO_TYPE_FACIAL_FEATURES);
    std::thread canceller([&] {
        ASSERT_TRUE(PumpUntil([&] { return StatsHave("waiting=1"); }));
        EXPECT_EQ(dll->Cancel(handle), S_OK);
    });
    WINBIO_UNIT_ID unit = 0;
    EXPECT_EQ(dll->Identify(handle, &unit, nullptr, nullptr, nullptr), WINBIO_E_CANCELED);
    canceller.join();
    EXPECT_EQ(dll->CloseSession(handle), S_OK);
}

TEST_F(WinBioSim, RequestsEndWhenTheUnitsGoAwayAndNothingAnswersThemLater) {
    Recorder recorder;
    const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES);
    ASSERT_EQ(dll->MonitorPresence(handle, facial), S_OK);
    ASSERT_EQ(dll->Identify(handle, nullptr, nullptr, nullptr, nullptr), S_OK);
    const auto sync = OpenSync(WINBIO_TYPE_FINGERPRINT);
    HRESULT blocked = S_OK;
    WINBIO_UNIT_ID blockedUnit = 0;
    Background caller(
        [&] { blocked = dll->Identify(sync, &blockedUnit, nullptr, nullptr, nullptr); });
    ASSERT_TRUE(PumpUntil([&] { return StatsHave("waiting=2"); }));

    Script("UNITS NONE");
    caller.Join();
    EXPECT_EQ(blocked, WINBIO_E_INVALID_UNIT);
    EXPECT_EQ(blockedUnit, fingerprint);
    ASSERT_TRUE(recorder.WaitFor(3));
    auto seen = recorder.Snapshot();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].operation, WINBIO_OPERATION_IDENTIFY);
    EXPECT_EQ(seen[1].status, WINBIO_E_INVALID_UNIT);
    EXPECT_EQ(seen[1].unit, facial);
    EXPECT_EQ(seen[2].operation, WINBIO_OPERATION_MONITOR_PRESENCE);  // the monitor's end
    EXPECT_EQ(seen[2].status, WINBIO_E_INVALID_UNIT);
    EXPECT_TRUE(StatsHave("monitors=0"));

    // The units come back under new ids; the sample waits for a request of its own.
    Script("UNITS DEFAULT\nSAMPLE SELF\nARRIVE 1\nDEPART 1");
    EXPECT_TRUE(StatsHave("waiting=0"));
    EXPECT_TRUE(StatsHave("queued=3"));
    const WINBIO_UNIT_ID unit = UnitOf(WINBIO_TYPE_FACIAL_FEATURES);
    EXPECT_GT(unit, std::max(facial, fingerprint));
    ASSERT_EQ(dll->Identify(handle, nullptr, nullptr, nullptr, nullptr), S_OK);
    ASSERT_TRUE(recorder.WaitFor(4));
    seen = recorder.Snapshot();
    EXPECT_EQ(seen[3].status, S_OK);
    EXPECT_EQ(seen[3].unit, unit);
    CloseAsync(recorder, handle);
    EXPECT_EQ(dll->CloseSession(sync), S_OK);
    Script("RESET");
}

TEST_F(WinBioSim, ResetBringsTheDefaultUnitsBackUnderNewIdsAndEndsTheirRequests) {
    Recorder changes;
    WINBIO_FRAMEWORK_HANDLE framework = 0;
    ASSERT_EQ(dll->AsyncOpenFramework(WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr, 0, &Recorder::Routine,
                                      &changes, 0, &framework),
              S_OK);
    ASSERT_EQ(dll->AsyncMonitorFrameworkChanges(framework, WINBIO_FRAMEWORK_CHANGE_UNIT), S_OK);
    Recorder recorder;
    const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES);
    ASSERT_EQ(dll->Identify(handle, nullptr, nullptr, nullptr, nullptr), S_OK);

    Script("RESET");
    const WINBIO_UNIT_ID newFacial = UnitOf(WINBIO_TYPE_FACIAL_FEATURES);
    const WINBIO_UNIT_ID newFingerprint = UnitOf(WINBIO_TYPE_FINGERPRINT);
    EXPECT_GT(std::min(newFacial, newFingerprint), std::max(facial, fingerprint));
    EXPECT_NE(newFacial, newFingerprint);
    ASSERT_TRUE(recorder.WaitFor(2));
    EXPECT_EQ(recorder.Snapshot()[1].status, WINBIO_E_INVALID_UNIT);
    ASSERT_TRUE(changes.WaitFor(4));
    const auto seen = changes.Snapshot();
    std::multiset<std::pair<WINBIO_OPERATION_TYPE, WINBIO_UNIT_ID>> got;
    for (const auto& s : seen) {
        got.emplace(s.operation, s.unit);
    }
    const std::multiset<std::pair<WINBIO_OPERATION_TYPE, WINBIO_UNIT_ID>> expected = {
        {WINBIO_OPERATION_UNIT_REMOVAL, facial},
        {WINBIO_OPERATION_UNIT_REMOVAL, fingerprint},
        {WINBIO_OPERATION_UNIT_ARRIVAL, newFacial},
        {WINBIO_OPERATION_UNIT_ARRIVAL, newFingerprint}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(seen[0].operation, WINBIO_OPERATION_UNIT_REMOVAL);
    EXPECT_EQ(seen[3].operation, WINBIO_OPERATION_UNIT_ARRIVAL);
    CloseAsync(recorder, handle);
    ASSERT_EQ(dll->CloseFramework(framework), S_OK);
    ASSERT_TRUE(changes.WaitFor(5));
}

TEST_F(WinBioSim, TrackingIdsStayWithinWhatTheEventLogShows) {
    HRESULT status = S_OK;
    EXPECT_EQ(Query("ARRIVE 9223372036854775808", &status),
              "ERR 1: tracking id '9223372036854775808' is not a number from 1 to "
              "9223372036854775807");
    EXPECT_EQ(status, E_INVALIDARG);

    Recorder recorder;
    const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES);
    ASSERT_EQ(dll->MonitorPresence(handle, facial), S_OK);
    Script("ARRIVE 9223372036854775807\nDEPART 9223372036854775807\nLOOP 3");
    ASSERT_TRUE(recorder.WaitFor(7));
    CloseAsync(recorder, handle);
    ExpectPresenceRules(recorder.Snapshot(), handle);
    std::set<ULONGLONG> arrivals;
    for (const auto& s : recorder.Snapshot()) {
        if (s.operation == WINBIO_OPERATION_MONITOR_PRESENCE &&
            s.parameters.MonitorPresence.ChangeType == WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE) {
            EXPECT_LE(s.presences[0].TrackingId, 9223372036854775807ull);
            EXPECT_GE(s.presences[0].TrackingId, 1ull);
            arrivals.insert(s.presences[0].TrackingId);
        }
    }
    EXPECT_EQ(arrivals.size(), 3u);
    EXPECT_EQ(arrivals.count(9223372036854775807ull), 1u);
}

// --- recognition, enrollment, capture ----------------------------------------------------------

TEST_F(WinBioSim, IdentifyTellsWhoTheSampleShows) {
    const auto handle = OpenSync(WINBIO_TYPE_FACIAL_FEATURES);
    struct Case {
        const char* sample;
        HRESULT status;
        bool isSelf;
        WINBIO_REJECT_DETAIL reject;
    };
    const Case cases[] = {
        {"SAMPLE SELF", S_OK, true, 0},
        {"SAMPLE UNKNOWN", WINBIO_E_UNKNOWN_ID, false, 0},
        {"SAMPLE S-1-5-21-1-2-3-1001", WINBIO_E_UNKNOWN_ID, false, 0},
        {"BAD_SAMPLE FACE_TOO_DARK", WINBIO_E_BAD_CAPTURE, false, WINBIO_FACE_TOO_DARK},
        {"MALFORMED_SAMPLE", WINBIO_E_BAD_CAPTURE, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample);
        Script(c.sample);
        WINBIO_UNIT_ID unit = 0;
        WINBIO_IDENTITY identity{};
        WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
        WINBIO_REJECT_DETAIL reject = 0;
        EXPECT_EQ(dll->Identify(handle, &unit, &identity, &subFactor, &reject), c.status);
        EXPECT_EQ(unit, facial);
        EXPECT_EQ(reject, c.reject);
        if (c.isSelf) {
            EXPECT_EQ(identity.Type, WINBIO_ID_TYPE_SID);
            EXPECT_EQ(SidOf(identity), self);
            EXPECT_EQ(subFactor, WINBIO_ANSI_385_FACE_FRONTAL_FULL);
        }
    }
    EXPECT_EQ(dll->CloseSession(handle), S_OK);
}

TEST_F(WinBioSim, VerifyMatchesOnlyTheEnrolledClaimedIdentity) {
    Recorder recorder;
    const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES);
    WINBIO_IDENTITY me = SidIdentity(self);
    struct Case {
        const char* sample;
        WINBIO_BIOMETRIC_SUBTYPE subFactor;
        HRESULT status;
        BOOLEAN match;
    };
    const Case cases[] = {
        {"SAMPLE SELF", WINBIO_ANSI_385_FACE_FRONTAL_FULL, S_OK, 1},
        {"SAMPLE SELF", WINBIO_SUBTYPE_ANY, S_OK, 1},
        {"SAMPLE S-1-5-21-1-2-3-1001", WINBIO_ANSI_385_FACE_FRONTAL_FULL, WINBIO_E_NO_MATCH, 0},
        {"SAMPLE SELF", 7, WINBIO_E_NO_MATCH, 0},
    };
    std::size_t expected = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample);
        Script(c.sample);
        ASSERT_EQ(dll->Verify(handle, &me, c.subFactor, nullptr, nullptr, nullptr), S_OK);
        ASSERT_TRUE(recorder.WaitFor(++expected));
        const Seen s = recorder.Snapshot().back();
        EXPECT_EQ(s.operation, WINBIO_OPERATION_VERIFY);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.parameters.Verify.Match, c.match);
        EXPECT_EQ(s.unit, facial);
    }
    CloseAsync(recorder, handle);
}

TEST_F(WinBioSim, SynchronousEnrollmentCapturesCommitsEnumeratesAndDeletes) {
    Script("CAPTURES 3\nSAMPLE SELF\nBAD_SAMPLE FP_TOO_FAST\nSAMPLE SELF\nSAMPLE SELF");
    const auto handle = OpenSync(WINBIO_TYPE_FINGERPRINT);
    constexpr WINBIO_BIOMETRIC_SUBTYPE kIndex = WINBIO_ANSI_381_POS_RH_INDEX_FINGER;
    ASSERT_EQ(dll->EnrollBegin(handle, kIndex, fingerprint), S_OK);
    EXPECT_EQ(dll->EnrollBegin(handle, kIndex, fingerprint), WINBIO_E_ENROLLMENT_IN_PROGRESS);
    const HRESULT expected[] = {WINBIO_I_MORE_DATA, WINBIO_E_BAD_CAPTURE, WINBIO_I_MORE_DATA, S_OK};
    for (const HRESULT status : expected) {
        WINBIO_REJECT_DETAIL reject = 0;
        EXPECT_EQ(dll->EnrollCapture(handle, &reject), status);
        EXPECT_EQ(reject, status == WINBIO_E_BAD_CAPTURE ? WINBIO_FP_TOO_FAST : 0u);
    }
    WINBIO_IDENTITY identity{};
    BOOLEAN isNew = 0;
    ASSERT_EQ(dll->EnrollCommit(handle, &identity, &isNew), S_OK);
    EXPECT_EQ(isNew, 1);
    EXPECT_EQ(SidOf(identity), self);

    WinBioPtr<WINBIO_BIOMETRIC_SUBTYPE> subFactors;
    SIZE_T count = 0;
    ASSERT_EQ(dll->EnumEnrollments(handle, fingerprint, &identity, subFactors.put(), &count), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(subFactors[0], kIndex);
    WINBIO_BIOMETRIC_TYPE factors = 0;
    EXPECT_EQ(dll->EnrolledFactors(&identity, &factors), S_OK);
    EXPECT_EQ(factors, WINBIO_TYPE_FACIAL_FEATURES | WINBIO_TYPE_FINGERPRINT);

    EXPECT_EQ(dll->DeleteTemplate(handle, fingerprint, &identity, kIndex), S_OK);
    EXPECT_EQ(dll->DeleteTemplate(handle, fingerprint, &identity, kIndex),
              WINBIO_E_DATABASE_NO_SUCH_RECORD);
    ASSERT_EQ(dll->EnumEnrollments(handle, fingerprint, &identity, subFactors.put(), &count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(dll->EnrollDiscard(handle), WINBIO_E_INVALID_OPERATION);
    EXPECT_EQ(dll->CloseSession(handle), S_OK);
}

TEST_F(WinBioSim, AnAsynchronousEnrollmentRunsOnFromInsideTheCompletionRoutine) {
    Script("SAMPLE SELF\nSAMPLE SELF\nBAD_SAMPLE FP_POOR_QUALITY\nSAMPLE SELF\nSAMPLE SELF");
    Recorder recorder;
    WINBIO_SESSION_HANDLE handle = 0;
    // As the client does: each capture that needs more issues the next, the last the commit.
    recorder.react = [&](const Seen& s) {
        if (s.operation == WINBIO_OPERATION_ENROLL_BEGIN ||
            (s.operation == WINBIO_OPERATION_ENROLL_CAPTURE && s.status != S_OK)) {
            EXPECT_EQ(dll->EnrollCapture(s.session, nullptr), S_OK);
        } else if (s.operation == WINBIO_OPERATION_ENROLL_CAPTURE) {
            EXPECT_EQ(dll->EnrollCommit(s.session, nullptr, nullptr), S_OK);
        }
    };
    handle = OpenAsync(recorder, WINBIO_TYPE_FINGERPRINT);
    ASSERT_EQ(dll->EnrollBegin(handle, 3, fingerprint), S_OK);
    ASSERT_TRUE(recorder.WaitFor(8));
    CloseAsync(recorder, handle);
    const auto seen = recorder.Snapshot();
    const HRESULT statuses[] = {WINBIO_I_MORE_DATA, WINBIO_I_MORE_DATA, WINBIO_E_BAD_CAPTURE,
                                WINBIO_I_MORE_DATA, S_OK};
    EXPECT_EQ(seen[1].operation, WINBIO_OPERATION_ENROLL_BEGIN);
    EXPECT_EQ(seen[1].parameters.EnrollBegin.SubFactor, 3);
    for (std::size_t i = 0; i < std::size(statuses); ++i) {
        EXPECT_EQ(seen[2 + i].operation, WINBIO_OPERATION_ENROLL_CAPTURE);
        EXPECT_EQ(seen[2 + i].status, statuses[i]);
        EXPECT_EQ(seen[2 + i].sequence, i + 1);  // the capture's number: the client's swipes
    }
    EXPECT_EQ(seen[4].parameters.EnrollCapture.RejectDetail, WINBIO_FP_POOR_QUALITY);
    EXPECT_EQ(seen[7].operation, WINBIO_OPERATION_ENROLL_COMMIT);
    EXPECT_EQ(seen[7].status, S_OK);
    EXPECT_EQ(seen[7].parameters.EnrollCommit.IsNewTemplate, 1);
    EXPECT_EQ(SidOf(seen[7].parameters.EnrollCommit.Identity), self);
}

void ExpectConsistentSample(const unsigned char* base, std::size_t size,
                            WINBIO_BIR_PURPOSE purpose) {
    ASSERT_GE(size, sizeof(WINBIO_BIR));
    WINBIO_BIR bir;
    std::memcpy(&bir, base, sizeof bir);
    ASSERT_EQ(bir.HeaderBlock.Size, sizeof(WINBIO_BIR_HEADER));
    ASSERT_LE(bir.HeaderBlock.Offset + bir.HeaderBlock.Size, size);
    ASSERT_EQ(bir.StandardDataBlock.Offset + bir.StandardDataBlock.Size, size);
    EXPECT_EQ(bir.VendorDataBlock.Size, 0u);
    EXPECT_EQ(bir.SignatureBlock.Size, 0u);
    WINBIO_BIR_HEADER header;
    std::memcpy(&header, base + bir.HeaderBlock.Offset, sizeof header);
    EXPECT_EQ(header.Type, WINBIO_TYPE_FACIAL_FEATURES);
    EXPECT_EQ(header.Purpose, purpose);
    EXPECT_EQ(header.BiometricDataFormat.Owner, WINBIO_ANSI_381_FORMAT_OWNER);
    EXPECT_EQ(header.BiometricDataFormat.Type, WINBIO_ANSI_381_FORMAT_TYPE);
    WINBIO_BDB_ANSI_381_HEADER ansi;
    std::memcpy(&ansi, base + bir.StandardDataBlock.Offset, sizeof ansi);
    EXPECT_EQ(ansi.RecordLength, bir.StandardDataBlock.Size);
    EXPECT_EQ(ansi.FormatIdentifier, 0x46495200u);
    EXPECT_EQ(ansi.ElementCount, 1);
    EXPECT_EQ(ansi.PixelDepth, 8);
    WINBIO_BDB_ANSI_381_RECORD record;
    std::memcpy(&record, base + bir.StandardDataBlock.Offset + sizeof ansi, sizeof record);
    const std::size_t pixels = std::size_t{record.HorizontalLineLength} * record.VerticalLineLength;
    EXPECT_GT(pixels, 0u);
    EXPECT_EQ(record.BlockLength, sizeof record + pixels);
    EXPECT_EQ(sizeof ansi + sizeof record + pixels, bir.StandardDataBlock.Size);
    const unsigned char* first = base + bir.StandardDataBlock.Offset + sizeof ansi + sizeof record;
    EXPECT_NE(std::count(first, first + pixels, first[0]), static_cast<std::ptrdiff_t>(pixels))
        << "a grey image, not a flat one";
}

TEST_F(WinBioSim, ACapturedSampleIsOneConsistentBlock) {
    const auto plain = OpenSync(WINBIO_TYPE_FACIAL_FEATURES);
    PWINBIO_BIR sample = nullptr;
    EXPECT_EQ(dll->CaptureSample(plain, WINBIO_PURPOSE_IDENTIFY, WINBIO_DATA_FLAG_RAW, nullptr,
                                 &sample, nullptr, nullptr),
              E_ACCESSDENIED);
    EXPECT_EQ(dll->CloseSession(plain), S_OK);

    Script("SAMPLE SELF\nBAD_SAMPLE FACE_TOO_NEAR");
    const auto raw = OpenSync(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_FLAG_RAW);
    WINBIO_UNIT_ID unit = 0;
    SIZE_T size = 0;
    WINBIO_REJECT_DETAIL reject = 0;
    ASSERT_EQ(dll->CaptureSample(raw, WINBIO_PURPOSE_IDENTIFY, WINBIO_DATA_FLAG_RAW, &unit, &sample,
                                 &size, &reject),
              S_OK);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(unit, facial);
    ExpectConsistentSample(reinterpret_cast<const unsigned char*>(sample), size,
                           WINBIO_PURPOSE_IDENTIFY);
    EXPECT_EQ(dll->Free(sample), S_OK);

    sample = nullptr;
    EXPECT_EQ(dll->CaptureSample(raw, WINBIO_PURPOSE_IDENTIFY, WINBIO_DATA_FLAG_RAW, &unit, &sample,
                                 &size, &reject),
              WINBIO_E_BAD_CAPTURE);
    EXPECT_EQ(sample, nullptr);
    EXPECT_EQ(reject, WINBIO_FACE_TOO_NEAR);
    EXPECT_EQ(dll->CloseSession(raw), S_OK);
}

TEST_F(WinBioSim, AnAsynchronousCaptureCarriesTheSampleInsideItsCompletion) {
    Script("SAMPLE SELF");
    Recorder recorder;
    const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES, WINBIO_FLAG_RAW);
    ASSERT_EQ(dll->CaptureSample(handle, WINBIO_PURPOSE_VERIFY, WINBIO_DATA_FLAG_RAW, nullptr,
                                 nullptr, nullptr, nullptr),
              S_OK);
    ASSERT_TRUE(recorder.WaitFor(2));
    CloseAsync(recorder, handle);
    const Seen s = recorder.Snapshot()[1];
    EXPECT_EQ(s.operation, WINBIO_OPERATION_CAPTURE_SAMPLE);
    EXPECT_EQ(s.status, S_OK);
    ExpectConsistentSample(s.sample.data(), s.sample.size(), WINBIO_PURPOSE_VERIFY);
}

TEST_F(WinBioSim, ARawCaptureWithoutPurposeRecordsNoPurposeInEveryForm) {
    // Each form captures the next sample with no purpose and hands back its bytes.
    struct Form {
        const char* what;
        std::function<HRESULT(std::vector<unsigned char>&)> capture;
    };
    const Form forms[] = {
        {"plain",
         [&](std::vector<unsigned char>& bytes) {
             const auto handle = OpenSync(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_FLAG_RAW);
             PWINBIO_BIR sample = nullptr;
             SIZE_T size = 0;
             const HRESULT status =
                 dll->CaptureSample(handle, WINBIO_NO_PURPOSE_AVAILABLE, WINBIO_DATA_FLAG_RAW,
                                    nullptr, &sample, &size, nullptr);
             if (sample != nullptr) {
                 const auto* base = reinterpret_cast<const unsigned char*>(sample);
                 bytes.assign(base, base + size);
                 EXPECT_EQ(dll->Free(sample), S_OK);
             }
             EXPECT_EQ(dll->CloseSession(handle), S_OK);
             return status;
         }},
        {"callback",
         [&](std::vector<unsigned char>& bytes) {
             const auto handle = OpenSync(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_FLAG_RAW);
             struct Result {
                 HRESULT status = E_FAIL;
                 std::vector<unsigned char>* bytes;
             } result{E_FAIL, &bytes};
             EXPECT_EQ(dll->SampleWithCallback(
                           handle, WINBIO_NO_PURPOSE_AVAILABLE, WINBIO_DATA_FLAG_RAW,
                           [](PVOID context, HRESULT status, WINBIO_UNIT_ID, PWINBIO_BIR sample,
                              SIZE_T size, WINBIO_REJECT_DETAIL) ZEV_CALLBACK_LAMBDA {
                               auto* r = static_cast<Result*>(context);
                               r->status = status;
                               if (sample != nullptr) {
                                   const auto* base =
                                       reinterpret_cast<const unsigned char*>(sample);
                                   r->bytes->assign(base, base + size);
                                   EXPECT_EQ(GetWinBioDLL()->Free(sample), S_OK);
                               }
                           },
                           &result),
                       S_OK);
             EXPECT_EQ(dll->Wait(handle), S_OK);
             EXPECT_EQ(dll->CloseSession(handle), S_OK);
             return result.status;
         }},
        {"asynchronous session",
         [&](std::vector<unsigned char>& bytes) {
             Recorder recorder;
             const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES, WINBIO_FLAG_RAW);
             EXPECT_EQ(dll->CaptureSample(handle, WINBIO_NO_PURPOSE_AVAILABLE, WINBIO_DATA_FLAG_RAW,
                                          nullptr, nullptr, nullptr, nullptr),
                       S_OK);
             EXPECT_TRUE(recorder.WaitFor(2));
             CloseAsync(recorder, handle);
             const Seen s = recorder.Snapshot()[1];
             EXPECT_EQ(s.operation, WINBIO_OPERATION_CAPTURE_SAMPLE);
             bytes = s.sample;
             return s.status;
         }},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.what);
        Script("SAMPLE SELF");
        std::vector<unsigned char> bytes;
        EXPECT_EQ(form.capture(bytes), S_OK);
        ExpectConsistentSample(bytes.data(), bytes.size(), WINBIO_NO_PURPOSE_AVAILABLE);
        ASSERT_GE(bytes.size(), sizeof(WINBIO_BIR));
        WINBIO_BIR bir;
        std::memcpy(&bir, bytes.data(), sizeof bir);
        WINBIO_BIR_HEADER header;
        std::memcpy(&header, bytes.data() + bir.HeaderBlock.Offset, sizeof header);
        EXPECT_EQ(header.DataFlags, WINBIO_DATA_FLAG_RAW);
    }
    // Processing needs a purpose to process for.
    const auto handle = OpenSync(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_FLAG_RAW);
    PWINBIO_BIR sample = nullptr;
    EXPECT_EQ(dll->CaptureSample(handle, WINBIO_NO_PURPOSE_AVAILABLE, WINBIO_DATA_FLAG_PROCESSED,
                                 nullptr, &sample, nullptr, nullptr),
              WINBIO_E_UNSUPPORTED_PURPOSE);
    EXPECT_EQ(sample, nullptr);
    EXPECT_EQ(dll->CloseSession(handle), S_OK);
}

TEST_F(WinBioSim, AMalformedSampleIsHandedOutWithItsStandardDataPastItsEnd) {
    const auto expectMalformed = [](const unsigned char* bytes, std::size_t size) {
        ASSERT_GE(size, sizeof(WINBIO_BIR));
        WINBIO_BIR bir{};
        std::memcpy(&bir, bytes, sizeof bir);
        EXPECT_LE(bir.HeaderBlock.Offset + std::size_t{bir.HeaderBlock.Size}, size);
        EXPECT_GE(bir.StandardDataBlock.Offset, size);
    };
    Script("MALFORMED_SAMPLE\nSAMPLE SELF");
    const auto sync = OpenSync(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_FLAG_RAW);
    PWINBIO_BIR sample = nullptr;
    SIZE_T size = 0;
    ASSERT_EQ(dll->CaptureSample(sync, WINBIO_PURPOSE_IDENTIFY, WINBIO_DATA_FLAG_RAW, nullptr,
                                 &sample, &size, nullptr),
              S_OK);
    ASSERT_NE(sample, nullptr);
    expectMalformed(reinterpret_cast<const unsigned char*>(sample), size);
    EXPECT_EQ(dll->Free(sample), S_OK);
    // Only the one capture: the next sample is whole again.
    ASSERT_EQ(dll->CaptureSample(sync, WINBIO_PURPOSE_IDENTIFY, WINBIO_DATA_FLAG_RAW, nullptr,
                                 &sample, &size, nullptr),
              S_OK);
    ExpectConsistentSample(reinterpret_cast<const unsigned char*>(sample), size,
                           WINBIO_PURPOSE_IDENTIFY);
    EXPECT_EQ(dll->Free(sample), S_OK);
    EXPECT_EQ(dll->CloseSession(sync), S_OK);

    Script("MALFORMED_SAMPLE");
    Recorder recorder;
    const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES, WINBIO_FLAG_RAW);
    ASSERT_EQ(dll->CaptureSample(handle, WINBIO_PURPOSE_VERIFY, WINBIO_DATA_FLAG_RAW, nullptr,
                                 nullptr, nullptr, nullptr),
              S_OK);
    ASSERT_TRUE(recorder.WaitFor(2));
    CloseAsync(recorder, handle);
    const Seen s = recorder.Snapshot()[1];
    EXPECT_EQ(s.status, S_OK);
    expectMalformed(s.sample.data(), s.sample.size());
}

TEST_F(WinBioSim, WaitReturnsAfterTheCallbackOfASynchronousSessionRan) {
    const auto handle = OpenSync(WINBIO_TYPE_FACIAL_FEATURES);
    struct Result {
        std::thread::id thread;
        HRESULT status = 1;
    } result;
    Script("SAMPLE SELF");
    ASSERT_EQ(dll->LocateSensorWithCallback(
                  handle,
                  [](PVOID context, HRESULT status, WINBIO_UNIT_ID) ZEV_CALLBACK_LAMBDA {
                      auto* r = static_cast<Result*>(context);
                      r->status = status;
                      r->thread = std::this_thread::get_id();
                  },
                  &result),
              S_OK);
    ASSERT_EQ(dll->Wait(handle), S_OK);
    EXPECT_EQ(result.status, S_OK);
    EXPECT_NE(result.thread, std::this_thread::get_id());
    EXPECT_EQ(dll->CloseSession(handle), S_OK);
}

// --- event monitors ----------------------------------------------------------------------------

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

TEST_F(WinBioSimEvents, AnUnclaimedTouchRaisesTheEventOnTheServiceThread) {
    WINBIO_SESSION_HANDLE watcher = 0;
    ASSERT_NO_FATAL_FAILURE(Watch(WINBIO_EVENT_FP_UNCLAIMED, watcher));
    EXPECT_EQ(dll->RegisterEventMonitor(watcher, WINBIO_EVENT_FP_UNCLAIMED,
                                        &EventRecorder::Callback, &events),
              WINBIO_E_EVENT_MONITOR_ACTIVE);
    // The monitor occupies its session.
    EXPECT_EQ(dll->EnrollBegin(watcher, WINBIO_ANSI_381_POS_RH_INDEX_FINGER, fingerprint),
              WINBIO_E_SESSION_BUSY);

    const std::string unit = std::to_string(fingerprint);
    Script("TOUCH " + unit + " SELF\nTOUCH " + unit + " UNKNOWN FP_TOO_FAST");
    ASSERT_TRUE(events.WaitFor(2));

    // A touch that a pending request of another session claims is that request's sample.
    Recorder recorder;
    const auto worker = OpenAsync(recorder, WINBIO_TYPE_FINGERPRINT);
    ASSERT_EQ(dll->Identify(worker, nullptr, nullptr, nullptr, nullptr), S_OK);
    Touch("UNKNOWN");
    ASSERT_TRUE(recorder.WaitFor(2));
    EXPECT_EQ(recorder.Snapshot()[1].operation, WINBIO_OPERATION_IDENTIFY);
    EXPECT_EQ(recorder.Snapshot()[1].status, WINBIO_E_UNKNOWN_ID);
    EXPECT_EQ(recorder.Snapshot()[1].unit, fingerprint);
    CloseAsync(recorder, worker);

    // Unregistered, the monitor hears nothing more; the session is free again.
    ASSERT_EQ(dll->UnregisterEventMonitor(watcher), S_OK);
    Touch("SELF");
    ASSERT_TRUE(TouchesPlayed());
    ASSERT_EQ(dll->Wait(watcher), S_OK);  // whatever was queued for the callback has run
    EXPECT_EQ(dll->UnregisterEventMonitor(watcher), S_OK);
    EXPECT_EQ(dll->EnrollBegin(watcher, WINBIO_ANSI_381_POS_RH_INDEX_FINGER, fingerprint), S_OK);
    EXPECT_EQ(dll->EnrollDiscard(watcher), S_OK);
    EXPECT_EQ(dll->CloseSession(watcher), S_OK);

    const auto seen = events.Snapshot();
    ASSERT_EQ(seen.size(), 2u);
    const WINBIO_REJECT_DETAIL details[] = {0, WINBIO_FP_TOO_FAST};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].status, S_OK);
        EXPECT_EQ(seen[i].event.Type, WINBIO_EVENT_FP_UNCLAIMED);
        EXPECT_EQ(seen[i].event.Parameters.Unclaimed.UnitId, fingerprint);
        EXPECT_EQ(seen[i].event.Parameters.Unclaimed.RejectDetail, details[i]);
        EXPECT_NE(seen[i].thread, std::this_thread::get_id());
        EXPECT_EQ(seen[i].thread, seen[0].thread);
    }
}

TEST_F(WinBioSimEvents, TheIdentifyingMonitorTellsWhoTouchedUntilTheSessionCloses) {
    Script("UNENROLL SELF ANY FINGERPRINT\nENROLL SELF 2 FINGERPRINT");
    WINBIO_SESSION_HANDLE watcher = 0;
    ASSERT_NO_FATAL_FAILURE(Watch(WINBIO_EVENT_FP_UNCLAIMED_IDENTIFY, watcher));
    struct Case {
        const char* touch;  // after "TOUCH <unit> "
        HRESULT status;
        bool isSelf;
        WINBIO_REJECT_DETAIL reject;
    };
    const Case cases[] = {
        {"SELF", S_OK, true, 0},
        {"S-1-5-21-1-2-3-1001", WINBIO_E_UNKNOWN_ID, false, 0},
        {"SELF FP_POOR_QUALITY", WINBIO_E_BAD_CAPTURE, false, WINBIO_FP_POOR_QUALITY},
    };
    for (const auto& c : cases) {
        Touch(c.touch);
    }
    ASSERT_TRUE(events.WaitFor(std::size(cases)));
    EXPECT_EQ(dll->CloseSession(watcher), S_OK);
    Touch("SELF");
    ASSERT_TRUE(TouchesPlayed());

    const auto seen = events.Snapshot();
    ASSERT_EQ(seen.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].touch);
        const auto& p = seen[i].event.Parameters.UnclaimedIdentify;
        EXPECT_EQ(seen[i].status, cases[i].status);
        EXPECT_EQ(seen[i].event.Type, WINBIO_EVENT_FP_UNCLAIMED_IDENTIFY);
        EXPECT_EQ(p.UnitId, fingerprint);
        EXPECT_EQ(p.RejectDetail, cases[i].reject);
        if (cases[i].isSelf) {
            ASSERT_EQ(p.Identity.Type, WINBIO_ID_TYPE_SID);
            EXPECT_EQ(SidOf(p.Identity), self);
            EXPECT_EQ(p.SubFactor, 2);
        } else {
            EXPECT_EQ(p.Identity.Type, WINBIO_ID_TYPE_NULL);
        }
    }
}

TEST_F(WinBioSimEvents, EventsQueuedWhenTheMonitorEndsAreReleasedUndelivered) {
    // The first callback holds the delivery thread until all touches are queued behind it,
    // then ends the monitor from inside.
    struct Held {
        WINBIO_SESSION_HANDLE session = 0;
        std::mutex mutex;
        std::condition_variable cv;
        bool release = false;
        int calls = 0;
        HRESULT unregistered = E_FAIL;
    } held;
    held.session = OpenSync(WINBIO_TYPE_FINGERPRINT);
    ASSERT_EQ(dll->RegisterEventMonitor(
                  held.session, WINBIO_EVENT_FP_UNCLAIMED,
                  [](PVOID context, HRESULT, PWINBIO_EVENT event) ZEV_CALLBACK_LAMBDA {
                      auto* h = static_cast<Held*>(context);
                      EXPECT_EQ(GetWinBioDLL()->Free(event), S_OK);
                      std::unique_lock lock(h->mutex);
                      ++h->calls;
                      EXPECT_TRUE(h->cv.wait_for(lock, kDeadline, [&] { return h->release; }));
                      h->unregistered = GetWinBioDLL()->UnregisterEventMonitor(h->session);
                  },
                  &held),
              S_OK);
    const std::string touch = "TOUCH " + std::to_string(fingerprint) + " SELF\n";
    Script(touch + touch + touch);
    ASSERT_TRUE(TouchesPlayed());
    {
        std::lock_guard lock(held.mutex);
        held.release = true;
    }
    held.cv.notify_all();
    ASSERT_EQ(dll->Wait(held.session), S_OK);  // every queued event has been dealt with
    {
        std::lock_guard lock(held.mutex);
        EXPECT_EQ(held.calls, 1);
        EXPECT_EQ(held.unregistered, S_OK);
    }
    EXPECT_TRUE(StatsHave("outstanding=0")) << Stats();
    EXPECT_EQ(dll->CloseSession(held.session), S_OK);
}

TEST_F(WinBioSimEvents, AMonitorThatTakesNothingForAWhileHasABoundedBacklog) {
    // The first callback holds the delivery thread while more touches come than may wait.
    struct Held {
        Gate gate;
        EventRecorder* events = nullptr;
    } held;
    held.events = &events;
    const auto watcher = OpenSync(WINBIO_TYPE_FINGERPRINT);
    ASSERT_EQ(dll->RegisterEventMonitor(
                  watcher, WINBIO_EVENT_FP_UNCLAIMED,
                  [](PVOID context, HRESULT status, PWINBIO_EVENT event) ZEV_CALLBACK_LAMBDA {
                      auto* h = static_cast<Held*>(context);
                      h->gate.Pass();
                      EventRecorder::Callback(h->events, status, event);
                  },
                  &held),
              S_OK);
    constexpr std::uint64_t kTouches = kEventBacklog + 44;
    std::string scene;
    for (std::uint64_t i = 0; i < kTouches; ++i) {
        scene += "TOUCH " + std::to_string(fingerprint) + " SELF\n";
    }
    const std::uint64_t droppedBefore = Stat("dropped");
    Script(scene);
    ASSERT_TRUE(TouchesPlayed());
    // The newest are dropped and counted; what waits is bounded.
    EXPECT_EQ(Stat("dropped") - droppedBefore, kTouches - kEventBacklog) << Stats();
    EXPECT_LE(Stat("outstanding"), kEventBacklog) << Stats();
    held.gate.Open();
    ASSERT_TRUE(events.WaitFor(kEventBacklog));
    ASSERT_EQ(dll->Wait(watcher), S_OK);
    EXPECT_EQ(events.Snapshot().size(), kEventBacklog);
    EXPECT_TRUE(StatsHave("outstanding=0")) << Stats();
    // Once it has caught up the monitor hears touches again.
    Touch("SELF");
    ASSERT_TRUE(events.WaitFor(kEventBacklog + 1));
    EXPECT_EQ(dll->CloseSession(watcher), S_OK);
}

TEST_F(WinBioSimEvents, AnEventMonitorIsRefusedWhereTheFrameworkRefusesIt) {
    Script("DATABASE ADD {0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F1} FINGERPRINT");
    GUID id{0x0B1C2D3E, 0x4F50, 0x6172, {0x83, 0x94, 0xA5, 0xB6, 0xC7, 0xD8, 0xE9, 0xF1}};
    WINBIO_SESSION_HANDLE privatePool = 0;
    ASSERT_EQ(dll->OpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_PRIVATE, WINBIO_FLAG_BASIC,
                               {fingerprint}, 1, &id, &privatePool),
              S_OK);
    const auto facialSession = OpenSync(WINBIO_TYPE_FACIAL_FEATURES);
    const auto fingerprintSession = OpenSync(WINBIO_TYPE_FINGERPRINT);
    const auto callback = &EventRecorder::Callback;
    struct Case {
        const char* what;
        WINBIO_SESSION_HANDLE session;
        WINBIO_EVENT_TYPE mask;
        PWINBIO_EVENT_CALLBACK callback;
        HRESULT expected;
    };
    const Case cases[] = {
        {"no callback", fingerprintSession, WINBIO_EVENT_FP_UNCLAIMED, nullptr, E_POINTER},
        {"no kind of event", fingerprintSession, 0, callback, E_INVALIDARG},
        {"both kinds", fingerprintSession,
         WINBIO_EVENT_FP_UNCLAIMED | WINBIO_EVENT_FP_UNCLAIMED_IDENTIFY, callback, E_INVALIDARG},
        {"an unknown kind", fingerprintSession, 4, callback, E_INVALIDARG},
        {"an unknown handle", 999, WINBIO_EVENT_FP_UNCLAIMED, callback, E_HANDLE},
        {"a private pool", privatePool, WINBIO_EVENT_FP_UNCLAIMED, callback,
         WINBIO_E_INCORRECT_SESSION_TYPE},
        {"a unit that raises no events", facialSession, WINBIO_EVENT_FP_UNCLAIMED, callback,
         WINBIO_E_INVALID_OPERATION},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dll->RegisterEventMonitor(c.session, c.mask, c.callback, &events), c.expected)
            << c.what;
    }
    EXPECT_EQ(dll->UnregisterEventMonitor(999), E_HANDLE);
    // None of them left a monitor behind.
    EXPECT_EQ(
        dll->RegisterEventMonitor(fingerprintSession, WINBIO_EVENT_FP_UNCLAIMED, callback, &events),
        S_OK);
    for (const auto handle : {privatePool, facialSession, fingerprintSession}) {
        EXPECT_EQ(dll->CloseSession(handle), S_OK);
    }
}

// --- faults, script, socket, framework handle ----------------------------------------------------

TEST_F(WinBioSim, FailMakesTheNextCallsReturnTheStatus) {
    Script("FAIL OpenSession WINBIO_E_DEVICE_FAILURE 2");
    WINBIO_SESSION_HANDLE handle = 0;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(dll->OpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM, 0, {}, 0,
                                   nullptr, &handle),
                  WINBIO_E_DEVICE_FAILURE);
    }
    ASSERT_EQ(dll->OpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM, 0, {}, 0, nullptr,
                               &handle),
              S_OK);
    EXPECT_EQ(dll->CloseSession(handle), S_OK);
}

TEST_F(WinBioSim, FailCompletionMakesTheNextCompletionCarryTheStatus) {
    Script("FAIL_COMPLETION OPEN 0x80098036\nFAIL_COMPLETION MONITOR_PRESENCE E_FAIL");
    Recorder failed;
    WINBIO_SESSION_HANDLE handle = 0;
    ASSERT_EQ(dll->AsyncOpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM, 0, {}, 0,
                                    nullptr, WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr, 0,
                                    &Recorder::Routine, &failed, 1, &handle),
              S_OK);
    ASSERT_TRUE(failed.WaitFor(1));
    EXPECT_EQ(failed.Snapshot()[0].status, WINBIO_E_DEVICE_FAILURE);
    EXPECT_EQ(dll->CloseSession(handle), E_HANDLE);  // a failed open leaves no session

    Recorder recorder;
    handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES);
    ASSERT_EQ(dll->MonitorPresence(handle, facial), S_OK);
    Script("ARRIVE 1\nDEPART 1");
    ASSERT_TRUE(recorder.WaitFor(3));
    CloseAsync(recorder, handle);
    const auto seen = recorder.Snapshot();
    EXPECT_EQ(seen[1].status, E_FAIL);
    EXPECT_EQ(seen[1].parameters.MonitorPresence.ChangeType, WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE);
    EXPECT_EQ(seen[2].status, S_OK);
}

TEST_F(WinBioSim, AMalformedCommandIsRefusedAndChangesNothing) {
    struct Case {
        const char* text;
        const char* reply;
    };
    const Case cases[] = {
        {"JUMP", "ERR 1: unknown command 'JUMP'"},
        {"SLEEP", "ERR 1: usage: SLEEP ms"},
        {"TRACK 1 FACE_TOO_FAR", "ERR 1: track 1 is not in view (ARRIVE 1 first)"},
        {"ARRIVE 1\nARRIVE 1", "ERR 2: track 1 is already in view"},
        {"ARRIVE 1\nRECOGNIZE 1 SELF\nRECOGNIZE 1 SELF", "ERR 3: track 1 was already recognized"},
        {"ARRIVE 2\nLOOP", "ERR 2: LOOP with track 2 still in view: DEPART every face first"},
        {"FAIL NoSuchFunction E_FAIL", "ERR 1: 'NoSuchFunction' is not a framework function"},
        {"SAMPLE S-1-bogus",
         "ERR 1: identity 'S-1-bogus' is not a SID, SELF or UNKNOWN or a "
         "template GUID"},
        {"UNIT REMOVE 42", "ERR 1: no unit 42"},
        {"TOUCH 42 SELF", "ERR 1: no unit 42"},
    };
    for (const auto& c : cases) {
        HRESULT status = S_OK;
        EXPECT_EQ(Query(c.text, &status), c.reply);
        EXPECT_EQ(status, E_INVALIDARG) << c.text;
    }
    HRESULT status = S_OK;
    EXPECT_EQ(Query("TOUCH " + std::to_string(facial) + " SELF", &status),
              "ERR 1: unit " + std::to_string(facial) + " is not a fingerprint unit");
    EXPECT_EQ(status, E_INVALIDARG);
    const std::string gone = std::to_string(fingerprint);
    EXPECT_EQ(Query("UNIT REMOVE " + gone + "\nTOUCH " + gone + " SELF", &status),
              "ERR 2: no unit " + gone);
    EXPECT_EQ(status, E_INVALIDARG);
    EXPECT_TRUE(StatsHave("queued=0"));
    WinBioPtr<WINBIO_UNIT_SCHEMA> units;
    SIZE_T count = 0;
    ASSERT_EQ(dll->EnumBiometricUnits(WINBIO_TYPE_ANY, units.put(), &count), S_OK);
    EXPECT_EQ(count, 2u);
}

TEST_F(WinBioSim, TheControlSocketAnswersEveryLineFromAnotherThread) {
    std::vector<std::string> replies;
    std::thread client([&] {
        const std::string received = zev::test::ControlExchange(
            "UNIT ADD FACIAL USB\\VID_0001&PID_0002\\3\nBOGUS\nSTATS\n", 3);
        std::size_t start = 0;
        for (std::size_t end; (end = received.find('\n', start)) != std::string::npos;
             start = end + 1) {
            replies.push_back(received.substr(start, end - start));
        }
    });
    client.join();
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0], "OK");
    EXPECT_EQ(replies[1], "ERR 2: unknown command 'BOGUS'");
    EXPECT_EQ(replies[2].rfind("outstanding=0 ", 0), 0u) << replies[2];
    WinBioPtr<WINBIO_UNIT_SCHEMA> units;
    SIZE_T count = 0;
    ASSERT_EQ(dll->EnumBiometricUnits(WINBIO_TYPE_FACIAL_FEATURES, units.put(), &count), S_OK);
    EXPECT_EQ(count, 2u);
}

TEST_F(WinBioSim, AFrameworkHandleEnumeratesAndReportsUnitChanges) {
    Recorder recorder;
    WINBIO_FRAMEWORK_HANDLE framework = 0;
    ASSERT_EQ(dll->AsyncOpenFramework(WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr, 0, &Recorder::Routine,
                                      &recorder, 1, &framework),
              S_OK);
    ASSERT_EQ(dll->AsyncEnumBiometricUnits(framework, WINBIO_TYPE_ANY), S_OK);
    ASSERT_EQ(dll->AsyncMonitorFrameworkChanges(framework, WINBIO_FRAMEWORK_CHANGE_UNIT), S_OK);
    Script("UNIT ADD FINGERPRINT USB\\VID_0001&PID_0003\\4");
    ASSERT_TRUE(recorder.WaitFor(3));
    ASSERT_EQ(dll->CloseFramework(framework), S_OK);
    ASSERT_TRUE(recorder.WaitFor(4));
    const auto seen = recorder.Snapshot();
    EXPECT_EQ(seen[0].operation, WINBIO_OPERATION_OPEN_FRAMEWORK);
    EXPECT_EQ(seen[1].operation, WINBIO_OPERATION_ENUM_BIOMETRIC_UNITS);
    EXPECT_EQ(seen[1].parameters.EnumBiometricUnits.UnitCount, 2u);
    EXPECT_EQ(seen[2].operation, WINBIO_OPERATION_UNIT_ARRIVAL);
    EXPECT_EQ(seen[2].unit, std::max(facial, fingerprint) + 1);
    EXPECT_EQ(seen[3].operation, WINBIO_OPERATION_CLOSE_FRAMEWORK);
}

TEST_F(WinBioSim, ADatabaseFileThatIsNotADatabaseIsReportedNotFollowed) {
    WinBioPtr<WINBIO_STORAGE_SCHEMA> databases;
    SIZE_T count = 0;
    ASSERT_EQ(dll->EnumDatabases(WINBIO_TYPE_FACIAL_FEATURES, databases.put(), &count), S_OK);
    const std::u16string wide(databases[0].FilePath);
    const std::string path(wide.begin(), wide.end());           // the test folder's path is ASCII
    const auto handle = OpenSync(WINBIO_TYPE_FACIAL_FEATURES);  // creates and seeds the file
    EXPECT_EQ(dll->CloseSession(handle), S_OK);
    ASSERT_TRUE(fs::exists(path));
    std::ofstream(path, std::ios::trunc) << "ZEVBIO-SIM-DATABASE 1\ntemplate SID S-1-5-18 1\n";
    Script("RESET");  // forget what was read
    WINBIO_SESSION_HANDLE refused = 0;
    EXPECT_EQ(dll->OpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM, 0, {}, 0, nullptr,
                               &refused),
              WINBIO_E_DATABASE_CORRUPTED);
    fs::remove(path);
    fs::create_directory(path);  // unreadable as a file
    Script("RESET");
    EXPECT_EQ(dll->OpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM, 0, {}, 0, nullptr,
                               &refused),
              WINBIO_E_DATABASE_CANT_OPEN);
}

}  // namespace
