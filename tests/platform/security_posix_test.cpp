/*
 * Checks that on POSIX the current user's SID carries the effective user id: 1000 gives
 * S-1-22-1-1000.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include <zevBiometrics/platform/security.h>

namespace zev::platform {
namespace {

TEST(SecurityPosixTest, CurrentUserIsTheUnixUserSidOfTheEffectiveUid) {
    const auto sid = CurrentUserSid();
    EXPECT_EQ(SidToString(sid.data(), sid.size()), "S-1-22-1-" + std::to_string(::geteuid()));
}

}  // namespace
}  // namespace zev::platform
