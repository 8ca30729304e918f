// The functions of the biometric framework's client library as function-pointer types,
// TWinBio<Name> for WinBio<Name>, with the framework's exact signatures and calling convention,
// and their positions and export names (all from zevBiometrics_WinBio_Functions.h).
#pragma once

#include <array>
#include <cstddef>

#include <zevBiometrics/winbio/zevBiometrics_WinBio_Functions.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>

namespace zev {

// Parameters is the parenthesised parameter list itself.
#define ZEV_WINBIO_TYPE(Return, Name, Parameters) \
    using T##Name = Return(ZEV_WINAPI*) Parameters;  // NOLINT(bugprone-macro-parentheses)
ZEV_WINBIO_FUNCTIONS(ZEV_WINBIO_TYPE)
#undef ZEV_WINBIO_TYPE

// Each function's position in the list.
enum class WinBioFunction : std::size_t {
#define ZEV_WINBIO_ENUMERATOR(Return, Name, Parameters) Name,
    ZEV_WINBIO_FUNCTIONS(ZEV_WINBIO_ENUMERATOR)
#undef ZEV_WINBIO_ENUMERATOR
};

// The export names, by position.
inline constexpr std::array kWinBioFunctionNames = {
#define ZEV_WINBIO_NAME(Return, Name, Parameters) #Name,
    ZEV_WINBIO_FUNCTIONS(ZEV_WINBIO_NAME)
#undef ZEV_WINBIO_NAME
};
// The number of the framework's functions (52).
inline constexpr std::size_t kWinBioFunctionCount = kWinBioFunctionNames.size();

// The function-pointer type of each function: TWinBio<Name> for WinBioFunction::WinBio<Name>.
template <WinBioFunction F>
struct WinBioFunctionTraits;
#define ZEV_WINBIO_TRAITS(Return, Name, Parameters)     \
    template <>                                         \
    struct WinBioFunctionTraits<WinBioFunction::Name> { \
        using Type = T##Name;                           \
    };
ZEV_WINBIO_FUNCTIONS(ZEV_WINBIO_TRAITS)
#undef ZEV_WINBIO_TRAITS
template <WinBioFunction F>
// The function-pointer type of F.
using WinBioFunctionType = typename WinBioFunctionTraits<F>::Type;

// The position of aFunction in the list (and in kWinBioFunctionNames).
constexpr std::size_t WinBioFunctionIndex(WinBioFunction aFunction) noexcept {
    return static_cast<std::size_t>(aFunction);
}

}  // namespace zev
