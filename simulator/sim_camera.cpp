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
    std::vector<std::pair<std::string, std::string>> faces;
    Lock lock(mutex_);
    HRESULT status = S_OK;
    Database* database = catalogue_->System(WINBIO_TYPE_FACIAL_FEATURES, status);
    if (database == nullptr || database->Open() != S_OK) {
        return faces;
    }
    for (const TemplateRecord& record : database->Templates()) {
        if (record.identity.kind == SimIdentity::Kind::Sid && !record.data.empty()) {
            faces.emplace_back(IdentityText(record.identity), record.data);
        }
    }
    return faces;
}

}  // namespace zev::sim
