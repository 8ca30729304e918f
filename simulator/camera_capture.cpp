/*
 * Opens a camera device, a video file or a still picture and hands out its frames one by one. Open
 * chooses the reader by what the path is, and on failure returns null with a message for the user.
 * Read then draws on the state in Impl until it returns false: an empty error means the source has
 * ended, a filled one that it failed.
 */
#include "simulator/camera_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

namespace zev::sim {

// Only one of capture and still is in use; Read goes by whether still is empty.
struct FrameSource::Impl {
    cv::VideoCapture capture;
    cv::Mat still;  // a single picture is shown for kStillFrames frames
    int stillShown = 0;
};

namespace {

// A picture stays in view for two seconds at 25 frames per second: long enough to arrive.
constexpr int kStillFrames = 50;

std::string SystemError(int number) {
    return std::generic_category().message(number);
}

// Judges by the name's ending alone, whatever its case: "Face.JPG" is a picture, while a name
// without a dot is tried as a video.
bool IsStillPicture(const std::string& path) {
    const auto dot = path.find_last_of('.');
    if (dot == std::string::npos) {
        return false;
    }
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) {
        // The cast matters because tolower is undefined for negative char values.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "pgm" || ext == "bmp";
}

}  // namespace

std::unique_ptr<FrameSource> FrameSource::Open(const std::string& path, std::string& error) {
    std::unique_ptr<FrameSource> source(new FrameSource());
    source->impl_ = std::make_unique<Impl>();
    source->path_ = path;

    struct stat info {};
    // stat follows symbolic links, so a link to a camera device is treated as the device.
    if (::stat(path.c_str(), &info) != 0) {
        error = "cannot open '" + path + "': " + SystemError(errno);
        return nullptr;
    }
    if (S_ISCHR(info.st_mode)) {
        source->device_ = true;
        // OpenCV says only that it failed: ask the device first, for a reason a user can act on.
        const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            // Saved at once, as building the message may change errno.
            const int number = errno;
            error = "cannot open the camera '" + path + "': " +
                    (number == EBUSY ? std::string("it is busy (another program uses it)")
                                     : SystemError(number));
            return nullptr;
        }
        ::close(fd);
        // The probe's descriptor is closed by now, so it cannot itself keep the device busy.
        if (!source->impl_->capture.open(path, cv::CAP_V4L2)) {
            error = "cannot open the camera '" + path + "': not a video capture device, or busy";
            return nullptr;
        }
        // The size is a request that the driver may not honour; callers should go by the size of
        // the frames they get.
        source->impl_->capture.set(cv::CAP_PROP_FRAME_WIDTH, 640);
        source->impl_->capture.set(cv::CAP_PROP_FRAME_HEIGHT, 480);
        const double fps = source->impl_->capture.get(cv::CAP_PROP_FPS);
        // A rate of 0, one of 1000 or more, or NaN fails the test and gives way to 30.
        source->fps_ = fps > 0.0 && fps < 1000.0 ? fps : 30.0;
        return source;
    }
    if (!S_ISREG(info.st_mode)) {
        error = "cannot open '" + path + "': neither a camera device nor a video file";
        return nullptr;
    }
    // Checked first because imread reports an unreadable file only as an empty picture, without
    // the reason.
    if (::access(path.c_str(), R_OK) != 0) {
        error = "cannot open '" + path + "': " + SystemError(errno);
        return nullptr;
    }
    if (IsStillPicture(path)) {
        source->impl_->still = cv::imread(path, cv::IMREAD_COLOR);
        if (source->impl_->still.empty()) {
            error = "cannot read the picture '" + path + "'";
            return nullptr;
        }
        return source;
    }
    // FFmpeg by name: trying every backend would also probe FireWire cameras for a file.
    if (!source->impl_->capture.open(path, cv::CAP_FFMPEG)) {
        error = "cannot play '" + path + "': not a video file OpenCV can read";
        return nullptr;
    }
    const double fps = source->impl_->capture.get(cv::CAP_PROP_FPS);
    source->fps_ = fps > 0.0 && fps < 1000.0 ? fps : 25.0;
    return source;
}

// Defined here because destroying impl_ needs the complete Impl.
FrameSource::~FrameSource() = default;

bool FrameSource::Read(cv::Mat& frame, std::string& error) {
    error.clear();
    if (!impl_->still.empty()) {
        // The picture's end looks like a video's: false with an empty error.
        if (impl_->stillShown >= kStillFrames) {
            return false;
        }
        ++impl_->stillShown;
        // A clone, so that drawing on the frame does not spoil the picture for later reads.
        frame = impl_->still.clone();
        return true;
    }
    bool ok = false;
    try {
        ok = impl_->capture.read(frame) && !frame.empty();
    } catch (const cv::Exception& e) {
        error = "the camera '" + path_ + "' failed: " + e.what();
        return false;
    }
    // A file that yields no frame has simply ended, but a camera has no end, so there it is an
    // error.
    if (!ok && device_) {
        error = "the camera '" + path_ + "' delivers no frames";
    }
    return ok;
}

}  // namespace zev::sim
