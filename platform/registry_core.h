// Inside the platform layer only: what both sides of the registry share.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zev::platform::detail {

// The longest key name the system allows, in UTF-16 units.
inline constexpr std::size_t kMaxKeyNameUnits = 255;

// The key names of a path (a leading and a trailing "\" ignored; "" names the root); false when
// one of them is empty, too long or holds a 0 unit.
bool SplitPath(const std::string& aPath, std::vector<std::string>& aNames);

// The names joined by "\".
std::string JoinPath(const std::vector<std::string>& aNames);

}  // namespace zev::platform::detail
