// Every framework call the client makes, made to fail at the call and, in the asynchronous mode,
// in its completion, with the statuses the call can return: the failure is reported once with
// its code and message, no block is outstanding and no session is left open once the client
// closes.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <zevBiometrics/client/zevBiometrics_WinBio_Client.h>
#include <zevBiometrics/common/zevBiometrics_Messages.h>
#include "client_test_support.h"

using namespace zev;
using namespace zev::test;
using Lines = std::vector<std::string>;

namespace {

// Agrees with the facial type that NewClient sets. Begin, Verify and Delete share it, so they name
// the same subtype.
constexpr WINBIO_BIOMETRIC_SUBTYPE kFace = WINBIO_ANSI_385_FACE_FRONTAL_FULL;

// The requests in reach, the enrollment steps the real ones.
class TMatrixClient : public TzevBiometrics_WinBio_Client_Base {
public:
    using TzevBiometrics_WinBio_Client_Base::TzevBiometrics_WinBio_Client_Base;
    TMatrixClient(const TMatrixClient&) = delete;
    TMatrixClient& operator=(const TMatrixClient&) = delete;

    using TzevBiometrics_WinBio_Client_Base::DoCaptureSample;
    using TzevBiometrics_WinBio_Client_Base::DoDeleteTemplate;
    using TzevBiometrics_WinBio_Client_Base::DoEnrollBegin;
    using TzevBiometrics_WinBio_Client_Base::DoEnrollCapture;
    using TzevBiometrics_WinBio_Client_Base::DoEnrollCommit;
    using TzevBiometrics_WinBio_Client_Base::DoEnrollDiscard;
    using TzevBiometrics_WinBio_Client_Base::DoEnumBiometricUnits;
    using TzevBiometrics_WinBio_Client_Base::DoEnumDatabases;
    using TzevBiometrics_WinBio_Client_Base::DoIdentify;
    using TzevBiometrics_WinBio_Client_Base::DoLocateSensor;
    using TzevBiometrics_WinBio_Client_Base::DoMonitorPresence;
    using TzevBiometrics_WinBio_Client_Base::DoOpenSession;
    using TzevBiometrics_WinBio_Client_Base::DoVerify;
};

// One parameter of the suite: a request in one session mode, with the script line that makes it
// fail. The test runs it once per status, each time with a new client. Rows fills the members by
// position, so their order matters there.
struct FaultRow {
    const char* name;
    const char* fault;    // the script line without its status
    bool asynchronous;    // the session's mode
    bool needsSession;    // opened before the fault
    bool begun;           // an enrollment begun before the request
    const char* prepare;  // script lines before the request
    std::function<void(TMatrixClient&, const WINBIO_IDENTITY&)> request;
    std::vector<HRESULT> statuses;
    // The completion routine raises nothing for this operation's completion, whatever its
    // status: it is only released.
    bool silent = false;
};

const std::vector<HRESULT> kSensor = {WINBIO_E_DEVICE_FAILURE, WINBIO_E_DEVICE_BUSY, E_ACCESSDENIED,
                                      E_HANDLE};
const std::vector<HRESULT> kStorage = {WINBIO_E_DATABASE_WRITE_ERROR, WINBIO_E_DATABASE_LOCKED,
                                       E_ACCESSDENIED, E_HANDLE};
// The two enumerations that use this list take no session handle, so E_HANDLE is not in it.
const std::vector<HRESULT> kFramework = {WINBIO_E_DEVICE_FAILURE, E_ACCESSDENIED, E_OUTOFMEMORY};

// The requests are plain functions of one signature, not lambdas: each fits FaultRow::request, and
// add can compare its argument with Capture, Commit and Discard, which needs pointers of one type.
// That is why even those that ignore the identity take it.
void Identify(TMatrixClient& aClient, const WINBIO_IDENTITY&) {
    aClient.DoIdentify();
}
void Verify(TMatrixClient& aClient, const WINBIO_IDENTITY& aSelf) {
    aClient.DoVerify(aSelf, kFace);
}
void Locate(TMatrixClient& aClient, const WINBIO_IDENTITY&) {
    aClient.DoLocateSensor();
}
void Begin(TMatrixClient& aClient, const WINBIO_IDENTITY&) {
    aClient.DoEnrollBegin(kFace);
}
void Capture(TMatrixClient& aClient, const WINBIO_IDENTITY&) {
    aClient.DoEnrollCapture();
}
void Commit(TMatrixClient& aClient, const WINBIO_IDENTITY&) {
    aClient.DoEnrollCommit();
}
void Discard(TMatrixClient& aClient, const WINBIO_IDENTITY&) {
    aClient.DoEnrollDiscard();
}
void Sample(TMatrixClient& aClient, const WINBIO_IDENTITY&) {
    aClient.DoCaptureSample(WINBIO_PURPOSE_IDENTIFY, WINBIO_DATA_FLAG_RAW);
}
void Delete(TMatrixClient& aClient, const WINBIO_IDENTITY& aSelf) {
    aClient.DoDeleteTemplate(aSelf, kFace);
}
void Enrollments(TMatrixClient& aClient, const WINBIO_IDENTITY&) {
    aClient.EnumEnrollments();
}
void Units(TMatrixClient& aClient, const WINBIO_IDENTITY&) {
    aClient.DoEnumBiometricUnits();
}
void Databases(TMatrixClient& aClient, const WINBIO_IDENTITY&) {
    aClient.DoEnumDatabases();
}
void Monitor(TMatrixClient& aClient, const WINBIO_IDENTITY&) {
    aClient.DoMonitorPresence();
}
void Open(TMatrixClient& aClient, const WINBIO_IDENTITY&) {
    aClient.DoOpenSession();
}
void CancelRequest(TMatrixClient& aClient, const WINBIO_IDENTITY&) {
    aClient.Cancel();
}
void CloseRequest(TMatrixClient& aClient, const WINBIO_IDENTITY&) {
    aClient.CloseSession();
}

// Builds 43 rows: 16 requests failing at the call in the synchronous mode, the same 16 in the
// asynchronous mode, and there 11 more that fail in the completion.
std::vector<FaultRow> Rows() {
    std::vector<FaultRow> rows;
    for (const bool async : {false, true}) {
        const auto add = [&](const char* aName, const char* aFault, const char* aPrepare,
                             auto aRequest, const std::vector<HRESULT>& aStatuses,
                             bool aNeedsSession = true) {
            // An enrollment step finds one begun; a commit finds it not yet complete, which the
            // fault replaces.
            const bool begun = aRequest == Capture || aRequest == Commit || aRequest == Discard;
            rows.push_back(
                {aName, aFault, async, aNeedsSession, begun, aPrepare, aRequest, aStatuses});
        };
        add("Identify", "FAIL WinBioIdentify", "SAMPLE SELF", Identify, kSensor);
        add("Verify", "FAIL WinBioVerify", "SAMPLE SELF", Verify, kSensor);
        add("Locate", "FAIL WinBioLocateSensor", "SAMPLE SELF", Locate, kSensor);
        add("EnrollBegin", "FAIL WinBioEnrollBegin", "", Begin, kSensor);
        add("EnrollCapture", "FAIL WinBioEnrollCapture", "", Capture, kSensor);
        add("EnrollCommit", "FAIL WinBioEnrollCommit", "", Commit, kStorage);
        add("EnrollDiscard", "FAIL WinBioEnrollDiscard", "", Discard, kSensor);
        add("CaptureSample", "FAIL WinBioCaptureSample", "SAMPLE SELF", Sample, kSensor);
        add("DeleteTemplate", "FAIL WinBioDeleteTemplate", "", Delete, kStorage);
        add("EnumEnrollments", "FAIL WinBioEnumEnrollments", "", Enrollments, kStorage);
        // No session is opened for the two enumerations. NewClient has already enumerated the
        // units once, but the fault is scripted after that, so it is meant for the request's own
        // call.
        add("EnumBiometricUnits", "FAIL WinBioEnumBiometricUnits", "", Units, kFramework, false);
        add("EnumDatabases", "FAIL WinBioEnumDatabases", "", Databases, kFramework, false);
        add("Cancel", "FAIL WinBioCancel", "", CancelRequest, kSensor);
        add("MonitorPresence", "FAIL WinBioMonitorPresence", "", Monitor,
            {WINBIO_E_DEVICE_FAILURE, WINBIO_E_PRESENCE_MONITOR_ACTIVE, E_ACCESSDENIED});
        add("Close", "FAIL WinBioCloseSession", "", CloseRequest, kSensor);
        // The request itself opens the session, so none is opened first. Which function has to
        // fail depends on the mode.
        add(async ? "AsyncOpenSession" : "OpenSession",
            async ? "FAIL WinBioAsyncOpenSession" : "FAIL WinBioOpenSession", "", Open,
            {WINBIO_E_DEVICE_FAILURE, WINBIO_E_SENSOR_UNAVAILABLE, E_ACCESSDENIED}, false);
        // A synchronous session has no completions to fail, so its rows end here.
        if (!async) {
            continue;
        }
        add("IdentifyCompletion", "FAIL_COMPLETION IDENTIFY", "SAMPLE SELF", Identify, kSensor);
        add("VerifyCompletion", "FAIL_COMPLETION VERIFY", "SAMPLE SELF", Verify, kSensor);
        add("LocateCompletion", "FAIL_COMPLETION LOCATE_SENSOR", "SAMPLE SELF", Locate, kSensor);
        add("EnrollBeginCompletion", "FAIL_COMPLETION ENROLL_BEGIN", "", Begin, kSensor);
        // Unlike the EnrollCapture row, which fails at the call, this one scripts a sample, as the
        // capture has to get as far as its completion.
        add("EnrollCaptureCompletion", "FAIL_COMPLETION ENROLL_CAPTURE", "SAMPLE SELF", Capture,
            kSensor);
        add("EnrollCommitCompletion", "FAIL_COMPLETION ENROLL_COMMIT", "", Commit, kStorage);
        add("CaptureSampleCompletion", "FAIL_COMPLETION CAPTURE_SAMPLE", "SAMPLE SELF", Sample,
            kSensor);
        add("DeleteTemplateCompletion", "FAIL_COMPLETION DELETE_TEMPLATE", "", Delete, kStorage);
        add("EnumEnrollmentsCompletion", "FAIL_COMPLETION ENUM_ENROLLMENTS", "", Enrollments,
            kStorage);
        // back() is the row just added, so this must directly follow its add.
        rows.back().silent = true;
        add("EnrollDiscardCompletion", "FAIL_COMPLETION ENROLL_DISCARD", "", Discard, kSensor);
        rows.back().silent = true;
        add("OpenCompletion", "FAIL_COMPLETION OPEN", "", Open,
            {WINBIO_E_DEVICE_FAILURE, WINBIO_E_SENSOR_UNAVAILABLE, E_ACCESSDENIED}, false);
    }
    return rows;
}

class FaultMatrix : public SimulatedService, public ::testing::WithParamInterface<FaultRow> {
protected:
    void SetUp() override {
        SimulatedService::SetUp();
        self = SidIdentity(selfSid);
    }
    void TearDown() override {
        // Releases the client while the simulated service is still set up, also when an assertion
        // has ended the test early.
        client.reset();
        SimulatedService::TearDown();
    }

    // The log is attached before the units are enumerated, so their lines are recorded, but the
    // test takes its start index later and leaves them out. The mode is set here, before a session
    // can be opened.
    void NewClient() {
        client = MakeClient<TMatrixClient>(nullptr);
        log.Attach(*client);
        client->SetBiometricType(WINBIO_TYPE_FACIAL_FEATURES);
        client->SetAsynchronous(GetParam().asynchronous);
        client->SetRaw(true);
        // The unit the requests name.
        client->DoEnumBiometricUnits();
    }

    void OpenSession() {
        client->DoOpenSession();
        ASSERT_TRUE(PumpUntil([&] { return client->SessionIsOpen(); }));
        // An open session is not enough: its "open" line must be logged too, or it could arrive
        // after the test's start index and count as a second report. The log runs on across
        // statuses, so a count of 1 needs a session number not logged before.
        ASSERT_TRUE(
            PumpUntil([&] { return log.Count("open " + std::to_string(client->Session())) == 1; }));
    }

    // Closes what the client still holds, waiting for its completion: every completion of the
    // session is delivered by then.
    void CloseAll() {
        if (client->SessionIsOpen()) {
            // An error event from this clean-up must not add a line beside the one under test.
            client->OnError = nullptr;
            client->CloseSession();
            EXPECT_TRUE(PumpUntil([&] { return !client->SessionIsOpen(); }));
        }
    }

    // Declared before the client and so destroyed after it, since the client's handlers hold the
    // log's address.
    EventLog log;
    TzevClientPtr<TMatrixClient> client;
    WINBIO_IDENTITY self{};
};

// For each status the test sets up, notes where the log stands, scripts the fault, makes the
// request and waits for its outcome. Only after the client has closed and gone does it judge the
// new lines, so a late second report would be seen as well.
TEST_P(FaultMatrix, TheFailureIsReportedOnceAndNothingIsLeftBehind) {
    const FaultRow& row = GetParam();
    for (const HRESULT status : row.statuses) {
        SCOPED_TRACE(Hex(status));
        NewClient();
        if (row.needsSession) {
            OpenSession();
        }
        if (row.begun) {
            // The log is not cleared between statuses, so the wait is for one line more than
            // before: the second status of a row finds 1 and waits for 2.
            const std::size_t begins = log.Count("enroll-begin");
            client->DoEnrollBegin(kFace);
            ASSERT_TRUE(PumpUntil([&] { return log.Count("enroll-begin") == begins + 1; }));
        }
        if (*row.prepare != '\0') {
            Script(row.prepare);
        }
        // Lines from this index on belong to the request; the unit, open and enroll-begin lines of
        // the set-up lie before it.
        const std::size_t first = log.Lines().size();
        // Scripted last, so that the set-up calls do not meet the fault. A full line reads, for
        // example, "FAIL WinBioIdentify 0x80070005".
        Script(std::string(row.fault) + " " + Hex(status));
        try {
            // A failure can come out as an exception, noted below as a "raised" line, or through
            // the error event that the log records. EAbort adds no line, so the report must then
            // come from the event.
            row.request(*client, self);
        } catch (const EAbort&) {
        } catch (const TzevBiometricsException& E) {
            log.Add("raised " + Hex(E.Code()) + " " + E.Message());
        }
        // The catalogue's text, or the system's for a status the catalogue does not have.
        const char* known = WinBioStatusMessage(status);
        // For a status without a catalogue text this is the code and a space, so the search below
        // matches on the code alone.
        const std::string report = Hex(status) + " " + (known != nullptr ? known : "");
        if (row.silent) {
            // Completions come in order: once a later locate is reported, this one was
            // dispatched.
            Script("SAMPLE SELF");
            client->DoLocateSensor();
            ASSERT_TRUE(PumpUntil(
                [&] { return log.Count("located " + std::to_string(client->UnitId())) > 0; }));
        } else {
            ASSERT_TRUE(PumpUntil([&] {
                const Lines lines = log.Lines();
                for (std::size_t i = first; i < lines.size(); ++i) {
                    // Looked for anywhere in the line, because "error " or "raised " stands before
                    // it.
                    if (lines[i].find(report) != std::string::npos) {
                        return true;
                    }
                }
                return false;
            })) << ::testing::PrintToString(log.Lines());
        }
        // Built now, as the client is gone by the time the line is compared.
        const std::string located = "located " + std::to_string(client->UnitId());
        CloseAll();
        client.reset();  // its completions are detached: nothing more can reach the log

        Lines after;
        const Lines lines = log.Lines();
        for (std::size_t i = first; i < lines.size(); ++i) {
            // rfind at position 0 tests for a prefix. Close and cancel lines come from ending the
            // session or from the Cancel and Close requests themselves, and are not failure
            // reports.
            if (lines[i].rfind("close ", 0) != 0 && lines[i].rfind("cancel ", 0) != 0) {
                after.push_back(lines[i]);
            }
        }
        if (row.silent) {
            // What the call itself returned may be raised, nothing of its failed completion.
            for (const auto& line : after) {
                EXPECT_FALSE(line.starts_with("error ") || line.starts_with("raised ")) << line;
            }
            ASSERT_FALSE(after.empty());
            // The later locate must be the last thing logged, so nothing followed it while the
            // session closed.
            EXPECT_EQ(after.back(), located);
        } else {
            // A failure reported both by the event and by an exception would leave two lines and
            // fail here.
            ASSERT_EQ(after.size(), 1u) << ::testing::PrintToString(after);
            // Keeps the first word with its space: in "error 0x80070005 ..." the space is at 5, so
            // kind is the six characters "error ".
            const std::string kind = after[0].substr(0, after[0].find(' ') + 1);
            EXPECT_TRUE(kind == "error " || kind == "raised ") << after[0];
            if (known != nullptr) {
                EXPECT_EQ(after[0], kind + report);
            } else {
                // The system's wording is not fixed, so only its presence is checked: "error " and
                // "0x80070005 " make 17 characters, and an 18th means that some text follows.
                EXPECT_GT(after[0].size(), kind.size() + report.size()) << "a message";
            }
        }
        // A completion's block goes back once its handler has returned.
        EXPECT_TRUE(PumpUntil([&] { return StatsHave("outstanding=0"); })) << Stats();
        EXPECT_TRUE(StatsHave("sessions=0")) << Stats();
        // Sent after the checks above, which need the counts as this run left them.
        Query("RESET");
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, FaultMatrix, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<FaultRow>& aInfo) {
                             // The suite needs unique names without spaces or punctuation. The
                             // mode prefix keeps the two Identify rows apart, as SyncIdentify and
                             // AsyncIdentify.
                             return std::string(aInfo.param.asynchronous ? "Async" : "Sync") +
                                    aInfo.param.name;
                         });

}  // namespace
