// The simulated service's process-wide set-up, which must be in place before the binding first
// loads the library: an idle sensor, and a data folder and registry of this process's own.
#pragma once

#include <filesystem>
#include <string>

namespace zev::test {

enum class SimControl {
    None,    // no control socket: the service is driven through its exported calls only
    Socket,  // a control socket (a named pipe on Windows) of the process's own
};

// Makes a fresh folder named after aPrefix and points the service at it; the folder (and on
// Windows the registry key that stands for HKEY_LOCAL_MACHINE) goes at exit. On Windows,
// unless aNameBinding is false, the shared binding is told to load the simulated library
// (SimulatedDLLName), which creates it. Call it from a namespace-scope initializer; later
// calls return the first folder.
const std::filesystem::path& PrepareSimEnvironment(const std::string& aPrefix,
                                                   SimControl aControl = SimControl::None,
                                                   bool aNameBinding = true);

// The name that loads the simulated winbio.dll: the bare name on POSIX (found beside the
// program), its full path on Windows (where a bare name is looked up in the system folder).
std::string SimulatedDLLName();

// The control socket's path that PrepareSimEnvironment chose ("" without one).
const std::string& SimControlPath();

// A path as UTF-8, whatever the system's own encoding of paths.
std::string Utf8Path(const std::filesystem::path& aPath);

}  // namespace zev::test
