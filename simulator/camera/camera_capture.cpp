/*
 * Turns a path into a stream of frames from one of three sources: a character device read through
 * V4L2, a still picture held in memory, or a video decoded by FFmpeg. Open picks the source by
 * file type and then by extension, checks the size a picture or video claims, and settles the
 * playing rate. Read then hands out one frame a call, scaled down to the working size where it is
 * larger. What is left to read lives in the open capture or in the count of times the picture was
 * shown, so a source runs forward once and has no rewind.
 */
#include "simulator/camera/camera_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "simulator/camera/camera_feed.h"

namespace zev::sim {

// Keeps OpenCV's video classes out of the header. Only one source is in use: a non-empty still
// means a picture, and the capture is then never opened.
struct FrameSource::Impl {
    cv::VideoCapture capture;
    cv::Mat still;  // a single picture is shown for kStillFrames frames
    int stillShown = 0;
};

namespace {

// A picture stays in view for two seconds at 25 frames per second: long enough to arrive.
constexpr int kStillFrames = 50;

// Every frame is scaled down to fit this at once: the detector works on a smaller copy
// still, and a face crop needs no more.
constexpr int kWorkingWidth = 1280;
constexpr int kWorkingHeight = 1024;

// The playing rate of a file whose header claims something absurd (0.01 would hold each frame
// for 100 s).
constexpr double kMinFrameRate = 1.0;
constexpr double kMaxFrameRate = 120.0;

std::string SystemError(int number) {
    return std::generic_category().message(number);
}

// Goes by the name alone, without regard to case: "face.JPG" is a picture. A dot in a directory
// name does no harm, since "/a.b/clip" yields "b/clip", which matches nothing. The contents are
// checked later, by PictureSizeOf.
bool IsStillPicture(const std::string& path) {
    const auto dot = path.find_last_of('.');
    if (dot == std::string::npos) {
        return false;
    }
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) {
        // The cast to unsigned char matters: tolower is undefined for the negative values a plain
        // char may hold.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "pgm" || ext == "bmp";
}

// NaN, infinity, zero and negative rates give the fallback; they are tested first because clamp
// would let NaN through. Other rates are clamped: 0.01 becomes 1 and 1000 becomes 120.
double PlayingRate(double claimed, double otherwise) {
    if (!std::isfinite(claimed) || claimed <= 0.0) {
        return otherwise;
    }
    return std::clamp(claimed, kMinFrameRate, kMaxFrameRate);
}

// Wide enough for whatever a header can claim, so that an absurd size reaches the limit check
// unwrapped.
struct PictureSize {
    long long width = 0;
    long long height = 0;
};

// --- a picture's size from its header, before anything is decoded ----------------------------

unsigned BigEndian(const unsigned char* p, int bytes) {
    // Room for four bytes at most. The bytes 0x02 0x80 give 2 * 256 + 128 = 640.
    unsigned value = 0;
    for (int i = 0; i < bytes; ++i) {
        value = (value << 8U) | p[i];
    }
    return value;
}

// The result is signed because BMP sides are: the bytes 20 FE FF FF read as -480.
long long LittleEndian32(const unsigned char* p) {
    const std::uint32_t u =
        static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8U) |
        (static_cast<std::uint32_t>(p[2]) << 16U) | (static_cast<std::uint32_t>(p[3]) << 24U);
    return static_cast<std::int32_t>(u);
}

// Walks the JPEG's segments from marker to marker until a frame header, which holds the size.
// Segments before it, such as metadata and tables, are skipped by their length, so nothing is
// decoded.
std::optional<PictureSize> JpegSize(std::ifstream& in) {
    // Reading the first bytes of a very short file sets the end and fail flags, and seekg would
    // fail until they are cleared. Offset 2 is just past the FF D8 already checked.
    in.clear();
    in.seekg(2);
    for (;;) {
        int byte = in.get();
        if (byte != 0xFF) {
            return std::nullopt;
        }
        while (byte == 0xFF) {
            byte = in.get();  // fill bytes
        }
        if (byte == EOF) {
            return std::nullopt;
        }
        const auto marker = static_cast<unsigned>(byte);
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            continue;  // no length
        }
        std::array<unsigned char, 7> head{};
        if (!in.read(reinterpret_cast<char*>(head.data()), 2)) {
            return std::nullopt;
        }
        const unsigned length = BigEndian(head.data(), 2);
        // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
        // coding conditions), whose contents would be misread as a size.
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (!in.read(reinterpret_cast<char*>(head.data() + 2), 5)) {
                return std::nullopt;
            }
            // After the two length bytes comes one byte of sample precision, then the height and
            // only then the width; hence width from offset 5 and height from 3.
            return PictureSize{BigEndian(head.data() + 5, 2), BigEndian(head.data() + 3, 2)};
        }
        if (length < 2 || marker == 0xD9 || marker == 0xDA) {
            return std::nullopt;  // the picture's data before its size
        }
        // The length counts its own two bytes, already read: a segment of length 16 has 14 left.
        // The test above keeps this subtraction from wrapping below zero. A jump past the end
        // shows up as EOF at the next marker.
        in.seekg(length - 2, std::ios::cur);
    }
}

// Reads the two decimal numbers after the "P" and its digit, passing over white space and comments
// that run from '#' to the end of the line. "P5 640 480" gives 640 by 480.
std::optional<PictureSize> PnmSize(std::ifstream& in) {
    in.clear();
    in.seekg(2);
    long long numbers[2] = {0, 0};
    for (long long& number : numbers) {
        int c = in.get();
        while (c != EOF && (std::isspace(c) != 0 || c == '#')) {
            if (c == '#') {
                while (c != EOF && c != '\n') {
                    c = in.get();
                }
            }
            c = in.get();
        }
        if (c == EOF || std::isdigit(c) == 0) {
            return std::nullopt;
        }
        for (; c != EOF && std::isdigit(c) != 0; c = in.get()) {
            number = number * 10 + (c - '0');
            // Stopping here keeps the next multiplication far from overflow, however many digits
            // the file holds.
            if (number > 1'000'000'000) {
                return std::nullopt;
            }
        }
    }
    return PictureSize{numbers[0], numbers[1]};
}

// The size a PNG, JPEG, BMP or PNM picture says it has; nullopt for anything else.
std::optional<PictureSize> PictureSizeOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // 26 bytes reach the end of the furthest field needed, the BMP height at offsets 22 to 25. A
    // shorter file is fine: each format below checks how many bytes arrived, and a file that did
    // not open gives none.
    std::array<unsigned char, 26> head{};
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    const auto got = in.gcount();
    constexpr std::array<unsigned char, 8> kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (got >= 24 && std::equal(kPng.begin(), kPng.end(), head.begin())) {
        return PictureSize{BigEndian(head.data() + 16, 4), BigEndian(head.data() + 20, 4)};
    }
    if (got >= 3 && head[0] == 0xFF && head[1] == 0xD8) {
        return JpegSize(in);
    }
    if (got >= 26 && head[0] == 'B' && head[1] == 'M') {
        if (LittleEndian32(head.data() + 14) == 12) {  // the old header: 16-bit sides
            return PictureSize{head[18] | (head[19] << 8), head[20] | (head[21] << 8)};
        }
        // A negative BMP height means that the rows are stored from top to bottom, so only its
        // magnitude is the size. In long long even the lowest 32-bit value has a positive
        // counterpart.
        return PictureSize{std::llabs(LittleEndian32(head.data() + 18)),
                           std::llabs(LittleEndian32(head.data() + 22))};
    }
    if (got >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6') {
        return PnmSize(in);
    }
    return std::nullopt;
}

// A side of exactly kMaxFrameSide is still allowed.
bool TooLarge(long long width, long long height) {
    return width > kMaxFrameSide || height > kMaxFrameSide;
}

std::string SizeText(long long width, long long height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

std::string TooLargeError(const std::string& what, const std::string& path, long long width,
                          long long height) {
    return what + " '" + path + "' has frames of " + SizeText(width, height) +
           " pixels, larger than a camera may deliver (" + SizeText(kMaxFrameSide, kMaxFrameSide) +
           ")";
}

// Scales a frame down to the working size, in place.
void ToWorkingSize(cv::Mat& frame) {
    if (frame.cols <= kWorkingWidth && frame.rows <= kWorkingHeight) {
        return;
    }
    // The smaller ratio makes both sides fit and keeps the proportions: 1920 x 1080 gives
    // min(0.667, 0.948), so 1280 x 720.
    const double scale = std::min(static_cast<double>(kWorkingWidth) / frame.cols,
                                  static_cast<double>(kWorkingHeight) / frame.rows);
    cv::Mat scaled;
    cv::resize(frame, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
    frame = scaled;
}

}  // namespace

std::unique_ptr<FrameSource> FrameSource::Open(const std::string& path, std::string& error) {
    std::unique_ptr<FrameSource> source(new FrameSource());
    source->impl_ = std::make_unique<Impl>();
    source->path_ = path;

    struct stat info {};
    // stat follows symbolic links, so a link to a device or a file is judged by its target.
    if (::stat(path.c_str(), &info) != 0) {
        error = "cannot open '" + path + "': " + SystemError(errno);
        return nullptr;
    }
    if (S_ISCHR(info.st_mode)) {
        source->device_ = true;
        // OpenCV says only that it failed: ask the device first, for a reason a user can act on.
        const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            // Copied at once, since building the message may change errno.
            const int number = errno;
            error = "cannot open the camera '" + path + "': " +
                    (number == EBUSY ? std::string("it is busy (another program uses it)")
                                     : SystemError(number));
            return nullptr;
        }
        ::close(fd);
        if (!source->impl_->capture.open(path, cv::CAP_V4L2)) {
            error = "cannot open the camera '" + path + "': not a video capture device, or busy";
            return nullptr;
        }
        // These are requests that the driver may answer with another size, which is why Read
        // checks each frame for itself.
        source->impl_->capture.set(cv::CAP_PROP_FRAME_WIDTH, 640);
        source->impl_->capture.set(cv::CAP_PROP_FRAME_HEIGHT, 480);
        source->fps_ = PlayingRate(source->impl_->capture.get(cv::CAP_PROP_FPS), 30.0);
        return source;
    }
    if (!S_ISREG(info.st_mode)) {
        error = "cannot open '" + path + "': neither a camera device nor a video file";
        return nullptr;
    }
    if (::access(path.c_str(), R_OK) != 0) {
        error = "cannot open '" + path + "': " + SystemError(errno);
        return nullptr;
    }
    if (IsStillPicture(path)) {
        // The size from the header first: a small file may claim a picture of gigabytes.
        const auto size = PictureSizeOf(path);
        if (!size) {
            error = "cannot read the picture '" + path + "': not a PNG, JPEG, BMP or PNM picture";
            return nullptr;
        }
        if (TooLarge(size->width, size->height)) {
            error = TooLargeError("the picture", path, size->width, size->height);
            return nullptr;
        }
        // Always decoded to three channels, a grey picture too. The rate stays at the default 25,
        // which with kStillFrames makes the two seconds.
        source->impl_->still = cv::imread(path, cv::IMREAD_COLOR);
        if (source->impl_->still.empty()) {
            error = "cannot read the picture '" + path + "'";
            return nullptr;
        }
        ToWorkingSize(source->impl_->still);
        return source;
    }
    // FFmpeg by name: trying every backend would also probe FireWire cameras for a file.
    if (!source->impl_->capture.open(path, cv::CAP_FFMPEG)) {
        error = "cannot play '" + path + "': not a video file OpenCV can read";
        return nullptr;
    }
    const auto width = static_cast<long long>(source->impl_->capture.get(cv::CAP_PROP_FRAME_WIDTH));
    const auto height =
        static_cast<long long>(source->impl_->capture.get(cv::CAP_PROP_FRAME_HEIGHT));
    // Only what the file claims; the frames themselves are measured again in Read as they are
    // decoded.
    if (TooLarge(width, height)) {
        error = TooLargeError("the video", path, width, height);
        return nullptr;
    }
    source->fps_ = PlayingRate(source->impl_->capture.get(cv::CAP_PROP_FPS), 25.0);
    return source;
}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
FrameSource::~FrameSource() = default;

// False with an empty error is the normal end of a picture or a file; false with a text is a
// failure. Clearing the error first keeps a text from an earlier call from turning an end into a
// failure.
bool FrameSource::Read(cv::Mat& frame, std::string& error) {
    error.clear();
    if (!impl_->still.empty()) {
        if (impl_->stillShown >= kStillFrames) {
            return false;
        }
        ++impl_->stillShown;
        frame = impl_->still;  // shared, not copied: nothing writes to a frame
        return true;
    }
    bool ok = false;
    try {
        ok = impl_->capture.read(frame) && !frame.empty();
    } catch (const cv::Exception& e) {
        error = "the camera '" + path_ + "' failed: " + e.err;
        return false;
    }
    if (!ok) {
        // A file that yields no frame has ended, but a camera has no end, so for a device the same
        // result is an error.
        if (device_) {
            error = "the camera '" + path_ + "' delivers no frames";
        }
        return false;
    }
    if (TooLarge(frame.cols, frame.rows)) {
        error = TooLargeError(device_ ? "the camera" : "the video", path_, frame.cols, frame.rows);
        return false;
    }
    ToWorkingSize(frame);
    return true;
}

}  // namespace zev::sim
