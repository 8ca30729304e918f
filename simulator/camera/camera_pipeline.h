// One camera frame in, the presence changes it makes out, as sensor-script lines: detection,
// tracking and recognition of the faces in view. The camera source runs it on its frames;
// the benchmark on the test clips.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "simulator/camera/camera_detector.h"
#include "simulator/camera/camera_recognizer.h"
#include "simulator/camera/camera_source.h"
#include "simulator/camera/camera_tracker.h"

namespace zev::sim {

struct PipelineOptions {
    DetectorOptions detector;
    TrackerOptions tracker;
    double matchThreshold = kDefaultMatchThreshold;
    int recognizeAttempts = 10;  // usable frames compared before a face counts as unknown
};

class FacePipeline {
public:
    // enrolled: the templates to recognize (who, template text), asked for again when a new
    // face arrives. nullptr with error set when no face cascade can be loaded.
    using EnrolledSource = std::function<std::vector<std::pair<std::string, std::string>>()>;
    static std::unique_ptr<FacePipeline> Create(const PipelineOptions& options,
                                                EnrolledSource enrolled, std::string& error);

    // The script lines for the changes this frame shows, in order.
    std::vector<std::string> Process(const cv::Mat& frame);
    // Every face in view departs.
    std::vector<std::string> Finish();

    // The last frame as a capture: nullopt when no face in view was found in it; a reject
    // for more than one face or a face out of place, too far, near, dark or bright.
    [[nodiscard]] std::optional<FaceShot> Shot() const;

    // What the last frame showed.
    [[nodiscard]] const std::vector<FaceSighting>& LastSightings() const noexcept {
        return sightings_;
    }

private:
    FacePipeline() = default;
    void Emit(const std::vector<TrackEvent>& events, std::vector<std::string>& lines);
    void Recognize(const cv::Mat& grey, std::vector<std::string>& lines);
    void LoadEnrolled();

    struct Recognition {
        int attempts = 0;
        bool done = false;
    };

    PipelineOptions options_;
    std::unique_ptr<FaceDetector> detector_;
    FaceTracker tracker_;
    EnrolledSource enrolledSource_;
    std::vector<Enrolled> enrolled_;
    bool enrolledFresh_ = false;
    std::map<std::uint64_t, Recognition> recognition_;
    std::vector<FaceSighting> sightings_;
    cv::Mat grey_;  // the last frame
};

}  // namespace zev::sim
