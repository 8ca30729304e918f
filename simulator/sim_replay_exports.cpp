// The framework's exports of the simulated winbio.dll: while a trace is replayed each call is
// answered from it; otherwise it goes to the service (sim_exports.cpp, whose definitions are
// named SimServed_<Name>). Generated from the one list of functions.
#include <charconv>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "recorder/trace_args.h"
#include "simulator/sim_replay.h"
#include "winbio/zevBiometrics_WinBio_Api.h"
#include "zev_winbio_arguments.h"

#ifndef ZEV_SIM_EXPORT
#define ZEV_SIM_EXPORT
#endif

using namespace zev;  // NOLINT: the framework's names, as a C client spells them

extern "C" {
#define ZEV_SIM_SERVED(Return, Name, Parameters) Return ZEV_WINAPI SimServed_##Name Parameters;
ZEV_WINBIO_FUNCTIONS(ZEV_SIM_SERVED)
#undef ZEV_SIM_SERVED
}

namespace {

using sim::Replay;

template <class T>
bool ParseScalar(const std::string& aText, T& aOut) {
    if constexpr (std::is_enum_v<T>) {
        std::underlying_type_t<T> value{};
        if (!ParseScalar(aText, value)) {
            return false;
        }
        aOut = static_cast<T>(value);
        return true;
    } else {
        using Wide = std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>;
        Wide value = 0;
        const auto [end, error] = std::from_chars(aText.data(), aText.data() + aText.size(), value);
        if (error != std::errc() || end != aText.data() + aText.size()) {
            return false;
        }
        aOut = static_cast<T>(value);
        return true;
    }
}

template <std::size_t I, class Tuple>
void SetCountAfter(Tuple& aArgs, std::size_t aCount) {
    if constexpr (I + 1 < std::tuple_size_v<Tuple>) {
        if constexpr (std::is_same_v<std::tuple_element_t<I + 1, Tuple>, SIZE_T*>) {
            if (SIZE_T* count = std::get<I + 1>(aArgs)) {
                *count = aCount;
            }
        }
    }
}

template <class T>
T* AllocateArray(Replay& aReplay, std::size_t aCount) {
    return aCount == 0 ? nullptr : static_cast<T*>(aReplay.Allocate(aCount * sizeof(T)));
}

// Writes what the recorded call wrote through argument I: values first (aArrays false),
// then blocks (aArrays true), whose counts they set.
template <std::size_t I, class Tuple>
void Decode(Replay& aReplay, std::string_view aFunction, const trace::Event& aCall,
            const std::string& aName, Tuple& aArgs, bool aArrays) {
    using T = std::tuple_element_t<I, Tuple>;
    if constexpr (std::is_pointer_v<T> && !trace::kIsCallback<T> && !std::is_same_v<T, PVOID>) {
        T value = std::get<I>(aArgs);
        if (value == nullptr || trace::IsInputPointer(aFunction, aName)) {
            return;
        }
        const std::string* text = aCall.Get(aName);
        using P = std::remove_pointer_t<T>;
        if constexpr (std::is_same_v<P, WINBIO_IDENTITY>) {
            if (!aArrays && text != nullptr) {
                (void)trace::IdentityFromText(*text, *value);
            }
        } else if constexpr (std::is_arithmetic_v<P> || std::is_enum_v<P>) {
            if (!aArrays && text != nullptr &&
                (!std::is_same_v<T, PUCHAR> || aName == "SubFactor")) {
                (void)ParseScalar(*text, *value);
            }
        } else if constexpr (std::is_same_v<T, WINBIO_UNIT_SCHEMA**>) {
            if (aArrays) {
                std::vector<WINBIO_UNIT_SCHEMA> units;
                for (const trace::Field& field : aCall.fields) {
                    WINBIO_UNIT_SCHEMA unit{};
                    if (field.name == aName && trace::UnitFromText(field.value, unit)) {
                        units.push_back(unit);
                    }
                }
                *value = AllocateArray<WINBIO_UNIT_SCHEMA>(aReplay, units.size());
                if (*value != nullptr) {
                    std::memcpy(*value, units.data(), units.size() * sizeof(WINBIO_UNIT_SCHEMA));
                }
                SetCountAfter<I>(aArgs, *value == nullptr ? 0 : units.size());
            }
        } else if constexpr (std::is_same_v<T, WINBIO_BIOMETRIC_SUBTYPE**>) {
            if (aArrays) {
                const auto list = text == nullptr ? std::nullopt : trace::NumberList(*text);
                const std::size_t n = list ? list->size() : 0;
                *value = AllocateArray<WINBIO_BIOMETRIC_SUBTYPE>(aReplay, n);
                for (std::size_t i = 0; *value != nullptr && i < n; ++i) {
                    (*value)[i] = static_cast<WINBIO_BIOMETRIC_SUBTYPE>((*list)[i]);
                }
                SetCountAfter<I>(aArgs, *value == nullptr ? 0 : n);
            }
        } else if constexpr (std::is_same_v<T, PWINBIO_BIR*>) {
            if (aArrays) {
                const auto bytes = text == nullptr ? std::nullopt : trace::SampleBytes(*text);
                *value = bytes ? AllocateArray<WINBIO_BIR>(aReplay, 0) : nullptr;
                std::size_t size = 0;
                if (bytes && !bytes->empty()) {
                    auto* block = static_cast<std::uint8_t*>(aReplay.Allocate(bytes->size()));
                    if (block != nullptr) {
                        std::memcpy(block, bytes->data(), bytes->size());
                        *value = reinterpret_cast<PWINBIO_BIR>(block);
                        size = bytes->size();
                    }
                }
                SetCountAfter<I>(aArgs, size);
            }
        } else if constexpr (std::is_same_v<T, PVOID*>) {
            if (aArrays) {
                std::size_t size = 0;
                *value = nullptr;
                if (text != nullptr && *text != "null" && text->size() % 2 == 0) {
                    auto* block = static_cast<std::uint8_t*>(aReplay.Allocate(text->size() / 2));
                    for (std::size_t i = 0; block != nullptr && i < text->size() / 2; ++i) {
                        unsigned byte = 0;
                        std::from_chars(text->data() + 2 * i, text->data() + 2 * i + 2, byte, 16);
                        block[i] = static_cast<std::uint8_t>(byte);
                    }
                    *value = block;
                    size = block == nullptr ? 0 : text->size() / 2;
                }
                SetCountAfter<I>(aArgs, size);
            }
        } else if constexpr (std::is_pointer_v<P>) {
            // Service provider and storage schemas are not kept: none is handed out.
            if (aArrays) {
                *value = nullptr;
                SetCountAfter<I>(aArgs, 0);
            }
        }
    }
}

// Where the replay sends what follows the call: a session's completions, a callback form's
// callback, an event monitor's events.
template <WinBioFunction F, std::size_t I, class Tuple>
void Targets(Replay& aReplay, const trace::Event& aCall, std::uint64_t aSession,
             const Tuple& aArgs) {
    using T = std::tuple_element_t<I, Tuple>;
    if constexpr (trace::kIsCallback<T> && I + 1 < std::tuple_size_v<Tuple>) {
        void* callback = reinterpret_cast<void*>(std::get<I>(aArgs));
        void* context = std::get<I + 1>(aArgs);
        if constexpr (std::is_same_v<T, PWINBIO_ASYNC_COMPLETION_CALLBACK>) {
            const std::string* handle =
                aCall.Get(F == WinBioFunction::WinBioAsyncOpenFramework ? "FrameworkHandle"
                                                                        : "SessionHandle");
            std::uint64_t opened = 0;
            if (handle != nullptr && ParseScalar(*handle, opened)) {
                aReplay.SetCompletionTarget(opened, std::get<I>(aArgs), context);
            }
        } else if constexpr (std::is_same_v<T, PWINBIO_EVENT_CALLBACK>) {
            aReplay.SetEventTarget(aSession, std::get<I>(aArgs), context);
        } else {
            aReplay.SetCallbackTarget(aCall.step, callback, context);
        }
    }
}

template <WinBioFunction F, class R, class... A>
R Replayed(Replay& aReplay, const char* aParameters, R(ZEV_WINAPI* /*signature*/)(A...),
           A... aArgs) {
    const std::string_view function = kWinBioFunctionNames[WinBioFunctionIndex(F)];
    // Never destroyed: calls come until the process ends, after its static objects go.
    static const std::vector<std::string>& names =
        *new std::vector<std::string>(trace::ParameterNames(aParameters));
    using Tuple = std::tuple<A...>;
    Tuple args(aArgs...);
    if constexpr (F == WinBioFunction::WinBioFree) {
        // Not a step: the program frees what the replay handed out, whenever it likes.
        void* address = std::get<0>(args);
        return address == nullptr || aReplay.Release(address) ? S_OK : E_INVALIDARG;
    } else {
        const std::uint64_t session =
            trace::SessionOf(names, args, std::index_sequence_for<A...>{});
        std::vector<trace::Field> matched;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((trace::IsMatched(function, names[I],
                               std::is_pointer_v<std::tuple_element_t<I, Tuple>>)
                  ? trace::Encode<I>(args, names[I], aReplay.Sids(), false, matched)
                  : void()),
             ...);
        }
        (std::index_sequence_for<A...>{});
        const trace::Event* call = aReplay.Take(function, session, matched);
        if (call == nullptr) {
            if constexpr (std::is_same_v<R, void>) {
                return;
            } else {
                return sim::kReplayMismatch;
            }
        }
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (Decode<I>(aReplay, function, *call, names[I], args, false), ...);
            (Decode<I>(aReplay, function, *call, names[I], args, true), ...);
            (Targets<F, I>(aReplay, *call, session, args), ...);
        }
        (std::index_sequence_for<A...>{});
        aReplay.Answered(*call);
        if constexpr (F == WinBioFunction::WinBioWait) {
            aReplay.WaitSession(session);
        }
        if constexpr (!std::is_same_v<R, void>) {
            return static_cast<R>(call->status);
        }
    }
}

template <class R, class... A>
R Serve(R(ZEV_WINAPI* aServed)(A...), A... aArgs) {
    return aServed(aArgs...);
}

}  // namespace

extern "C" {

#define ZEV_SIM_REPLAYED(Return, Name, Parameters)                                       \
    ZEV_SIM_EXPORT Return ZEV_WINAPI Name Parameters {                                   \
        try {                                                                            \
            if (Replay* replay = sim::ActiveReplay()) {                                  \
                return Replayed<WinBioFunction::Name>(*replay, #Parameters,              \
                                                      static_cast<T##Name>(nullptr)      \
                                                          ZEV_WINBIO_COMMA_ARGS_##Name); \
            }                                                                            \
            if (sim::ReplayRefused()) {                                                  \
                return static_cast<Return>(sim::kReplayMismatch);                        \
            }                                                                            \
        } catch (...) {                                                                  \
            return static_cast<Return>(E_FAIL);                                          \
        }                                                                                \
        return Serve(&SimServed_##Name ZEV_WINBIO_COMMA_ARGS_##Name);                    \
    }
ZEV_WINBIO_FUNCTIONS(ZEV_SIM_REPLAYED)
#undef ZEV_SIM_REPLAYED

}  // extern "C"
