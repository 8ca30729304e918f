/*
 * Reads and changes the process environment behind one shared name check, and builds a per-user
 * state path from it without creating the folder. A refused name reads as unset and makes a change
 * return false.
 */
#include <zevBiometrics/platform/environment.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace zev::platform {

namespace {

bool ValidName(const std::string& aName) {
    // getenv and its kin stop at a zero byte, so "A\0B" would otherwise act on A.
    return !aName.empty() && aName.find('=') == std::string::npos &&
           aName.find('\0') == std::string::npos;
}

}  // namespace

std::optional<std::string> EnvironmentValue(const std::string& aName) {
    if (!ValidName(aName)) {
        return std::nullopt;
    }
    const char* value = std::getenv(aName.c_str());
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

bool SetEnvironmentValue(const std::string& aName, const std::string& aValue) {
    // Changing the environment is unsafe while other threads read it, whatever the API:
    // callers change it at start-up, before any thread of theirs runs.
    return ValidName(aName) && aValue.find('\0') == std::string::npos &&
           ::setenv(aName.c_str(), aValue.c_str(), 1) == 0;  // NOLINT(concurrency-mt-unsafe)
}

bool UnsetEnvironmentValue(const std::string& aName) {
    return ValidName(aName) && ::unsetenv(aName.c_str()) == 0;  // NOLINT(concurrency-mt-unsafe)
}

std::string UserStateFolder(const std::string& aName) {
    // Empty or relative values are passed over: with XDG_STATE_HOME=state and HOME=/home/u, "a/b"
    // gives /home/u/.local/state/a/b.
    if (const auto state = EnvironmentValue("XDG_STATE_HOME"); state && state->starts_with('/')) {
        return *state + "/" + aName;
    }
    if (const auto home = EnvironmentValue("HOME"); home && home->starts_with('/')) {
        return *home + "/.local/state/" + aName;
    }
    // Flattened to one name directly in the temporary folder, with the user id keeping users
    // apart: "a/b" for user 1000 becomes a-b-1000.
    std::string flat = aName;
    std::replace(flat.begin(), flat.end(), '/', '-');
    return (std::filesystem::temp_directory_path() / (flat + "-" + std::to_string(::getuid())))
        .string();
}

}  // namespace zev::platform
