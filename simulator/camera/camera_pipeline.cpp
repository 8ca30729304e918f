/*
 * Turns camera frames into script lines and captures. Process makes a frame grey, detects faces in
 * it with the tracker's regions at hand, has the tracker turn the sightings into events, and then
 * compares the tracked faces with the enrolled templates. The grey frame is kept, and Shot cuts
 * its capture from it, so Shot speaks of the last frame processed. An arrival marks the loaded
 * templates as stale; they are loaded again just before the next comparison.
 */
#include "simulator/camera/camera_pipeline.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

namespace zev::sim {

namespace {

// The largest side a raw sample's face may have: a face close to the camera is scaled down.
constexpr int kMaxSampleSide = 256;

// The box is clipped to the frame first, as it may reach over the edge. A box wholly outside gives
// an image without pixels.
SampleImage SampleOfFace(const cv::Mat& grey, const FaceBox& box) {
    const cv::Rect area =
        cv::Rect(box.x, box.y, box.width, box.height) & cv::Rect(0, 0, grey.cols, grey.rows);
    SampleImage image;
    if (area.width <= 0 || area.height <= 0) {
        return image;
    }
    // A view into the grey frame, not a copy. The resize below gives face a buffer of its own, so
    // the frame keeps its pixels.
    cv::Mat face = grey(area);
    if (std::max(area.width, area.height) > kMaxSampleSide) {
        // The longer side sets one scale for both, which keeps the proportions: 512 x 400 gives
        // 0.5 and so 256 x 200.
        const double scale =
            static_cast<double>(kMaxSampleSide) / std::max(area.width, area.height);
        cv::resize(face, face, cv::Size(), scale, scale, cv::INTER_AREA);
    }
    image.width = static_cast<USHORT>(face.cols);
    image.height = static_cast<USHORT>(face.rows);
    image.pixels.reserve(static_cast<std::size_t>(face.cols) * static_cast<std::size_t>(face.rows));
    // Copied row by row, because the rows of a view do not follow one another in memory.
    for (int y = 0; y < face.rows; ++y) {
        const std::uint8_t* row = face.ptr<std::uint8_t>(y);
        image.pixels.insert(image.pixels.end(), row, row + face.cols);
    }
    return image;
}

}  // namespace

std::unique_ptr<FacePipeline> FacePipeline::Create(const PipelineOptions& options,
                                                   EnrolledSource enrolled, std::string& error) {
    // std::make_unique cannot reach the private constructor.
    std::unique_ptr<FacePipeline> pipeline(new FacePipeline());
    pipeline->detector_ = FaceDetector::Create(options.detector, error);
    if (!pipeline->detector_) {
        return nullptr;
    }
    pipeline->options_ = options;
    pipeline->tracker_ = FaceTracker(options.tracker);
    pipeline->enrolledSource_ = std::move(enrolled);
    return pipeline;
}

std::vector<std::string> FacePipeline::Process(const cv::Mat& frame) {
    std::vector<std::string> lines;
    grey_ = GreyFrame(frame);
    // Detect gets the regions as the previous frame left them; Update then moves the tracker on to
    // this frame.
    sightings_ = detector_->Detect(grey_, tracker_.Regions());
    const auto events = tracker_.Update(sightings_, grey_.cols, grey_.rows);
    // Emit goes before Recognize: a new face's ARRIVE must precede its RECOGNIZE, and the arrival
    // has to mark the templates stale before they are used.
    Emit(events, lines);
    Recognize(grey_, lines);
    return lines;
}

std::optional<FaceShot> FacePipeline::Shot() const {
    std::vector<TrackedFace> seen = tracker_.InView();
    // A face can stay in view while this frame misses it; its box then says nothing about grey_.
    std::erase_if(seen, [](const TrackedFace& face) { return !face.seenNow; });
    if (seen.empty()) {
        return std::nullopt;
    }
    FaceShot shot;
    if (seen.size() > 1) {
        shot.reject = WINBIO_FACE_AMBIGUOUS_TARGET;
    } else if (seen.front().now != 0) {
        shot.reject = seen.front().now;
    } else {
        // The histogram is made the same way as in Recognize, from the crop with evened
        // brightness, while the image keeps the brightness of the frame.
        shot.histogram = Histogram(FaceCrop(grey_, seen.front().box));
        shot.image = SampleOfFace(grey_, seen.front().box);
    }
    return shot;
}

std::vector<std::string> FacePipeline::Finish() {
    std::vector<std::string> lines;
    Emit(tracker_.Clear(), lines);
    return lines;
}

void FacePipeline::Emit(const std::vector<TrackEvent>& events, std::vector<std::string>& lines) {
    for (const TrackEvent& e : events) {
        const std::string track = std::to_string(e.track);
        switch (e.kind) {
            case TrackEvent::Kind::Arrive:
                lines.push_back("ARRIVE " + track);
                enrolledFresh_ = false;  // a new face: what is enrolled now counts
                break;
            case TrackEvent::Kind::Track:
                lines.push_back("TRACK " + track + " " + std::to_string(e.detail));
                break;
            case TrackEvent::Kind::Depart:
                lines.push_back("DEPART " + track);
                // Drops the attempts and the verdict, so that the map does not grow with faces
                // that have left.
                recognition_.erase(e.track);
                break;
        }
    }
}

// Gives a tracked face one verdict: the first match, or UNKNOWN once recognizeAttempts comparisons
// found none. With 10 attempts, the tenth failed comparison writes UNKNOWN.
void FacePipeline::Recognize(const cv::Mat& grey, std::vector<std::string>& lines) {
    // Position and size do not spoil a crop; distance and light do.
    constexpr WINBIO_REJECT_DETAIL kUnusable =
        WINBIO_FACE_TOO_FAR | WINBIO_FACE_TOO_DARK | WINBIO_FACE_TOO_BRIGHT;
    for (const TrackedFace& face : tracker_.InView()) {
        Recognition& state = recognition_[face.track];
        // Frames skipped here do not count as attempts, so a face that is too dark for a while is
        // not called unknown for it.
        if (state.done || !face.seenNow || (face.detail & kUnusable) != 0) {
            continue;
        }
        if (!enrolledFresh_) {
            LoadEnrolled();
        }
        const Match match =
            BestMatch(Histogram(FaceCrop(grey, face.box)), enrolled_, options_.matchThreshold);
        ++state.attempts;
        if (match.index) {
            state.done = true;
            lines.push_back("RECOGNIZE " + std::to_string(face.track) + " " +
                            enrolled_[*match.index].who);
        } else if (state.attempts >= options_.recognizeAttempts) {
            // UNKNOWN is final for this track too: templates enrolled later are not tried on it.
            state.done = true;
            lines.push_back("RECOGNIZE " + std::to_string(face.track) + " UNKNOWN");
        }
    }
}

void FacePipeline::LoadEnrolled() {
    // Set even when there is no source, so that the next try waits for another arrival.
    enrolledFresh_ = true;
    enrolled_.clear();
    if (!enrolledSource_) {
        return;
    }
    for (const auto& [who, text] : enrolledSource_()) {
        // A template that cannot be decoded is left out, and the others still count.
        if (auto face = DecodeTemplate(text)) {
            enrolled_.push_back({who, *std::move(face)});
        }
    }
}

}  // namespace zev::sim
