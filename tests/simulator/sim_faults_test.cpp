// Failures the sensor script arms, as a client sees them: in calls and in completions.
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
const fs::path& kTempFolder = PrepareSimEnvironment("winbio-sim-faults-test", SimControl::Socket);

// The trailing 2 is how many calls fail. Both calls in the loop get the status, and the identical
// third one succeeds, so an armed fault is used up and does not stay.
TEST_F(WinBioSim, FailMakesTheNextCallsReturnTheStatus) {
    Script("FAIL OpenSession WINBIO_E_DEVICE_FAILURE 2");
    WINBIO_SESSION_HANDLE handle = 0;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(dll->OpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM, 0, {}, 0,
                                   nullptr, &handle),
                  WINBIO_E_DEVICE_FAILURE);
    }
    ASSERT_EQ(dll->OpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM, 0, {}, 0, nullptr,
                               &handle),
              S_OK);
    EXPECT_EQ(dll->CloseSession(handle), S_OK);
}

// The status may be written as a number or as a name, and without a count one completion is hit.
// The call itself still returns S_OK, so a client learns of the failure from the completion alone.
TEST_F(WinBioSim, FailCompletionMakesTheNextCompletionCarryTheStatus) {
    Script("FAIL_COMPLETION OPEN 0x80098036\nFAIL_COMPLETION MONITOR_PRESENCE E_FAIL");
    Recorder failed;
    WINBIO_SESSION_HANDLE handle = 0;
    ASSERT_EQ(dll->AsyncOpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM, 0, {}, 0,
                                    nullptr, WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr, 0,
                                    &Recorder::Routine, &failed, 1, &handle),
              S_OK);
    ASSERT_TRUE(failed.WaitFor(1));
    EXPECT_EQ(failed.Snapshot()[0].status, WINBIO_E_DEVICE_FAILURE);
    EXPECT_EQ(dll->CloseSession(handle), E_HANDLE);  // a failed open leaves no session

    Recorder recorder;
    // The first open used up the OPEN fault, so this one succeeds while the fault for
    // MONITOR_PRESENCE is still armed.
    handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES);
    ASSERT_EQ(dll->MonitorPresence(handle, facial), S_OK);
    Script("ARRIVE 1\nDEPART 1");
    // Three completions: the open, the arrival, the departure.
    ASSERT_TRUE(recorder.WaitFor(3));
    CloseAsync(recorder, handle);
    const auto seen = recorder.Snapshot();
    EXPECT_EQ(seen[1].status, E_FAIL);
    // The failed completion still says which change it stands for, and the departure after it
    // arrives with S_OK.
    EXPECT_EQ(seen[1].parameters.MonitorPresence.ChangeType, WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE);
    EXPECT_EQ(seen[2].status, S_OK);
}

}  // namespace
