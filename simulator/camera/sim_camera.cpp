// The service's side of the camera source: its frames play as live scene lines, it recognizes
// faces against the templates enrolled in the facial system database, and the requests that
// wait for the facial unit take their captures from its frames.
#include <cstdio>

#include "simulator/sim_service.h"

namespace zev::sim {

// Starts the camera source on first need and wakes it on later calls. A unit that the camera does
// not back is ready at once.
bool Service::CameraReady(WINBIO_UNIT_ID unit) {
    if (!CameraUnit(unit)) {
        return true;
    }
    // The order of the two checks tells two failures apart. A source that started and failed later
    // still exists and gets another try; one that never started left camera_ null, and
    // cameraBroken_ then refuses each further call without a new attempt.
    if (camera_) {
        // One that failed is tried again (its thread says so), and serves again if it can.
        cameraBroken_ = false;
        camera_->Resume();
        return true;
    }
    if (cameraBroken_) {
        return false;  // this build has no camera source
    }
    CameraHooks hooks;
    // The hooks hold a bare this, so the source must not call them once the service is gone. The
    // reply to the scene lines has no reader and is dropped.
    hooks.run = [this](const std::string& lines) {
        std::string reply;
        Execute(lines, reply, 1, true);
    };
    hooks.enrolled = [this] { return EnrolledFaces(); };
    // CameraRequest takes no lock itself, so the hook holds mutex_ while waiting_ is walked.
    hooks.capturing = [this] {
        Lock lock(mutex_);
        return CameraRequest().second != nullptr;
    };
    hooks.capture = [this](const FaceShot& shot) { ServeCamera(shot); };
    hooks.failed = [this] { CameraFailed(); };
    std::string error;
    camera_ = CameraSource::Start({cameraPath_}, std::move(hooks), error);
    if (!camera_) {
        cameraBroken_ = true;
        std::fprintf(stderr,
                     "winbio.dll (simulated): %s; the facial unit reports a device failure\n",
                     error.c_str());
    }
    return !cameraBroken_;
}

// Returns copies of the identity texts and encoded templates, so the caller can use them after the
// lock is released. A database that is missing or does not open gives the same empty list as one
// without faces.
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

// One session outside the framework that has the facial unit is enough to keep the camera running.
// The source is only paused, not destroyed, so CameraReady can resume it.
void Service::PauseCameraWhenUnused() {
    const Unit* facial = units_.FirstFacial();
    if (!camera_ || facial == nullptr) {
        return;
    }
    for (const auto& [handle, session] : sessions_) {
        if (session->kind != Kind::Framework && SessionHasUnit(*session, units_, facial->id)) {
            return;
        }
    }
    camera_->Pause();
}

// Only the first facial unit is backed by the camera, and only when a camera path is set.
bool Service::CameraUnit(WINBIO_UNIT_ID unit) const {
    const Unit* facial = units_.FirstFacial();
    return !cameraPath_.empty() && facial != nullptr && facial->id == unit;
}

// Returns the first eligible request in the order of waiting_, or two null pointers. The shared
// pointers keep session and request alive while the caller completes them.
std::pair<std::shared_ptr<Session>, std::shared_ptr<Request>> Service::CameraRequest() {
    for (const auto& [weak, request] : waiting_) {
        auto session = weak.lock();
        // The session may be gone, or may have ended or replaced this request while its entry
        // stayed in waiting_; only a request that is still the session's pending one counts.
        if (session && session->pending == request && MayCapture(*session) &&
            CameraUnit(request->unit)) {
            return {session, request};
        }
    }
    return {};
}

// The request is looked up afresh under the lock, because the one that prompted the capture may
// have ended meanwhile; the shot is then dropped. One shot serves at most one request.
void Service::ServeCamera(const FaceShot& shot) {
    Lock lock(mutex_);
    const auto [session, request] = CameraRequest();
    if (request) {
        Complete(*session, request, MatchFace(*session, *request, shot));
    }
}

namespace {

// The face template of the database closest to the probe, among those that `fits`; the
// record's index when it lies within the threshold.
template <typename Fits>
std::optional<std::size_t> ClosestFace(const Database& db, const FaceHistogram& probe, Fits fits) {
    std::vector<Enrolled> faces;
    // Records that do not fit or do not decode are left out of faces, so positions differ from the
    // database's. If only records 0 and 2 are usable, a match at 1 in faces maps back to record 2.
    std::vector<std::size_t> records;
    const auto& templates = db.Templates();
    for (std::size_t i = 0; i < templates.size(); ++i) {
        if (!fits(templates[i])) {
            continue;
        }
        if (auto face = DecodeTemplate(templates[i].data)) {
            faces.push_back({{}, *std::move(face)});
            records.push_back(i);
        }
    }
    const auto match = BestMatch(probe, faces);
    return match.index ? std::optional<std::size_t>(records[*match.index]) : std::nullopt;
}

}  // namespace

Outcome Service::MatchFace(Session& session, const Request& request, const FaceShot& shot) {
    Outcome outcome;
    outcome.unit = request.unit;
    // Counted before the reject check, so a rejected capture uses up a sequence number too.
    if (request.operation == WINBIO_OPERATION_ENROLL_CAPTURE) {
        outcome.sequence = ++session.enroll.attempts;
    }
    // Stands before the reject check on purpose: a badly placed or badly lit face still locates
    // the sensor.
    if (request.operation == WINBIO_OPERATION_LOCATE_SENSOR) {
        return outcome;  // any face in front of the camera
    }
    // From here on the operations need a usable face; a rejected shot ends them with its reason.
    if (shot.reject != 0) {
        outcome.status = WINBIO_E_BAD_CAPTURE;
        outcome.reject = shot.reject;
        return outcome;
    }
    HRESULT dbStatus = S_OK;
    switch (request.operation) {
        case WINBIO_OPERATION_IDENTIFY: {
            Database* db = SessionDatabase(session, dbStatus);
            if (db == nullptr) {
                outcome.status = dbStatus;
                break;
            }
            const auto found =
                ClosestFace(*db, shot.histogram, [](const TemplateRecord&) { return true; });
            if (!found) {
                outcome.status = WINBIO_E_UNKNOWN_ID;
                break;
            }
            const TemplateRecord& record = db->Templates()[*found];
            outcome.identity = ToWinBioIdentity(record.identity);
            outcome.subFactor = record.subFactor;
            break;
        }
        case WINBIO_OPERATION_VERIFY: {
            Database* db = SessionDatabase(session, dbStatus);
            if (db == nullptr) {
                outcome.status = dbStatus;
                break;
            }
            // A claimed identity that does not convert leaves claimed empty. The filter then
            // refuses every record and the result is WINBIO_E_NO_MATCH.
            const auto claimed = ToSimIdentity(request.identity);
            const auto found = ClosestFace(*db, shot.histogram, [&](const TemplateRecord& record) {
                return claimed && record.identity == *claimed &&
                       (request.subFactor == WINBIO_SUBTYPE_ANY ||
                        record.subFactor == request.subFactor);
            });
            outcome.match = found ? 1 : 0;
            outcome.status = found ? S_OK : WINBIO_E_NO_MATCH;
            break;
        }
        case WINBIO_OPERATION_ENROLL_CAPTURE:
            // Reached only by shots that passed the reject check, so a rejected one adds no
            // histogram to the enrollment.
            session.enroll.faces.push_back(shot.histogram);
            outcome.status = GoodEnrollCapture(session);
            break;
        case WINBIO_OPERATION_CAPTURE_SAMPLE:
            HandOutSample(outcome, request, shot.image);
            break;
        default:
            break;
    }
    return outcome;
}

// Ends both pending requests and presence monitors on the camera's unit, since no further frame
// would complete them; sessions on other units go on. camera_ is kept, which lets CameraReady try
// it again. The loop is walking sessions_, so the calls in it must not erase from it.
void Service::CameraFailed() {
    Lock lock(mutex_);
    cameraBroken_ = true;
    for (auto& [handle, session] : sessions_) {
        if (session->pending && CameraUnit(session->pending->unit)) {
            EndPending(*session, WINBIO_E_DEVICE_FAILURE);
        }
        if (session->monitoring && CameraUnit(session->monitorUnit)) {
            EndPresenceMonitor(*session, WINBIO_E_DEVICE_FAILURE);
        }
    }
}

}  // namespace zev::sim
