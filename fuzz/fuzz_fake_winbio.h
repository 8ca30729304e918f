// The binding's stand-in library for the completion targets: loaded by the shared binding in
// place of winbio.dll, and by the target to read what the calls left in it. A completion the
// target makes is allocated with calloc, as the stand-in's WinBioFree releases it.
#pragma once

#include <string>

#include <zevBiometrics/platform/module_loader.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio.h>
#include "fake_winbio.h"
#include "fuzz_support.h"

namespace zev::fuzz {

inline fake::FakeWinBioState& FakeWinBio() {
    static fake::FakeWinBioState* state = [] {
        GetWinBioDLL()->SetDLLName(ZEV_FUZZ_FAKE_WINBIO);
        static const platform::Module module = platform::Module::Load(ZEV_FUZZ_FAKE_WINBIO);
        const auto stateOf =
            reinterpret_cast<fake::TFakeWinBioStateOf>(module.Symbol("FakeWinBioStateOf"));
        if (stateOf == nullptr) {
            Fail(std::string("the stand-in library is not usable: ") + ZEV_FUZZ_FAKE_WINBIO);
        }
        return stateOf();
    }();
    return *state;
}

}  // namespace zev::fuzz
