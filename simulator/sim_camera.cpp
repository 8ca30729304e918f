// The service's side of the camera source: its frames play as scene lines, and it recognizes
// faces against the templates enrolled in the facial system database.
#include <cstdio>

#include "simulator/sim_service.h"

namespace zev::sim {

void Service::StartCamera(const std::string& path) {
    CameraHooks hooks;
    hooks.run = [this](const std::string& lines) {
        std::string reply;
        Execute(lines, reply);
    };
    hooks.enrolled = [this] { return EnrolledFaces(); };
    std::string error;
    camera_ = CameraSource::Start({path}, std::move(hooks), error);
    if (!camera_) {
        std::fprintf(stderr,
                     "winbio.dll (simulated): %s; the facial unit reports a device failure\n",
                     error.c_str());
    }
}

std::vector<std::pair<std::string, std::string>> Service::EnrolledFaces() {
    return {};
}

}  // namespace zev::sim
