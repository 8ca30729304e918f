/*
 * Opens, cancels and closes biometric service sessions for a client, enumerates its units,
 * databases and enrollments, and turns results into optional event handlers. Initialization resets
 * the session state, enumerates units to learn the unit id, then opens a session or, when the
 * configured database does not exist, sets up its storage. Each service call is checked at once: a
 * failing status becomes an exception through DoError, which the entry points that catch hand to
 * OnError. The FAsynchronous flag decides whether session state changes right here after the call
 * or is left to the completion side.
 */
#include <zevBiometrics/client/zevBiometrics_WinBio_Client.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <typeinfo>
#include <vector>

#include <zevBiometrics/common/zevBiometrics_Messages.h>
#include <zevBiometrics/common/zevBiometrics_Utils.h>
#include <zevBiometrics/platform/security.h>
#include <zevBiometrics/platform/system_error.h>
#include <zevBiometrics/storage/zevBiometrics_WinBio_Storage.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio.h>

namespace zev {

namespace {

// Events carry positions and totals as signed 32-bit numbers while the service counts in SIZE_T,
// so the value is narrowed here; it is kept exactly up to 2147483647.
std::int32_t CountArgument(SIZE_T aCount) {
    return static_cast<std::int32_t>(aCount);
}

}  // namespace

// Strips trailing spaces, control characters and full stops, so "Access is denied.\r\n" becomes
// "Access is denied". Text made only of such characters comes back empty.
std::string TrimSystemErrorText(std::string aText) {
    while (!aText.empty()) {
        // Without the unsigned cast, bytes from 128 up, as in UTF-8 text, could be negative, count
        // as below 33 and be cut off.
        const auto last = static_cast<unsigned char>(aText.back());
        if (last >= 33 && last != '.') {
            break;
        }
        aText.pop_back();
    }
    return aText;
}

TzevBiometrics_Client::~TzevBiometrics_Client() = default;

TzevBiometrics_WinBio_Users::~TzevBiometrics_WinBio_Users() = default;

// --- session arguments ----------------------------------------------------------------------

struct TzevBiometrics_WinBio_Client_Base::TzevSessionArguments {
    WINBIO_POOL_TYPE PoolType = WINBIO_POOL_SYSTEM;
    WINBIO_SESSION_FLAGS Flags = WINBIO_FLAG_DEFAULT;
    // Both open calls dereference this pointer, so ComputeSessionArguments has to set it on every
    // path. It is not owned: it refers either to a static empty array or to the client's
    // FUnitArray.
    const WINBIO_UNIT_ID_ARRAY* UnitArray = nullptr;
    SIZE_T UnitCount = 0;
    // Null when no database is configured, otherwise the GUID held by the client's FDatabaseId,
    // valid until the arguments are next computed.
    GUID* DatabaseId = nullptr;
};

// An empty result means that no database is configured, either because there is no storage or
// because its options name none; callers test for that rather than for FStorage.
std::string TzevBiometrics_WinBio_Client_Base::ConfiguredDatabaseId() const {
    return FStorage != nullptr ? FStorage->StorageOptions().DatabaseId() : std::string();
}

void TzevBiometrics_WinBio_Client_Base::ComputeSessionArguments(TzevSessionArguments& aArguments) {
    // Static because the caller dereferences the pointer after this function has returned.
    static const WINBIO_UNIT_ID_ARRAY kNoUnits;
    // A storage selects a private pool with basic access. Without one the system pool is used, and
    // only there does FRaw matter.
    if (FStorage != nullptr) {
        aArguments.PoolType = WINBIO_POOL_PRIVATE;
        aArguments.Flags = WINBIO_FLAG_BASIC;
    } else {
        aArguments.PoolType = WINBIO_POOL_SYSTEM;
        aArguments.Flags = FRaw ? WINBIO_FLAG_RAW : WINBIO_FLAG_DEFAULT;
    }
    const std::string databaseId = ConfiguredDatabaseId();
    if (databaseId.empty()) {
        aArguments.UnitArray = &kNoUnits;
        aArguments.UnitCount = 0;
        aArguments.DatabaseId = nullptr;
        return;
    }
    // Parsed before any member is changed, so an exception from the parsing would leave the
    // previous unit array and GUIDs as they were.
    const GUID parsed = TextToGuid(databaseId);
    // A session on a database names exactly one unit, the one the last enumeration left in
    // FUnitId. The enumeration must therefore come first: after DoResetSession the id is 0.
    FUnitArray.assign(1, FUnitId.load());
    FDatabaseGuid = parsed;
    FDatabaseId.reset();
    FDatabaseId = std::make_unique<GUID>(parsed);
    aArguments.UnitArray = &FUnitArray;
    aArguments.UnitCount = 1;
    aArguments.DatabaseId = FDatabaseId.get();
}

// --- sessions -------------------------------------------------------------------------------

void TzevBiometrics_WinBio_Client_Base::DoSyncOpenSession() {
    TzevSessionArguments arguments;
    ComputeSessionArguments(arguments);
    WINBIO_SESSION_HANDLE handle = 0;
    const HRESULT status = SharedWinBioDLL().OpenSession(
        FBiometricType, arguments.PoolType, arguments.Flags, *arguments.UnitArray,
        arguments.UnitCount, arguments.DatabaseId, &handle);
    // DoError throws, so after a failed open FSession keeps its former value and no open event is
    // raised.
    if (status != S_OK) {
        DoError(status);
    }
    FSession = handle;
    DoOpenSessionEvent(FSession);
}

void TzevBiometrics_WinBio_Client_Base::DoAsyncOpenSession() {
    TzevSessionArguments arguments;
    ComputeSessionArguments(arguments);
    WINBIO_SESSION_HANDLE handle = 0;
    HRESULT status = S_OK;
    // Announced before the request, since the completion callback may run before AsyncOpenSession
    // has returned the handle. Each way out below pairs this with one EndAsyncOpen.
    BeginAsyncOpen();
    try {
        status = SharedWinBioDLL().AsyncOpenSession(
            FBiometricType, arguments.PoolType, arguments.Flags, *arguments.UnitArray,
            arguments.UnitCount, arguments.DatabaseId, WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr, 0,
            AsyncCompletionCallback, CompletionUserData(), BOOL{1}, &handle);
    } catch (...) {
        EndAsyncOpen(0);
        throw;
    }
    // Must come before the status check: DoError throws and would leave the open announced. Zero
    // stands for an open that yielded no session.
    EndAsyncOpen(status == S_OK ? handle : 0);
    if (status != S_OK) {
        DoError(status);
    }
    // DoOpenSession comes here only with FAsynchronous set, and then this function neither stores
    // the session nor raises the event itself.
    if (!FAsynchronous) {
        FSession = handle;
        DoOpenSessionEvent(FSession);
    }
}

// Does nothing without an open session. Nothing is caught here, so a refused cancel reaches the
// caller as an exception, unlike in CloseSession.
void TzevBiometrics_WinBio_Client_Base::Cancel() {
    if (SessionIsOpen()) {
        // Recorded before the request goes out, so that a completion arriving during the call
        // already finds the session marked as being ended. DoMonitorPresence clears the mark.
        FEndAsked = FSession.load();
        DoCancel();
    }
}

void TzevBiometrics_WinBio_Client_Base::CloseSession() {
    try {
        // Sessions a later open overtook go with the current one: none is left behind.
        for (const std::uint32_t session : OvertakenSessions()) {
            CloseOvertakenSession(session);
        }
        if (SessionIsOpen()) {
            // As in Cancel, the mark has to be set before the service is asked to close.
            FEndAsked = FSession.load();
            DoCloseSession();
        }
    } catch (...) {
        ReportCaughtException(true);
    }
}

void TzevBiometrics_WinBio_Client_Base::DoResetSession() {
    // Needs the old handle, so it runs before FSession is zeroed. The service is not asked to
    // close anything here.
    ForgetSession(FSession.load());
    FSession = 0;
    FOpenTold = 0;
    FUnitId = 0;
}

void TzevBiometrics_WinBio_Client_Base::DoOpenSession() {
    if (FAsynchronous) {
        DoAsyncOpenSession();
    } else {
        DoSyncOpenSession();
    }
}

void TzevBiometrics_WinBio_Client_Base::DoCancel() {
    const HRESULT status = SharedWinBioDLL().Cancel(FSession);
    if (status != S_OK) {
        DoError(status);
    }
    DoCancelEvent(FSession);
}

void TzevBiometrics_WinBio_Client_Base::DoCloseSession() {
    const HRESULT status = SharedWinBioDLL().CloseSession(FSession);
    if (status != S_OK) {
        DoError(status);
    }
    // In asynchronous mode the closing is only requested at this point, so the event and the
    // clearing of the state are not done here.
    if (!FAsynchronous) {
        // Raised before the state is cleared, while FSession still holds the handle that the
        // handler is given.
        DoCloseSessionEvent(FSession);
        FSession = 0;
        FOpenTold = 0;
        FUnitId = 0;
    }
}

void TzevBiometrics_WinBio_Client_Base::DoOpenSessionEvent(std::uint32_t aSession) {
    if (OnOpenSession) {
        OnOpenSession(this, aSession);
    }
}

void TzevBiometrics_WinBio_Client_Base::DoCloseSessionEvent(std::uint32_t aSession) {
    if (OnCloseSession) {
        OnCloseSession(this, aSession);
    }
}

void TzevBiometrics_WinBio_Client_Base::DoCancelEvent(std::uint32_t aSession) {
    if (OnCancel) {
        OnCancel(this, aSession);
    }
}

// --- errors ---------------------------------------------------------------------------------

void TzevBiometrics_WinBio_Client_Base::RaiseBiometricsException(const std::string& aMessage,
                                                                 std::int32_t aCode) {
    throw TzevBiometricsException(aMessage, aCode);
}

// Prefers the library's own text for the status and falls back to the trimmed system text. Callers
// rely on this not returning: after a failing status they go straight on to use handles and
// arrays.
void TzevBiometrics_WinBio_Client_Base::DoError(HRESULT aCode) {
    const char* known = WinBioStatusMessage(aCode);
    RaiseBiometricsException(known != nullptr
                                 ? std::string(known)
                                 : TrimSystemErrorText(platform::SystemErrorText(aCode)),
                             aCode);
}

// Call it only from within a catch block: the bare throw raises the current exception again to
// sort it by type, and with none in flight it would end the program.
void TzevBiometrics_WinBio_Client_Base::ReportCaughtException(bool aAbort) {
    try {
        throw;
    } catch (const Exception& E) {
        // Caught by reference and passed on unsliced, so DoException can still see the exact type
        // and find the code.
        DoException(E, aAbort);
    } catch (const std::exception& E) {
        // Foreign exceptions are wrapped in a plain Exception and therefore reach OnError with
        // code 0.
        DoException(Exception(E.what()), aAbort);
    } catch (...) {
        DoException(Exception(kUnknownException), aAbort);
    }
}

void TzevBiometrics_WinBio_Client_Base::DoException(const Exception& E, bool aAbort) {
    // Without an OnError handler the function ends here, and Abort is not called either.
    if (!OnError) {
        return;
    }
    std::int32_t code = 0;
    // Compares the exact type, which makes the cast below valid. A class derived from
    // TzevBiometricsException would be reported with code 0.
    if (typeid(E) == typeid(TzevBiometricsException)) {
        code = static_cast<const TzevBiometricsException&>(E).Code();
    }
    OnError(this, E.Message(), code);
    // Abort comes after the handler, so OnError still sees the client as the failure left it.
    if (aAbort) {
        Abort();
    }
}

// --- enumerations ---------------------------------------------------------------------------

void TzevBiometrics_WinBio_Client_Base::DoEnumBiometricUnits() {
    WinBioPtr<WINBIO_UNIT_SCHEMA> units;
    SIZE_T count = 0;
    const HRESULT status =
        SharedWinBioDLL().EnumBiometricUnits(FBiometricType, units.put(), &count);
    if (status != S_OK) {
        DoError(status);
    }
    // No unit at all is an error here, although the call succeeded; empty lists of databases or
    // enrollments simply raise no events.
    if (count == 0 || !units) {
        RaiseBiometricsException(kSensorNotFound, kErrSensorNotFound);
    }
    for (SIZE_T i = 0; i < count; ++i) {
        // Set before the event so that the handler already finds the unit in place. The last unit
        // wins: with units 3 and 7 the events are numbered 1 of 2 and 2 of 2, and FUnitId stays 7.
        FUnitId = units[i].UnitId;
        DoEnumBiometricUnitEvent(units[i], CountArgument(i + 1), CountArgument(count));
    }
}

void TzevBiometrics_WinBio_Client_Base::DoEnumDatabases() {
    WinBioPtr<WINBIO_STORAGE_SCHEMA> databases;
    SIZE_T count = 0;
    const HRESULT status = SharedWinBioDLL().EnumDatabases(FBiometricType, databases.put(), &count);
    if (status != S_OK) {
        DoError(status);
    }
    // The test of the pointer belongs to the loop condition, so a null array gives no events
    // whatever the count says.
    for (SIZE_T i = 0; databases && i < count; ++i) {
        DoEnumDatabaseEvent(databases[i], CountArgument(i + 1), CountArgument(count));
    }
}

void TzevBiometrics_WinBio_Client_Base::DoEnumEnrollments() {
    WINBIO_IDENTITY identity;
    GetCurrentUserIdentity(identity);
    WinBioPtr<WINBIO_BIOMETRIC_SUBTYPE> subFactors;
    SIZE_T count = 0;
    // Asks about the current user on the unit in FUnitId, so the units have to be enumerated
    // beforehand.
    const HRESULT status =
        SharedWinBioDLL().EnumEnrollments(FSession, FUnitId, &identity, subFactors.put(), &count);
    if (status != S_OK) {
        DoError(status);
    }
    for (SIZE_T i = 0; subFactors && i < count; ++i) {
        DoEnumEnrollmentsEvent(identity, subFactors[i], CountArgument(i + 1), CountArgument(count));
    }
}

void TzevBiometrics_WinBio_Client_Base::EnumEnrollments() {
    try {
        DoEnumEnrollments();
    } catch (...) {
        ReportCaughtException(true);
    }
}

void TzevBiometrics_WinBio_Client_Base::GetCurrentUserIdentity(WINBIO_IDENTITY& aIdentity) {
    // Clears the whole union, so the bytes behind a SID shorter than the buffer are zero rather
    // than leftovers.
    std::memset(&aIdentity, 0, sizeof(aIdentity));
    const std::vector<std::uint8_t> sid = platform::CurrentUserSid();
    if (sid.empty()) {
        // The system error is read directly after the failure, before another system call could
        // replace it.
        DoError(platform::LastSystemError());
    }
    auto& accountSid = aIdentity.Value.AccountSid;
    // Copies no more than the buffer holds, and Size states the bytes actually copied: a SID with
    // five subauthorities takes 8 + 5 * 4 = 28.
    const std::size_t length = std::min(sid.size(), sizeof(accountSid.Data));
    std::memcpy(accountSid.Data, sid.data(), length);
    accountSid.Size = static_cast<ULONG>(length);
    aIdentity.Type = WINBIO_ID_TYPE_SID;
}

void TzevBiometrics_WinBio_Client_Base::DoEnumBiometricUnitEvent(const WINBIO_UNIT_SCHEMA& aUnit,
                                                                 std::int32_t aNum,
                                                                 std::int32_t aCount) {
    if (OnEnumBiometricUnit) {
        OnEnumBiometricUnit(this, aUnit, aNum, aCount);
    }
}

void TzevBiometrics_WinBio_Client_Base::DoEnumDatabaseEvent(const WINBIO_STORAGE_SCHEMA& aStorage,
                                                            std::int32_t aNum,
                                                            std::int32_t aCount) {
    if (OnEnumDatabase) {
        OnEnumDatabase(this, aStorage, aNum, aCount);
    }
}

void TzevBiometrics_WinBio_Client_Base::DoEnumEnrollmentsEvent(const WINBIO_IDENTITY& aIdentity,
                                                               WINBIO_BIOMETRIC_SUBTYPE aSubFactor,
                                                               std::int32_t aNum,
                                                               std::int32_t aCount) {
    if (OnEnumEnrollments) {
        OnEnumEnrollments(this, aIdentity, aSubFactor, aNum, aCount);
    }
}

// --- sensor initialization ------------------------------------------------------------------

void TzevBiometrics_WinBio_Client_Base::DoInitializeSensors() {
    // Has to run first: it throws when there is no sensor, and it sets the FUnitId that the
    // session arguments use.
    DoEnumBiometricUnits();
    const std::string databaseId = ConfiguredDatabaseId();
    // Without a configured database the existence check is skipped and the session opened at once.
    if (databaseId.empty() || DoDatabaseExists()) {
        DoOpenSession();
        return;
    }
    // The configured database does not exist yet: its storage is initialized instead, and no
    // session is opened on this path here.
    FDatabaseUUID = TextToGuid(databaseId);
    DoInitializeStorage(FDatabaseUUID);
}

// True means that no step threw, not that a session is open: an asynchronous open may still be
// under way, and a missing database leads to storage setup instead.
bool TzevBiometrics_WinBio_Client_Base::InitializeSensors() {
    bool result = false;
    try {
        // Must precede the enumeration, because it zeroes the FUnitId that the enumeration fills.
        DoResetSession();
        DoInitializeSensors();
        result = true;
    } catch (...) {
        ReportCaughtException(true);
    }
    return result;
}

bool TzevBiometrics_WinBio_Client_Base::InitializeSensors(std::int32_t aTimeout) {
    // The timeout counts only in asynchronous mode; a synchronous open has finished by the time
    // the call returns.
    if (FAsynchronous) {
        return DoWaitInitializeSensors(aTimeout);
    }
    return InitializeSensors();
}

bool TzevBiometrics_WinBio_Client_Base::DoWaitInitializeSensors(std::int32_t aTimeout) {
    DoInitializeSensors();
    // The clock starts after the units were enumerated and the open requested, so the time those
    // take is not charged to the timeout. With a timeout of 0 or less there is no waiting, and the
    // state of the moment is returned.
    const auto start = platform::Clock::now();
    if (aTimeout > 0) {
        // The completion routine wakes this thread once the open's event has run, so the loop
        // notices at once; without any message it still ends at the deadline. Until the event
        // has run, what its handler does could still come after what the caller does next.
        const auto deadline = start + std::chrono::milliseconds(aTimeout);
        for (;;) {
            // Handlers may run in here on the calling thread. Both conditions are tested after
            // each pass, so at least one pass is made even with a very short timeout.
            platform::ProcessNextMessage(deadline);
            if (SessionOpenEventRan() || platform::Clock::now() >= deadline) {
                break;
            }
        }
    }
    // The answer is the state of the session, not the reason the loop ended.
    return SessionIsOpen();
}

// --- presence -------------------------------------------------------------------------------

void TzevBiometrics_WinBio_Client_Base::DoMonitorPresence() {
    FEndAsked = 0;  // a new monitor: its failures are news again
    const HRESULT status = SharedWinBioDLL().MonitorPresence(FSession, FUnitId);
    if (status != S_OK) {
        DoError(status);
    }
}

void TzevBiometrics_WinBio_Client_Base::DoMonitorPresenceEvent(
    std::int32_t aUnitId, const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE& aMonitorPresence) {
    if (OnMonitorPresence) {
        OnMonitorPresence(this, aUnitId, aMonitorPresence);
    }
}

// --- recognition, enrollment and capture ----------------------------------------------------
// The requests are in zevBiometrics_WinBio_Client_Operations.cpp; their results become
// events here.

void TzevBiometrics_WinBio_Client_Base::SetAsyncVerifyArguments(
    const WINBIO_IDENTITY& aIdentity, WINBIO_BIOMETRIC_SUBTYPE aSubFactor) {
    // Identity and subfactor are written under one lock, as a pair, so a reader on another thread
    // cannot get the identity of one request with the subfactor of another.
    std::lock_guard lock(FAsyncLock);
    FAsyncIdentity = aIdentity;
    FAsyncSubFactor = aSubFactor;
}

void TzevBiometrics_WinBio_Client_Base::GetAsyncVerifyArguments(
    WINBIO_IDENTITY& aIdentity, WINBIO_BIOMETRIC_SUBTYPE& aSubFactor) const {
    std::lock_guard lock(FAsyncLock);
    aIdentity = FAsyncIdentity;
    aSubFactor = FAsyncSubFactor;
}

void TzevBiometrics_WinBio_Client_Base::DoSensorLocatedEvent(std::int32_t aUnitId) {
    if (OnSensorLocated) {
        OnSensorLocated(this, aUnitId);
    }
}

void TzevBiometrics_WinBio_Client_Base::DoIdentifyEvent(std::int32_t aUnitId,
                                                        const WINBIO_IDENTITY& aIdentity,
                                                        WINBIO_BIOMETRIC_SUBTYPE aSubFactor,
                                                        WINBIO_REJECT_DETAIL aRejectDetail) {
    // The attached users object is told before the handler, so OnIdentify runs after it has dealt
    // with the result. Commits and deletions below keep the same order.
    if (FUsers != nullptr) {
        FUsers->Identified(aUnitId, aIdentity, aSubFactor, aRejectDetail);
    }
    if (OnIdentify) {
        OnIdentify(this, aUnitId, aIdentity, aSubFactor, aRejectDetail);
    }
}

void TzevBiometrics_WinBio_Client_Base::DoVerifyEvent(const WINBIO_IDENTITY& aIdentity,
                                                      WINBIO_BIOMETRIC_SUBTYPE aSubFactor,
                                                      std::int32_t aUnitId, bool aMatch,
                                                      WINBIO_REJECT_DETAIL aRejectDetail) {
    // Unlike an identification, a verification goes to the handler alone; FUsers is not told.
    if (OnVerify) {
        OnVerify(this, aIdentity, aSubFactor, aUnitId, aMatch, aRejectDetail);
    }
}

void TzevBiometrics_WinBio_Client_Base::DoCaptureSampleEvent(
    const WINBIO_BIR& aSample, const WINBIO_BIR_HEADER& aHeader,
    const WINBIO_BDB_ANSI_381_HEADER& aAnsiBdbHeader,
    const WINBIO_BDB_ANSI_381_RECORD& aAnsiBdbRecord, const std::uint8_t* aFirstPixel) {
    if (OnCaptureSample) {
        OnCaptureSample(this, aSample, aHeader, aAnsiBdbHeader, aAnsiBdbRecord, aFirstPixel);
    }
}

void TzevBiometrics_WinBio_Client_Base::DoCaptureSampleRejectEvent(
    const WINBIO_BIR& aSample, WINBIO_REJECT_DETAIL aRejectDetail) {
    if (OnCaptureSampleReject) {
        OnCaptureSampleReject(this, aSample, aRejectDetail);
    }
}

void TzevBiometrics_WinBio_Client_Base::DoEnrollBeginEvent() {
    if (OnEnrollBegin) {
        OnEnrollBegin(this);
    }
}

void TzevBiometrics_WinBio_Client_Base::DoEnrollCaptureEvent(std::int32_t aSwipes,
                                                             WINBIO_ENROLL_RESULT aResult,
                                                             WINBIO_REJECT_DETAIL aRejectDetail) {
    if (OnEnrollCapture) {
        OnEnrollCapture(this, aSwipes, aResult, aRejectDetail);
    }
}

void TzevBiometrics_WinBio_Client_Base::DoEnrollCommitEvent(const WINBIO_IDENTITY& aIdentity,
                                                            bool aIsNewTemplate) {
    if (FUsers != nullptr) {
        FUsers->EnrollCommitted(aIdentity, aIsNewTemplate);
    }
    if (OnEnrollCommit) {
        OnEnrollCommit(this, aIdentity, aIsNewTemplate);
    }
}

void TzevBiometrics_WinBio_Client_Base::DoTemplateDeletedEvent(
    std::int32_t aUnitId, const WINBIO_IDENTITY& aIdentity, WINBIO_BIOMETRIC_SUBTYPE aSubFactor) {
    if (FUsers != nullptr) {
        FUsers->TemplateDeleted(aUnitId, aIdentity, aSubFactor);
    }
    if (OnTemplateDeleted) {
        OnTemplateDeleted(this, aUnitId, aIdentity, aSubFactor);
    }
}

}  // namespace zev
