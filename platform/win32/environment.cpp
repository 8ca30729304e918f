/*
 * Reads and changes the C runtime's copy of the environment, converting to and from wide strings
 * at each call, and builds a state path from LOCALAPPDATA or, failing that, the temporary folder.
 */
#include <zevBiometrics/platform/environment.h>

#include <windows.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include <zevBiometrics/platform/win32/wide.h>

namespace zev::platform {

namespace {

bool ValidName(const std::string& aName) {
    // The runtime splits name from value at '=', and a NUL would cut the name short at c_str().
    return !aName.empty() && aName.find('=') == std::string::npos &&
           aName.find('\0') == std::string::npos;
}

}  // namespace

std::optional<std::string> EnvironmentValue(const std::string& aName) {
    if (!ValidName(aName)) {
        return std::nullopt;
    }
    const wchar_t* value = ::_wgetenv(win32::Wide(aName).c_str());
    return value == nullptr ? std::nullopt : std::optional<std::string>(win32::Narrow(value));
}

bool SetEnvironmentValue(const std::string& aName, const std::string& aValue) {
    return ValidName(aName) && aValue.find('\0') == std::string::npos &&
           ::_wputenv_s(win32::Wide(aName).c_str(), win32::Wide(aValue).c_str()) == 0;
}

bool UnsetEnvironmentValue(const std::string& aName) {
    // The runtime takes an empty value as removal, so SetEnvironmentValue with "" also removes the
    // variable.
    return ValidName(aName) && ::_wputenv_s(win32::Wide(aName).c_str(), L"") == 0;
}

std::string UserStateFolder(const std::string& aName) {
    std::string relative = aName;
    std::replace(relative.begin(), relative.end(), '/', '\\');
    if (const auto local = EnvironmentValue("LOCALAPPDATA"); local && !local->empty()) {
        return *local + "\\" + relative;
    }
    // The fallback is one flat name: "a/b" became "a\b" above and is now "a-b".
    std::replace(relative.begin(), relative.end(), '\\', '-');
    return win32::Narrow((std::filesystem::temp_directory_path() / win32::Wide(relative)).native());
}

}  // namespace zev::platform
