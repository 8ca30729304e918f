/*
 * Watches for faces through the client's session and turns each presence change into the matching
 * event. Recognize and identify build on the same stream: a wait starts monitoring and processes
 * messages on the calling thread, while the handling of recognize changes updates a shared, locked
 * record and wakes that thread. The wait ends on a recognition or at its deadline, and then closes
 * the session it monitored. Because an event handler may destroy the component or open another
 * session, the code checks for both before it goes on.
 */
#include <zevBiometrics/facial/zevBiometrics_WinBio_Facial.h>

#include <chrono>
#include <exception>

#include <zevBiometrics/common/zevBiometrics_Utils.h>
#include <zevBiometrics/platform/message_queue.h>

namespace zev {

namespace {

// The first presence of a change, or nullptr when it lists none.
const WINBIO_PRESENCE* FirstPresence(const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE& aChange) {
    // Both the count and the pointer are tested, so callers need only compare the result with
    // nullptr.
    if (aChange.PresenceCount == 0 || aChange.PresenceArray == nullptr) {
        return nullptr;
    }
    return &aChange.PresenceArray[0];
}

// Accepts nullptr, so a change without presences simply counts as having no SID.
bool IsSidIdentity(const WINBIO_PRESENCE* aPresence) {
    return aPresence != nullptr && aPresence->Identity.Type == WINBIO_ID_TYPE_SID;
}

}  // namespace

// --- the recognition record ----------------------------------------------------------------

std::string TzevWinBioFacialRecognitionRecord::AccountSid() const {
    // Returns a copy made under the lock, so the caller's text is unaffected by a later
    // recognition step.
    std::lock_guard lock(FLock);
    return FAccountSid;
}

void TzevWinBioFacialRecognitionRecord::SetAccountSid(const std::string& aAccountSid) {
    std::lock_guard lock(FLock);
    FAccountSid = aAccountSid;
}

TzevWinBioFacialRecognitionMethods TzevWinBioFacialRecognitionRecord::Method() const {
    std::lock_guard lock(FLock);
    return FMethod;
}

// --- the client ----------------------------------------------------------------------------

TzevBiometrics_WinBio_Facial::TzevBiometrics_WinBio_Facial(TComponent* aOwner)
    : TzevBiometrics_WinBio_Client_Base(aOwner) {
    FBiometricType = WINBIO_TYPE_FACIAL_FEATURES;
    SetAsynchronous(true);
}

// TzevClient's destructor has stopped the completions already.
TzevBiometrics_WinBio_Facial::~TzevBiometrics_WinBio_Facial() = default;

void TzevBiometrics_WinBio_Facial::StartMonitorPresence(std::int32_t /*aTimeout*/) {
    try {
        DoMonitorPresence();
    } catch (...) {
        ReportCaughtException(true);
    }
}

void TzevBiometrics_WinBio_Facial::StopMonitorPresence() {
    // Monitoring has no separate end: it stops because the whole session is closed.
    CloseSession();
}

// --- presence dispatch ---------------------------------------------------------------------

void TzevBiometrics_WinBio_Facial::DoMonitorPresenceEvent(
    std::int32_t aUnitId, const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE& aMonitorPresence) {
    TzevBiometrics_WinBio_Client_Base::DoMonitorPresenceEvent(aUnitId, aMonitorPresence);
    // The base call may have run a handler that destroyed this component, so no member may be
    // touched after that.
    if (DestroyedDuringEvent()) {
        return;
    }
    switch (aMonitorPresence.ChangeType) {
        case WINBIO_PRESENCE_CHANGE_TYPE_UNKNOWN:
            DoPresenceUnknown(aUnitId, aMonitorPresence);
            break;
        case WINBIO_PRESENCE_CHANGE_TYPE_UPDATE_ALL:
            DoPresenceUpdateAll(aUnitId, aMonitorPresence);
            break;
        case WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE:
            DoPresenceArrive(aUnitId, aMonitorPresence);
            break;
        case WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE:
            DoPresenceRecognize(aUnitId, aMonitorPresence);
            break;
        case WINBIO_PRESENCE_CHANGE_TYPE_DEPART:
            DoPresenceDepart(aUnitId, aMonitorPresence);
            break;
        case WINBIO_PRESENCE_CHANGE_TYPE_TRACK:
            DoPresenceTrack(aUnitId, aMonitorPresence);
            break;
        // A change type outside the six above raises no specific event.
        default:
            break;
    }
}

void TzevBiometrics_WinBio_Facial::DoPresenceArrive(
    std::int32_t aUnitId, const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE& aMonitorPresence) {
    const WINBIO_PRESENCE* first = FirstPresence(aMonitorPresence);
    // The event is skipped when the change lists no presence, since the handler receives a
    // reference and there would be nothing to refer to.
    if (first != nullptr && OnPresenceArrive) {
        OnPresenceArrive(this, aUnitId, *first);
    }
}

void TzevBiometrics_WinBio_Facial::DoPresenceDepart(
    std::int32_t aUnitId, const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE& aMonitorPresence) {
    const WINBIO_PRESENCE* first = FirstPresence(aMonitorPresence);
    if (first != nullptr && OnPresenceDepart) {
        OnPresenceDepart(this, aUnitId, *first);
    }
}

void TzevBiometrics_WinBio_Facial::DoPresenceRecognize(
    std::int32_t aUnitId, const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE& aMonitorPresence) {
    // The waiting thread is woken after the event, so what its handler hands to that thread
    // usually comes before what the wait's end brings; also when the handler raises.
    struct WakeAfterEvent {
        const TzevBiometrics_WinBio_Facial* Client;
        // Holds the result of RecognitionStep, which runs while this object is initialized. The
        // record is thus up to date before the handler runs, and its lock is already released.
        bool Changed;
        ~WakeAfterEvent() {
            // Client would dangle if the handler destroyed the component, so this test must come
            // before the wake.
            if (Changed && !DestroyedDuringEvent()) {
                Client->WakeOwner();
            }
        }
    } wake{this, RecognitionStep(aMonitorPresence)};
    const WINBIO_PRESENCE* first = FirstPresence(aMonitorPresence);
    if (first != nullptr && OnPresenceRecognize) {
        OnPresenceRecognize(this, aUnitId, *first);
    }
}

void TzevBiometrics_WinBio_Facial::DoPresenceTrack(
    std::int32_t aUnitId, const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE& aMonitorPresence) {
    const WINBIO_PRESENCE* first = FirstPresence(aMonitorPresence);
    if (first != nullptr && OnPresenceTrack) {
        OnPresenceTrack(this, aUnitId, *first);
    }
}

void TzevBiometrics_WinBio_Facial::DoPresenceUnknown(
    std::int32_t aUnitId, const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE& /*aMonitorPresence*/) {
    if (OnPresenceUnknown) {
        OnPresenceUnknown(this, aUnitId);
    }
}

void TzevBiometrics_WinBio_Facial::DoPresenceUpdateAll(
    std::int32_t aUnitId, const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE& /*aMonitorPresence*/) {
    if (OnPresenceUpdateAll) {
        OnPresenceUpdateAll(this, aUnitId);
    }
}

// --- recognize and identify ----------------------------------------------------------------

bool TzevBiometrics_WinBio_Facial::RecognitionStep(
    const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE& aMonitorPresence) {
    // Held for the whole step, so the method, the account and the result are read and changed
    // together. The fields are used directly because AccountSid() would take the same lock again.
    std::lock_guard lock(FRecognition.FLock);
    // Outside a wait the record stays as it is and nobody needs waking; the event is still raised.
    if (!FRecognition.Recognizing) {
        return false;
    }
    const WINBIO_PRESENCE* first = FirstPresence(aMonitorPresence);
    if (FRecognition.FMethod == wbfrRecognize) {
        // An empty account asks for no particular person, so any recognize change counts, even one
        // without a presence.
        if (FRecognition.FAccountSid.empty()) {
            FRecognition.Recognized = true;
        } else if (IsSidIdentity(first)) {
            // A later face of another account takes an earlier match back.
            FRecognition.Recognized =
                FRecognition.FAccountSid == AccountSidToText(first->Identity.Value.AccountSid);
        } else {
            // Without a SID there is nothing to compare: an earlier result stands and the waiting
            // thread is not woken.
            return false;
        }
        return true;
    }
    if (first == nullptr) {
        return false;
    }
    if (IsSidIdentity(first)) {
        // Stored where FacialIdentify reads it after the wait.
        FRecognition.FAccountSid = AccountSidToText(first->Identity.Value.AccountSid);
    }
    FRecognition.Recognized = true;
    return true;
}

bool TzevBiometrics_WinBio_Facial::FacialRecognize(const std::string& aAccountSid,
                                                   std::int32_t aTimeout) {
    // Must be set before the wait starts, because the first recognize change may already compare
    // against it.
    FRecognition.SetAccountSid(aAccountSid);
    return WaitForRecognition(wbfrRecognize, aTimeout);
}

std::string TzevBiometrics_WinBio_Facial::FacialIdentify(std::int32_t aTimeout) {
    std::string result;
    if (WaitForRecognition(wbfrIdentify, aTimeout)) {
        result = FRecognition.AccountSid();
    }
    return result;
}

bool TzevBiometrics_WinBio_Facial::WaitForRecognition(TzevWinBioFacialRecognitionMethods aMethod,
                                                      std::int32_t aTimeout) {
    {
        // The record is prepared before monitoring starts, so an early change finds it ready and
        // no result of a previous call is left over.
        std::lock_guard lock(FRecognition.FLock);
        FRecognition.Recognizing = true;
        FRecognition.Recognized = false;
        FRecognition.FMethod = aMethod;
    }
    // Fixed, whatever aTimeout says. A refusal with OnError assigned aborts here, before the
    // wait, and leaves the record recognizing and the session open.
    StartMonitorPresence(10000);
    // Remembers which session this call monitors. A handler run during the wait may open another
    // one, and FinishRecognition needs the number to tell them apart.
    const std::uint32_t session = FSession.load();
    try {
        const auto start = platform::Clock::now();
        // With a timeout of zero or less there is no waiting: monitoring is started and finished
        // straight away.
        if (aTimeout > 0) {
            // The recognition step wakes this thread, so the loop notices at once; without
            // any message it still ends at the deadline.
            const auto deadline = start + std::chrono::milliseconds(aTimeout);
            for (;;) {
                platform::ProcessNextMessage(deadline);
                // The result is checked after every message, as a wake may belong to something
                // else. With a timeout of 5000, a match after one second ends the loop then;
                // otherwise it ends on the first pass at or after five seconds.
                if (FRecognition.Recognized || platform::Clock::now() >= deadline) {
                    break;
                }
            }
        }
    } catch (...) {
        // The session is also closed when message processing raises, and the exception then
        // continues to the caller.
        FinishRecognition(session);
        throw;
    }
    FinishRecognition(session);
    // Read after the finish, when Recognizing is off and further changes no longer alter the
    // result.
    return FRecognition.Recognized;
}

void TzevBiometrics_WinBio_Facial::FinishRecognition(std::uint32_t aSession) {
    {
        // The inner block releases the lock before any session is closed, so closing never runs
        // while the record is locked.
        std::lock_guard lock(FRecognition.FLock);
        FRecognition.Recognizing = false;
    }
    // An earlier wait already asked for this session to be closed and it is still the current one,
    // so it is not closed a second time.
    if (aSession != 0 && aSession == FStoppedSession && FSession.load() == aSession) {
        return;
    }
    if (aSession != 0 && FSession.load() != aSession) {
        // A later open overtook the session this call monitored: that one is closed, the
        // client's current one stays (nothing, when it is closed or closing already).
        try {
            CloseOvertakenSession(aSession);
        } catch (...) {
            ReportCaughtException(true);
        }
        FStoppedSession = aSession;
        return;
    }
    // Reached when the monitored session is still the current one, and also when no session number
    // was obtained (0).
    StopMonitorPresence();
    // Recorded only after the stop has returned, so a stop that raises does not mark the session
    // as stopped.
    FStoppedSession = aSession;
}

}  // namespace zev
