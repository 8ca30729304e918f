// The facial client against scripted scenes of the simulated sensor: presence dispatch, the
// monitor's start and stop, FacialRecognize and FacialIdentify.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zevBiometrics/common/zevBiometrics_Utils.h>
#include <zevBiometrics/facial/zevBiometrics_WinBio_Facial.h>
#include <zevBiometrics/platform/message_queue.h>
#include <zevBiometrics/platform/security.h>
#include "sim_environment.h"
#include "sim_fixture.h"

using namespace zev;
using namespace zev::test;
using Lines = std::vector<std::string>;

namespace {

// Before main, so before the binding first loads the library.
[[maybe_unused]] const auto& kSimFolder = PrepareSimEnvironment("zev-facial-test");

// Stands for an account other than the one running the tests; a scene enrolls it before a face is
// recognized as it.
constexpr const char* kOtherSid = "S-1-5-21-1-2-3-1001";

// The client with its protected operations in reach, and every exception it reports seen
// whether or not OnError is assigned.
class TTestFacial : public TzevWinBioFacial {
public:
    // Only a reference is kept, so the record must outlive the client.
    explicit TTestFacial(LineRecord& aExceptions)
        : TzevWinBioFacial(nullptr), FExceptions(aExceptions) {}
    TTestFacial(const TTestFacial&) = delete;
    TTestFacial& operator=(const TTestFacial&) = delete;

    using TzevWinBioFacial::DoMonitorPresenceEvent;

protected:
    // The message is recorded before the base class gets the exception, so it is kept even when
    // that call leaves by throwing.
    void DoException(const Exception& E, bool aAbort) override {
        FExceptions.Add(E.Message());
        TzevWinBioFacial::DoException(E, aAbort);
    }

private:
    LineRecord& FExceptions;
};

// The SID is read only when the type says there is one, as the identity's value is a union. A face
// recognized as nobody gives "type0".
std::string IdentityText(const WINBIO_IDENTITY& aIdentity) {
    return aIdentity.Type == WINBIO_ID_TYPE_SID ? AccountSidToText(aIdentity.Value.AccountSid)
                                                : "type" + std::to_string(aIdentity.Type);
}

// Turns each event of the client into one line of text in a shared record, so a test can compare
// the whole sequence, its order included. Events may come from the service's thread, which is why
// they go through LineRecord and its lock. Tests open a session, script a scene, then wait for
// lines or for the session to close.
class FacialTest : public SimulatedService {
protected:
    void SetUp() override {
        SimulatedService::SetUp();
        facial = MakeClient<TTestFacial>(exceptions);
        facial->OnOpenSession = [this](TObject*, std::uint32_t) { events.Add("open"); };
        facial->OnCloseSession = [this](TObject*, std::uint32_t) { events.Add("close"); };
        facial->OnMonitorPresence = [this](TObject*, std::int32_t aUnitId,
                                           const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE& aChange) {
            events.Add("monitor " + std::to_string(aUnitId) + " change " +
                       std::to_string(aChange.ChangeType) + " count " +
                       std::to_string(aChange.PresenceCount));
        };
        // Builds one handler per event name. The inner lambda copies the name, because the
        // parameter is gone by the time an event arrives.
        const auto presence = [this](const std::string& aName) {
            return [this, aName](TObject*, std::int32_t aUnitId, const WINBIO_PRESENCE& aPresence) {
                // The id is written signed, so one with all bits set reads as -1 in the line.
                std::string line = aName + " " + std::to_string(aUnitId) + " track " +
                                   std::to_string(static_cast<std::int64_t>(aPresence.TrackingId));
                if (aName == "recognize") {
                    line += " " + IdentityText(aPresence.Identity);
                } else if (aName == "track") {
                    line += " detail " + std::to_string(aPresence.RejectDetail);
                }
                events.Add(line);
            };
        };
        facial->OnPresenceArrive = presence("arrive");
        facial->OnPresenceDepart = presence("depart");
        facial->OnPresenceRecognize = presence("recognize");
        facial->OnPresenceTrack = presence("track");
        facial->OnPresenceUnknown = [this](TObject*, std::int32_t aUnitId) {
            events.Add("unknown " + std::to_string(aUnitId));
        };
        facial->OnPresenceUpdateAll = [this](TObject*, std::int32_t aUnitId) {
            events.Add("update-all " + std::to_string(aUnitId));
        };
    }

    void TearDown() override {
        // The client may be null here, since this also runs when SetUp failed early.
        if (facial && facial->SessionIsOpen()) {
            // Its close may be on its way already: a second one is refused.
            try {
                facial->StopMonitorPresence();
            } catch (const EAbort&) {
            }
            EXPECT_TRUE(PumpUntil([&] { return !facial->SessionIsOpen(); }));
        }
        // Released while the records its handlers write to still exist, and before the base
        // fixture is torn down.
        facial.reset();
        SimulatedService::TearDown();
    }

    // Adds one "open" line to the record, which tests count in when they wait for a number of
    // lines. A failed assertion leaves only this helper, not the test that called it.
    void OpenSession() {
        ASSERT_TRUE(facial->InitializeSensors(10000));
        ASSERT_TRUE(facial->SessionIsOpen());
    }

    // Closes the session the way the window does and waits for the close completion.
    void StopAndWaitClosed() {
        facial->StopMonitorPresence();
        EXPECT_TRUE(PumpUntil([&] { return !facial->SessionIsOpen(); }));
    }

    // The presence events, without the open and close lines. The service never reuses a
    // tracking id in a process, so each is written as "#" and its place among the ids seen.
    Lines PresenceEvents() {
        Lines result;
        std::vector<std::string> ids;
        for (std::string line : events.Lines()) {
            if (line == "open" || line == "close") {
                continue;
            }
            const auto at = line.find(" track ");
            if (at != std::string::npos) {
                // Skips the seven characters of " track ", both blanks included.
                const auto begin = at + 7;
                // In arrive and depart lines the id ends the line, so the search gives npos and
                // substr takes the rest; recognize and track lines have more text after the id.
                const auto end = line.find(' ', begin);
                const std::string id = line.substr(begin, end - begin);
                auto found = std::find(ids.begin(), ids.end(), id);
                if (found == ids.end()) {
                    // The insert may move the vector's contents, so its returned iterator replaces
                    // the old one before the position is worked out below.
                    found = ids.insert(ids.end(), id);
                }
                line.replace(begin, id.size(), "#" + std::to_string(found - ids.begin() + 1));
            }
            result.push_back(line);
        }
        return result;
    }

    // Takes a fresh copy of the record at each call, so it can serve as a condition for PumpUntil
    // while events still arrive.
    std::size_t PresenceCount(const std::string& aLine) {
        const Lines lines = PresenceEvents();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), aLine));
    }

    std::string Unit() const { return std::to_string(facialUnit); }

    // Both records are declared before the client, so they are destroyed after it.
    LineRecord events;
    LineRecord exceptions;
    TzevClientPtr<TTestFacial> facial;
};

// --- the component ------------------------------------------------------------------------------

TEST_F(FacialTest, IsAnAsynchronousFacialClientWithAnEmptyRecord) {
    EXPECT_TRUE(facial->Asynchronous());
    EXPECT_EQ(facial->BiometricType(), WINBIO_TYPE_FACIAL_FEATURES);
    EXPECT_EQ(facial->Version(), ZEVBIOMETRICS_VERSION);
    EXPECT_FALSE(facial->Recognition().Recognizing);
    EXPECT_FALSE(facial->Recognition().Recognized);
    EXPECT_EQ(facial->Recognition().AccountSid(), "");
    EXPECT_EQ(facial->Recognition().Method(), wbfrRecognize);
}

// An EAbort would fail the test as well, so stopping without a session neither reports nor throws.
TEST_F(FacialTest, StopWithoutASessionDoesNothing) {
    facial->StopMonitorPresence();
    EXPECT_TRUE(events.Lines().empty());
    EXPECT_TRUE(exceptions.Lines().empty());
}

// --- presence dispatch ---------------------------------------------------------------------------

TEST_F(FacialTest, EveryChangeRaisesOnMonitorPresenceFirstThenItsOwnEventOnTheServiceThread) {
    OpenSession();
    facial->StartMonitorPresence(10000);
    // Seven scene steps, each raising two events: OnMonitorPresence and the step's own.
    Script(
        "ARRIVE 1\nTRACK 1 FACE_TOO_FAR\nRECOGNIZE 1 SELF\nUPDATE_ALL\nUNKNOWN\nTRACK 1 0\n"
        "DEPART 1");
    // One "open" line plus seven times two. A blocking wait is enough, as these events do not need
    // this thread to handle messages.
    ASSERT_TRUE(events.WaitFor(1 + 14));
    const std::string u = Unit();
    // The expected lines show the change numbers: 0 unknown, 1 update all, 2 arrive, 3 recognize,
    // 4 depart, 5 track. Detail 2097152 is 0x200000, the value for a face too far away. The
    // unknown change lists no presence, so its count is 0.
    EXPECT_EQ(PresenceEvents(), (Lines{
                                    "monitor " + u + " change 2 count 1",
                                    "arrive " + u + " track #1",
                                    "monitor " + u + " change 5 count 1",
                                    "track " + u + " track #1 detail 2097152",
                                    "monitor " + u + " change 3 count 1",
                                    "recognize " + u + " track #1 " + selfSidText,
                                    "monitor " + u + " change 1 count 1",
                                    "update-all " + u,
                                    "monitor " + u + " change 0 count 0",
                                    "unknown " + u,
                                    "monitor " + u + " change 5 count 1",
                                    "track " + u + " track #1 detail 0",
                                    "monitor " + u + " change 4 count 1",
                                    "depart " + u + " track #1",
                                }));
    const auto threads = events.Threads();
    // Starts at 1 to leave out the "open" line, which belongs to opening the session and not to
    // the monitor.
    for (std::size_t i = 1; i < threads.size(); ++i) {
        EXPECT_NE(threads[i], std::this_thread::get_id()) << i;
    }
    StopAndWaitClosed();
    EXPECT_EQ(events.Lines().back(), "close");
}

TEST_F(FacialTest, OnlyTheFirstEntryOfAChangeIsPassedOn) {
    OpenSession();
    // A limit of 0 does not end this monitor: all ten lines below still arrive. FacialRecognize
    // and FacialIdentify treat 0 differently and stop at once.
    facial->StartMonitorPresence(0);
    Script("ARRIVE 1\nARRIVE 2\nRECOGNIZE 2 UNKNOWN\nDEPART 2\nDEPART 1");
    ASSERT_TRUE(events.WaitFor(1 + 10));
    const std::string u = Unit();
    // With two faces present the count is 2, yet each change raises a single event of its own. It
    // is for the face that changed, which the service lists first: the second ARRIVE reports #2
    // and not #1 again.
    EXPECT_EQ(PresenceEvents(), (Lines{
                                    "monitor " + u + " change 2 count 1",
                                    "arrive " + u + " track #1",
                                    "monitor " + u + " change 2 count 2",
                                    "arrive " + u + " track #2",
                                    "monitor " + u + " change 3 count 2",
                                    "recognize " + u + " track #2 type0",
                                    "monitor " + u + " change 4 count 2",
                                    "depart " + u + " track #2",
                                    "monitor " + u + " change 4 count 1",
                                    "depart " + u + " track #1",
                                }));
    StopAndWaitClosed();
}

TEST_F(FacialTest, AChangeWithoutAPresenceOrOfAnUnknownTypeRaisesOnlyOnMonitorPresence) {
    // The service never sends these; they reach the dispatch directly.
    WINBIO_PRESENCE presence{};
    struct Case {
        WINBIO_PRESENCE_CHANGE Type;
        SIZE_T Count;
        WINBIO_PRESENCE* Array;
    };
    // An entry is read only when the count is above zero and the array is not null, so each of the
    // two is tried alone. Types 6 and 0xFFFFFFFF have a valid entry but no event to go to.
    const Case cases[] = {
        {WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE, 0, nullptr},
        {WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE, 0, nullptr},
        {WINBIO_PRESENCE_CHANGE_TYPE_DEPART, 0, &presence},
        {WINBIO_PRESENCE_CHANGE_TYPE_TRACK, 1, nullptr},
        {6, 1, &presence},
        {0xFFFFFFFFu, 1, &presence},
    };
    for (const Case& c : cases) {
        const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE change{c.Type, c.Count, c.Array};
        // Called directly on this thread without a session, so the unit number is just the one
        // passed in and the lines are in the record when the call returns.
        facial->DoMonitorPresenceEvent(7, change);
    }
    EXPECT_EQ(events.Lines(), (Lines{
                                  "monitor 7 change 2 count 0",
                                  "monitor 7 change 3 count 0",
                                  "monitor 7 change 4 count 0",
                                  "monitor 7 change 5 count 1",
                                  "monitor 7 change 6 count 1",
                                  "monitor 7 change 4294967295 count 1",
                              }));
}

// Each handler is checked on its own: with OnMonitorPresence empty, the depart event still gets
// through, and it is the only line left.
TEST_F(FacialTest, UnassignedEventsAreSkipped) {
    facial->OnMonitorPresence = nullptr;
    facial->OnPresenceArrive = nullptr;
    facial->OnPresenceUnknown = nullptr;
    WINBIO_PRESENCE presence{};
    presence.TrackingId = 3;
    facial->DoMonitorPresenceEvent(1, {WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE, 1, &presence});
    facial->DoMonitorPresenceEvent(1, {WINBIO_PRESENCE_CHANGE_TYPE_UNKNOWN, 0, nullptr});
    facial->DoMonitorPresenceEvent(1, {WINBIO_PRESENCE_CHANGE_TYPE_DEPART, 1, &presence});
    EXPECT_EQ(events.Lines(), Lines{"depart 1 track 3"});
}

// The handler receives the unsigned value with all bits set; the -1 comes from the fixture's own
// cast when it writes the line.
TEST_F(FacialTest, ATrackingIdAboveTheSignedRangeReachesTheEventUnchanged) {
    WINBIO_PRESENCE presence{};
    presence.TrackingId = 0xFFFFFFFFFFFFFFFFull;
    facial->DoMonitorPresenceEvent(1, {WINBIO_PRESENCE_CHANGE_TYPE_DEPART, 1, &presence});
    EXPECT_EQ(events.Lines(), (Lines{"monitor 1 change 4 count 1", "depart 1 track -1"}));
}

// --- the monitor ---------------------------------------------------------------------------------

TEST_F(FacialTest, ARefusedSecondMonitorIsReportedAndAbortsTheCaller) {
    std::vector<std::pair<std::string, std::int32_t>> errors;
    facial->OnError = [&](TObject*, const std::string& aError, std::int32_t aCode) {
        errors.emplace_back(aError, aCode);
    };
    OpenSession();
    facial->StartMonitorPresence(10000);
    EXPECT_THROW(facial->StartMonitorPresence(10000), EAbort);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, "A presence monitor is already active on that session.");
    EXPECT_EQ(errors[0].second, -2146860982);
    StopAndWaitClosed();
}

// Without OnError the same refusal does not throw, so the caller cannot tell from the call that no
// second monitor started. The message is seen here only through the DoException override.
TEST_F(FacialTest, ARefusedMonitorWithoutOnErrorReturnsNormally) {
    OpenSession();
    facial->StartMonitorPresence(0);
    EXPECT_NO_THROW(facial->StartMonitorPresence(0));
    EXPECT_EQ(exceptions.Lines(), Lines{"A presence monitor is already active on that session."});
    StopAndWaitClosed();
}

TEST_F(FacialTest, StopClosesTheSessionAndNoPresenceFollows) {
    OpenSession();
    facial->StartMonitorPresence(10000);
    Script("ARRIVE 1");
    // Three lines: open, then the monitor and arrive lines of the one scene step.
    ASSERT_TRUE(events.WaitFor(3));
    StopAndWaitClosed();
    Script("DEPART 1");  // waits for a monitor that never comes
    EXPECT_EQ(PresenceEvents(),
              (Lines{"monitor " + Unit() + " change 2 count 1", "arrive " + Unit() + " track #1"}));
    EXPECT_EQ(events.Lines().back(), "close");
    // Clears the DEPART that is still waiting, so it does not reach the monitor of a later test.
    Script("RESET");
}

// --- recognize and identify
// -----------------------------------------------------------------------

TEST_F(FacialTest, RecognizeWithoutAnAccountTakesTheFirstRecognizedFaceEvenAnUnknownOne) {
    OpenSession();
    // Scripted before any monitor exists; the scene waits for the one that the call below starts.
    Script("ARRIVE 1\nRECOGNIZE 1 UNKNOWN");
    EXPECT_TRUE(facial->FacialRecognize("", 10000));
    // The call may return before the event's line is in the record, so the line is polled for
    // instead of expected at once.
    EXPECT_TRUE(
        PumpUntil([&] { return PresenceCount("recognize " + Unit() + " track #1 type0") == 1; }));
    EXPECT_FALSE(facial->Recognition().Recognizing);
    // The call closes the session it ran on; the test only waits for the close to complete.
    EXPECT_TRUE(PumpUntil([&] { return !facial->SessionIsOpen(); }));
    EXPECT_EQ(events.Count("close"), 1u);
    EXPECT_TRUE(exceptions.Lines().empty());
    Script("RESET");
}

TEST_F(FacialTest, RecognizeWithoutAnAccountAlsoTakesAChangeThatListsNoFace) {
    OpenSession();
    // A change the service never sends, handed to the dispatch while the call waits.
    platform::PostTask(platform::CurrentQueue(), [&] {
        facial->DoMonitorPresenceEvent(1, {WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE, 0, nullptr});
    });
    EXPECT_TRUE(facial->FacialRecognize("", 10000));
    EXPECT_TRUE(PumpUntil([&] { return events.Count("monitor 1 change 3 count 0") == 1; }));
    EXPECT_TRUE(PumpUntil([&] { return !facial->SessionIsOpen(); }));
}

TEST_F(FacialTest, RecognizeWithAnAccountWaitsForExactlyThatSid) {
    OpenSession();
    // The account has to be enrolled before the scene can recognize a face as it.
    Script(std::string("ENROLL ") + kOtherSid + " 1");
    // Face 1 has another SID and face 2 has none, so neither ends the wait; face 3 has the
    // requested SID and does. Without an account, face 1 would have been enough.
    Script(std::string("ARRIVE 1\nRECOGNIZE 1 ") + kOtherSid + "\nARRIVE 2\nRECOGNIZE 2 UNKNOWN\n" +
           "ARRIVE 3\nRECOGNIZE 3 SELF");
    EXPECT_TRUE(facial->FacialRecognize(selfSidText, 10000));
    // The other faces came first and did not end the wait.
    EXPECT_TRUE(PumpUntil(
        [&] { return PresenceCount("recognize " + Unit() + " track #1 " + kOtherSid) == 1; }));
    EXPECT_TRUE(
        PumpUntil([&] { return PresenceCount("recognize " + Unit() + " track #2 type0") == 1; }));
    EXPECT_TRUE(PumpUntil(
        [&] { return PresenceCount("recognize " + Unit() + " track #3 " + selfSidText) == 1; }));
    EXPECT_EQ(facial->Recognition().AccountSid(), selfSidText);
    EXPECT_TRUE(PumpUntil([&] { return !facial->SessionIsOpen(); }));
    // Takes back the enrollment made above, so later tests do not find it.
    Script(std::string("UNENROLL ") + kOtherSid + " ANY");
    Script("RESET");
}

TEST_F(FacialTest, RecognizeWithAnAccountIsCaseSensitiveAndEndsFalseAtTheLimit) {
    OpenSession();
    Script("ARRIVE 1\nRECOGNIZE 1 SELF");
    // Only the leading letter changes, "S-1-" to "s-1-", so the text names the same account but
    // does not compare equal.
    std::string lower = selfSidText;
    lower[0] = 's';
    // The face is recognized and its event raised, yet it does not count as a match, so the call
    // runs its full limit and returns false.
    EXPECT_FALSE(facial->FacialRecognize(lower, 300));
    EXPECT_TRUE(PumpUntil(
        [&] { return PresenceCount("recognize " + Unit() + " track #1 " + selfSidText) == 1; }));
    EXPECT_FALSE(facial->Recognition().Recognizing);
    EXPECT_TRUE(PumpUntil([&] { return !facial->SessionIsOpen(); }));
    Script("RESET");
}

TEST_F(FacialTest, IdentifyReturnsTheRecognizedAccount) {
    OpenSession();
    // The track before and the depart after the recognize do not affect the result: the account
    // stays in the record when the face has gone.
    Script("ARRIVE 1\nTRACK 1 FACE_TOO_FAR\nRECOGNIZE 1 SELF\nDEPART 1");
    EXPECT_EQ(facial->FacialIdentify(10000), selfSidText);
    EXPECT_EQ(facial->Recognition().Method(), wbfrIdentify);
    EXPECT_TRUE(PumpUntil([&] { return !facial->SessionIsOpen(); }));
    Script("RESET");
}

// A recognized face without a SID ends the wait but does not overwrite the account, so the text
// returned can come from an earlier call. Callers cannot conclude from a non-empty result that
// this face was that account.
TEST_F(FacialTest, IdentifyOfAFaceWithoutASidReturnsTheRecordsEarlierAccount) {
    // A recognize with a limit of 0 leaves its account in the record.
    OpenSession();
    EXPECT_FALSE(facial->FacialRecognize(kOtherSid, 0));
    // The close must complete before the session is opened again below.
    EXPECT_TRUE(PumpUntil([&] { return !facial->SessionIsOpen(); }));

    OpenSession();
    Script("ARRIVE 1\nRECOGNIZE 1 UNKNOWN");
    EXPECT_EQ(facial->FacialIdentify(10000), kOtherSid);
    EXPECT_TRUE(PumpUntil([&] { return !facial->SessionIsOpen(); }));
    Script("RESET");
}

// The result is empty because the client is new in each test, so no earlier call has left an
// account in the record.
TEST_F(FacialTest, IdentifyWithNoFaceInTimeReturnsTheEmptyText) {
    OpenSession();
    EXPECT_EQ(facial->FacialIdentify(200), "");
    EXPECT_FALSE(facial->Recognition().Recognized);
    EXPECT_TRUE(PumpUntil([&] { return !facial->SessionIsOpen(); }));
}

TEST_F(FacialTest, ALimitOfZeroOrLessStartsAndStopsTheMonitorAtOnce) {
    // Negative limits behave as zero does; each round opens a session of its own, as the call
    // closes the one it used.
    for (const std::int32_t limit : {0, -1, -10000}) {
        SCOPED_TRACE(limit);
        OpenSession();
        EXPECT_FALSE(facial->FacialRecognize("", limit));
        // Refused without throwing, since no OnError is assigned, and it starts no second close:
        // three rounds give three "close" lines.
        EXPECT_EQ(facial->FacialIdentify(limit), "") << "the session is closing: refused";
        EXPECT_FALSE(facial->Recognition().Recognizing);
        EXPECT_TRUE(PumpUntil([&] { return !facial->SessionIsOpen(); }));
    }
    EXPECT_EQ(events.Count("open"), 3u);
    EXPECT_EQ(events.Count("close"), 3u);
}

TEST_F(FacialTest, RecognizeChangesWhileNoCallWaitsLeaveTheRecordAlone) {
    OpenSession();
    // Leaves a known account in the record, so an unwanted change by the later scene would show.
    EXPECT_FALSE(facial->FacialRecognize(kOtherSid, 0));
    EXPECT_TRUE(PumpUntil([&] { return !facial->SessionIsOpen(); }));
    OpenSession();
    // Started directly, so the recognize change raises its event but no call is waiting for it.
    // The record is written to only while one is, which is why it still holds the other account
    // and not the user's.
    facial->StartMonitorPresence(10000);
    Script("ARRIVE 1\nRECOGNIZE 1 SELF");
    // Makes sure the recognize change has arrived; checked sooner, an unchanged record would prove
    // nothing.
    ASSERT_TRUE(PumpUntil(
        [&] { return PresenceCount("recognize " + Unit() + " track #1 " + selfSidText) == 1; }));
    EXPECT_FALSE(facial->Recognition().Recognized);
    EXPECT_EQ(facial->Recognition().AccountSid(), kOtherSid);
    StopAndWaitClosed();
    Script("RESET");
}

// EAbort leaves the call before its wait and its clean-up, so Recognizing stays true and the
// session open. After such an abort the caller has to stop the monitor itself, as the last line
// does; a later call is not needed for that.
TEST_F(FacialTest, ARefusedMonitorAbortsTheCallBeforeItsWaitAndLeavesTheSessionOpen) {
    std::vector<std::string> errors;
    facial->OnError = [&](TObject*, const std::string& aError, std::int32_t) {
        errors.push_back(aError);
    };
    OpenSession();
    facial->StartMonitorPresence(10000);
    EXPECT_THROW(facial->FacialRecognize("", 10000), EAbort);
    EXPECT_TRUE(facial->Recognition().Recognizing);
    EXPECT_TRUE(facial->SessionIsOpen());
    EXPECT_EQ(errors, Lines{"A presence monitor is already active on that session."});
    StopAndWaitClosed();
}

TEST_F(FacialTest, ACallNestedInAWaitSharesTheRecordAndTheSessionIsClosedOnce) {
    OpenSession();
    const platform::QueueRef queue = platform::CurrentQueue();
    // A value no call returns, so a task that did not run is told apart from an empty result.
    std::string inner = "not run";
    // Runs inside the outer wait; the scene starts inside the inner one, so the face is
    // recognized while the inner call waits.
    platform::PostTask(queue, [&] {
        // Posted from within the task, so it can run only once the inner call handles messages,
        // which puts the face in the inner wait.
        platform::PostTask(queue, [&] { Script("ARRIVE 1\nRECOGNIZE 1 SELF"); });
        // Its own monitor is refused, but it waits all the same and is served by the outer call's
        // monitor. The one recognize change marks the shared record, which ends this wait first
        // and then the outer one.
        inner = facial->FacialIdentify(10000);
    });
    EXPECT_TRUE(facial->FacialRecognize("", 10000));
    EXPECT_EQ(inner, selfSidText);
    // The inner monitor was refused (the outer one runs on the session), silently without
    // OnError; the outer call did not close the closing session a second time.
    EXPECT_EQ(exceptions.Lines(), Lines{"A presence monitor is already active on that session."});
    EXPECT_TRUE(PumpUntil([&] { return !facial->SessionIsOpen(); }));
    // Both calls end by closing the session, but only one close gets through.
    EXPECT_EQ(events.Count("close"), 1u);
    Script("RESET");
}

TEST_F(FacialTest, AnOuterCallGoesOnWaitingWhenTheNestedOneRecognizedNothing) {
    OpenSession();
    const platform::QueueRef queue = platform::CurrentQueue();
    // Starts as true, so the check below fails if the task does not run.
    bool innerResult = true;
    // Runs inside the outer wait and gives up after its own limit of 50, well before the outer
    // limit of 400. Its failure does not count as a result for the outer call, which returns false
    // on its own account and leaves Recognizing cleared.
    platform::PostTask(queue, [&] { innerResult = facial->FacialRecognize(kOtherSid, 50); });
    EXPECT_FALSE(facial->FacialRecognize("", 400));
    EXPECT_FALSE(innerResult);
    EXPECT_FALSE(facial->Recognition().Recognizing);
    EXPECT_TRUE(PumpUntil([&] { return !facial->SessionIsOpen(); }));
    EXPECT_EQ(events.Count("close"), 1u);
}

}  // namespace
