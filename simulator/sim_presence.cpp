// The service's side of the scene: the thread that plays it, the requests and monitors it
// reaches, and the presence monitors' results.
#include <thread>
#include <utility>

#include "simulator/sim_sample.h"
#include "simulator/sim_service.h"

namespace zev::sim {

// ---------------------------------------------------------------------------------------------
// Playing the scene
// ---------------------------------------------------------------------------------------------

void Service::SceneLoop() {
    Lock lock(mutex_);
    while (!stopping_) {
        std::optional<Scene::Clock::time_point> wakeAt;
        if (SceneStep(wakeAt)) {
            GiveWay(lock);
            continue;
        }
        if (wakeAt) {
            cv_.wait_until(lock, *wakeAt);
        } else {
            cv_.wait(lock);
        }
    }
}

void Service::GiveWay(Lock& lock) {
    // Between two steps whoever waits for the service gets in.
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
}

bool Service::SceneStep(std::optional<Scene::Clock::time_point>& wakeAt) {
    switch (scene_.Advance(Scene::Clock::now(), wakeAt)) {
        case Scene::Turn::Idle:
            return false;
        case Scene::Turn::Stepped:
            return true;
        case Scene::Turn::Due:
            break;
    }
    switch (scene_.Head().kind) {
        case CommandKind::Sample:
        case CommandKind::BadSample:
        case CommandKind::MalformedSample:
            if (!ServeWaiting()) {
                return false;
            }
            break;
        case CommandKind::Touch:
            Touch(scene_.Take());
            return true;
        default:
            if (Monitors().empty() && !scene_.Head().live) {
                return false;
            }
            DeliverPresence(scene_.Take());
            break;
    }
    scene_.EndStep(Scene::Clock::now());
    return true;
}

bool Service::ServeWaiting() {
    std::shared_ptr<Request> held;
    for (auto entry = waiting_.begin(); entry != waiting_.end();) {
        const auto session = entry->first.lock();
        const auto request = entry->second;
        if (!session || session->pending != request) {
            entry = waiting_.erase(entry);
            continue;
        }
        if (!MayCapture(*session)) {
            held = held ? held : request;
            ++entry;
            continue;
        }
        const Command sample = scene_.Take();
        Serve(*session, *request, sample);
        scene_.MarkBusy();
        return true;
    }
    if (!held) {
        return false;
    }
    // The sample is not the program's while the focus is elsewhere.
    OfferUnclaimed(scene_.Take(), held->unit);
    scene_.MarkBusy();
    return true;
}

void Service::DeliverPresence(const Command& change) {
    const auto monitors = Monitors();
    std::vector<Viewer> viewers;
    viewers.reserve(monitors.size());
    for (const auto& session : monitors) {
        viewers.push_back(
            {&session->shownFaces, session->presenceBacklog->load() < kPresenceBacklog});
    }
    const auto posts = scene_.Present(
        change, viewers, [this](const SimIdentity& identity) { return Recognized(identity); });
    for (const auto& post : posts) {
        PostPresence(*monitors[post.viewer], post.change, post.listed);
    }
}

WINBIO_IDENTITY Service::Recognized(const SimIdentity& identity) {
    HRESULT status = S_OK;
    Database* db = catalogue_->System(WINBIO_TYPE_FACIAL_FEATURES, status);
    // Only an enrolled face is recognized as somebody.
    if (db != nullptr && identity.kind == SimIdentity::Kind::Sid &&
        !db->SubFactors(identity).empty()) {
        return ToWinBioIdentity(identity);
    }
    return WINBIO_IDENTITY{};
}

// ---------------------------------------------------------------------------------------------
// Presence monitors
// ---------------------------------------------------------------------------------------------

std::vector<std::shared_ptr<Session>> Service::Monitors() const {
    std::vector<std::shared_ptr<Session>> monitors;
    const Unit* facial = units_.FirstFacial();
    if (facial == nullptr) {
        return monitors;
    }
    for (const auto& [handle, session] : sessions_) {
        if (session->monitoring && session->monitorUnit == facial->id) {
            monitors.push_back(session);
        }
    }
    return monitors;
}

HRESULT Service::MonitorPresence(WINBIO_SESSION_HANDLE handle, WINBIO_UNIT_ID unitId) {
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto session = sessions_.Find(handle, status);
    if (!session) {
        return status;
    }
    if (session->kind != Kind::Async || session->pool != WINBIO_POOL_SYSTEM) {
        return WINBIO_E_INCORRECT_SESSION_TYPE;
    }
    if (session->factor != WINBIO_TYPE_FACIAL_FEATURES ||
        !SessionHasUnit(*session, units_, unitId)) {
        return WINBIO_E_INVALID_UNIT;
    }
    if (session->monitoring) {
        return WINBIO_E_PRESENCE_MONITOR_ACTIVE;
    }
    if (!CameraReady(unitId)) {
        return WINBIO_E_DEVICE_FAILURE;
    }
    session->monitoring = true;
    session->monitorUnit = unitId;
    session->monitorSequence = 0;
    session->shownFaces.clear();
    // With nothing queued (a camera whose faces sit still, an idle script), the monitor is
    // shown the faces in view at once rather than at the next change, which may be long.
    if (const Unit* facial = units_.FirstFacial();
        scene_.Queued() == 0 && facial != nullptr && facial->id == unitId) {
        std::vector<Viewer> viewers{{&session->shownFaces, true}};
        for (const auto& post : scene_.Greet(viewers)) {
            PostPresence(*session, post.change, post.listed);
        }
    }
    cv_.notify_all();
    return S_OK;
}

void Service::EndPresenceMonitor(Session& session, HRESULT status) {
    if (!session.monitoring) {
        return;
    }
    // The monitor's last completion: no change, the status; a new monitor may start on the
    // session after it and is shown the faces in view anew.
    PostPresence(session, WINBIO_PRESENCE_CHANGE_TYPE_UNKNOWN, {}, status);
    session.monitoring = false;
    session.shownFaces.clear();
}

void Service::PostPresence(Session& session, WINBIO_PRESENCE_CHANGE change,
                           const std::vector<Face>& listed, HRESULT status) {
    PWINBIO_ASYNC_RESULT result = nullptr;
    if (!session.deliverer ||
        AllocateResult(listed.size() * sizeof(WINBIO_PRESENCE), result) == nullptr) {
        return;
    }
    auto* presences = reinterpret_cast<WINBIO_PRESENCE*>(reinterpret_cast<unsigned char*>(result) +
                                                         sizeof(WINBIO_ASYNC_RESULT));
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const Face& face = listed[i];
        WINBIO_PRESENCE& presence = presences[i];
        presence.Factor = WINBIO_TYPE_FACIAL_FEATURES;
        presence.Status = S_OK;
        presence.RejectDetail = face.detail;
        presence.Identity = face.identity;
        presence.TrackingId = face.trackingId;
        auto& features = presence.Properties.FacialFeatures;
        const LONG distance = (face.detail & WINBIO_FACE_TOO_FAR) != 0    ? 1400
                              : (face.detail & WINBIO_FACE_TOO_NEAR) != 0 ? 250
                                                                          : 650;
        const LONG half = 65000 / distance;
        features.Distance = distance;
        features.BoundingBox = {320 - half, 240 - half, 320 + half, 240 + half};
    }
    result->SessionHandle = session.handle;
    result->Operation = WINBIO_OPERATION_MONITOR_PRESENCE;
    result->SequenceNumber = ++session.monitorSequence;
    result->TimeStamp = FileTimeNow();
    result->ApiStatus = status;
    if (const auto fault = faults_.TakeCompletion(WINBIO_OPERATION_MONITOR_PRESENCE)) {
        result->ApiStatus = *fault;
    }
    result->UnitId = session.monitorUnit;
    result->UserData = session.userData;
    result->Parameters.MonitorPresence.ChangeType = change;
    result->Parameters.MonitorPresence.PresenceCount = listed.size();
    result->Parameters.MonitorPresence.PresenceArray = listed.empty() ? nullptr : presences;
    if (!session.deliverer->PostCompletion(session.callback, result, session.presenceBacklog)) {
        memory_.Release(result);
    }
}

}  // namespace zev::sim
