// The simulated service's process-wide set-up, which must be in place before the binding first
// loads the library: an idle sensor, and a data folder and registry store of this process's own.
#pragma once

#include <filesystem>
#include <string>

namespace zev::test {

enum class SimControl {
    None,    // no control socket: the service is driven through its exported calls only
    Socket,  // a control socket in the process's folder
};

// Makes a fresh folder named after aPrefix and points the service at it; the folder goes at
// exit. Call it from a namespace-scope initializer; later calls return the first folder.
const std::filesystem::path& PrepareSimEnvironment(const std::string& aPrefix,
                                                   SimControl aControl = SimControl::None);

}  // namespace zev::test
