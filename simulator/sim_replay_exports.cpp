// The framework's exports of the simulated winbio.dll: while a trace is replayed each call is
// answered from it; otherwise it goes to the service (sim_exports.cpp, whose definitions are
// named SimServed_<Name>). Generated from the one list of functions.
#include <charconv>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <zevBiometrics/winbio/zevBiometrics_WinBio_Api.h>
#include "recorder/trace_args.h"
#include "simulator/sim_replay.h"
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

std::size_t DecodeUnits(Replay& aReplay, const trace::Event& aCall, const std::string& aName,
                        WINBIO_UNIT_SCHEMA*& aOut) {
    std::vector<WINBIO_UNIT_SCHEMA> units;
    for (const trace::Field& field : aCall.fields) {
        WINBIO_UNIT_SCHEMA unit{};
        if (field.name == aName && trace::UnitFromText(field.value, unit)) {
            units.push_back(unit);
        }
    }
    aOut = AllocateArray<WINBIO_UNIT_SCHEMA>(aReplay, units.size());
    if (aOut == nullptr) {
        return 0;
    }
    std::memcpy(aOut, units.data(), units.size() * sizeof(WINBIO_UNIT_SCHEMA));
    return units.size();
}

std::size_t DecodeSubFactors(Replay& aReplay, const std::string* aText,
                             WINBIO_BIOMETRIC_SUBTYPE*& aOut) {
    const auto list = aText == nullptr ? std::nullopt : trace::NumberList(*aText);
    const std::size_t n = list ? list->size() : 0;
    aOut = AllocateArray<WINBIO_BIOMETRIC_SUBTYPE>(aReplay, n);
    for (std::size_t i = 0; aOut != nullptr && i < n; ++i) {
        aOut[i] = static_cast<WINBIO_BIOMETRIC_SUBTYPE>((*list)[i]);
    }
    return aOut == nullptr ? 0 : n;
}

// A sample (size and what the trace kept) or a property buffer (hexadecimal).
std::size_t DecodeBytes(Replay& aReplay, const std::string* aText, bool aSample, void*& aOut) {
    aOut = nullptr;
    std::optional<std::vector<std::uint8_t>> bytes;
    if (aText != nullptr && aSample) {
        bytes = trace::SampleBytes(*aText);
    } else if (aText != nullptr && *aText != "null" && aText->size() % 2 == 0) {
        bytes.emplace(aText->size() / 2);
        for (std::size_t i = 0; i < bytes->size(); ++i) {
            unsigned byte = 0;
            std::from_chars(aText->data() + 2 * i, aText->data() + 2 * i + 2, byte, 16);
            (*bytes)[i] = static_cast<std::uint8_t>(byte);
        }
    }
    if (!bytes || bytes->empty()) {
        return 0;
    }
    aOut = aReplay.Allocate(bytes->size());
    if (aOut == nullptr) {
        return 0;
    }
    std::memcpy(aOut, bytes->data(), bytes->size());
    return bytes->size();
}

// The blocks the recorded call handed out through argument I, and their count after it.
template <std::size_t I, class Tuple>
void DecodeBlock(Replay& aReplay, const trace::Event& aCall, const std::string& aName,
                 Tuple& aArgs) {
    using T = std::tuple_element_t<I, Tuple>;
    T value = std::get<I>(aArgs);
    const std::string* text = aCall.Get(aName);
    std::size_t count = 0;
    if constexpr (std::is_same_v<T, WINBIO_UNIT_SCHEMA**>) {
        count = DecodeUnits(aReplay, aCall, aName, *value);
    } else if constexpr (std::is_same_v<T, WINBIO_BIOMETRIC_SUBTYPE**>) {
        count = DecodeSubFactors(aReplay, text, *value);
    } else if constexpr (std::is_same_v<T, PWINBIO_BIR*> || std::is_same_v<T, PVOID*>) {
        void* block = nullptr;
        count = DecodeBytes(aReplay, text, std::is_same_v<T, PWINBIO_BIR*>, block);
        *value = static_cast<std::remove_pointer_t<T>>(block);
    } else {
        *value = nullptr;  // service provider and storage schemas are not kept: none
    }
    SetCountAfter<I>(aArgs, count);
}

// Writes what the recorded call wrote through argument I: values first (aArrays false),
// then blocks (aArrays true), whose counts they set.
template <std::size_t I, class Tuple>
void Decode(Replay& aReplay, std::string_view aFunction, const trace::Event& aCall,
            const std::string& aName, Tuple& aArgs, bool aArrays) {
    using T = std::tuple_element_t<I, Tuple>;
    if constexpr (std::is_pointer_v<T> && !trace::kIsCallback<T> && !std::is_same_v<T, PVOID>) {
        using P = std::remove_pointer_t<T>;
        T value = std::get<I>(aArgs);
        if (value == nullptr || trace::IsInputPointer(aFunction, aName)) {
            return;
        }
        const std::string* text = aCall.Get(aName);
        if constexpr (std::is_pointer_v<P>) {
            if (aArrays) {
                DecodeBlock<I>(aReplay, aCall, aName, aArgs);
            }
        } else if (aArrays || text == nullptr) {
            return;
        } else if constexpr (std::is_same_v<P, WINBIO_IDENTITY>) {
            (void)trace::IdentityFromText(*text, *value);
        } else if constexpr (std::is_arithmetic_v<P> || std::is_enum_v<P>) {
            if (!std::is_same_v<T, PUCHAR> || aName == "SubFactor") {
                (void)ParseScalar(*text, *value);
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
