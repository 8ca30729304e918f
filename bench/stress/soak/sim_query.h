// The simulated service's query function (WinBioSimQuery), for the soak programs that drive
// it in process: a line in, its answer out, "ERR ..." when the service refuses the line.
#pragma once

#include <string>

#include <zevBiometrics/platform/module_loader.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>
#include "sim_environment.h"

namespace zev::test {

class SimQuery {
public:
    SimQuery()
        : FModule(platform::Module::Load(SimulatedDLLName())),
          FQuery(reinterpret_cast<Function>(FModule.Symbol("WinBioSimQuery"))) {}

    [[nodiscard]] bool Loaded() const noexcept { return FQuery != nullptr; }

    std::string operator()(const std::string& aLine) const {
        char reply[512] = {};
        const HRESULT status = FQuery(aLine.c_str(), reply, sizeof reply);
        return status == S_OK ? std::string(reply) : "ERR " + std::string(reply);
    }

private:
    using Function = HRESULT(ZEV_WINAPI*)(const char*, char*, SIZE_T);
    platform::Module FModule;
    Function FQuery;
};

}  // namespace zev::test
