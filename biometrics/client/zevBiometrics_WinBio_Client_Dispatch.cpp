// The completion routine and the registry through which it finds a live client.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "client/zevBiometrics_WinBio_Client.h"
#include "platform/application.h"
#include "winbio/zevBiometrics_WinBio.h"

namespace zev {

namespace {

// Live clients by token. The service's UserData is a token, never the client's address, so a
// completion for a client that is gone finds nothing instead of a dangling pointer.
class TzevClientRegistry {
public:
    std::uintptr_t Add(TzevBiometrics_WinBio_Client_Base* aClient) {
        std::lock_guard lock(FMutex);
        const std::uintptr_t token = FNext++;
        FEntries.emplace(token, Entry{aClient, 0});
        return token;
    }

    // The client for aToken, now counted as running on the calling thread; nullptr when it
    // is gone or going.
    TzevBiometrics_WinBio_Client_Base* Enter(std::uintptr_t aToken) {
        std::lock_guard lock(FMutex);
        const auto found = FEntries.find(aToken);
        if (found == FEntries.end() || found->second.Client == nullptr) {
            return nullptr;
        }
        t_entered.push_back(aToken);  // first: it may fail, the count may not
        ++found->second.Running;
        return found->second.Client;
    }

    void Leave(std::uintptr_t aToken) noexcept {
        {
            std::lock_guard lock(FMutex);
            t_entered.pop_back();
            const auto found = FEntries.find(aToken);
            if (found != FEntries.end()) {
                --found->second.Running;
            }
        }
        FIdle.notify_all();
    }

    // Lets no further completion in, waits for those running on other threads, forgets the
    // client. A completion running on the calling thread itself is not waited for.
    void Remove(std::uintptr_t aToken) noexcept {
        std::unique_lock lock(FMutex);
        const auto found = FEntries.find(aToken);
        if (found == FEntries.end()) {
            return;
        }
        found->second.Client = nullptr;
        const auto own = std::count(t_entered.begin(), t_entered.end(), aToken);
        // Looked up anew each time: another client's Add may rehash the map meanwhile.
        FIdle.wait(lock, [&] { return FEntries.at(aToken).Running == own; });
        FEntries.erase(aToken);
    }

private:
    struct Entry {
        TzevBiometrics_WinBio_Client_Base* Client;
        std::ptrdiff_t Running;
    };

    // The tokens whose completions the calling thread is running, innermost last.
    static thread_local std::vector<std::uintptr_t> t_entered;

    std::mutex FMutex;
    std::condition_variable FIdle;
    std::unordered_map<std::uintptr_t, Entry> FEntries;
    std::uintptr_t FNext = 1;
};

thread_local std::vector<std::uintptr_t> TzevClientRegistry::t_entered;

TzevClientRegistry& ClientRegistry() {
    // Never destroyed: the service may deliver a completion while the program ends.
    static auto* registry = new TzevClientRegistry;
    return *registry;
}

std::uintptr_t TokenOf(const WINBIO_ASYNC_RESULT& aResult) {
    return reinterpret_cast<std::uintptr_t>(aResult.UserData);
}

// The session's state changes on these rows; a wait of the owning thread polls it.
bool ChangesSession(const WINBIO_ASYNC_RESULT& aResult) {
    return aResult.ApiStatus == S_OK && (aResult.Operation == WINBIO_OPERATION_OPEN ||
                                         aResult.Operation == WINBIO_OPERATION_CLOSE);
}

// A session that opened for a client that is gone would stay open for good.
void CloseOrphanSession(const WINBIO_ASYNC_RESULT& aResult) noexcept {
    if (aResult.Operation != WINBIO_OPERATION_OPEN || aResult.ApiStatus != S_OK ||
        aResult.SessionHandle == 0) {
        return;
    }
    try {
        GetWinBioDLL()->CloseSession(aResult.SessionHandle);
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
    FToken = ClientRegistry().Add(this);
}

TzevBiometrics_WinBio_Client_Base::~TzevBiometrics_WinBio_Client_Base() {
    DetachCompletions();
}

void TzevBiometrics_WinBio_Client_Base::DetachCompletions() noexcept {
    if (FToken != 0) {
        ClientRegistry().Remove(FToken);
        FToken = 0;
    }
    const std::uint32_t session = FSession.exchange(0);
    FUnitId = 0;
    if (session == 0) {
        return;
    }
    // No events: the client is going. A close completion finds no client and is dropped.
    try {
        GetWinBioDLL()->CloseSession(session);
    } catch (...) {
        // Nothing loaded, nothing open.
    }
}

void TzevBiometrics_WinBio_Client_Base::WakeOwner() const noexcept {
    platform::Wake(FOwnerQueue);
}

void ZEV_WINAPI AsyncCompletionCallback(PWINBIO_ASYNC_RESULT AsyncResult) {
    if (AsyncResult == nullptr) {
        return;
    }
    // Released whatever happens below, after the client has been left.
    const WinBioPtr<WINBIO_ASYNC_RESULT> result(AsyncResult);
    const std::uintptr_t token = TokenOf(*AsyncResult);
    TzevClientRegistry& registry = ClientRegistry();
    TzevBiometrics_WinBio_Client_Base* client = nullptr;
    try {
        client = registry.Enter(token);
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
            client->ReportCaughtException(false);
        }
    } catch (...) {
        // The OnError handler itself raised. It must not reach the service's thread: the
        // owning thread's loop handles it like any exception that ends an event there.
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
    registry.Leave(token);
}

void TzevBiometrics_WinBio_Client_Base::DispatchCompletion(const WINBIO_ASYNC_RESULT& aResult) {
    const HRESULT status = aResult.ApiStatus;
    const auto unitId = static_cast<std::int32_t>(aResult.UnitId);
    const WINBIO_ASYNC_PARAMETERS& parameters = aResult.Parameters;
    switch (aResult.Operation) {
        case WINBIO_OPERATION_OPEN:
            if (status != S_OK) {
                DoError(status);
            }
            FSession = aResult.SessionHandle;
            DoOpenSessionEvent(FSession);
            break;
        case WINBIO_OPERATION_CLOSE:
            if (status != S_OK) {
                DoError(status);
            }
            DoCloseSessionEvent(FSession);
            FSession = 0;
            FUnitId = 0;
            break;
        case WINBIO_OPERATION_VERIFY: {
            if (status != S_OK) {
                DoError(status);
            }
            WINBIO_IDENTITY identity;
            WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
            GetAsyncVerifyArguments(identity, subFactor);
            DoVerifyEvent(identity, subFactor, unitId, parameters.Verify.Match != 0,
                          parameters.Verify.RejectDetail);
            break;
        }
        case WINBIO_OPERATION_IDENTIFY:
            if (status != S_OK) {
                DoError(status);
            }
            DoIdentifyEvent(unitId, parameters.Identify.Identity, parameters.Identify.SubFactor,
                            parameters.Identify.RejectDetail);
            break;
        case WINBIO_OPERATION_LOCATE_SENSOR:
            if (status != S_OK) {
                DoError(status);
            }
            DoSensorLocatedEvent(unitId);
            break;
        case WINBIO_OPERATION_ENROLL_BEGIN:
            if (status != S_OK) {
                DoError(status);
            }
            DoEnrollBeginEvent();
            break;
        case WINBIO_OPERATION_ENROLL_CAPTURE: {
            const auto swipes = static_cast<std::int32_t>(aResult.SequenceNumber & 0xFFFFFFFFu);
            const WINBIO_REJECT_DETAIL rejectDetail = parameters.EnrollCapture.RejectDetail;
            if (status == S_OK) {
                DoEnrollCaptureEvent(swipes, 0, rejectDetail);
                DoEnrollCommit();
            } else if (status == WINBIO_E_BAD_CAPTURE || status == WINBIO_I_MORE_DATA) {
                DoEnrollCaptureEvent(swipes, status, rejectDetail);
                DoEnrollCapture();
            } else {
                DoError(status);
            }
            break;
        }
        case WINBIO_OPERATION_ENROLL_COMMIT:
            if (status != S_OK) {
                DoError(status);
            }
            DoEnrollCommitEvent(parameters.EnrollCommit.Identity,
                                parameters.EnrollCommit.IsNewTemplate != 0);
            break;
        case WINBIO_OPERATION_DELETE_TEMPLATE:
            if (status != S_OK) {
                DoError(status);
            }
            DoTemplateDeletedEvent(unitId, parameters.DeleteTemplate.Identity,
                                   parameters.DeleteTemplate.SubFactor);
            break;
        case WINBIO_OPERATION_CAPTURE_SAMPLE:
            if (status != S_OK) {
                DoError(status);
            }
            DoCaptureSampleResult(S_OK, parameters.CaptureSample.Sample,
                                  parameters.CaptureSample.SampleSize,
                                  parameters.CaptureSample.RejectDetail);
            break;
        case WINBIO_OPERATION_MONITOR_PRESENCE:
            // Also with a failure status: the presence result says what happened.
            DoMonitorPresenceEvent(unitId, parameters.MonitorPresence);
            break;
        default:
            break;
    }
}

}  // namespace zev
