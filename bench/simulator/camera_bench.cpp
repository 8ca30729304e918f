// Speed and accuracy of the camera source on clips nobody here made: Megamind.avi and
// messi5.jpg from Debian's opencv-doc package. Prints figures; asserts nothing.
//   zev_camera_bench [folder with the clips]   (default: opencv-doc's examples/data)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "simulator/camera/camera_detector.h"
#include "simulator/camera/camera_pipeline.h"
#include "simulator/camera/camera_recognizer.h"

using namespace zev::sim;
namespace fs = std::filesystem;

namespace {

// Time this thread ran: on a machine shared with other work, what one core would take.
double CpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::vector<cv::Mat> ReadClip(const fs::path& path, double& fps) {
    std::vector<cv::Mat> frames;
    cv::VideoCapture capture(path.string(), cv::CAP_FFMPEG);
    fps = capture.get(cv::CAP_PROP_FPS);
    cv::Mat frame;
    while (capture.read(frame) && !frame.empty()) {
        frames.push_back(frame.clone());
    }
    return frames;
}

// Frames with at least one face found, and the time per frame.
void DetectionRate(const char* name, const std::vector<cv::Mat>& frames, DetectorOptions options,
                   bool tracked) {
    std::string error;
    auto detector = FaceDetector::Create(options, error);
    if (!detector) {
        std::printf("  %-44s %s\n", name, error.c_str());
        return;
    }
    int found = 0;
    std::vector<FaceBox> regions;
    const double start = CpuMs();
    for (const cv::Mat& frame : frames) {
        const cv::Mat grey = GreyFrame(frame);
        const auto faces = tracked ? detector->Detect(grey, regions) : detector->DetectAll(grey);
        regions.clear();
        for (const auto& f : faces) {
            regions.push_back(f.box);
        }
        found += faces.empty() ? 0 : 1;
    }
    const double ms = (CpuMs() - start) / static_cast<double>(frames.size());
    std::printf("  %-44s %3d/%zu frames (%.1f%%)  %6.2f ms/frame  %6.1f fps\n", name, found,
                frames.size(), 100.0 * found / static_cast<double>(frames.size()), ms, 1000.0 / ms);
}

struct Crop {
    std::size_t frame = 0;
    FaceHistogram histogram;
};

// Who is in view in Megamind.avi, shot by shot (labelled by eye; frame 0 is black): the
// woman, then the man with glasses, then each again. A small face in the background of the
// first shot is left out by taking the largest face of a frame.
struct Shot {
    std::size_t first;
    std::size_t end;
    int who;  // 0: the woman, 1: the man
};
constexpr Shot kShots[] = {{1, 98, 0}, {98, 154, 1}, {154, 200, 0}, {200, 270, 1}};

// The largest face crop of each frame of the shot where the source's detector finds one.
std::vector<Crop> Crops(const std::vector<cv::Mat>& frames, const Shot& shot) {
    std::string error;
    auto detector = FaceDetector::Create({}, error);
    std::vector<Crop> crops;
    for (std::size_t i = shot.first; detector && i < std::min(shot.end, frames.size()); ++i) {
        const cv::Mat grey = GreyFrame(frames[i]);
        const auto faces = detector->DetectAll(grey);
        const auto largest = std::max_element(
            faces.begin(), faces.end(),
            [](const auto& a, const auto& b) { return a.box.width < b.box.width; });
        if (largest != faces.end()) {
            crops.push_back({i, Histogram(FaceCrop(grey, largest->box))});
        }
    }
    return crops;
}

std::vector<FaceHistogram> Histograms(const std::vector<Crop>& crops) {
    std::vector<FaceHistogram> result;
    for (const Crop& c : crops) {
        result.push_back(c.histogram);
    }
    return result;
}

// The share of probes that match the template, and the distances seen.
void Rate(const char* what, const FaceTemplate& face, const std::vector<FaceHistogram>& probes,
          bool genuine) {
    const std::vector<Enrolled> enrolled{{"enrolled", face}};
    int matched = 0;
    std::vector<double> distances;
    for (const FaceHistogram& h : probes) {
        const Match m = BestMatch(h, enrolled);
        distances.push_back(m.distance);
        matched += m.index ? 1 : 0;
    }
    std::sort(distances.begin(), distances.end());
    const auto at = [&](double q) {
        return distances.empty() ? 0.0
                                 : distances[static_cast<std::size_t>(
                                       q * static_cast<double>(distances.size() - 1))];
    };
    std::printf("    %-30s %s %3d/%-3zu (%5.1f%%)  distance min %.3f median %.3f max %.3f\n", what,
                genuine ? "recognized  " : "false accept", matched, probes.size(),
                100.0 * matched / static_cast<double>(std::max<std::size_t>(probes.size(), 1)),
                at(0.0), at(0.5), at(1.0));
}

// Each character enrolled from four captures of its first shot (as zevbio enroll takes them),
// then its other shot as held-out probes; the other character and Messi (messi5.jpg, its
// largest face in 25 framings shifted and scaled a little) must not match.
void Accuracy(const std::vector<cv::Mat>& frames, const cv::Mat& messi) {
    std::printf("\nRecognition (LBPH, threshold %.2f):\n", kDefaultMatchThreshold);
    std::vector<FaceHistogram> others;
    std::string error;
    DetectorOptions still;
    still.detectWidth = 100000;  // a small photograph: its own size
    auto detector = FaceDetector::Create(still, error);
    const cv::Mat grey = GreyFrame(messi);
    auto faces = detector ? detector->DetectAll(grey) : std::vector<FaceSighting>{};
    std::sort(faces.begin(), faces.end(),
              [](const auto& a, const auto& b) { return a.box.width > b.box.width; });
    std::printf("  messi5.jpg: %zu face(s) found\n", faces.size());
    if (!faces.empty()) {
        for (int dx = -2; dx <= 2; ++dx) {
            for (int ds = -2; ds <= 2; ++ds) {
                FaceBox b = faces[0].box;
                const int step = std::max(1, b.width / 20);
                b.x += dx * step - ds * step;
                b.y -= ds * step;
                b.width += 2 * ds * step;
                b.height += 2 * ds * step;
                others.push_back(Histogram(FaceCrop(grey, b)));
            }
        }
    }
    std::vector<Crop> shots[4];
    for (std::size_t k = 0; k < 4; ++k) {
        shots[k] = Crops(frames, kShots[k]);
    }
    const char* names[] = {"the woman", "the man"};
    for (int who = 0; who < 2; ++who) {
        const std::vector<Crop>& train = shots[who];
        if (train.size() < 4) {
            std::printf("  %s: too few faces found to enroll\n", names[who]);
            continue;
        }
        FaceTemplate face;
        for (std::size_t k = 0; k < 4; ++k) {
            face.histograms.push_back(train[k * (train.size() - 1) / 3].histogram);
        }
        std::printf("  %s enrolled from frames %zu-%zu:\n", names[who], kShots[who].first,
                    kShots[who].end - 1);
        Rate("her/his other shot", face, Histograms(shots[who + 2]), true);
        Rate("the other character", face, Histograms(shots[1 - who]), false);
        Rate("the other character, again", face, Histograms(shots[3 - who]), false);
        Rate("Messi", face, others, false);
    }
}

}  // namespace

// What a request waiting for the camera adds to the frame's work: the frame as a capture (crop,
// histogram, the raw sample's picture), and an identification against many templates.
void Captures(const std::vector<cv::Mat>& frames) {
    std::printf("\nCaptures (identify, verify, enroll, raw sample), one core:\n");
    std::string error;
    auto pipeline = FacePipeline::Create({}, nullptr, error);
    if (!pipeline) {
        std::printf("  %s\n", error.c_str());
        return;
    }
    std::vector<FaceShot> shots;
    double shotMs = 0.0;
    std::size_t usable = 0;
    for (const cv::Mat& frame : frames) {
        (void)pipeline->Process(frame);
        const double start = CpuMs();
        auto shot = pipeline->Shot();
        shotMs += CpuMs() - start;
        if (shot) {
            usable += shot->reject == 0 ? 1u : 0u;
            shots.push_back(*std::move(shot));
        }
    }
    std::printf("  frames that serve a capture %zu of %zu, usable %zu; %.3f ms a frame\n",
                shots.size(), frames.size(), usable,
                shotMs / static_cast<double>(std::max<std::size_t>(shots.size(), 1)));
    std::vector<Enrolled> enrolled;
    for (const FaceShot& shot : shots) {
        if (shot.reject == 0 && enrolled.size() < 100) {
            enrolled.push_back({std::to_string(enrolled.size()), {{shot.histogram}}});
        }
    }
    if (enrolled.empty()) {
        return;
    }
    constexpr int kRounds = 20;
    const double start = CpuMs();
    std::size_t found = 0;
    for (int round = 0; round < kRounds; ++round) {
        found += BestMatch(enrolled.back().face.histograms[0], enrolled).index ? 1u : 0u;
    }
    std::printf("  identify against %zu templates: %.3f ms (%zu of %d found)\n", enrolled.size(),
                (CpuMs() - start) / kRounds, found, kRounds);
}

int main(int argc, char** argv) {
    cv::setNumThreads(0);  // one core, as in the service
    const fs::path folder =
        argc > 1 ? fs::path(argv[1]) : fs::path("/usr/share/doc/opencv-doc/examples/data");
    const fs::path clip = folder / "Megamind.avi";
    const fs::path still = folder / "messi5.jpg";
    if (!fs::exists(clip) || !fs::exists(still)) {
        std::printf("skipped: %s or %s is missing (install the opencv-doc package)\n",
                    clip.string().c_str(), still.string().c_str());
        return 0;
    }
    double fps = 0.0;
    const std::vector<cv::Mat> frames = ReadClip(clip, fps);
    std::printf("Megamind.avi: %zu frames of %dx%d at %.1f fps\n", frames.size(),
                frames.empty() ? 0 : frames[0].cols, frames.empty() ? 0 : frames[0].rows, fps);
    if (frames.empty()) {
        return 1;
    }

    std::vector<cv::Mat> vga;
    for (const cv::Mat& f : frames) {
        cv::Mat scaled;
        cv::resize(f, scaled, cv::Size(640, 480));
        vga.push_back(scaled);
    }

    std::printf("\nDetection, frames holding a face (%s), one core:\n", "every frame of the clip");
    const std::string haar = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";
    DetectorOptions haarFull{haar, 100000, 30, 1.1, 3, true, 1};
    DetectorOptions lbp;
    DetectorOptions lbpFull = lbp;
    lbpFull.fullScanEvery = 1;
    DetectionRate("LBP, 320 wide, every frame whole", frames, lbpFull, false);
    DetectionRate("LBP, 320 wide, around faces (the source)", frames, lbp, true);
    std::printf("at 640x480:\n");
    haarFull.detectWidth = 320;
    haarFull.minFace = 20;
    DetectionRate("Haar, 320 wide, every frame whole", vga, haarFull, false);
    DetectionRate("LBP, 320 wide, around faces (the source)", vga, lbp, true);

    // The whole pipeline (detection, tracking, recognition) at 640x480, and when each change
    // comes out: the clip replayed at its frame rate, latency from the frame that showed it.
    std::printf("\nThe source's pipeline at 640x480 (detect, track, recognize):\n");
    std::string error;
    auto pipeline = FacePipeline::Create({}, nullptr, error);
    if (!pipeline) {
        std::printf("  %s\n", error.c_str());
        return 1;
    }
    const double start = CpuMs();
    std::vector<std::pair<std::size_t, std::string>> changes;
    std::vector<bool> seen;
    for (std::size_t i = 0; i < vga.size(); ++i) {
        for (auto& line : pipeline->Process(vga[i])) {
            changes.emplace_back(i, line);
        }
        seen.push_back(!pipeline->LastSightings().empty());
    }
    for (auto& line : pipeline->Finish()) {
        changes.emplace_back(vga.size(), line);
    }
    const double ms = (CpuMs() - start) / static_cast<double>(vga.size());
    std::printf("  %.2f ms/frame, %.1f fps on one core\n", ms, 1000.0 / ms);
    const double period = 1000.0 / (fps > 0 ? fps : 25.0);
    for (const auto& [frame, line] : changes) {
        // The face first showed in the run of frames with a face that ends here (ARRIVE), or
        // the frame after it was last seen (DEPART).
        std::size_t from = frame;
        if (line.rfind("ARRIVE", 0) == 0) {
            while (from > 0 && seen[from - 1]) {
                --from;
            }
        } else if (line.rfind("DEPART", 0) == 0) {
            while (from > 0 && !seen[from - 1]) {
                --from;
            }
        }
        std::printf("  frame %3zu  %-22s latency %6.1f ms (%zu frames + %.1f ms of work)\n", frame,
                    line.c_str(), static_cast<double>(frame - from) * period + ms, frame - from,
                    ms);
    }

    Captures(vga);
    Accuracy(vga, cv::imread(still.string(), cv::IMREAD_COLOR));
    return 0;
}
