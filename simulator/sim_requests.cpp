// The requests of a session: those that wait for the sensor (identify, verify, locate, enroll
// capture, capture sample), those that complete at once (enroll begin, commit and discard,
// enumerate enrollments, delete a template), and the fingerprint touches that serve them or
// reach event monitors.
#include <algorithm>
#include <random>
#include <utility>

#include "simulator/sim_sample.h"
#include "simulator/sim_service.h"
#include "simulator/sim_service_detail.h"

namespace zev::sim {

using namespace detail;

// ---------------------------------------------------------------------------------------------
// Requests that wait for the sensor
// ---------------------------------------------------------------------------------------------

HRESULT Service::StartCapture(WINBIO_SESSION_HANDLE handle, const std::shared_ptr<Request>& request,
                              Lock& lock, std::shared_ptr<Session>& session) {
    // Shared front end of the requests that wait for the sensor. The caller holds the lock and has
    // filled in the request. All checks run before anything is queued, so a refused request never
    // reaches waiting_ or session->pending. The session goes back through the reference because a
    // caller may need it once the wait is over.
    HRESULT status = S_OK;
    session = sessions_.Find(handle, status);
    if (!session) {
        return status;
    }
    const bool withCallback = request->mode == Mode::Callback;
    // Callbacks belong to synchronous sessions. An asynchronous session reports through its own
    // completions, so a callback there is refused rather than ignored.
    if (withCallback && session->kind != Kind::Sync) {
        return WINBIO_E_INCORRECT_SESSION_TYPE;
    }
    if (!withCallback) {
        // Without a callback the session decides how the result travels: an asynchronous one gets
        // a posted completion, any other kind blocks the caller in the wait below.
        request->mode = session->kind == Kind::Async ? Mode::Completion : Mode::Blocking;
    }
    // session->pending holds a single request, so a second one has to be turned away here before
    // the assignment further down would overwrite the first.
    if (Busy(*session)) {
        return WINBIO_E_SESSION_BUSY;
    }
    // The delivery thread runs the session's callbacks. If it blocked in the wait below,
    // deliveries queued behind the current one would be stuck, so a callback may start further
    // callback requests but not blocking ones.
    if (session->deliverer && session->deliverer->OnDeliveryThread() &&
        request->mode == Mode::Blocking) {
        return WINBIO_E_DEADLOCK_DETECTED;
    }
    // The unit is settled when the request is queued; 0 means the session has no unit that can
    // capture.
    request->unit = CaptureUnit(*session, units_);
    if (request->unit == 0) {
        return WINBIO_E_INVALID_UNIT;
    }
    if (!CameraReady(request->unit)) {
        return WINBIO_E_DEVICE_FAILURE;
    }
    // The deliverer is made on the first callback request and stays with the session, so later
    // callbacks reuse it.
    if (withCallback && !session->deliverer) {
        session->deliverer = std::make_shared<Deliverer>();
    }
    // The request is recorded twice on purpose. Touch and HeldForFocus act on a waiting_ entry
    // only while session->pending is still the same request, so a stale entry is skipped.
    session->pending = request;
    waiting_.emplace_back(session, request);
    cv_.notify_all();
    // For callback and completion requests S_OK only means queued; the real status arrives with
    // the outcome.
    if (request->mode != Mode::Blocking) {
        return S_OK;
    }
    // The wait gives up the lock, which lets another thread serve the request. A request that is
    // done when the service stops still returns its own status; only an unfinished one becomes
    // WINBIO_E_CANCELED.
    cv_.wait(lock, [&] { return request->done || stopping_; });
    if (!request->done) {
        return WINBIO_E_CANCELED;
    }
    return request->outcome.status;
}

void Service::Serve(Session& session, Request& request, const Command& sample,
                    WINBIO_UNIT_ID unit) {
    // Works out the outcome first and delivers it only if this very request is still the session's
    // pending one; otherwise the outcome is dropped. The local copy of the pointer keeps the
    // request alive while Complete runs.
    Outcome outcome = Match(session, request, sample, unit);
    const auto pending = session.pending;
    if (pending && pending.get() == &request) {
        Complete(session, pending, std::move(outcome));
    }
}

Outcome Service::Match(Session& session, const Request& request, const Command& sample,
                       WINBIO_UNIT_ID unit) {
    Outcome outcome;
    // A sample that names no unit (0) is reported under the unit the session would capture with.
    outcome.unit = unit != 0 ? unit : CaptureUnit(session, units_);
    const bool malformed = sample.kind == CommandKind::MalformedSample;
    // Only a sample capture hands the sample out; the engine finds it unusable.
    const bool bad = sample.kind == CommandKind::BadSample ||
                     (malformed && request.operation != WINBIO_OPERATION_CAPTURE_SAMPLE);
    // Receives the reason when SessionDatabase returns null; that reason then becomes the status
    // of the outcome.
    HRESULT dbStatus = S_OK;
    switch (request.operation) {
        // Locating needs only the unit set above, so even a bad sample completes it with success.
        case WINBIO_OPERATION_LOCATE_SENSOR:
            break;
        case WINBIO_OPERATION_IDENTIFY: {
            if (bad) {
                outcome.status = WINBIO_E_BAD_CAPTURE;
                outcome.reject = sample.detail;
                break;
            }
            Database* db = SessionDatabase(session, dbStatus);
            if (db == nullptr) {
                outcome.status = dbStatus;
                break;
            }
            // Somebody the script knows but who has no template in this session's database is as
            // unknown as a stranger. On success the first enrolled subfactor is reported, since
            // the sample itself does not say which one was shown.
            const auto subFactors = db->SubFactors(sample.identity);
            if (sample.identity.kind == SimIdentity::Kind::Unknown || subFactors.empty()) {
                outcome.status = WINBIO_E_UNKNOWN_ID;
                break;
            }
            outcome.identity = ToWinBioIdentity(sample.identity);
            outcome.subFactor = subFactors.front();
            break;
        }
        case WINBIO_OPERATION_VERIFY: {
            if (bad) {
                outcome.status = WINBIO_E_BAD_CAPTURE;
                outcome.reject = sample.detail;
                break;
            }
            Database* db = SessionDatabase(session, dbStatus);
            if (db == nullptr) {
                outcome.status = dbStatus;
                break;
            }
            // A match needs both: the person shown is the one claimed, and that person has a
            // template for the requested subfactor. The right person with an unenrolled subfactor
            // gives match 0 and WINBIO_E_NO_MATCH.
            const auto claimed = ToSimIdentity(request.identity);
            outcome.match = claimed && *claimed == sample.identity &&
                                    db->Contains(sample.identity, request.subFactor)
                                ? 1
                                : 0;
            outcome.status = outcome.match != 0 ? S_OK : WINBIO_E_NO_MATCH;
            break;
        }
        case WINBIO_OPERATION_ENROLL_CAPTURE:
            // Attempts are counted before the quality check, so bad captures use up a sequence
            // number too. Good, bad, good moves the sequence on by three but the count of good
            // captures by two.
            outcome.sequence = ++session.enroll.attempts;
            if (bad) {
                outcome.status = WINBIO_E_BAD_CAPTURE;
                outcome.reject = sample.detail;
                break;
            }
            outcome.status = GoodEnrollCapture(session);
            break;
        case WINBIO_OPERATION_CAPTURE_SAMPLE:
            if (bad) {
                outcome.status = WINBIO_E_BAD_CAPTURE;
                outcome.reject = sample.detail;
                break;
            }
            // The capture succeeds even for a malformed sample; the flag set next travels with the
            // outcome, so the damage can be applied when the block is made.
            HandOutSample(outcome, request, ScriptedImage(sample.identity));
            outcome.malformed = malformed;
            break;
        default:
            break;
    }
    return outcome;
}

HRESULT Service::GoodEnrollCapture(Session& session) const {
    // Counts one usable capture and tells whether more are needed. With enrollCaptures_ at 3, the
    // first two return WINBIO_I_MORE_DATA and the third returns S_OK and sets complete, which
    // EnrollCommit insists on. Further good captures keep it complete.
    ++session.enroll.good;
    session.enroll.complete = session.enroll.good >= enrollCaptures_;
    return session.enroll.complete ? S_OK : WINBIO_I_MORE_DATA;
}

void Service::HandOutSample(Outcome& outcome, const Request& request, SampleImage image) {
    // The pixels move into a shared constant image, so copies of the outcome share one buffer.
    // Purpose and flags are copied along because NewSample is given the outcome, not the request.
    outcome.withSample = true;
    outcome.image = std::make_shared<const SampleImage>(std::move(image));
    outcome.purpose = request.purpose;
    outcome.flags = request.flags;
}

HRESULT Service::Identify(WINBIO_SESSION_HANDLE handle, WINBIO_UNIT_ID* unitId,
                          WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE* subFactor,
                          WINBIO_REJECT_DETAIL* rejectDetail, PWINBIO_IDENTIFY_CALLBACK callback,
                          PVOID context) {
    // The request is shared because with a callback it outlives this call, held by the session and
    // by waiting_.
    auto request = std::make_shared<Request>();
    request->operation = WINBIO_OPERATION_IDENTIFY;
    // Setting the mode here is what tells StartCapture that a callback is present; it picks one of
    // the other modes itself.
    if (callback != nullptr) {
        request->mode = Mode::Callback;
        request->identifyCallback = callback;
        request->context = context;
    }
    Lock lock(mutex_);
    std::shared_ptr<Session> session;
    const HRESULT status = StartCapture(handle, request, lock, session);
    // The results are written only when a blocking request was really served. A refused, queued or
    // cancelled one leaves the caller's variables alone, while a served one that failed fills them
    // too, so a bad capture still yields its reject detail.
    if (request->mode == Mode::Blocking && request->done) {
        const auto& outcome = request->outcome;
        StoreIf(unitId, outcome.unit);
        StoreIf(identity, outcome.identity);
        StoreIf(subFactor, outcome.subFactor);
        StoreIf(rejectDetail, outcome.reject);
    }
    return status;
}

HRESULT Service::Verify(WINBIO_SESSION_HANDLE handle, const WINBIO_IDENTITY* identity,
                        WINBIO_BIOMETRIC_SUBTYPE subFactor, WINBIO_UNIT_ID* unitId, BOOLEAN* match,
                        WINBIO_REJECT_DETAIL* rejectDetail, PWINBIO_VERIFY_CALLBACK callback,
                        PVOID context) {
    // These two checks need only the arguments, so they come before the lock and before any look
    // at the session. A null identity or one that does not convert is reported even if the handle
    // is invalid.
    if (identity == nullptr) {
        return E_POINTER;
    }
    if (!ToSimIdentity(*identity)) {
        return E_INVALIDARG;
    }
    auto request = std::make_shared<Request>();
    request->operation = WINBIO_OPERATION_VERIFY;
    // The identity is copied by value, because a request with a callback or completion may be
    // matched after the caller's variable is gone.
    request->identity = *identity;
    request->subFactor = subFactor;
    if (callback != nullptr) {
        request->mode = Mode::Callback;
        request->verifyCallback = callback;
        request->context = context;
    }
    Lock lock(mutex_);
    std::shared_ptr<Session> session;
    const HRESULT status = StartCapture(handle, request, lock, session);
    // A failed comparison also counts as done, so the caller gets match 0 together with
    // WINBIO_E_NO_MATCH.
    if (request->mode == Mode::Blocking && request->done) {
        const auto& outcome = request->outcome;
        StoreIf(unitId, outcome.unit);
        StoreIf(match, outcome.match);
        StoreIf(rejectDetail, outcome.reject);
    }
    return status;
}

HRESULT Service::LocateSensor(WINBIO_SESSION_HANDLE handle, WINBIO_UNIT_ID* unitId,
                              PWINBIO_LOCATE_SENSOR_CALLBACK callback, PVOID context) {
    // The request carries no identity or subfactor: whichever sample serves it, the answer is just
    // the unit.
    auto request = std::make_shared<Request>();
    request->operation = WINBIO_OPERATION_LOCATE_SENSOR;
    if (callback != nullptr) {
        request->mode = Mode::Callback;
        request->locateCallback = callback;
        request->context = context;
    }
    Lock lock(mutex_);
    std::shared_ptr<Session> session;
    const HRESULT status = StartCapture(handle, request, lock, session);
    if (request->mode == Mode::Blocking && request->done && unitId != nullptr) {
        *unitId = request->outcome.unit;
    }
    return status;
}

HRESULT Service::EnrollCapture(WINBIO_SESSION_HANDLE handle, WINBIO_REJECT_DETAIL* rejectDetail,
                               PWINBIO_ENROLL_CAPTURE_CALLBACK callback, PVOID context) {
    auto request = std::make_shared<Request>();
    request->operation = WINBIO_OPERATION_ENROLL_CAPTURE;
    if (callback != nullptr) {
        request->mode = Mode::Callback;
        request->enrollCallback = callback;
        request->context = context;
    }
    // The lock is taken once and held through to StartCapture, so the enrollment checked in the
    // inner block cannot be ended by another thread before the request is queued.
    Lock lock(mutex_);
    {
        HRESULT status = S_OK;
        auto session = sessions_.Find(handle, status);
        if (!session) {
            return status;
        }
        // Captures count towards the enrollment that EnrollBegin opened; without one there is no
        // state for Match to advance.
        if (!session->enroll.active) {
            return WINBIO_E_INVALID_OPERATION;
        }
    }
    std::shared_ptr<Session> session;
    const HRESULT status = StartCapture(handle, request, lock, session);
    // The reject detail is written for good captures as well, so a value left from an earlier bad
    // one does not linger.
    if (request->mode == Mode::Blocking && request->done && rejectDetail != nullptr) {
        *rejectDetail = request->outcome.reject;
    }
    return status;
}

HRESULT Service::CaptureSample(WINBIO_SESSION_HANDLE handle, WINBIO_BIR_PURPOSE purpose,
                               WINBIO_BIR_DATA_FLAGS flags, WINBIO_UNIT_ID* unitId,
                               PWINBIO_BIR* sample, SIZE_T* sampleSize,
                               WINBIO_REJECT_DETAIL* rejectDetail,
                               PWINBIO_CAPTURE_CALLBACK callback, PVOID context) {
    constexpr WINBIO_BIR_DATA_FLAGS kKnownFlags =
        WINBIO_DATA_FLAG_PRIVACY | WINBIO_DATA_FLAG_INTEGRITY | WINBIO_DATA_FLAG_SIGNED |
        WINBIO_DATA_FLAG_RAW | WINBIO_DATA_FLAG_INTERMEDIATE | WINBIO_DATA_FLAG_PROCESSED;
    // Any bit outside the known set survives the mask and refuses the call, even when valid flags
    // are set beside it.
    if ((flags & ~kKnownFlags) != 0) {
        return E_INVALIDARG;
    }
    // A raw sample is the sensor's data as it was read, whatever it is for; a processed one
    // needs the purpose it is processed for.
    if (purpose == WINBIO_NO_PURPOSE_AVAILABLE && (flags & WINBIO_DATA_FLAG_RAW) == 0) {
        return WINBIO_E_UNSUPPORTED_PURPOSE;
    }
    auto request = std::make_shared<Request>();
    request->operation = WINBIO_OPERATION_CAPTURE_SAMPLE;
    request->purpose = purpose;
    request->flags = flags;
    if (callback != nullptr) {
        request->mode = Mode::Callback;
        request->captureCallback = callback;
        request->context = context;
    }
    Lock lock(mutex_);
    {
        HRESULT status = S_OK;
        auto session = sessions_.Find(handle, status);
        if (!session) {
            return status;
        }
        // Only a blocking call hands the sample back through this pointer. With a callback or on
        // an asynchronous session the sample travels with the outcome, so null is allowed there.
        if (session->kind == Kind::Sync && callback == nullptr && sample == nullptr) {
            return E_POINTER;
        }
        if ((session->flags & WINBIO_FLAG_RAW) == 0) {
            return E_ACCESSDENIED;  // raw samples only for sessions opened with WINBIO_FLAG_RAW
        }
    }
    // Cleared before the capture starts, so a request that is refused, cancelled or rejected
    // leaves null rather than a stale pointer. The argument and access errors above return without
    // touching it.
    StoreIf(sample, nullptr);
    std::shared_ptr<Session> session;
    const HRESULT status = StartCapture(handle, request, lock, session);
    if (request->mode == Mode::Blocking && request->done) {
        const auto& outcome = request->outcome;
        StoreIf(unitId, outcome.unit);
        StoreIf(rejectDetail, outcome.reject);
        // The size starts at zero and is raised only after a sample has been allocated, so a bad
        // capture or a failed allocation reports zero bytes.
        StoreIf(sampleSize, SIZE_T{0});
        if (outcome.withSample && sample != nullptr) {
            // The block is allocated only now, and only if the caller has somewhere to put it. If
            // that fails, the capture is already used up and the caller has to ask for a new one.
            SIZE_T size = 0;
            *sample = NewSample(*session, outcome, size);
            if (*sample == nullptr) {
                return E_OUTOFMEMORY;
            }
            StoreIf(sampleSize, size);
        }
    }
    return status;
}

// ---------------------------------------------------------------------------------------------
// Requests that complete at once
// ---------------------------------------------------------------------------------------------

HRESULT Service::EnrollBegin(WINBIO_SESSION_HANDLE handle, WINBIO_BIOMETRIC_SUBTYPE subFactor,
                             WINBIO_UNIT_ID unitId) {
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto session = sessions_.Find(handle, status);
    if (!session) {
        return status;
    }
    if (Busy(*session)) {
        return WINBIO_E_SESSION_BUSY;
    }
    // Handle, busy, unit and subfactor errors are returned directly on both kinds of session and
    // post no completion.
    if (!SessionHasUnit(*session, units_, unitId)) {
        return WINBIO_E_INVALID_UNIT;
    }
    // A template is stored under one definite subfactor, so the wildcard cannot be enrolled.
    if (subFactor == WINBIO_SUBTYPE_ANY) {
        return WINBIO_E_INVALID_SUBFACTOR;
    }
    Outcome outcome;
    outcome.unit = unitId;
    outcome.subFactor = subFactor;
    // A second begin leaves the running enrollment as it is, with its counts and captures.
    if (session->enroll.active) {
        outcome.status = WINBIO_E_ENROLLMENT_IN_PROGRESS;
    } else {
        // The whole state is reset first so that no counts, completeness or faces from an earlier
        // enrollment leak into this one.
        session->enroll = {};
        session->enroll.active = true;
        session->enroll.subFactor = subFactor;
        session->enroll.unit = unitId;
    }
    // On an asynchronous session S_OK means the completion was posted; an enrollment already in
    // progress shows up as the status inside it.
    if (session->kind == Kind::Async) {
        PostCompletion(*session, WINBIO_OPERATION_ENROLL_BEGIN, outcome);
        return S_OK;
    }
    return outcome.status;
}

HRESULT Service::EnrollCommit(WINBIO_SESSION_HANDLE handle, WINBIO_IDENTITY* identity,
                              BOOLEAN* isNewTemplate) {
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto session = sessions_.Find(handle, status);
    if (!session) {
        return status;
    }
    if (Busy(*session)) {
        return WINBIO_E_SESSION_BUSY;
    }
    Outcome outcome;
    // Read now because a successful commit resets the enrollment state further down, and the
    // completion still has to name the unit.
    outcome.unit = session->enroll.unit;
    // Being active is not enough: GoodEnrollCapture must have seen the required number of good
    // captures.
    if (!session->enroll.active || !session->enroll.complete) {
        outcome.status = WINBIO_E_INVALID_OPERATION;
    } else {
        SimIdentity who = SelfIdentity();
        // Each commit to a private pool draws a fresh GUID, so two commits there do not end up
        // under the same identity. The account's SID is cleared so that it does not stay behind in
        // a GUID identity.
        if (session->pool == WINBIO_POOL_PRIVATE) {
            // Private pools name their templates by GUID rather than by account.
            std::random_device random;
            who.kind = SimIdentity::Kind::Guid;
            who.sid.clear();
            for (auto& byte : who.guid) {
                byte = static_cast<std::uint8_t>(random());
            }
            // These two lines stamp the bytes as a random (version 4) GUID. The high half of byte
            // 7 becomes 4, so 0xAB turns into 0x4B; the top two bits of byte 8 become 10, so 0xFF
            // turns into 0xBF.
            who.guid[7] = static_cast<std::uint8_t>((who.guid[7] & 0x0F) | 0x40);
            who.guid[8] = static_cast<std::uint8_t>((who.guid[8] & 0x3F) | 0x80);
        }
        // status still holds the result of the session lookup here; SessionDatabase replaces it
        // with the reason if there is no database.
        Database* db = SessionDatabase(*session, status);
        if (db == nullptr) {
            outcome.status = status;
        } else {
            bool isNew = false;
            // What the camera captured becomes the face template; scripted samples leave none.
            const auto& faces = session->enroll.faces;
            outcome.status =
                db->Add(TemplateRecord{who, session->enroll.subFactor,
                                       faces.empty() ? std::string() : EncodeTemplate({faces})},
                        isNew);
            outcome.identity = ToWinBioIdentity(who);
            outcome.isNew = isNew ? 1 : 0;
            // The enrollment ends only when the template was stored. After a failed add the
            // captures are kept, so the client can commit again or discard.
            if (outcome.status == S_OK) {
                session->enroll = {};
            }
        }
    }
    if (session->kind == Kind::Async) {
        PostCompletion(*session, WINBIO_OPERATION_ENROLL_COMMIT, outcome);
        return S_OK;
    }
    // Unlike the capture requests, a failed commit writes nothing to the caller's variables.
    if (outcome.status == S_OK) {
        StoreIf(identity, outcome.identity);
        StoreIf(isNewTemplate, outcome.isNew);
    }
    return outcome.status;
}

HRESULT Service::EnrollDiscard(WINBIO_SESSION_HANDLE handle) {
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto session = sessions_.Find(handle, status);
    if (!session) {
        return status;
    }
    if (Busy(*session)) {
        return WINBIO_E_SESSION_BUSY;
    }
    Outcome outcome;
    // Taken before the reset below, which would wipe the unit the completion reports.
    outcome.unit = session->enroll.unit;
    if (!session->enroll.active) {
        outcome.status = WINBIO_E_INVALID_OPERATION;
    }
    // The reset runs in either case; with no active enrollment it changes nothing of use and the
    // status still tells the caller so.
    session->enroll = {};
    if (session->kind == Kind::Async) {
        PostCompletion(*session, WINBIO_OPERATION_ENROLL_DISCARD, outcome);
        return S_OK;
    }
    return outcome.status;
}

HRESULT Service::EnumEnrollments(WINBIO_SESSION_HANDLE handle, WINBIO_UNIT_ID unitId,
                                 const WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE** array,
                                 SIZE_T* count) {
    if (identity == nullptr) {
        return E_POINTER;
    }
    // Both outputs are cleared before the session is looked up, so the later errors leave a null
    // array and a zero count.
    StoreIf(array, nullptr);
    StoreIf(count, SIZE_T{0});
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto session = sessions_.Find(handle, status);
    if (!session) {
        return status;
    }
    // A synchronous session has no other way to receive the list, while an asynchronous one can
    // rely on the completion and pass null.
    if (session->kind == Kind::Sync && array == nullptr) {
        return E_POINTER;
    }
    if (Busy(*session)) {
        return WINBIO_E_SESSION_BUSY;
    }
    if (!SessionHasUnit(*session, units_, unitId)) {
        return WINBIO_E_INVALID_UNIT;
    }
    // The conversion comes after the session checks here, so a bad handle is reported ahead of a
    // bad identity; DeleteTemplate checks in the opposite order.
    const auto who = ToSimIdentity(*identity);
    if (!who) {
        return E_INVALIDARG;
    }
    Outcome outcome;
    outcome.unit = unitId;
    outcome.identity = *identity;
    Database* db = SessionDatabase(*session, status);
    if (db == nullptr) {
        outcome.status = status;
    } else {
        // Nobody enrolled is not an error: the list stays empty, the status stays S_OK, and the
        // caller sees the null array and zero count set above.
        outcome.subFactors = db->SubFactors(*who);
    }
    // The array is also handed out at once on asynchronous sessions, where callers that
    // enumerate synchronously read it; the completion carries its own copy.
    if (outcome.status == S_OK && array != nullptr && !outcome.subFactors.empty()) {
        // A subtype is one byte, so the number of elements is also the number of bytes to
        // allocate.
        auto* out =
            static_cast<WINBIO_BIOMETRIC_SUBTYPE*>(memory_.Allocate(outcome.subFactors.size()));
        if (out == nullptr) {
            return E_OUTOFMEMORY;
        }
        std::copy(outcome.subFactors.begin(), outcome.subFactors.end(), out);
        *array = out;
        StoreIf(count, outcome.subFactors.size());
    }
    if (session->kind == Kind::Async) {
        PostCompletion(*session, WINBIO_OPERATION_ENUM_ENROLLMENTS, outcome);
        return S_OK;
    }
    return outcome.status;
}

HRESULT Service::DeleteTemplate(WINBIO_SESSION_HANDLE handle, WINBIO_UNIT_ID unitId,
                                const WINBIO_IDENTITY* identity,
                                WINBIO_BIOMETRIC_SUBTYPE subFactor) {
    // The identity is checked and converted before the lock is taken, so these errors come first
    // whatever the state of the session.
    if (identity == nullptr) {
        return E_POINTER;
    }
    const auto who = ToSimIdentity(*identity);
    if (!who) {
        return E_INVALIDARG;
    }
    Lock lock(mutex_);
    HRESULT status = S_OK;
    auto session = sessions_.Find(handle, status);
    if (!session) {
        return status;
    }
    if (Busy(*session)) {
        return WINBIO_E_SESSION_BUSY;
    }
    if (!SessionHasUnit(*session, units_, unitId)) {
        return WINBIO_E_INVALID_UNIT;
    }
    Outcome outcome;
    outcome.unit = unitId;
    outcome.identity = *identity;
    outcome.subFactor = subFactor;
    Database* db = SessionDatabase(*session, status);
    // A missing database gives its own reason; otherwise the result of Remove is passed on, either
    // returned or inside the completion.
    outcome.status = db == nullptr ? status : db->Remove(*who, subFactor);
    if (session->kind == Kind::Async) {
        PostCompletion(*session, WINBIO_OPERATION_DELETE_TEMPLATE, outcome);
        return S_OK;
    }
    return outcome.status;
}

// ---------------------------------------------------------------------------------------------
// Touches and event monitors
// ---------------------------------------------------------------------------------------------

void Service::Touch(const Command& touch) {
    // Offers the touch to waiting requests first, and tells event monitors only if none took it.
    // The unit is looked up again because touches are queued and units can go in between.
    const Unit* unit = units_.Find(touch.unitId);
    if (unit == nullptr || unit->factor != WINBIO_TYPE_FINGERPRINT) {
        return;  // the sensor went while the touch was queued
    }
    Command sample;
    // A nonzero reject detail is what makes a touch a bad one; it still serves a request, which
    // then fails with WINBIO_E_BAD_CAPTURE.
    sample.kind = touch.detail != 0 ? CommandKind::BadSample : CommandKind::Sample;
    sample.identity = touch.identity;
    sample.detail = touch.detail;
    // New requests join at the back, so the oldest eligible one gets the touch. Entries are
    // skipped if their session is gone, if the request is no longer pending, or if the session may
    // not capture now.
    for (const auto& [weak, request] : waiting_) {
        const auto session = weak.lock();
        if (session && session->pending == request && MayCapture(*session) &&
            SessionHasUnit(*session, units_, touch.unitId)) {
            // The loop variable refers into waiting_, so a copy is needed to keep the request
            // alive once its entry goes. Returning right after Serve also matters, as the loop's
            // iterators may no longer be valid.
            const auto claimed = request;  // Serve removes the entry
            Serve(*session, *claimed, sample, touch.unitId);
            return;
        }
    }
    // Unlike a request, an unclaimed touch is not used up: each monitoring session with this unit
    // gets its own event.
    for (const auto& [handle, session] : sessions_) {
        if (session->eventMonitor && SessionHasUnit(*session, units_, touch.unitId)) {
            PostEvent(*session, touch);
        }
    }
}

void Service::OfferUnclaimed(const Command& sample, WINBIO_UNIT_ID unit) {
    const Unit* found = units_.Find(unit);
    if (found == nullptr || found->factor != WINBIO_TYPE_FINGERPRINT) {
        return;  // no unit of this kind tells of unclaimed samples
    }
    Command touch;
    touch.kind = CommandKind::Touch;
    touch.unitId = unit;
    touch.identity = sample.identity;
    // PostEvent takes any nonzero detail for a failed capture, so the detail is passed on only for
    // a bad sample.
    touch.detail = sample.kind == CommandKind::BadSample ? sample.detail : 0;
    for (const auto& [handle, session] : sessions_) {
        if (session->eventMonitor && SessionHasUnit(*session, units_, unit)) {
            PostEvent(*session, touch);
        }
    }
}

std::size_t Service::HeldForFocus() const {
    // Counts the live requests that Touch would skip for lack of the focus. The tests are the same
    // as in Touch except that MayCapture is negated.
    std::size_t held = 0;
    for (const auto& [weak, request] : waiting_) {
        const auto session = weak.lock();
        held += session && session->pending == request && !MayCapture(*session) ? 1u : 0u;
    }
    return held;
}

HRESULT Service::AcquireFocus() {
    Lock lock(mutex_);
    if (!systemAccount_) {
        return E_ACCESSDENIED;
    }
    focusAcquired_ = true;
    // Unlocking before the notification lets the woken threads take the mutex at once instead of
    // blocking on it.
    lock.unlock();
    cv_.notify_all();  // requests held for the focus may take the next sample
    return S_OK;
}

HRESULT Service::ReleaseFocus() {
    Lock lock(mutex_);
    if (!systemAccount_) {
        return E_ACCESSDENIED;
    }
    // Nobody is notified, since giving up the focus lets no waiting request go ahead. Requests
    // already queued stay queued.
    focusAcquired_ = false;
    return S_OK;
}

void Service::PostEvent(Session& session, const Command& touch) {
    const auto monitor = session.eventMonitor;
    // A callback that lags must not make the service hoard events without end.
    if (monitor->backlog.load() >= kEventBacklog) {
        ++droppedEvents_;
        return;
    }
    // The event comes from memory_ rather than new because the client frees it through the API. If
    // the allocation fails, the event is skipped without counting as dropped.
    auto* event = static_cast<WINBIO_EVENT*>(memory_.Allocate(sizeof(WINBIO_EVENT)));
    if (event == nullptr) {
        return;
    }
    HRESULT status = S_OK;
    if (monitor->mask == WINBIO_EVENT_FP_UNCLAIMED_IDENTIFY) {
        event->Type = WINBIO_EVENT_FP_UNCLAIMED_IDENTIFY;
        auto& parameters = event->Parameters.UnclaimedIdentify;
        parameters.UnitId = touch.unitId;
        parameters.RejectDetail = touch.detail;
        // A failed capture skips the database. When the database is missing, SessionDatabase puts
        // the reason in status and the event is still posted, without an identity.
        if (touch.detail != 0) {
            status = WINBIO_E_BAD_CAPTURE;
        } else if (Database* db = SessionDatabase(session, status); db != nullptr) {
            const auto subFactors = db->SubFactors(touch.identity);
            if (touch.identity.kind == SimIdentity::Kind::Unknown || subFactors.empty()) {
                status = WINBIO_E_UNKNOWN_ID;
            } else {
                parameters.Identity = ToWinBioIdentity(touch.identity);
                parameters.SubFactor = subFactors.front();
            }
        }
    } else {
        // The framework tells of the touch without trying to identify the finger.
        event->Type = WINBIO_EVENT_FP_UNCLAIMED;
        event->Parameters.Unclaimed.UnitId = touch.unitId;
        event->Parameters.Unclaimed.RejectDetail = touch.detail;
    }
    // The event is the client's to free with WinBioFree once the callback has it.
    monitor->backlog.fetch_add(1);
    // The backlog is raised before posting because the delivery thread may run the lambda, and
    // lower the count again, before Post even returns.
    const bool posted = session.deliverer->Post([this, monitor, status, event] {
        // Checked at delivery rather than when posting, so an event still queued when its monitor
        // is switched off does not reach the callback.
        if (monitor->active) {
            monitor->callback(monitor->context, status, event);
        } else {
            // The client never sees this event, so the service has to free it itself.
            memory_.Release(event);
        }
        monitor->backlog.fetch_sub(1);
    });
    // A refused lambda never runs, so both of its duties are done here: lowering the count and
    // freeing the event.
    if (!posted) {
        monitor->backlog.fetch_sub(1);
        memory_.Release(event);
    }
}

}  // namespace zev::sim
