// The scene on its own: fed script commands, played with a clock of the test's own, its
// presence rules applied to monitors that are no more than the faces they were shown.
#include "simulator/sim_scene.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace zev::sim {
namespace {

using namespace std::chrono_literals;
using Clock = Scene::Clock;

// A line that fails to parse is reported without stopping the test, and the caller gets a default
// Command, so value_or keeps the empty optional from being read.
Command Parse(const std::string& line) {
    auto parsed = ParseLine(line);
    EXPECT_TRUE(parsed.Ok()) << line << ": " << parsed.error;
    return parsed.command.value_or(Command{});
}

// Every RECOGNIZE names somebody enrolled, told apart by the identity's type alone.
WINBIO_IDENTITY Enrolled(const SimIdentity& identity) {
    // Zeroed first, so apart from Type there is nothing in the identity for a test to depend on.
    WINBIO_IDENTITY out{};
    out.Type = identity.kind == SimIdentity::Kind::Sid ? WINBIO_ID_TYPE_SID : WINBIO_ID_TYPE_NULL;
    return out;
}

// A presence result as the test compares it: the change and the tracking ids it lists.
struct Told {
    // Index into the vector of viewers handed to Present or Greet, so 0 is the first one added.
    std::size_t viewer = 0;
    WINBIO_PRESENCE_CHANGE change = 0;
    // Order counts, because the defaulted equality compares element by element: {1, 2} and {2, 1}
    // are different results.
    std::vector<ULONGLONG> listed;
    bool operator==(const Told&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Told; failed comparisons then print readable values.
void PrintTo(const Told& told, std::ostream* out) {
    *out << "{viewer " << told.viewer << ", change " << told.change << ", listed";
    for (const auto id : told.listed) {
        *out << ' ' << id;
    }
    *out << '}';
}

constexpr auto kArrive = WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE;
constexpr auto kTrack = WINBIO_PRESENCE_CHANGE_TYPE_TRACK;
constexpr auto kRecognize = WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE;
constexpr auto kDepart = WINBIO_PRESENCE_CHANGE_TYPE_DEPART;
constexpr auto kUpdateAll = WINBIO_PRESENCE_CHANGE_TYPE_UPDATE_ALL;

class SceneTest : public ::testing::Test {
protected:
    // Check also moves `projection` forward, so each line is judged against the faces left by the
    // lines before it, including those of earlier Queue calls in the same test. A failed ASSERT
    // leaves only this helper, not the test that called it.
    void Queue(const std::string& text) {
        for (const auto line : SplitLines(text)) {
            const Command command = Parse(std::string(line));
            ASSERT_TRUE(Scene::Check(command, projection).empty()) << line;
            scene.Queue(command);
        }
    }

    // Plays the scene at `now` until it waits, as the service's thread would with monitors.
    void PlayAt(Clock::time_point now) {
        // Starts empty on every call, so a wake time from an earlier call cannot linger in `wake`
        // once the scene has nothing left to wait for.
        std::optional<Clock::time_point> wakeAt;
        for (;;) {
            const auto turn = scene.Advance(now, wakeAt);
            if (turn == Scene::Turn::Idle) {
                break;
            }
            // The scene moved on without a change to show, so it is simply asked again at the same
            // `now`. Any turn that is neither Idle nor Stepped falls through to Take, Present and
            // EndStep, in that order.
            if (turn == Scene::Turn::Stepped) {
                continue;
            }
            const Command change = scene.Take();
            // One change can yield several posts: arrivals a viewer missed come first, then the
            // change itself for each viewer that gets it.
            for (auto& post : scene.Present(change, viewers, Enrolled)) {
                Told told{post.viewer, post.change, {}};
                for (const auto& face : post.listed) {
                    told.listed.push_back(face.trackingId);
                }
                told_.push_back(told);
            }
            scene.EndStep(now);
        }
        wake = wakeAt;
    }

    // What the viewers were told since the last call.
    std::vector<Told> TakeTold() {
        auto told = std::move(told_);
        // A moved-from vector is valid but its contents are unspecified, so clear() is what
        // guarantees the next call starts from nothing.
        told_.clear();
        return told;
    }

    void AddViewer() {
        // The viewer keeps a pointer to this set. A deque leaves references to its elements intact
        // when it grows at the end, where a vector could reallocate and leave earlier viewers
        // dangling.
        shown.emplace_back();
        viewers.push_back({&shown.back(), true});
    }

    Scene scene;
    Projection projection;
    std::deque<std::set<ULONGLONG>> shown;  // what each viewer was shown arriving
    std::vector<Viewer> viewers;
    std::optional<Clock::time_point> wake;
    // Read once per test; all later times are sums on it, so a 20 second SLEEP is played without
    // any real waiting.
    const Clock::time_point start = Clock::now();

private:
    std::vector<Told> told_;
};

// Each case plays `before` into a fresh projection, where every line must be accepted (an empty
// error), and then expects `line` to be refused with exactly `error`.
TEST(SceneCheck, RefusesWhatTheFacesInViewRuleOut) {
    struct Case {
        const char* before;
        const char* line;
        const char* error;
    };
    const Case cases[] = {
        {"ARRIVE 1", "ARRIVE 1", "track 1 is already in view"},
        {"", "TRACK 2 FACE_TOO_FAR", "track 2 is not in view (ARRIVE 2 first)"},
        {"", "DEPART 3", "track 3 is not in view (ARRIVE 3 first)"},
        {"ARRIVE 1\nRECOGNIZE 1 SELF", "RECOGNIZE 1 SELF", "track 1 was already recognized"},
        {"ARRIVE 1", "UPDATE_ALL 1 4", "track 4 is not in view (ARRIVE 4 first)"},
        {"ARRIVE 5", "LOOP", "LOOP with track 5 still in view: DEPART every face first"},
        {"ARRIVE 1\nDEPART 1", "TRACK 1 FACE_TOO_NEAR", "track 1 is not in view (ARRIVE 1 first)"},
    };
    for (const auto& c : cases) {
        Projection projection;
        for (const auto line : SplitLines(c.before)) {
            ASSERT_EQ(Scene::Check(Parse(std::string(line)), projection), "") << line;
        }
        const Projection before = projection;
        EXPECT_EQ(Scene::Check(Parse(c.line), projection), c.error) << c.before << " / " << c.line;
        EXPECT_EQ(projection.inView, before.inView) << "a refused line moves nothing";
    }
    // RESET is accepted with a face still in view, where LOOP in the table above is refused.
    Projection projection;
    ASSERT_EQ(Scene::Check(Parse("ARRIVE 1"), projection), "");
    EXPECT_EQ(Scene::Check(Parse("RESET"), projection), "");
    EXPECT_TRUE(projection.inView.empty()) << "RESET leaves no face in view";
}

TEST_F(SceneTest, AMonitorThatStartsLateIsShownTheFacesInViewFirst) {
    AddViewer();
    Queue("ARRIVE 1\nARRIVE 2");
    PlayAt(start);
    // The face that changed leads the list and the others in view follow, so ARRIVE 2 lists {2,
    // 1}.
    EXPECT_EQ(TakeTold(), (std::vector<Told>{{0, kArrive, {1}}, {0, kArrive, {2, 1}}}));

    AddViewer();  // the second monitor starts with two faces in view
    Queue("TRACK 2 FACE_TOO_FAR\nDEPART 1\nUPDATE_ALL 2");
    PlayAt(start);
    // Viewer 1 is caught up before TRACK 2 is told to anyone, and each catch-up arrival lists only
    // what it has been shown so far: {1}, then {2, 1}. A departing face is still listed in its own
    // DEPART.
    EXPECT_EQ(TakeTold(), (std::vector<Told>{
                              {1, kArrive, {1}},
                              {1, kArrive, {2, 1}},
                              {0, kTrack, {2, 1}},
                              {1, kTrack, {2, 1}},
                              {0, kDepart, {1, 2}},
                              {1, kDepart, {1, 2}},
                              {0, kUpdateAll, {2}},
                              {1, kUpdateAll, {2}},
                          }));
    ASSERT_EQ(scene.Faces().size(), 1u);
    EXPECT_EQ(scene.Faces()[0].detail, static_cast<WINBIO_REJECT_DETAIL>(WINBIO_FACE_TOO_FAR));
    EXPECT_EQ(scene.Dropped(), 0u);
}

TEST_F(SceneTest, ALateMonitorIsShownWhoWasRecognizedAtOnceOrAtTheNextChange) {
    AddViewer();
    Queue("ARRIVE 1\nARRIVE 2\nRECOGNIZE 1 SELF");
    PlayAt(start);
    TakeTold();
    // Greeted when it starts: each face in view arrives, the recognized one is recognized.
    std::deque<std::set<ULONGLONG>> late(1);
    // A vector apart from the fixture's `viewers`, so the posts number this monitor 0 and the
    // later PlayAt knows nothing of it.
    std::vector<Viewer> starting{{&late[0], true}};
    std::vector<Told> greeted;
    for (const auto& post : scene.Greet(starting)) {
        greeted.push_back({post.viewer, post.change, {}});
        for (const auto& face : post.listed) {
            greeted.back().listed.push_back(face.trackingId);
        }
    }
    // Lists name only faces it was shown arriving.
    EXPECT_EQ(greeted,
              (std::vector<Told>{{0, kArrive, {1}}, {0, kRecognize, {1}}, {0, kArrive, {2, 1}}}));
    EXPECT_EQ(late[0], (std::set<ULONGLONG>{1, 2}));
    // Not greeted: the same before the next change.
    AddViewer();
    Queue("TRACK 2 FACE_TOO_FAR");
    PlayAt(start);
    EXPECT_EQ(TakeTold(), (std::vector<Told>{
                              {1, kArrive, {1}},
                              {1, kRecognize, {1}},
                              {1, kArrive, {2, 1}},
                              {0, kTrack, {2, 1}},
                              {1, kTrack, {2, 1}},
                          }));
}

TEST_F(SceneTest, AMonitorWithoutRoomKeepsOnlyWhatKeepsItsViewWhole) {
    AddViewer();
    Queue("ARRIVE 1");
    PlayAt(start);
    ASSERT_EQ(TakeTold().size(), 1u);

    viewers[0].room = false;
    Queue(
        "ARRIVE 2\nTRACK 1 FACE_TOO_NEAR\nRECOGNIZE 2 SELF\nRECOGNIZE 1 SELF\nDEPART 2\nDEPART 1");
    PlayAt(start);
    // Face 2 arrived unseen: none of its changes reach the monitor, nor is it listed; face 1
    // keeps its RECOGNIZE and DEPART.
    EXPECT_EQ(TakeTold(), (std::vector<Told>{{0, kRecognize, {1}}, {0, kDepart, {1}}}));
    // Six changes were played and two were told. The four dropped are ARRIVE 2, TRACK 1, RECOGNIZE
    // 2 and DEPART 2.
    EXPECT_EQ(scene.Dropped(), 4u);
    // DEPART 1 took face 1 out of the set, and face 2 never got in.
    EXPECT_TRUE(shown[0].empty());

    viewers[0].room = true;  // room again: the next arrival is shown, with a new id under 2
    // The script goes on calling the face 2 in both lines, while the monitor sees one new tracking
    // id in the arrival and the same one in the departure.
    Queue("ARRIVE 2\nDEPART 2");
    PlayAt(start);
    const auto told = TakeTold();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].change, kArrive);
    ASSERT_EQ(told[0].listed.size(), 1u);
    EXPECT_NE(told[0].listed[0], 2u) << "tracking id 2 was handed out before";
    EXPECT_EQ(told[1], (Told{0, kDepart, told[0].listed}));
}

TEST_F(SceneTest, ADepartingFaceIsNotCaughtUpAndARecognizedFaceCarriesItsIdentity) {
    Queue("ARRIVE 1\nARRIVE 2\nRECOGNIZE 1 SELF");
    // Added after Queue but before anything is played, so this viewer sees all three changes as
    // they happen and needs no catching up.
    AddViewer();
    PlayAt(start);
    TakeTold();
    ASSERT_EQ(scene.Faces().size(), 2u);
    EXPECT_EQ(scene.Faces()[0].identity.Type,
              static_cast<WINBIO_IDENTITY_TYPE>(WINBIO_ID_TYPE_SID));
    AddViewer();
    Queue("DEPART 1");
    PlayAt(start);
    // The late monitor is shown face 2 only: face 1 leaves before it is ever shown.
    EXPECT_EQ(TakeTold(), (std::vector<Told>{{1, kArrive, {2}}, {0, kDepart, {1, 2}}}));
    // The one drop is DEPART 1 for viewer 1, which was never shown that face.
    EXPECT_EQ(scene.Dropped(), 1u);

    // An unknown face still counts as recognized; only the identity type tells it from an enrolled
    // one. It is at index 0 now that face 1 has left.
    Queue("RECOGNIZE 2 UNKNOWN");
    PlayAt(start);
    ASSERT_EQ(scene.Faces().size(), 1u);
    EXPECT_TRUE(scene.Faces()[0].recognized);
    EXPECT_EQ(scene.Faces()[0].identity.Type,
              static_cast<WINBIO_IDENTITY_TYPE>(WINBIO_ID_TYPE_NULL));
}

TEST_F(SceneTest, ALoopPlaysItsRoundsOnTheClockAndThenEnds) {
    AddViewer();
    Queue("SLEEP 100\nARRIVE 1\nDEPART 1\nLOOP 2");
    // The three are SLEEP, ARRIVE and DEPART; LOOP itself is not counted. LOOP 2 means two rounds
    // in all, not two repeats after the first.
    EXPECT_EQ(scene.Queued(), 3u);
    EXPECT_TRUE(scene.Projected().inView.empty());

    PlayAt(start);
    EXPECT_TRUE(TakeTold().empty());
    ASSERT_TRUE(wake.has_value());
    EXPECT_EQ(*wake, start + 100ms) << "a SLEEP holds the scene until its time";

    PlayAt(start + 100ms);
    auto told = TakeTold();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0], (Told{0, kArrive, {1}}));
    EXPECT_EQ(scene.Queued(), 3u) << "the second round is queued as the first ends";

    // The second SLEEP runs from 100ms to 200ms, so halfway through nothing is told.
    PlayAt(start + 150ms);
    EXPECT_TRUE(TakeTold().empty());
    PlayAt(start + 200ms);
    told = TakeTold();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_NE(told[0].listed, (std::vector<ULONGLONG>{1})) << "a new arrival, a new tracking id";
    EXPECT_EQ(scene.Queued(), 0u) << "nothing queued: the scene has ended";
    PlayAt(start + 1s);
    EXPECT_TRUE(TakeTold().empty());
    EXPECT_FALSE(wake.has_value());
}

TEST_F(SceneTest, ALoopThatReachesNobodyPausesBetweenRounds) {
    // LOOP without a count is endless. PlayAt holds `now` fixed until the scene is Idle, so
    // without a pause between rounds it would never return.
    Queue("SLEEP 0\nLOOP");
    PlayAt(start);
    ASSERT_TRUE(wake.has_value()) << "an endless loop of SLEEP 0 waits between rounds";
    EXPECT_GT(*wake, start);
    EXPECT_LE(*wake, start + 10ms);

    scene.Reset();
    PlayAt(start + 1s);
    EXPECT_FALSE(wake.has_value());
    EXPECT_EQ(scene.Queued(), 0u);
}

TEST_F(SceneTest, ALiveSensorsChangesPlayAtOnceWhateverTheScriptWaitsFor) {
    AddViewer();
    Queue("SLEEP 20000\nARRIVE 1\nDEPART 1\nLOOP 2");
    const auto live = [this](const std::string& line) {
        Command command = Parse(line);
        // Set before both Check and Queue. The line shares the script's projection, which has no
        // face in view at this point because LOOP was accepted.
        command.live = true;
        ASSERT_TRUE(Scene::Check(command, projection).empty()) << line;
        scene.Queue(command);
    };
    PlayAt(start);
    live("ARRIVE 7");
    PlayAt(start + 1ms);
    EXPECT_EQ(TakeTold(), (std::vector<Told>{{0, kArrive, {7}}}));
    ASSERT_TRUE(wake.has_value());
    // Still counted from `start`: the live change played at 1ms neither shortens nor restarts the
    // SLEEP.
    EXPECT_EQ(*wake, start + 20000ms) << "the script's SLEEP still holds the script";

    live("DEPART 7");
    PlayAt(start + 2ms);
    EXPECT_EQ(TakeTold(), (std::vector<Told>{{0, kDepart, {7}}}));

    PlayAt(start + 20000ms);
    EXPECT_EQ(TakeTold(), (std::vector<Told>{{0, kArrive, {1}}, {0, kDepart, {1}}}));
    PlayAt(start + 40000ms);
    // The second SLEEP runs from 20000ms to 40000ms. Had the live ARRIVE 7 and DEPART 7 joined the
    // loop, there would be four results here instead of two.
    const auto round = TakeTold();
    ASSERT_EQ(round.size(), 2u) << "the loop repeats the script's lines, not the live ones";
    EXPECT_EQ(round[0].change, kArrive);
    EXPECT_EQ(round[1].change, kDepart);
}

}  // namespace
}  // namespace zev::sim
