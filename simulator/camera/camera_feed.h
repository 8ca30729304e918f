// What the camera module (zevbio_camera) hands the service: one opened camera, frame by frame,
// through its face pipeline. The module holds every OpenCV dependency, so that winbio.dll loads
// it only when a camera is set; both sides are built together and check kCameraFeedVersion.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "simulator/camera/camera_source.h"

namespace zev::sim {

// Raised whenever CameraFeed, FaceShot or the open function change.
inline constexpr unsigned kCameraFeedVersion = 1;

// The largest frame a camera may deliver; a larger one is refused before it is decoded.
inline constexpr int kMaxFrameSide = 4096;

class CameraFeed {
public:
    virtual ~CameraFeed() = default;
    CameraFeed(const CameraFeed&) = delete;
    CameraFeed& operator=(const CameraFeed&) = delete;

    // Reads the next frame and appends the scene lines it makes. false at the end of a file
    // (error empty) or when the camera fails (error names the camera and says how). Throws
    // nothing.
    virtual bool Next(std::vector<std::string>& lines, std::string& error) = 0;
    // The last frame as a capture (FacePipeline::Shot).
    [[nodiscard]] virtual std::optional<FaceShot> Shot() const = 0;
    // Every face in view departs.
    virtual std::vector<std::string> Finish() = 0;

    [[nodiscard]] virtual bool IsDevice() const noexcept = 0;
    // Frames per second a file plays at, within a range a viewer can follow.
    [[nodiscard]] virtual double FrameRate() const noexcept = 0;

protected:
    CameraFeed() = default;
};

using EnrolledFaces = std::function<std::vector<std::pair<std::string, std::string>>()>;

// The module's one export, by this name: opens the camera at `path` (a device or a file) with
// a face pipeline that recognizes `enrolled`. nullptr with *error set when it cannot be had.
// The caller deletes the feed before it unloads the module.
using OpenCameraFeedFunction = CameraFeed* (*)(unsigned version, const std::string& path,
                                               const EnrolledFaces& enrolled, std::string* error);
inline constexpr const char* kOpenCameraFeedExport = "ZevOpenCameraFeed";

}  // namespace zev::sim
