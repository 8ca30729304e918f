// The recording winbio.dll: each framework function forwarded to the real framework and
// written to the trace, with the same signature. Every export catches everything: no
// exception crosses into a C caller, and a failure to record never changes what the program
// gets.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <zevBiometrics/platform/environment.h>
#include <zevBiometrics/platform/files.h>
#include <zevBiometrics/platform/module_loader.h>
#include <zevBiometrics/platform/security.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Api.h>
#include "recorder/trace_args.h"
#include "recorder/trace_format.h"
#include "recorder/trace_values.h"
#include "recorder/trace_writer.h"
#include "zev_winbio_arguments.h"

#ifndef ZEV_RECORDER_EXPORT
#define ZEV_RECORDER_EXPORT
#endif

using namespace zev;  // NOLINT: the framework's names, as a C client spells them

extern "C" ZEV_RECORDER_EXPORT HRESULT ZEV_WINAPI WinBioFree(PVOID Address);

namespace {

using Clock = std::chrono::steady_clock;

// What a call returns when there is no framework to forward it to:
// HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND).
constexpr HRESULT kNoFramework = static_cast<HRESULT>(0x8007007Eu);

struct Recorder {
    platform::Module target;
    std::array<void*, kWinBioFunctionCount> real{};
    std::unique_ptr<trace::TraceWriter> writer;  // null: calls are forwarded unrecorded
    std::unique_ptr<trace::SidNames> sids;
    bool wholeSamples = false;
    Clock::time_point start = Clock::now();
    std::atomic<std::uint64_t> steps{0};
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> lastCall;

    [[nodiscard]] std::uint64_t Now() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    }
};

std::string TargetPath() {
    if (auto target = platform::EnvironmentValue("ZEVBIO_RECORD_TARGET");
        target && !target->empty()) {
        return *target;
    }
    if (auto root = platform::EnvironmentValue("SystemRoot"); root && !root->empty()) {
        return *root + "\\System32\\winbio.dll";
    }
    return {};
}

std::string ProgramStem() {
    const std::filesystem::path program = platform::PathFromUtf8(platform::ProgramFile());
    std::string stem = program.stem().string();
    return stem.empty() ? std::string("program") : stem;
}

// The trace file: ZEVBIO_RECORD as named (never an existing file), else <program>.winbio-trace
// (or <program>.N.winbio-trace when that is taken) beside the program, else in the user's
// temporary folder.
std::FILE* OpenTrace(std::string& aPath) {
    if (auto named = platform::EnvironmentValue("ZEVBIO_RECORD"); named && !named->empty()) {
        aPath = *named;
        return platform::CreateNewPrivateFile(aPath);
    }
    std::vector<std::string> folders{platform::ProgramFolder()};
    std::error_code ec;
    const auto temp = std::filesystem::temp_directory_path(ec);
    if (!ec) {
        folders.push_back(temp.string());
    }
    const std::string stem = ProgramStem();
    for (const std::string& folder : folders) {
        if (folder.empty()) {
            continue;
        }
        for (int n = 0; n < 100; ++n) {
            aPath = folder;
            aPath += platform::kPathSeparator;
            aPath += stem;
            if (n != 0) {
                aPath += "." + std::to_string(n);
            }
            aPath += ".winbio-trace";
            if (std::FILE* file = platform::CreateNewPrivateFile(aPath)) {
                return file;
            }
            if (platform::FileExists(aPath) == false &&
                !std::filesystem::is_symlink(platform::PathFromUtf8(aPath), ec)) {
                break;  // the folder cannot be written: the next one
            }
        }
    }
    return nullptr;
}

Recorder* Make() {
    static const char anchor = 0;
    // Completions of the real framework may come on its threads while the program unloads
    // this library: its code stays.
    platform::Module::PinModuleOf(&anchor);
    auto* recorder = new Recorder();
    const std::string path = TargetPath();
    if (!path.empty()) {
        recorder->target = platform::Module::Load(path);
    }
    if (!recorder->target.Loaded()) {
        std::fprintf(stderr,
                     "zevbio recorder: cannot load the framework '%s'%s%s; every call fails "
                     "with 0x8007007E\n",
                     path.c_str(), path.empty() ? " (set ZEVBIO_RECORD_TARGET)" : ": ",
                     path.empty() ? "" : platform::Module::LastError().c_str());
        return recorder;
    }
    for (std::size_t i = 0; i < kWinBioFunctionCount; ++i) {
        recorder->real[i] = recorder->target.Symbol(kWinBioFunctionNames[i]);
    }
    if (recorder->real[WinBioFunctionIndex(WinBioFunction::WinBioFree)] ==
        reinterpret_cast<void*>(&::WinBioFree)) {
        std::fprintf(stderr,
                     "zevbio recorder: '%s' is the recorder itself; every call fails with "
                     "0x8007007E\n",
                     path.c_str());
        recorder->real.fill(nullptr);
        return recorder;
    }
    std::string tracePath;
    std::FILE* file = OpenTrace(tracePath);
    if (file == nullptr) {
        std::fprintf(stderr,
                     "zevbio recorder: cannot create the trace '%s' (it must not exist yet); "
                     "calls are not recorded\n",
                     tracePath.c_str());
        return recorder;
    }
    recorder->sids = std::make_unique<trace::SidNames>(platform::CurrentUserSid());
    recorder->wholeSamples = platform::EnvironmentValue("ZEVBIO_RECORD_SAMPLES") == "1";
    recorder->writer = std::make_unique<trace::TraceWriter>(file, platform::ProgramFile());
    if (recorder->wholeSamples) {
        recorder->writer->Put(
            "note whole samples are kept (ZEVBIO_RECORD_SAMPLES=1): never "
            "commit this trace\n");
    }
    return recorder;
}

Recorder& Get() {
    static Recorder* recorder = Make();
    return *recorder;
}

// At the end of the process, what is buffered goes to the file, and a call made later (by a
// static object the program made before it loaded the recorder, which goes after this one)
// writes its own line.
const struct Closer {
    Closer() = default;
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    Closer(Closer&&) = delete;
    Closer& operator=(Closer&&) = delete;
    ~Closer() {
        try {
            Recorder& recorder = Get();
            if (!recorder.writer) {
                return;
            }
            // Under the loader lock the other threads are gone, the writer's perhaps holding
            // a lock: nothing may wait.
            if (platform::Module::LoadRunsUnderLoaderLock()) {
                recorder.writer->StopAbandoned();
            } else {
                recorder.writer->Stop();
            }
        } catch (...) {
            // nothing more can be written
        }
    }
} closer;

// The context that stands in for the program's in a callback of the framework.
struct Context {
    void* callback = nullptr;  // the program's
    void* context = nullptr;   // the program's
    const char* function = nullptr;
    std::uint64_t step = 0;
    std::uint64_t time = 0;
    std::uint64_t session = 0;
};

void Post(Recorder& aRecorder, const trace::Event& aEvent) {
    if (aRecorder.writer) {
        aRecorder.writer->Put(trace::Format(aEvent));
    }
}

trace::Event CallbackEvent(Recorder& aRecorder, const Context& aContext, HRESULT aStatus) {
    trace::Event event;
    event.kind = trace::Kind::Callback;
    event.step = aContext.step;
    event.time = aRecorder.Now();
    event.session = aContext.session;
    event.name = aContext.function;
    event.status = aStatus;
    event.took = event.time - aContext.time;
    return event;
}

void ZEV_WINAPI OnCompletion(PWINBIO_ASYNC_RESULT aResult) {
    auto* context = static_cast<Context*>(aResult->UserData);
    try {
        Recorder& recorder = Get();
        trace::Event event;
        event.kind = trace::Kind::Done;
        event.time = recorder.Now();
        event.session = aResult->SessionHandle;
        event.name = trace::OperationName(aResult->Operation);
        event.status = aResult->ApiStatus;
        event.step = context->step;
        std::uint64_t since = context->time;
        {
            const std::lock_guard lock(recorder.mutex);
            const auto found = recorder.lastCall.find(event.session);
            if (found != recorder.lastCall.end() && found->second.first > event.step) {
                event.step = found->second.first;
                since = found->second.second;
            }
        }
        event.took = event.time - since;
        if (recorder.sids) {
            trace::CompletionFields(*aResult, *recorder.sids, recorder.wholeSamples, event.fields);
        }
        Post(recorder, event);
    } catch (...) {
        // the completion still reaches the program
    }
    aResult->UserData = context->context;
    reinterpret_cast<PWINBIO_ASYNC_COMPLETION_CALLBACK>(context->callback)(aResult);
}

template <class... Fields>
void RecordCallback(Context* aContext, HRESULT aStatus, Fields&&... aFields) {
    try {
        Recorder& recorder = Get();
        trace::Event event = CallbackEvent(recorder, *aContext, aStatus);
        (event.fields.push_back(std::forward<Fields>(aFields)), ...);
        Post(recorder, event);
    } catch (...) {
        // the callback still reaches the program
    }
}

std::string IdentityOf(const WINBIO_IDENTITY* aIdentity) {
    Recorder& recorder = Get();
    return aIdentity == nullptr || !recorder.sids ? "null"
                                                  : trace::IdentityText(*aIdentity, *recorder.sids);
}

void ZEV_WINAPI OnVerify(PVOID aContext, HRESULT aStatus, WINBIO_UNIT_ID aUnit, BOOLEAN aMatch,
                         WINBIO_REJECT_DETAIL aReject) {
    std::unique_ptr<Context> context(static_cast<Context*>(aContext));
    RecordCallback(context.get(), aStatus, trace::Field{"unit", std::to_string(aUnit)},
                   trace::Field{"match", std::to_string(aMatch)},
                   trace::Field{"reject", std::to_string(aReject)});
    reinterpret_cast<PWINBIO_VERIFY_CALLBACK>(context->callback)(context->context, aStatus, aUnit,
                                                                 aMatch, aReject);
}

void ZEV_WINAPI OnIdentify(PVOID aContext, HRESULT aStatus, WINBIO_UNIT_ID aUnit,
                           WINBIO_IDENTITY* aIdentity, WINBIO_BIOMETRIC_SUBTYPE aSubFactor,
                           WINBIO_REJECT_DETAIL aReject) {
    std::unique_ptr<Context> context(static_cast<Context*>(aContext));
    RecordCallback(context.get(), aStatus, trace::Field{"unit", std::to_string(aUnit)},
                   trace::Field{"identity", IdentityOf(aIdentity)},
                   trace::Field{"subfactor", std::to_string(aSubFactor)},
                   trace::Field{"reject", std::to_string(aReject)});
    reinterpret_cast<PWINBIO_IDENTIFY_CALLBACK>(context->callback)(context->context, aStatus, aUnit,
                                                                   aIdentity, aSubFactor, aReject);
}

// A sensor's location and an enrollment's capture call back with one type (a unit id and a
// reject detail are both ULONG): the call says which the number is.
void ZEV_WINAPI OnLocateOrEnrollCapture(PVOID aContext, HRESULT aStatus, ULONG aNumber) {
    std::unique_ptr<Context> context(static_cast<Context*>(aContext));
    const bool capture = std::string_view(context->function) == "WinBioEnrollCaptureWithCallback";
    RecordCallback(context.get(), aStatus,
                   trace::Field{capture ? "reject" : "unit", std::to_string(aNumber)});
    reinterpret_cast<PWINBIO_LOCATE_SENSOR_CALLBACK>(context->callback)(context->context, aStatus,
                                                                        aNumber);
}

void ZEV_WINAPI OnCapture(PVOID aContext, HRESULT aStatus, WINBIO_UNIT_ID aUnit,
                          PWINBIO_BIR aSample, SIZE_T aSize, WINBIO_REJECT_DETAIL aReject) {
    std::unique_ptr<Context> context(static_cast<Context*>(aContext));
    RecordCallback(context.get(), aStatus, trace::Field{"unit", std::to_string(aUnit)},
                   trace::Field{"sample", trace::SampleText(aSample, aSize, Get().wholeSamples)},
                   trace::Field{"reject", std::to_string(aReject)});
    reinterpret_cast<PWINBIO_CAPTURE_CALLBACK>(context->callback)(context->context, aStatus, aUnit,
                                                                  aSample, aSize, aReject);
}

// An event monitor's callback runs for each event until the monitor ends: its context stays.
void ZEV_WINAPI OnEvent(PVOID aContext, HRESULT aStatus, PWINBIO_EVENT aEvent) {
    auto* context = static_cast<Context*>(aContext);
    if (aEvent == nullptr) {
        RecordCallback(context, aStatus, trace::Field{"event", "null"});
    } else if (aEvent->Type == WINBIO_EVENT_FP_UNCLAIMED) {
        RecordCallback(
            context, aStatus, trace::Field{"event", "unclaimed"},
            trace::Field{"unit", std::to_string(aEvent->Parameters.Unclaimed.UnitId)},
            trace::Field{"reject", std::to_string(aEvent->Parameters.Unclaimed.RejectDetail)});
    } else if (aEvent->Type == WINBIO_EVENT_FP_UNCLAIMED_IDENTIFY) {
        const auto& p = aEvent->Parameters.UnclaimedIdentify;
        RecordCallback(context, aStatus, trace::Field{"event", "unclaimed_identify"},
                       trace::Field{"unit", std::to_string(p.UnitId)},
                       trace::Field{"identity", IdentityOf(&p.Identity)},
                       trace::Field{"subfactor", std::to_string(p.SubFactor)},
                       trace::Field{"reject", std::to_string(p.RejectDetail)});
    } else {
        RecordCallback(context, aStatus, trace::Field{"event", std::to_string(aEvent->Type)});
    }
    reinterpret_cast<PWINBIO_EVENT_CALLBACK>(context->callback)(context->context, aStatus, aEvent);
}

template <class T>
constexpr T Wrapper() {
    if constexpr (std::is_same_v<T, PWINBIO_ASYNC_COMPLETION_CALLBACK>) {
        return &OnCompletion;
    } else if constexpr (std::is_same_v<T, PWINBIO_VERIFY_CALLBACK>) {
        return &OnVerify;
    } else if constexpr (std::is_same_v<T, PWINBIO_IDENTIFY_CALLBACK>) {
        return &OnIdentify;
    } else if constexpr (std::is_same_v<T, PWINBIO_LOCATE_SENSOR_CALLBACK>) {
        static_assert(std::is_same_v<T, PWINBIO_ENROLL_CAPTURE_CALLBACK>);
        return &OnLocateOrEnrollCapture;
    } else if constexpr (std::is_same_v<T, PWINBIO_CAPTURE_CALLBACK>) {
        return &OnCapture;
    } else {
        return &OnEvent;
    }
}

// A context that serves as long as the process may deliver to it: held, never freed.
void KeepForGood(std::unique_ptr<Context> aContext) {
    static std::mutex lock;
    static auto* kept = new std::vector<std::unique_ptr<Context>>;
    const std::lock_guard guard(lock);
    kept->push_back(std::move(aContext));
}

// The program's callback (and its context, the argument after it) replaced by ours. The
// context is ours until the callback has run (a one-time callback), or for good (a session's
// completions, an event monitor): a few bytes for each.
template <std::size_t I, class Tuple>
void Substitute(Tuple& aArgs, const Context& aCall, Context*& aOneTime) {
    using T = std::tuple_element_t<I, Tuple>;
    if constexpr (trace::kIsCallback<T> && I + 1 < std::tuple_size_v<Tuple>) {
        using Next = std::tuple_element_t<I + 1, Tuple>;
        static_assert(std::is_same_v<Next, PVOID>, "a callback's context follows it");
        T& callback = std::get<I>(aArgs);
        if (callback == nullptr) {
            return;
        }
        auto context = std::make_unique<Context>(aCall);
        context->callback = reinterpret_cast<void*>(callback);
        context->context = std::get<I + 1>(aArgs);
        callback = Wrapper<T>();
        std::get<I + 1>(aArgs) = context.get();
        if constexpr (!std::is_same_v<T, PWINBIO_ASYNC_COMPLETION_CALLBACK> &&
                      !std::is_same_v<T, PWINBIO_EVENT_CALLBACK>) {
            aOneTime = context.get();
            (void)context.release();
        } else {
            KeepForGood(std::move(context));
        }
    }
}

template <WinBioFunction F, class R, class... A>
R Forward(const char* aParameters, R(ZEV_WINAPI* /*signature*/)(A...), A... aArgs) {
    constexpr std::size_t index = WinBioFunctionIndex(F);
    const std::string_view function = kWinBioFunctionNames[index];
    Recorder& recorder = Get();
    auto* real = reinterpret_cast<R(ZEV_WINAPI*)(A...)>(recorder.real[index]);
    if (real == nullptr) {
        if constexpr (std::is_same_v<R, void>) {
            return;
        } else {
            return kNoFramework;
        }
    }
    if (!recorder.writer) {
        return real(aArgs...);
    }
    // Never destroyed: calls come until the process ends, after its static objects go.
    static const std::vector<std::string>& names =
        *new std::vector<std::string>(trace::ParameterNames(aParameters));
    using Tuple = std::tuple<A...>;
    Tuple args(aArgs...);
    Context call;
    call.function = kWinBioFunctionNames[index];
    call.step = ++recorder.steps;
    call.time = recorder.Now();
    call.session = trace::SessionOf(names, args, std::index_sequence_for<A...>{});
    if (call.session != 0) {
        const std::lock_guard lock(recorder.mutex);
        recorder.lastCall[call.session] = {call.step, call.time};
    }
    Context* oneTime = nullptr;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (Substitute<I>(args, call, oneTime), ...);
    }
    (std::index_sequence_for<A...>{});

    HRESULT status = S_OK;
    if constexpr (std::is_same_v<R, void>) {
        std::apply(real, args);
    } else {
        status = std::apply(real, args);
        if (status < 0 && oneTime != nullptr) {
            delete oneTime;  // no callback comes
        }
    }
    try {
        trace::Event event;
        event.kind = trace::Kind::Call;
        event.step = call.step;
        event.time = call.time;
        event.session = call.session;
        event.name = std::string(function);
        event.status = status;
        event.took = recorder.Now() - call.time;
        // The program's own arguments, not our stand-ins, so that what is shown is its call.
        const Tuple shown(aArgs...);
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (trace::Encode<I>(shown, names[I], *recorder.sids, recorder.wholeSamples, event.fields),
             ...);
        }
        (std::index_sequence_for<A...>{});
        recorder.writer->Put(trace::Format(event));
        if constexpr (F == WinBioFunction::WinBioAsyncOpenSession ||
                      F == WinBioFunction::WinBioAsyncOpenFramework) {
            constexpr std::size_t method = F == WinBioFunction::WinBioAsyncOpenSession ? 6 : 0;
            if (std::get<method>(shown) == WINBIO_ASYNC_NOTIFY_MESSAGE) {
                recorder.writer->Put("note step " + std::to_string(call.step) +
                                     ": a session notified by window messages; its "
                                     "completions cannot be recorded\n");
            }
        }
    } catch (...) {
        // what the program gets does not depend on the trace
    }
    if constexpr (!std::is_same_v<R, void>) {
        return status;
    }
}

}  // namespace

extern "C" {

#define ZEV_RECORDER_FORWARD(Return, Name, Parameters)                                    \
    ZEV_RECORDER_EXPORT Return ZEV_WINAPI Name Parameters {                               \
        try {                                                                             \
            return Forward<WinBioFunction::Name>(                                         \
                #Parameters, static_cast<T##Name>(nullptr) ZEV_WINBIO_COMMA_ARGS_##Name); \
        } catch (...) {                                                                   \
            return static_cast<Return>(E_FAIL);                                           \
        }                                                                                 \
    }
ZEV_WINBIO_FUNCTIONS(ZEV_RECORDER_FORWARD)
#undef ZEV_RECORDER_FORWARD

// Exports of the library behind the recorder that are not the framework's, passed on
// unrecorded: the simulated service's script commands, so that a program that scripts its
// sensor in process runs the same with the recorder in front.
ZEV_RECORDER_EXPORT HRESULT ZEV_WINAPI WinBioSimCommand(const char* Line) {
    using Fn = HRESULT(ZEV_WINAPI*)(const char*);
    Recorder& recorder = Get();
    auto* real = reinterpret_cast<Fn>(recorder.target.Symbol("WinBioSimCommand"));
    return real == nullptr ? E_NOTIMPL : real(Line);
}

ZEV_RECORDER_EXPORT HRESULT ZEV_WINAPI WinBioSimQuery(const char* Line, char* Reply,
                                                      SIZE_T ReplySize) {
    using Fn = HRESULT(ZEV_WINAPI*)(const char*, char*, SIZE_T);
    Recorder& recorder = Get();
    auto* real = reinterpret_cast<Fn>(recorder.target.Symbol("WinBioSimQuery"));
    return real == nullptr ? E_NOTIMPL : real(Line, Reply, ReplySize);
}

}  // extern "C"
