/*
 * Finds faces with a cascade classifier on a narrowed copy of a grey frame and reports them in the
 * frame's own pixels. Create loads the first usable cascade; after that Detect or DetectAll is
 * called for each frame, and both end in Scan. Detect chooses between the whole frame and the
 * surroundings of known faces by a frame counter kept in the detector, so its result depends on
 * the calls before it. DetectAll neither reads nor advances that counter.
 */
#include "simulator/camera/camera_detector.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <tuple>

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

namespace zev::sim {

struct FaceDetector::Impl {
    cv::CascadeClassifier cascade;
};

// The order is the order of preference: Create stops at the first one that loads.
std::vector<std::string> DefaultCascadePaths() {
    std::vector<std::string> paths;
    for (const char* share : {"/usr/share/opencv4", "/usr/local/share/opencv4"}) {
        // The plain LBP cascade finds more faces of the test clip than the "improved" one.
        paths.push_back(std::string(share) + "/lbpcascades/lbpcascade_frontalface.xml");
        paths.push_back(std::string(share) + "/lbpcascades/lbpcascade_frontalface_improved.xml");
        paths.push_back(std::string(share) + "/haarcascades/haarcascade_frontalface_default.xml");
    }
    return paths;
}

// A cascade named in the options is the only one tried, with no fallback to the installed ones. A
// missing file, a failed load and an exception from OpenCV are treated alike: on to the next path,
// and an error only when none is left.
std::unique_ptr<FaceDetector> FaceDetector::Create(const DetectorOptions& options,
                                                   std::string& error) {
    std::unique_ptr<FaceDetector> detector(new FaceDetector());
    detector->impl_ = std::make_unique<Impl>();
    detector->options_ = options;
    const std::vector<std::string> paths =
        options.cascade.empty() ? DefaultCascadePaths() : std::vector{options.cascade};
    for (const std::string& path : paths) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) {
            continue;
        }
        try {
            if (detector->impl_->cascade.load(path)) {
                detector->path_ = path;
                return detector;
            }
        } catch (const cv::Exception&) {
            // not a cascade: try the next
        }
    }
    error = options.cascade.empty() ? "no face cascade found (install the opencv-data package)"
                                    : "cannot load the face cascade '" + options.cascade + "'";
    return nullptr;
}

FaceDetector::~FaceDetector() = default;

// A frame with one channel is returned as it is, sharing its pixels with the caller's; others are
// converted into a new picture.
cv::Mat GreyFrame(const cv::Mat& frame) {
    if (frame.channels() == 1) {
        return frame;
    }
    cv::Mat grey;
    cv::cvtColor(frame, grey, frame.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    return grey;
}

std::vector<FaceSighting> FaceDetector::Detect(const cv::Mat& grey,
                                               const std::vector<FaceBox>& regions) {
    // With fullScanEvery at 4, frames 0, 4 and 8 are searched whole and those between only around
    // the regions. The test for 1 or less comes first, so the remainder is never taken by zero.
    const bool full = regions.empty() || options_.fullScanEvery <= 1 ||
                      frame_ % static_cast<unsigned>(options_.fullScanEvery) == 0;
    // Counts each call, also those searched whole for want of regions.
    ++frame_;
    return Scan(grey, full ? nullptr : &regions);
}

std::vector<FaceSighting> FaceDetector::DetectAll(const cv::Mat& grey) {
    return Scan(grey, nullptr);
}

// Works in the pixels of the small copy throughout and converts at the end. With detectWidth 320 a
// frame 1280 wide has scale 0.25, so a minFace of 20 means faces from 80 pixels of the frame. A
// null regions means the whole frame.
std::vector<FaceSighting> FaceDetector::Scan(const cv::Mat& grey,
                                             const std::vector<FaceBox>* regions) {
    std::vector<FaceSighting> found;
    if (grey.empty()) {
        return found;
    }
    // Narrower frames keep their size: enlarging would cost time and add no detail.
    const double scale = grey.cols > options_.detectWidth
                             ? static_cast<double>(options_.detectWidth) / grey.cols
                             : 1.0;
    cv::Mat small;
    if (scale < 1.0) {
        cv::resize(grey, small, cv::Size(), scale, scale, cv::INTER_AREA);
    } else {
        small = grey;
    }
    cv::Mat equalized = small;
    if (options_.equalize) {
        cv::equalizeHist(small, equalized);
    }

    std::vector<cv::Rect> hits;
    const cv::Rect whole(0, 0, equalized.cols, equalized.rows);
    const cv::Size minSize(options_.minFace, options_.minFace);
    if (regions == nullptr) {
        impl_->cascade.detectMultiScale(equalized, hits, options_.scaleStep, options_.neighbours, 0,
                                        minSize);
    } else {
        for (const FaceBox& box : *regions) {
            // A face moves and changes size between frames: look at twice its size around it,
            // for faces from two thirds to one and a half its size.
            const cv::Rect last(static_cast<int>(box.x * scale), static_cast<int>(box.y * scale),
                                static_cast<int>(box.width * scale),
                                static_cast<int>(box.height * scale));
            const int grow = last.width;
            // One face width is added on each side: a face 40 square at (100, 60) gives an area
            // 120 square from (60, 20). The intersection cuts off what lies outside the picture,
            // as OpenCV refuses such a region; one wholly outside becomes empty and is skipped
            // below.
            const cv::Rect area = cv::Rect(last.x - grow, last.y - grow, last.width + 2 * grow,
                                           last.height + 2 * grow) &
                                  whole;
            if (area.width < options_.minFace || area.height < options_.minFace) {
                continue;
            }
            std::vector<cv::Rect> local;
            // For a last width of 40 this gives 26 to 60. For a small one, say 12, minFace wins
            // and the upper bound is raised to 21, so the range is never empty.
            const int least = std::max(options_.minFace, last.width * 2 / 3);
            const int most = std::max(least + 1, last.width * 3 / 2);
            impl_->cascade.detectMultiScale(equalized(area), local, options_.scaleStep,
                                            options_.neighbours, 0, cv::Size(least, least),
                                            cv::Size(most, most));
            for (cv::Rect r : local) {
                // The cascade counts from the corner of the area it was given; this moves the hit
                // back into the whole small picture.
                r.x += area.x;
                r.y += area.y;
                // Regions of faces close together find the same face twice.
                const bool again = std::any_of(hits.begin(), hits.end(), [&](const cv::Rect& h) {
                    // The first hit is kept, and a later one is dropped when more than half of its
                    // own area is covered: a 30 x 30 hit goes once the overlap passes 450 pixels.
                    return (h & r).area() > r.area() / 2;
                });
                if (!again) {
                    hits.push_back(r);
                }
            }
        }
    }

    // In reading order, whatever order the cascade's threads found them in: faces that arrive
    // in the same frame get their track numbers in the same order every time.
    std::sort(hits.begin(), hits.end(), [](const cv::Rect& a, const cv::Rect& b) {
        return std::tie(a.y, a.x, a.width) < std::tie(b.y, b.x, b.width);
    });
    found.reserve(hits.size());
    for (const cv::Rect& r : hits) {
        FaceSighting face;
        // The mean grey level under the face; the box is clipped first, because taking a part that
        // reaches outside the picture throws.
        face.brightness = cv::mean(small(r & cv::Rect(0, 0, small.cols, small.rows)))[0];
        // Dividing by the scale undoes the reduction: x = 33 at scale 0.25 becomes 132. Rounding,
        // rather than cutting off, avoids a steady drift to the top left.
        face.box.x = static_cast<int>(std::lround(r.x / scale));
        face.box.y = static_cast<int>(std::lround(r.y / scale));
        face.box.width = static_cast<int>(std::lround(r.width / scale));
        face.box.height = static_cast<int>(std::lround(r.height / scale));
        found.push_back(face);
    }
    return found;
}

}  // namespace zev::sim
