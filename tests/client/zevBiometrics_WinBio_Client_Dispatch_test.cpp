// The completion routine against the simulated service: every row of its table, failures and
// the exceptions of handlers, and completions that outlive their client.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zevBiometrics/client/zevBiometrics_WinBio_Client.h>
#include <zevBiometrics/common/zevBiometrics_Utils.h>
#include <zevBiometrics/facial/zevBiometrics_WinBio_Facial.h>
#include <zevBiometrics/platform/application.h>
#include <zevBiometrics/platform/message_queue.h>
#include <zevBiometrics/platform/security.h>
#include <zevBiometrics/platform/system_error.h>
#include "client_test_support.h"

using namespace zev;
using namespace zev::test;
using Lines = std::vector<std::string>;

namespace {

constexpr WINBIO_BIOMETRIC_SUBTYPE kFace = WINBIO_ANSI_385_FACE_FRONTAL_FULL;

class ClientDispatch : public SimulatedService {
protected:
    void SetUp() override {
        SimulatedService::SetUp();
        client = MakeClient<TTestClient>(nullptr);
        client->SetAsynchronous(true);
        log.Attach(*client);
        self = selfSidText;
        selfIdentity = SidIdentity(selfSid);
    }
    void TearDown() override {
        client.reset();
        SimulatedService::TearDown();
    }

    // Opens an asynchronous session of aFactor and leaves the log empty.
    void Open(WINBIO_BIOMETRIC_TYPE aFactor, bool aRaw = false) {
        client->SetBiometricType(aFactor);
        client->SetRaw(aRaw);
        ASSERT_TRUE(client->InitializeSensors(10000));
        ASSERT_TRUE(log.WaitFor(2));
        first = log.Lines().size();
        session = client->Session();
        unit = std::to_string(client->UnitId());
    }

    // The lines after the session was opened, once there are aCount of them.
    Lines Events(std::size_t aCount) {
        EXPECT_TRUE(log.WaitFor(first + aCount));
        const Lines all = log.Lines();
        return {all.begin() + static_cast<std::ptrdiff_t>(first), all.end()};
    }

    // Closes the session and waits for its completion.
    void Close() {
        client->CloseSession();
        EXPECT_TRUE(PumpUntil([&] { return !client->SessionIsOpen(); }));
    }

    EventLog log;
    TzevClientPtr<TTestClient> client;
    std::size_t first = 0;
    std::uint32_t session = 0;
    std::string unit;
    std::string self;
    WINBIO_IDENTITY selfIdentity{};
};

// --- the rows
// --------------------------------------------------------------------------------------

TEST_F(ClientDispatch, VerifyReportsTheIdentityTheClientStoredAndTheServicesVerdict) {
    Open(WINBIO_TYPE_FACIAL_FEATURES);
    // The completion carries no identity: the one stored when the verify began is reported.
    client->SetAsyncVerifyArguments(selfIdentity, 9);
    Script("SAMPLE SELF\nSAMPLE UNKNOWN");
    ASSERT_EQ(DLL()->Verify(session, &selfIdentity, kFace, nullptr, nullptr, nullptr), S_OK);
    ASSERT_TRUE(log.WaitFor(first + 1));
    ASSERT_EQ(DLL()->Verify(session, &selfIdentity, kFace, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(Events(2), (Lines{"verify " + self + " 9 " + unit + " match 0",
                                "error 0x80098005 The biometric sample does not match the "
                                "specified identity or sub-factor."}));
    Close();
}

TEST_F(ClientDispatch, IdentifyAndLocateSensorReportTheUnitAndWhoWasSeen) {
    Open(WINBIO_TYPE_FACIAL_FEATURES);
    Script("SAMPLE SELF\nSAMPLE UNKNOWN\nSAMPLE SELF");
    ASSERT_EQ(DLL()->Identify(session, nullptr, nullptr, nullptr, nullptr), S_OK);
    ASSERT_TRUE(log.WaitFor(first + 1));
    ASSERT_EQ(DLL()->Identify(session, nullptr, nullptr, nullptr, nullptr), S_OK);
    ASSERT_TRUE(log.WaitFor(first + 2));
    ASSERT_EQ(DLL()->LocateSensor(session, nullptr), S_OK);
    EXPECT_EQ(Events(3), (Lines{"identify " + unit + " " + self + " 1 0",
                                "error 0x80098003 The biometric sample does not match any "
                                "known identity.",
                                "located " + unit}));
    Close();
}

TEST_F(ClientDispatch, AnEnrollmentRunsOnThroughItsCompletionsUntilTheCommit) {
    Script("UNENROLL SELF ANY FINGERPRINT");
    Open(WINBIO_TYPE_FINGERPRINT);
    int captures = 0;
    int commits = 0;
    // What the client's own capture and commit send; they run on the service's thread.
    client->EnrollCaptureHook = [&] {
        ++captures;
        EXPECT_EQ(DLL()->EnrollCapture(client->Session(), nullptr), S_OK);
    };
    client->EnrollCommitHook = [&] {
        ++commits;
        EXPECT_EQ(DLL()->EnrollCommit(client->Session(), nullptr, nullptr), S_OK);
    };
    Script("SAMPLE SELF\nSAMPLE SELF\nBAD_SAMPLE FP_POOR_QUALITY\nSAMPLE SELF\nSAMPLE SELF");
    ASSERT_EQ(DLL()->EnrollBegin(session, 3, client->UnitId()), S_OK);
    ASSERT_TRUE(log.WaitFor(first + 1));
    ASSERT_EQ(DLL()->EnrollCapture(session, nullptr), S_OK);
    EXPECT_EQ(Events(7), (Lines{"enroll-begin", "enroll-capture 1 0x00090001 0",
                                "enroll-capture 2 0x00090001 0", "enroll-capture 3 0x80098008 7",
                                "enroll-capture 4 0x00090001 0", "enroll-capture 5 0x00000000 0",
                                "enroll-commit " + self + " new"}));
    EXPECT_EQ(captures, 4);
    EXPECT_EQ(commits, 1);

    // Any other status of a capture is a failure: no event, no further request.
    ASSERT_EQ(DLL()->EnrollBegin(session, 4, client->UnitId()), S_OK);
    ASSERT_TRUE(log.WaitFor(first + 8));
    Script("FAIL_COMPLETION ENROLL_CAPTURE WINBIO_E_DEVICE_FAILURE\nSAMPLE SELF");
    ASSERT_EQ(DLL()->EnrollCapture(session, nullptr), S_OK);
    EXPECT_EQ(Events(9).back(), "error 0x80098036 A biometric sensor has failed.");
    EXPECT_EQ(captures, 4);
    EXPECT_EQ(commits, 1);
    Close();
    Script("UNENROLL SELF ANY FINGERPRINT");
}

TEST_F(ClientDispatch, ADeletedTemplateIsReportedWithItsIdentityAndSubFactor) {
    Script("UNENROLL SELF ANY FINGERPRINT\nENROLL SELF 4 FINGERPRINT");
    Open(WINBIO_TYPE_FINGERPRINT);
    ASSERT_EQ(DLL()->DeleteTemplate(session, client->UnitId(), &selfIdentity, 4), S_OK);
    ASSERT_TRUE(log.WaitFor(first + 1));
    ASSERT_EQ(DLL()->DeleteTemplate(session, client->UnitId(), &selfIdentity, 4), S_OK);
    EXPECT_EQ(Events(2), (Lines{"deleted " + unit + " " + self + " 4",
                                "error 0x8009801B No records were deleted because the specified "
                                "identity and sub-factor are not present in the database."}));
    Close();
}

TEST_F(ClientDispatch, ACapturedSampleIsDecodedAndABadOneIsAFailure) {
    Open(WINBIO_TYPE_FACIAL_FEATURES, true);
    Script("SAMPLE SELF\nBAD_SAMPLE FACE_TOO_NEAR");
    const auto capture = [&] {
        return DLL()->CaptureSample(session, WINBIO_PURPOSE_VERIFY, WINBIO_DATA_FLAG_RAW, nullptr,
                                    nullptr, nullptr, nullptr);
    };
    WINBIO_BDB_ANSI_381_RECORD record{};
    std::vector<std::uint8_t> pixels;
    client->OnCaptureSample =
        [&](TObject*, const WINBIO_BIR& aSample, const WINBIO_BIR_HEADER& aHeader,
            const WINBIO_BDB_ANSI_381_HEADER& aAnsiBdbHeader,
            const WINBIO_BDB_ANSI_381_RECORD& aAnsiBdbRecord, const std::uint8_t* aFirstPixel) {
            record = aAnsiBdbRecord;
            const std::size_t count = std::size_t{aAnsiBdbRecord.HorizontalLineLength} *
                                      aAnsiBdbRecord.VerticalLineLength;
            pixels.assign(aFirstPixel, aFirstPixel + count);  // all inside the sample
            log.Add("sample purpose " + std::to_string(aHeader.Purpose) + " format " +
                    Hex(static_cast<std::int32_t>(aAnsiBdbHeader.FormatIdentifier)) + " length " +
                    std::to_string(aAnsiBdbHeader.RecordLength == aSample.StandardDataBlock.Size));
        };
    ASSERT_EQ(capture(), S_OK);
    ASSERT_TRUE(log.WaitFor(first + 1));
    ASSERT_EQ(capture(), S_OK);
    EXPECT_EQ(Events(2), (Lines{"sample purpose 1 format 0x46495200 length 1",
                                "error 0x80098008 The captured sample cannot be used for further "
                                "biometric operations."}));
    EXPECT_GT(pixels.size(), 0u);
    EXPECT_EQ(record.BlockLength, sizeof record + pixels.size());
    Close();
}

TEST_F(ClientDispatch, PresenceReachesItsOperationWhateverTheStatus) {
    Open(WINBIO_TYPE_FACIAL_FEATURES);
    client->DoMonitorPresence();
    Script("FAIL_COMPLETION MONITOR_PRESENCE E_FAIL\nARRIVE 1\nDEPART 1");
    // E_FAIL's text is the system's own ("Unspecified error" here, "Call failed" under Wine).
    const std::string failed =
        TrimSystemErrorText(platform::SystemErrorText(static_cast<HRESULT>(0x80004005u)));
    EXPECT_EQ(Events(3),
              (Lines{"presence " + unit + " change 2 count 1", "error 0x80004005 " + failed,
                     "presence " + unit + " change 4 count 1"}));
    Close();
}

// The presence event carries the completion's status, and a failure is reported after it: a
// monitor that the service ends (its last change, UNKNOWN) does not end unseen. A cancel is
// the caller's own doing and no failure.
TEST_F(ClientDispatch, AMonitorsFailureComesWithItsLastChangeAndIsReported) {
    Open(WINBIO_TYPE_FACIAL_FEATURES);
    client->OnMonitorPresence = [this](TObject*, std::int32_t,
                                       const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE& aPresence) {
        log.Add("presence change " + std::to_string(aPresence.ChangeType) + " status " +
                Hex(client->PresenceStatus()));
    };
    client->DoMonitorPresence();
    Script("ARRIVE 1");
    ASSERT_TRUE(log.WaitFor(first + 1));
    Script("UNIT REMOVE " + unit);
    EXPECT_EQ(Events(3),
              (Lines{"presence change 2 status 0x00000000", "presence change 0 status 0x80098002",
                     "error 0x80098002 The unit ID number does not correspond to a valid "
                     "biometric device."}));
    EXPECT_EQ(client->PresenceStatus(), S_OK);
    Close();

    Script("UNITS DEFAULT");
    Open(WINBIO_TYPE_FACIAL_FEATURES);
    client->DoMonitorPresence();
    Script("ARRIVE 2");  // the first face is still in view
    ASSERT_TRUE(log.WaitFor(first + 1));
    client->Cancel();
    ASSERT_TRUE(PumpUntil([&] { return log.Count("presence change 0 status 0x80098004") == 1; }));
    Close();
    const Lines lines = log.Lines();
    for (auto line = lines.begin() + static_cast<std::ptrdiff_t>(first); line != lines.end();
         ++line) {
        EXPECT_EQ(line->rfind("error", 0), std::string::npos) << *line;
    }
}

TEST_F(ClientDispatch, CompletionsOfOtherOperationsRaiseNothingAndAreReleased) {
    Open(WINBIO_TYPE_FINGERPRINT);
    // Enrollment discard (9) and enrollment enumeration (10) complete too.
    ASSERT_EQ(DLL()->EnrollBegin(session, 5, client->UnitId()), S_OK);
    ASSERT_TRUE(log.WaitFor(first + 1));
    ASSERT_EQ(DLL()->EnrollDiscard(session), S_OK);
    WINBIO_IDENTITY identity = selfIdentity;
    WinBioPtr<WINBIO_BIOMETRIC_SUBTYPE> subFactors;
    SIZE_T count = 0;
    ASSERT_EQ(
        DLL()->EnumEnrollments(session, client->UnitId(), &identity, subFactors.put(), &count),
        S_OK);
    // Completions come in order: once the locate is reported, the two were dispatched.
    Script("SAMPLE SELF");
    ASSERT_EQ(DLL()->LocateSensor(session, nullptr), S_OK);
    EXPECT_EQ(Events(2), (Lines{"enroll-begin", "located " + unit}));
    Close();
}

// Completions of the tests' own making. The routine gives them to the service's WinBioFree,
// which refuses a block it never handed out, so they stay the tests' own.
WINBIO_ASYNC_RESULT Completion(PVOID aUserData, WINBIO_SESSION_HANDLE aSession,
                               WINBIO_OPERATION_TYPE aOperation, HRESULT aStatus) {
    WINBIO_ASYNC_RESULT result;
    std::memset(&result, 0, sizeof result);
    result.UserData = aUserData;
    result.SessionHandle = aSession;
    result.Operation = aOperation;
    result.ApiStatus = aStatus;
    return result;
}

// After a close or cancel the client asked for, any ending of its monitor is expected: a
// failure status it carries (the service's is not documented) is no error. A monitor started
// afterwards reports its own failures again.
TEST_F(ClientDispatch, AMonitorEndedAfterTheClientsOwnCancelIsNoFailure) {
    Open(WINBIO_TYPE_FACIAL_FEATURES);
    client->DoMonitorPresence();
    client->Cancel();
    auto ended = Completion(client->CompletionUserData(), session,
                            WINBIO_OPERATION_MONITOR_PRESENCE, WINBIO_E_DEVICE_FAILURE);
    const std::string failed = "error 0x80098036 A biometric sensor has failed.";
    AsyncCompletionCallback(&ended);  // on this thread: dispatched when it returns
    EXPECT_EQ(log.Count(failed), 0);
    client->DoMonitorPresence();
    AsyncCompletionCallback(&ended);
    EXPECT_EQ(log.Count(failed), 1);
    Close();
    EXPECT_EQ(log.Count(failed), 1);
}

TEST_F(ClientDispatch, UnknownOperationsAndCompletionsForNoClientRaiseNothing) {
    Open(WINBIO_TYPE_FACIAL_FEATURES);
    for (const WINBIO_OPERATION_TYPE operation :
         {WINBIO_OPERATION_NONE, WINBIO_OPERATION_ENUM_DATABASES, WINBIO_OPERATION_IMPROVE_END,
          WINBIO_OPERATION_TYPE{999}}) {
        for (const HRESULT status : {S_OK, E_FAIL}) {
            auto result = Completion(client->CompletionUserData(), session, operation, status);
            AsyncCompletionCallback(&result);
        }
    }
    // No client has this user data: not even a failure is reported.
    auto orphan = Completion(reinterpret_cast<PVOID>(~std::uintptr_t{0}), session,
                             WINBIO_OPERATION_LOCATE_SENSOR, E_FAIL);
    AsyncCompletionCallback(&orphan);
    AsyncCompletionCallback(nullptr);
    EXPECT_EQ(log.Lines().size(), first);
    Close();
}

TEST_F(ClientDispatch, ASampleWhoseBlocksLieOutsideItIsNotDecoded) {
    constexpr SIZE_T kHeader = sizeof(WINBIO_BIR_HEADER);
    constexpr SIZE_T kStandard =
        sizeof(WINBIO_BDB_ANSI_381_HEADER) + sizeof(WINBIO_BDB_ANSI_381_RECORD);
    struct Case {
        bool sample;
        SIZE_T size;
        ULONG headerAt;
        ULONG dataAt;
        bool decoded;
    };
    // Offsets that are odd on purpose: the blocks need not be aligned.
    const ULONG header = 33;
    const auto data = static_cast<ULONG>(header + kHeader);
    const Case cases[] = {
        {true, data + kStandard + 4, header, data, true},
        {true, data + kStandard, header, data, true},  // no pixel at all
        {false, data + kStandard, header, data, false},
        {true, sizeof(WINBIO_BIR) - 1, header, data, false},
        {true, data + kStandard - 1, header, data, false},
        {true, data + kStandard, static_cast<ULONG>(data + kStandard), data, false},
        {true, data + kStandard, header, 0xFFFFFFF0u, false},
    };
    Open(WINBIO_TYPE_FACIAL_FEATURES);
    std::vector<std::uint64_t> storage(64);
    auto* bytes = reinterpret_cast<std::uint8_t*>(storage.data());
    const std::string decoded =
        "sample " + std::to_string(kStandard) + " purpose 2 format " + "0x46495200 2x2 pixels";
    const std::string refused =
        "error 0x80098008 The captured sample cannot be used for further biometric operations.";
    for (const auto& c : cases) {
        std::fill(storage.begin(), storage.end(), 0);
        WINBIO_BIR bir{};
        bir.HeaderBlock = {static_cast<ULONG>(kHeader), c.headerAt};
        bir.StandardDataBlock = {static_cast<ULONG>(kStandard), c.dataAt};
        std::memcpy(bytes, &bir, sizeof bir);
        if (c.decoded) {
            WINBIO_BIR_HEADER birHeader{};
            birHeader.Purpose = WINBIO_PURPOSE_IDENTIFY;
            std::memcpy(bytes + c.headerAt, &birHeader, sizeof birHeader);
            WINBIO_BDB_ANSI_381_HEADER ansi{};
            ansi.FormatIdentifier = 0x46495200u;
            std::memcpy(bytes + c.dataAt, &ansi, sizeof ansi);
            WINBIO_BDB_ANSI_381_RECORD record{};
            record.HorizontalLineLength = 2;
            record.VerticalLineLength = 2;
            std::memcpy(bytes + c.dataAt + sizeof ansi, &record, sizeof record);
        }
        auto result = Completion(client->CompletionUserData(), session,
                                 WINBIO_OPERATION_CAPTURE_SAMPLE, S_OK);
        result.Parameters.CaptureSample.Sample =
            c.sample ? reinterpret_cast<PWINBIO_BIR>(bytes) : nullptr;
        result.Parameters.CaptureSample.SampleSize = c.size;
        const std::size_t before = log.Lines().size();
        AsyncCompletionCallback(&result);
        ASSERT_EQ(log.Lines().size(), before + 1);
        EXPECT_EQ(log.Lines().back(), c.decoded ? decoded : refused)
            << c.size << " " << c.headerAt << " " << c.dataAt;
    }
    Close();
}

// --- exceptions in handlers
// ------------------------------------------------------------------------

TEST_F(ClientDispatch, AnOpenHandlerThatRaisesIsReportedAfterTheSessionWasSet) {
    struct Case {
        std::function<void()> raise;
        std::string reported;
    };
    const Case cases[] = {
        {[] { throw Exception("refused by the handler"); },
         "error 0x00000000 refused by the handler"},
        {[] { throw TzevBiometricsException("with a code", 77); }, "error 0x0000004D with a code"},
        {[] { throw std::runtime_error("not one of ours"); }, "error 0x00000000 not one of ours"},
        {[] { throw 5; }, "error 0x00000000 Unknown exception"},
    };
    for (const auto& c : cases) {
        std::uint32_t seen = 1;
        client->OnOpenSession = [&](TObject*, std::uint32_t aSession) {
            seen = client->Session() == aSession ? aSession : 0;
            c.raise();
        };
        const std::size_t before = log.Lines().size();
        client->DoEnumBiometricUnits();
        client->DoOpenSession();
        ASSERT_TRUE(log.WaitFor(before + 2));
        EXPECT_EQ(log.Lines().back(), c.reported);
        EXPECT_NE(seen, 0u);
        EXPECT_EQ(client->Session(), seen);
        Close();
    }
}

TEST_F(ClientDispatch, AnErrorHandlerThatRaisesDoesNotReachTheServicesThread) {
    std::mutex mutex;
    Lines shown;
    platform::SetExceptionPresenter([&](const std::string& aMessage) {
        std::lock_guard lock(mutex);
        shown.push_back(aMessage);
    });
    Open(WINBIO_TYPE_FACIAL_FEATURES);
    client->OnError = [&](TObject*, const std::string& aError, std::int32_t aCode) {
        log.Add("error " + Hex(aCode));
        if (aCode == WINBIO_E_UNKNOWN_ID) {
            Abort();
        }
        throw Exception("the handler failed: " + aError);
    };
    Script("SAMPLE UNKNOWN\nSAMPLE SELF\nSAMPLE SELF");
    ASSERT_EQ(DLL()->Identify(session, nullptr, nullptr, nullptr, nullptr), S_OK);
    ASSERT_TRUE(log.WaitFor(first + 1));
    Script("FAIL_COMPLETION LOCATE_SENSOR WINBIO_E_DEVICE_FAILURE");
    ASSERT_EQ(DLL()->LocateSensor(session, nullptr), S_OK);
    ASSERT_TRUE(log.WaitFor(first + 2));
    // The service's thread goes on delivering.
    ASSERT_EQ(DLL()->LocateSensor(session, nullptr), S_OK);
    EXPECT_EQ(Events(3), (Lines{"error 0x80098003", "error 0x80098036", "located " + unit}));
    // The owning thread's loop shows what the handler raised, and drops the abort unseen.
    EXPECT_TRUE(PumpUntil([&] {
        std::lock_guard lock(mutex);
        return !shown.empty();
    }));
    platform::ProcessPendingMessages();
    platform::SetExceptionPresenter(nullptr);
    EXPECT_EQ(shown, Lines{"the handler failed: A biometric sensor has failed."});
    Close();
}

TEST_F(ClientDispatch, WithoutAnErrorHandlerAFailedCompletionIsDroppedQuietly) {
    client->OnError = nullptr;
    Open(WINBIO_TYPE_FACIAL_FEATURES);
    Script("FAIL_COMPLETION LOCATE_SENSOR WINBIO_E_DEVICE_FAILURE\nSAMPLE SELF\nSAMPLE SELF");
    ASSERT_EQ(DLL()->LocateSensor(session, nullptr), S_OK);
    // Accepted once the failed request is done; its completion is delivered first.
    ASSERT_TRUE(PumpUntil([&] { return DLL()->LocateSensor(session, nullptr) == S_OK; }));
    EXPECT_EQ(Events(1), Lines{"located " + unit});
    Close();
}

TEST_F(ClientDispatch, TheUsersObjectHearsBeforeTheEventsAndWithoutThem) {
    Script("UNENROLL SELF ANY FINGERPRINT\nENROLL SELF 6 FINGERPRINT");
    RecordingUsers users(log);
    client->SetUsers(&users);
    Open(WINBIO_TYPE_FINGERPRINT);
    Script("SAMPLE SELF\nSAMPLE SELF");
    ASSERT_EQ(DLL()->Identify(session, nullptr, nullptr, nullptr, nullptr), S_OK);
    ASSERT_TRUE(log.WaitFor(first + 2));
    client->OnIdentify = nullptr;
    ASSERT_EQ(DLL()->Identify(session, nullptr, nullptr, nullptr, nullptr), S_OK);
    ASSERT_TRUE(log.WaitFor(first + 3));
    ASSERT_EQ(DLL()->DeleteTemplate(session, client->UnitId(), &selfIdentity, 6), S_OK);
    EXPECT_EQ(Events(5),
              (Lines{"users identified " + unit, "identify " + unit + " " + self + " 6 0",
                     "users identified " + unit, "users deleted " + unit + " 6",
                     "deleted " + unit + " " + self + " 6"}));
    Close();
    client->SetUsers(nullptr);
}

// --- completions that outlive their client
// ---------------------------------------------------------

TEST_F(ClientDispatch, ADestroyedClientClosesItsSessionAndLaterCompletionsAreDropped) {
    Open(WINBIO_TYPE_FACIAL_FEATURES);
    // A pending request: the close completes it after the client is gone.
    ASSERT_EQ(DLL()->Identify(session, nullptr, nullptr, nullptr, nullptr), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return StatsHave("waiting=1"); }));
    const std::size_t before = log.Lines().size();
    client.reset();
    ASSERT_TRUE(PumpUntil([&] { return StatsHave("outstanding=0") && StatsHave("sessions=0"); }))
        << Stats();
    EXPECT_EQ(log.Lines().size(), before);
}

TEST_F(ClientDispatch, ASessionThatOpensAfterItsClientIsGoneIsClosed) {
    client->DoEnumBiometricUnits();
    client->DoOpenSession();
    client.reset();
    // Whichever came first, the open completion or the destruction, no session stays.
    ASSERT_TRUE(PumpUntil([&] { return StatsHave("outstanding=0") && StatsHave("sessions=0"); }))
        << Stats();
}

TEST_F(ClientDispatch, DestructionWaitsForACompletionRunningOnTheClient) {
    Open(WINBIO_TYPE_FACIAL_FEATURES);
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    bool returned = false;
    client->OnMonitorPresence = [&](TObject*, std::int32_t,
                                    const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE&) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        returned = true;
    };
    client->DoMonitorPresence();
    Script("ARRIVE 1");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kDeadline, [&] { return entered; }));
    }
    bool returnedWhenDestroyed = false;
    std::thread destroyer([&] {
        client.reset();
        std::lock_guard lock(mutex);
        returnedWhenDestroyed = returned;
    });
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    destroyer.join();
    EXPECT_TRUE(returnedWhenDestroyed);
}

// A client that says on which thread it went.
class TReleasedClient : public TTestClient {
public:
    TReleasedClient(TComponent* aOwner, std::atomic<std::thread::id>& aDestroyedOn)
        : TTestClient(aOwner), FWatch{aDestroyedOn} {}

private:
    struct TWatch {
        explicit TWatch(std::atomic<std::thread::id>& aDestroyedOn) : DestroyedOn(aDestroyedOn) {}
        std::atomic<std::thread::id>& DestroyedOn;
        TWatch(const TWatch&) = delete;
        TWatch& operator=(const TWatch&) = delete;
        ~TWatch() { DestroyedOn = std::this_thread::get_id(); }
    } FWatch;
};

// A facial client with its session open, or without one when it could not open.
TzevClientPtr<TReleasedClient> OpenReleasedClient(std::atomic<std::thread::id>& aDestroyedOn) {
    auto client = MakeClient<TReleasedClient>(nullptr, aDestroyedOn);
    client->SetAsynchronous(true);
    client->SetBiometricType(WINBIO_TYPE_FACIAL_FEATURES);
    client->InitializeSensors(10000);
    return client;
}

// A release asked inside an event on the service's thread: the events stop at once, and the
// client is destroyed, its session closed, on the owner's thread when that thread runs its
// messages, never on the service's.
TEST_F(ClientDispatch, AHandlerMayReleaseItsClientWhichGoesOnTheOwnersThread) {
    std::atomic<std::thread::id> destroyedOn;
    auto released = OpenReleasedClient(destroyedOn);
    ASSERT_TRUE(released->SessionIsOpen());
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    int events = 0;
    released->OnMonitorPresence = [&](TObject*, std::int32_t,
                                      const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE&) {
        released.reset();
        std::lock_guard guard(mutex);
        ++events;
        done = true;
        changed.notify_all();
    };
    released->DoMonitorPresence();
    Script("ARRIVE 1\nDEPART 1");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kDeadline, [&] { return done; }));
    }
    // Nothing of it has gone yet: that waits for this thread.
    EXPECT_EQ(destroyedOn.load(), std::thread::id{});
    EXPECT_TRUE(StatsHave("sessions=1")) << Stats();
    ASSERT_TRUE(PumpUntil([&] { return destroyedOn.load() != std::thread::id{}; }));
    EXPECT_EQ(destroyedOn.load(), std::this_thread::get_id());
    EXPECT_TRUE(StatsHave("sessions=0")) << Stats();
    std::lock_guard guard(mutex);
    EXPECT_EQ(events, 1);  // the departure came after the release
}

// The same from a thread that is neither the owner's nor the service's.
TEST_F(ClientDispatch, AReleaseFromAnotherThreadFinishesOnTheOwnersThread) {
    std::atomic<std::thread::id> destroyedOn;
    auto released = OpenReleasedClient(destroyedOn);
    ASSERT_TRUE(released->SessionIsOpen());
    std::thread([&released] { released.reset(); }).join();
    EXPECT_EQ(destroyedOn.load(), std::thread::id{});
    ASSERT_TRUE(PumpUntil([&] { return destroyedOn.load() != std::thread::id{}; }));
    EXPECT_EQ(destroyedOn.load(), std::this_thread::get_id());
    EXPECT_TRUE(PumpUntil([&] { return StatsHave("sessions=0"); })) << Stats();
}

// --- a descendant's lifetime
// -----------------------------------------------------------------------

// Where a watcher's event stands, told by the events on the service's thread and the owner.
class TLifetimeGate {
public:
    explicit TLifetimeGate(std::string aLatchedEvent) : FLatchedEvent(std::move(aLatchedEvent)) {}

    // On the service's thread, first thing in an event: the latched one waits for the release.
    void Enter(const std::string& aEvent) {
        std::unique_lock lock(FMutex);
        if (aEvent != FLatchedEvent || FEntered) {
            return;
        }
        FEntered = true;
        FInside = true;
        FChanged.notify_all();
        FChanged.wait_for(lock, kDeadline, [&] { return FReleaseBegun; });
    }
    // Last thing in an event.
    void Leave(const std::string& aEvent) {
        std::lock_guard lock(FMutex);
        if (aEvent == FLatchedEvent && FInside) {
            FInside = false;
            FOrder.push_back("event ended");
        }
    }
    // The owner, once the latched event is running, begins the release.
    bool WaitEntered() {
        std::unique_lock lock(FMutex);
        return FChanged.wait_for(lock, kDeadline, [&] { return FEntered; });
    }
    void BeginRelease() {
        std::lock_guard lock(FMutex);
        FReleaseBegun = true;
        FChanged.notify_all();
    }
    // From the watcher's member destructor.
    void MemberDestroyed() {
        std::lock_guard lock(FMutex);
        FOrder.push_back(FInside ? "destroyed inside the event" : "destroyed");
    }
    std::vector<std::string> Order() {
        std::lock_guard lock(FMutex);
        return FOrder;
    }

private:
    std::string FLatchedEvent;
    std::mutex FMutex;
    std::condition_variable FChanged;
    bool FEntered = false;
    bool FInside = false;
    bool FReleaseBegun = false;
    std::vector<std::string> FOrder;
};

// A class as users write one: no destructor of its own, overrides that use its own members.
class TWatcher : public TzevWinBioFacial {
public:
    TWatcher(TComponent* aOwner, TLifetimeGate& aGate) : TzevWinBioFacial(aOwner), FGate(aGate) {}
    using TzevWinBioFacial::DoEnroll;
    using TzevWinBioFacial::DoIdentify;

protected:
    void DoOpenSessionEvent(std::uint32_t aSession) override {
        Use("open");
        TzevWinBioFacial::DoOpenSessionEvent(aSession);
    }
    void DoCloseSessionEvent(std::uint32_t aSession) override {
        Use("close");
        TzevWinBioFacial::DoCloseSessionEvent(aSession);
    }
    void DoPresenceArrive(std::int32_t aUnitId,
                          const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE& aPresence) override {
        Use("presence");
        TzevWinBioFacial::DoPresenceArrive(aUnitId, aPresence);
    }
    void DoEnrollCaptureEvent(std::int32_t aSwipes, WINBIO_ENROLL_RESULT aResult,
                              WINBIO_REJECT_DETAIL aRejectDetail) override {
        Use("enroll");
        TzevWinBioFacial::DoEnrollCaptureEvent(aSwipes, aResult, aRejectDetail);
    }
    void DoIdentifyEvent(std::int32_t aUnitId, const WINBIO_IDENTITY& aIdentity,
                         WINBIO_BIOMETRIC_SUBTYPE aSubFactor,
                         WINBIO_REJECT_DETAIL aRejectDetail) override {
        Use("identify");
        TzevWinBioFacial::DoIdentifyEvent(aUnitId, aIdentity, aSubFactor, aRejectDetail);
    }

private:
    // Tells the gate when its owner goes: the object's members are going.
    struct TMemberWatch {
        explicit TMemberWatch(TLifetimeGate& aGate) : Gate(aGate) {}
        TLifetimeGate& Gate;
        TMemberWatch(const TMemberWatch&) = delete;
        TMemberWatch& operator=(const TMemberWatch&) = delete;
        ~TMemberWatch() { Gate.MemberDestroyed(); }
    };

    // Works on the members well past the moment the owner began the release.
    void Use(const std::string& aEvent) {
        FGate.Enter(aEvent);
        for (int i = 0; i < 2000; ++i) {
            FSeen.push_back(FName + aEvent);
            if (FSeen.size() > 16) {
                FSeen.erase(FSeen.begin());
            }
        }
        FGate.Leave(aEvent);
    }

    TLifetimeGate& FGate;
    TMemberWatch FWatch{FGate};
    std::string FName = std::string(100, 'w');
    std::vector<std::string> FSeen;
};

using ClientLifetime = SimulatedService;

// The owner releases a watcher while one of its events runs on the service's thread: the event
// goes on with the watcher's members and ends, and only then does any of the watcher go.
TEST_F(ClientLifetime, AnEventRunningWhenTheReleaseBeginsEndsBeforeAnyOfTheDescendantGoes) {
    struct Case {
        const char* event;
        const char* scene;  // waits for the monitor or the capture that takes it
        std::function<void(TWatcher&)> drive;
    };
    const auto open = [](TWatcher& aWatcher) {
        ASSERT_TRUE(aWatcher.InitializeSensors(10000));
        ASSERT_TRUE(aWatcher.SessionIsOpen());
    };
    const Case cases[] = {
        {"open", "", [](TWatcher& aWatcher) { aWatcher.InitializeSensors(); }},
        {"presence", "ARRIVE 1",
         [&](TWatcher& aWatcher) {
             open(aWatcher);
             aWatcher.StartMonitorPresence(0);
         }},
        {"enroll", "SAMPLE SELF\nSAMPLE SELF",
         [&](TWatcher& aWatcher) {
             open(aWatcher);
             aWatcher.DoEnroll(kFace);
         }},
        {"identify", "SAMPLE SELF",
         [&](TWatcher& aWatcher) {
             open(aWatcher);
             aWatcher.DoIdentify();
         }},
        {"close", "",
         [&](TWatcher& aWatcher) {
             open(aWatcher);
             aWatcher.CloseSession();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        TLifetimeGate gate(c.event);
        auto watcher = MakeClient<TWatcher>(nullptr, gate);
        watcher->OnError = [](TObject*, const std::string&, std::int32_t) {};
        if (*c.scene != '\0') {
            Script(c.scene);
        }
        c.drive(*watcher);
        ASSERT_TRUE(gate.WaitEntered());
        gate.BeginRelease();
        watcher.reset();
        EXPECT_EQ(gate.Order(), (std::vector<std::string>{"event ended", "destroyed"}));
        ASSERT_TRUE(PumpUntil([&] { return StatsHave("sessions=0"); })) << Stats();
    }
}

// A wait for the session ends after its open event has run, as a synchronous open's does:
// what the event's handler does never comes after what the caller does next. The handler is
// held until the waiting thread has been woken (by a task) while the session was already open.
TEST_F(ClientLifetime, AWaitForTheSessionEndsAfterItsOpenEvent) {
    TzevClient<TzevWinBioFacial> facial(nullptr);
    const platform::QueueRef owner = platform::CurrentQueue();
    std::mutex mutex;
    std::condition_variable changed;
    bool taskRan = false;
    std::vector<std::string> order;
    facial.OnOpenSession = [&](TObject*, std::uint32_t) {
        platform::PostTask(owner, [&] {
            const std::lock_guard lock(mutex);
            taskRan = true;
            changed.notify_all();
        });
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return taskRan; });
        order.emplace_back("open event ended");
    };
    ASSERT_TRUE(facial.InitializeSensors(10000));
    {
        const std::lock_guard lock(mutex);
        order.emplace_back("wait ended");
        EXPECT_TRUE(taskRan);
        EXPECT_EQ(order, (std::vector<std::string>{"open event ended", "wait ended"}));
    }
    facial.CloseSession();
    ASSERT_TRUE(PumpUntil([&] { return StatsHave("sessions=0"); })) << Stats();
}

// --- which client a completion reaches
// -------------------------------------------------------------

// A descendant that opens its sessions itself, as the framework's documentation shows, with
// the client as the completion routine's user data.
class TOwnOpenClient : public TTestClient {
public:
    using TTestClient::TTestClient;

protected:
    void DoOpenSession() override {
        WINBIO_SESSION_HANDLE handle = 0;
        const HRESULT status = GetWinBioDLL()->AsyncOpenSession(
            FBiometricType, WINBIO_POOL_SYSTEM, WINBIO_FLAG_DEFAULT, {}, 0, nullptr,
            WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr, 0, AsyncCompletionCallback, this, BOOL{1},
            &handle);
        if (status != S_OK) {
            DoError(status);
        }
    }
};

TEST_F(ClientDispatch, ADescendantThatOpensItsOwnSessionWithItselfAsUserDataGetsItsEvents) {
    EventLog own;
    auto descendant = MakeClient<TOwnOpenClient>(nullptr);
    descendant->SetAsynchronous(true);
    descendant->SetBiometricType(WINBIO_TYPE_FACIAL_FEATURES);
    own.Attach(*descendant);
    ASSERT_TRUE(descendant->InitializeSensors(10000));
    const std::uint32_t handle = descendant->Session();
    ASSERT_TRUE(own.WaitFor(2));
    ASSERT_TRUE(StatsHave("sessions=1")) << Stats();  // not closed as nobody's
    Script("SAMPLE SELF");
    ASSERT_EQ(DLL()->Identify(handle, nullptr, nullptr, nullptr, nullptr), S_OK);
    ASSERT_TRUE(own.WaitFor(3));
    descendant->CloseSession();
    ASSERT_TRUE(PumpUntil([&] { return !descendant->SessionIsOpen(); }));
    EXPECT_EQ(own.Lines(),
              (Lines{"unit 1/1 " + std::to_string(facialUnit), "open " + std::to_string(handle),
                     "identify " + std::to_string(facialUnit) + " " + self + " 1 0",
                     "close " + std::to_string(handle)}));
    EXPECT_TRUE(log.Lines().empty());  // the other client heard nothing
}

TEST_F(ClientDispatch, CompletionsOfASessionTheClientNoLongerHoldsAreReleasedAndDropped) {
    Open(WINBIO_TYPE_FACIAL_FEATURES);
    const std::uint32_t forgotten = session;
    ASSERT_EQ(DLL()->Identify(forgotten, nullptr, nullptr, nullptr, nullptr), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return StatsHave("waiting=1"); })) << Stats();
    // The client forgets its session without closing it, and opens another.
    client->DoResetSession();
    client->DoOpenSession();
    ASSERT_TRUE(log.WaitFor(first + 1));
    const std::uint32_t current = client->Session();
    ASSERT_NE(current, forgotten);
    // The forgotten session's identify completes, then its close: neither is the client's.
    Script("SAMPLE SELF");
    ASSERT_TRUE(PumpUntil([&] { return StatsHave("waiting=0"); })) << Stats();
    ASSERT_EQ(DLL()->CloseSession(forgotten), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return StatsHave("sessions=1") && StatsHave("outstanding=0"); }))
        << Stats();
    EXPECT_EQ(Events(1), Lines{"open " + std::to_string(current)});
    EXPECT_EQ(client->Session(), current);
    Close();
    EXPECT_EQ(Events(2).back(), "close " + std::to_string(current));
}

}  // namespace
