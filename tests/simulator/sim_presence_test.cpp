// Presence monitors as a client sees them: the changes the scene plays, in the framework's
// rules, with a bounded backlog.
#include <gtest/gtest.h>

#include <filesystem>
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
const fs::path& kTempFolder = PrepareSimEnvironment("winbio-sim-presence-test", SimControl::Socket);

// Nine script lines give nine changes, which the table below lists in order. It pins down which
// faces each change carries, and that the face concerned comes first.
TEST_F(WinBioSim, PresenceChangesFollowTheFrameworksRules) {
    Recorder recorder;
    const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES);
    ASSERT_EQ(dll->MonitorPresence(handle, facial), S_OK);
    Script(
        "ARRIVE 1\nTRACK 1 FACE_TOO_FAR\nARRIVE 2\nRECOGNIZE 1 SELF\nRECOGNIZE 2 UNKNOWN\n"
        "UPDATE_ALL\nDEPART 1\nUNKNOWN\nDEPART 2");
    // The open's completion and the nine changes.
    ASSERT_TRUE(recorder.WaitFor(10));
    CloseAsync(recorder, handle);
    const auto seen = recorder.Snapshot();

    struct Expected {
        WINBIO_PRESENCE_CHANGE change;
        std::vector<ULONGLONG> tracks;  // the face concerned first
    };
    // With faces 1 and 2 in view, a change of face 2 lists {2, 1}. A departing face is still
    // listed in its own DEPART, so face 1 leaving gives {1, 2}, and after it face 2 leaves as {2}.
    // UNKNOWN lists no face, although face 2 is still in view.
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
    // The two extra entries are the open, first, and the close, last: 2 + 9 = 11.
    ASSERT_EQ(seen.size(), 2 + std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Seen& s = seen[i + 1];
        SCOPED_TRACE(i);
        EXPECT_EQ(s.operation, WINBIO_OPERATION_MONITOR_PRESENCE);
        // A monitor numbers its changes from 1. As the open is at index 0, the sequence equals the
        // index in seen.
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
    // Index 2 is the TRACK of face 1, whose reject detail comes from the script line.
    EXPECT_EQ(seen[2].presences[0].RejectDetail, WINBIO_FACE_TOO_FAR);
    const auto& known = seen[4].presences[0].Identity;
    ASSERT_EQ(known.Type, WINBIO_ID_TYPE_SID);
    EXPECT_EQ(SidOf(known), self);
    // Index 5 is RECOGNIZE 2 UNKNOWN: the change is delivered, with an identity of the null type.
    EXPECT_EQ(seen[5].presences[0].Identity.Type, WINBIO_ID_TYPE_NULL);
}

// The template is removed before the scene plays. RECOGNIZE 4 SELF still gives a RECOGNIZE change,
// at index 2 after the open and the arrival, but its identity is null because the face matches
// nobody enrolled.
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

// Changes played with no monitor stay queued, here two, and go to the monitor that starts later.
// The refused second request on the same session does not disturb the first: its recorder still
// gets the open and both changes.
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

// Closing the session ends the monitor silently, unlike Cancel, which gives a canceled completion.
// The three entries are the open, the arrival and the close.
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

// LOOP 3 plays the scene three times in all, so 1 + 3 * 2 = 7 completions. Arrivals are at indexes
// 1, 3 and 5 with ids 1, 2 and 3, and each round's departure carries the id of its own arrival.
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
    // Both faces must be in view before the second monitor starts, or it would see them arrive
    // live and the test would prove nothing.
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
    // Open, two arrivals made up for the faces already in view, the track, two departures and the
    // close: 1 + 2 + 1 + 2 + 1 = 7.
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[1].parameters.MonitorPresence.ChangeType, WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE);
    EXPECT_EQ(seen[2].parameters.MonitorPresence.ChangeType, WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE);
    EXPECT_EQ(seen[3].parameters.MonitorPresence.ChangeType, WINBIO_PRESENCE_CHANGE_TYPE_TRACK);
    EXPECT_EQ(seen[3].presences.size(), 2u);
}

// The gate holds the routine at its first presence change, so that the changes pile up behind it.
// The test then checks two things: the memory held stays bounded, and what the monitor finally
// sees still makes a consistent story.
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
    // Shows that the limit was really reached; without drops the bound above would say little.
    EXPECT_GT(Stat("dropped"), 0u);
    // Must come before the close, since the routine is held at the gate until then.
    gate.Open();
    ASSERT_TRUE(PumpUntil([&] { return StatsHave("outstanding=0"); })) << Stats();
    CloseAsync(recorder, handle);

    const auto seen = recorder.Snapshot();
    ExpectPresenceRules(seen, handle);
    // What concerns a face the monitor was shown arriving is never dropped.
    const ULONGLONG firstFace = seen[1].presences[0].TrackingId;
    std::vector<WINBIO_PRESENCE_CHANGE> changes;
    for (const auto& s : seen) {
        // The operation is tested first because presences[0] exists only where a change lists a
        // face. That entry is the face concerned, so comparing its id picks out the changes about
        // the first face.
        if (s.operation == WINBIO_OPERATION_MONITOR_PRESENCE &&
            s.presences[0].TrackingId == firstFace) {
            changes.push_back(s.parameters.MonitorPresence.ChangeType);
        }
    }
    ASSERT_GE(changes.size(), 3u);
    EXPECT_EQ(changes.front(), WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE);
    // The scene plays a TRACK of this face between its recognition and its departure. Finding
    // RECOGNIZE next to last means that this TRACK did not reach the monitor, while the other two
    // did.
    EXPECT_EQ(changes[changes.size() - 2], WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE);
    EXPECT_EQ(changes.back(), WINBIO_PRESENCE_CHANGE_TYPE_DEPART);
}

// A scene without pauses must not starve other clients. It is tried twice: first with nobody
// monitoring, then with a monitor whose routine is held, so that changes are dropped all the time.
TEST_F(WinBioSim, AnEndlessSceneThatTakesNoTimeLeavesTheServiceAnswering) {
    // Asks over two paths, an API call from another thread and a query through the control socket.
    // The rfind from position 0 tests that the reply starts with "outstanding=".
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
    // Ends the endless loop, so that the second scene starts from a fresh state.
    Script("RESET");

    Gate gate;
    Recorder recorder;
    recorder.react = [&](const Seen& seen) {
        if (seen.operation == WINBIO_OPERATION_MONITOR_PRESENCE) {
            gate.Pass();
        }
    };
    const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES);
    // Looked up again and not taken from facial, because a RESET takes the units away and an id
    // from before it may no longer hold.
    const WINBIO_UNIT_ID unit = UnitOf(WINBIO_TYPE_FACIAL_FEATURES);
    ASSERT_EQ(dll->MonitorPresence(handle, unit), S_OK);
    Script("ARRIVE 1\nDEPART 1\nLOOP");
    // Waits until twice the backlog has been dropped, so the bound below is measured well after
    // the backlog filled up.
    ASSERT_TRUE(PumpUntil([&] { return Stat("dropped") >= 2 * kPresenceBacklog; })) << Stats();
    expectAnswers();
    // One block over the backlog is allowed here, against three in the test above, as no second
    // face stays in view to add its recognition and departure.
    EXPECT_LE(Stat("outstanding"), kPresenceBacklog + 1) << Stats();
    gate.Open();
    Script("RESET");  // the scene ends; so does the monitor, its unit gone
    CloseAsync(recorder, handle);
}

// Cancel ends the monitor but keeps the session, which can then start another one. The completions
// are the open, the arrival of face 1, the cancellation, the arrival of face 2 and the close.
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
    // The new monitor takes face 1's waiting departure off the queue without a completion. Waiting
    // for that before ARRIVE 2 makes the fourth completion the arrival.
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
    // One presence: face 1 has left, so face 2 is alone in view.
    ASSERT_EQ(seen[3].parameters.MonitorPresence.PresenceCount, 1u);
    EXPECT_EQ(seen[4].operation, WINBIO_OPERATION_CLOSE);
}

// Ids have to fit a signed 64-bit number. The first value is 2^63, one too many, and is refused
// with the script's line number and E_INVALIDARG.
TEST_F(WinBioSim, TrackingIdsStayWithinWhatTheEventLogShows) {
    HRESULT status = S_OK;
    EXPECT_EQ(Query("ARRIVE 9223372036854775808", &status),
              "ERR 1: tracking id '9223372036854775808' is not a number from 1 to "
              "9223372036854775807");
    EXPECT_EQ(status, E_INVALIDARG);

    Recorder recorder;
    const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES);
    ASSERT_EQ(dll->MonitorPresence(handle, facial), S_OK);
    // Starts at the largest id allowed, so the two further rounds cannot get their new ids by
    // counting up from it.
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
    // A set drops duplicates, so three entries mean that no round reused an id, and the script's
    // own id is one of them.
    EXPECT_EQ(arrivals.size(), 3u);
    EXPECT_EQ(arrivals.count(9223372036854775807ull), 1u);
}

}  // namespace
