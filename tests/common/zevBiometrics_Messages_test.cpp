/*
 * Checks the table that maps biometric status values to message texts, from both sides. One test
 * walks the table and looks up each entry again by its value, one compares chosen texts letter for
 * letter, and one asks for values that must give a null result. Adding or removing an entry means
 * changing the expected count and perhaps the list of unlisted values.
 */
#include <zevBiometrics/common/zevBiometrics_Messages.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

namespace zev {
namespace {

// Lets the tests write statuses in unsigned hexadecimal although HRESULT is signed: 0x80098005
// becomes -2146861051. Without the cast, such a value inside braces would be a narrowing error.
HRESULT Status(std::uint32_t value) {
    return static_cast<HRESULT>(value);
}

TEST(StatusCatalogueTest, HoldsSeventyFiveDistinctStatusesEachFoundByItsValue) {
    ASSERT_EQ(WinBioStatusMessageCount(), 75u);
    ASSERT_EQ(WinBioStatusMessages().size(), 75u);
    std::set<HRESULT> seen;
    for (const TzevWinBioStatusMessage& entry : WinBioStatusMessages()) {
        // The insertion reports false for a value already seen, so a duplicated status fails here.
        EXPECT_TRUE(seen.insert(entry.Status).second) << entry.Status;
        // Must come before the next line, since building a string from a null pointer is
        // undefined.
        ASSERT_NE(entry.Message, nullptr);
        EXPECT_GT(std::string(entry.Message).size(), 10u);
        // This compares pointers, not letters: the lookup has to hand back the table's own text,
        // not a copy.
        EXPECT_EQ(WinBioStatusMessage(entry.Status), entry.Message) << entry.Status;
    }
}

TEST(StatusCatalogueTest, ExactMessages) {
    struct Case {
        HRESULT status;
        const char* message;
    };
    // The last three rows use raw numbers to pin the values behind the names. 0x80098005 and
    // -2146861051 are the same 32 bits, and 589825 is 0x00090001.
    const Case cases[] = {
        {WINBIO_I_MORE_DATA, "Another sample is needed for the current enrollment template."},
        {WINBIO_E_UNSUPPORTED_FACTOR, "The specified biometric factor is not supported."},
        {WINBIO_E_NO_MATCH,
         "The biometric sample does not match the specified identity or sub-factor."},
        {WINBIO_E_BAD_CAPTURE,
         "The captured sample cannot be used for further biometric operations."},
        {WINBIO_E_DATA_COLLECTION_IN_PROGRESS,
         "A pending data collection operation is already in progress."},
        {WINBIO_E_DATABASE_FULL,
         "The storage adapter was not able to add a record to the database because the "
         "database is full."},
        {WINBIO_E_SAS_ENABLED,
         "A secure attention sequence (CTRL-ALT-DELETE) is required for logon."},
        {WINBIO_E_CRED_PROV_SECURITY_LOCKOUT,
         "Biometric authentication has been disabled because of too many unregistered "
         "fingerpint scans."},
        {WINBIO_E_PRESENCE_MONITOR_ACTIVE, "A presence monitor is already active on that session."},
        {WINBIO_E_NO_SUPPORTED_CALIBRATION_FORMAT,
         "The sensor and engine adapter don't share a common calibration format."},
        {WINBIO_E_CALIBRATION_BUFFER_INVALID,
         "The sensor adapter cannot process the contents of the calibration buffer."},
        {Status(0x80098005u),
         "The biometric sample does not match the specified identity or sub-factor."},
        {-2146861051, "The biometric sample does not match the specified identity or sub-factor."},
        {589825, "Another sample is needed for the current enrollment template."},
    };
    for (const Case& c : cases) {
        const char* message = WinBioStatusMessage(c.status);
        ASSERT_NE(message, nullptr) << c.status;
        EXPECT_STREQ(message, c.message);
    }
}

TEST(StatusCatalogueTest, HolesAndOtherStatusesAreNotListed) {
    // The lookup must match all 32 bits. Masking off the high part would wrongly find 0x00098005,
    // because 0x80098005 is listed.
    const std::uint32_t values[] = {
        0x8009800Au, 0x80098017u, 0x80098023u, 0x80098028u, 0x80098029u, 0x8009802Eu,
        0x8009802Fu, 0x80098052u, 0x8009805Bu, 0x80098000u, 0x00090002u,
        0x00098005u,  // a failure's low bits without its severity
        0x80090001u,  // the informational status with the failure bit
        0x00000000u, 0x00000005u, 0x80070005u, 0xFFFFFFFFu,
    };
    for (const std::uint32_t value : values) {
        EXPECT_EQ(WinBioStatusMessage(Status(value)), nullptr) << std::hex << value;
    }
}

}  // namespace
}  // namespace zev
