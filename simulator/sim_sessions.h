// The service's sessions and framework handles: the record of each, the table that hands out
// their handles and finds them, and the delivery threads of those closed until they finish.
// It takes no lock: the service guards it with its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>
#include "simulator/camera/camera_template.h"
#include "simulator/sim_database.h"
#include "simulator/sim_delivery.h"
#include "simulator/sim_units.h"

namespace zev::sim {

struct Request;  // the service's

// WinBioRegisterEventMonitor's callback. Events already queued when the monitor ends are
// released rather than delivered.
struct EventMonitor {
    WINBIO_EVENT_TYPE mask = 0;
    PWINBIO_EVENT_CALLBACK callback = nullptr;
    void* context = nullptr;
    std::atomic<bool> active{true};
    std::atomic<std::size_t> backlog{0};  // posted, the callback not yet returned
};

struct Session {
    enum class Kind { Sync, Async, Framework };

    WINBIO_SESSION_HANDLE handle = 0;
    Kind kind = Kind::Sync;
    WINBIO_BIOMETRIC_TYPE factor = 0;
    WINBIO_POOL_TYPE pool = WINBIO_POOL_SYSTEM;
    WINBIO_SESSION_FLAGS flags = 0;
    std::vector<WINBIO_UNIT_ID> units;  // private pool: the units asked for
    GuidBytes database{};
    PWINBIO_ASYNC_COMPLETION_CALLBACK callback = nullptr;
    void* userData = nullptr;
    std::shared_ptr<Request> pending;
    bool monitoring = false;
    WINBIO_UNIT_ID monitorUnit = 0;
    ULONGLONG monitorSequence = 0;
    // Presence results posted and not yet through the completion routine, and the faces in
    // view whose arrival the monitor was shown.
    std::shared_ptr<std::atomic<std::size_t>> presenceBacklog =
        std::make_shared<std::atomic<std::size_t>>(0);
    std::set<ULONGLONG> shownFaces;
    bool watchingUnits = false;  // framework: AsyncMonitorFrameworkChanges
    std::shared_ptr<EventMonitor> eventMonitor;
    struct {
        bool active = false;
        bool complete = false;
        WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
        WINBIO_UNIT_ID unit = 0;
        std::uint32_t attempts = 0;
        std::uint32_t good = 0;
        std::vector<FaceHistogram> faces;  // the camera's captures, for the face template
    } enroll;
    std::shared_ptr<Deliverer> deliverer;
};

// A pending request or an event monitor occupies the session.
[[nodiscard]] inline bool Busy(const Session& session) {
    return session.pending || session.eventMonitor;
}

[[nodiscard]] inline bool SessionHasUnit(const Session& session, const Units& units,
                                         WINBIO_UNIT_ID id) {
    return units.Serves(session.factor, session.units, id);
}

// The unit that captures for the session; 0: none left.
[[nodiscard]] inline WINBIO_UNIT_ID CaptureUnit(const Session& session, const Units& units) {
    return units.FirstServing(session.factor, session.units);
}

class Sessions {
public:
    using Table = std::map<WINBIO_SESSION_HANDLE, std::shared_ptr<Session>>;

    // The next handle; handles count from 1 and are never used twice.
    WINBIO_SESSION_HANDLE NewHandle() { return nextHandle_++; }
    // The handle to count from (a service started after a fork, beyond its parent's).
    void CountFrom(WINBIO_SESSION_HANDLE first) { nextHandle_ = first; }
    [[nodiscard]] WINBIO_SESSION_HANDLE NextHandle() const { return nextHandle_; }
    void Add(const std::shared_ptr<Session>& session) { table_[session->handle] = session; }
    // The open session (or, with allowFramework, framework handle) of `handle`; else null,
    // and status says why.
    std::shared_ptr<Session> Find(WINBIO_SESSION_HANDLE handle, HRESULT& status,
                                  bool allowFramework = false) const;
    void Remove(WINBIO_SESSION_HANDLE handle) { table_.erase(handle); }

    [[nodiscard]] Table::const_iterator begin() const { return table_.begin(); }
    [[nodiscard]] Table::const_iterator end() const { return table_.end(); }
    [[nodiscard]] std::size_t size() const { return table_.size(); }

    // A closed session's delivery thread is kept until it has delivered its last result.
    void Retire(Session& session);
    // Joins the retired delivery threads that have finished, other than the calling one.
    void ReapRetired();
    // Every session goes; their delivery threads and the retired ones are handed over.
    std::vector<std::shared_ptr<Deliverer>> TakeAll();

private:
    Table table_;
    WINBIO_SESSION_HANDLE nextHandle_ = 1;
    std::vector<std::shared_ptr<Deliverer>> retired_;
};

}  // namespace zev::sim
