/*
 * Checks that on Windows the current user's SID fits in 68 bytes, the size with fifteen
 * sub-authorities, starts with S-1-5- and survives the way through text.
 */
#include <gtest/gtest.h>

#include <string>

#include <zevBiometrics/platform/security.h>

namespace zev::platform {
namespace {

TEST(SecurityWin32Test, CurrentUserIsTheTokenUserInTheNtAuthority) {
    const auto sid = CurrentUserSid();
    ASSERT_FALSE(sid.empty());
    EXPECT_LE(sid.size(), 68u);
    EXPECT_EQ(SidLength(sid.data(), sid.size()), sid.size());
    const std::string text = SidToString(sid.data(), sid.size());
    EXPECT_EQ(text.rfind("S-1-5-", 0), 0u) << text;
    EXPECT_EQ(StringToSid(text), sid);
}

}  // namespace
}  // namespace zev::platform
