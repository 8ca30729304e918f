// The camera as the facial unit's sensor (ZEVBIO_SIM_CAMERA): frames from a device or a video
// file become the same presence changes that the sensor script's scene plays (ARRIVE, TRACK,
// RECOGNIZE, DEPART), run through the service as script lines. Built only where OpenCV is
// found; elsewhere Start says so.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zev::sim {

struct CameraHooks {
    // Runs sensor-script lines in the service (the presence changes, a device failure).
    std::function<void(const std::string& lines)> run;
    // The facial templates enrolled now: the account's SID text and the template's text.
    std::function<std::vector<std::pair<std::string, std::string>>()> enrolled;
};

struct CameraSettings {
    std::string path;      // a V4L2 device or a video file
    bool realTime = true;  // a file plays at its frame rate; false: as fast as frames are read
};

class CameraSource {
public:
    // Starts reading frames on a thread of its own. When the camera cannot be had: nullptr,
    // error set, and the unit made to report a device failure through hooks.run.
    static std::unique_ptr<CameraSource> Start(const CameraSettings& settings, CameraHooks hooks,
                                               std::string& error);
    virtual ~CameraSource() = default;
    // Whether this build has a camera source at all.
    static bool Available();

protected:
    CameraSource() = default;
};

}  // namespace zev::sim
