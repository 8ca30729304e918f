// Sessions and framework handles as a client sees them: opening, closing, waiting, cancelling,
// the statuses of bad arguments, and where an event monitor may be registered.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <zevBiometrics/platform/files.h>
#include <zevBiometrics/platform/text.h>
#include "sim_environment.h"
#include "sim_service_fixture.h"

using namespace zev;
using namespace zev::test;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Before main, so before the binding first loads the library.
const fs::path& kTempFolder = PrepareSimEnvironment("winbio-sim-sessions-test", SimControl::Socket);

// Handles are checked relative to each other because an earlier test in the same process may
// already have used some numbers. If the first open gives 5, the next must give 6, even though 5
// has been closed in between.
TEST_F(WinBioSim, HandlesCountFromOneAndAreNeverReused) {
    const auto first = OpenSync(WINBIO_TYPE_FACIAL_FEATURES);
    EXPECT_GE(first, 1u);  // 1 in a fresh process
    ASSERT_EQ(dll->CloseSession(first), S_OK);
    const auto second = OpenSync(WINBIO_TYPE_FINGERPRINT);
    EXPECT_EQ(second, first + 1);
    // The old handle is closed again while the second session is open. If numbers were reused,
    // this call would succeed and end the wrong session.
    EXPECT_EQ(dll->CloseSession(first), E_HANDLE);
    EXPECT_EQ(dll->CloseSession(second), S_OK);
}

// Each row goes straight to OpenSession and must be refused with one particular status. Some rows
// carry more than one fault and so also fix the order of the checks: "unit 0" names an unknown
// database too, yet the unit's status is the one expected.
TEST_F(WinBioSim, OpenSessionRefusesBadArguments) {
    WINBIO_SESSION_HANDLE handle = 0;
    // A well-formed id that belongs to no database. Rows that need a non-null database pointer
    // pass it, so a refusal there is not due to a missing pointer.
    GUID unknown{0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    struct Case {
        const char* what;
        WINBIO_BIOMETRIC_TYPE factor;
        WINBIO_POOL_TYPE pool;
        WINBIO_UNIT_ID_ARRAY units;
        // Kept apart from the array so that a row can make the two disagree, as "count without
        // array" does with an empty array and a count of 1.
        SIZE_T count;
        GUID* database;
        // A pointer rather than a shared cell, because the last row has to pass null here.
        WINBIO_SESSION_HANDLE* handle;
        HRESULT expected;
    };
    // Factors are bits: 2 is facial and 8 is fingerprint, so the 10 of "two factors" is 2 + 8. A
    // session takes exactly one of them.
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
        {"unit 0", 8, WINBIO_POOL_PRIVATE, {0}, 1, &unknown, &handle, WINBIO_E_INVALID_UNIT},
        {"unit of another factor",
         8,
         WINBIO_POOL_PRIVATE,
         {facial},
         1,
         &unknown,
         &handle,
         WINBIO_E_INVALID_UNIT},
        {"private pool without database",
         8,
         WINBIO_POOL_PRIVATE,
         {fingerprint},
         1,
         nullptr,
         &handle,
         E_INVALIDARG},
        {"unknown database",
         8,
         WINBIO_POOL_PRIVATE,
         {fingerprint},
         1,
         &unknown,
         &handle,
         WINBIO_E_DATABASE_CANT_FIND},
        {"count without array", 8, WINBIO_POOL_PRIVATE, {}, 1, &unknown, &handle, E_POINTER},
        // Private pools are for fingerprint units only, whatever else is asked.
        {"facial private pool",
         2,
         WINBIO_POOL_PRIVATE,
         {facial},
         1,
         &unknown,
         &handle,
         WINBIO_E_UNSUPPORTED_POOL_TYPE},
        {"no handle cell", 2, WINBIO_POOL_SYSTEM, {}, 0, nullptr, nullptr, E_POINTER},
    };
    for (const auto& c : cases) {
        // The rows share this one statement, so the text in `what` is what tells a failing row
        // from the others.
        EXPECT_EQ(dll->OpenSession(c.factor, c.pool, WINBIO_FLAG_DEFAULT, c.units, c.count,
                                   c.database, c.handle),
                  c.expected)
            << c.what;
    }
    // A refused open must leave nothing behind. A session created before the arguments were
    // checked would still be counted here.
    EXPECT_TRUE(StatsHave("sessions=0"));
}

// A private pool is for fingerprint units only ("Private Sensor Pool"): a facial one is
// refused even on a database of its own factor, in either form of opening.
TEST_F(WinBioSim, PrivatePoolOpensOnAnAddedFingerprintDatabaseOnly) {
    // The two ids differ in their last byte, F0 for the fingerprint database and F2 for the facial
    // one. Both are added before any open, so neither can be refused as unknown.
    Script(
        "DATABASE ADD {0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0} FINGERPRINT\n"
        "DATABASE ADD {0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F2} FACIAL");
    // The same id as in the script. The first three groups of the text become numbers, and the
    // last two become eight single bytes, so "8394" turns into 0x83, 0x94.
    GUID id{0x0B1C2D3E, 0x4F50, 0x6172, {0x83, 0x94, 0xA5, 0xB6, 0xC7, 0xD8, 0xE9, 0xF0}};
    GUID facialId{0x0B1C2D3E, 0x4F50, 0x6172, {0x83, 0x94, 0xA5, 0xB6, 0xC7, 0xD8, 0xE9, 0xF2}};
    WINBIO_SESSION_HANDLE handle = 0;
    // Database, unit and factor all agree here, which leaves the pool type as the one reason to
    // refuse.
    EXPECT_EQ(dll->OpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_PRIVATE, WINBIO_FLAG_BASIC,
                               {facial}, 1, &facialId, &handle),
              WINBIO_E_UNSUPPORTED_POOL_TYPE);
    Recorder recorder;
    // Asynchronous opening is asked for (the 1 before the handle cell), yet the refusal is
    // expected as the return value and not as a completion.
    EXPECT_EQ(
        dll->AsyncOpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_PRIVATE, WINBIO_FLAG_BASIC,
                              {facial}, 1, &facialId, WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr, 0,
                              &Recorder::Routine, &recorder, 1, &handle),
        WINBIO_E_UNSUPPORTED_POOL_TYPE);
    EXPECT_TRUE(StatsHave("sessions=0"));
    // A caller that got a failure status is not called back as well; otherwise it would handle the
    // same error twice.
    EXPECT_TRUE(recorder.Snapshot().empty());

    // The same kind of call with the fingerprint unit and its own database succeeds, so the
    // refusals above come from the factor and not from private pools as such.
    ASSERT_EQ(dll->OpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_PRIVATE, WINBIO_FLAG_BASIC,
                               {fingerprint}, 1, &id, &handle),
              S_OK);
    WinBioPtr<WINBIO_STORAGE_SCHEMA> databases;
    SIZE_T count = 0;
    ASSERT_EQ(dll->EnumDatabases(WINBIO_TYPE_FINGERPRINT, databases.put(), &count), S_OK);
    // The system database of the factor plus the one added by the script. The facial database
    // added beside it is not listed for this factor.
    EXPECT_EQ(count, 2u);
    // A monitor belongs to the system pool.
    EXPECT_EQ(dll->MonitorPresence(handle, fingerprint), WINBIO_E_INCORRECT_SESSION_TYPE);
    EXPECT_EQ(dll->CloseSession(handle), S_OK);
}

// The recorder is passed as the user data of its own callback, which lets the test check that the
// pointer comes back unchanged with the completion.
TEST_F(WinBioSim, AsyncOpenCompletesOnTheServiceThreadWithTheUserData) {
    Recorder recorder;
    const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES);
    // The session is closed before the snapshot is taken. The snapshot is not waited for
    // separately, so the check for two entries relies on CloseAsync having seen the close
    // completion.
    CloseAsync(recorder, handle);
    const auto seen = recorder.Snapshot();
    // An assertion and not an expectation, because the lines below index into the list.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].operation, WINBIO_OPERATION_OPEN);
    EXPECT_EQ(seen[0].status, S_OK);
    EXPECT_EQ(seen[0].session, handle);
    EXPECT_EQ(seen[0].userData, &recorder);
    EXPECT_NE(seen[0].thread, std::this_thread::get_id());
    EXPECT_EQ(seen[1].operation, WINBIO_OPERATION_CLOSE);
    // Open and close complete on one and the same thread, which is not the caller's. Callbacks of
    // a session therefore need no protection from each other here, but do from the test's thread.
    EXPECT_EQ(seen[1].thread, seen[0].thread);
}

// The 0 before the handle cell turns asynchronous opening off. The session still reports its later
// operations through the callback, but the open itself is finished when the call returns.
TEST_F(WinBioSim, AsyncOpenWithoutAsynchronousOpenHasNoOpenCompletion) {
    Recorder recorder;
    WINBIO_SESSION_HANDLE handle = 0;
    ASSERT_EQ(dll->AsyncOpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM, 0, {}, 0,
                                    nullptr, WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr, 0,
                                    &Recorder::Routine, &recorder, 0, &handle),
              S_OK);
    // The handle can be used at once, as there is no completion to wait for.
    EXPECT_NE(handle, 0u);
    CloseAsync(recorder, handle);
    // The single entry is the close. Counting after the close also catches an open completion that
    // arrives late.
    EXPECT_EQ(recorder.Snapshot().size(), 1u);
}

// The calls run while the table is being filled, from top to bottom, and the loop afterwards just
// compares results. The asynchronous, synchronous and framework handles stay open throughout, so a
// row about a wrong kind of handle is not answered with E_HANDLE.
TEST_F(WinBioSim, BadArgumentsGetTheFrameworksStatuses) {
    Recorder recorder;
    const auto async = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES);
    const auto sync = OpenSync(WINBIO_TYPE_FACIAL_FEATURES);
    Recorder frameworkRecorder;
    WINBIO_FRAMEWORK_HANDLE framework = 0;
    // Opened without an open completion, so the first entry this recorder gets is the one for the
    // close.
    ASSERT_EQ(dll->AsyncOpenFramework(WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr, 0, &Recorder::Routine,
                                      &frameworkRecorder, 0, &framework),
              S_OK);
    WINBIO_IDENTITY identity = SidIdentity(self);
    WINBIO_IDENTITY garbage{};
    garbage.Type = WINBIO_ID_TYPE_SID;
    // A SID takes at most 68 bytes, so a size of 200 cannot be right. The identity's type is
    // valid, which leaves the size and the empty data to be refused.
    garbage.Value.AccountSid.Size = 200;
    // Its address is readable memory that no call has handed out, so Free has to recognise its own
    // blocks rather than accept any pointer.
    int local = 0;
    struct Case {
        const char* what;
        // Already the result of the call when the row is built, unlike the tables whose rows hold
        // arguments.
        HRESULT actual;
        HRESULT expected;
    };
    // Order matters where rows share a handle. The refused CloseSession on the framework handle
    // must not close it, and the refused "window messages" open must not overwrite it, because the
    // same variable is closed successfully below.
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
    // Waits for the close completion while the recorder still exists. Its address was given to the
    // service, and it goes out of scope at the end of the test.
    EXPECT_TRUE(frameworkRecorder.WaitFor(1));
    CloseAsync(recorder, async);
}

// A session holds one request at a time, with a presence monitor allowed beside it. The final list
// shows both ways of ending a request early: Cancel ends the first Identify and the monitor, and
// closing the session ends the second Identify.
TEST_F(WinBioSim, OnePendingRequestCancelAndCloseCompleteItWithCanceled) {
    Recorder recorder;
    const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES);
    ASSERT_EQ(dll->Identify(handle, nullptr, nullptr, nullptr, nullptr), S_OK);
    // Refused by the return value alone. No completion follows, which the total of five entries
    // below confirms.
    EXPECT_EQ(dll->Identify(handle, nullptr, nullptr, nullptr, nullptr), WINBIO_E_SESSION_BUSY);
    EXPECT_EQ(dll->EnrollBegin(handle, 1, facial), WINBIO_E_SESSION_BUSY);
    EXPECT_EQ(dll->MonitorPresence(handle, facial), S_OK);  // beside the request
    ASSERT_EQ(dll->Cancel(handle), S_OK);                   // ends both
    // Three entries: the open, the cancelled Identify and the cancelled monitor. Waiting here
    // fixes their place in the list before the next request is made.
    ASSERT_TRUE(recorder.WaitFor(3));
    // Accepted again, so Cancel has freed the session without closing it. Nothing answers this
    // request before the close.
    ASSERT_EQ(dll->Identify(handle, nullptr, nullptr, nullptr, nullptr), S_OK);
    CloseAsync(recorder, handle);
    const auto seen = recorder.Snapshot();
    // Open, Identify, monitor, Identify, close. The two requests refused as busy are missing from
    // the list.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[1].operation, WINBIO_OPERATION_IDENTIFY);
    EXPECT_EQ(seen[1].status, WINBIO_E_CANCELED);
    EXPECT_EQ(seen[2].operation, WINBIO_OPERATION_MONITOR_PRESENCE);
    EXPECT_EQ(seen[2].status, WINBIO_E_CANCELED);
    EXPECT_EQ(seen[3].operation, WINBIO_OPERATION_IDENTIFY);
    EXPECT_EQ(seen[3].status, WINBIO_E_CANCELED);
    EXPECT_EQ(seen[4].operation, WINBIO_OPERATION_CLOSE);
}

TEST_F(WinBioSim, ASynchronousRequestBlocksUntilCanceledFromAnotherThread) {
    const auto handle = OpenSync(WINBIO_TYPE_FACIAL_FEATURES);
    // On a synchronous session Identify does not return until it has a result, so the cancel has
    // to come from a second thread.
    std::thread canceller([&] {
        // Waits until the service counts the request as waiting. Without this, Cancel could run
        // before Identify had started and the request would then block with nothing left to end
        // it.
        ASSERT_TRUE(PumpUntil([&] { return StatsHave("waiting=1"); }));
        EXPECT_EQ(dll->Cancel(handle), S_OK);
    });
    WINBIO_UNIT_ID unit = 0;
    EXPECT_EQ(dll->Identify(handle, &unit, nullptr, nullptr, nullptr), WINBIO_E_CANCELED);
    // Joined before the test ends, because the thread uses local variables by reference and a
    // std::thread destroyed while still joinable ends the process.
    canceller.join();
    EXPECT_EQ(dll->CloseSession(handle), S_OK);
}

// The callback form returns at once even on a synchronous session, and Wait is what brings the
// caller and the callback back together.
TEST_F(WinBioSim, WaitReturnsAfterTheCallbackOfASynchronousSessionRan) {
    const auto handle = OpenSync(WINBIO_TYPE_FACIAL_FEATURES);
    struct Result {
        std::thread::id thread;
        // Starts at a value other than S_OK, so that S_OK afterwards proves the callback ran and
        // wrote it.
        HRESULT status = 1;
    } result;
    // Put in place before the request, so the request can be completed without any further step by
    // this thread.
    Script("SAMPLE SELF");
    ASSERT_EQ(dll->LocateSensorWithCallback(
                  handle,
                  [](PVOID context, HRESULT status, WINBIO_UNIT_ID) ZEV_CALLBACK_LAMBDA {
                      // The lambda has to convert to a plain function pointer and so cannot
                      // capture; the result is reached through the context pointer instead.
                      auto* r = static_cast<Result*>(context);
                      r->status = status;
                      r->thread = std::this_thread::get_id();
                  },
                  &result),
              S_OK);
    // Has to come before the result is read or goes out of scope: the callback writes to this
    // local variable from another thread, and no lock guards it.
    ASSERT_EQ(dll->Wait(handle), S_OK);
    EXPECT_EQ(result.status, S_OK);
    EXPECT_NE(result.thread, std::this_thread::get_id());
    EXPECT_EQ(dll->CloseSession(handle), S_OK);
}

// Three sessions are opened so that each refusal has its own cause: a private pool, a facial unit,
// and a plain fingerprint session for the faults in the other arguments. The last of these is then
// used for a registration that succeeds.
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
    // The mask must name exactly one kind. The two kinds are the bits 1 and 2, so 0, their sum 3
    // and the unknown bit 4 are all refused with the same status.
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
    // Unregistering checks the handle first as well, with the same number that the table uses as
    // unknown.
    EXPECT_EQ(dll->UnregisterEventMonitor(999), E_HANDLE);
    // None of them left a monitor behind.
    EXPECT_EQ(
        dll->RegisterEventMonitor(fingerprintSession, WINBIO_EVENT_FP_UNCLAIMED, callback, &events),
        S_OK);
    // The fingerprint session still has its monitor at this point. Closing it succeeds without a
    // call to UnregisterEventMonitor.
    for (const auto handle : {privatePool, facialSession, fingerprintSession}) {
        EXPECT_EQ(dll->CloseSession(handle), S_OK);
    }
}

// The framework handle is opened with its own completion (the 1 before the handle cell), so the
// list starts with the open, followed by the enumeration, the arrival and the close.
TEST_F(WinBioSim, AFrameworkHandleEnumeratesAndReportsUnitChanges) {
    Recorder recorder;
    WINBIO_FRAMEWORK_HANDLE framework = 0;
    ASSERT_EQ(dll->AsyncOpenFramework(WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr, 0, &Recorder::Routine,
                                      &recorder, 1, &framework),
              S_OK);
    ASSERT_EQ(dll->AsyncEnumBiometricUnits(framework, WINBIO_TYPE_ANY), S_OK);
    ASSERT_EQ(dll->AsyncMonitorFrameworkChanges(framework, WINBIO_FRAMEWORK_CHANGE_UNIT), S_OK);
    // Run after the monitor is set up, since the arrival is to be reported to it. The doubled
    // backslashes are single ones in the script.
    Script("UNIT ADD FINGERPRINT USB\\VID_0001&PID_0003\\4");
    ASSERT_TRUE(recorder.WaitFor(3));
    ASSERT_EQ(dll->CloseFramework(framework), S_OK);
    // The fourth entry is the close. Waiting for it keeps the recorder alive until the service is
    // done with it.
    ASSERT_TRUE(recorder.WaitFor(4));
    const auto seen = recorder.Snapshot();
    EXPECT_EQ(seen[0].operation, WINBIO_OPERATION_OPEN_FRAMEWORK);
    EXPECT_EQ(seen[1].operation, WINBIO_OPERATION_ENUM_BIOMETRIC_UNITS);
    // The two default units. The enumeration was requested before the script added the third.
    EXPECT_EQ(seen[1].parameters.EnumBiometricUnits.UnitCount, 2u);
    EXPECT_EQ(seen[2].operation, WINBIO_OPERATION_UNIT_ARRIVAL);
    // Unit ids count upwards: with 1 and 2 in use, the added unit gets 3.
    EXPECT_EQ(seen[2].unit, std::max(facial, fingerprint) + 1);
    EXPECT_EQ(seen[3].operation, WINBIO_OPERATION_CLOSE_FRAMEWORK);
}

// Two kinds of damage get two statuses: a file that can be read but makes no sense is corrupted,
// and something that cannot be read as a file cannot be opened. In both cases the open fails
// instead of starting with an empty database.
TEST_F(WinBioSim, ADatabaseFileThatIsNotADatabaseIsReportedNotFollowed) {
    WinBioPtr<WINBIO_STORAGE_SCHEMA> databases;
    SIZE_T count = 0;
    // The service is asked for the path, so the test need not know how the file is named.
    ASSERT_EQ(dll->EnumDatabases(WINBIO_TYPE_FACIAL_FEATURES, databases.put(), &count), S_OK);
    const std::u16string wide(databases[0].FilePath);
    const std::string path(wide.begin(), wide.end());           // the test folder's path is ASCII
    const auto handle = OpenSync(WINBIO_TYPE_FACIAL_FEATURES);  // creates and seeds the file
    EXPECT_EQ(dll->CloseSession(handle), S_OK);
    // Makes sure the path leads to the service's own file. Otherwise the next line would create an
    // unrelated one and the test would damage nothing.
    ASSERT_TRUE(fs::exists(path));
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before the service reads it again.
    std::ofstream(path, std::ios::trunc) << "ZEVBIO-SIM-DATABASE 1\ntemplate SID S-1-5-18 1\n";
    Script("RESET");  // forget what was read
    WINBIO_SESSION_HANDLE refused = 0;
    EXPECT_EQ(dll->OpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM, 0, {}, 0, nullptr,
                               &refused),
              WINBIO_E_DATABASE_CORRUPTED);
    // The file has to go first, because a directory cannot be created under a name that a file
    // holds.
    fs::remove(path);
    fs::create_directory(path);  // unreadable as a file
    // Needed again, so that the next open looks at the path afresh and does not answer from the
    // earlier attempt.
    Script("RESET");
    EXPECT_EQ(dll->OpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM, 0, {}, 0, nullptr,
                               &refused),
              WINBIO_E_DATABASE_CANT_OPEN);
}

}  // namespace
