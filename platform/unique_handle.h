// The one owner of every operating-system handle on both sides (a descriptor, a loaded module,
// a registry key, an SQLite connection, a Win32 HANDLE): a move-only type per kind of handle
// that frees it exactly once. Each kind's traits name the value type, the value that owns
// nothing and the function that frees a value; the traits of a system's handles live on that
// system's side (posix/unique_fd.h, win32/handle.h).
#pragma once

#include <utility>

namespace zev::platform {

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

}  // namespace zev::platform
