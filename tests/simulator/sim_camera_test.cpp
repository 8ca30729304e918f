// The camera source: tracking and feedback on their own, the recognizer's templates, and the
// test clips of Debian's opencv-doc package played through the service as the facial unit's
// camera (a file, no device needed).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <zevBiometrics/platform/security.h>
#include "simulator/camera/camera_capture.h"
#include "simulator/camera/camera_pipeline.h"
#include "simulator/camera/camera_recognizer.h"
#include "simulator/camera/camera_tracker.h"
#include "simulator/sim_service.h"
#include "temp_registry.h"

using namespace zev;
using namespace zev::sim;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The clip plays in real time (11 s); sanitizers make each frame slower still.
constexpr auto kClipDeadline = 120s;

const fs::path kExamples = "/usr/share/doc/opencv-doc/examples/data";

// A clip of opencv-doc, decompressed into the build tree when the package ships it gzipped;
// empty when the package is not installed.
fs::path Clip(const std::string& name) {
    const fs::path plain = kExamples / name;
    if (fs::exists(plain)) {
        return plain;
    }
    const fs::path packed = kExamples / (name + ".gz");
    const fs::path copy = fs::current_path() / ("opencv-doc-" + name);
    if (fs::exists(packed) && !fs::exists(copy)) {
        const std::string command = "gzip -dc '" + packed.string() + "' > '" + copy.string() + "'";
        if (std::system(command.c_str()) != 0) {
            fs::remove(copy);
        }
    }
    return fs::exists(copy) ? copy : fs::path();
}

#define SKIP_WITHOUT(path)                                                                 \
    if ((path).empty()) {                                                                  \
        GTEST_SKIP() << "the test clips are missing: install Debian's opencv-doc package"; \
    }

FaceSighting At(int x, int y, int width, double brightness = 128.0) {
    return {{x, y, width, width}, brightness};
}

std::vector<TrackEvent> Feed(FaceTracker& tracker, const std::vector<FaceSighting>& faces,
                             int frames = 1) {
    std::vector<TrackEvent> all;
    for (int i = 0; i < frames; ++i) {
        auto events = tracker.Update(faces, 640, 480);
        all.insert(all.end(), events.begin(), events.end());
    }
    return all;
}

using Kind = TrackEvent::Kind;

}  // namespace

// --- where a face sits ----------------------------------------------------------------------

TEST(CameraFeedback, EachFlagFromSizePositionAndBrightness) {
    const struct {
        const char* what;
        FaceSighting face;
        WINBIO_REJECT_DETAIL detail;
    } cases[] = {
        {"centred, a good size", At(250, 170, 140), 0},
        {"small", At(300, 220, 40), WINBIO_FACE_TOO_FAR},
        {"large", At(60, 0, 480), WINBIO_FACE_TOO_NEAR},
        {"at the left edge", At(0, 170, 140), WINBIO_FACE_TOO_LEFT},
        {"at the right edge", At(500, 170, 140), WINBIO_FACE_TOO_RIGHT},
        {"at the top", At(250, 0, 100), WINBIO_FACE_TOO_HIGH},
        {"at the bottom", At(250, 400, 100), WINBIO_FACE_TOO_LOW},
        {"dark", At(250, 170, 140, 20.0), WINBIO_FACE_TOO_DARK},
        {"bright", At(250, 170, 140, 240.0), WINBIO_FACE_TOO_BRIGHT},
        {"small, dark, top left", At(10, 10, 40, 10.0),
         WINBIO_FACE_TOO_FAR | WINBIO_FACE_TOO_LEFT | WINBIO_FACE_TOO_HIGH | WINBIO_FACE_TOO_DARK},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FaceFeedback(c.face, 640, 480), c.detail) << c.what;
    }
    EXPECT_EQ(FaceFeedback(At(0, 0, 10), 0, 0), 0u) << "no frame";
}

// --- following faces ------------------------------------------------------------------------

TEST(CameraTracker, AFaceArrivesAfterConsecutiveFramesAndDepartsAfterItIsGone) {
    FaceTracker tracker;
    const auto face = At(250, 170, 140);
    EXPECT_TRUE(Feed(tracker, {face}, 2).empty()) << "two frames are not enough";
    EXPECT_EQ(Feed(tracker, {face}), (std::vector<TrackEvent>{{Kind::Arrive, 1, 0}}));
    EXPECT_TRUE(Feed(tracker, {face}, 20).empty());
    // Missed for a few frames (a blink, a turned head): still there.
    EXPECT_TRUE(Feed(tracker, {}, 7).empty());
    EXPECT_TRUE(Feed(tracker, {At(256, 172, 136)}).empty()) << "it moved a little";
    EXPECT_TRUE(Feed(tracker, {}, 7).empty());
    EXPECT_EQ(Feed(tracker, {}), (std::vector<TrackEvent>{{Kind::Depart, 1, 0}}));
    EXPECT_TRUE(tracker.InView().empty());
}

TEST(CameraTracker, AFlickerNeverArrivesAndAReturningFaceGetsANewTrack) {
    FaceTracker tracker;
    const auto face = At(250, 170, 140);
    // Seen, lost, seen: never three frames in a row.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(Feed(tracker, {face}, 2).empty());
        EXPECT_TRUE(Feed(tracker, {}).empty());
    }
    EXPECT_EQ(Feed(tracker, {face}, 3), (std::vector<TrackEvent>{{Kind::Arrive, 1, 0}}));
    EXPECT_EQ(Feed(tracker, {}, 8), (std::vector<TrackEvent>{{Kind::Depart, 1, 0}}));
    EXPECT_EQ(Feed(tracker, {face}, 3), (std::vector<TrackEvent>{{Kind::Arrive, 2, 0}}));
    EXPECT_EQ(tracker.Clear(), (std::vector<TrackEvent>{{Kind::Depart, 2, 0}}));
    EXPECT_TRUE(tracker.Clear().empty());
}

TEST(CameraTracker, TwoFacesAreTwoTracksAndFeedbackIsToldOnceItHolds) {
    FaceTracker tracker;
    const auto left = At(20, 170, 100);  // too far left
    const auto right = At(380, 170, 100);
    EXPECT_EQ(
        Feed(tracker, {left, right}, 3),
        (std::vector<TrackEvent>{
            {Kind::Arrive, 1, 0}, {Kind::Arrive, 2, 0}, {Kind::Track, 1, WINBIO_FACE_TOO_LEFT}}));
    // The right face moves away (smaller); one frame of it is not told, three are.
    const auto far = At(400, 200, 50);
    EXPECT_TRUE(Feed(tracker, {left, far}).empty());
    EXPECT_TRUE(Feed(tracker, {left, right}).empty());
    EXPECT_TRUE(Feed(tracker, {left, far}, 2).empty());
    EXPECT_EQ(Feed(tracker, {left, far}),
              (std::vector<TrackEvent>{{Kind::Track, 2, WINBIO_FACE_TOO_FAR}}));
    // Back to a good place: told too, so a client knows the feedback no longer holds.
    EXPECT_EQ(Feed(tracker, {left, right}, 3), (std::vector<TrackEvent>{{Kind::Track, 2, 0}}));
    // The list order of the detections does not swap the tracks.
    EXPECT_TRUE(Feed(tracker, {right, left}, 5).empty());
    ASSERT_EQ(tracker.InView().size(), 2u);
}

// --- templates ------------------------------------------------------------------------------

TEST(CameraRecognizer, ATemplateSurvivesItsTextAndBadTextIsRefused) {
    cv::Mat crop(kFaceCropSide, kFaceCropSide, CV_8UC1);
    cv::randu(crop, 0, 255);
    FaceTemplate face;
    face.histograms = {Histogram(crop), Histogram(crop.t())};
    const std::string text = EncodeTemplate(face);
    EXPECT_EQ(text.find_first_of(" \n\r\t"), std::string::npos) << "one word of one line";
    EXPECT_EQ(DecodeTemplate(text), face);
    EXPECT_DOUBLE_EQ(Distance(face.histograms[0], face.histograms[0]), 0.0);
    EXPECT_GT(Distance(face.histograms[0], face.histograms[1]), 0.0);

    for (const std::string& bad :
         {std::string(), std::string("lbph1:"), std::string("lbph2:AAAA"),
          text.substr(0, text.size() - 4), text + "A", "lbph1:" + std::string(8, '*')}) {
        EXPECT_FALSE(DecodeTemplate(bad)) << bad.substr(0, 20);
    }
    EXPECT_FALSE(BestMatch(face.histograms[0], {}).index) << "nobody enrolled";
}

// --- the clips through the service ----------------------------------------------------------

// What the frames of a file are before the pipeline sees them: scaled down to a working size
// at once, and played at a rate a viewer can follow whatever the file's header claims.
TEST(CameraFrames, AreScaledDownAtOnceAndPlayAtASaneRate) {
    zev::testing::TempRegistry temp;
    std::string error;
    const fs::path picture = temp.Folder() / "wide.png";
    ASSERT_TRUE(
        cv::imwrite(picture.string(), cv::Mat(3000, 4000, CV_8UC3, cv::Scalar(90, 120, 150))));
    const auto still = FrameSource::Open(picture.string(), error);
    ASSERT_TRUE(still) << error;
    cv::Mat frame;
    ASSERT_TRUE(still->Read(frame, error)) << error;
    EXPECT_EQ(frame.size(), cv::Size(1280, 960));

    const struct {
        double claimed;
        double plays;
    } rates[] = {{0.01, 1.0}, {12.0, 12.0}, {1000.0, 120.0}};
    for (const auto& r : rates) {
        SCOPED_TRACE(r.claimed);
        const fs::path clip = temp.Folder() / ("rate-" + std::to_string(r.claimed) + ".avi");
        cv::VideoWriter writer(clip.string(), cv::CAP_FFMPEG,
                               cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), r.claimed,
                               cv::Size(64, 48));
        ASSERT_TRUE(writer.isOpened());
        writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 0, 0)));
        writer.release();
        const auto source = FrameSource::Open(clip.string(), error);
        ASSERT_TRUE(source) << error;
        EXPECT_DOUBLE_EQ(source->FrameRate(), r.plays);
    }
}

namespace {

struct Change {
    WINBIO_PRESENCE_CHANGE type = 0;
    ULONGLONG track = 0;
    WINBIO_REJECT_DETAIL detail = 0;
    std::uint8_t identityType = 0;
    std::string sid;  // the SID's text, for an identity of that type
    HRESULT status = S_OK;
};

// A service whose facial unit is the camera, and an asynchronous session monitoring it.
class CameraService : public ::testing::Test {
protected:
    // OpenCV on one core, as the service runs it: its own worker threads are not built with
    // the sanitizers.
    void SetUp() override { cv::setNumThreads(0); }

    // script: the sensor script beside the camera; by default an idle one.
    void Start(const std::string& camera, const std::string& scriptText = {}) {
        const fs::path script = registry_.Folder() / "camera.script";
        std::ofstream(script) << scriptText;
        ServiceOptions options;
        options.dataFolder = (registry_.Folder() / "data").string();
        options.haveScript = true;
        options.scriptPath = script.string();
        options.cameraPath = camera;
        service_ = std::make_unique<Service>(options);
        sim_ = service_.get();
    }

    HRESULT Monitor() {
        const HRESULT open = service_->OpenSession(
            true, WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM, WINBIO_FLAG_DEFAULT, nullptr, 0,
            nullptr, WINBIO_ASYNC_NOTIFY_CALLBACK, &CameraService::Routine, this, 0, &session_);
        if (open != S_OK) {
            return open;
        }
        WINBIO_UNIT_SCHEMA* units = nullptr;
        SIZE_T count = 0;
        if (service_->EnumBiometricUnits(WINBIO_TYPE_FACIAL_FEATURES, &units, &count) != S_OK ||
            count == 0) {
            return E_FAIL;
        }
        const WINBIO_UNIT_ID unit = units[0].UnitId;
        service_->Free(units);
        // As the export WinBioMonitorPresence does: a failure the script armed comes first.
        if (const auto fault = service_->TakeFault("WinBioMonitorPresence")) {
            return *fault;
        }
        return service_->MonitorPresence(session_, unit);
    }

    static void ZEV_WINAPI Routine(PWINBIO_ASYNC_RESULT result) {
        auto* self = static_cast<CameraService*>(result->UserData);
        if (result->Operation == WINBIO_OPERATION_MONITOR_PRESENCE) {
            const auto& p = result->Parameters.MonitorPresence;
            Change change;
            change.type = p.ChangeType;
            change.status = result->ApiStatus;
            if (p.PresenceCount > 0) {
                change.track = p.PresenceArray[0].TrackingId;
                change.detail = p.PresenceArray[0].RejectDetail;
                const WINBIO_IDENTITY& identity = p.PresenceArray[0].Identity;
                change.identityType = static_cast<std::uint8_t>(identity.Type);
                if (identity.Type == WINBIO_ID_TYPE_SID) {
                    SimIdentity who;
                    who.kind = SimIdentity::Kind::Sid;
                    who.sid.assign(identity.Value.AccountSid.Data,
                                   identity.Value.AccountSid.Data + identity.Value.AccountSid.Size);
                    change.sid = IdentityText(who);
                }
            }
            std::lock_guard lock(self->mutex_);
            self->changes_.push_back(change);
        }
        self->sim_->Free(result);
        self->changed_.notify_all();
    }

    // Waits until the changes seen so far satisfy done.
    template <typename Done>
    bool WaitFor(Done done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kClipDeadline, [&] { return done(changes_); });
    }

    // Waits until the monitor has seen this many departures.
    bool WaitForDepartures(std::size_t count) {
        return WaitFor([count](const std::vector<Change>& changes) {
            return static_cast<std::size_t>(
                       std::count_if(changes.begin(), changes.end(), [](const Change& c) {
                           return c.type == WINBIO_PRESENCE_CHANGE_TYPE_DEPART;
                       })) >= count;
        });
    }

    std::vector<Change> Changes() {
        std::lock_guard lock(mutex_);
        return changes_;
    }

    // The camera is opened on its own thread: a monitor of a camera that cannot be had is
    // refused once that is known, and before that it starts and ends with the failure.
    bool MonitorEndsWithDeviceFailure() {
        const HRESULT started = Monitor();
        if (started != S_OK) {
            return started == WINBIO_E_DEVICE_FAILURE;
        }
        return WaitFor([](const std::vector<Change>& changes) {
            return !changes.empty() && changes.back().status == WINBIO_E_DEVICE_FAILURE;
        });
    }

    void TearDown() override {
        if (service_ && session_ != 0) {
            EXPECT_EQ(service_->CloseSession(session_), S_OK);
        }
        service_.reset();
    }

    zev::testing::TempRegistry registry_;
    std::unique_ptr<Service> service_;
    // What the completion routine uses: it runs until the service's destructor has joined it,
    // after service_ no longer points at it.
    Service* sim_ = nullptr;
    WINBIO_SESSION_HANDLE session_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Change> changes_;
};

}  // namespace

// The changes the source's pipeline makes of every frame of a video, as the service's script
// lines; the service plays a file frame by frame, so it must show exactly these.
std::vector<std::string> ExpectedLines(const fs::path& clip,
                                       FacePipeline::EnrolledSource enrolled = nullptr) {
    std::string error;
    auto pipeline = FacePipeline::Create({}, std::move(enrolled), error);
    EXPECT_TRUE(pipeline) << error;
    std::vector<std::string> lines;
    cv::VideoCapture capture(clip.string(), cv::CAP_FFMPEG);
    cv::Mat frame;
    while (pipeline && capture.read(frame) && !frame.empty()) {
        for (auto& line : pipeline->Process(frame)) {
            lines.push_back(line);
        }
    }
    for (auto& line : pipeline ? pipeline->Finish() : std::vector<std::string>{}) {
        lines.push_back(line);
    }
    return lines;
}

std::string LineOf(const Change& c) {
    const std::string track = std::to_string(c.track);
    switch (c.type) {
        case WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE:
            return "ARRIVE " + track;
        case WINBIO_PRESENCE_CHANGE_TYPE_TRACK:
            return "TRACK " + track + " " + std::to_string(c.detail);
        case WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE:
            return "RECOGNIZE " + track +
                   (c.identityType == WINBIO_ID_TYPE_SID ? " " + c.sid : " UNKNOWN");
        case WINBIO_PRESENCE_CHANGE_TYPE_DEPART:
            return "DEPART " + track;
        default:
            return "change " + std::to_string(c.type);
    }
}

TEST_F(CameraService, TheClipsFacesArriveAreTrackedRecognizedOnceAndDepart) {
    const fs::path clip = Clip("Megamind.avi");
    SKIP_WITHOUT(clip);
    const std::vector<std::string> expected = ExpectedLines(clip);
    const auto departures = static_cast<std::size_t>(std::count_if(
        expected.begin(), expected.end(), [](const auto& l) { return l.rfind("DEPART", 0) == 0; }));
    // Two characters in four shots, and a face in the background: a few faces, each seen
    // arriving, recognized once (unknown: nobody has a face template) and departing.
    ASSERT_GE(departures, 2u);
    ASSERT_LE(departures, 10u);
    for (std::size_t track = 1; track <= departures; ++track) {
        const std::string id = " " + std::to_string(track);
        const auto first = std::find_if(expected.begin(), expected.end(), [&](const auto& l) {
            return l.size() > id.size() && l.compare(l.size() - id.size(), id.size(), id) == 0;
        });
        ASSERT_NE(first, expected.end());
        EXPECT_EQ(*first, "ARRIVE" + id);
        EXPECT_LE(std::count(expected.begin(), expected.end(), "RECOGNIZE" + id + " UNKNOWN"), 1);
    }
    EXPECT_GE(std::count_if(expected.begin(), expected.end(),
                            [](const auto& l) { return l.rfind("RECOGNIZE", 0) == 0; }),
              1);

    Start(clip.string());
    ASSERT_EQ(Monitor(), S_OK);
    ASSERT_TRUE(WaitForDepartures(departures)) << "the clip's faces did not all depart in time";
    std::vector<std::string> seen;
    for (const Change& c : Changes()) {
        seen.push_back(LineOf(c));
    }
    EXPECT_EQ(seen, expected);
}

// The man with glasses as an enrollment takes him: captures of his first shot
// (frames 98 to 153 of the clip), the largest face of each.
std::string ManTemplate(const fs::path& clip) {
    std::string error;
    auto detector = FaceDetector::Create({}, error);
    EXPECT_TRUE(detector) << error;
    cv::VideoCapture capture(clip.string(), cv::CAP_FFMPEG);
    FaceTemplate face;
    cv::Mat frame;
    for (int index = 0; detector && capture.read(frame) && index < 154; ++index) {
        if (index < 100 || index % 6 != 0 || face.histograms.size() >= 4) {
            continue;
        }
        const cv::Mat grey = GreyFrame(frame);
        const auto faces = detector->DetectAll(grey);
        const auto largest = std::max_element(
            faces.begin(), faces.end(),
            [](const auto& a, const auto& b) { return a.box.width < b.box.width; });
        if (largest != faces.end()) {
            face.histograms.push_back(Histogram(FaceCrop(grey, largest->box)));
        }
    }
    EXPECT_GE(face.histograms.size(), 2u);
    return EncodeTemplate(face);
}

TEST_F(CameraService, AnEnrolledFaceIsRecognizedAsItsAccount) {
    const fs::path clip = Clip("Megamind.avi");
    SKIP_WITHOUT(clip);
    // The process user enrolled with the man's face in the facial system database.
    const std::string face = ManTemplate(clip);
    SimIdentity self;
    self.kind = SimIdentity::Kind::Sid;
    self.sid = platform::CurrentUserSid();
    {
        DatabaseCatalogue catalogue((registry_.Folder() / "data").string(), self.sid);
        HRESULT status = S_OK;
        Database* database = catalogue.System(WINBIO_TYPE_FACIAL_FEATURES, status);
        ASSERT_NE(database, nullptr);
        ASSERT_EQ(database->Open(), S_OK);
        bool isNew = false;
        ASSERT_EQ(database->Add({self, WINBIO_ANSI_385_FACE_FRONTAL_FULL, face}, isNew), S_OK);
    }
    const std::string selfText = IdentityText(self);
    const std::vector<std::string> expected = ExpectedLines(clip, [&] {
        return std::vector<std::pair<std::string, std::string>>{{selfText, face}};
    });
    // The man shows again in the last shot: that face is recognized as the account.
    const auto recognized = std::find_if(expected.begin(), expected.end(), [&](const auto& l) {
        return l.rfind("RECOGNIZE", 0) == 0 && l.find(selfText) != std::string::npos;
    });
    ASSERT_NE(recognized, expected.end());
    const auto departures = static_cast<std::size_t>(std::count_if(
        expected.begin(), expected.end(), [](const auto& l) { return l.rfind("DEPART", 0) == 0; }));

    Start(clip.string());
    ASSERT_EQ(Monitor(), S_OK);
    ASSERT_TRUE(WaitForDepartures(departures)) << "the clip's faces did not all depart in time";
    std::vector<std::string> seen;
    for (const Change& c : Changes()) {
        seen.push_back(LineOf(c));
    }
    EXPECT_EQ(seen, expected);
}

// --- captures from the camera ---------------------------------------------------------------

namespace {

// Frame `index` of a clip.
cv::Mat FrameOf(const fs::path& clip, int index) {
    cv::VideoCapture capture(clip.string(), cv::CAP_FFMPEG);
    cv::Mat frame;
    for (int i = 0; i <= index; ++i) {
        if (!capture.read(frame)) {
            return {};
        }
    }
    return frame.clone();
}

// A clip of one picture held still: as a camera sees somebody sitting in front of it. Five
// frames a second, long enough for every request of a test.
fs::path StillClip(const fs::path& folder, const std::string& name, const cv::Mat& picture) {
    const fs::path path = folder / (name + ".avi");
    cv::VideoWriter writer(path.string(), cv::CAP_FFMPEG,
                           cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5.0, picture.size());
    for (int i = 0; writer.isOpened() && i < 150; ++i) {
        writer.write(picture);
    }
    return writer.isOpened() ? path : fs::path();
}

}  // namespace

// Requests on a session of the camera's unit; each blocking call is cancelled when it has
// waited too long, so that a camera that never serves it fails the test instead of hanging it.
class CameraCaptures : public CameraService {
protected:
    void SetUp() override {
        CameraService::SetUp();
        clip_ = Clip("Megamind.avi");
    }

    WINBIO_SESSION_HANDLE Open(WINBIO_SESSION_FLAGS flags = WINBIO_FLAG_DEFAULT) {
        WINBIO_SESSION_HANDLE handle = 0;
        EXPECT_EQ(service_->OpenSession(false, WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM,
                                        flags, nullptr, 0, nullptr, WINBIO_ASYNC_NOTIFY_NONE,
                                        nullptr, nullptr, 0, &handle),
                  S_OK);
        return handle;
    }

    template <typename Call>
    HRESULT Waited(WINBIO_SESSION_HANDLE handle, Call call) {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::thread watchdog([&] {
            std::unique_lock lock(mutex);
            if (!done.wait_for(lock, kClipDeadline, [&] { return finished; })) {
                ADD_FAILURE() << "the camera served no capture in time";
                service_->Cancel(handle);
            }
        });
        const HRESULT status = call();
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        done.notify_all();
        watchdog.join();
        return status;
    }

    HRESULT Identify(WINBIO_SESSION_HANDLE handle, WINBIO_IDENTITY& identity,
                     WINBIO_REJECT_DETAIL& reject) {
        WINBIO_UNIT_ID unit = 0;
        WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
        return Waited(handle, [&] {
            return service_->Identify(handle, &unit, &identity, &subFactor, &reject);
        });
    }

    HRESULT Verify(WINBIO_SESSION_HANDLE handle, const WINBIO_IDENTITY& identity, BOOLEAN& match) {
        WINBIO_UNIT_ID unit = 0;
        WINBIO_REJECT_DETAIL reject = 0;
        return Waited(handle, [&] {
            return service_->Verify(handle, &identity, WINBIO_ANSI_385_FACE_FRONTAL_FULL, &unit,
                                    &match, &reject);
        });
    }

    HRESULT EnrollCapture(WINBIO_SESSION_HANDLE handle, WINBIO_REJECT_DETAIL& reject) {
        return Waited(handle, [&] { return service_->EnrollCapture(handle, &reject); });
    }

    WINBIO_UNIT_ID FacialUnit() {
        WINBIO_UNIT_SCHEMA* units = nullptr;
        SIZE_T count = 0;
        EXPECT_EQ(service_->EnumBiometricUnits(WINBIO_TYPE_FACIAL_FEATURES, &units, &count), S_OK);
        const WINBIO_UNIT_ID unit = count > 0 ? units[0].UnitId : 0;
        service_->Free(units);
        return unit;
    }

    void Restart(const fs::path& camera) {
        service_.reset();
        sim_ = nullptr;
        Start(camera.string());
    }

    static std::string SidText(const WINBIO_IDENTITY& identity) {
        if (identity.Type != WINBIO_ID_TYPE_SID) {
            return "not a SID";
        }
        SimIdentity who;
        who.kind = SimIdentity::Kind::Sid;
        who.sid.assign(identity.Value.AccountSid.Data,
                       identity.Value.AccountSid.Data + identity.Value.AccountSid.Size);
        return IdentityText(who);
    }

    fs::path clip_;
};

// The man with glasses enrolls in front of the camera (one frame of his second shot, held
// still), is identified, verified and captured on another frame of that shot, and is
// recognized by a presence monitor; the woman is nobody enrolled.
TEST_F(CameraCaptures, AnEnrollmentFromTheCameraIdentifiesVerifiesAndRecognizesThatFace) {
    SKIP_WITHOUT(clip_);
    const fs::path folder = registry_.Folder();
    // The camera's file is named in UTF-8, in a folder beyond ASCII.
    const fs::path clips = folder / fs::path(u8"Kamera n\u00E4 \u9854");
    fs::create_directory(clips);
    const fs::path man = StillClip(clips, "man", FrameOf(clip_, 210));
    const fs::path manLater = StillClip(clips, "man-later", FrameOf(clip_, 250));
    const fs::path woman = StillClip(clips, "woman", FrameOf(clip_, 40));
    ASSERT_FALSE(man.empty() || manLater.empty() || woman.empty()) << "cannot write a clip";
    SimIdentity self;
    self.kind = SimIdentity::Kind::Sid;
    self.sid = platform::CurrentUserSid();
    const std::string selfText = IdentityText(self);

    Start(man.string());
    WINBIO_SESSION_HANDLE handle = Open();
    ASSERT_EQ(service_->EnrollBegin(handle, WINBIO_ANSI_385_FACE_FRONTAL_FULL, FacialUnit()), S_OK);
    std::vector<HRESULT> captures;
    WINBIO_REJECT_DETAIL reject = 0;
    do {
        captures.push_back(EnrollCapture(handle, reject));
    } while (captures.back() == WINBIO_I_MORE_DATA && captures.size() < 10);
    EXPECT_EQ(captures, (std::vector<HRESULT>{WINBIO_I_MORE_DATA, WINBIO_I_MORE_DATA,
                                              WINBIO_I_MORE_DATA, S_OK}));
    WINBIO_IDENTITY enrolled{};
    BOOLEAN isNew = 0;
    ASSERT_EQ(service_->EnrollCommit(handle, &enrolled, &isNew), S_OK);
    EXPECT_EQ(SidText(enrolled), selfText);
    EXPECT_EQ(service_->CloseSession(handle), S_OK);
    // What is kept is the template, as text: the facial system database names the account
    // with it.
    std::string database;
    for (const auto& entry : fs::directory_iterator(folder / "data")) {
        std::ifstream file(entry.path());
        database += std::string(std::istreambuf_iterator<char>(file), {});
    }
    EXPECT_NE(database.find(" lbph1:"), std::string::npos);

    Restart(manLater);
    handle = Open(WINBIO_FLAG_RAW);
    WINBIO_IDENTITY identity{};
    EXPECT_EQ(Identify(handle, identity, reject), S_OK);
    EXPECT_EQ(SidText(identity), selfText);
    BOOLEAN match = 0;
    EXPECT_EQ(Verify(handle, identity, match), S_OK);
    EXPECT_EQ(match, 1);
    // A raw capture hands out the face cut out of the frame.
    PWINBIO_BIR sample = nullptr;
    SIZE_T size = 0;
    WINBIO_UNIT_ID unit = 0;
    ASSERT_EQ(Waited(handle,
                     [&] {
                         return service_->CaptureSample(handle, WINBIO_NO_PURPOSE_AVAILABLE,
                                                        WINBIO_DATA_FLAG_RAW, &unit, &sample, &size,
                                                        &reject);
                     }),
              S_OK);
    ASSERT_NE(sample, nullptr);
    const auto* base = reinterpret_cast<const unsigned char*>(sample);
    WINBIO_BDB_ANSI_381_RECORD record{};
    std::memcpy(&record,
                base + sample->StandardDataBlock.Offset + sizeof(WINBIO_BDB_ANSI_381_HEADER),
                sizeof record);
    EXPECT_GE(record.HorizontalLineLength, 200) << "his face is about 300 pixels wide";
    EXPECT_LE(record.HorizontalLineLength, 256);
    EXPECT_EQ(size, sample->StandardDataBlock.Offset + sizeof(WINBIO_BDB_ANSI_381_HEADER) +
                        sizeof record +
                        std::size_t{record.HorizontalLineLength} * record.VerticalLineLength);
    EXPECT_EQ(service_->Free(sample), S_OK);
    EXPECT_EQ(service_->CloseSession(handle), S_OK);
    ASSERT_EQ(Monitor(), S_OK);
    ASSERT_TRUE(WaitFor([&](const std::vector<Change>& changes) {
        return std::any_of(changes.begin(), changes.end(), [](const Change& c) {
            return c.type == WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE;
        });
    }));
    const auto changes = Changes();
    const auto recognized = std::find_if(changes.begin(), changes.end(), [](const Change& c) {
        return c.type == WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE;
    });
    EXPECT_EQ(recognized->sid, selfText);
    EXPECT_EQ(service_->CloseSession(session_), S_OK);
    session_ = 0;

    Restart(woman);
    handle = Open();
    EXPECT_EQ(Identify(handle, identity, reject), WINBIO_E_UNKNOWN_ID);
    WINBIO_IDENTITY claimed{};
    claimed.Type = WINBIO_ID_TYPE_SID;
    claimed.Value.AccountSid.Size = static_cast<ULONG>(self.sid.size());
    std::copy(self.sid.begin(), self.sid.end(), claimed.Value.AccountSid.Data);
    EXPECT_EQ(Verify(handle, claimed, match), WINBIO_E_NO_MATCH);
    EXPECT_EQ(match, 0);
    EXPECT_EQ(service_->CloseSession(handle), S_OK);
}

namespace {

// Whether this process has the file open.
bool HasOpen(const fs::path& file) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        std::error_code ignored;
        if (fs::read_symlink(entry.path(), ignored) == file) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The camera is let go once no session has its unit (its faces depart), and taken again by
// the next monitor: a file then plays from its start, its face arriving anew.
TEST_F(CameraCaptures, TheCameraIsLetGoWhileNobodyUsesIt) {
    SKIP_WITHOUT(clip_);
    const fs::path man = fs::canonical(StillClip(registry_.Folder(), "man", FrameOf(clip_, 210)));
    Start(man.string());
    EXPECT_FALSE(HasOpen(man)) << "nobody asked for the camera yet";
    ASSERT_EQ(Monitor(), S_OK);
    const auto arrivals = [](std::size_t count) {
        return [count](const std::vector<Change>& changes) {
            return static_cast<std::size_t>(
                       std::count_if(changes.begin(), changes.end(), [](const Change& c) {
                           return c.type == WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE;
                       })) >= count;
        };
    };
    ASSERT_TRUE(WaitFor(arrivals(1)));
    EXPECT_TRUE(HasOpen(man));
    // Another session of the unit keeps the camera after the monitor's session closes.
    const WINBIO_SESSION_HANDLE other = Open();
    EXPECT_EQ(service_->CloseSession(session_), S_OK);
    session_ = 0;
    EXPECT_TRUE(HasOpen(man));
    EXPECT_EQ(service_->CloseSession(other), S_OK);
    const auto deadline = std::chrono::steady_clock::now() + kClipDeadline;
    while (HasOpen(man) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(HasOpen(man)) << "the camera was not let go";

    ASSERT_EQ(Monitor(), S_OK);
    ASSERT_TRUE(WaitFor(arrivals(2)));
    std::vector<ULONGLONG> arrived;
    for (const Change& change : Changes()) {
        if (change.type == WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE) {
            arrived.push_back(change.track);
        }
    }
    EXPECT_EQ(arrived, (std::vector<ULONGLONG>{1, 2}))
        << "the face seen before departed when the camera went";
}

// A frame that shows no single usable face is a bad capture with the reason, for an
// enrollment as for an identification.
TEST_F(CameraCaptures, AFrameWithoutOneUsableFaceIsABadCaptureWithItsReason) {
    SKIP_WITHOUT(clip_);
    cv::Mat dark = FrameOf(clip_, 210);
    dark.convertTo(dark, -1, 0.3);
    const struct {
        const char* what;
        cv::Mat picture;
        WINBIO_REJECT_DETAIL reject;
    } cases[] = {
        {"four faces", FrameOf(clip_, 5), WINBIO_FACE_AMBIGUOUS_TARGET},
        {"in the dark", dark, WINBIO_FACE_TOO_DARK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path clip = StillClip(registry_.Folder(), "still", c.picture);
        ASSERT_FALSE(clip.empty());
        Restart(clip);
        const WINBIO_SESSION_HANDLE handle = Open();
        ASSERT_EQ(service_->EnrollBegin(handle, WINBIO_ANSI_385_FACE_FRONTAL_FULL, FacialUnit()),
                  S_OK);
        WINBIO_REJECT_DETAIL reject = 0;
        EXPECT_EQ(EnrollCapture(handle, reject), WINBIO_E_BAD_CAPTURE);
        EXPECT_EQ(reject, c.reject);
        EXPECT_EQ(service_->EnrollDiscard(handle), S_OK);
        WINBIO_IDENTITY identity{};
        reject = 0;
        EXPECT_EQ(Identify(handle, identity, reject), WINBIO_E_BAD_CAPTURE);
        EXPECT_EQ(reject, c.reject);
        EXPECT_EQ(service_->CloseSession(handle), S_OK);
    }
}

TEST_F(CameraCaptures, AScriptsSleepDoesNotHoldTheCameraBack) {
    SKIP_WITHOUT(clip_);
    const fs::path man = StillClip(registry_.Folder(), "man", FrameOf(clip_, 210));
    ASSERT_FALSE(man.empty()) << "cannot write a clip";
    // Far longer than the test waits: the camera's lines must not queue behind it.
    Start(man.string(), "SLEEP 3600000\n");
    ASSERT_EQ(Monitor(), S_OK);
    EXPECT_TRUE(WaitFor([](const std::vector<Change>& changes) {
        return std::any_of(changes.begin(), changes.end(), [](const Change& c) {
            return c.type == WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE;
        });
    })) << "the camera's face never arrived";
}

TEST_F(CameraService, ACameraThatCannotBeHadIsADeviceFailure) {
    const fs::path notVideo = registry_.Folder() / "notes.txt";
    std::ofstream(notVideo) << "not a video\n";
    // A picture larger than any camera delivers: refused before it is decoded.
    const fs::path huge = registry_.Folder() / "huge.png";
    ASSERT_TRUE(cv::imwrite(huge.string(), cv::Mat(5000, 4200, CV_8UC1, cv::Scalar(0))));
    const struct {
        const char* what;
        std::string path;
        const char* says;  // besides the path
    } cases[] = {
        {"missing", (registry_.Folder() / "no-such-video.avi").string(), "No such file"},
        {"a folder", registry_.Folder().string(), "neither a camera device nor a video file"},
        {"not a video", notVideo.string(), "not a video file"},
        {"too large", huge.string(), "4200 x 5000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::testing::internal::CaptureStderr();
        Start(c.path);
        EXPECT_TRUE(MonitorEndsWithDeviceFailure());
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("'" + c.path + "'"), std::string::npos) << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_EQ(service_->CloseSession(session_), S_OK);
        session_ = 0;
        // Nor does a capture wait for it.
        WINBIO_SESSION_HANDLE handle = 0;
        ASSERT_EQ(service_->OpenSession(false, WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM,
                                        WINBIO_FLAG_DEFAULT, nullptr, 0, nullptr,
                                        WINBIO_ASYNC_NOTIFY_NONE, nullptr, nullptr, 0, &handle),
                  S_OK);
        WINBIO_UNIT_ID unit = 0;
        WINBIO_IDENTITY identity{};
        WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
        WINBIO_REJECT_DETAIL reject = 0;
        EXPECT_EQ(service_->Identify(handle, &unit, &identity, &subFactor, &reject),
                  WINBIO_E_DEVICE_FAILURE);
        EXPECT_EQ(service_->CloseSession(handle), S_OK);
        service_.reset();
        std::lock_guard lock(mutex_);
        changes_.clear();
    }
}

// A camera busy or unplugged at one operation is tried again at the next, and serves again once
// it is back; the failure and the retry are each told once, however often it is tried.
TEST_F(CameraService, ACameraThatFailedIsTriedAgainAndServesWhenItIsBack) {
    const fs::path clip = Clip("Megamind.avi");
    SKIP_WITHOUT(clip);
    const fs::path camera = registry_.Folder() / "camera.avi";
    ::testing::internal::CaptureStderr();
    Start(camera.string());
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(MonitorEndsWithDeviceFailure());
        EXPECT_EQ(service_->CloseSession(session_), S_OK);
        session_ = 0;
        std::lock_guard lock(mutex_);
        changes_.clear();
    }
    fs::copy_file(clip, camera);
    ASSERT_EQ(Monitor(), S_OK);
    EXPECT_TRUE(WaitFor([](const std::vector<Change>& changes) {
        return std::any_of(changes.begin(), changes.end(), [](const Change& c) {
            return c.type == WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE && c.status == S_OK;
        });
    }));
    EXPECT_EQ(service_->CloseSession(session_), S_OK);
    session_ = 0;
    service_.reset();
    const std::string said = ::testing::internal::GetCapturedStderr();
    const auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (auto at = said.find(text); at != std::string::npos; at = said.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("No such file"), 1U) << said;
    EXPECT_EQ(count("trying the camera '" + camera.string() + "' again"), 1U) << said;
}
