// The facial client: presence monitoring on the facial sensor, turned into six events, and the
// two blocking calls built on it, FacialRecognize and FacialIdentify.
//
// Threads: the public operations run on the thread that owns the client. Presence changes
// arrive through the completion routine on the service's thread, which runs the presence
// events and the recognition step; the step writes the recognition record under its lock and
// wakes the owner, whose wait polls Recognized.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <zevBiometrics/client/zevBiometrics_WinBio_Client.h>

namespace zev {

// Which blocking call is waiting.
enum TzevWinBioFacialRecognitionMethods : std::uint8_t {
    wbfrRecognize = 0,
    wbfrIdentify = 1,
};

// The state a waiting FacialRecognize or FacialIdentify shares with the presence handling.
// Recognizing and Recognized may be read from any thread without the lock; every change of
// the record, and every read of AccountSid, happens under it.
struct TzevWinBioFacialRecognitionRecord {
    //@{
    // Recognizing: a FacialRecognize or FacialIdentify is waiting; Recognized: it has its face.
    std::atomic<bool> Recognizing{false};
    std::atomic<bool> Recognized{false};
    //@}

    // Recognize: the account to wait for ("" for any). Identify: the account found. Never
    // cleared: it keeps its last value from call to call.
    [[nodiscard]] std::string AccountSid() const;
    // Sets AccountSid, under the lock.
    void SetAccountSid(const std::string& aAccountSid);

    // Which call is waiting (or waited last), under the lock.
    [[nodiscard]] TzevWinBioFacialRecognitionMethods Method() const;

private:
    friend class TzevBiometrics_WinBio_Facial;

    mutable std::mutex FLock;
    std::string FAccountSid;
    TzevWinBioFacialRecognitionMethods FMethod = wbfrRecognize;
};

//@{
// Presence events. Sender is the client; aPresence is the first presence of the change and
// is valid only during the call.
using TzevWinBioPresenceArrive =
    std::function<void(TObject* Sender, std::int32_t aUnitId, const WINBIO_PRESENCE& aPresence)>;
using TzevWinBioPresenceDepart =
    std::function<void(TObject* Sender, std::int32_t aUnitId, const WINBIO_PRESENCE& aPresence)>;
using TzevWinBioPresenceRecognize =
    std::function<void(TObject* Sender, std::int32_t aUnitId, const WINBIO_PRESENCE& aPresence)>;
using TzevWinBioPresenceTrack =
    std::function<void(TObject* Sender, std::int32_t aUnitId, const WINBIO_PRESENCE& aPresence)>;
using TzevWinBioPresenceUnknown = std::function<void(TObject* Sender, std::int32_t aUnitId)>;
using TzevWinBioPresenceUpdateAll = std::function<void(TObject* Sender, std::int32_t aUnitId)>;
//@}

// The facial client: a client of the facial factor in asynchronous mode, with presence
// monitoring turned into six events and the blocking FacialRecognize and FacialIdentify.
// Threads: see the top of this header.
class TzevBiometrics_WinBio_Facial : public TzevBiometrics_WinBio_Client_Base {
public:
    // Facial factor, asynchronous mode.
    explicit TzevBiometrics_WinBio_Facial(TComponent* aOwner);

    // Asks the service for presence changes on the open session and returns once it has
    // accepted; aTimeout is not used. A refusal goes to DoException with abort.
    void StartMonitorPresence(std::int32_t aTimeout);
    // Closes the session: there is no other way to stop a monitor. Nothing without a session.
    void StopMonitorPresence();

    // Monitors presence until a face of aAccountSid ("" for any enrolled face) is recognized
    // or aTimeout milliseconds have passed, running the calling thread's messages meanwhile;
    // then closes the session. Needs an open session. A call started by a message of the wait
    // shares the record: it ends the outer wait when it recognizes, and the outer call then
    // leaves the session it closed alone.
    bool FacialRecognize(const std::string& aAccountSid, std::int32_t aTimeout);
    // The same for any recognized face; its account's SID, or "" when none came in time.
    std::string FacialIdentify(std::int32_t aTimeout);

    // The record a waiting FacialRecognize or FacialIdentify shares with the presence handling.
    [[nodiscard]] const TzevWinBioFacialRecognitionRecord& Recognition() const noexcept {
        return FRecognition;
    }

    //@{
    // Presence events: one per change of a presence monitor, after OnMonitorPresence, on the
    // service's thread (the completion routine's), one at a time and in order. A handler that
    // raises ends in OnError. aPresence is the change's first face and is valid only during the
    // call; OnPresenceUnknown and OnPresenceUpdateAll carry none.
    TzevWinBioPresenceArrive OnPresenceArrive;
    TzevWinBioPresenceDepart OnPresenceDepart;
    TzevWinBioPresenceRecognize OnPresenceRecognize;
    TzevWinBioPresenceTrack OnPresenceTrack;
    TzevWinBioPresenceUnknown OnPresenceUnknown;
    TzevWinBioPresenceUpdateAll OnPresenceUpdateAll;
    //@}

protected:
    ~TzevBiometrics_WinBio_Facial() override;

    // OnMonitorPresence first, then the change's own operation. A change that should carry a
    // presence but lists none raises only OnMonitorPresence (the recognition step still runs).
    void DoMonitorPresenceEvent(
        std::int32_t aUnitId,
        const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE& aMonitorPresence) override;

    //@{
    // Raise the presence event of the same name with the change's first presence; on the
    // service's thread. An override calls the inherited one to keep the event.
    virtual void DoPresenceArrive(std::int32_t aUnitId,
                                  const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE& aMonitorPresence);
    virtual void DoPresenceDepart(std::int32_t aUnitId,
                                  const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE& aMonitorPresence);
    virtual void DoPresenceRecognize(
        std::int32_t aUnitId, const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE& aMonitorPresence);
    virtual void DoPresenceTrack(std::int32_t aUnitId,
                                 const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE& aMonitorPresence);
    virtual void DoPresenceUnknown(std::int32_t aUnitId,
                                   const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE& aMonitorPresence);
    virtual void DoPresenceUpdateAll(
        std::int32_t aUnitId, const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE& aMonitorPresence);

    //@}
    // The recognition record (Recognition).
    TzevWinBioFacialRecognitionRecord FRecognition;

private:
    bool WaitForRecognition(TzevWinBioFacialRecognitionMethods aMethod, std::int32_t aTimeout);
    // Updates the record for a recognize change while a call waits; true when it did.
    bool RecognitionStep(const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE& aMonitorPresence);

    // Ends a call: recognition updates stop, the session is closed unless a nested call
    // already closed it (its close completion may not have arrived yet). A session that a later
    // open overtook while the call waited is closed alone; the current one stays.
    void FinishRecognition(std::uint32_t aSession);

    // The session the last recognition call closed; handles are never reused. Owner's thread.
    std::uint32_t FStoppedSession = 0;
};

// The facial client as applications place it: its events are public members.
// Made as TzevClient<TzevWinBioFacial> (or a descendant in TzevClient), like every client.
class TzevWinBioFacial : public TzevBiometrics_WinBio_Facial {
public:
    using TzevBiometrics_WinBio_Facial::TzevBiometrics_WinBio_Facial;

protected:
    ~TzevWinBioFacial() override = default;
};

}  // namespace zev
