/*
 * Turns the face detections of each frame into arrival, feedback and departure events. Update is
 * the heart: it lets Match pair the faces already known with the new sightings, advances each
 * face's counters, and reports a change once a counter reaches its limit in options_. FaceFeedback
 * keeps no state; it only grades one sighting against the limits. What lasts between frames is
 * faces_ and nextTrack_; InView and Regions read faces_ as the last Update or Clear left it.
 */
#include "simulator/camera/camera_tracker.h"

#include <algorithm>
#include <cmath>

namespace zev::sim {

namespace {

// How much two boxes are the same face: 1 for the same centre, falling to 0 when the centres
// lie a face width apart. Overlap alone fails for a face that moves fast or changes size.
double Closeness(const FaceBox& a, const FaceBox& b) {
    const double ax = a.x + a.width / 2.0;
    const double ay = a.y + a.height / 2.0;
    const double bx = b.x + b.width / 2.0;
    const double by = b.y + b.height / 2.0;
    // The 1 keeps the division defined when both boxes have no width.
    const double size = std::max({a.width, b.width, 1});
    const double distance = std::hypot(ax - bx, ay - by) / size;
    // Boxes 100 and 80 wide with centres 20 apart give distance 0.2 and ratio 0.8, so the result
    // is 0.8 * 0.8 = 0.64.
    const double ratio = static_cast<double>(std::min(a.width, b.width)) /
                         static_cast<double>(std::max({a.width, b.width, 1}));
    // A face less than half as wide as the other counts as a different one. Match takes only
    // values above 0, so 0 rules the pair out.
    if (distance >= 1.0 || ratio < 0.5) {
        return 0.0;
    }
    return (1.0 - distance) * ratio;
}

}  // namespace

WINBIO_REJECT_DETAIL FaceFeedback(const FaceSighting& face, int frameWidth, int frameHeight,
                                  const FeedbackLimits& limits) {
    // Without a frame size there are no fractions to judge, so no flag is raised.
    if (frameWidth <= 0 || frameHeight <= 0) {
        return 0;
    }
    WINBIO_REJECT_DETAIL detail = 0;
    // With the default limits a box 64 wide in a 640 wide frame is 0.10, below 0.12, and so too
    // far. Each pair of opposite flags excludes the other, but flags of different pairs can
    // combine.
    const double width = static_cast<double>(face.box.width) / frameWidth;
    if (width < limits.minWidth) {
        detail |= WINBIO_FACE_TOO_FAR;
    } else if (width > limits.maxWidth) {
        detail |= WINBIO_FACE_TOO_NEAR;
    }
    // The centre is judged, not the box's edges: x 0 and width 100 in a 640 wide frame give 50 /
    // 640 = 0.078, which is too left by default. Left and right are the image's own sides; nothing
    // is mirrored here.
    const double cx = (face.box.x + face.box.width / 2.0) / frameWidth;
    const double cy = (face.box.y + face.box.height / 2.0) / frameHeight;
    if (cx < limits.edge) {
        detail |= WINBIO_FACE_TOO_LEFT;
    } else if (cx > 1.0 - limits.edge) {
        detail |= WINBIO_FACE_TOO_RIGHT;
    }
    if (cy < limits.edge) {
        detail |= WINBIO_FACE_TOO_HIGH;
    } else if (cy > 1.0 - limits.edge) {
        detail |= WINBIO_FACE_TOO_LOW;
    }
    if (face.brightness < limits.minBrightness) {
        detail |= WINBIO_FACE_TOO_DARK;
    } else if (face.brightness > limits.maxBrightness) {
        detail |= WINBIO_FACE_TOO_BRIGHT;
    }
    return detail;
}

// The result runs parallel to faces_, and taken must come in with one entry per sighting. The
// choice is greedy: a pairing once made is not undone for a better overall fit.
std::vector<std::optional<std::size_t>> FaceTracker::Match(const std::vector<FaceSighting>& faces,
                                                           std::vector<bool>& taken) const {
    // Each known face takes the closest sighting still free, faces in view first.
    std::vector<std::optional<std::size_t>> match(faces_.size());
    std::vector<std::size_t> order(faces_.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // Indices are sorted, not faces_, because the result must line up with faces_. Without this
    // order a mere candidate could take the sighting of a face in view and push that face towards
    // departure.
    std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
        return (faces_[a].track != 0) > (faces_[b].track != 0);
    });
    for (const std::size_t i : order) {
        double best = 0.0;
        for (std::size_t j = 0; j < faces.size(); ++j) {
            const double c = taken[j] ? 0.0 : Closeness(faces_[i].box, faces[j].box);
            // Strictly greater, so the earlier sighting wins a tie and a closeness of 0 leaves the
            // face unmatched.
            if (c > best) {
                best = c;
                match[i] = j;
            }
        }
        if (match[i]) {
            taken[*match[i]] = true;
        }
    }
    return match;
}

std::vector<TrackEvent> FaceTracker::Update(const std::vector<FaceSighting>& faces, int frameWidth,
                                            int frameHeight) {
    std::vector<TrackEvent> arrivals;
    std::vector<TrackEvent> feedback;
    std::vector<TrackEvent> departures;

    std::vector<bool> taken(faces.size(), false);
    // Must run before faces_ is replaced, as match is indexed by it. Sightings left unmarked in
    // taken become new candidates further down.
    const auto match = Match(faces, taken);

    std::vector<Candidate> kept;
    for (std::size_t i = 0; i < faces_.size(); ++i) {
        Candidate face = faces_[i];
        if (match[i]) {
            const FaceSighting& seen = faces[*match[i]];
            face.box = seen.box;
            face.hits += 1;
            face.misses = 0;
            face.seenNow = true;
            const WINBIO_REJECT_DETAIL detail =
                FaceFeedback(seen, frameWidth, frameHeight, options_.limits);
            // Counts sightings in a row with exactly the same flags; one differing flag starts
            // again at 1. A missed frame neither advances nor resets the count.
            if (detail == face.pending) {
                face.pendingFrames += 1;
            } else {
                face.pending = detail;
                face.pendingFrames = 1;
            }
        } else {
            face.misses += 1;
            face.seenNow = false;
            if (face.track == 0) {
                continue;  // a candidate must be seen in consecutive frames
            }
            // With the default of 8, a face missed for seven frames stays with its last box and
            // can still be matched; the eighth miss ends it.
            if (face.misses >= options_.departFrames) {
                departures.push_back({TrackEvent::Kind::Depart, face.track, 0});
                continue;
            }
        }
        // A candidate starts with one hit, so with the default of 3 it arrives on its third
        // consecutive sighting.
        if (face.track == 0 && face.hits >= options_.arriveFrames) {
            face.track = nextTrack_++;
            arrivals.push_back({TrackEvent::Kind::Arrive, face.track, 0});
            // Its first feedback is told at once, with the arrival.
            face.told = face.pending;
            if (face.told != 0) {
                feedback.push_back({TrackEvent::Kind::Track, face.track, face.told});
            }
        } else if (face.track != 0 && face.seenNow && face.pending != face.told &&
                   face.pendingFrames >= options_.settleFrames) {
            // Flags that flicker for fewer than settleFrames sightings are never told. A return to
            // 0 is told too, so a listener learns that the face is usable again.
            face.told = face.pending;
            feedback.push_back({TrackEvent::Kind::Track, face.track, face.told});
        }
        kept.push_back(face);
    }
    for (std::size_t j = 0; j < faces.size(); ++j) {
        if (taken[j]) {
            continue;
        }
        Candidate face;
        face.box = faces[j].box;
        face.hits = 1;
        face.seenNow = true;
        face.pending = FaceFeedback(faces[j], frameWidth, frameHeight, options_.limits);
        face.pendingFrames = 1;
        // The loop above handles only faces known before this frame, so a limit of 1 or less has
        // to be met here.
        if (options_.arriveFrames <= 1) {
            face.track = nextTrack_++;
            face.told = face.pending;
            arrivals.push_back({TrackEvent::Kind::Arrive, face.track, 0});
            if (face.told != 0) {
                feedback.push_back({TrackEvent::Kind::Track, face.track, face.told});
            }
        }
        kept.push_back(face);
    }
    faces_ = std::move(kept);

    // Appending in this order puts a new face's first feedback after its arrival.
    arrivals.insert(arrivals.end(), feedback.begin(), feedback.end());
    arrivals.insert(arrivals.end(), departures.begin(), departures.end());
    return arrivals;
}

// Candidates that never arrived vanish without an event, since nobody was told of them. nextTrack_
// is left alone, so later faces still get fresh numbers.
std::vector<TrackEvent> FaceTracker::Clear() {
    std::vector<TrackEvent> departures;
    for (const Candidate& face : faces_) {
        if (face.track != 0) {
            departures.push_back({TrackEvent::Kind::Depart, face.track, 0});
        }
    }
    faces_.clear();
    return departures;
}

std::vector<TrackedFace> FaceTracker::InView() const {
    std::vector<TrackedFace> result;
    for (const Candidate& face : faces_) {
        if (face.track != 0) {
            // pending is stale while the face is missed, hence the 0 in the last field.
            result.push_back(
                {face.track, face.box, face.told, face.seenNow, face.seenNow ? face.pending : 0});
        }
    }
    return result;
}

// Unlike InView this includes candidates without a track number, and faces missed for a few frames
// keep their last box.
std::vector<FaceBox> FaceTracker::Regions() const {
    std::vector<FaceBox> result;
    result.reserve(faces_.size());
    for (const Candidate& face : faces_) {
        result.push_back(face.box);
    }
    return result;
}

}  // namespace zev::sim
