// The camera module (zevbio_camera): frames from OpenCV's video input through the face
// pipeline, behind the one export that winbio.dll looks up when a camera is set.
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>

#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>

#include <zevBiometrics/platform/environment.h>
#include "simulator/camera/camera_capture.h"
#include "simulator/camera/camera_feed.h"
#include "simulator/camera/camera_pipeline.h"

#ifdef ZEV_CAMERA_QUIET_FFMPEG
extern "C" {
#include <libavutil/log.h>
}
#endif

namespace zev::sim {

namespace {

// OpenCV's and FFmpeg's own messages (a damaged clip prints two) stay off standard error
// unless their own variables ask for them.
void QuietLibraries() {
    if (!platform::EnvironmentValue("OPENCV_LOG_LEVEL")) {
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    }
}

void QuietFfmpeg() {
#ifdef ZEV_CAMERA_QUIET_FFMPEG
    // OpenCV sets FFmpeg's level when it first opens a file, so this follows that open.
    static std::once_flag once;
    std::call_once(once, [] {
        if (!platform::EnvironmentValue("OPENCV_FFMPEG_DEBUG") &&
            !platform::EnvironmentValue("OPENCV_FFMPEG_LOGLEVEL")) {
            av_log_set_level(AV_LOG_QUIET);
        }
    });
#endif
}

class Feed final : public CameraFeed {
public:
    Feed(std::unique_ptr<FrameSource> frames, std::unique_ptr<FacePipeline> pipeline)
        : frames_(std::move(frames)), pipeline_(std::move(pipeline)) {}

    bool Next(std::vector<std::string>& lines, std::string& error) override {
        try {
            if (!frames_->Read(frame_, error)) {
                return false;
            }
            for (std::string& line : pipeline_->Process(frame_)) {
                lines.push_back(std::move(line));
            }
            return true;
        } catch (const std::exception& e) {
            error = Failure(e);
        } catch (...) {
            error = "the camera '" + frames_->Path() + "' failed";
        }
        return false;
    }

    [[nodiscard]] std::optional<FaceShot> Shot() const override { return pipeline_->Shot(); }

    std::vector<std::string> Finish() override { return pipeline_->Finish(); }

    [[nodiscard]] bool IsDevice() const noexcept override { return frames_->IsDevice(); }
    [[nodiscard]] double FrameRate() const noexcept override { return frames_->FrameRate(); }

private:
    [[nodiscard]] std::string Failure(const std::exception& e) const {
        std::string how = e.what();
        if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
            how = "out of memory";
        } else if (const auto* cv = dynamic_cast<const cv::Exception*>(&e)) {
            how = cv->err;  // without OpenCV's file and line
        }
        return "the camera '" + frames_->Path() + "' failed: " + how;
    }

    std::unique_ptr<FrameSource> frames_;
    std::unique_ptr<FacePipeline> pipeline_;
    cv::Mat frame_;
};

CameraFeed* Open(const std::string& path, const EnrolledFaces& enrolled, std::string& error) {
    QuietLibraries();
    // One core for the camera: OpenCV's own worker threads would compete with the service.
    cv::setNumThreads(0);
    std::unique_ptr<FacePipeline> pipeline = FacePipeline::Create({}, enrolled, error);
    if (!pipeline) {
        return nullptr;
    }
    std::unique_ptr<FrameSource> frames = FrameSource::Open(path, error);
    QuietFfmpeg();
    if (!frames) {
        return nullptr;
    }
    return new Feed(std::move(frames), std::move(pipeline));
}

}  // namespace

}  // namespace zev::sim

extern "C" __attribute__((visibility("default"))) zev::sim::CameraFeed* ZevOpenCameraFeed(
    unsigned version, const std::string& path, const zev::sim::EnrolledFaces& enrolled,
    std::string* error) {
    static_assert(std::is_same_v<decltype(&ZevOpenCameraFeed), zev::sim::OpenCameraFeedFunction>);
    if (version != zev::sim::kCameraFeedVersion) {
        *error = "the camera module zevbio_camera does not match this winbio.dll (version " +
                 std::to_string(version) + " asked, " +
                 std::to_string(zev::sim::kCameraFeedVersion) + " built)";
        return nullptr;
    }
    try {
        return zev::sim::Open(path, enrolled, *error);
    } catch (const std::bad_alloc&) {
        *error = "the camera '" + path + "' cannot be opened: out of memory";
    } catch (const cv::Exception& e) {
        *error = "the camera '" + path + "' cannot be opened: " + e.err;
    } catch (const std::exception& e) {
        *error = "the camera '" + path + "' cannot be opened: " + e.what();
    }
    return nullptr;
}
