// The process's environment variables (UTF-8 names and values) and the user's folder for
// the state that programs keep between runs. POSIX: getenv/setenv. Win32: _wgetenv/_wputenv_s
// (the C run-time's copy, which every module of the process shares and which the system's
// copy follows). Changing a variable while another thread reads one is not safe on either side.
#pragma once

#include <optional>
#include <string>

namespace zev::platform {

// The variable's value; nullopt when it is not set.
[[nodiscard]] std::optional<std::string> EnvironmentValue(const std::string& aName);

// Sets or removes the variable; false when the name is empty or holds '=' or the system
// refuses. On Windows an empty value removes the variable.
bool SetEnvironmentValue(const std::string& aName, const std::string& aValue);
bool UnsetEnvironmentValue(const std::string& aName);

// The folder aName (which may hold '/') below the user's state folder: $XDG_STATE_HOME or
// ~/.local/state on POSIX, %LOCALAPPDATA% on Windows; when neither is known, a folder of the
// user's own below the temporary folder ("<aName with '-' for '/'>-<uid>" on POSIX).
[[nodiscard]] std::string UserStateFolder(const std::string& aName);

}  // namespace zev::platform
