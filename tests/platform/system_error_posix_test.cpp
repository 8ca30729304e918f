/*
 * Checks how error codes become text on POSIX. One function takes two kinds of number: errno
 * values get the text of strerror, and a fixed set of failure statuses gets the words Windows
 * uses. Any other code tested gives an empty string. LastSystemError is checked separately,
 * against errno.
 */
#include <zevBiometrics/platform/system_error.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ios>
#include <utility>

namespace zev::platform {
namespace {

TEST(SystemErrorPosixTest, KnownErrnoValuesGiveTheSystemText) {
    for (const int code : {EPERM, ENOENT, EIO, EACCES, EEXIST, ENOSPC}) {
        EXPECT_EQ(SystemErrorText(code), std::strerror(code)) << code;
        // Without this check, two empty texts would pass as equal.
        EXPECT_FALSE(SystemErrorText(code).empty()) << code;
    }
}

TEST(SystemErrorPosixTest, GeneralStatusesAndCommonWin32ErrorsGiveWindowsWords) {
    // In a status that begins with 0x8007 the low 16 bits are the Win32 error: 0x80070005 is error
    // 5 and 0x800706BA is 1722. The table is unsigned because these values do not fit a positive
    // 32-bit signed number; the cast below makes them negative.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0x80004001u, "Not implemented"},
        {0x80004005u, "Unspecified error"},
        {0x8000FFFFu, "Catastrophic failure"},
        {0x80070002u, "The system cannot find the file specified."},
        {0x80070003u, "The system cannot find the path specified."},
        {0x80070005u, "Access is denied."},
        {0x80070006u, "The handle is invalid."},
        {0x80070008u, "Not enough memory resources are available to process this command."},
        {0x8007000Eu, "Not enough memory resources are available to complete this operation."},
        {0x80070020u,
         "The process cannot access the file because it is being used by another process."},
        {0x80070032u, "The request is not supported."},
        {0x80070050u, "The file exists."},
        {0x80070057u, "The parameter is incorrect."},
        {0x8007007Eu, "The specified module could not be found."},
        {0x800700B7u, "Cannot create a file when that file already exists."},
        {0x80070102u, "The wait operation timed out."},
        {0x80070426u, "The service has not been started."},
        {0x800704C7u, "The operation was canceled by the user."},
        {0x800706BAu, "The RPC server is unavailable."},
    };
    for (const auto& [status, text] : cases) {
        EXPECT_EQ(SystemErrorText(static_cast<std::int32_t>(status)), text) << std::hex << status;
    }
}

TEST(SystemErrorPosixTest, AnythingElseHasNoText) {
    // Several codes differ from a known one in a single part, so the whole value has to match and
    // not just its low half. For 0 and 5000 strerror may still offer some text, which must not be
    // passed on.
    const std::int32_t codes[] = {
        0,
        -1,
        static_cast<std::int32_t>(0x80098005u),  // a framework failure
        static_cast<std::int32_t>(0x8009800Au),  // a hole in the framework's range
        static_cast<std::int32_t>(0x80070001u),  // a Win32 error without a text here
        static_cast<std::int32_t>(0x800706BBu),  // the one after the RPC server's
        static_cast<std::int32_t>(0x80080002u),  // a known error number in another facility
        static_cast<std::int32_t>(0xC0070002u),  // not a failure status of FACILITY_WIN32
        static_cast<std::int32_t>(0x00070002u),  // a success status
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
    // Zero has to come through as zero and not be replaced by some general error.
    errno = 0;
    EXPECT_EQ(LastSystemError(), 0);
}

}  // namespace
}  // namespace zev::platform
