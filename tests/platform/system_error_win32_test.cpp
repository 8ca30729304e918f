/*
 * Checks error texts and the last error on Windows, where both come from the system. The wording
 * is the system's own, so the test looks for single words in it. A code the system does not know
 * must give an empty string.
 */
#include <zevBiometrics/platform/system_error.h>

#include <windows.h>
// The platform's own DeleteFile, not the system headers' name for DeleteFileW.
#undef DeleteFile

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include <zevBiometrics/platform/files.h>

namespace zev::platform {
namespace {

std::string Lower(std::string aText) {
    std::transform(aText.begin(), aText.end(), aText.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return aText;
}

TEST(SystemErrorWin32Test, AWin32ErrorGivesTheSystemsText) {
    const std::string text = SystemErrorText(ERROR_ACCESS_DENIED);
    EXPECT_NE(Lower(text).find("access"), std::string::npos) << text;
    EXPECT_NE(Lower(text).find("denied"), std::string::npos) << text;
    EXPECT_NE(SystemErrorText(ERROR_FILE_NOT_FOUND), "");
}

TEST(SystemErrorWin32Test, AStatusTheSystemHasNoTextForGivesNone) {
    const std::int32_t codes[] = {
        static_cast<std::int32_t>(0xA0041234u),  // a failure with the customer bit set
        0x20041234,                              // a success with the customer bit set
        0x7FFFFFFF,
    };
    for (const std::int32_t code : codes) {
        EXPECT_EQ(SystemErrorText(code), "") << std::hex << code;
    }
}

TEST(SystemErrorWin32Test, LastSystemErrorIsTheThreadsLastError) {
    EXPECT_FALSE(DeleteFile("Z:\\zev\\no such folder\\missing.dat"));
    // Read right after the failed call, since a later system call may change the thread's last
    // error.
    const std::int32_t error = LastSystemError();
    // Either code is right for a file whose folder does not exist.
    EXPECT_TRUE(error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) << error;
    ::SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(LastSystemError(), ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace zev::platform
