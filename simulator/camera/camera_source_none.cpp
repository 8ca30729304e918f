// The camera source of a build without OpenCV: there is none.
#include "simulator/camera/camera_source.h"

namespace zev::sim {

bool CameraSource::Available() {
    return false;
}

std::unique_ptr<CameraSource> CameraSource::Start(const CameraSettings& settings,
                                                  CameraHooks /*hooks*/, std::string& error) {
    error = "this winbio.dll was built without a camera source (OpenCV was not found); '" +
            settings.path + "' is not used";
    return nullptr;
}

}  // namespace zev::sim
