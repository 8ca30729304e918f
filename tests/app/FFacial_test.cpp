// The form of zevFacial with a fake view, against scripted scenes of the simulated sensor:
// button states, every log line, the status label and the error box.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zevBiometrics/common/zevBiometrics_Utils.h>
#include <zevBiometrics/platform/message_queue.h>
#include <zevBiometrics/platform/security.h>
#include "FFacial.h"
#include "sim_environment.h"
#include "sim_fixture.h"

using namespace zev;
using namespace zev::test;
using Lines = std::vector<std::string>;

namespace {

// Before main, so before the binding first loads the library.
[[maybe_unused]] const auto& kSimFolder = PrepareSimEnvironment("zev-facial-test");

// Records what the form shows; every call must come on the thread that made it.
class FakeView : public IFacialView {
public:
    void SetButtonEnabled(TFacialButton aButton, bool aEnabled) override {
        CheckThread();
        Enabled[aButton] = aEnabled;
    }
    // The line is stored before the hook runs, so AfterLine already finds it in Log. The hook runs
    // inside the form's own logging call, so whatever it does there is nested in that call.
    void AppendLog(const std::string& aLine) override {
        CheckThread();
        Log.push_back(aLine);
        if (AfterLine) {
            AfterLine(aLine);
        }
    }
    void SetStatus(const std::string& aText, TColor aColor) override {
        CheckThread();
        StatusText = aText;
        StatusColor = aColor;
    }
    void ShowMessage(const std::string& aText) override {
        CheckThread();
        Messages.push_back(aText);
    }
    // Counts the request and dispatches nothing, so a test can check whether the form asked for
    // its events to run without any of them running here.
    void ProcessMessages() override {
        CheckThread();
        ++Processed;
    }

    // Compares whole lines: a line that merely begins with `aLine` is no match.
    [[nodiscard]] bool Has(const std::string& aLine) const {
        return std::find(Log.begin(), Log.end(), aLine) != Log.end();
    }
    [[nodiscard]] long Count(const std::string& aLine) const {
        return std::count(Log.begin(), Log.end(), aLine);
    }

    std::map<TFacialButton, bool> Enabled;
    Lines Log;
    // Run after each line is appended, on the UI thread.
    std::function<void(const std::string&)> AfterLine;
    // Starts with the text the tests expect as long as the form has set no status, so finding it
    // again proves that the label was left alone.
    std::string StatusText = "Select an option";
    TColor StatusColor{0, 0, 0};
    Lines Messages;
    int Processed = 0;
    // Atomic because a stray call would come from another thread, while the test's thread reads
    // the count in TearDown.
    std::atomic<int> WrongThread{0};

private:
    // Counts a call from a foreign thread instead of failing on the spot; TearDown turns any count
    // above zero into a failure of the test.
    void CheckThread() {
        if (std::this_thread::get_id() != FThread) {
            ++WrongThread;
        }
    }
    // Taken when the view is constructed. The fixture owns the view, so this is the thread that
    // runs the test, which here plays the UI thread.
    std::thread::id FThread = std::this_thread::get_id();
};

// Each test gets a fresh view and form on top of the simulated service. The test's thread is the
// UI thread, so what the service reports reaches the view when that thread pumps, in PumpUntil or
// inside a click that waits.
class FacialFormTest : public SimulatedService {
protected:
    void SetUp() override {
        SimulatedService::SetUp();
        form = std::make_unique<TFRMFacial>(view);
        const auto sid = platform::CurrentUserSid();
        // The identity of the current user, as the handlers get it: the bytes of the SID together
        // with their length, since the buffer in the record has a fixed size and does not tell how
        // much of it is used.
        std::memcpy(selfIdentity.Value.AccountSid.Data, sid.data(), sid.size());
        selfIdentity.Value.AccountSid.Size = static_cast<ULONG>(sid.size());
        selfIdentity.Type = WINBIO_ID_TYPE_SID;
    }

    void TearDown() override {
        // A test may have destroyed the form itself, hence the check for null.
        if (form && form->Facial()->SessionIsOpen()) {
            // Its close may be on its way already: a second one is refused.
            form->ButtonClick(TFacialButton::StopMonitorPresence);
            // Closing ends asynchronously, so the messages have to be pumped until the component
            // has forgotten its session; the form is destroyed after that.
            EXPECT_TRUE(PumpUntil([&] { return !form->Facial()->SessionIsOpen(); }));
        }
        // The form goes before the count of stray calls is read, so that calls made during its
        // destruction are counted too.
        form.reset();
        EXPECT_EQ(view.WrongThread, 0);
        SimulatedService::TearDown();
    }

    void Click(TFacialButton aButton) { form->ButtonClick(aButton); }

    // The close's line is written just before the session is forgotten.
    bool WaitClosed() {
        return PumpUntil(
            [&] { return view.Has("Session Closed") && !form->Facial()->SessionIsOpen(); });
    }

    // True at once when the line is already in the log. To wait for a repeated line, compare Count
    // instead.
    bool WaitForLine(const std::string& aLine) {
        return PumpUntil([&] { return view.Has(aLine); });
    }

    // Reading through operator[] adds a missing button as false, so a button the form never set
    // reads as disabled; that is also why this can't be const.
    [[nodiscard]] bool StartEnabled() { return view.Enabled[TFacialButton::StartMonitorPresence]; }
    [[nodiscard]] bool StopEnabled() { return view.Enabled[TFacialButton::StopMonitorPresence]; }

    // The lines the first unit's enumeration writes, then the session's opening.
    Lines OpeningLines() {
        return {"Using unit id: " + std::to_string(facialUnit),
                "Device instance id: USB\\VID_2E5A&PID_0F1C&MI_00\\7&2A4C1D3E&0&0000",
                "Open Session"};
    }

    // The tracking ids of the service are never reused in a process: the first one a test
    // sees stands for its "1".
    std::string Track(const std::string& aLine) {
        // Takes the id from the first presence line that has one. With "Monitor Presence [7]:
        // ARRIVE" in the log, "Monitor Presence [1]: DEPART" becomes "Monitor Presence [7]:
        // DEPART". Lines without an id, such as "Monitor Presence: UNKNOWN", don't match the
        // prefix.
        for (const auto& line : view.Log) {
            const auto open = line.find('[');
            if (line.rfind("Monitor Presence [", 0) == 0 && open != std::string::npos) {
                const std::string first = line.substr(open + 1, line.find(']') - open - 1);
                std::string result = aLine;
                const auto at = result.find("[1]");
                if (at != std::string::npos) {
                    // Replaces the digit alone and keeps the brackets, so an id of several digits
                    // fits as well.
                    result.replace(at + 1, 1, first);
                }
                return result;
            }
        }
        // Without a presence line so far the text comes back unchanged. Waits therefore call Track
        // inside their condition, so that it is worked out anew once the first line is there.
        return aLine;
    }

    // Declared before the form, which keeps a reference to it: members are destroyed in reverse
    // order, so the view outlives the form.
    FakeView view;
    std::unique_ptr<TFRMFacial> form;
    WINBIO_IDENTITY selfIdentity{};
};

// All other fields stay zero, the identity included; a test that needs an identity fills it in
// afterwards.
WINBIO_PRESENCE Presence(std::uint64_t aTrackingId, WINBIO_REJECT_DETAIL aRejectDetail = 0) {
    WINBIO_PRESENCE presence{};
    presence.TrackingId = aTrackingId;
    presence.RejectDetail = aRejectDetail;
    return presence;
}

// --- the window's state
// ----------------------------------------------------------------------------

TEST_F(FacialFormTest, StartsWithStartEnabledStopDisabledAndNoSession) {
    EXPECT_TRUE(StartEnabled());
    EXPECT_FALSE(StopEnabled());
    EXPECT_TRUE(view.Enabled[TFacialButton::FacialRecognize]);
    EXPECT_TRUE(view.Enabled[TFacialButton::FacialIdentify]);
    EXPECT_TRUE(form->Facial()->Asynchronous());
    EXPECT_EQ(form->Facial()->BiometricType(), WINBIO_TYPE_FACIAL_FEATURES);
    EXPECT_FALSE(form->Facial()->SessionIsOpen());
    EXPECT_EQ(form->Facial()->Owner(), form.get());
    EXPECT_TRUE(view.Log.empty());
}

TEST_F(FacialFormTest, StartThenStopLogsTheSessionAndThePresenceLinesAndSwapsTheButtons) {
    Script("ARRIVE 1\nTRACK 1 FACE_TOO_FAR\nRECOGNIZE 1 SELF\nUPDATE_ALL\nUNKNOWN\nDEPART 1");
    Click(TFacialButton::StartMonitorPresence);
    EXPECT_FALSE(StartEnabled());
    EXPECT_TRUE(StopEnabled());
    // Nine lines are the three of the opening and the six of the scene. Stopping before they are
    // all there would cut the scene short.
    ASSERT_TRUE(PumpUntil([&] { return view.Log.size() == 9; }));
    Click(TFacialButton::StopMonitorPresence);
    EXPECT_TRUE(StartEnabled());
    EXPECT_FALSE(StopEnabled());
    ASSERT_TRUE(WaitClosed());
    Lines expected = OpeningLines();
    for (const char* line : {
             "Monitor Presence [1]: ARRIVE",
             "Monitor Presence [1]: TRACK [FACE Too Far]",
             "Monitor Presence [1]: RECOGNIZE ",
             "Monitor Presence: UPDATE ALL",
             "Monitor Presence: UNKNOWN",
             "Monitor Presence [1]: DEPART",
         }) {
        expected.push_back(Track(line));
    }
    // Index 5 is the RECOGNIZE line: three opening lines, then the third of the scene. The account
    // is known only at run time, so it can't stand in the table of literals.
    expected[5] += selfSidText;
    expected.push_back("Session Closed");
    EXPECT_EQ(view.Log, expected);
    EXPECT_EQ(view.StatusText, "Select an option");
    EXPECT_TRUE(view.Messages.empty());
}

TEST_F(FacialFormTest, StartWithNoFacialSensorShowsTheMessageBoxAndNoComponentLine) {
    Script("UNITS NONE");
    Click(TFacialButton::StartMonitorPresence);
    EXPECT_EQ(view.Messages, Lines{"Sensor not found!."});
    EXPECT_TRUE(view.Log.empty());
    EXPECT_EQ(view.StatusText, "Select an option");
    // The buttons swap although no session was opened, and the click on Stop below has to bring
    // them back without one to close.
    EXPECT_FALSE(StartEnabled());
    EXPECT_TRUE(StopEnabled());
    Click(TFacialButton::StopMonitorPresence);
    EXPECT_TRUE(StartEnabled());
    EXPECT_FALSE(StopEnabled());
}

TEST_F(FacialFormTest, RecognizeLogsRecognizedAndClosesTheSession) {
    Script("ARRIVE 1\nRECOGNIZE 1 SELF");
    Click(TFacialButton::FacialRecognize);
    // Checked without pumping: the click itself waits for the recognition and returns after its
    // result is logged.
    EXPECT_TRUE(view.Has("#Recognized"));
    EXPECT_TRUE(PumpUntil(
        [&] { return view.Has(Track("Monitor Presence [1]: RECOGNIZE ") + selfSidText); }));
    EXPECT_TRUE(WaitClosed());
    EXPECT_TRUE(StartEnabled());
    EXPECT_FALSE(StopEnabled());
    Script("RESET");
}

// A second click inside a wait opens a second session when it finds none yet. Here it comes
// while Recognize waits on the first session: its open overtakes that session, whose monitor
// still ends the wait; then the first session is closed, and Stop closes the second.
TEST_F(FacialFormTest, ARecognitionOnASessionASecondOpenOvertookStillEndsTheWait) {
    // No recognition is scripted yet, so Recognize stays in its wait until the hook below supplies
    // one.
    Script("ARRIVE 1");
    bool opened = false;
    view.AfterLine = [&](const std::string& aLine) {
        if (opened || aLine.rfind("Monitor Presence [", 0) != 0 ||
            aLine.find("ARRIVE") == std::string::npos) {
            return;
        }
        // Set before the open, because the PumpUntil below can append lines and so enter this hook
        // again; a second ARRIVE must not open a third session.
        opened = true;
        // The open of a second click that found no session yet (its reset found none either).
        const std::uint32_t first = form->Facial()->Session();
        form->Facial()->DoAsyncOpenSession();
        // A failed ASSERT leaves just this lambda, not the test. The recognition is then not
        // scripted, and the check for "#Recognized" below fails as well.
        ASSERT_TRUE(PumpUntil([&] { return form->Facial()->Session() != first; }));
        Script("RECOGNIZE 1 SELF");
    };
    Click(TFacialButton::FacialRecognize);
    // The hook refers to the local `opened`, while the view lives on into TearDown, where closing
    // a session can still add lines.
    view.AfterLine = nullptr;
    ASSERT_TRUE(opened);
    EXPECT_TRUE(view.Has("#Recognized"));
    // One close for two opens: the form still holds the second session, and the service's own
    // count must agree.
    EXPECT_TRUE(PumpUntil([&] { return view.Count("Session Closed") == 1; }));
    EXPECT_TRUE(form->Facial()->SessionIsOpen());
    EXPECT_TRUE(PumpUntil([&] { return StatsHave("sessions=1"); })) << Stats();

    Click(TFacialButton::StopMonitorPresence);
    EXPECT_TRUE(PumpUntil([&] { return view.Count("Session Closed") == 2; }));
    EXPECT_EQ(view.Count("Open Session"), 2);
    EXPECT_TRUE(PumpUntil([&] { return StatsHave("sessions=0"); })) << Stats();
    Script("RESET");
}

TEST_F(FacialFormTest, IdentifyLogsTheAccountOrTheEmptyTextForAFaceWithoutOne) {
    Script("ARRIVE 1\nRECOGNIZE 1 SELF");
    Click(TFacialButton::FacialIdentify);
    EXPECT_TRUE(view.Has("#Identified: " + selfSidText));
    ASSERT_TRUE(WaitClosed());

    // The recognize button leaves an empty account in the record; an unknown face keeps it.
    // Face 1 leaves first: a monitor that starts is shown who is in view and recognized.
    Script("DEPART 1\nARRIVE 2\nRECOGNIZE 2 UNKNOWN");
    Click(TFacialButton::FacialRecognize);
    // WaitClosed would not wait for a second "Session Closed" line here, as the first session's is
    // still in the log; the state of the session is what counts.
    ASSERT_TRUE(PumpUntil([&] { return !form->Facial()->SessionIsOpen(); }));
    Script("DEPART 2\nARRIVE 3\nRECOGNIZE 3 UNKNOWN");
    Click(TFacialButton::FacialIdentify);
    // The match is exact, so the earlier line that carries the account does not satisfy it: a line
    // with the empty text must have been written.
    EXPECT_TRUE(view.Has("#Identified: "));
    EXPECT_TRUE(PumpUntil([&] { return !form->Facial()->SessionIsOpen(); }));
    Script("RESET");
}

// Its one line of its own says, a few seconds in, that it still waits and why that may be.
TEST_F(FacialFormTest, RecognizeWithNoFaceInTenSecondsWritesOnlyThatItStillWaits) {
    Click(TFacialButton::FacialRecognize);
    // The click returns when its wait runs out, and no result line may have been written by then.
    EXPECT_FALSE(view.Has("#Recognized"));
    ASSERT_TRUE(WaitClosed());
    Lines expected = OpeningLines();
    expected.push_back(kFacialStillWaiting);
    expected.push_back("Session Closed");
    EXPECT_EQ(view.Log, expected);
}

TEST_F(FacialFormTest, ARefusedSecondMonitorIsAnErrorLineAndTheStatusTurnsRedForGood) {
    Click(TFacialButton::StartMonitorPresence);
    ASSERT_TRUE(form->Facial()->SessionIsOpen());
    // The session is already open and being monitored, so this click asks for a second monitor on
    // it, which the service refuses.
    Click(TFacialButton::FacialRecognize);
    const std::string message = "A presence monitor is already active on that session.";
    EXPECT_EQ(view.Log.back(), "Error: " + message + " [-2146860982]");
    EXPECT_EQ(view.StatusText, message);
    EXPECT_EQ(view.StatusColor, clRed);
    // The failure came up on the UI thread, where setting the status lets the events run once. A
    // status handed over from another thread leaves this count at 0.
    EXPECT_EQ(view.Processed, 1);
    EXPECT_TRUE(view.Messages.empty()) << "the silent abort shows nothing";
    EXPECT_FALSE(StartEnabled());
    EXPECT_TRUE(StopEnabled());

    // Later operations that succeed leave the label as it is.
    Script("ARRIVE 1\nDEPART 1");
    ASSERT_TRUE(PumpUntil([&] { return view.Has(Track("Monitor Presence [1]: DEPART")); }));
    Click(TFacialButton::StopMonitorPresence);
    ASSERT_TRUE(WaitClosed());
    EXPECT_EQ(view.StatusText, message);
    EXPECT_EQ(view.StatusColor, clRed);
}

TEST_F(FacialFormTest, AFailedOpenReportedByTheServiceIsAnErrorLineFromItsThread) {
    // The failure comes with the open's completion, on the service's thread.
    Script("FAIL_COMPLETION OPEN WINBIO_E_DEVICE_FAILURE");
    // Called on the component directly, not through a button, so no click is waiting and the
    // failure arrives purely through the hand-over.
    form->Facial()->InitializeSensors();
    // The number in brackets is the HRESULT as a signed 32-bit decimal: WINBIO_E_DEVICE_FAILURE,
    // 0x80098036, is written as -2146861002.
    ASSERT_TRUE(WaitForLine("Error: A biometric sensor has failed. [-2146861002]"));
    ASSERT_TRUE(PumpUntil([&] { return view.StatusText == "A biometric sensor has failed."; }));
    EXPECT_EQ(view.StatusColor, clRed);
    EXPECT_EQ(view.Processed, 0) << "the hand-over does not run the UI thread's events";
}

// The sensor goes while the monitor runs: its last change is logged as ever, then why it ended.
TEST_F(FacialFormTest, AMonitorThatEndsWithAFailureLogsWhyAfterItsLastChange) {
    Script("ARRIVE 1");
    Click(TFacialButton::StartMonitorPresence);
    ASSERT_TRUE(PumpUntil([&] { return view.Has(Track("Monitor Presence [1]: ARRIVE")); }));
    Script("UNITS NONE");
    const std::string message =
        "The unit ID number does not correspond to a valid biometric device.";
    ASSERT_TRUE(WaitForLine("Error: " + message + " [-2146861054]"));
    // Guards the index below: size() is unsigned, so with fewer than two lines the subtraction
    // would wrap around.
    ASSERT_GE(view.Log.size(), 2u);
    EXPECT_EQ(view.Log[view.Log.size() - 2], "Monitor Presence: UNKNOWN");
    EXPECT_EQ(view.Log.back(), "Error: " + message + " [-2146861054]");
    ASSERT_TRUE(PumpUntil([&] { return view.StatusText == message; }));
    EXPECT_EQ(view.StatusColor, clRed);
    Click(TFacialButton::StopMonitorPresence);
    EXPECT_TRUE(StartEnabled());
    ASSERT_TRUE(WaitClosed());
    // Checked after the close as well: ending the session must not report the monitor's failure a
    // second time.
    EXPECT_EQ(view.Count("Error: " + message + " [-2146861054]"), 1);
}

// Stop closes the session: however the service ends the monitor then (here with a failure
// status of its own), that ending is the user's doing and no error.
TEST_F(FacialFormTest, StopAfterAMonitorRanAddsNoErrorLine) {
    Script("ARRIVE 1");
    Click(TFacialButton::StartMonitorPresence);
    ASSERT_TRUE(PumpUntil([&] { return view.Has(Track("Monitor Presence [1]: ARRIVE")); }));
    // Set while the monitor is already running, so it strikes when the close ends that monitor,
    // not when it starts.
    Script("FAIL_COMPLETION MONITOR_PRESENCE WINBIO_E_DEVICE_FAILURE");
    Click(TFacialButton::StopMonitorPresence);
    ASSERT_TRUE(WaitClosed());
    ASSERT_GE(view.Log.size(), 2u);
    EXPECT_EQ(view.Log[view.Log.size() - 2], "Monitor Presence: UNKNOWN");
    EXPECT_EQ(view.Log.back(), "Session Closed");
    EXPECT_EQ(view.StatusText, "Select an option");

    // A later monitor's own failure is news again.
    Click(TFacialButton::StartMonitorPresence);
    // The face is still in view, so the new monitor announces it again under the same id. Waiting
    // for two lines is needed because the first run's line is still in the log.
    ASSERT_TRUE(PumpUntil([&] { return view.Count(Track("Monitor Presence [1]: ARRIVE")) == 2; }));
    Script("UNITS NONE");
    EXPECT_TRUE(PumpUntil([&] {
        return view.Has(
            "Error: The unit ID number does not correspond to a valid biometric device. "
            "[-2146861054]");
    }));
    Click(TFacialButton::StopMonitorPresence);
    Script("RESET");
}

TEST_F(FacialFormTest, AnExceptionThatIsNotTheAbortGoesToTheMessageBox) {
    // The units are enumerated before a session is opened, so the click fails with an exception
    // and the log stays empty.
    Script("FAIL WinBioEnumBiometricUnits WINBIO_E_DEVICE_FAILURE");
    Click(TFacialButton::FacialIdentify);
    EXPECT_EQ(view.Messages, Lines{"A biometric sensor has failed."});
    EXPECT_TRUE(view.Log.empty());
}

// --- the lines of each handler
// ----------------------------------------------------------------------

TEST_F(FacialFormTest, EachHandlerWritesItsLines) {
    WINBIO_UNIT_SCHEMA unit{};
    // Above 2147483647, the largest signed 32-bit value: treated as signed, the id would be
    // written as -294967296.
    unit.UnitId = 4000000000u;
    TextToWinBioString(unit.DeviceInstanceId, "ROOT\\FACE\\0001");
    // Tracking ids are written as signed 64-bit numbers: this one, with just the top bit set,
    // gives -9223372036854775808, and the one with all bits set gives -1.
    WINBIO_PRESENCE recognized = Presence(0x8000000000000000ull);
    recognized.Identity = selfIdentity;
    WINBIO_PRESENCE unknown = Presence(12);
    // An identity that is no SID has no account to show: the line ends right after RECOGNIZE,
    // without the space that precedes an account.
    unknown.Identity.Type = WINBIO_ID_TYPE_GUID;
    const GUID database{
        0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

    form->FacialOpenSession(form->Facial(), 1);
    form->FacialCloseSession(form->Facial(), 1);
    form->FacialCancel(form->Facial(), 1);
    form->FacialEnumBiometricUnit(form->Facial(), unit, 1, 2);
    // Differs from the call before in the 2 that replaces the 1, and must add no lines: the unit
    // appears once in the expected log.
    form->FacialEnumBiometricUnit(form->Facial(), unit, 2, 2);
    form->FacialPresenceArrive(form->Facial(), 1, Presence(5));
    form->FacialPresenceDepart(form->Facial(), 1, Presence(0xFFFFFFFFFFFFFFFFull));
    form->FacialPresenceRecognize(form->Facial(), 1, recognized);
    form->FacialPresenceRecognize(form->Facial(), 1, unknown);
    form->FacialPresenceUnknown(form->Facial(), 1);
    form->FacialPresenceUpdateAll(form->Facial(), 1);
    form->FacialError(form->Facial(), "Unknown exception", 0);
    form->StorageFileAddUnit(form->Facial(), database, 7);
    EXPECT_EQ(view.Log, (Lines{
                            "Open Session",
                            "Session Closed",
                            "Cancelled operation.",
                            "Using unit id: 4000000000",
                            "Device instance id: ROOT\\FACE\\0001",
                            "Monitor Presence [5]: ARRIVE",
                            "Monitor Presence [-1]: DEPART",
                            "Monitor Presence [-9223372036854775808]: RECOGNIZE " + selfSidText,
                            "Monitor Presence [12]: RECOGNIZE",
                            "Monitor Presence: UNKNOWN",
                            "Monitor Presence: UPDATE ALL",
                            "Error: Unknown exception [0]",
                            "AddUnit: {01234567-89AB-CDEF-0123-456789ABCDEF} 7",
                        }));
    EXPECT_EQ(view.StatusText, "Unknown exception");
}

TEST_F(FacialFormTest, TrackLinesCarryTheFeedbackOfTheWholeRejectDetail) {
    // The detail is compared as a whole, not bit by bit: 0x200000 is "FACE Too Far" and 2 is "FACE
    // Too Bright", but 0x200002, both together, gives an empty text. The brackets are written even
    // then.
    const std::pair<WINBIO_REJECT_DETAIL, const char*> table[] = {
        {0, ""},
        {1, ""},
        {2, "FACE Too Bright"},
        {3, "FACE Too Dark"},
        {4, "FACE Spoof Detected"},
        {5, "FACE Ambiguous Target"},
        {6, "FACE Eyes Occluded"},
        {7, "FACE Wrong Orientation"},
        {8, ""},
        {0x10000, "FACE Too High"},
        {0x20000, "FACE Too Low"},
        {0x40000, "FACE Too Left"},
        {0x80000, "FACE Too Right"},
        {0x100000, "FACE Too Near"},
        {0x200000, "FACE Too Far"},
        {0x300000, ""},
        {0x200002, ""},
        {0xFFFFFFFF, ""},
    };
    for (const auto& [detail, text] : table) {
        form->FacialPresenceTrack(form->Facial(), 1, Presence(9, detail));
        EXPECT_EQ(view.Log.back(), std::string("Monitor Presence [9]: TRACK [") + text + "]")
            << detail;
    }
}

TEST_F(FacialFormTest, EnrollmentLinesNameTheSubFactor) {
    const std::pair<WINBIO_BIOMETRIC_SUBTYPE, const char*> table[] = {
        {0, "UNKNOWN"}, {1, "FRONTAL_FULL"}, {2, "FRONTAL_TOKEN"}, {3, ""}, {0xFF, ""},
    };
    for (const auto& [subFactor, name] : table) {
        form->FacialEnumEnrollments(form->Facial(), selfIdentity, subFactor, 1, 1);
        // The cast makes a failure print the sub-factor as a number; as an unsigned char it would
        // be printed as a character.
        EXPECT_EQ(view.Log.back(), std::string("EnumEnrollment: ") + name) << int{subFactor};
    }
}

// --- the hand-over to the UI thread
// -----------------------------------------------------------------

TEST_F(FacialFormTest, LinesFromAnotherThreadComeOnTheUIThreadInTheOrderTheyWereMade) {
    std::thread service([&] {
        for (int i = 0; i < 100; ++i) {
            form->DoLog("service " + std::to_string(i));
        }
        form->DoStatus("from the service", clRed);
    });
    // Joined without pumping, so all hundred lines and the status are made but still waiting when
    // the next check looks at the log.
    service.join();
    EXPECT_TRUE(view.Log.empty()) << "nothing is applied off the UI thread";
    // A line made on the UI thread now comes after the ones handed over before it.
    form->DoLog("ui");
    // No message was pumped in between: the call on the UI thread itself applies the hundred
    // waiting lines before adding its own, which makes 101.
    ASSERT_EQ(view.Log.size(), 101u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(view.Log[static_cast<std::size_t>(i)], "service " + std::to_string(i));
    }
    EXPECT_EQ(view.Log.back(), "ui");
    EXPECT_EQ(view.StatusText, "from the service");
    EXPECT_EQ(view.Processed, 0);
    // The posted hand-over finds nothing left.
    PumpUntil([] { return platform::ProcessPendingMessages() == 0; });
    EXPECT_EQ(view.Log.size(), 101u);
}

TEST_F(FacialFormTest, LinesStillOnTheirWayWhenTheFormGoesAreDropped) {
    std::thread service([&] { form->DoLog("late"); });
    service.join();
    // The line is still waiting when its form is destroyed. Pumping afterwards must neither write
    // it to the view, which is still alive, nor reach into the form that is gone.
    form.reset();
    PumpUntil([] { return platform::ProcessPendingMessages() == 0; });
    EXPECT_TRUE(view.Log.empty());
}

TEST_F(FacialFormTest, StatusOnTheUIThreadLetsItsEventsRun) {
    // On the UI thread the status is applied within the call, so the checks follow without
    // pumping.
    form->DoStatus("Now", TColor{0, 0, 128});
    EXPECT_EQ(view.StatusText, "Now");
    EXPECT_EQ(view.StatusColor, (TColor{0, 0, 128}));
    EXPECT_EQ(view.Processed, 1);
}

}  // namespace
