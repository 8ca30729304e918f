#include "simulator/camera_source.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <opencv2/core/utility.hpp>

#include "simulator/camera_capture.h"
#include "simulator/camera_pipeline.h"

namespace zev::sim {

namespace {

using Clock = std::chrono::steady_clock;

// How long a paused camera keeps running: a program that closes its session and opens the
// next one at once (Stop, then Recognize) keeps its faces in view.
constexpr auto kLetGoAfter = std::chrono::seconds(2);

class Camera final : public CameraSource {
public:
    Camera(std::unique_ptr<FrameSource> frames, std::unique_ptr<FacePipeline> pipeline,
           CameraHooks hooks, bool realTime)
        : path_(frames->Path()),
          frames_(std::move(frames)),
          pipeline_(std::move(pipeline)),
          hooks_(std::move(hooks)),
          realTime_(realTime && !frames_->IsDevice()) {
        thread_ = std::thread([this] { Run(); });
    }

    ~Camera() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    void Pause() override {
        std::lock_guard lock(mutex_);
        if (!paused_) {
            paused_ = true;
            letGoAt_ = Clock::now() + kLetGoAfter;
        }
        wake_.notify_all();
    }

    void Resume() override {
        std::lock_guard lock(mutex_);
        paused_ = false;
        if (idle_) {
            idle_ = false;
            ++plays_;
            wake_.notify_all();
        }
    }

private:
    // Each play opens the camera (the first one was opened by Start), reads frames until it is
    // paused, stopped or the source ends, and lets the camera go.
    void Run() {
        std::uint64_t played = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || (!paused_ && plays_ != played); });
                if (stopping_) {
                    return;
                }
                played = plays_;
            }
            std::string error;
            if (!frames_) {
                frames_ = FrameSource::Open(path_, error);
            }
            if (frames_) {
                Play(error);
            }
            {
                std::lock_guard lock(mutex_);
                idle_ = true;
            }
            Send(pipeline_->Finish());
            frames_.reset();
            if (!error.empty()) {
                std::fprintf(
                    stderr,
                    "winbio.dll (simulated): %s; the facial unit reports a device failure\n",
                    error.c_str());
                if (hooks_.failed) {
                    hooks_.failed();
                }
                return;
            }
        }
    }

    void Play(std::string& error) {
        const auto start = Clock::now();
        const double period = 1.0 / frames_->FrameRate();
        std::uint64_t index = 0;
        cv::Mat frame;
        while (Playing()) {
            if (!frames_->Read(frame, error)) {
                return;
            }
            Send(pipeline_->Process(frame));
            if (hooks_.capturing && hooks_.capturing()) {
                if (const auto shot = pipeline_->Shot()) {
                    hooks_.capture(*shot);
                }
            }
            ++index;
            if (realTime_) {
                const auto due =
                    start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(period * static_cast<double>(index)));
                std::unique_lock lock(mutex_);
                wake_.wait_until(lock, due, [this] { return stopping_; });
            }
        }
    }

    bool Playing() {
        std::lock_guard lock(mutex_);
        if (paused_ && Clock::now() >= letGoAt_) {
            idle_ = true;  // decided under the lock, so that a Resume now plays again
            return false;
        }
        return !stopping_;
    }

    void Send(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            hooks_.run(line);
        }
    }

    std::string path_;
    std::unique_ptr<FrameSource> frames_;
    std::unique_ptr<FacePipeline> pipeline_;
    CameraHooks hooks_;
    bool realTime_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool paused_ = false;
    Clock::time_point letGoAt_;  // paused: when the camera is let go
    bool idle_ = false;          // not playing: let go, or the file ended
    std::uint64_t plays_ = 1;    // how many plays were asked for
    std::thread thread_;
};

}  // namespace

bool CameraSource::Available() {
    return true;
}

std::unique_ptr<CameraSource> CameraSource::Start(const CameraSettings& settings, CameraHooks hooks,
                                                  std::string& error) {
    // One core for the camera: OpenCV's own worker threads would compete with the service.
    cv::setNumThreads(0);
    std::unique_ptr<FrameSource> frames;
    std::unique_ptr<FacePipeline> pipeline = FacePipeline::Create({}, hooks.enrolled, error);
    if (pipeline) {
        frames = FrameSource::Open(settings.path, error);
    }
    if (!frames || !pipeline) {
        return nullptr;
    }
    return std::make_unique<Camera>(std::move(frames), std::move(pipeline), std::move(hooks),
                                    settings.realTime);
}

}  // namespace zev::sim
