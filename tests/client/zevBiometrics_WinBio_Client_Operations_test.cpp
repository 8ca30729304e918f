// The client's recognition, enrollment, capture and deletion requests against the simulated
// service, in both modes: what each sends, the events its results become, refusals, and the
// samples it must give back.
#include <gtest/gtest.h>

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
#include <zevBiometrics/platform/security.h>
#include "client_test_support.h"

using namespace zev;
using namespace zev::test;
using Lines = std::vector<std::string>;

namespace {

// The log prints this sub-factor as 1, which is the 1 in the expected "identify" and "verify"
// lines of the facial tests.
constexpr WINBIO_BIOMETRIC_SUBTYPE kFace = WINBIO_ANSI_385_FACE_FRONTAL_FULL;

// Held as code and text without a prefix, because the same failure reads "error ..." when it comes
// through OnError and "raised ..." when Call catches it.
const std::string kBadCapture =
    "0x80098008 The captured sample cannot be used for further biometric operations.";
const std::string kDeviceBusy =
    "0x80098010 The operation could not be performed because the sensor device was busy.";

// The requests in reach, and a record of the enrollment steps the client sends itself.
class TOperationsClient : public TzevBiometrics_WinBio_Client_Base {
public:
    using TzevBiometrics_WinBio_Client_Base::TzevBiometrics_WinBio_Client_Base;
    TOperationsClient(const TOperationsClient&) = delete;
    TOperationsClient& operator=(const TOperationsClient&) = delete;

    using TzevBiometrics_WinBio_Client_Base::CompletionUserData;
    using TzevBiometrics_WinBio_Client_Base::DoCaptureSample;
    using TzevBiometrics_WinBio_Client_Base::DoDeleteTemplate;
    using TzevBiometrics_WinBio_Client_Base::DoEnroll;
    using TzevBiometrics_WinBio_Client_Base::DoEnrollBeginCapture;
    using TzevBiometrics_WinBio_Client_Base::DoEnrollDiscard;
    using TzevBiometrics_WinBio_Client_Base::DoEnumBiometricUnits;
    using TzevBiometrics_WinBio_Client_Base::DoIdentify;
    using TzevBiometrics_WinBio_Client_Base::DoLocateSensor;
    using TzevBiometrics_WinBio_Client_Base::DoVerify;

    // Noted before it is forwarded, so a begin that the service refuses or that ends in an
    // exception is still on record. The same holds for the capture and the commit below.
    void DoEnrollBegin(WINBIO_BIOMETRIC_SUBTYPE aSubFactor) override {
        Note("begin");
        TzevBiometrics_WinBio_Client_Base::DoEnrollBegin(aSubFactor);
    }
    void DoEnrollCapture() override {
        Note("capture");
        TzevBiometrics_WinBio_Client_Base::DoEnrollCapture();
    }
    void DoEnrollCommit() override {
        Note("commit");
        TzevBiometrics_WinBio_Client_Base::DoEnrollCommit();
    }

    // Replaces the unit the client would send next, so a test can name a unit that does not belong
    // to the open session.
    void SetUnitId(WINBIO_UNIT_ID aUnitId) { FUnitId = aUnitId; }

    // Returns a copy made under the lock: in asynchronous mode the later captures and the commit
    // are noted on the service's thread while the test reads on its own.
    Lines Requests() const {
        std::lock_guard lock(FMutex);
        return FRequests;
    }

private:
    // The lock ends with this call, before the base request runs. The mutex is not recursive, so
    // holding it across the request would deadlock if that led to another noted request on the
    // same thread.
    void Note(const std::string& aRequest) {
        std::lock_guard lock(FMutex);
        FRequests.push_back(aRequest);
    }

    mutable std::mutex FMutex;
    Lines FRequests;
};

class OperationsFixture : public SimulatedService {
protected:
    // The log is attached before a test opens a session, because Open recognises success by the
    // "open " line in it.
    void SetUp() override {
        SimulatedService::SetUp();
        client = MakeClient<TOperationsClient>(nullptr);
        log.Attach(*client);
        self = selfSidText;
        selfIdentity = SidIdentity(selfSid);
    }
    void TearDown() override {
        client.reset();
        SimulatedService::TearDown();
    }

    // Opens a session of aFactor in the given mode and leaves the log empty.
    void Open(WINBIO_BIOMETRIC_TYPE aFactor, bool aAsynchronous, bool aRaw = false) {
        // Factor, mode and raw access are set before the sensors are initialized, since the
        // session is opened with them.
        client->SetBiometricType(aFactor);
        client->SetAsynchronous(aAsynchronous);
        client->SetRaw(aRaw);
        ASSERT_TRUE(client->InitializeSensors(10000));
        // The session counts as open once its event is the last line. Searching backwards from
        // position 0 can match only at position 0, so rfind serves as a "starts with" test.
        ASSERT_TRUE(PumpUntil([&] {
            const Lines lines = log.Lines();
            return !lines.empty() && lines.back().rfind("open ", 0) == 0;
        }));
        // From here a test counts relative to first: its nth event is the line at index first + n
        // - 1. A second Open in the same test moves first past everything logged until then.
        first = log.Lines().size();
        unit = std::to_string(client->UnitId());
    }

    // The lines since the session was opened, once there are aCount of them.
    Lines Events(std::size_t aCount) {
        // The wait is for a number of lines, but everything after first is returned, so a surplus
        // line makes the caller's comparison fail instead of going unnoticed. A timeout is
        // recorded and the lines present are still returned for the message.
        EXPECT_TRUE(log.WaitFor(first + aCount));
        const Lines all = log.Lines();
        return {all.begin() + static_cast<std::ptrdiff_t>(first), all.end()};
    }

    // Closes the session and waits for its completion.
    void Close() {
        client->CloseSession();
        EXPECT_TRUE(PumpUntil([&] { return !client->SessionIsOpen(); }));
    }

    // Runs a request; a failure it raises to its caller is logged as "raised <code> <text>".
    void Call(const std::function<void()>& aRequest) {
        // Only the library's exception becomes a line; a plain std::runtime_error passes through
        // to the test. The line lands in the same log as the events, so tests count and order it
        // together with them.
        try {
            aRequest();
        } catch (const TzevBiometricsException& E) {
            log.Add("raised " + Hex(E.Code()) + " " + E.Message());
        }
    }

    EventLog log;
    // Declared after the log its events are written to, so it would also be destroyed before it.
    TzevClientPtr<TOperationsClient> client;
    std::size_t first = 0;
    std::string unit;
    std::string self;
    WINBIO_IDENTITY selfIdentity{};
};

// Tests that choose the mode themselves, by what they pass to Open, because their expectations
// belong to one mode.
class ClientOperations : public OperationsFixture {};

// Parameter: asynchronous mode.
class ClientOperationsInBothModes : public OperationsFixture,
                                    public ::testing::WithParamInterface<bool> {
protected:
    [[nodiscard]] bool Async() const { return GetParam(); }
    // How a failure of the service's verdict reaches the test in this mode.
    [[nodiscard]] std::string Failure(const std::string& aCodeAndText) const {
        // The asynchronous verdict arrives in a completion and goes to OnError; the synchronous
        // one is thrown at the caller and logged by Call. "0x80098003 ..." thus becomes "error
        // 0x80098003 ..." or "raised 0x80098003 ...". Requests refused at once are raised in both
        // modes and must not use this.
        return (Async() ? "error " : "raised ") + aCodeAndText;
    }
};

// Bool() yields false and true; the generator puts the mode's name into the test name in place of
// a bare index.
INSTANTIATE_TEST_SUITE_P(Modes, ClientOperationsInBothModes, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& aInfo) {
                             return aInfo.param ? std::string("Asynchronous")
                                                : std::string("Synchronous");
                         });

// --- requests without a session ----------------------------------------------------------------

TEST_P(ClientOperationsInBothModes, WithoutASessionEachRequestIsRefusedThroughDoError) {
    client->SetAsynchronous(Async());
    client->SetRaw(true);
    // The units are enumerated but InitializeSensors is not called, so the client knows a unit and
    // still has no session. This adds the one log line that precedes the reports counted at the
    // end.
    client->DoEnumBiometricUnits();
    ASSERT_FALSE(client->SessionIsOpen());
    const std::pair<const char*, std::function<void()>> requests[] = {
        {"identify", [&] { client->DoIdentify(); }},
        {"verify", [&] { client->DoVerify(selfIdentity, kFace); }},
        {"locate", [&] { client->DoLocateSensor(); }},
        {"begin", [&] { client->DoEnrollBegin(kFace); }},
        {"capture", [&] { client->DoEnrollCapture(); }},
        {"commit", [&] { client->DoEnrollCommit(); }},
        {"discard", [&] { client->DoEnrollDiscard(); }},
        {"sample", [&] { client->DoCaptureSample(WINBIO_PURPOSE_IDENTIFY, WINBIO_DATA_FLAG_RAW); }},
        {"delete", [&] { client->DoDeleteTemplate(selfIdentity, kFace); }},
    };
    // A failure inside the loop is not fatal, so one request that wrongly returns does not hide
    // the results of those after it; the trace names the request.
    for (const auto& [name, request] : requests) {
        SCOPED_TRACE(name);
        // Handle 0 is no session of the service's: it refuses it at once, in both modes.
        try {
            request();
            ADD_FAILURE() << "returned";
        } catch (const TzevBiometricsException& E) {
            EXPECT_EQ(E.Code(), E_HANDLE);
        }
    }
    // The sequences report the refusal of their begin and end with the silent abort.
    EXPECT_THROW(client->DoEnroll(kFace), EAbort);
    EXPECT_THROW(client->DoEnrollBeginCapture(kFace), EAbort);
    const Lines lines = log.Lines();
    // The nine direct requests left no line, because their refusal came as an exception and not
    // through OnError.
    ASSERT_EQ(lines.size(), 3u);  // the unit, then one report per sequence
    // Only the prefix up to the code is compared; the message text for this code is left open.
    EXPECT_EQ(lines[1].rfind("error " + Hex(E_HANDLE), 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("error " + Hex(E_HANDLE), 0), 0u) << lines[2];
}

// --- identify, verify, locate, delete ----------------------------------------------------------

TEST_P(ClientOperationsInBothModes, IdentifyAndVerifyReportTheVerdictOrFail) {
    Open(WINBIO_TYPE_FACIAL_FEATURES, Async());
    Script("SAMPLE SELF\nSAMPLE UNKNOWN\nSAMPLE SELF\nSAMPLE UNKNOWN");
    // Each request must have left its line before the next one is sent. In asynchronous mode the
    // call returns while the operation is still running, and the service refuses a second
    // operation during that time.
    const auto next = [&](std::size_t aCount, const std::function<void()>& aRequest) {
        Call(aRequest);
        ASSERT_TRUE(log.WaitFor(first + aCount));
    };
    next(1, [&] { client->DoIdentify(); });
    next(2, [&] { client->DoIdentify(); });
    next(3, [&] { client->DoVerify(selfIdentity, kFace); });
    next(4, [&] { client->DoVerify(selfIdentity, kFace); });
    // The samples are used in the order scripted: SELF satisfies the first identify and the first
    // verify, UNKNOWN fails the second of each.
    EXPECT_EQ(Events(4),
              (Lines{"identify " + unit + " " + self + " 1 0",
                     Failure("0x80098003 The biometric sample does not match any known identity."),
                     "verify " + self + " 1 " + unit + " match 0",
                     Failure("0x80098005 The biometric sample does not match the specified "
                             "identity or sub-factor.")}));
    const auto threads = log.Threads();
    // The last line is the failed verify. Synchronously it is logged by Call on the test's own
    // thread, asynchronously by OnError on another one.
    EXPECT_EQ(threads.back() != std::this_thread::get_id(), Async());
    Close();
}

TEST_P(ClientOperationsInBothModes, LocateSensorReportsTheUnitThatSawAndKeepsTheUnitInUse) {
    // Two facial units: the enumeration keeps the second, the service captures on the first.
    Script("UNIT ADD FACIAL USB\\VID_2E5A&PID_0F1D&MI_00\\7&2A4C1D3E&0&0001");
    Open(WINBIO_TYPE_FACIAL_FEATURES, Async());
    const std::uint32_t inUse = client->UnitId();
    ASSERT_NE(inUse, facialUnit);
    Script("SAMPLE SELF");
    client->DoLocateSensor();
    EXPECT_EQ(Events(1), Lines{"located " + std::to_string(facialUnit)});
    // The event names the unit that captured, but the client's own unit must not follow it: later
    // requests such as a delete are sent for the unit in use.
    EXPECT_EQ(client->UnitId(), inUse);
    Close();
}

TEST_P(ClientOperationsInBothModes, DeleteTemplateSendsAndReportsTheUnitInUse) {
    // Clears every fingerprint template of the user first, so that the one enrolled for sub-factor
    // 4 is there exactly once to be deleted.
    Script("UNENROLL SELF ANY FINGERPRINT\nENROLL SELF 4 FINGERPRINT");
    // Writes into the same log as the client's events, which makes the order visible: the users
    // object hears of the deletion before the event is raised.
    RecordingUsers users(log);
    client->SetUsers(&users);
    Open(WINBIO_TYPE_FINGERPRINT, Async());
    client->DoDeleteTemplate(selfIdentity, 4);
    // Both lines of the first delete must be in before the unit is changed, since in asynchronous
    // mode that delete may still be running when the call returns.
    ASSERT_TRUE(log.WaitFor(first + 2));
    // The unit sent is FUnitId: a facial unit is no unit of this session.
    client->SetUnitId(facialUnit);
    Call([&] { client->DoDeleteTemplate(selfIdentity, 4); });
    EXPECT_EQ(Events(3),
              (Lines{"users deleted " + unit + " 4", "deleted " + unit + " " + self + " 4",
                     "raised 0x80098002 The unit ID number does not correspond to a valid "
                     "biometric device."}))
        << "refused at once, in both modes";
    Close();
    // The users object is a local of this test while the client lives until TearDown, so the
    // pointer is taken back before the object goes out of scope.
    client->SetUsers(nullptr);
}

// --- enrollment ------------------------------------------------------------------------------

TEST_F(ClientOperations, SynchronousCapturesCountTheirSwipesAndStopWhenTheTemplateIsComplete) {
    Script("UNENROLL SELF ANY FINGERPRINT");
    Open(WINBIO_TYPE_FINGERPRINT, false);
    // Four good samples complete a template here: the first three swipes report 0x00090001, which
    // asks for more, and the fourth reports 0, which ends the loop.
    Script("SAMPLE SELF\nSAMPLE SELF\nSAMPLE SELF\nSAMPLE SELF");
    client->DoEnrollBegin(3);
    client->DoEnrollCapture();
    // All before the capture returned.
    EXPECT_EQ(log.Lines().size(), first + 5);
    // The number after "enroll-capture" is the swipe count the client keeps, followed by the
    // result and the reject detail.
    EXPECT_EQ(Events(5), (Lines{"enroll-begin", "enroll-capture 1 0x00090001 0",
                                "enroll-capture 2 0x00090001 0", "enroll-capture 3 0x00090001 0",
                                "enroll-capture 4 0x00000000 0"}));
    // Not committed: the transaction is still open, and a discard ends it without an event.
    client->DoEnrollDiscard();
    EXPECT_EQ(log.Lines().size(), first + 5);
    // One "capture" stands for four swipes: the synchronous loop runs inside the base method and
    // does not call the overridable request again. The discard is not overridden and so is never
    // noted.
    EXPECT_EQ(client->Requests(), (Lines{"begin", "capture"}));
    // A second discard shows that the first one really ended the transaction, because the service
    // now finds none to discard.
    Call([&] { client->DoEnrollDiscard(); });
    EXPECT_EQ(log.Lines().back(),
              "raised 0x8009802C The requested operation is not valid for the current state of "
              "the session or the biometric unit.");
    Close();
}

TEST_F(ClientOperations, ASynchronousEnrollmentCapturesAgainAfterAnUnusableSampleAndCommits) {
    // With no earlier fingerprint template the commit is reported as "new". CAPTURES 2 lets two
    // good samples complete the template, so good, unusable, good makes three swipes.
    Script("UNENROLL SELF ANY FINGERPRINT\nCAPTURES 2");
    RecordingUsers users(log);
    client->SetUsers(&users);
    Open(WINBIO_TYPE_FINGERPRINT, false);
    Script("SAMPLE SELF\nBAD_SAMPLE FP_TOO_FAST\nSAMPLE SELF");
    client->DoEnroll(5);
    // Compared before Events gets a chance to wait: all six lines, including the commit, must
    // exist when the synchronous DoEnroll returns.
    EXPECT_EQ(log.Lines().size(), first + 6);
    EXPECT_EQ(Events(6), (Lines{"enroll-begin", "enroll-capture 1 0x00090001 0",
                                "enroll-capture 2 0x80098008 5", "enroll-capture 3 0x00000000 0",
                                "users committed new", "enroll-commit " + self + " new"}));
    EXPECT_EQ(client->Requests(), (Lines{"begin", "capture", "commit"}));
    Close();
    client->SetUsers(nullptr);
    Script("UNENROLL SELF ANY FINGERPRINT");
}

TEST_P(ClientOperationsInBothModes, ARefusedBeginEndsTheSequenceWithOneReportAndTheAbort) {
    Open(WINBIO_TYPE_FINGERPRINT, Async());
    const std::pair<const char*, std::function<void()>> sequences[] = {
        {"enroll", [&] { client->DoEnroll(2); }},
        {"begin-capture", [&] { client->DoEnrollBeginCapture(2); }},
    };
    for (const auto& [name, sequence] : sequences) {
        SCOPED_TRACE(name);
        const std::size_t before = log.Lines().size();
        // Scripted again for each begin, as one FAIL line affects one call. The capture cases
        // further down show the same: the case after a FAIL has an outcome of its own.
        Script("FAIL WinBioEnrollBegin WINBIO_E_DEVICE_BUSY");
        // OnError has already been told when EAbort is thrown, so the abort carries no news and
        // the caller has nothing further to report.
        EXPECT_THROW(sequence(), EAbort);
        EXPECT_EQ(log.Lines().size(), before + 1);
        EXPECT_EQ(log.Lines().back(), "error " + kDeviceBusy);
    }
    // Neither sent anything after the begin.
    EXPECT_EQ(client->Requests(), (Lines{"begin", "begin"}));

    // Without an OnError handler nothing is reported and nothing is aborted.
    client->OnError = nullptr;
    Script("FAIL WinBioEnrollBegin WINBIO_E_DEVICE_BUSY");
    EXPECT_NO_THROW(client->DoEnroll(2));
    EXPECT_EQ(client->Requests(), (Lines{"begin", "begin", "begin"}));
    // The two lines are the reports from the loop; the third refusal added none.
    EXPECT_EQ(log.Lines().size(), first + 2);
    Close();
}

TEST_F(ClientOperations, OnlyTheLibrarysExceptionsAreCaughtByTheSequences) {
    Script("UNENROLL SELF ANY FINGERPRINT");
    Open(WINBIO_TYPE_FINGERPRINT, false);
    // Takes the place of the log's handler, so no "enroll-begin" line appears. In synchronous mode
    // it runs inside DoEnrollBegin on the caller's thread, which is why its exception can reach
    // the caller of DoEnroll.
    client->OnEnrollBegin = [](TObject*) { throw std::runtime_error("not one of ours"); };
    EXPECT_THROW(client->DoEnroll(2), std::runtime_error);
    EXPECT_EQ(client->Requests(), Lines{"begin"});
    EXPECT_EQ(log.Lines().size(), first);  // unreported
    client->OnEnrollBegin = nullptr;
    // The handler failed only after the service had opened the transaction, so it has to be ended
    // here; with none open this call would raise.
    client->DoEnrollDiscard();  // the begin itself went through
    Close();
}

TEST_F(ClientOperations, AnAsynchronousEnrollmentRunsToItsCommitByItself) {
    const std::pair<const char*, std::function<void(TOperationsClient&)>> sequences[] = {
        {"enroll", [](TOperationsClient& aClient) { aClient.DoEnroll(7); }},
        {"begin-capture", [](TOperationsClient& aClient) { aClient.DoEnrollBeginCapture(7); }},
    };
    for (const auto& [name, sequence] : sequences) {
        SCOPED_TRACE(name);
        // A new client for each sequence, so that Requests starts empty. The log is kept, and Open
        // sets first past the lines of the earlier pass.
        client.reset();
        client = MakeClient<TOperationsClient>(nullptr);
        log.Attach(*client);
        // On the second pass this removes the template committed by the first; otherwise the
        // commit would not be reported as "new" again.
        Script("UNENROLL SELF ANY FINGERPRINT");
        Open(WINBIO_TYPE_FINGERPRINT, true);
        // Four good samples are needed and the third of the five is rejected, so the fifth swipe
        // completes the template. The rejected swipe still counts in the numbering.
        Script("SAMPLE SELF\nSAMPLE SELF\nBAD_SAMPLE FP_TOO_SHORT\nSAMPLE SELF\nSAMPLE SELF");
        sequence(*client);
        // Returned after sending the begin and the first capture; the rest runs on the
        // service's thread.
        EXPECT_EQ(
            Events(7),
            (Lines{"enroll-begin", "enroll-capture 1 0x00090001 0", "enroll-capture 2 0x00090001 0",
                   "enroll-capture 3 0x80098008 9", "enroll-capture 4 0x00090001 0",
                   "enroll-capture 5 0x00000000 0", "enroll-commit " + self + " new"}));
        // Unlike the synchronous loop, each swipe is a request of its own here, hence five
        // captures. The list is complete when it is read, because Events has already waited for
        // the commit's completion.
        EXPECT_EQ(client->Requests(), (Lines{"begin", "capture", "capture", "capture", "capture",
                                             "capture", "commit"}));
        Close();
    }
    Script("UNENROLL SELF ANY FINGERPRINT");
}

// --- sample capture ----------------------------------------------------------------------------

TEST_F(ClientOperations, ASynchronousCaptureHasThreeOutcomesAndGivesTheSampleBack) {
    Open(WINBIO_TYPE_FACIAL_FEATURES, false, true);
    // The expected size is the two records plus one byte for each of the 40 x 48 = 1920 pixels.
    // Purpose 4 is WINBIO_PURPOSE_ENROLL, as passed in the request below.
    const std::string decoded = "sample " +
                                std::to_string(sizeof(WINBIO_BDB_ANSI_381_HEADER) +
                                               sizeof(WINBIO_BDB_ANSI_381_RECORD) + 40 * 48) +
                                " purpose 4 format 0x46495200 40x48 pixels";
    struct Case {
        const char* script;
        std::string outcome;
    };
    // A decoded sample and a rejected one each have their own event; other failures are raised. A
    // bad sample is therefore no exception here, and its reject detail is what the event carries.
    const Case cases[] = {
        {"SAMPLE SELF", decoded},
        {"BAD_SAMPLE FACE_TOO_NEAR", "sample-reject " + std::to_string(WINBIO_FACE_TOO_NEAR)},
        {"FAIL WinBioCaptureSample WINBIO_E_DEVICE_BUSY", "raised " + kDeviceBusy},
        // A sample whose blocks lie outside it is not decoded.
        {"MALFORMED_SAMPLE", "raised " + kBadCapture},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        Script(c.script);
        const std::size_t before = log.Lines().size();
        Call([&] { client->DoCaptureSample(WINBIO_PURPOSE_ENROLL, WINBIO_DATA_FLAG_RAW); });
        // Each outcome must show up exactly once, so a failure is not both raised and reported as
        // an event.
        EXPECT_EQ(log.Lines().size(), before + 1);
        EXPECT_EQ(log.Lines().back(), c.outcome);
        // Given back before the request returned, whatever the outcome.
        EXPECT_TRUE(StatsHave("outstanding=0")) << Stats();
    }

    // Also when the handler raises: the exception reaches the caller.
    client->OnCaptureSample = [](TObject*, const WINBIO_BIR&, const WINBIO_BIR_HEADER&,
                                 const WINBIO_BDB_ANSI_381_HEADER&,
                                 const WINBIO_BDB_ANSI_381_RECORD&, const std::uint8_t*) {
        // Thrown while the client still holds the sample, so the sample has to be given back as
        // the exception unwinds through the request.
        throw TzevBiometricsException("handler", 1);
    };
    Script("SAMPLE SELF");
    EXPECT_THROW(client->DoCaptureSample(WINBIO_PURPOSE_ENROLL, WINBIO_DATA_FLAG_RAW),
                 TzevBiometricsException);
    EXPECT_TRUE(StatsHave("outstanding=0")) << Stats();
    Close();
}

TEST_F(ClientOperations, AnAsynchronousCaptureIsDecodedOnTheServicesThread) {
    Open(WINBIO_TYPE_FACIAL_FEATURES, true, true);
    Script("SAMPLE SELF\nMALFORMED_SAMPLE");
    client->DoCaptureSample(WINBIO_PURPOSE_IDENTIFY, WINBIO_DATA_FLAG_RAW);
    // The second capture is sent only after the first has been reported, as a session takes one
    // operation at a time.
    ASSERT_TRUE(log.WaitFor(first + 1));
    client->DoCaptureSample(WINBIO_PURPOSE_IDENTIFY, WINBIO_DATA_FLAG_RAW);
    const Lines lines = Events(2);
    // Only the kind of event matters here; the exact size and format are compared in the
    // synchronous test.
    EXPECT_EQ(lines[0].rfind("sample ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "error " + kBadCapture);
    Close();

    // A capture the service refuses at once is reported at once, like every other request.
    Open(WINBIO_TYPE_FACIAL_FEATURES, true, false);
    try {
        client->DoCaptureSample(WINBIO_PURPOSE_IDENTIFY, WINBIO_DATA_FLAG_RAW);
        ADD_FAILURE() << "returned";
    } catch (const TzevBiometricsException& E) {
        EXPECT_EQ(E.Code(), E_ACCESSDENIED);
    }
    Close();
}

TEST_F(ClientOperations, AStandardDataBlockMustFitItsSampleAndHoldBothRecords) {
    // The sample is laid out without gaps: the BIR, its header block, then the data block with the
    // ANSI 381 header, its record and eight pixel bytes. kSize is the offset just after the last
    // pixel.
    constexpr ULONG kRecords =
        sizeof(WINBIO_BDB_ANSI_381_HEADER) + sizeof(WINBIO_BDB_ANSI_381_RECORD);
    constexpr ULONG kHeaderAt = sizeof(WINBIO_BIR);
    constexpr ULONG kDataAt = kHeaderAt + sizeof(WINBIO_BIR_HEADER);
    constexpr SIZE_T kSize = kDataAt + kRecords + 8;  // eight pixels
    struct Case {
        ULONG dataSize;
        bool decoded;
    };
    // The data block starts at kDataAt, so kRecords + 8 ends exactly at kSize and kRecords + 9 one
    // byte beyond it. The largest value guards against overflow: added to kDataAt in 32 bits it
    // wraps to kDataAt - 1, which would look like an end inside the sample.
    const Case cases[] = {
        {kRecords + 8, true},  {kRecords, true},  // no pixel: the handler may read none
        {kRecords + 9, false},                    // the block runs past the sample's end
        {kRecords - 1, false},                    // the record lies outside its block
        {0xFFFFFFFFu, false},
    };
    Open(WINBIO_TYPE_FACIAL_FEATURES, true);
    // Stored as 64-bit words so that the structures read through the byte pointer are suitably
    // aligned; the size is rounded up to whole words. The ANSI records stay zero, so the accepted
    // cases depend on the block sizes and not on what the records say.
    std::vector<std::uint64_t> storage((kSize + 7) / 8);
    auto* bytes = reinterpret_cast<std::uint8_t*>(storage.data());
    std::string seen;
    // Replaces the log's handler: an accepted sample sets seen and adds no line, a refused one
    // adds the error line and leaves seen empty.
    client->OnCaptureSample = [&](TObject*, const WINBIO_BIR& aSample, const WINBIO_BIR_HEADER&,
                                  const WINBIO_BDB_ANSI_381_HEADER&,
                                  const WINBIO_BDB_ANSI_381_RECORD&,
                                  const std::uint8_t* aFirstPixel) {
        // What the handler may read lies inside the sample.
        const std::size_t pixels = aSample.StandardDataBlock.Size - kRecords;
        // With kRecords + 8 there are eight pixels and their end is exactly kSize; with kRecords
        // there are none and the pointer is only an end position. The subtraction above cannot
        // wrap, as blocks smaller than the records must not reach the handler.
        seen = std::to_string(aFirstPixel + pixels - bytes <= static_cast<std::ptrdiff_t>(kSize));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dataSize);
        WINBIO_BIR bir{};
        // Each block is given as its size, then its offset from the start of the BIR. The BIR is
        // written anew for each case, so nothing of the previous one remains.
        bir.HeaderBlock = {static_cast<ULONG>(sizeof(WINBIO_BIR_HEADER)), kHeaderAt};
        bir.StandardDataBlock = {c.dataSize, kDataAt};
        std::memcpy(bytes, &bir, sizeof bir);
        // A completion of the test's own making: the service refuses to free it.
        WINBIO_ASYNC_RESULT result;
        // The zeroed status is S_OK, so the completion counts as a successful capture and only the
        // block checks can refuse it.
        std::memset(&result, 0, sizeof result);
        // User data and session handle are those of the open session, so the callback treats the
        // result as this client's own.
        result.UserData = client->CompletionUserData();
        result.SessionHandle = client->Session();
        result.Operation = WINBIO_OPERATION_CAPTURE_SAMPLE;
        result.Parameters.CaptureSample.Sample = reinterpret_cast<PWINBIO_BIR>(bytes);
        result.Parameters.CaptureSample.SampleSize = kSize;
        seen.clear();
        const std::size_t before = log.Lines().size();
        // Called directly on the test's thread, so its effects can be compared as soon as it
        // returns, without waiting for the log.
        AsyncCompletionCallback(&result);
        EXPECT_EQ(seen, c.decoded ? "1" : "");
        EXPECT_EQ(log.Lines().size(), before + (c.decoded ? 0 : 1));
        if (!c.decoded) {
            EXPECT_EQ(log.Lines().back(), "error " + kBadCapture);
        }
    }
    Close();
}

// --- the users object and the verify's stored identity ---------------------------------------

TEST_F(ClientOperations, TheUsersObjectHearsOfAnIdentificationBeforeTheEventAndWithoutIt) {
    RecordingUsers users(log);
    client->SetUsers(&users);
    Open(WINBIO_TYPE_FACIAL_FEATURES, false);
    Script("SAMPLE SELF\nSAMPLE SELF");
    client->DoIdentify();
    // Without a handler the identification still has to run and reach the users object; only the
    // event's line is missing, which gives three lines for two requests.
    client->OnIdentify = nullptr;
    client->DoIdentify();
    EXPECT_EQ(Events(3),
              (Lines{"users identified " + unit, "identify " + unit + " " + self + " 1 0",
                     "users identified " + unit}));
    Close();
    client->SetUsers(nullptr);
}

TEST_F(ClientOperations, AnAsynchronousVerifyReportsTheIdentityOfTheLastVerifySent) {
    Open(WINBIO_TYPE_FACIAL_FEATURES, true);
    client->DoVerify(selfIdentity, kFace);
    // No sample has been scripted, so the verify stays pending. The second request may be sent
    // only once the service holds the first, or it would not be refused as a concurrent operation.
    ASSERT_TRUE(PumpUntil([&] { return StatsHave("waiting=1"); }));
    // A second one while the first waits is refused, and yet replaces what the first's
    // completion reports.
    WINBIO_IDENTITY other = selfIdentity;
    // Flipping one bit of the last byte gives a different SID of the same length. That byte is the
    // high one of the final sub-authority, so 1001 would become 16778217.
    other.Value.AccountSid.Data[other.Value.AccountSid.Size - 1] ^= 1;
    Call([&] { client->DoVerify(other, 9); });
    // The sample belongs to the identity of the first verify, the one still pending, so the
    // verdict is a match.
    Script("SAMPLE SELF");
    const Lines lines = Events(2);
    EXPECT_EQ(lines[0],
              "raised 0x8009802D The session cannot begin a new operation because another "
              "operation is already in progress.");
    // The completion brings the verdict but no identity, so the client fills in identity and
    // sub-factor from its last DoVerify call: here other and 9, although the service compared
    // selfIdentity and kFace.
    EXPECT_EQ(lines[1],
              "verify " +
                  platform::SidToString(other.Value.AccountSid.Data, other.Value.AccountSid.Size) +
                  " 9 " + unit + " match 0");
    Close();
}

}  // namespace
