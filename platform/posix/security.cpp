#include <unistd.h>

#include "platform/security.h"

namespace zev::platform {

std::vector<std::uint8_t> CurrentUserSid() {
    // S-1-22-1-<uid>: the Unix-user authority (22), sub-authority 1 for users.
    const auto uid = static_cast<std::uint32_t>(::geteuid());
    std::vector<std::uint8_t> sid = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0};
    for (unsigned shift = 0; shift < 32; shift += 8) {
        sid.push_back(static_cast<std::uint8_t>(uid >> shift));
    }
    return sid;
}

}  // namespace zev::platform
