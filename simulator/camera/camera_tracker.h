// Faces followed from frame to frame: which detections are the same face, when a face counts
// as arrived or departed, and the feedback the framework defines for where a face sits in the
// frame. Pure logic over rectangles, so that it runs and is tested without a camera.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>

namespace zev::sim {

struct FaceBox {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const FaceBox&) const = default;
};

struct FaceSighting {
    FaceBox box;
    double brightness = 128.0;  // mean grey level of the face region, 0..255
};

// Where a usable face sits: widths and positions as fractions of the frame, brightness as
// grey levels. A face outside them gets the matching WINBIO_FACE_* feedback.
struct FeedbackLimits {
    double minWidth = 0.12;  // narrower: too far
    double maxWidth = 0.60;  // wider: too near
    double edge = 0.15;      // centre closer than this to a side: too left/right/high/low
    double minBrightness = 45.0;
    double maxBrightness = 215.0;
};

// The WINBIO_FACE_* flags for one face in a frame of this size; 0 for a usable face.
[[nodiscard]] WINBIO_REJECT_DETAIL FaceFeedback(const FaceSighting& face, int frameWidth,
                                                int frameHeight, const FeedbackLimits& limits = {});

struct TrackerOptions {
    int arriveFrames = 3;  // consecutive frames with the face before it arrives
    int departFrames = 8;  // consecutive frames without it before it departs
    int settleFrames = 3;  // frames a new feedback must hold before it is told
    FeedbackLimits limits;
};

// One change the tracker found in a frame, in the order it happened.
struct TrackEvent {
    enum class Kind { Arrive, Track, Depart };
    Kind kind = Kind::Arrive;
    std::uint64_t track = 0;
    WINBIO_REJECT_DETAIL detail = 0;  // Track: the feedback now
    bool operator==(const TrackEvent&) const = default;
};

// A face in view (arrived, not departed) as the last frame showed it.
struct TrackedFace {
    std::uint64_t track = 0;
    FaceBox box;
    WINBIO_REJECT_DETAIL detail = 0;  // the feedback told
    bool seenNow = false;             // detected in the last frame
    WINBIO_REJECT_DETAIL now = 0;     // seenNow: its feedback in that frame
};

class FaceTracker {
public:
    explicit FaceTracker(TrackerOptions options = {}) : options_(options) {}

    // The faces detected in one frame; returns the changes, arrivals before feedback before
    // departures. Track numbers start at 1 and are never reused.
    std::vector<TrackEvent> Update(const std::vector<FaceSighting>& faces, int frameWidth,
                                   int frameHeight);
    // Every face in view departs (the source ended).
    std::vector<TrackEvent> Clear();

    [[nodiscard]] std::vector<TrackedFace> InView() const;
    // Where faces were last seen (in view or about to arrive): where to look next.
    [[nodiscard]] std::vector<FaceBox> Regions() const;

private:
    struct Candidate {
        std::uint64_t track = 0;  // 0 until it arrives
        FaceBox box;
        int hits = 0;
        int misses = 0;
        WINBIO_REJECT_DETAIL told = 0;     // the feedback last told
        WINBIO_REJECT_DETAIL pending = 0;  // the feedback seen lately
        int pendingFrames = 0;
        bool seenNow = false;
    };

    // For each known face, the sighting it takes (marked in taken), if any.
    std::vector<std::optional<std::size_t>> Match(const std::vector<FaceSighting>& faces,
                                                  std::vector<bool>& taken) const;

    TrackerOptions options_;
    std::vector<Candidate> faces_;
    std::uint64_t nextTrack_ = 1;
};

}  // namespace zev::sim
