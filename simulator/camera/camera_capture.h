// Frames from a camera (a V4L2 device such as /dev/video0) or a video file, through OpenCV's
// video input. A file plays at its own frame rate; a device at whatever rate it delivers. No
// frame may be larger than kMaxFrameSide a side, and each is scaled down to a working size.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

namespace zev::sim {

class FrameSource {
public:
    // nullptr with error telling why (no such file or device, not allowed, busy, not a video,
    // frames too large: a picture's size is read from its header before it is decoded).
    static std::unique_ptr<FrameSource> Open(const std::string& path, std::string& error);
    ~FrameSource();
    FrameSource(const FrameSource&) = delete;
    FrameSource& operator=(const FrameSource&) = delete;

    // The next frame; false at the end of a file (error empty) or when the device fails
    // (error says how). A device that delivers nothing for noFrameLimit fails.
    bool Read(cv::Mat& frame, std::string& error);

    [[nodiscard]] bool IsDevice() const noexcept { return device_; }
    // Frames per second a file plays at (25 where the file does not say), from 1 to 120.
    [[nodiscard]] double FrameRate() const noexcept { return fps_; }
    [[nodiscard]] const std::string& Path() const noexcept { return path_; }

private:
    FrameSource() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string path_;
    bool device_ = false;
    double fps_ = 25.0;
};

}  // namespace zev::sim
