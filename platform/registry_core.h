// Inside the platform layer only: what both sides of the registry share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <zevBiometrics/platform/registry.h>

namespace zev::platform {

// What an open key holds on every side; each side's key derives from it with its own.
struct RegistryKey::Handle {
    Handle() = default;
    virtual ~Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&&) = delete;
    Handle& operator=(Handle&&) = delete;

    // A key of a group that was dropped is void.
    [[nodiscard]] bool Void() const {
        return std::any_of(Dropped.begin(), Dropped.end(),
                           [](const std::shared_ptr<bool>& aFlag) { return *aFlag; });
    }

    std::string Path;
    RegistryAccess Access = RegistryAccess::Read;
    // The flags of the groups the key was opened in.
    std::vector<std::shared_ptr<bool>> Dropped;
};

}  // namespace zev::platform

namespace zev::platform::detail {

// The longest key name the system allows, in UTF-16 units.
inline constexpr std::size_t kMaxKeyNameUnits = 255;

// The key names of a path (a leading and a trailing "\" ignored; "" names the root); false when
// one of them is empty, too long or holds a 0 unit.
bool SplitPath(const std::string& aPath, std::vector<std::string>& aNames);

// The names joined by "\".
std::string JoinPath(const std::vector<std::string>& aNames);

}  // namespace zev::platform::detail
