#include "simulator/sim_scene.h"

#include <algorithm>
#include <utility>

namespace zev::sim {

namespace {

// The pause after a loop round that took no time and reached nobody.
constexpr auto kIdleRound = std::chrono::milliseconds(1);

// The scene played when no script is named: a face arrives, is told it is too far, is
// recognized as the process user and leaves, every few seconds.
constexpr const char* kDemoScene =
    "SLEEP 1500\n"
    "ARRIVE 1\n"
    "SLEEP 800\n"
    "TRACK 1 FACE_TOO_FAR\n"
    "SLEEP 800\n"
    "RECOGNIZE 1 SELF\n"
    "SLEEP 1500\n"
    "DEPART 1\n";

std::string NotInView(std::uint64_t track) {
    return "track " + std::to_string(track) + " is not in view (ARRIVE " + std::to_string(track) +
           " first)";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The script side
// ---------------------------------------------------------------------------------------------

std::string Scene::Check(const Command& command, Projection& projection) {
    auto inView = [&](std::uint64_t track) { return projection.inView.count(track) != 0; };
    switch (command.kind) {
        case CommandKind::Arrive:
            if (inView(command.track)) {
                return "track " + std::to_string(command.track) + " is already in view";
            }
            projection.inView[command.track] = false;
            break;
        case CommandKind::Track:
        case CommandKind::Depart:
            if (!inView(command.track)) {
                return NotInView(command.track);
            }
            if (command.kind == CommandKind::Depart) {
                projection.inView.erase(command.track);
            }
            break;
        case CommandKind::Recognize:
            if (!inView(command.track)) {
                return NotInView(command.track);
            }
            if (projection.inView[command.track]) {
                return "track " + std::to_string(command.track) + " was already recognized";
            }
            projection.inView[command.track] = true;
            break;
        case CommandKind::UpdateAll:
            for (const auto track : command.tracks) {
                if (!inView(track)) {
                    return NotInView(track);
                }
            }
            break;
        case CommandKind::Loop:
            if (!projection.inView.empty()) {
                return "LOOP with track " + std::to_string(projection.inView.begin()->first) +
                       " still in view: DEPART every face first";
            }
            break;
        case CommandKind::Demo:
        case CommandKind::Reset:
            projection.inView.clear();
            break;
        default:
            break;
    }
    return {};
}

void Scene::Queue(const Command& command) {
    if (command.kind == CommandKind::Loop) {
        // LOOP n plays what was queued since the last LOOP n times in all.
        loopBody_ = std::move(program_);
        program_.clear();
        loopForever_ = command.count == 0;
        refillsLeft_ = loopForever_ ? 0 : command.count - 1;
        looping_ = !loopBody_.empty() && (loopForever_ || refillsLeft_ > 0);
        return;
    }
    if (command.live) {
        live_.push_back(command);
    } else {
        queue_.push_back(command);
        program_.push_back(command);
    }
    Project(command);
}

void Scene::QueueDemo() {
    for (const auto line : SplitLines(kDemoScene)) {
        auto parsed = ParseLine(line);
        if (parsed.command) {
            queue_.push_back(*parsed.command);
            program_.push_back(*parsed.command);
        }
    }
    loopBody_ = std::move(program_);
    program_.clear();
    looping_ = true;
    loopForever_ = true;
    refillsLeft_ = 0;
}

void Scene::Reset() {
    queue_.clear();
    live_.clear();
    program_.clear();
    loopBody_.clear();
    looping_ = false;
    loopForever_ = false;
    refillsLeft_ = 0;
    projection_ = Projection{};
    faces_.clear();
    sleepUntil_.reset();
    roundBusy_ = false;
    roundPauseUntil_.reset();
}

void Scene::Project(const Command& command) {
    switch (command.kind) {
        case CommandKind::Arrive:
            projection_.inView[command.track] = false;
            break;
        case CommandKind::Recognize:
            projection_.inView[command.track] = true;
            break;
        case CommandKind::Depart:
            projection_.inView.erase(command.track);
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------------------------------------
// The playing side
// ---------------------------------------------------------------------------------------------

Scene::Turn Scene::Advance(Clock::time_point now, std::optional<Clock::time_point>& wakeAt) {
    if (!live_.empty()) {
        return Turn::Due;
    }
    if (roundPauseUntil_) {
        if (now < *roundPauseUntil_) {
            wakeAt = roundPauseUntil_;
            return Turn::Idle;
        }
        roundPauseUntil_.reset();
    }
    if (queue_.empty()) {
        if (!StartRound(now)) {
            return Turn::Idle;
        }
        if (roundPauseUntil_) {
            wakeAt = roundPauseUntil_;
            return Turn::Idle;
        }
    }
    const Command& head = queue_.front();
    if (head.kind != CommandKind::Sleep) {
        return Turn::Due;
    }
    if (!sleepUntil_) {
        sleepUntil_ = now + std::chrono::milliseconds(head.milliseconds);
    }
    if (now < *sleepUntil_) {
        wakeAt = sleepUntil_;
        return Turn::Idle;
    }
    roundBusy_ = roundBusy_ || head.milliseconds > 0;
    sleepUntil_.reset();
    queue_.pop_front();
    EndStep(now);
    return Turn::Stepped;
}

Command Scene::Take() {
    std::deque<Command>& from = live_.empty() ? queue_ : live_;
    tookLive_ = &from == &live_;
    Command head = std::move(from.front());
    from.pop_front();
    return head;
}

void Scene::EndStep(Clock::time_point now) {
    if (!std::exchange(tookLive_, false) && queue_.empty()) {
        StartRound(now);
    }
}

bool Scene::StartRound(Clock::time_point now) {
    if (!looping_ || loopBody_.empty()) {
        return false;
    }
    if (!loopForever_ && --refillsLeft_ == 0) {
        looping_ = false;
    }
    queue_.assign(loopBody_.begin(), loopBody_.end());
    for (const auto& command : loopBody_) {
        Project(command);
    }
    // A round that took no time and reached nobody (a loop of SLEEP 0, or of changes that
    // every monitor dropped) is followed by a short pause, so that such a loop never spins.
    if (!roundBusy_) {
        roundPauseUntil_ = now + kIdleRound;
    }
    roundBusy_ = false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// The presence rules
// ---------------------------------------------------------------------------------------------

std::vector<PresencePost> Scene::Present(const Command& command, std::vector<Viewer>& viewers,
                                         const Recognizer& recognize) {
    // A viewer whose routine has the backlog's worth of results still to take has no room: it
    // is left only what keeps its view whole, the RECOGNIZE and the DEPART of a face it was
    // shown arriving. A viewer with room is first shown every face in view that it has not
    // seen arrive (it started late, or lagged when the face arrived), as the face was.
    std::vector<PresencePost> posts;
    CatchUp(viewers,
            command.kind == CommandKind::Depart ? std::optional<std::uint64_t>(command.track)
                                                : std::nullopt,
            posts);
    std::optional<Face> departed;
    const auto change = ChangeFaces(command, recognize, departed);
    if (change) {
        Tell(viewers, command, *change, posts);
    }
    return posts;
}

std::vector<PresencePost> Scene::Greet(std::vector<Viewer>& viewers) const {
    std::vector<PresencePost> posts;
    CatchUp(viewers, std::nullopt, posts);
    return posts;
}

void Scene::CatchUp(std::vector<Viewer>& viewers, std::optional<std::uint64_t> except,
                    std::vector<PresencePost>& posts) const {
    // A face that departs now is not shown: it would arrive and leave at once.
    for (std::size_t i = 0; i < viewers.size(); ++i) {
        Viewer& viewer = viewers[i];
        if (!viewer.room) {
            continue;
        }
        for (const Face& face : faces_) {
            if (face.label == except || viewer.shownFaces->count(face.trackingId) != 0) {
                continue;
            }
            viewer.shownFaces->insert(face.trackingId);
            posts.push_back({i, WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE, Listing(viewer, &face, {})});
            if (face.recognized) {
                posts.push_back(
                    {i, WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE, Listing(viewer, &face, {})});
            }
        }
    }
}

std::optional<Scene::Change> Scene::ChangeFaces(const Command& command, const Recognizer& recognize,
                                                std::optional<Face>& departed) {
    const auto found = std::find_if(faces_.begin(), faces_.end(),
                                    [&](const Face& face) { return face.label == command.track; });
    switch (command.kind) {
        case CommandKind::Arrive: {
            Face face;
            face.label = command.track;
            // A script's track number is the tracking id the first time it appears; later
            // arrivals under the same number (a looping scene) get ids never used before.
            face.trackingId = trackingIds_.Issue(command.track);
            faces_.push_back(face);
            return Change{WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE, &faces_.back()};
        }
        case CommandKind::Track:
            if (found == faces_.end()) {
                return std::nullopt;
            }
            found->detail = command.detail;
            return Change{WINBIO_PRESENCE_CHANGE_TYPE_TRACK, &*found};
        case CommandKind::Recognize:
            if (found == faces_.end()) {
                return std::nullopt;
            }
            found->recognized = true;
            found->identity = recognize(command.identity);
            return Change{WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE, &*found};
        case CommandKind::Depart:
            if (found == faces_.end()) {
                return std::nullopt;
            }
            departed = *found;
            faces_.erase(found);
            return Change{WINBIO_PRESENCE_CHANGE_TYPE_DEPART, &*departed};
        case CommandKind::UpdateAll:
            return Change{WINBIO_PRESENCE_CHANGE_TYPE_UPDATE_ALL, nullptr};
        default:
            return Change{};
    }
}

void Scene::Tell(std::vector<Viewer>& viewers, const Command& command, const Change& change,
                 std::vector<PresencePost>& posts) {
    const Face* concerned = change.concerned;
    for (std::size_t i = 0; i < viewers.size(); ++i) {
        Viewer& viewer = viewers[i];
        const bool shown =
            concerned != nullptr && viewer.shownFaces->count(concerned->trackingId) != 0;
        bool post = viewer.room;
        switch (change.type) {
            case WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE:
                if (post) {
                    viewer.shownFaces->insert(concerned->trackingId);
                }
                break;
            case WINBIO_PRESENCE_CHANGE_TYPE_TRACK:
                post = post && shown;
                break;
            case WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE:
            case WINBIO_PRESENCE_CHANGE_TYPE_DEPART:
                post = shown;  // at most once per face: never dropped
                break;
            default:
                break;
        }
        if (!post) {
            ++droppedChanges_;
            continue;
        }
        if (command.kind == CommandKind::PresenceUnknown) {
            posts.push_back({i, change.type, {}});  // concerns no face
        } else {
            posts.push_back({i, change.type, Listing(viewer, concerned, command.tracks)});
        }
        roundBusy_ = true;
        if (change.type == WINBIO_PRESENCE_CHANGE_TYPE_DEPART) {
            viewer.shownFaces->erase(concerned->trackingId);
        }
    }
}

std::vector<Face> Scene::Listing(const Viewer& viewer, const Face* first,
                                 const std::vector<std::uint64_t>& named) const {
    // The face concerned first (UPDATE_ALL: the faces named), then the others in view; only
    // faces whose arrival this viewer was shown.
    std::vector<const Face*> listed;
    auto add = [&](const Face& face) {
        if (viewer.shownFaces->count(face.trackingId) != 0 &&
            std::find(listed.begin(), listed.end(), &face) == listed.end()) {
            listed.push_back(&face);
        }
    };
    if (first != nullptr) {
        add(*first);
    }
    for (const auto label : named) {
        for (const auto& face : faces_) {
            if (face.label == label) {
                add(face);
            }
        }
    }
    for (const auto& face : faces_) {
        add(face);
    }
    std::vector<Face> faces;
    faces.reserve(listed.size());
    for (const Face* face : listed) {
        faces.push_back(*face);
    }
    return faces;
}

}  // namespace zev::sim
