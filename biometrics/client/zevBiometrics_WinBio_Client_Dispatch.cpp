// The completion routine and the registry through which it finds a live client.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <zevBiometrics/client/zevBiometrics_WinBio_Client.h>
#include <zevBiometrics/platform/application.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio.h>

namespace zev {

namespace {

// A completion running on the calling thread, innermost first: on the running thread's stack.
struct TzevRunningCompletion {
    const TzevBiometrics_WinBio_Client_Base* Client;
    TzevRunningCompletion* Outer;
    bool Gone;  // a handler destroyed the client: nothing of it may be touched after the event
};

// Trivially destroyed, so a client that goes during the program's exit may still look at it.
constinit thread_local TzevRunningCompletion* t_innermost = nullptr;

// Live clients by address. A completion's UserData is the client itself; it reaches the client
// only while a live client has that address and the completion belongs to a session the client
// opened and has not closed (its current one, or one a later open overtook), or opens one for
// it. Addresses are reused: a completion meant for a client that is gone may name a new client
// at the same place, and the session handle tells them apart. The opens a client was still
// waiting for when it went are kept aside until their completion comes, so that it is not
// taken for the new client's.
class TzevClientRegistry {
public:
    void Add(TzevBiometrics_WinBio_Client_Base* aClient) {
        std::lock_guard lock(FMutex);
        FEntries[aClient].Client = aClient;
    }

    // The client aResult is for, now counted as running on the calling thread through
    // aRunning until Leave; nullptr when the completion is to be dropped.
    TzevBiometrics_WinBio_Client_Base* Enter(const WINBIO_ASYNC_RESULT& aResult,
                                             TzevRunningCompletion& aRunning) {
        std::lock_guard lock(FMutex);
        const WINBIO_SESSION_HANDLE handle = aResult.SessionHandle;
        const bool open = aResult.Operation == WINBIO_OPERATION_OPEN;
        if (open && FRetired.erase(handle) > 0) {
            return nullptr;  // opened for a client that is gone
        }
        const auto found = FEntries.find(aResult.UserData);
        if (found == FEntries.end() || found->second.Going) {
            return nullptr;
        }
        Entry& entry = found->second;
        if (open) {
            // Its own open or a descendant's: the client waits for it.
            if (!Take(entry.Awaited, handle) && entry.OpensInFlight > 0) {
                entry.EarlyOpens.push_back(handle);  // before its call returned
            }
            if (aResult.ApiStatus == S_OK && handle != 0 && !Contains(entry.Held, handle)) {
                entry.Held.push_back(handle);
            }
        } else if (handle == 0 ||
                   (handle != entry.Client->Session() && !Contains(entry.Held, handle))) {
            return nullptr;  // a session the client does not hold
        } else if (aResult.Operation == WINBIO_OPERATION_CLOSE) {
            Take(entry.Closing, handle);
            if (aResult.ApiStatus == S_OK) {
                Take(entry.Held, handle);
            }
        }
        ++entry.Running;
        aRunning = {entry.Client, t_innermost, false};
        t_innermost = &aRunning;
        return entry.Client;
    }

    void Leave(const TzevRunningCompletion& aRunning) noexcept {
        {
            std::lock_guard lock(FMutex);
            t_innermost = aRunning.Outer;
            const auto found = FEntries.find(aRunning.Client);
            if (found != FEntries.end()) {
                --found->second.Running;
            }
        }
        FIdle.notify_all();
    }

    // The client is about to open a session with the completion routine ...
    void BeginOpen(const TzevBiometrics_WinBio_Client_Base* aClient) {
        std::lock_guard lock(FMutex);
        ++FEntries.at(aClient).OpensInFlight;
    }

    // ... and the call returned aHandle (0 when it failed); its completion may have come first.
    void EndOpen(const TzevBiometrics_WinBio_Client_Base* aClient,
                 WINBIO_SESSION_HANDLE aHandle) noexcept {
        std::lock_guard lock(FMutex);
        const auto found = FEntries.find(aClient);
        if (found == FEntries.end()) {
            return;
        }
        Entry& entry = found->second;
        --entry.OpensInFlight;
        if (aHandle != 0 && !Take(entry.EarlyOpens, aHandle)) {
            try {
                entry.Awaited.push_back(aHandle);
            } catch (...) {
                // Out of memory: should the client go first, its open reaches nobody.
            }
        }
        if (entry.OpensInFlight == 0) {
            entry.EarlyOpens.clear();
        }
    }

    // Sessions the client opened, other than aCurrent, that are neither closed nor closing.
    std::vector<WINBIO_SESSION_HANDLE> Overtaken(const TzevBiometrics_WinBio_Client_Base* aClient,
                                                 WINBIO_SESSION_HANDLE aCurrent) {
        std::lock_guard lock(FMutex);
        std::vector<WINBIO_SESSION_HANDLE> sessions;
        const auto found = FEntries.find(aClient);
        if (found != FEntries.end()) {
            for (const WINBIO_SESSION_HANDLE handle : found->second.Held) {
                if (handle != aCurrent && !Contains(found->second.Closing, handle)) {
                    sessions.push_back(handle);
                }
            }
        }
        return sessions;
    }

    // The client forgot aHandle without closing it: its completions are dropped from now on.
    void Forget(const TzevBiometrics_WinBio_Client_Base* aClient,
                WINBIO_SESSION_HANDLE aHandle) noexcept {
        std::lock_guard lock(FMutex);
        const auto found = FEntries.find(aClient);
        if (found != FEntries.end()) {
            Take(found->second.Held, aHandle);
        }
    }

    // The client asked the service to close aHandle; until the close completes, it is not
    // closed again.
    void BeginClose(const TzevBiometrics_WinBio_Client_Base* aClient,
                    WINBIO_SESSION_HANDLE aHandle) {
        std::lock_guard lock(FMutex);
        FEntries.at(aClient).Closing.push_back(aHandle);
    }

    // The close of aHandle was refused at the call.
    void EndClose(const TzevBiometrics_WinBio_Client_Base* aClient,
                  WINBIO_SESSION_HANDLE aHandle) noexcept {
        std::lock_guard lock(FMutex);
        const auto found = FEntries.find(aClient);
        if (found != FEntries.end()) {
            Take(found->second.Closing, aHandle);
        }
    }

    // Lets no further completion in, waits for those running on other threads, forgets the
    // client; returns the sessions it opened and has not seen closed. A completion running on
    // the calling thread itself is not waited for.
    std::vector<WINBIO_SESSION_HANDLE> Remove(
        const TzevBiometrics_WinBio_Client_Base* aClient) noexcept {
        std::unique_lock lock(FMutex);
        const auto found = FEntries.find(aClient);
        if (found == FEntries.end()) {
            return {};
        }
        found->second.Going = true;
        std::ptrdiff_t own = 0;
        for (TzevRunningCompletion* running = t_innermost; running != nullptr;
             running = running->Outer) {
            if (running->Client == aClient) {
                ++own;
                running->Gone = true;
            }
        }
        // Looked up anew each time: another client's Add may rehash the map meanwhile.
        FIdle.wait(lock, [&] { return FEntries.at(aClient).Running == own; });
        for (const WINBIO_SESSION_HANDLE handle : FEntries.at(aClient).Awaited) {
            try {
                FRetired.insert(handle);
            } catch (...) {
                // Out of memory: that open may reach a client that comes at this address.
            }
        }
        Entry& entry = FEntries.at(aClient);
        std::vector<WINBIO_SESSION_HANDLE> held;
        for (const WINBIO_SESSION_HANDLE handle : entry.Held) {
            if (!Contains(entry.Closing, handle)) {
                try {
                    held.push_back(handle);
                } catch (...) {
                    // Out of memory: the service ends that session with the process.
                }
            }
        }
        FEntries.erase(aClient);
        return held;
    }

private:
    struct Entry {
        TzevBiometrics_WinBio_Client_Base* Client = nullptr;
        std::ptrdiff_t Running = 0;
        bool Going = false;
        int OpensInFlight = 0;
        // Handles of the client's opens whose calls returned and whose completion is to come.
        std::vector<WINBIO_SESSION_HANDLE> Awaited;
        // Open completions that came while an open call of the client had not returned.
        std::vector<WINBIO_SESSION_HANDLE> EarlyOpens;
        // Sessions whose open completed for the client and whose close has not: the current
        // one and those a later open overtook.
        std::vector<WINBIO_SESSION_HANDLE> Held;
        // Overtaken sessions whose close the client asked for and whose completion is to come.
        std::vector<WINBIO_SESSION_HANDLE> Closing;
    };

    static bool Contains(const std::vector<WINBIO_SESSION_HANDLE>& aHandles,
                         WINBIO_SESSION_HANDLE aHandle) {
        return std::find(aHandles.begin(), aHandles.end(), aHandle) != aHandles.end();
    }

    static bool Take(std::vector<WINBIO_SESSION_HANDLE>& aHandles, WINBIO_SESSION_HANDLE aHandle) {
        const auto found = std::find(aHandles.begin(), aHandles.end(), aHandle);
        if (found == aHandles.end()) {
            return false;
        }
        aHandles.erase(found);
        return true;
    }

    std::mutex FMutex;
    std::condition_variable FIdle;
    std::unordered_map<const void*, Entry> FEntries;
    // Opens of clients that are gone, until their completion comes.
    std::unordered_set<WINBIO_SESSION_HANDLE> FRetired;
};

TzevClientRegistry& ClientRegistry() {
    // Never destroyed: the service may deliver a completion while the program ends.
    static auto* registry = new TzevClientRegistry;
    return *registry;
}

// The session's state changes on these rows; a wait of the owning thread polls it.
bool ChangesSession(const WINBIO_ASYNC_RESULT& aResult) {
    return aResult.ApiStatus == S_OK && (aResult.Operation == WINBIO_OPERATION_OPEN ||
                                         aResult.Operation == WINBIO_OPERATION_CLOSE);
}

// The rows whose failure is reported instead of their event; an enroll capture's failure
// may be a step of the enrollment, a presence monitor's comes after its last change.
bool FailureComesFirst(WINBIO_OPERATION_TYPE aOperation) {
    switch (aOperation) {
        case WINBIO_OPERATION_OPEN:
        case WINBIO_OPERATION_CLOSE:
        case WINBIO_OPERATION_VERIFY:
        case WINBIO_OPERATION_IDENTIFY:
        case WINBIO_OPERATION_LOCATE_SENSOR:
        case WINBIO_OPERATION_ENROLL_BEGIN:
        case WINBIO_OPERATION_ENROLL_COMMIT:
        case WINBIO_OPERATION_DELETE_TEMPLATE:
        case WINBIO_OPERATION_CAPTURE_SAMPLE:
            return true;
        default:
            return false;
    }
}

// A session that opened for a client that is gone would stay open for good.
void CloseOrphanSession(const WINBIO_ASYNC_RESULT& aResult) noexcept {
    if (aResult.Operation != WINBIO_OPERATION_OPEN || aResult.ApiStatus != S_OK ||
        aResult.SessionHandle == 0) {
        return;
    }
    TzevBiometrics_WinBio_DLL* binding = GetWinBioDLL();
    if (binding == nullptr) {
        return;  // the program is ending; the service ends its sessions
    }
    try {
        binding->CloseSession(aResult.SessionHandle);
    } catch (...) {
        // The library went away; so did the session.
    }
}

}  // namespace

TzevBiometrics_WinBio_Client_Base::TzevBiometrics_WinBio_Client_Base(TComponent* aOwner)
    : TzevBiometrics_Client(aOwner), FOwnerQueue(platform::CurrentQueue()) {
    FAsynchronous = false;
    FBiometricType = WINBIO_TYPE_FINGERPRINT;
    FDatabaseId.reset();
    ClientRegistry().Add(this);
}

// TzevClient's destructor has detached already; this one covers a client that never got so far.
TzevBiometrics_WinBio_Client_Base::~TzevBiometrics_WinBio_Client_Base() {
    DetachCompletions();
}

void TzevBiometrics_WinBio_Client_Base::DetachCompletions() noexcept {
    std::vector<WINBIO_SESSION_HANDLE> sessions = ClientRegistry().Remove(this);
    const std::uint32_t session = FSession.exchange(0);
    FUnitId = 0;
    if (session != 0 && std::find(sessions.begin(), sessions.end(), session) == sessions.end()) {
        try {
            sessions.push_back(session);
        } catch (...) {
            // Out of memory: closed below on its own.
            CloseDetachedSession(session);
        }
    }
    if (sessions.empty()) {
        return;
    }
    // No events: the client is going. A close completion finds no client and is dropped. The
    // service's thread must not close a session (the framework may wait there for the very
    // completion it is delivering), so elsewhere the closes go to the owner's thread.
    if (!platform::IsCurrent(FOwnerQueue)) {
        try {
            if (platform::PostTask(FOwnerQueue, [sessions] {
                    for (const WINBIO_SESSION_HANDLE handle : sessions) {
                        CloseDetachedSession(handle);
                    }
                })) {
                return;
            }
        } catch (...) {
            // Out of memory: closed here.
        }
    }
    for (const WINBIO_SESSION_HANDLE handle : sessions) {
        CloseDetachedSession(handle);
    }
}

void TzevBiometrics_WinBio_Client_Base::Release(
    TzevBiometrics_WinBio_Client_Base* aClient) noexcept {
    if (aClient == nullptr) {
        return;
    }
    const platform::QueueRef owner = aClient->FOwnerQueue;
    if (!platform::IsCurrent(owner)) {
        // Its events stop now; its sessions close and it goes in one task on its own thread,
        // as the owner expects.
        std::vector<WINBIO_SESSION_HANDLE> sessions = ClientRegistry().Remove(aClient);
        if (const std::uint32_t session = aClient->FSession.exchange(0);
            session != 0 &&
            std::find(sessions.begin(), sessions.end(), session) == sessions.end()) {
            try {
                sessions.push_back(session);
            } catch (...) {
                CloseDetachedSession(session);
            }
        }
        try {
            if (platform::PostTask(owner, [aClient, sessions] {
                    for (const WINBIO_SESSION_HANDLE handle : sessions) {
                        CloseDetachedSession(handle);
                    }
                    delete aClient;
                })) {
                return;
            }
        } catch (...) {
            // Out of memory: closed and destroyed here.
        }
        for (const WINBIO_SESSION_HANDLE handle : sessions) {
            CloseDetachedSession(handle);
        }
    }
    delete aClient;
}

void TzevBiometrics_WinBio_Client_Base::CloseDetachedSession(std::uint32_t aSession) noexcept {
    TzevBiometrics_WinBio_DLL* binding = GetWinBioDLL();
    if (binding == nullptr) {
        return;  // the program is ending; the service ends its sessions
    }
    try {
        binding->CloseSession(aSession);
    } catch (...) {
        // Nothing loaded, nothing open.
    }
}

std::vector<std::uint32_t> TzevBiometrics_WinBio_Client_Base::OvertakenSessions() const {
    return ClientRegistry().Overtaken(this, FSession.load());
}

void TzevBiometrics_WinBio_Client_Base::CloseOvertakenSession(std::uint32_t aSession) {
    const std::vector<std::uint32_t> overtaken = OvertakenSessions();
    if (std::find(overtaken.begin(), overtaken.end(), aSession) == overtaken.end()) {
        return;  // closed or closing already, or the current session
    }
    TzevClientRegistry& registry = ClientRegistry();
    registry.BeginClose(this, aSession);
    HRESULT status = S_OK;
    try {
        status = SharedWinBioDLL().CloseSession(aSession);
    } catch (...) {
        registry.EndClose(this, aSession);
        throw;
    }
    if (status != S_OK) {
        registry.EndClose(this, aSession);
        DoError(status);
    }
}

void TzevBiometrics_WinBio_Client_Base::BeginAsyncOpen() {
    ClientRegistry().BeginOpen(this);
}

void TzevBiometrics_WinBio_Client_Base::EndAsyncOpen(std::uint32_t aSession) noexcept {
    ClientRegistry().EndOpen(this, aSession);
}

void TzevBiometrics_WinBio_Client_Base::ForgetSession(std::uint32_t aSession) noexcept {
    ClientRegistry().Forget(this, aSession);
}

void TzevBiometrics_WinBio_Client_Base::WakeOwner() const noexcept {
    platform::Wake(FOwnerQueue);
}

bool TzevBiometrics_WinBio_Client_Base::DestroyedDuringEvent() noexcept {
    return t_innermost != nullptr && t_innermost->Gone;
}

void ZEV_WINAPI AsyncCompletionCallback(PWINBIO_ASYNC_RESULT AsyncResult) {
    if (AsyncResult == nullptr) {
        return;
    }
    // Released whatever happens below, after the client has been left.
    const WinBioPtr<WINBIO_ASYNC_RESULT> result(AsyncResult);
    TzevClientRegistry& registry = ClientRegistry();
    TzevRunningCompletion running{};
    TzevBiometrics_WinBio_Client_Base* client = nullptr;
    try {
        client = registry.Enter(*AsyncResult, running);
    } catch (...) {
        client = nullptr;  // out of memory: drop the completion
    }
    if (client == nullptr) {
        CloseOrphanSession(*AsyncResult);
        return;
    }
    // Taken now: a client may be destroyed by a handler of its last event.
    const platform::QueueRef owner = client->FOwnerQueue;
    try {
        try {
            client->DispatchCompletion(*AsyncResult);
        } catch (...) {
            if (running.Gone) {
                throw;  // no client is left to tell it to
            }
            client->ReportCaughtException(false);
        }
    } catch (...) {
        // The OnError handler itself raised, or a handler that destroyed its client. It must
        // not reach the service's thread: the owning thread's loop handles it like any
        // exception that ends an event there.
        const std::exception_ptr error = std::current_exception();
        try {
            platform::PostTask(owner, [error] { std::rethrow_exception(error); });
        } catch (...) {
            // Out of memory: dropped.
        }
    }
    if (ChangesSession(*AsyncResult)) {
        platform::Wake(owner);
    }
    registry.Leave(running);
}

void TzevBiometrics_WinBio_Client_Base::DispatchCompletion(const WINBIO_ASYNC_RESULT& aResult) {
    const HRESULT status = aResult.ApiStatus;
    const auto unitId = static_cast<std::int32_t>(aResult.UnitId);
    const WINBIO_ASYNC_PARAMETERS& parameters = aResult.Parameters;
    if (status != S_OK && FailureComesFirst(aResult.Operation)) {
        DoError(status);
    }
    switch (aResult.Operation) {
        case WINBIO_OPERATION_OPEN:
            FSession = aResult.SessionHandle;
            DoOpenSessionEvent(FSession);
            if (!DestroyedDuringEvent()) {
                FOpenTold = aResult.SessionHandle;
            }
            break;
        case WINBIO_OPERATION_CLOSE:
            if (aResult.SessionHandle != FSession.load()) {
                // A session a later open overtook: the current one stays.
                DoCloseSessionEvent(aResult.SessionHandle);
                break;
            }
            DoCloseSessionEvent(FSession);
            if (DestroyedDuringEvent()) {
                break;
            }
            FSession = 0;
            FOpenTold = 0;
            FUnitId = 0;
            break;
        case WINBIO_OPERATION_VERIFY: {
            WINBIO_IDENTITY identity;
            WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
            GetAsyncVerifyArguments(identity, subFactor);
            DoVerifyEvent(identity, subFactor, unitId, parameters.Verify.Match != 0,
                          parameters.Verify.RejectDetail);
            break;
        }
        case WINBIO_OPERATION_IDENTIFY:
            DoIdentifyEvent(unitId, parameters.Identify.Identity, parameters.Identify.SubFactor,
                            parameters.Identify.RejectDetail);
            break;
        case WINBIO_OPERATION_LOCATE_SENSOR:
            DoSensorLocatedEvent(unitId);
            break;
        case WINBIO_OPERATION_ENROLL_BEGIN:
            DoEnrollBeginEvent();
            break;
        case WINBIO_OPERATION_ENROLL_CAPTURE: {
            const auto swipes = static_cast<std::int32_t>(aResult.SequenceNumber & 0xFFFFFFFFu);
            const WINBIO_REJECT_DETAIL rejectDetail = parameters.EnrollCapture.RejectDetail;
            if (status == S_OK) {
                DoEnrollCaptureEvent(swipes, 0, rejectDetail);
                if (!DestroyedDuringEvent()) {
                    DoEnrollCommit();
                }
            } else if (status == WINBIO_E_BAD_CAPTURE || status == WINBIO_I_MORE_DATA) {
                DoEnrollCaptureEvent(swipes, status, rejectDetail);
                if (!DestroyedDuringEvent()) {
                    DoEnrollCapture();
                }
            } else {
                DoError(status);
            }
            break;
        }
        case WINBIO_OPERATION_ENROLL_COMMIT:
            DoEnrollCommitEvent(parameters.EnrollCommit.Identity,
                                parameters.EnrollCommit.IsNewTemplate != 0);
            break;
        case WINBIO_OPERATION_DELETE_TEMPLATE:
            DoTemplateDeletedEvent(unitId, parameters.DeleteTemplate.Identity,
                                   parameters.DeleteTemplate.SubFactor);
            break;
        case WINBIO_OPERATION_CAPTURE_SAMPLE:
            DoCaptureSampleResult(S_OK, parameters.CaptureSample.Sample,
                                  parameters.CaptureSample.SampleSize,
                                  parameters.CaptureSample.RejectDetail);
            break;
        case WINBIO_OPERATION_MONITOR_PRESENCE: {
            // Also with a failure status: the presence result says what happened, and the
            // failure why (a monitor that the sensor's loss ends must not end unseen). A
            // cancel, or any ending after a close or cancel the client asked for, is the
            // client's own doing, no failure.
            FPresenceStatus = status;
            try {
                DoMonitorPresenceEvent(unitId, parameters.MonitorPresence);
            } catch (...) {
                if (!DestroyedDuringEvent()) {
                    FPresenceStatus = S_OK;
                }
                throw;
            }
            if (DestroyedDuringEvent()) {
                break;
            }
            FPresenceStatus = S_OK;
            if (status != S_OK && status != WINBIO_E_CANCELED &&
                aResult.SessionHandle != FEndAsked.load()) {
                DoError(status);
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace zev
