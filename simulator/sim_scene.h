// The scene the facial sensor sees, fed by sensor-script commands: what is queued, what a
// LOOP repeats, the faces in view with their tracking ids, and the presence rules that say
// which monitor is told of which change. It runs no thread and takes no lock: the service
// drives it under its own lock, and the tests drive it directly with a clock of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>
#include "simulator/sim_script.h"

namespace zev::sim {

// A face in view of the facial unit.
struct Face {
    std::uint64_t label = 0;  // the script's track number
    ULONGLONG trackingId = 0;
    bool recognized = false;
    WINBIO_IDENTITY identity{};
    WINBIO_REJECT_DETAIL detail = 0;
};

// What the queued scene will have done once it has run: which faces are in view.
struct Projection {
    std::map<std::uint64_t, bool> inView;  // label -> recognized
};

// A presence monitor as the scene sees it.
struct Viewer {
    std::set<ULONGLONG>* shownFaces = nullptr;  // the faces in view it was shown arriving
    bool room = true;                           // its routine is below the backlog
};

// One presence result for the viewer at index `viewer`, with the faces it lists.
struct PresencePost {
    std::size_t viewer = 0;
    WINBIO_PRESENCE_CHANGE change = WINBIO_PRESENCE_CHANGE_TYPE_UNKNOWN;
    std::vector<Face> listed;
};

class Scene {
public:
    using Clock = std::chrono::steady_clock;
    // Whom a RECOGNIZE names: the identity when it is enrolled, else a null identity.
    using Recognizer = std::function<WINBIO_IDENTITY(const SimIdentity&)>;

    // --- the script side -------------------------------------------------------------------
    // Checks a command against where the queued scene leaves the faces and moves `projection`
    // on; an error text, or empty. Commands that do not concern the faces pass.
    [[nodiscard]] static std::string Check(const Command& command, Projection& projection);
    [[nodiscard]] const Projection& Projected() const { return projection_; }
    // A scene command other than DEMO: queued, or for LOOP, what was queued made the loop. A
    // live change (a camera's) plays next whatever the script waits for, and no LOOP repeats it.
    void Queue(const Command& command);
    // The demo scene, looping for ever.
    void QueueDemo();
    // Nothing queued, no loop, no face in view; tracking ids and the dropped count go on.
    void Reset();
    [[nodiscard]] std::size_t Queued() const { return queue_.size() + live_.size(); }
    [[nodiscard]] std::uint64_t Dropped() const { return droppedChanges_; }
    [[nodiscard]] const std::vector<Face>& Faces() const { return faces_; }

    // --- the playing side ------------------------------------------------------------------
    enum class Turn {
        Idle,     // nothing to play before wakeAt (or before the next command when unset)
        Stepped,  // a SLEEP ended; the step is done
        Due,      // Head() waits for the service
    };
    Turn Advance(Clock::time_point now, std::optional<Clock::time_point>& wakeAt);
    [[nodiscard]] const Command& Head() const {
        return live_.empty() ? queue_.front() : live_.front();
    }
    // Removes the head and hands it over.
    Command Take();
    // Ends a step: the next round is queued at once, so that nothing queued means the scene
    // has ended.
    void EndStep(Clock::time_point now);
    // The round that plays reached somebody.
    void MarkBusy() { roundBusy_ = true; }
    // Plays a presence change (ARRIVE, TRACK, RECOGNIZE, DEPART, UPDATE_ALL, UNKNOWN) to the
    // viewers and says, in order, what each of them is to be told.
    std::vector<PresencePost> Present(const Command& command, std::vector<Viewer>& viewers,
                                      const Recognizer& recognize);
    // Shows viewers that start now the faces in view, as they are: each face's arrival, and
    // its recognition when it was recognized.
    std::vector<PresencePost> Greet(std::vector<Viewer>& viewers) const;

private:
    struct Change {
        WINBIO_PRESENCE_CHANGE type = WINBIO_PRESENCE_CHANGE_TYPE_UNKNOWN;
        const Face* concerned = nullptr;
    };

    bool StartRound(Clock::time_point now);
    void Project(const Command& command);
    void CatchUp(std::vector<Viewer>& viewers, std::optional<std::uint64_t> except,
                 std::vector<PresencePost>& posts) const;
    std::optional<Change> ChangeFaces(const Command& command, const Recognizer& recognize,
                                      std::optional<Face>& departed);
    void Tell(std::vector<Viewer>& viewers, const Command& command, const Change& change,
              std::vector<PresencePost>& posts);
    [[nodiscard]] std::vector<Face> Listing(const Viewer& viewer, const Face* first,
                                            const std::vector<std::uint64_t>& named) const;

    std::deque<Command> queue_;
    std::deque<Command> live_;       // a live sensor's changes, played before the script's queue
    bool tookLive_ = false;          // the last Take was a live change: no step of the script
    std::vector<Command> program_;   // scene commands since the last LOOP, RESET or DEMO
    std::vector<Command> loopBody_;  // what a LOOP repeats
    bool looping_ = false;
    bool loopForever_ = false;
    std::uint32_t refillsLeft_ = 0;
    Projection projection_;
    std::vector<Face> faces_;
    TrackingIds trackingIds_;
    std::uint64_t droppedChanges_ = 0;
    std::optional<Clock::time_point> sleepUntil_;
    bool roundBusy_ = false;  // the loop round that plays took time or reached somebody
    std::optional<Clock::time_point> roundPauseUntil_;
};

}  // namespace zev::sim
