#include "platform/system_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

namespace zev::platform {
namespace {

TEST(SystemErrorPosixTest, KnownErrnoValuesGiveTheSystemText) {
    for (const int code : {EPERM, ENOENT, EIO, EACCES, EEXIST, ENOSPC}) {
        EXPECT_EQ(SystemErrorText(code), std::strerror(code)) << code;
        EXPECT_FALSE(SystemErrorText(code).empty()) << code;
    }
}

TEST(SystemErrorPosixTest, GeneralStatusesGiveTheSystemsWords) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0x80070005u, "Access is denied."},
        {0x80070057u, "The parameter is incorrect."},
        {0x80004001u, "Not implemented"},
        {0x80070006u, "The handle is invalid."},
    };
    for (const auto& [status, text] : cases) {
        EXPECT_EQ(SystemErrorText(static_cast<std::int32_t>(status)), text) << status;
    }
}

TEST(SystemErrorPosixTest, AnythingElseHasNoText) {
    const std::int32_t codes[] = {
        0,
        -1,
        static_cast<std::int32_t>(0x80098005u),  // a framework failure
        static_cast<std::int32_t>(0x8009800Au),  // a hole in the framework's range
        0x00090001,                              // a framework informational status
        5000,
        INT32_MAX,
        INT32_MIN,
    };
    for (const std::int32_t code : codes) {
        EXPECT_EQ(SystemErrorText(code), "") << code;
    }
}

TEST(SystemErrorPosixTest, LastSystemErrorIsErrno) {
    errno = EACCES;
    EXPECT_EQ(LastSystemError(), EACCES);
    errno = 0;
    EXPECT_EQ(LastSystemError(), 0);
}

}  // namespace
}  // namespace zev::platform
