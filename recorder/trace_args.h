// What the trace shows of each argument of a framework function, by its type: shared by the
// recorder (after the call) and the replay (before it, to compare with the recorded call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>
#include "recorder/trace_format.h"
#include "recorder/trace_values.h"

namespace zev::trace {

template <class T>
constexpr bool kIsCallback =
    std::is_same_v<T, PWINBIO_ASYNC_COMPLETION_CALLBACK> ||
    std::is_same_v<T, PWINBIO_VERIFY_CALLBACK> || std::is_same_v<T, PWINBIO_IDENTIFY_CALLBACK> ||
    std::is_same_v<T, PWINBIO_LOCATE_SENSOR_CALLBACK> ||
    std::is_same_v<T, PWINBIO_ENROLL_CAPTURE_CALLBACK> ||
    std::is_same_v<T, PWINBIO_CAPTURE_CALLBACK> || std::is_same_v<T, PWINBIO_EVENT_CALLBACK>;

// The count that goes with an array or buffer argument: the SIZE_T* after it (an output) or,
// for an input array, the SIZE_T after it.
template <std::size_t I, class Tuple>
std::size_t CountAfter(const Tuple& aArgs) {
    if constexpr (I + 1 < std::tuple_size_v<Tuple>) {
        using Next = std::tuple_element_t<I + 1, Tuple>;
        if constexpr (std::is_same_v<Next, SIZE_T*>) {
            const SIZE_T* count = std::get<I + 1>(aArgs);
            return count == nullptr ? 0 : *count;
        } else if constexpr (std::is_same_v<Next, SIZE_T>) {
            return std::get<I + 1>(aArgs);
        }
    }
    return 0;
}

template <class T>
std::string Number(T aValue) {
    if constexpr (std::is_enum_v<T>) {
        return std::to_string(static_cast<std::underlying_type_t<T>>(aValue));
    } else {
        return std::to_string(+aValue);
    }
}

inline std::string HexOf(const void* aData, std::size_t aSize) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    const auto* bytes = static_cast<const std::uint8_t*>(aData);
    for (std::size_t i = 0; i < aSize; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xf];
    }
    return out;
}

template <class T>
std::string JoinNumbers(const T* aValues, std::size_t aCount) {
    std::string list;
    for (std::size_t i = 0; aValues != nullptr && i < aCount; ++i) {
        list += (i == 0 ? "" : ",") + std::to_string(aValues[i]);
    }
    return list;
}

// The blocks an argument points to (arrays, samples, buffers), their counts after them.
template <std::size_t I, class Tuple>
void EncodeBlock(const Tuple& aArgs, const std::string& aName, bool aWholeSamples,
                 std::vector<Field>& aFields) {
    using T = std::tuple_element_t<I, Tuple>;
    const T& value = std::get<I>(aArgs);
    const std::size_t count = CountAfter<I>(aArgs);
    auto add = [&](std::string aValue) { aFields.push_back({aName, std::move(aValue)}); };
    const bool none = value == nullptr || *value == nullptr;
    if constexpr (std::is_same_v<T, WINBIO_UNIT_SCHEMA**>) {
        for (std::size_t i = 0; !none && i < count; ++i) {
            add(UnitText((*value)[i]));
        }
    } else if constexpr (std::is_same_v<T, WINBIO_BIOMETRIC_SUBTYPE**>) {
        add(none ? std::string() : JoinNumbers(*value, count));
    } else if constexpr (std::is_same_v<T, PWINBIO_BIR*>) {
        add(value == nullptr ? "null" : SampleText(*value, count, aWholeSamples));
    } else if constexpr (std::is_same_v<T, PVOID*>) {
        add(none ? "null" : count <= 65536 ? HexOf(*value, count) : "large");
    } else {
        // Service provider and storage schemas: their counts are kept, not their contents.
        add(value == nullptr ? "null" : "set");
    }
}

// What the trace shows of argument I after the call: values, the records pointers point to
// (read or written by the call), "set"/"null" for code, windows and buffers it does not keep.
template <std::size_t I, class Tuple>
void Encode(const Tuple& aArgs, const std::string& aName, SidNames& aSids, bool aWholeSamples,
            std::vector<Field>& aFields) {
    using T = std::tuple_element_t<I, Tuple>;
    using P = std::remove_pointer_t<T>;
    const T& value = std::get<I>(aArgs);
    auto add = [&](std::string aValue) { aFields.push_back({aName, std::move(aValue)}); };
    if constexpr (std::is_same_v<T, WINBIO_IDENTITY>) {
        add(IdentityText(value, aSids));
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
        add(Number(value));
    } else if constexpr (std::is_pointer_v<P> || std::is_same_v<T, PVOID> || kIsCallback<T>) {
        if constexpr (std::is_pointer_v<P>) {
            EncodeBlock<I>(aArgs, aName, aWholeSamples, aFields);
        } else {
            add(value == nullptr ? "null" : "set");
        }
    } else if (value == nullptr) {
        add("null");
    } else if constexpr (std::is_same_v<T, WINBIO_IDENTITY*>) {
        add(IdentityText(*value, aSids));
    } else if constexpr (std::is_same_v<T, GUID*>) {
        add(GuidText(*value));
    } else if constexpr (std::is_same_v<T, PUCHAR>) {
        // Credentials and control buffers are not kept; a sub-factor is a value.
        add(aName == "SubFactor" ? Number(*value) : std::string("set"));
    } else if constexpr (std::is_same_v<T, WINBIO_UNIT_ID*>) {
        add(aName == "UnitArray" ? JoinNumbers(value, CountAfter<I>(aArgs)) : Number(*value));
    } else if constexpr (std::is_arithmetic_v<P> || std::is_enum_v<P>) {
        add(Number(*value));
    }
}

// The session (or framework) handle the call names, 0 when it names none.
template <class Tuple, std::size_t... I>
std::uint64_t SessionOf(const std::vector<std::string>& aNames, const Tuple& aArgs,
                        std::index_sequence<I...>) {
    std::uint64_t session = 0;
    (([&] {
         using T = std::tuple_element_t<I, Tuple>;
         if constexpr (std::is_same_v<T, WINBIO_SESSION_HANDLE>) {
             if (aNames[I] == "SessionHandle" || aNames[I] == "FrameworkHandle") {
                 session = std::get<I>(aArgs);
             }
         }
     }()),
     ...);
    return session;
}

}  // namespace zev::trace
