// Finding faces in camera frames: OpenCV's cascade classifier on a downscaled copy of the
// frame, looking only around the faces already followed in most frames and over the whole
// frame now and then, so that detection keeps up with the camera on one core.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "simulator/camera/camera_tracker.h"

namespace zev::sim {

struct DetectorOptions {
    std::string cascade;    // empty: the LBP frontal face cascade of opencv-data
    int detectWidth = 320;  // frames are scaled down to this width for detection
    int minFace = 20;       // smallest face, in pixels of the scaled frame
    double scaleStep = 1.1;
    int neighbours = 2;
    bool equalize = false;  // even out the frame's brightness first (worse on the test clip)
    int fullScanEvery = 4;  // with faces followed: frames between two scans of the whole frame
};

// The cascades that opencv-data installs, the LBP one first.
[[nodiscard]] std::vector<std::string> DefaultCascadePaths();

class FaceDetector {
public:
    // nullptr with error set when no cascade can be loaded.
    static std::unique_ptr<FaceDetector> Create(const DetectorOptions& options, std::string& error);
    ~FaceDetector();
    FaceDetector(const FaceDetector&) = delete;
    FaceDetector& operator=(const FaceDetector&) = delete;

    // The faces of one grey frame, in its own pixels. regions: where faces were last seen;
    // with none, or on every fullScanEvery-th frame, the whole frame is searched.
    std::vector<FaceSighting> Detect(const cv::Mat& grey, const std::vector<FaceBox>& regions);
    // The whole frame, every time (enrollment and still images).
    std::vector<FaceSighting> DetectAll(const cv::Mat& grey);

    [[nodiscard]] const std::string& CascadePath() const noexcept { return path_; }

private:
    FaceDetector() = default;
    std::vector<FaceSighting> Scan(const cv::Mat& grey, const std::vector<FaceBox>* regions);

    struct Impl;
    std::unique_ptr<Impl> impl_;
    DetectorOptions options_;
    std::string path_;
    unsigned frame_ = 0;
};

// The grey picture of a frame as the detector and recognizer take it.
[[nodiscard]] cv::Mat GreyFrame(const cv::Mat& frame);

}  // namespace zev::sim
