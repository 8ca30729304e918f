// A POSIX file descriptor for UniqueAny (platform/unique_handle.h): -1 owns nothing.
#pragma once

#include <unistd.h>

#include <zevBiometrics/platform/unique_handle.h>

namespace zev::platform {

struct FdTraits {
    using Type = int;
    static constexpr Type Invalid() noexcept { return -1; }
    static void Close(Type aFd) noexcept { ::close(aFd); }
};
using UniqueFd = UniqueAny<FdTraits>;

}  // namespace zev::platform
