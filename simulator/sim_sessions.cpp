// Sessions and framework handles: their table (Sessions); opening, closing, waiting,
// cancelling, and the completions and callbacks that carry results to their clients.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "simulator/sim_registry.h"
#include "simulator/sim_sample.h"
#include "simulator/sim_service.h"
#include "simulator/sim_service_detail.h"
#include "simulator/sim_sessions.h"

namespace zev::sim {

using namespace detail;

namespace {

// The arguments of a session's opening that need no look-up.
HRESULT CheckOpenArguments(bool asynchronous, WINBIO_BIOMETRIC_TYPE factor, WINBIO_POOL_TYPE pool,
                           const WINBIO_UNIT_ID* units, SIZE_T unitCount,
                           WINBIO_ASYNC_NOTIFICATION_METHOD method,
                           PWINBIO_ASYNC_COMPLETION_CALLBACK callback,
                           const WINBIO_SESSION_HANDLE* handle) {
    // A synchronous open has no way but this cell to give out its handle. An asynchronous one may
    // pass null, since a completion carries the handle as well.
    if (!asynchronous && handle == nullptr) {
        return E_POINTER;
    }
    // The notification arguments are judged before factor and pool, so a call that is wrong in
    // several ways is told about these first.
    if (asynchronous) {
        if (method == WINBIO_ASYNC_NOTIFY_MESSAGE) {
            return E_NOTIMPL;  // no window messages in this service
        }
        if (method != WINBIO_ASYNC_NOTIFY_CALLBACK || callback == nullptr) {
            return E_INVALIDARG;
        }
    }
    // Exactly one standard type may be named. Fingerprint and facial together are 0x8 | 0x2 = 0xA,
    // and 0xA & 0x9 leaves 0x8, so the pair is refused.
    if (!IsSingleFactor(factor)) {
        return WINBIO_E_UNSUPPORTED_FACTOR;
    }
    if (pool != WINBIO_POOL_SYSTEM && pool != WINBIO_POOL_PRIVATE) {
        return WINBIO_E_UNSUPPORTED_POOL_TYPE;
    }
    // Applications may make private pools of fingerprint units only ("Private Sensor Pool").
    if (pool == WINBIO_POOL_PRIVATE && factor != WINBIO_TYPE_FINGERPRINT) {
        return WINBIO_E_UNSUPPORTED_POOL_TYPE;
    }
    // A null array is fine as long as the count is 0, as it is for the system pool.
    if (unitCount != 0 && units == nullptr) {
        return E_POINTER;
    }
    // The bound is on the count the caller claims: 64 passes, 65 is refused before an element is
    // read.
    if (unitCount > 64) {
        return E_INVALIDARG;
    }
    return S_OK;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The table of sessions
// ---------------------------------------------------------------------------------------------

std::shared_ptr<Session> Sessions::Find(WINBIO_SESSION_HANDLE handle, HRESULT& status,
                                        bool allowFramework) const {
    const auto it = table_.find(handle);
    if (it == table_.end()) {
        status = E_HANDLE;
        return nullptr;
    }
    // Despite its name, allowFramework selects one kind and excludes the other: true finds
    // framework handles only, false finds sessions only. A handle of the wrong kind exists but is
    // refused with a status different from that of an unknown one.
    if ((it->second->kind == Session::Kind::Framework) != allowFramework) {
        status = WINBIO_E_INCORRECT_SESSION_TYPE;
        return nullptr;
    }
    status = S_OK;
    // The caller gets a share of the session, so it stays alive for a caller that releases the
    // lock while another thread removes it from the table.
    return it->second;
}

// Moves the deliverer out of the session, leaving the session's pointer null. Its thread may still
// have tasks to run, perhaps the very routine that called close, so it cannot be joined here and
// waits in the retired list. A caller that needs the deliverer afterwards must copy the pointer
// first, as CloseSession does.
void Sessions::Retire(Session& session) {
    if (session.deliverer) {
        retired_.push_back(std::move(session.deliverer));
    }
}

// Run at each opening of a session or framework handle, so the threads of closed handles do not
// pile up.
void Sessions::ReapRetired() {
    std::vector<std::shared_ptr<Deliverer>> done;
    for (auto it = retired_.begin(); it != retired_.end();) {
        // Both conditions are needed: joining an unfinished thread would block with the lock held,
        // and a thread cannot join itself, which would happen when a routine opens a session. What
        // fails the test stays for a later call.
        if ((*it)->Finished() && !(*it)->OnDeliveryThread()) {
            done.push_back(std::move(*it));
            // erase already returns the next element, so this branch must not advance the iterator
            // again.
            it = retired_.erase(it);
        } else {
            ++it;
        }
    }
    // Joined here, under the service's lock: a finished thread runs no more client code.
    done.clear();
}

// Empties the table and the retired list together, so that the caller gets every deliverer there
// is, whether its handle is still open or already closed. Sessions that never needed a deliverer
// add nothing.
std::vector<std::shared_ptr<Deliverer>> Sessions::TakeAll() {
    std::vector<std::shared_ptr<Deliverer>> deliverers;
    for (auto& [handle, session] : table_) {
        if (session->deliverer) {
            deliverers.push_back(session->deliverer);
        }
    }
    table_.clear();
    deliverers.insert(deliverers.end(), retired_.begin(), retired_.end());
    retired_.clear();
    return deliverers;
}

// ---------------------------------------------------------------------------------------------
// Completions
// ---------------------------------------------------------------------------------------------

Database* Service::SessionDatabase(const Session& session, HRESULT& status) {
    // The session keeps only the database's id, so each use looks it up afresh; null comes back
    // with the reason in status.
    return catalogue_->Find(session.database, status);
}

// Makes one block of the result header followed by `extra` bytes for arrays or a sample. Pointers
// inside the result can then point into the block itself, and the client frees everything with one
// call. On failure both the return value and result are null.
void* Service::AllocateResult(std::size_t extra, PWINBIO_ASYNC_RESULT& result) {
    void* block = memory_.Allocate(sizeof(WINBIO_ASYNC_RESULT) + extra);
    result = static_cast<PWINBIO_ASYNC_RESULT>(block);
    return block;
}

// Turns an outcome into a result block and queues it for the session's delivery thread. Callers
// hold the lock, while the client's routine runs later without it. `last` marks the final task of
// a session that is closing.
void Service::PostCompletion(Session& session, WINBIO_OPERATION_TYPE operation, Outcome outcome,
                             bool last) {
    // A session that has been retired, or a synchronous one that never needed a thread, has nobody
    // to deliver to.
    if (!session.deliverer) {
        return;
    }
    // An armed failure is used up here and replaces the whole outcome. Only unit and sequence
    // survive, so a failed completion cannot carry the identity, match or sample of the success it
    // displaced.
    if (const auto fault = faults_.TakeCompletion(operation)) {
        Outcome failed;
        failed.status = *fault;
        failed.unit = outcome.unit;
        failed.sequence = outcome.sequence;
        outcome = std::move(failed);
    }
    // Bytes needed behind the header. A sub-factor takes one byte, so an enumeration that found
    // three asks for 3; other operations need none.
    std::size_t extra = 0;
    if (operation == WINBIO_OPERATION_CAPTURE_SAMPLE && outcome.withSample) {
        extra = SampleSize(*outcome.image);
    } else if (operation == WINBIO_OPERATION_ENUM_ENROLLMENTS) {
        extra = outcome.subFactors.size();
    }
    PWINBIO_ASYNC_RESULT result = nullptr;
    if (AllocateResult(extra, result) == nullptr) {
        return;
    }
    auto* tail = reinterpret_cast<unsigned char*>(result) + sizeof(WINBIO_ASYNC_RESULT);
    result->SessionHandle = session.handle;
    result->Operation = operation;
    result->SequenceNumber = outcome.sequence;
    result->TimeStamp = FileTimeNow();
    result->ApiStatus = outcome.status;
    result->UnitId = outcome.unit;
    result->UserData = session.userData;
    auto& parameters = result->Parameters;
    // Operations without a case of their own, such as opening and closing, say all they have to
    // say in the header fields.
    switch (operation) {
        case WINBIO_OPERATION_VERIFY:
            parameters.Verify.Match = outcome.match;
            parameters.Verify.RejectDetail = outcome.reject;
            break;
        case WINBIO_OPERATION_IDENTIFY:
            parameters.Identify.Identity = outcome.identity;
            parameters.Identify.SubFactor = outcome.subFactor;
            parameters.Identify.RejectDetail = outcome.reject;
            break;
        case WINBIO_OPERATION_ENROLL_BEGIN:
            parameters.EnrollBegin.SubFactor = outcome.subFactor;
            break;
        case WINBIO_OPERATION_ENROLL_CAPTURE:
            parameters.EnrollCapture.RejectDetail = outcome.reject;
            break;
        case WINBIO_OPERATION_ENROLL_COMMIT:
            parameters.EnrollCommit.Identity = outcome.identity;
            parameters.EnrollCommit.IsNewTemplate = outcome.isNew;
            break;
        case WINBIO_OPERATION_ENUM_ENROLLMENTS:
            parameters.EnumEnrollments.Identity = outcome.identity;
            parameters.EnumEnrollments.SubFactorCount = outcome.subFactors.size();
            if (!outcome.subFactors.empty()) {
                std::copy(outcome.subFactors.begin(), outcome.subFactors.end(), tail);
                parameters.EnumEnrollments.SubFactorArray = tail;
            }
            break;
        case WINBIO_OPERATION_DELETE_TEMPLATE:
            parameters.DeleteTemplate.Identity = outcome.identity;
            parameters.DeleteTemplate.SubFactor = outcome.subFactor;
            break;
        case WINBIO_OPERATION_CAPTURE_SAMPLE:
            parameters.CaptureSample.RejectDetail = outcome.reject;
            if (outcome.withSample) {
                WriteSample(tail, session, outcome);
                // The sample lies in the result's own block, so it lives exactly as long as the
                // result and must not be freed by itself.
                parameters.CaptureSample.Sample = reinterpret_cast<PWINBIO_BIR>(tail);
                parameters.CaptureSample.SampleSize = extra;
            }
            break;
        default:
            break;
    }
    // The task captures the callback and the block but not the session, which may be gone by the
    // time the task runs.
    const auto callback = session.callback;
    // Once queued, the block belongs to the client's routine. If the deliverer refuses the task no
    // one else will ever see the block, so it is released here.
    if (!session.deliverer->Post([callback, result] { callback(result); }, last)) {
        memory_.Release(result);
    }
}

void Service::WriteSample(void* dest, const Session& session, const Outcome& outcome) {
    BuildSample(dest, session.factor, outcome.subFactor, outcome.purpose, outcome.flags,
                *outcome.image);
    // Spoiling comes second because it works on a finished sample, which building afterwards would
    // overwrite.
    if (outcome.malformed) {
        MalformSample(dest, SampleSize(*outcome.image));
    }
}

// Used for callbacks, which receive the sample as a block of its own; a completion has it written
// into the result block instead. size stays 0 unless a sample is returned.
PWINBIO_BIR Service::NewSample(const Session& session, const Outcome& outcome, SIZE_T& size) {
    size = 0;
    void* block = memory_.Allocate(SampleSize(*outcome.image));
    if (block == nullptr) {
        return nullptr;
    }
    WriteSample(block, session, outcome);
    size = SampleSize(*outcome.image);
    return static_cast<PWINBIO_BIR>(block);
}

// Ends a request: it is first taken out of every place that could serve it again, then its outcome
// goes out in the way its mode asks for. Callers hold the lock, so no other thread sees the steps
// half done.
void Service::Complete(Session& session, const std::shared_ptr<Request>& request, Outcome outcome) {
    // Only the session's current request is cleared; should another have taken its place, that one
    // stays pending.
    if (session.pending == request) {
        session.pending.reset();
    }
    // Without this the scene could hand a later sample to a request that has already ended.
    std::erase_if(waiting_, [&](const auto& entry) { return entry.second == request; });
    // Wakes threads in Wait, whose condition is that the session has no pending request.
    cv_.notify_all();
    switch (request->mode) {
        case Mode::Blocking:
            // The blocked caller shares the request and reads its result from there, so the
            // outcome is stored before done is set.
            request->outcome = std::move(outcome);
            request->done = true;
            cv_.notify_all();
            return;
        case Mode::Completion:
            PostCompletion(session, request->operation, std::move(outcome));
            return;
        case Mode::Callback:
            break;
    }
    // Completion mode has returned above, because PostCompletion takes the armed failure itself.
    // Each failure is therefore used up once, whichever way the result travels. Dropping the
    // sample keeps CallbackTask from allocating one for a failed capture.
    if (const auto fault = faults_.TakeCompletion(request->operation)) {
        outcome.status = *fault;
        outcome.withSample = false;
    }
    // Tested before the task is built, since building it may allocate a sample that only the
    // callback could take over.
    if (!session.deliverer) {
        return;
    }
    if (auto task = CallbackTask(session, *request, outcome)) {
        session.deliverer->Post(std::move(task));
    }
}

// Binds the request's callback to a copy of the outcome. Everything is captured by value, so
// request and session may be gone when the delivery thread runs the task. An operation that has no
// callback gives an empty function, which Complete does not post.
std::function<void()> Service::CallbackTask(Session& session, const Request& request,
                                            const Outcome& outcome) {
    void* context = request.context;
    switch (request.operation) {
        case WINBIO_OPERATION_VERIFY:
            return [callback = request.verifyCallback, context, outcome] {
                callback(context, outcome.status, outcome.unit, outcome.match, outcome.reject);
            };
        case WINBIO_OPERATION_IDENTIFY:
            return [callback = request.identifyCallback, context, outcome] {
                // The callback takes a pointer to a modifiable identity, while the captured
                // outcome is const inside the lambda. The copy lasts only for the duration of the
                // callback.
                WINBIO_IDENTITY identity = outcome.identity;
                callback(context, outcome.status, outcome.unit, &identity, outcome.subFactor,
                         outcome.reject);
            };
        case WINBIO_OPERATION_LOCATE_SENSOR:
            return [callback = request.locateCallback, context, outcome] {
                callback(context, outcome.status, outcome.unit);
            };
        case WINBIO_OPERATION_ENROLL_CAPTURE:
            return [callback = request.enrollCallback, context, outcome] {
                callback(context, outcome.status, outcome.reject);
            };
        case WINBIO_OPERATION_CAPTURE_SAMPLE: {
            SIZE_T size = 0;
            // The sample is made now, while the session is at hand and the lock is held, and the
            // task carries only the finished pointer and size.
            PWINBIO_BIR sample = outcome.withSample ? NewSample(session, outcome, size) : nullptr;
            return [callback = request.captureCallback, context, outcome, sample, size] {
                callback(context, outcome.status, outcome.unit, sample, size, outcome.reject);
            };
        }
        default:
            return {};
    }
}

void Service::CancelPending(Session& session) {
    EndPending(session, WINBIO_E_CANCELED);
}

// Ends the pending request with a status and no result; without a pending request it does nothing,
// so callers need not check.
void Service::EndPending(Session& session, HRESULT status) {
    if (!session.pending) {
        return;
    }
    // A share of its own, not a reference to session.pending: Complete resets that member and goes
    // on using the request it was given.
    const auto request = session.pending;
    Outcome ended;
    ended.status = status;
    ended.unit = request->unit;
    if (request->operation == WINBIO_OPERATION_ENROLL_CAPTURE) {
        // An interrupted enrollment capture still counts as an attempt. After two captures the
        // ended one reports sequence 3, and the next one continues from there.
        ended.sequence = ++session.enroll.attempts;
    }
    Complete(session, request, std::move(ended));
}

void Service::EndRequestsOfRemovedUnits() {
    // The status a request gets when it starts without a unit: the same whether the unit
    // went away before or during it.
    for (auto& [handle, session] : sessions_) {
        // With no usable unit left the request ends; if only its own unit went, it moves to
        // another. A session on units 3 and 4 that was capturing on 3 continues on 4. Ending a
        // request changes the session but not the table, so the loop may go on.
        if (session->pending && CaptureUnit(*session, units_) == 0) {
            EndPending(*session, WINBIO_E_INVALID_UNIT);
        } else if (session->pending && units_.Find(session->pending->unit) == nullptr) {
            // Another unit of the session serves it.
            session->pending->unit = CaptureUnit(*session, units_);
        }
        // A presence monitor is bound to the one unit it was started on and is not moved to
        // another.
        if (session->monitoring && units_.Find(session->monitorUnit) == nullptr) {
            EndPresenceMonitor(*session, WINBIO_E_INVALID_UNIT);
        }
    }
}

// The operation tells the client what happened to the unit, and the completion carries the unit's
// id and nothing more. Handles that have not asked for unit changes are passed over.
void Service::NotifyUnitChange(WINBIO_OPERATION_TYPE operation, WINBIO_UNIT_ID unit) {
    for (auto& [handle, session] : sessions_) {
        if (session->kind == Kind::Framework && session->watchingUnits) {
            Outcome changed;
            changed.unit = unit;
            PostCompletion(*session, operation, std::move(changed));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The framework handle
// ---------------------------------------------------------------------------------------------

HRESULT Service::AsyncOpenFramework(WINBIO_ASYNC_NOTIFICATION_METHOD method, HWND window,
                                    UINT message, PWINBIO_ASYNC_COMPLETION_CALLBACK callback,
                                    PVOID userData, BOOL asynchronousOpen,
                                    WINBIO_FRAMEWORK_HANDLE* handle) {
    (void)window;
    (void)message;
    if (method == WINBIO_ASYNC_NOTIFY_MESSAGE) {
        return E_NOTIMPL;  // no window messages in this service
    }
    if (method != WINBIO_ASYNC_NOTIFY_CALLBACK || callback == nullptr) {
        return E_INVALIDARG;
    }
    Lock lock(mutex_);
    sessions_.ReapRetired();
    auto session = std::make_shared<Session>();
    session->handle = sessions_.NewHandle();
    session->kind = Kind::Framework;
    session->callback = callback;
    session->userData = userData;
    // A framework handle gets its deliverer at once, also after a synchronous open, because its
    // enumerations are answered by completions and PostFrameworkArrays uses the deliverer without
    // a check.
    session->deliverer = std::make_shared<Deliverer>();
    sessions_.Add(session);
    // The caller's cell is filled before the completion is queued, because the routine may run on
    // the delivery thread before this function returns.
    StoreIf(handle, session->handle);
    if (asynchronousOpen != 0) {
        PostCompletion(*session, WINBIO_OPERATION_OPEN_FRAMEWORK, Outcome{});
    }
    return S_OK;
}

HRESULT Service::CloseFramework(WINBIO_FRAMEWORK_HANDLE handle) {
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto session = sessions_.Find(handle, status, true);
    if (!session) {
        return status;
    }
    // From here on the handle is unknown to other calls, while the local share keeps the session
    // alive for its last completion.
    sessions_.Remove(handle);
    // The close does not wait for the routine: the completion is queued as the last task, and the
    // retired deliverer is joined by a later reap.
    PostCompletion(*session, WINBIO_OPERATION_CLOSE_FRAMEWORK, Outcome{}, true);
    sessions_.Retire(*session);
    return S_OK;
}

// Answers an asynchronous enumeration by calling the synchronous function, copying its array
// behind a result header and queueing the block. The lock must be held on entry and is held again
// on return.
HRESULT Service::PostFrameworkArrays(Session& session, WINBIO_OPERATION_TYPE operation,
                                     WINBIO_BIOMETRIC_TYPE factor, Lock& lock) {
    // The arrays travel inside the completion block, so one WinBioFree releases all of it.
    void* array = nullptr;
    SIZE_T count = 0;
    HRESULT status = S_OK;
    std::size_t element = 0;
    // The public functions called below guard themselves with the same mutex, which is not
    // recursive, so holding it across the call would deadlock.
    lock.unlock();
    switch (operation) {
        case WINBIO_OPERATION_ENUM_SERVICE_PROVIDERS:
            status =
                EnumServiceProviders(factor, reinterpret_cast<WINBIO_BSP_SCHEMA**>(&array), &count);
            element = sizeof(WINBIO_BSP_SCHEMA);
            break;
        case WINBIO_OPERATION_ENUM_BIOMETRIC_UNITS:
            status =
                EnumBiometricUnits(factor, reinterpret_cast<WINBIO_UNIT_SCHEMA**>(&array), &count);
            element = sizeof(WINBIO_UNIT_SCHEMA);
            break;
        // Every operation other than the two above is treated as a database enumeration, here and
        // in the second switch.
        default:
            status =
                EnumDatabases(factor, reinterpret_cast<WINBIO_STORAGE_SCHEMA**>(&array), &count);
            element = sizeof(WINBIO_STORAGE_SCHEMA);
            break;
    }
    lock.lock();
    PWINBIO_ASYNC_RESULT result = nullptr;
    // An enumeration that failed or found nothing has a count of 0, so the block is then the bare
    // header.
    if (AllocateResult(count * element, result) == nullptr) {
        memory_.Release(array);
        return E_OUTOFMEMORY;
    }
    auto* tail = reinterpret_cast<unsigned char*>(result) + sizeof(WINBIO_ASYNC_RESULT);
    // The enumeration's own array was only a carrier; once copied it is released, since the client
    // never learns its address.
    if (array != nullptr) {
        std::memcpy(tail, array, count * element);
        memory_.Release(array);
    }
    result->SessionHandle = session.handle;
    result->Operation = operation;
    result->SequenceNumber = 1;
    result->TimeStamp = FileTimeNow();
    // A failed enumeration is reported here, in the completion, while the call itself still
    // returns S_OK.
    result->ApiStatus = status;
    result->UserData = session.userData;
    auto& parameters = result->Parameters;
    if (count != 0) {
        switch (operation) {
            case WINBIO_OPERATION_ENUM_SERVICE_PROVIDERS:
                parameters.EnumServiceProviders.BspCount = count;
                parameters.EnumServiceProviders.BspSchemaArray =
                    reinterpret_cast<WINBIO_BSP_SCHEMA*>(tail);
                break;
            case WINBIO_OPERATION_ENUM_BIOMETRIC_UNITS:
                parameters.EnumBiometricUnits.UnitCount = count;
                parameters.EnumBiometricUnits.UnitSchemaArray =
                    reinterpret_cast<WINBIO_UNIT_SCHEMA*>(tail);
                break;
            default:
                parameters.EnumDatabases.StorageCount = count;
                parameters.EnumDatabases.StorageSchemaArray =
                    reinterpret_cast<WINBIO_STORAGE_SCHEMA*>(tail);
                break;
        }
    }
    const auto callback = session.callback;
    if (!session.deliverer->Post([callback, result] { callback(result); })) {
        memory_.Release(result);
    }
    return S_OK;
}

HRESULT Service::AsyncEnum(WINBIO_FRAMEWORK_HANDLE handle, WINBIO_OPERATION_TYPE operation,
                           WINBIO_BIOMETRIC_TYPE factor) {
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto session = sessions_.Find(handle, status, true);
    if (!session) {
        return status;
    }
    // The lock is passed along because the enumeration has to let go of it for a while.
    return PostFrameworkArrays(*session, operation, factor, lock);
}

HRESULT Service::AsyncMonitorFrameworkChanges(WINBIO_FRAMEWORK_HANDLE handle,
                                              WINBIO_FRAMEWORK_CHANGE_TYPE changeTypes) {
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto session = sessions_.Find(handle, status, true);
    if (!session) {
        return status;
    }
    // The unit bit is enough; other bits set beside it are ignored. A bad handle is reported
    // before a bad mask.
    if ((changeTypes & WINBIO_FRAMEWORK_CHANGE_UNIT) == 0) {
        return E_INVALIDARG;
    }
    session->watchingUnits = true;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Sessions
// ---------------------------------------------------------------------------------------------

HRESULT Service::OpenSession(bool asynchronous, WINBIO_BIOMETRIC_TYPE factor, WINBIO_POOL_TYPE pool,
                             WINBIO_SESSION_FLAGS flags, const WINBIO_UNIT_ID* units,
                             SIZE_T unitCount, const GUID* databaseId,
                             WINBIO_ASYNC_NOTIFICATION_METHOD method,
                             PWINBIO_ASYNC_COMPLETION_CALLBACK callback, PVOID userData,
                             BOOL asynchronousOpen, WINBIO_SESSION_HANDLE* handle) {
    if (const HRESULT checked = CheckOpenArguments(asynchronous, factor, pool, units, unitCount,
                                                   method, callback, handle);
        checked != S_OK) {
        return checked;
    }
    Lock lock(mutex_);
    sessions_.ReapRetired();
    // The session stays out of the table until every check has passed, so an early return simply
    // drops it and there is nothing to undo.
    auto session = std::make_shared<Session>();
    session->kind = asynchronous ? Kind::Async : Kind::Sync;
    session->factor = factor;
    session->pool = pool;
    session->flags = flags;
    session->callback = callback;
    session->userData = userData;
    // Units come before the database, because ChooseDatabase looks up each chosen unit and relies
    // on its existence. The lock, held throughout, keeps that true.
    if (const HRESULT status = ChooseUnits(*session, units, unitCount); status != S_OK) {
        return status;
    }
    if (const HRESULT status = ChooseDatabase(*session, unitCount, databaseId); status != S_OK) {
        return status;
    }
    if (const HRESULT status = CheckDatabase(*session); status != S_OK) {
        return status;
    }
    // Taken only now, so a refused open uses up no handle.
    session->handle = sessions_.NewHandle();
    // A synchronous session starts without a delivery thread and is given one when something needs
    // it, as RegisterEventMonitor does.
    if (asynchronous) {
        session->deliverer = std::make_shared<Deliverer>();
    }
    StoreIf(handle, session->handle);
    // An open that fails in its completion counts as a successful call: the client learns the
    // failure from its routine, and the handle it was given is never entered in the table.
    if (asynchronous && asynchronousOpen != 0 && !PostOpen(session)) {
        return S_OK;
    }
    // The open completion may already be running, but a routine that uses the new handle has to
    // wait for the lock, and by then the session is in the table.
    sessions_.Add(session);
    return S_OK;
}

// Each unit must exist and have the session's factor. With a count of 0, as in the system pool,
// the list stays empty and that is no error. After a failure the list may be half filled, so the
// caller discards the session.
HRESULT Service::ChooseUnits(Session& session, const WINBIO_UNIT_ID* units,
                             SIZE_T unitCount) const {
    for (SIZE_T i = 0; i < unitCount; ++i) {
        const Unit* unit = units_.Find(units[i]);
        if (unit == nullptr || unit->factor != session.factor) {
            return WINBIO_E_INVALID_UNIT;
        }
        session.units.push_back(units[i]);
    }
    return S_OK;
}

HRESULT Service::ChooseDatabase(Session& session, SIZE_T unitCount, const GUID* databaseId) {
    if (session.pool == WINBIO_POOL_SYSTEM) {
        // databaseId is compared as an address: WINBIO_DB_DEFAULT is a marker value and not a
        // pointer to a GUID. Null and the marker both mean the system database here.
        if (unitCount != 0 || (databaseId != nullptr && databaseId != WINBIO_DB_DEFAULT)) {
            return E_INVALIDARG;  // the system pool has its own units and database
        }
        session.database = DatabaseCatalogue::SystemDatabaseId(session.factor);
        return S_OK;
    }
    // A private pool has no defaults to fall back on, so the caller must name its units and a
    // database.
    if (unitCount == 0 || databaseId == nullptr) {
        return E_INVALIDARG;
    }
    if (databaseId == WINBIO_DB_DEFAULT) {
        session.database = DatabaseCatalogue::SystemDatabaseId(session.factor);
    } else if (reinterpret_cast<std::uintptr_t>(databaseId) <= 3) {
        return WINBIO_E_DATABASE_CANT_FIND;  // no bootstrap or on-chip databases here
    } else {
        session.database = FromGuid(*databaseId);
    }
    // A registered database serves only the units whose configurations name it.
    const auto info = catalogue_->Lookup(session.database);
    // An id the catalogue does not know passes this loop; CheckDatabase reports it afterwards.
    for (const auto id : session.units) {
        if (info && info->registered &&
            !DeviceConfiguredFor(units_.Find(id)->deviceInstanceId, session.database)) {
            return WINBIO_E_CONFIGURATION_FAILURE;
        }
    }
    return S_OK;
}

// Looks the database up while opening, so that a missing one, or one made for another factor,
// fails the open and not the first operation that needs it.
HRESULT Service::CheckDatabase(const Session& session) {
    HRESULT status = S_OK;
    Database* db = SessionDatabase(session, status);
    if (db == nullptr) {
        return status;
    }
    return db->Info().factor != session.factor ? WINBIO_E_INCORRECT_BSP : S_OK;
}

bool Service::PostOpen(const std::shared_ptr<Session>& session) {
    // The completion's own fault is taken here: a failed open leaves no session behind.
    const HRESULT status = faults_.TakeCompletion(WINBIO_OPERATION_OPEN).value_or(S_OK);
    // Sent as a bare result because PostCompletion would look for an armed failure a second time.
    // A failed open is also the last task, which lets the delivery thread finish.
    PostBareResult(*session, WINBIO_OPERATION_OPEN, status, status != S_OK);
    if (status != S_OK) {
        sessions_.Retire(*session);
        return false;
    }
    return true;
}

// Sends the status exactly as given and takes no armed failure, for callers that have already
// taken it. The session must have a deliverer, as it is used without a check.
void Service::PostBareResult(Session& session, WINBIO_OPERATION_TYPE operation, HRESULT status,
                             bool last) {
    PWINBIO_ASYNC_RESULT result = nullptr;
    if (AllocateResult(0, result) == nullptr) {
        return;
    }
    result->SessionHandle = session.handle;
    result->Operation = operation;
    result->SequenceNumber = 1;
    result->TimeStamp = FileTimeNow();
    result->ApiStatus = status;
    result->UserData = session.userData;
    const auto callback = session.callback;
    if (!session.deliverer->Post([callback, result] { callback(result); }, last)) {
        memory_.Release(result);
    }
}

// Closes in a fixed order: pending request, failed close if one is armed, monitors and enrollment,
// removal from the table, last task, and finally the wait for event callbacks with the lock
// released.
HRESULT Service::CloseSession(WINBIO_SESSION_HANDLE handle) {
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto session = sessions_.Find(handle, status);
    if (!session) {
        return status;
    }
    // Done first, so the cancelled request's completion is queued ahead of the one for the close.
    CancelPending(*session);
    // The call succeeds although the close fails, as the completion carries the failure. Returning
    // here leaves monitors and a begun enrollment as they were.
    if (PostFailedClose(*session)) {
        return S_OK;
    }
    // With a failure armed for its completions, the monitor ends with one: a service whose
    // close ends a monitor with a status of its own.
    if (session->monitoring && faults_.CompletionArmed(WINBIO_OPERATION_MONITOR_PRESENCE)) {
        EndPresenceMonitor(*session, S_OK);
    }
    session->monitoring = false;
    // An enrollment that was not committed is dropped with the session.
    session->enroll = {};
    const bool hadEvents = session->eventMonitor != nullptr;
    if (hadEvents) {
        session->eventMonitor->active = false;
        session->eventMonitor.reset();
    }
    // Copied because Retire empties the session's pointer, and the drain below still needs the
    // deliverer.
    const auto deliverer = session->deliverer;
    sessions_.Remove(handle);
    // Has to follow the removal, otherwise the session being closed would still count as a user of
    // the camera.
    PauseCameraWhenUnused();
    if (session->kind == Kind::Async) {
        PostCompletion(*session, WINBIO_OPERATION_CLOSE, Outcome{}, true);
    } else if (session->deliverer) {
        // A synchronous session has no close completion, so an empty task serves as the last one
        // and lets its thread finish.
        session->deliverer->Post([] {}, true);
    }
    sessions_.Retire(*session);
    cv_.notify_all();
    // A callback under way may itself call the service and need the lock; draining with it held
    // would leave both waiting for each other.
    lock.unlock();
    if (hadEvents && deliverer) {
        deliverer->Drain();  // no event callback runs once the close has returned
    }
    return S_OK;
}

bool Service::PostFailedClose(Session& session) {
    // Only an asynchronous session has a completion in which a close could fail; for others the
    // armed failure is left untouched.
    if (session.kind != Kind::Async) {
        return false;
    }
    const auto fault = faults_.TakeCompletion(WINBIO_OPERATION_CLOSE);
    if (!fault) {
        return false;
    }
    // A close that fails leaves the session open; its pending request is gone.
    PostBareResult(session, WINBIO_OPERATION_CLOSE, *fault);
    return true;
}

HRESULT Service::Cancel(WINBIO_SESSION_HANDLE handle) {
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto session = sessions_.Find(handle, status);
    if (!session) {
        return status;
    }
    // With nothing to cancel the call still succeeds. An event monitor is not affected by it.
    CancelPending(*session);
    EndPresenceMonitor(*session, WINBIO_E_CANCELED);
    return S_OK;
}

// Waits in two stages: until the request has ended, then until its callback has run. The first is
// not enough, because the request stops being pending when the callback is queued.
HRESULT Service::Wait(WINBIO_SESSION_HANDLE handle) {
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto session = sessions_.Find(handle, status);
    if (!session) {
        return status;
    }
    // A share of its own, since another thread may close the session during the wait and take the
    // deliverer out of it.
    auto deliverer = session->deliverer;
    // A routine that waits for its own session would wait for itself to return.
    if (deliverer && deliverer->OnDeliveryThread()) {
        return WINBIO_E_DEADLOCK_DETECTED;
    }
    // The mutex is released while waiting, so the request can be served; stopping_ ends the wait
    // when the service shuts down.
    cv_.wait(lock, [&] { return !session->pending || stopping_; });
    lock.unlock();
    if (deliverer) {
        deliverer->Drain();
    }
    return S_OK;
}

HRESULT Service::RegisterEventMonitor(WINBIO_SESSION_HANDLE handle, WINBIO_EVENT_TYPE mask,
                                      PWINBIO_EVENT_CALLBACK callback, PVOID context) {
    if (callback == nullptr) {
        return E_POINTER;
    }
    // Compared for equality and not bit by bit, so a mask with both kinds set is refused like an
    // empty one.
    if (mask != WINBIO_EVENT_FP_UNCLAIMED && mask != WINBIO_EVENT_FP_UNCLAIMED_IDENTIFY) {
        return E_INVALIDARG;  // exactly one of the two kinds
    }
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto session = sessions_.Find(handle, status);
    if (!session) {
        return status;
    }
    if (session->pool != WINBIO_POOL_SYSTEM) {
        return WINBIO_E_INCORRECT_SESSION_TYPE;
    }
    if (session->factor != WINBIO_TYPE_FINGERPRINT) {
        return WINBIO_E_INVALID_OPERATION;  // only fingerprint sensors raise events
    }
    if (session->eventMonitor) {
        return WINBIO_E_EVENT_MONITOR_ACTIVE;
    }
    // A monitor cannot be added while a request is waiting for the sensor, as that request would
    // take the touch.
    if (session->pending) {
        return WINBIO_E_SESSION_BUSY;
    }
    // An existing deliverer is kept, so events and other results of the session run one after the
    // other on the same thread. It also stays after the monitor is gone, ready for the next one.
    if (!session->deliverer) {
        session->deliverer = std::make_shared<Deliverer>();
    }
    auto monitor = std::make_shared<EventMonitor>();
    monitor->mask = mask;
    monitor->callback = callback;
    monitor->context = context;
    session->eventMonitor = std::move(monitor);
    return S_OK;
}

HRESULT Service::UnregisterEventMonitor(WINBIO_SESSION_HANDLE handle) {
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto session = sessions_.Find(handle, status);
    if (!session) {
        return status;
    }
    // Unregistering twice, or without a monitor, is no error.
    if (!session->eventMonitor) {
        return S_OK;
    }
    // The flag reaches whoever still shares the monitor object after the session has let go of it.
    session->eventMonitor->active = false;
    session->eventMonitor.reset();
    // Copied under the lock, because a close on another thread may empty the session's pointer
    // once it is released. It is not null, as registering a monitor makes sure of a deliverer.
    const auto deliverer = session->deliverer;
    lock.unlock();
    // A callback under way finishes before the caller may let its context go; from inside
    // a callback the drain is skipped, that callback being the one under way.
    deliverer->Drain();
    return S_OK;
}

}  // namespace zev::sim
