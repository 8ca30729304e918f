// The camera as the facial unit's sensor (ZEVBIO_SIM_CAMERA): frames from a device or a video
// file become the same presence changes that the sensor script's scene plays (ARRIVE, TRACK,
// RECOGNIZE, DEPART), run through the service as script lines, and the captures of the
// requests that wait for the unit. The frames come from the camera module (camera_feed.h),
// built only where OpenCV is found; elsewhere Start says so.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "simulator/camera/camera_template.h"
#include "simulator/sim_sample.h"

namespace zev::sim {

// The face of one frame as a capture: exactly one face in view, found in this frame.
struct FaceShot {
    WINBIO_REJECT_DETAIL reject = 0;  // why it cannot be used (WINBIO_FACE_*); 0: usable
    FaceHistogram histogram;          // usable: what it is matched and enrolled by
    SampleImage image;                // usable: the face cut out, as a raw sample shows it
};

struct CameraHooks {
    // Runs sensor-script lines in the service (the presence changes).
    std::function<void(const std::string& lines)> run;
    // The facial templates enrolled now: the account's SID text and the template's text.
    std::function<std::vector<std::pair<std::string, std::string>>()> enrolled;
    // Whether a request waits for a capture; if so, the next frame's face goes to capture.
    std::function<bool()> capturing;
    std::function<void(const FaceShot& shot)> capture;
    // The camera cannot be had, or stopped delivering frames; on the camera's thread, after
    // a line on standard error that says why.
    std::function<void()> failed;
};

struct CameraSettings {
    std::string path;      // a V4L2 device or a video file
    bool realTime = true;  // a file plays at its frame rate; false: as fast as frames are read
};

class CameraSource {
public:
    // Starts the camera on a thread of its own, which opens and reads it, never under the
    // caller's lock, and whose hooks may wait for that lock. A camera that cannot be had ends
    // through hooks.failed. nullptr with error set only in a build without a camera source.
    static std::unique_ptr<CameraSource> Start(const CameraSettings& settings, CameraHooks hooks,
                                               std::string& error);
    virtual ~CameraSource() = default;
    // Lets the camera go while nobody uses it (its faces depart), and takes it again: a file
    // then plays from its start. Neither waits for the camera's thread.
    virtual void Pause() = 0;
    virtual void Resume() = 0;
    // Whether this build has a camera source at all.
    static bool Available();

protected:
    CameraSource() = default;
};

}  // namespace zev::sim
