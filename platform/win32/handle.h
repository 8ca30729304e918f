// The Win32 side's owner of every operating-system handle: one move-only type per kind of
// handle, which frees it exactly once. Free of <windows.h>: each kind's traits name the
// value type, the value that owns nothing and the function that frees a value.
#pragma once

#include <utility>

namespace zev::platform::win32 {

// Traits: `using Type = ...;`, `static Type Invalid() noexcept;`,
// `static void Close(Type) noexcept;` (never called with Invalid()).
template <class Traits>
class UniqueAny {
public:
    using Type = typename Traits::Type;

    UniqueAny() noexcept = default;
    explicit UniqueAny(Type aValue) noexcept : FValue(aValue) {}
    ~UniqueAny() { reset(); }
    UniqueAny(UniqueAny&& aOther) noexcept : FValue(aOther.release()) {}
    UniqueAny& operator=(UniqueAny&& aOther) noexcept {
        if (this != &aOther) {
            reset(aOther.release());
        }
        return *this;
    }
    UniqueAny(const UniqueAny&) = delete;
    UniqueAny& operator=(const UniqueAny&) = delete;

    [[nodiscard]] Type get() const noexcept { return FValue; }
    [[nodiscard]] explicit operator bool() const noexcept { return FValue != Traits::Invalid(); }

    // Frees what is held and takes aValue.
    void reset(Type aValue = Traits::Invalid()) noexcept {
        const Type old = std::exchange(FValue, aValue);
        if (old != Traits::Invalid()) {
            Traits::Close(old);
        }
    }
    // Gives up ownership without freeing.
    [[nodiscard]] Type release() noexcept { return std::exchange(FValue, Traits::Invalid()); }
    // Frees what is held; the address receives a new value from a system call.
    [[nodiscard]] Type* put() noexcept {
        reset();
        return &FValue;
    }

private:
    Type FValue = Traits::Invalid();
};

// A kernel object handle (a token, an event, a thread) that CloseHandle frees; null owns nothing.
struct KernelHandleTraits {
    using Type = void*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type aHandle) noexcept;
};
using UniqueHandle = UniqueAny<KernelHandleTraits>;

// A file or pipe handle from CreateFileW, whose failure value is INVALID_HANDLE_VALUE.
struct FileHandleTraits {
    using Type = void*;
    static Type Invalid() noexcept;
    static void Close(Type aHandle) noexcept;
};
using UniqueFile = UniqueAny<FileHandleTraits>;

// A block the system allocated for the caller (FormatMessageW, ConvertSidToStringSidW), which
// LocalFree releases.
struct LocalMemoryTraits {
    using Type = void*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type aMemory) noexcept;
};
using UniqueLocalMemory = UniqueAny<LocalMemoryTraits>;

}  // namespace zev::platform::win32
