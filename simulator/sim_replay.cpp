#include "simulator/sim_replay.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include <zevBiometrics/platform/environment.h>
#include <zevBiometrics/platform/files.h>
#include <zevBiometrics/platform/security.h>

namespace zev::sim {

namespace {

template <class T>
T NumberField(const trace::Event& aEvent, std::string_view aName) {
    const std::string* text = aEvent.Get(aName);
    unsigned long long value = 0;
    if (text == nullptr ||
        std::from_chars(text->data(), text->data() + text->size(), value).ec != std::errc()) {
        return T{};
    }
    return static_cast<T>(value);
}

WINBIO_IDENTITY IdentityField(const trace::Event& aEvent) {
    WINBIO_IDENTITY identity{};
    if (const std::string* text = aEvent.Get("identity")) {
        (void)trace::IdentityFromText(*text, identity);
    }
    return identity;
}

// Microseconds scaled by the replay's speed.
std::chrono::steady_clock::duration Scaled(std::uint64_t aMicros, double aSpeed) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double, std::micro>(static_cast<double>(aMicros) * aSpeed));
}

constexpr std::size_t kAlign = 8;
std::size_t Aligned(std::size_t aSize) {
    return (aSize + kAlign - 1) / kAlign * kAlign;
}

// What a completion's block holds besides the result, read from its fields.
struct Blocks {
    std::vector<WINBIO_UNIT_SCHEMA> units;
    std::vector<WINBIO_PRESENCE> presences;
    std::vector<std::uint8_t> sample;
    std::vector<std::uint64_t> subFactors;
};

Blocks BlocksOf(const trace::Event& aEvent) {
    Blocks blocks;
    for (const trace::Field& field : aEvent.fields) {
        if (field.name == "unitschema") {
            WINBIO_UNIT_SCHEMA schema{};
            if (trace::UnitFromText(field.value, schema)) {
                blocks.units.push_back(schema);
            }
        } else if (field.name == "presence") {
            WINBIO_PRESENCE presence{};
            if (trace::PresenceFromText(field.value, presence)) {
                blocks.presences.push_back(presence);
            }
        } else if (field.name == "sample") {
            blocks.sample = trace::SampleBytes(field.value).value_or(std::vector<std::uint8_t>{});
        } else if (field.name == "subfactors") {
            blocks.subFactors =
                trace::NumberList(field.value).value_or(std::vector<std::uint64_t>{});
        }
    }
    return blocks;
}

// The operation's parameters; arrays and the sample go at aTail, inside the same block.
void FillParameters(const trace::Event& aEvent, std::uint32_t aOperation, const Blocks& aBlocks,
                    std::uint8_t* aTail, WINBIO_ASYNC_PARAMETERS& p) {
    switch (aOperation) {
        case WINBIO_OPERATION_VERIFY:
            p.Verify.Match = NumberField<BOOLEAN>(aEvent, "match");
            p.Verify.RejectDetail = NumberField<WINBIO_REJECT_DETAIL>(aEvent, "reject");
            break;
        case WINBIO_OPERATION_IDENTIFY:
            p.Identify.Identity = IdentityField(aEvent);
            p.Identify.SubFactor = NumberField<WINBIO_BIOMETRIC_SUBTYPE>(aEvent, "subfactor");
            p.Identify.RejectDetail = NumberField<WINBIO_REJECT_DETAIL>(aEvent, "reject");
            break;
        case WINBIO_OPERATION_ENROLL_BEGIN:
            p.EnrollBegin.SubFactor = NumberField<WINBIO_BIOMETRIC_SUBTYPE>(aEvent, "subfactor");
            break;
        case WINBIO_OPERATION_ENROLL_CAPTURE:
            p.EnrollCapture.RejectDetail = NumberField<WINBIO_REJECT_DETAIL>(aEvent, "reject");
            break;
        case WINBIO_OPERATION_ENROLL_COMMIT:
            p.EnrollCommit.Identity = IdentityField(aEvent);
            p.EnrollCommit.IsNewTemplate = NumberField<BOOLEAN>(aEvent, "new");
            break;
        case WINBIO_OPERATION_ENUM_ENROLLMENTS: {
            p.EnumEnrollments.Identity = IdentityField(aEvent);
            p.EnumEnrollments.SubFactorCount = aBlocks.subFactors.size();
            auto* array = reinterpret_cast<WINBIO_BIOMETRIC_SUBTYPE*>(aTail);
            for (std::size_t i = 0; i < aBlocks.subFactors.size(); ++i) {
                array[i] = static_cast<WINBIO_BIOMETRIC_SUBTYPE>(aBlocks.subFactors[i]);
            }
            p.EnumEnrollments.SubFactorArray = aBlocks.subFactors.empty() ? nullptr : array;
            break;
        }
        case WINBIO_OPERATION_CAPTURE_SAMPLE:
            if (!aBlocks.sample.empty()) {
                std::memcpy(aTail, aBlocks.sample.data(), aBlocks.sample.size());
                p.CaptureSample.Sample = reinterpret_cast<PWINBIO_BIR>(aTail);
                p.CaptureSample.SampleSize = aBlocks.sample.size();
            }
            p.CaptureSample.RejectDetail = NumberField<WINBIO_REJECT_DETAIL>(aEvent, "reject");
            break;
        case WINBIO_OPERATION_DELETE_TEMPLATE:
            p.DeleteTemplate.Identity = IdentityField(aEvent);
            p.DeleteTemplate.SubFactor = NumberField<WINBIO_BIOMETRIC_SUBTYPE>(aEvent, "subfactor");
            break;
        case WINBIO_OPERATION_ENUM_BIOMETRIC_UNITS:
            if (!aBlocks.units.empty()) {
                std::memcpy(aTail, aBlocks.units.data(),
                            aBlocks.units.size() * sizeof(WINBIO_UNIT_SCHEMA));
                p.EnumBiometricUnits.UnitSchemaArray = reinterpret_cast<WINBIO_UNIT_SCHEMA*>(aTail);
                p.EnumBiometricUnits.UnitCount = aBlocks.units.size();
            }
            break;
        case WINBIO_OPERATION_MONITOR_PRESENCE:
            p.MonitorPresence.ChangeType = NumberField<WINBIO_PRESENCE_CHANGE>(aEvent, "change");
            if (!aBlocks.presences.empty()) {
                std::memcpy(aTail, aBlocks.presences.data(),
                            aBlocks.presences.size() * sizeof(WINBIO_PRESENCE));
                p.MonitorPresence.PresenceArray = reinterpret_cast<WINBIO_PRESENCE*>(aTail);
                p.MonitorPresence.PresenceCount = aBlocks.presences.size();
            }
            break;
        default:
            break;
    }
}

}  // namespace

std::unique_ptr<Replay> Replay::Load(const std::string& aPath, std::string& aError) {
    std::FILE* file = platform::OpenFile(aPath, "rb");
    if (file == nullptr) {
        aError = "cannot open '" + aPath + "'";
        return nullptr;
    }
    std::string text;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, n);
        if (text.size() > (256u << 20)) {
            std::fclose(file);
            aError = "'" + aPath + "' is larger than 256 MiB";
            return nullptr;
        }
    }
    std::fclose(file);
    auto replay = FromText(text, aError);
    if (!replay) {
        aError = "'" + aPath + "': " + aError;
    }
    return replay;
}

std::unique_ptr<Replay> Replay::FromText(std::string_view aText, std::string& aError) {
    trace::Reading reading = trace::Read(aText);
    if (std::string refusal = trace::ReplayRefusal(reading); !refusal.empty()) {
        aError = std::move(refusal);
        return nullptr;
    }
    double speed = 1.0;
    if (auto text = platform::EnvironmentValue("ZEVBIO_SIM_REPLAY_SPEED"); text && !text->empty()) {
        try {
            std::size_t used = 0;
            speed = std::stod(*text, &used);
            if (used != text->size() || !(speed >= 0.0) || speed > 1000.0) {
                throw std::invalid_argument("speed");
            }
        } catch (...) {
            aError = "ZEVBIO_SIM_REPLAY_SPEED must be a number from 0 to 1000";
            return nullptr;
        }
    }
    return std::unique_ptr<Replay>(new Replay(std::move(reading), speed));
}

Replay::Replay(trace::Reading aReading, double aSpeed)
    : reading_(std::move(aReading)), speed_(aSpeed), sids_(platform::CurrentUserSid()) {
    std::vector<const trace::Event*> calls;
    for (const trace::Event& event : reading_.events) {
        if (event.kind == trace::Kind::Call) {
            calls.push_back(&event);
        } else if (event.kind == trace::Kind::Done || event.kind == trace::Kind::Callback) {
            after_[event.step].push_back(&event);
            ++undelivered_;
        }
    }
    std::sort(calls.begin(), calls.end(),
              [](const trace::Event* a, const trace::Event* b) { return a->step < b->step; });
    // Not steps: WinBioFree (the program frees whenever it likes), and a call on a session
    // already closed that the framework refused with E_HANDLE (a second close, which depends
    // on the program's timing); such a call is answered E_HANDLE whenever it comes. Their
    // completions go with the session's step before them.
    std::set<std::uint64_t> closed;
    const trace::Event* previous = nullptr;
    std::map<std::uint64_t, const trace::Event*> lastOf;  // by session
    for (const trace::Event* call : calls) {
        const bool step = call->name != "WinBioFree" &&
                          !(closed.count(call->session) != 0 && call->status == E_HANDLE);
        if (step) {
            calls_[call->session].push_back(call);
            lastOf[call->session] = call;
            previous = call;
            if ((call->name == "WinBioCloseSession" || call->name == "WinBioCloseFramework") &&
                call->status == S_OK) {
                closed.insert(call->session);
            }
            continue;
        }
        auto found = after_.find(call->step);
        if (found == after_.end()) {
            continue;
        }
        std::vector<const trace::Event*> moved = std::move(found->second);
        after_.erase(found);
        for (const trace::Event* done : moved) {
            const auto last = lastOf.find(done->session);
            const trace::Event* cause = last != lastOf.end() ? last->second : previous;
            if (cause != nullptr) {
                after_[cause->step].push_back(done);
            } else {
                --undelivered_;
            }
        }
    }
    closedSessions_ = std::move(closed);
    for (const auto& [session, queue] : calls_) {
        unanswered_ += queue.size();
        lastStep_ = std::max(lastStep_, queue.empty() ? 0 : queue.back()->step);
    }
    closedAnswer_.kind = trace::Kind::Call;
    closedAnswer_.status = E_HANDLE;
    thread_ = std::thread([this] { Run(); });
}

Replay::~Replay() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void Replay::Diverge(std::uint64_t aStep, std::uint64_t aSession, const std::string& aWhat) {
    if (diverged_) {
        return;
    }
    diverged_ = aStep;
    std::fprintf(stderr, "replay: step %llu (session %llu): %s\n",
                 static_cast<unsigned long long>(aStep), static_cast<unsigned long long>(aSession),
                 aWhat.c_str());
    for (auto& [session, queue] : pending_) {
        queue.clear();
    }
    cv_.notify_all();
}

const trace::Event* Replay::Take(std::string_view aFunction, std::uint64_t aSession,
                                 const std::vector<trace::Field>& aArguments) {
    const std::lock_guard lock(mutex_);
    if (diverged_) {
        return nullptr;
    }
    auto& queue = calls_[aSession];
    if (queue.empty()) {
        if (aSession != 0 && closedSessions_.count(aSession) != 0) {
            closedAnswer_.name = std::string(aFunction);
            return &closedAnswer_;  // a handle the trace has closed: E_HANDLE, not a step
        }
        Diverge(lastStep_ + 1, aSession, "expected nothing more, got " + std::string(aFunction));
        return nullptr;
    }
    const trace::Event* call = queue.front();
    if (call->name != aFunction) {
        Diverge(call->step, aSession, "expected " + call->name + ", got " + std::string(aFunction));
        return nullptr;
    }
    for (const trace::Field& argument : aArguments) {
        const std::string* recorded = call->Get(argument.name);
        if (recorded != nullptr && *recorded != argument.value) {
            Diverge(call->step, aSession,
                    call->name + "'s " + argument.name + ": expected " + *recorded + ", got " +
                        argument.value);
            return nullptr;
        }
    }
    queue.pop_front();
    --unanswered_;
    return call;
}

void Replay::Answered(const trace::Event& aCall) {
    const auto now = std::chrono::steady_clock::now();
    {
        const std::lock_guard lock(mutex_);
        if (auto found = after_.find(aCall.step); found != after_.end()) {
            for (const trace::Event* event : found->second) {
                pending_[event->session].push_back({event, now + Scaled(event->took, speed_)});
            }
            after_.erase(found);
        }
    }
    cv_.notify_all();
    if (speed_ > 0.0 && aCall.took > 0) {
        std::this_thread::sleep_for(Scaled(aCall.took, speed_));
    }
}

void Replay::SetCompletionTarget(std::uint64_t aSession,
                                 PWINBIO_ASYNC_COMPLETION_CALLBACK aCallback, void* aUserData) {
    const std::lock_guard lock(mutex_);
    completionTargets_[aSession] = {reinterpret_cast<void*>(aCallback), aUserData};
}

void Replay::SetCallbackTarget(std::uint64_t aStep, void* aCallback, void* aContext) {
    const std::lock_guard lock(mutex_);
    callbackTargets_[aStep] = {aCallback, aContext};
}

void Replay::SetEventTarget(std::uint64_t aSession, PWINBIO_EVENT_CALLBACK aCallback,
                            void* aContext) {
    const std::lock_guard lock(mutex_);
    eventTargets_[aSession] = {reinterpret_cast<void*>(aCallback), aContext};
}

void Replay::WaitSession(std::uint64_t aSession) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] {
        const auto found = pending_.find(aSession);
        return diverged_ || stop_ ||
               ((found == pending_.end() || found->second.empty()) && delivering_ == 0);
    });
}

void Replay::Drain(std::chrono::milliseconds aLimit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, aLimit, [&] {
        if (diverged_ || stop_ || delivering_ != 0) {
            return diverged_.has_value() || stop_;
        }
        return std::all_of(pending_.begin(), pending_.end(),
                           [](const auto& entry) { return entry.second.empty(); });
    });
}

void Replay::Run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        // The earliest head of a session's queue: each session's completions stay in order.
        std::deque<Pending>* next = nullptr;
        for (auto& [session, queue] : pending_) {
            if (!queue.empty() && (next == nullptr || queue.front().due < next->front().due)) {
                next = &queue;
            }
        }
        if (next == nullptr) {
            cv_.wait(lock);
            continue;
        }
        if (next->front().due > std::chrono::steady_clock::now()) {
            cv_.wait_until(lock, next->front().due);
            continue;
        }
        const trace::Event* event = next->front().event;
        next->pop_front();
        ++delivering_;
        --undelivered_;  // handed over: a routine that asks for STATS sees it delivered
        lock.unlock();
        try {
            Deliver(*event);
        } catch (...) {
            // a completion that cannot be made is not delivered
        }
        lock.lock();
        --delivering_;
        cv_.notify_all();
    }
}

void Replay::DeliverCallback(const trace::Event& aEvent, void* aCallback, void* aContext) {
    const HRESULT status = aEvent.status;
    const auto unit = NumberField<WINBIO_UNIT_ID>(aEvent, "unit");
    const auto reject = NumberField<WINBIO_REJECT_DETAIL>(aEvent, "reject");
    const std::string& f = aEvent.name;
    if (f == "WinBioVerifyWithCallback") {
        reinterpret_cast<PWINBIO_VERIFY_CALLBACK>(aCallback)(
            aContext, status, unit, NumberField<BOOLEAN>(aEvent, "match"), reject);
    } else if (f == "WinBioIdentifyWithCallback") {
        WINBIO_IDENTITY identity = IdentityField(aEvent);
        reinterpret_cast<PWINBIO_IDENTIFY_CALLBACK>(aCallback)(
            aContext, status, unit, &identity,
            NumberField<WINBIO_BIOMETRIC_SUBTYPE>(aEvent, "subfactor"), reject);
    } else if (f == "WinBioLocateSensorWithCallback") {
        reinterpret_cast<PWINBIO_LOCATE_SENSOR_CALLBACK>(aCallback)(aContext, status, unit);
    } else if (f == "WinBioEnrollCaptureWithCallback") {
        reinterpret_cast<PWINBIO_ENROLL_CAPTURE_CALLBACK>(aCallback)(aContext, status, reject);
    } else if (f == "WinBioCaptureSampleWithCallback") {
        PWINBIO_BIR sample = nullptr;
        SIZE_T size = 0;
        if (const std::string* text = aEvent.Get("sample")) {
            if (auto bytes = trace::SampleBytes(*text); bytes && !bytes->empty()) {
                sample = static_cast<PWINBIO_BIR>(Allocate(bytes->size()));
                if (sample != nullptr) {
                    std::memcpy(sample, bytes->data(), bytes->size());
                    size = bytes->size();
                }
            }
        }
        reinterpret_cast<PWINBIO_CAPTURE_CALLBACK>(aCallback)(aContext, status, unit, sample, size,
                                                              reject);
    } else if (f == "WinBioRegisterEventMonitor") {
        auto* event = static_cast<PWINBIO_EVENT>(Allocate(sizeof(WINBIO_EVENT)));
        if (event == nullptr) {
            return;
        }
        const std::string* kind = aEvent.Get("event");
        if (kind != nullptr && *kind == "unclaimed") {
            event->Type = WINBIO_EVENT_FP_UNCLAIMED;
            event->Parameters.Unclaimed.UnitId = unit;
            event->Parameters.Unclaimed.RejectDetail = reject;
        } else if (kind != nullptr && *kind == "unclaimed_identify") {
            event->Type = WINBIO_EVENT_FP_UNCLAIMED_IDENTIFY;
            event->Parameters.UnclaimedIdentify.UnitId = unit;
            event->Parameters.UnclaimedIdentify.Identity = IdentityField(aEvent);
            event->Parameters.UnclaimedIdentify.SubFactor =
                NumberField<WINBIO_BIOMETRIC_SUBTYPE>(aEvent, "subfactor");
            event->Parameters.UnclaimedIdentify.RejectDetail = reject;
        } else {
            event->Type = NumberField<WINBIO_EVENT_TYPE>(aEvent, "event");
        }
        reinterpret_cast<PWINBIO_EVENT_CALLBACK>(aCallback)(aContext, status, event);
    }
}

void Replay::Deliver(const trace::Event& aEvent) {
    Target target;
    {
        const std::lock_guard lock(mutex_);
        if (aEvent.kind == trace::Kind::Done) {
            target = completionTargets_[aEvent.session];
        } else if (aEvent.name == "WinBioRegisterEventMonitor") {
            target = eventTargets_[aEvent.session];
        } else {
            target = callbackTargets_[aEvent.step];
        }
    }
    if (target.callback == nullptr) {
        return;
    }
    if (aEvent.kind == trace::Kind::Callback) {
        DeliverCallback(aEvent, target.callback, target.context);
        return;
    }
    const HRESULT status = aEvent.status;
    const auto unit = NumberField<WINBIO_UNIT_ID>(aEvent, "unit");
    // A completion: one block holding the result and everything it points to.
    const std::uint32_t operation = trace::OperationFromName(aEvent.name).value_or(0);
    const Blocks blocks = BlocksOf(aEvent);
    const std::size_t head = Aligned(sizeof(WINBIO_ASYNC_RESULT));
    const std::size_t extra = Aligned(blocks.units.size() * sizeof(WINBIO_UNIT_SCHEMA)) +
                              Aligned(blocks.presences.size() * sizeof(WINBIO_PRESENCE)) +
                              Aligned(blocks.sample.size()) + Aligned(blocks.subFactors.size());
    auto* block = static_cast<std::uint8_t*>(Allocate(head + extra));
    if (block == nullptr) {
        return;
    }
    auto* result = reinterpret_cast<PWINBIO_ASYNC_RESULT>(block);
    std::uint8_t* tail = block + head;
    result->SessionHandle = static_cast<WINBIO_SESSION_HANDLE>(aEvent.session);
    result->Operation = operation;
    result->SequenceNumber = NumberField<ULONGLONG>(aEvent, "seq");
    result->ApiStatus = status;
    result->UnitId = unit;
    result->UserData = target.context;
    FillParameters(aEvent, operation, blocks, tail, result->Parameters);
    reinterpret_cast<PWINBIO_ASYNC_COMPLETION_CALLBACK>(target.callback)(result);
}

std::string Replay::StatsText() const {
    const std::lock_guard lock(mutex_);
    if (diverged_) {
        return " replay=diverged step=" + std::to_string(*diverged_);
    }
    if (unanswered_ == 0 && undelivered_ == 0) {
        return " replay=complete";
    }
    std::uint64_t next = 0;
    for (const auto& [session, calls] : calls_) {
        if (!calls.empty() && (next == 0 || calls.front()->step < next)) {
            next = calls.front()->step;
        }
    }
    // Every call answered, a completion still to come: the last step.
    return " replay=running step=" + std::to_string(next == 0 ? lastStep_ : next);
}

namespace {

std::mutex gReplayMutex;
std::atomic<Replay*> gReplay{nullptr};
std::atomic<bool> gRefused{false};
// Replays that were replaced stay until the process ends: a call may still be inside one.
std::vector<std::unique_ptr<Replay>>& Replays() {
    static auto* replays = new std::vector<std::unique_ptr<Replay>>();
    return *replays;
}

void StartFromEnvironment() {
    static std::once_flag once;
    std::call_once(once, [] {
        const auto path = platform::EnvironmentValue("ZEVBIO_SIM_REPLAY");
        if (!path || path->empty()) {
            return;
        }
        if (std::string error = StartReplay(*path); !error.empty()) {
            gRefused = true;
            std::fprintf(stderr, "replay: %s; nothing is replayed (every call fails with 0x%08X)\n",
                         error.c_str(), static_cast<unsigned>(kReplayMismatch));
        }
    });
}

// A program that ends before its trace is played to the end says so, since nothing else would.
const struct ExitCheck {
    ExitCheck() = default;
    ExitCheck(const ExitCheck&) = delete;
    ExitCheck& operator=(const ExitCheck&) = delete;
    ExitCheck(ExitCheck&&) = delete;
    ExitCheck& operator=(ExitCheck&&) = delete;
    ~ExitCheck() {
        Replay* replay = gReplay.load();
        if (replay == nullptr) {
            return;
        }
        replay->Drain(std::chrono::seconds(5));
        const std::string state = replay->StatsText();
        if (state.find("running") != std::string::npos) {
            std::fprintf(stderr, "replay: the program ended before the trace did (%s)\n",
                         state.c_str() + 1);
        }
    }
} exitCheck;

}  // namespace

std::string StartReplay(const std::string& aPath) {
    std::string error;
    auto replay = Replay::Load(aPath, error);
    if (!replay) {
        return error;
    }
    const std::lock_guard lock(gReplayMutex);
    gReplay = replay.get();
    gRefused = false;
    Replays().push_back(std::move(replay));
    return {};
}

Replay* ActiveReplay() {
    StartFromEnvironment();
    return gReplay.load();
}

bool ReplayRefused() {
    StartFromEnvironment();
    return gRefused.load();
}

std::string ReplayStatsText() {
    if (ReplayRefused()) {
        return " replay=refused";
    }
    Replay* replay = ActiveReplay();
    return replay == nullptr ? std::string() : replay->StatsText();
}

MemoryStats ReplayMemoryStats() {
    Replay* replay = ActiveReplay();
    return replay == nullptr ? MemoryStats{} : replay->Memory();
}

}  // namespace zev::sim
