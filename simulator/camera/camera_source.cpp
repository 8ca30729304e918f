// The camera's thread: it loads the camera module (zevbio_camera) and opens the camera, plays
// its frames as live scene lines and serves captures, away from the service's lock. Whatever
// goes wrong on it ends the camera as a device failure, never the process.
#include "simulator/camera/camera_source.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include <zevBiometrics/platform/module_loader.h>
#include "simulator/camera/camera_feed.h"

namespace zev::sim {

namespace {

using Clock = std::chrono::steady_clock;

// How long a paused camera keeps running: a program that closes its session and opens the
// next one at once (Stop, then Recognize) keeps its faces in view.
constexpr auto kLetGoAfter = std::chrono::seconds(2);

constexpr const char* kModuleName = "zevbio_camera.so";

// Stands for this library when asking where it lies: the module lies beside it.
const char kHere = 0;

// The camera module's open function, loaded once: OpenCV's libraries stay loaded with it
// until the process ends, as their own threads and handlers may outlive a camera.
OpenCameraFeedFunction LoadModule(std::string& error) {
    static std::mutex mutex;
    static OpenCameraFeedFunction open = nullptr;
    std::lock_guard lock(mutex);
    if (open != nullptr) {
        return open;
    }
    const std::string folder = platform::ModuleFolderOf(&kHere);
    const std::string path = folder.empty() ? kModuleName : folder + "/" + kModuleName;
    platform::Module module = platform::Module::Load(path);
    if (!module.Loaded()) {
        error =
            "the camera module '" + path + "' cannot be loaded: " + platform::Module::LastError();
        return nullptr;
    }
    open = reinterpret_cast<OpenCameraFeedFunction>(module.Symbol(kOpenCameraFeedExport));
    if (open == nullptr) {
        error = "the camera module '" + path + "' is broken: it has no " + kOpenCameraFeedExport;
        return nullptr;
    }
    module.KeepLoaded();
    return open;
}

class Camera final : public CameraSource {
public:
    Camera(std::string path, CameraHooks hooks, bool realTime)
        : path_(std::move(path)), hooks_(std::move(hooks)), realTime_(realTime) {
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
    void Run() {
        for (;;) {
            std::string error;
            try {
                if (Plays(error)) {
                    return;
                }
            } catch (const std::bad_alloc&) {
                error = "the camera '" + path_ + "' failed: out of memory";
            } catch (const std::exception& e) {
                error = "the camera '" + path_ + "' failed: " + e.what();
            }
            feed_.reset();
            // Told once until the camera works again, however often it is tried meanwhile.
            if (!failing_) {
                std::fprintf(stderr,
                             "winbio.dll (simulated): %s; the facial unit reports a device "
                             "failure until the camera works again\n",
                             error.c_str());
            }
            bool stopping = false;
            {
                // Tried again at the next Resume: at the next operation that needs it.
                std::lock_guard lock(mutex_);
                failing_ = true;
                idle_ = true;
                stopping = stopping_;
            }
            if (hooks_.failed) {
                hooks_.failed();
            }
            if (stopping) {
                return;
            }
        }
    }

    // Each play opens the camera, reads frames until it is paused, stopped or the source
    // ends, and lets the camera go. true when stopped; false when the camera failed (error
    // set).
    bool Plays(std::string& error) {
        for (;;) {
            bool retry = false;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || (!paused_ && plays_ != played_); });
                if (stopping_) {
                    return true;
                }
                played_ = plays_;
                retry = failing_ && !retryTold_;
                retryTold_ = retryTold_ || failing_;
            }
            if (retry) {
                std::fprintf(stderr, "winbio.dll (simulated): trying the camera '%s' again\n",
                             path_.c_str());
            }
            if (!Open(error)) {
                return false;
            }
            {
                std::lock_guard lock(mutex_);
                failing_ = false;
                retryTold_ = false;
            }
            const bool failed = !Play(error);
            {
                std::lock_guard lock(mutex_);
                idle_ = true;
            }
            Send(feed_->Finish());
            feed_.reset();
            if (failed) {
                return false;
            }
        }
    }

    bool Open(std::string& error) {
        const OpenCameraFeedFunction open = LoadModule(error);
        if (open == nullptr) {
            return false;
        }
        feed_.reset(open(kCameraFeedVersion, path_, hooks_.enrolled, &error));
        return feed_ != nullptr;
    }

    // false when the camera failed (error set).
    bool Play(std::string& error) {
        const bool paced = realTime_ && !feed_->IsDevice();
        const auto start = Clock::now();
        const double period = 1.0 / feed_->FrameRate();
        std::uint64_t index = 0;
        std::vector<std::string> lines;
        while (Playing()) {
            lines.clear();
            if (!feed_->Next(lines, error)) {
                return error.empty();
            }
            Send(lines);
            if (hooks_.capturing && hooks_.capturing()) {
                if (const auto shot = feed_->Shot()) {
                    hooks_.capture(*shot);
                }
            }
            ++index;
            if (paced) {
                const auto due =
                    start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(period * static_cast<double>(index)));
                std::unique_lock lock(mutex_);
                wake_.wait_until(lock, due, [this] { return stopping_; });
            }
        }
        return true;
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
    CameraHooks hooks_;
    bool realTime_;
    std::unique_ptr<CameraFeed> feed_;  // the camera's thread's own

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool paused_ = false;
    Clock::time_point letGoAt_;  // paused: when the camera is let go
    bool idle_ = false;          // not playing: let go, or the file ended
    std::uint64_t plays_ = 1;    // how many plays were asked for
    std::uint64_t played_ = 0;   // how many were started
    bool failing_ = false;       // the camera failed and has not worked since
    bool retryTold_ = false;     // a try since it failed was told
    std::thread thread_;
};

}  // namespace

bool CameraSource::Available() {
    return true;
}

std::unique_ptr<CameraSource> CameraSource::Start(const CameraSettings& settings, CameraHooks hooks,
                                                  std::string& /*error*/) {
    return std::make_unique<Camera>(settings.path, std::move(hooks), settings.realTime);
}

}  // namespace zev::sim
