// The biometric client component: one session with the biometric service, the completion
// routine that turns the service's asynchronous results into events, error reporting,
// enumerations and the preparation of the sensors.
//
// Threads: every public operation runs on the thread that owns the client (the one that
// created it, normally the UI thread). In asynchronous mode the service calls
// AsyncCompletionCallback on a thread of its own; FSession and FUnitId are atomic because that
// thread writes them while the owner reads them, and the events raised from the completion
// routine run on the service's thread.
//
// Lifetime: a client class is abstract until it is held: the only objects of it are
// TzevClient<T>, whose destructor stops the completions before any part of T goes, so no
// completion runs in, or starts on, a client whose destruction has begun, whatever a descendant
// adds. Rule: make a client as TzevClient<T> (on the stack, or new-ed for an owner component
// to destroy) or with MakeClient<T>, and release it through its scope, its owner or its
// TzevClientPtr. A release asked on another thread than the owner's (from inside an event on
// the service's thread, say) stops the client's events at once and destroys it later on the
// owner's thread, as the owner's loop runs; its sessions are closed there too. The routine
// dispatches a completion only when its UserData is a live client and it belongs to a session
// the client opened and has not closed (a later open may have overtaken it), or opens one for
// it; a completion that arrives after the release is released and dropped. At the program's
// exit, once the shared binding has gone, nothing is closed: the service ends the process's
// sessions.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <zevBiometrics/common/zevBiometrics_Classes.h>
#include <zevBiometrics/platform/message_queue.h>
#include <zevBiometrics/platform/vcl.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>

namespace zev {

class TzevBiometrics_WinBio_Storage;  // the storage manager (not owned)

// The base of every client component of the library.
class TzevBiometrics_Client : public TzevBiometrics_Component {
public:
    // A component owned by aOwner (nullptr: owned by no one, destroyed by its creator).
    explicit TzevBiometrics_Client(TComponent* aOwner) : TzevBiometrics_Component(aOwner) {}
    ~TzevBiometrics_Client() override;
};

// Told about enrollments, identifications and deleted templates. Not owned by the client; it
// must outlive every client that refers to it.
class TzevBiometrics_WinBio_Users : public TzevBiometrics_Component {
public:
    // A component owned by aOwner (nullptr: owned by no one).
    explicit TzevBiometrics_WinBio_Users(TComponent* aOwner) : TzevBiometrics_Component(aOwner) {}
    ~TzevBiometrics_WinBio_Users() override;

    // Reloads whatever the implementation keeps about its users; the client never calls it.
    virtual void Refresh() = 0;
    // An enrollment was committed for aIdentity; aIsNewTemplate is false when it replaced one.
    // Called on the thread that raises OnEnrollCommit.
    virtual void EnrollCommitted(const WINBIO_IDENTITY& aIdentity, bool aIsNewTemplate) = 0;
    // An identify named aIdentity on unit aUnitId; called on the thread that raises OnIdentify.
    virtual void Identified(std::int32_t aUnitId, const WINBIO_IDENTITY& aIdentity,
                            WINBIO_BIOMETRIC_SUBTYPE aSubFactor,
                            WINBIO_REJECT_DETAIL aRejectDetail) = 0;
    // aIdentity's template of aSubFactor was deleted; called on the thread that raises
    // OnTemplateDeleted.
    virtual void TemplateDeleted(std::int32_t aUnitId, const WINBIO_IDENTITY& aIdentity,
                                 WINBIO_BIOMETRIC_SUBTYPE aSubFactor) = 0;
};

// An operating system's error text as the client reports it: without the full stops, spaces,
// line breaks and other characters below 33 it ends with.
[[nodiscard]] std::string TrimSystemErrorText(std::string aText);

// The message reported for a caught exception that carries none.
inline constexpr const char* kUnknownException = "Unknown exception";

//@{
// Event handler types. Sender is the client; records are valid only during the call. Which
// thread each event runs on: TzevBiometrics_WinBio_Client_Base's events.
using TzevWinBioEnrollBeginEvent = std::function<void(TObject* Sender)>;
using TzevWinBioEnrollCaptureEvent =
    std::function<void(TObject* Sender, std::int32_t aSwipes, WINBIO_ENROLL_RESULT aResult,
                       WINBIO_REJECT_DETAIL aRejectDetail)>;
using TzevWinBioEnrollCommitEvent =
    std::function<void(TObject* Sender, const WINBIO_IDENTITY& aIdentity, bool aIsNewTemplate)>;
using TzevWinBioEnumBiometricUnitEvent = std::function<void(
    TObject* Sender, const WINBIO_UNIT_SCHEMA& aUnit, std::int32_t aNum, std::int32_t aCount)>;
using TzevWinBioEnumDatabaseEvent =
    std::function<void(TObject* Sender, const WINBIO_STORAGE_SCHEMA& aStorage, std::int32_t aNum,
                       std::int32_t aCount)>;
using TzevWinBioEnumEnrollmentsEvent = std::function<void(
    TObject* Sender, const WINBIO_IDENTITY& aIdentity, WINBIO_BIOMETRIC_SUBTYPE aSubFactor,
    std::int32_t aNum, std::int32_t aCount)>;
using TzevWinBioErrorEvent =
    std::function<void(TObject* Sender, const std::string& aError, std::int32_t aCode)>;
using TzevWinBioOpenSessionEvent = std::function<void(TObject* Sender, std::uint32_t aSession)>;
using TzevWinBioCloseSessionEvent = std::function<void(TObject* Sender, std::uint32_t aSession)>;
using TzevWinBioCancelEvent = std::function<void(TObject* Sender, std::uint32_t aSession)>;
using TzevWinBioAfterInitializeStorage =
    std::function<void(TObject* Sender, const WINBIO_GUID& aDatabaseId)>;
using TzevWinBioBeforeInitializeStorage =
    std::function<void(TObject* Sender, const WINBIO_GUID& aDatabaseId)>;
using TzevWinBioIdentifyEvent =
    std::function<void(TObject* Sender, std::int32_t aUnitId, const WINBIO_IDENTITY& aIdentity,
                       WINBIO_BIOMETRIC_SUBTYPE aSubFactor, WINBIO_REJECT_DETAIL aRejectDetail)>;
using TzevWinBioLocateSensorEvent = std::function<void(TObject* Sender, std::int32_t aUnitId)>;
using TzevWinBioVerifyEvent = std::function<void(
    TObject* Sender, const WINBIO_IDENTITY& aIdentity, WINBIO_BIOMETRIC_SUBTYPE aSubFactor,
    std::int32_t aUnitId, bool aMatch, WINBIO_REJECT_DETAIL aRejectDetail)>;
// aFirstPixel is followed by the rest of the standard data block: a handler may read up to
// aSample.StandardDataBlock.Size minus the two ANSI records' sizes (56) bytes from it.
using TzevWinBioCaptureSampleEvent = std::function<void(
    TObject* Sender, const WINBIO_BIR& aSample, const WINBIO_BIR_HEADER& aHeader,
    const WINBIO_BDB_ANSI_381_HEADER& aAnsiBdbHeader,
    const WINBIO_BDB_ANSI_381_RECORD& aAnsiBdbRecord, const std::uint8_t* aFirstPixel)>;
using TzevWinBioCaptureSampleRejectEvent = std::function<void(
    TObject* Sender, const WINBIO_BIR& aSample, WINBIO_REJECT_DETAIL aRejectDetail)>;
using TzevWinBioTemplateDeleted =
    std::function<void(TObject* Sender, std::int32_t aUnitId, const WINBIO_IDENTITY& aIdentity,
                       WINBIO_BIOMETRIC_SUBTYPE aSubFactor)>;
using TzevWinBioMonitorPresenceEvent =
    std::function<void(TObject* Sender, std::int32_t aUnitId,
                       const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE& aMonitorPresence)>;
//@}

// The completion routine of every asynchronous session a client opens: finds the client by the
// result's UserData (the client itself), dispatches the result by its operation, reports
// failures through the client's DoException (never raising into the service's thread) and
// releases the result. A result for no live client, or for a session the client does not hold
// (other than an open), is released and dropped; a session that opened for no one is closed.
void ZEV_WINAPI AsyncCompletionCallback(PWINBIO_ASYNC_RESULT AsyncResult);

template <class T>
class TzevClient;
class TzevClientRelease;

// The client component: one session with the biometric service and the operations on it.
// Threads, lifetime and what raises what: see the top of this header. In asynchronous mode
// (SetAsynchronous) results come as events on the service's thread; in synchronous mode the
// operations return their results through the same events, raised on the calling thread.
class TzevBiometrics_WinBio_Client_Base : public TzevBiometrics_Client {
public:
    // A client with no session, synchronous, of the fingerprint factor, owned by aOwner. The
    // thread that creates it owns it.
    explicit TzevBiometrics_WinBio_Client_Base(TComponent* aOwner);

    //@{
    // Session state, readable from any thread.
    // SessionIsOpen: a session is open; Session: its handle (0 without one); UnitId: the unit of
    // the last result (0 before one).
    [[nodiscard]] bool SessionIsOpen() const noexcept { return FSession.load() != 0; }
    // The session is open and its OnOpenSession has run: what the event's handler did comes
    // before what follows (the session is open a moment before its event has run).
    [[nodiscard]] bool SessionOpenEventRan() const noexcept {
        const std::uint32_t session = FSession.load();
        return session != 0 && FOpenTold.load() == session;
    }
    [[nodiscard]] std::uint32_t Session() const noexcept { return FSession.load(); }
    [[nodiscard]] std::uint32_t UnitId() const noexcept { return FUnitId.load(); }
    // The status of the presence completion being dispatched: a presence event's handler reads
    // why a monitor ended here (a failure that ends it comes with the last change, type
    // UNKNOWN). S_OK outside a presence completion.
    [[nodiscard]] HRESULT PresenceStatus() const noexcept { return FPresenceStatus.load(); }
    //@}

    //@{
    // Whether the next session is asynchronous (completions come on the service's thread);
    // set it on the owner thread before the session opens.
    [[nodiscard]] bool Asynchronous() const noexcept { return FAsynchronous; }
    void SetAsynchronous(bool aValue) noexcept { FAsynchronous = aValue; }
    //@}
    // The factor of the next session (WINBIO_TYPE_FINGERPRINT unless set).
    [[nodiscard]] WINBIO_BIOMETRIC_TYPE BiometricType() const noexcept { return FBiometricType; }
    // Also the attached storage manager's.
    void SetBiometricType(WINBIO_BIOMETRIC_TYPE aValue) noexcept;
    //@{
    // Raw: the next session may capture raw samples (WINBIO_FLAG_RAW); Users: told about
    // enrollments, identifications and deleted templates (not owned); Storage: the attached
    // storage manager (SetStorage). Set them on the owner thread.
    [[nodiscard]] bool Raw() const noexcept { return FRaw; }
    void SetRaw(bool aValue) noexcept { FRaw = aValue; }
    [[nodiscard]] TzevBiometrics_WinBio_Users* Users() const noexcept { return FUsers; }
    void SetUsers(TzevBiometrics_WinBio_Users* aUsers) noexcept { FUsers = aUsers; }
    [[nodiscard]] TzevBiometrics_WinBio_Storage* Storage() const noexcept { return FStorage; }
    //@}
    // Attaches a storage manager (nullptr detaches it): sessions then use the private pool and
    // the database of its options, and the manager gets the client's biometric type. Not
    // owned; it must outlive the client or be detached first.
    void SetStorage(TzevBiometrics_WinBio_Storage* aStorage) noexcept;

    // Opens a session whose operations complete within their calls.
    void DoSyncOpenSession();
    // Opens a session whose operations complete through AsyncCompletionCallback.
    void DoAsyncOpenSession();
    // DoCancel when a session is open; exceptions reach the caller.
    void Cancel();
    // Closes the sessions that later opens overtook (see OvertakenSessions), then
    // DoCloseSession when a session is open; a failure goes to DoException with abort.
    void CloseSession();
    // The sessions the client opened asynchronously and still holds besides Session(): those a
    // later open overtook, whose close has not been asked for (a reset forgets the current
    // session: it is not held, and its completions are dropped). Their
    // completions still reach the client; a close completion of one raises OnCloseSession with
    // its handle and leaves Session() as it is.
    [[nodiscard]] std::vector<std::uint32_t> OvertakenSessions() const;
    // Enumerates the units, opens the session; a failure goes to DoException with abort.
    // True when nothing was raised (in asynchronous mode the session opens later).
    bool InitializeSensors();
    // Asynchronous mode: DoWaitInitializeSensors(aTimeout). Otherwise InitializeSensors().
    bool InitializeSensors(std::int32_t aTimeout);
    // DoEnumEnrollments; a failure goes to DoException with abort.
    void EnumEnrollments();

    //@{
    // Events. Each runs on the service's thread when it comes from an asynchronous completion, on
    // the calling thread otherwise; a handler that raises ends in OnError (never in the service).
    // OnEnumBiometricUnit, OnEnumDatabase, OnBeforeInitializeStorage and OnAfterInitializeStorage
    // always run on the calling thread; OnMonitorPresence (asynchronous only) on the service's
    // thread; OnError on the thread where the failure was met.
    TzevWinBioEnrollBeginEvent OnEnrollBegin;
    TzevWinBioEnrollCaptureEvent OnEnrollCapture;
    TzevWinBioEnrollCommitEvent OnEnrollCommit;
    TzevWinBioEnumBiometricUnitEvent OnEnumBiometricUnit;
    TzevWinBioEnumDatabaseEvent OnEnumDatabase;
    TzevWinBioEnumEnrollmentsEvent OnEnumEnrollments;
    TzevWinBioErrorEvent OnError;
    TzevWinBioOpenSessionEvent OnOpenSession;
    TzevWinBioCloseSessionEvent OnCloseSession;
    TzevWinBioCancelEvent OnCancel;
    TzevWinBioAfterInitializeStorage OnAfterInitializeStorage;
    TzevWinBioBeforeInitializeStorage OnBeforeInitializeStorage;
    TzevWinBioIdentifyEvent OnIdentify;
    TzevWinBioLocateSensorEvent OnSensorLocated;
    TzevWinBioVerifyEvent OnVerify;
    TzevWinBioCaptureSampleEvent OnCaptureSample;
    TzevWinBioCaptureSampleRejectEvent OnCaptureSampleReject;
    TzevWinBioTemplateDeleted OnTemplateDeleted;
    TzevWinBioMonitorPresenceEvent OnMonitorPresence;
    //@}

protected:
    // Not public: a client goes through TzevClient's destructor, its owner or its
    // TzevClientPtr (see the top of this header).
    ~TzevBiometrics_WinBio_Client_Base() override;

    // The overridable operations, in their fixed order.

    // Throws: raises TzevBiometricsException with the status's message and aCode and never
    // returns; an override must throw too.
    [[noreturn]] virtual void DoError(HRESULT aCode);
    //@{
    // Operations a descendant may override or expose. Each runs on the owner thread and raises
    // TzevBiometricsException with the service's status (DoError) when the service refuses,
    // Exception when the library or a function of it cannot be loaded, and EConvertError for a
    // configured database identifier that is not a GUID. Requests (identify, locate, enroll,
    // verify, capture, delete, enumerate, monitor) need an open session; in asynchronous mode
    // they return once the service took them and their results come as events.
    virtual void DoResetSession();
    virtual void DoOpenSession();
    virtual void DoCancel();
    virtual void DoCloseSession();
    virtual void DoIdentify();
    virtual void DoLocateSensor();
    virtual void DoEnrollBegin(WINBIO_BIOMETRIC_SUBTYPE aSubFactor);
    virtual void DoEnrollCapture();
    virtual void DoEnrollCommit();
    virtual void DoEnrollDiscard();
    // Begin, capture until the template is complete, commit; a TzevBiometricsException goes
    // to DoException with abort. Asynchronously it begins and sends the first capture: the
    // completion routine captures on and commits.
    virtual void DoEnroll(WINBIO_BIOMETRIC_SUBTYPE aSubFactor);
    // As DoEnroll without the commit in synchronous mode.
    virtual void DoEnrollBeginCapture(WINBIO_BIOMETRIC_SUBTYPE aSubFactor);
    virtual void DoEnumEnrollments();
    virtual void DoVerify(const WINBIO_IDENTITY& aIdentity, WINBIO_BIOMETRIC_SUBTYPE aSubFactor);
    // Needs a raw session. A request the service refuses at once goes to DoError, in both modes.
    virtual void DoCaptureSample(WINBIO_BIR_PURPOSE aPurpose, WINBIO_BIR_DATA_FLAGS aFlags);
    virtual void DoEnumBiometricUnits();
    virtual void DoMonitorPresence();
    virtual void DoDeleteTemplate(const WINBIO_IDENTITY& aIdentity,
                                  WINBIO_BIOMETRIC_SUBTYPE aSubFactor);
    virtual bool DoDatabaseExists();
    virtual void DoEnumDatabases();
    virtual void DoAddDatabase();
    virtual void DoRemoveDatabase();
    virtual void DoAddUnit();
    virtual void DoRemoveUnit();
    virtual void DoInitializeStorage(const WINBIO_GUID& aDatabaseId);
    virtual void DoReinitializeStorage();
    virtual void DoInitializeSensors();
    // Initializes the sensors, then runs the calling thread's messages until the session is
    // open and its OnOpenSession has run, or aTimeout milliseconds have passed (at least that
    // long; at once for 0 or less).
    virtual bool DoWaitInitializeSensors(std::int32_t aTimeout);
    virtual void DoSetupStorage();
    //@}
    //@{
    // Raise the event of the same name (OnSensorLocated, OnIdentify, ...), on the thread that
    // calls them, and tell Users where one is attached. An override calls the inherited one to
    // keep the event.
    virtual void DoSensorLocatedEvent(std::int32_t aUnitId);
    virtual void DoIdentifyEvent(std::int32_t aUnitId, const WINBIO_IDENTITY& aIdentity,
                                 WINBIO_BIOMETRIC_SUBTYPE aSubFactor,
                                 WINBIO_REJECT_DETAIL aRejectDetail);
    virtual void DoVerifyEvent(const WINBIO_IDENTITY& aIdentity,
                               WINBIO_BIOMETRIC_SUBTYPE aSubFactor, std::int32_t aUnitId,
                               bool aMatch, WINBIO_REJECT_DETAIL aRejectDetail);
    virtual void DoCaptureSampleEvent(const WINBIO_BIR& aSample, const WINBIO_BIR_HEADER& aHeader,
                                      const WINBIO_BDB_ANSI_381_HEADER& aAnsiBdbHeader,
                                      const WINBIO_BDB_ANSI_381_RECORD& aAnsiBdbRecord,
                                      const std::uint8_t* aFirstPixel);
    virtual void DoCaptureSampleRejectEvent(const WINBIO_BIR& aSample,
                                            WINBIO_REJECT_DETAIL aRejectDetail);
    virtual void DoOpenSessionEvent(std::uint32_t aSession);
    virtual void DoCloseSessionEvent(std::uint32_t aSession);
    virtual void DoCancelEvent(std::uint32_t aSession);
    virtual void DoEnumBiometricUnitEvent(const WINBIO_UNIT_SCHEMA& aUnit, std::int32_t aNum,
                                          std::int32_t aCount);
    virtual void DoEnumDatabaseEvent(const WINBIO_STORAGE_SCHEMA& aStorage, std::int32_t aNum,
                                     std::int32_t aCount);
    virtual void DoEnumEnrollmentsEvent(const WINBIO_IDENTITY& aIdentity,
                                        WINBIO_BIOMETRIC_SUBTYPE aSubFactor, std::int32_t aNum,
                                        std::int32_t aCount);
    virtual void DoEnrollBeginEvent();
    virtual void DoEnrollCaptureEvent(std::int32_t aSwipes, WINBIO_ENROLL_RESULT aResult,
                                      WINBIO_REJECT_DETAIL aRejectDetail);
    virtual void DoEnrollCommitEvent(const WINBIO_IDENTITY& aIdentity, bool aIsNewTemplate);
    virtual void DoBeforeInitializeStorageEvent(const WINBIO_GUID& aDatabaseId);
    virtual void DoAfterInitializeStorageEvent(const WINBIO_GUID& aDatabaseId);
    virtual void DoTemplateDeletedEvent(std::int32_t aUnitId, const WINBIO_IDENTITY& aIdentity,
                                        WINBIO_BIOMETRIC_SUBTYPE aSubFactor);
    // Reports E through OnError (code 0 unless E is exactly a TzevBiometricsException), then
    // raises the silent abort when aAbort is set. Does nothing without an OnError handler.
    virtual void DoException(const Exception& E, bool aAbort);
    virtual void DoMonitorPresenceEvent(
        std::int32_t aUnitId, const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE& aMonitorPresence);
    //@}

    // Stops completions from reaching this client: later ones are released and dropped, one
    // running on another thread is waited for, and every session it holds (overtaken ones too)
    // is closed without events, on the owner's thread (posted there when called elsewhere).
    // Idempotent; TzevClient's destructor calls it, before any part of the client goes.
    void DetachCompletions() noexcept;

    // Asks the service to close aSession when it is one of OvertakenSessions(); otherwise
    // nothing. Its close completion raises OnCloseSession(aSession). A refusal goes to DoError.
    void CloseOvertakenSession(std::uint32_t aSession);

    // What the client's asynchronous sessions pass as UserData with AsyncCompletionCallback:
    // the client itself, as this class (which is what a descendant passes when it opens a
    // session of its own with the routine; the open's completion sets FSession).
    [[nodiscard]] PVOID CompletionUserData() const noexcept {
        return const_cast<TzevBiometrics_WinBio_Client_Base*>(this);
    }

    // Wakes a wait of the thread that owns the client, from any thread; a descendant calls it
    // after it changes a state that such a wait polls.
    void WakeOwner() const noexcept;

    //@{
    // The identity and sub-factor the last verify was started with, as its completion reports
    // them; read and written whole, from any thread.
    void SetAsyncVerifyArguments(const WINBIO_IDENTITY& aIdentity,
                                 WINBIO_BIOMETRIC_SUBTYPE aSubFactor);
    void GetAsyncVerifyArguments(WINBIO_IDENTITY& aIdentity,
                                 WINBIO_BIOMETRIC_SUBTYPE& aSubFactor) const;
    //@}

    // The database identifier of the attached storage manager's options; "" without one.
    [[nodiscard]] std::string ConfiguredDatabaseId() const;

    // Hands the exception being handled to DoException; call only inside a catch handler.
    void ReportCaughtException(bool aAbort);

    // True inside a completion whose client a handler has destroyed: whatever raised that
    // handler's event returns at once, touching nothing of the client. False elsewhere.
    [[nodiscard]] static bool DestroyedDuringEvent() noexcept;

    //@{
    // The open session's handle and the last result's unit, written by the completion routine.
    std::atomic<std::uint32_t> FSession{0};
    std::atomic<std::uint32_t> FUnitId{0};
    std::atomic<HRESULT> FPresenceStatus{0};  // S_OK, which <windows.h> makes a cast
    // The session the client itself asked to close or cancel: whatever ends its monitor then
    // is expected, not a failure to report.
    std::atomic<std::uint32_t> FEndAsked{0};
    //@}

private:
    friend void ZEV_WINAPI AsyncCompletionCallback(PWINBIO_ASYNC_RESULT AsyncResult);
    friend class TzevClientRelease;

    // The open session's handle once its open event has run (0 until then): a wait for the
    // session ends after what the event's handler did, as a synchronous open does.
    std::atomic<std::uint32_t> FOpenTold{0};
    template <class T>
    friend class TzevClient;

    // Implemented by TzevClient alone (no other class can name the key), so a client class
    // is abstract until it is held.
    struct TzevHoldKey {};
    virtual void HeldByTzevClient(TzevHoldKey aKey) const noexcept = 0;

    // What TzevClientPtr does with the client it lets go: see TzevClientRelease.
    static void Release(TzevBiometrics_WinBio_Client_Base* aClient) noexcept;

    // One row of the completion routine's table.
    void DispatchCompletion(const WINBIO_ASYNC_RESULT& aResult);

    struct TzevSessionArguments;
    void ComputeSessionArguments(TzevSessionArguments& aArguments);

    [[noreturn]] static void RaiseBiometricsException(const std::string& aMessage,
                                                      std::int32_t aCode);
    static void CloseDetachedSession(std::uint32_t aSession) noexcept;
    void GetCurrentUserIdentity(WINBIO_IDENTITY& aIdentity);
    // Turns the outcome of a sample capture into OnCaptureSample, OnCaptureSampleReject or an
    // error. A sample whose header or standard data block does not lie within its aSampleSize
    // bytes, or whose standard data block is too small for its two ANSI records, is not
    // decoded.
    void DoCaptureSampleResult(HRESULT aStatus, const WINBIO_BIR* aSample, SIZE_T aSampleSize,
                               WINBIO_REJECT_DETAIL aRejectDetail);

    bool FAsynchronous = false;
    std::unique_ptr<GUID> FDatabaseId;
    WINBIO_UNIT_ID_ARRAY FUnitArray;
    GUID FDatabaseGuid{};

protected:
    // The factor of the next session.
    WINBIO_BIOMETRIC_TYPE FBiometricType = WINBIO_TYPE_FINGERPRINT;

private:
    WINBIO_IDENTITY FAsyncIdentity{};
    WINBIO_BIOMETRIC_SUBTYPE FAsyncSubFactor = 0;
    mutable std::mutex FAsyncLock;  // guards FAsyncIdentity and FAsyncSubFactor
    bool FRaw = false;
    GUID FDatabaseUUID{};
    TzevBiometrics_WinBio_Storage* FStorage = nullptr;
    TzevBiometrics_WinBio_Users* FUsers = nullptr;

    // Tell the completion routine about an open of DoAsyncOpenSession in progress and the
    // handle it returned (0 when it failed).
    void BeginAsyncOpen();
    void EndAsyncOpen(std::uint32_t aSession) noexcept;
    // Tells the completion routine that the client no longer holds aSession (a reset).
    void ForgetSession(std::uint32_t aSession) noexcept;

    // The queue of the thread that created the client: the completion routine wakes it.
    platform::QueueRef FOwnerQueue;
};

// A client class T as it can be made: its destructor runs first, on the owner's thread, and
// stops T's completions (DetachCompletions) before any of T's members or bases go.
template <class T>
class TzevClient final : public T {
    static_assert(std::is_base_of_v<TzevBiometrics_WinBio_Client_Base, T>,
                  "TzevClient holds client classes");

public:
    using T::T;
    ~TzevClient() override { this->DetachCompletions(); }
    TzevClient(const TzevClient&) = delete;
    TzevClient& operator=(const TzevClient&) = delete;
    TzevClient(TzevClient&&) = delete;
    TzevClient& operator=(TzevClient&&) = delete;

private:
    void HeldByTzevClient(
        TzevBiometrics_WinBio_Client_Base::TzevHoldKey /*aKey*/) const noexcept override {}
};

// TzevClientPtr's deleter. On the owner's thread the client is destroyed at once; on any other
// thread (inside an event on the service's thread, say) its events stop at once and it is
// destroyed on the owner's thread when that thread next runs its messages, or at once when
// that thread has ended.
class TzevClientRelease {
public:
    // Lets aClient go as above; nothing for nullptr.
    void operator()(TzevBiometrics_WinBio_Client_Base* aClient) const noexcept {
        TzevBiometrics_WinBio_Client_Base::Release(aClient);
    }
};

// The one owner of a client with no owner component.
template <class T>
using TzevClientPtr = std::unique_ptr<T, TzevClientRelease>;

// A new TzevClient<T> made with aArguments, owned by the pointer; the calling thread owns it.
template <class T, class... TArguments>
[[nodiscard]] TzevClientPtr<T> MakeClient(TArguments&&... aArguments) {
    return TzevClientPtr<T>(new TzevClient<T>(std::forward<TArguments>(aArguments)...));
}

}  // namespace zev
