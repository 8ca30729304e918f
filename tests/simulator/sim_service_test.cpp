// The service's front as a client sees it: the sensor script's refusals and the control socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <zevBiometrics/platform/files.h>
#include <zevBiometrics/platform/text.h>
#include "sim_environment.h"
#include "sim_service_fixture.h"

using namespace zev;
using namespace zev::test;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Before main, so before the binding first loads the library.
const fs::path& kTempFolder = PrepareSimEnvironment("winbio-sim-service-test", SimControl::Socket);

TEST_F(WinBioSim, AMalformedCommandIsRefusedAndChangesNothing) {
    struct Case {
        const char* text;
        const char* reply;
    };
    const Case cases[] = {
        {"JUMP", "ERR 1: unknown command 'JUMP'"},
        {"SLEEP", "ERR 1: usage: SLEEP ms"},
        {"TRACK 1 FACE_TOO_FAR", "ERR 1: track 1 is not in view (ARRIVE 1 first)"},
        {"ARRIVE 1\nARRIVE 1", "ERR 2: track 1 is already in view"},
        {"ARRIVE 1\nRECOGNIZE 1 SELF\nRECOGNIZE 1 SELF", "ERR 3: track 1 was already recognized"},
        {"ARRIVE 2\nLOOP", "ERR 2: LOOP with track 2 still in view: DEPART every face first"},
        {"FAIL NoSuchFunction E_FAIL", "ERR 1: 'NoSuchFunction' is not a framework function"},
        {"SAMPLE S-1-bogus",
         "ERR 1: identity 'S-1-bogus' is not a SID, SELF or UNKNOWN or a "
         "template GUID"},
        {"UNIT REMOVE 42", "ERR 1: no unit 42"},
        {"TOUCH 42 SELF", "ERR 1: no unit 42"},
    };
    for (const auto& c : cases) {
        HRESULT status = S_OK;
        EXPECT_EQ(Query(c.text, &status), c.reply);
        EXPECT_EQ(status, E_INVALIDARG) << c.text;
    }
    HRESULT status = S_OK;
    EXPECT_EQ(Query("TOUCH " + std::to_string(facial) + " SELF", &status),
              "ERR 1: unit " + std::to_string(facial) + " is not a fingerprint unit");
    EXPECT_EQ(status, E_INVALIDARG);
    const std::string gone = std::to_string(fingerprint);
    // Each line is checked against the state the lines before it would leave, so the touch finds
    // its unit gone. The removal itself must not last: both units are still counted below.
    EXPECT_EQ(Query("UNIT REMOVE " + gone + "\nTOUCH " + gone + " SELF", &status),
              "ERR 2: no unit " + gone);
    EXPECT_EQ(status, E_INVALIDARG);
    EXPECT_TRUE(StatsHave("queued=0"));
    WinBioPtr<WINBIO_UNIT_SCHEMA> units;
    SIZE_T count = 0;
    ASSERT_EQ(dll->EnumBiometricUnits(WINBIO_TYPE_ANY, units.put(), &count), S_OK);
    EXPECT_EQ(count, 2u);
}

// Lines sent together are answered one by one. The bad second line neither undoes the unit added
// before it nor keeps STATS from being answered.
TEST_F(WinBioSim, TheControlSocketAnswersEveryLineFromAnotherThread) {
    std::vector<std::string> replies;
    std::thread client([&] {
        const std::string received = zev::test::ControlExchange(
            "UNIT ADD FACIAL USB\\VID_0001&PID_0002\\3\nBOGUS\nSTATS\n", 3);
        std::size_t start = 0;
        // Only text ended by a newline counts as a reply; a cut-off tail is dropped and shows up
        // as a missing reply.
        for (std::size_t end; (end = received.find('\n', start)) != std::string::npos;
             start = end + 1) {
            replies.push_back(received.substr(start, end - start));
        }
    });
    // The thread fills replies without a lock, so it has to end before they are read.
    client.join();
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0], "OK");
    EXPECT_EQ(replies[1], "ERR 2: unknown command 'BOGUS'");
    // Searching backwards from position 0 tries only the start, so this tests a prefix.
    EXPECT_EQ(replies[2].rfind("outstanding=0 ", 0), 0u) << replies[2];
    WinBioPtr<WINBIO_UNIT_SCHEMA> units;
    SIZE_T count = 0;
    ASSERT_EQ(dll->EnumBiometricUnits(WINBIO_TYPE_FACIAL_FEATURES, units.put(), &count), S_OK);
    // The facial unit present from the start and the one added through the socket.
    EXPECT_EQ(count, 2u);
}

}  // namespace
