// zevbio end to end: the built program as a child process against the simulated service,
// each run with a sensor script of its own and a fresh data folder.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <zevBiometrics/common/zevBiometrics_Version.h>
#include <zevBiometrics/platform/registry.h>
#include <zevBiometrics/platform/security.h>
#include "zevbio_cli.h"
#include "zevbio_process.h"

namespace zev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const std::string kUnitLines[] = {
    "Using unit id: 1",
    "Device instance id: USB\\VID_2E5A&PID_0F1C&MI_00\\7&2A4C1D3E&0&0000",
};
const std::string kSelf = [] {
    const auto sid = platform::CurrentUserSid();
    return platform::SidToString(sid.data(), sid.size());
}();
const std::string kDatabase = "{6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}";
const std::string kSystemDatabase = "{7A1C2E30-5B4D-4E8F-9A6B-1C2D3E4F5A02}";

Lines Join(std::initializer_list<Lines> aParts) {
    Lines all;
    for (const auto& part : aParts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

const Lines kOpened = Join({{kUnitLines[0], kUnitLines[1]}, {"Open Session"}});
const Lines kClosed = {"Session Closed"};

// The built zevbio; Signal(SIGINT or SIGTERM) is the user's interrupt (Ctrl+Break on Windows).
class Zevbio : public test::ZevbioProcess {
public:
    Zevbio(const Lines& aArgs, const std::map<std::string, std::string>& aEnvironment)
        : ZevbioProcess(ZEVBIO_PATH, aArgs, aEnvironment) {}

    void Signal(int aSignal) { Interrupt(aSignal == SIGTERM); }
};

struct Expected {
    int status;
    Lines out;
    Lines err;
};

void ExpectRun(Zevbio& aRun, const Expected& aExpected) {
    const auto status = aRun.Finish();
    ASSERT_TRUE(status.has_value()) << "zevbio did not end";
    EXPECT_EQ(*status, aExpected.status);
    EXPECT_EQ(aRun.Out(), aExpected.out);
    EXPECT_EQ(aRun.Err(), aExpected.err);
}

// One run: its arguments, the sensor script it plays and what it writes.
struct Case {
    const char* name;
    Lines args;
    std::string script;
    Expected expected;
};

class ZevbioTest : public ::testing::Test {
protected:
#ifdef _WIN32
    // zevbio.exe loads the bare "winbio.dll" from the system folder only: the simulated one
    // goes there, which is done under Wine alone, never to a real system.
    static void SetUpTestSuite() {
        using WineVersion = const char*(__cdecl*)();
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        FUnderWine =
            ntdll != nullptr && reinterpret_cast<WineVersion>(reinterpret_cast<void*>(
                                    ::GetProcAddress(ntdll, "wine_get_version"))) != nullptr;
        if (!FUnderWine) {
            return;
        }
        wchar_t system[MAX_PATH] = {};
        const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
        ASSERT_GT(length, 0u);
        const fs::path target = fs::path(system) / "winbio.dll";
        const auto bytes = [](const fs::path& aPath) {
            std::ifstream in(aPath, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>());
        };
        const std::string built = bytes(ZEVBIO_SIM_DLL);
        ASSERT_FALSE(built.empty()) << ZEVBIO_SIM_DLL;
        if (bytes(target) == built) {
            return;
        }
        // Another test process may be running zevbio meanwhile: the library is written beside
        // and renamed into place, never rewritten where it is loaded from.
        const fs::path fresh = target.string() + "." + std::to_string(::GetCurrentProcessId());
        std::ofstream(fresh, std::ios::binary) << built;
        ASSERT_NE(::MoveFileExW(fresh.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING), FALSE)
            << "error " << ::GetLastError();
    }
    static inline bool FUnderWine = false;
#endif

    void SetUp() override {
#ifdef _WIN32
        if (!FUnderWine) {
            GTEST_SKIP() << "runs under Wine only: it puts the simulated winbio.dll into the "
                            "system folder";
        }
#endif
        std::random_device random;
        for (int tries = 0; tries < 100 && FFolder.empty(); ++tries) {
            FName = "zevbio-test-" + std::to_string(random());
            std::error_code ec;
            if (fs::create_directory(fs::temp_directory_path() / FName, ec)) {
                FFolder = fs::temp_directory_path() / FName;
            }
        }
        ASSERT_FALSE(FFolder.empty());
    }
    void TearDown() override {
#ifdef _WIN32
        if (!FName.empty()) {
            ::RegDeleteTreeW(HKEY_CURRENT_USER, fs::path(RegistryRoot()).c_str());
            ::RegDeleteKeyW(HKEY_CURRENT_USER, fs::path(RegistryRoot()).c_str());
        }
#endif
        std::error_code ec;
        if (!FFolder.empty()) {
            fs::remove_all(FFolder, ec);
        }
    }

    // The environment of a run whose sensor plays aScript; a data folder per run.
    std::map<std::string, std::string> Scene(const std::string& aScript) {
        const fs::path script = FFolder / ("scene" + std::to_string(++FRuns) + ".script");
        std::ofstream(script) << aScript;
        // The service writes its units' configurations keys: to a registry of the test's own.
        return {{"ZEVBIO_SIM_SCRIPT", script.string()},
                {"ZEVBIO_SIM_DATA", (FFolder / ("data" + std::to_string(FRuns))).string()},
#ifdef _WIN32
                { "ZEVBIO_REGISTRY_ROOT",
                  RegistryRoot() }};
#else
                {"ZEVBIO_REGISTRY", RegistryStore()}};
#endif
    }

#ifdef _WIN32
    // The key below HKEY_CURRENT_USER that stands for HKEY_LOCAL_MACHINE.
    [[nodiscard]] std::string RegistryRoot() const {
        return "Software\\zevBiometrics tests\\" + FName;
    }
    [[nodiscard]] std::string SocketPath() const {
        return "\\\\.\\pipe\\" + FName;
    }
#else
    [[nodiscard]] std::string SocketPath() const {
        return (FFolder / "control").string();
    }
#endif
    [[nodiscard]] const fs::path& Folder() const {
        return FFolder;
    }
    [[nodiscard]] std::string RegistryStore() const {
        return (FFolder / "registry.db").string();
    }

    void RunCases(const std::vector<Case>& aCases) {
        for (const auto& c : aCases) {
            SCOPED_TRACE(c.name);
            Zevbio run(c.args, Scene(c.script));
            ExpectRun(run, c.expected);
        }
    }

    // One run that ends as aExpected; its standard output.
    Lines Run(const Lines& aArgs, const std::string& aScript, int aStatus) {
        Zevbio run(aArgs, Scene(aScript));
        const auto status = run.Finish();
        EXPECT_EQ(status, aStatus) << ::testing::PrintToString(aArgs) << "\n"
                                   << ::testing::PrintToString(run.Err());
        return run.Out();
    }

private:
    std::string FName;
    fs::path FFolder;
    int FRuns = 0;
};

TEST_F(ZevbioTest, UnitsAndEnrollments) {
    const std::vector<Case> cases = {
        {"units", {"units"}, "", {0, {kUnitLines[0], kUnitLines[1]}, {}}},
        {"further facial units",
         {"units"},
         "UNIT ADD FACIAL USB\\VID_1234&PID_0001\\1\nUNIT ADD FINGERPRINT X\nUNIT ADD FACIAL Y\n",
         {0,
          {kUnitLines[0], kUnitLines[1], "Unit id: 3",
           "Device instance id: USB\\VID_1234&PID_0001\\1", "Unit id: 5", "Device instance id: Y"},
          {}}},
        {"no unit", {"units"}, "UNITS NONE\n", {2, {}, {"zevbio: Sensor not found!."}}},
        {"enrollments",
         {"enrollments"},
         "",
         {0, Join({kOpened, {"EnumEnrollment: FRONTAL_FULL", "Session Closed"}}), {}}},
        {"every sub-factor",
         {"enrollments"},
         "ENROLL SELF 2\nENROLL SELF 0\n",
         {0,
          Join({kOpened,
                {"EnumEnrollment: FRONTAL_FULL", "EnumEnrollment: FRONTAL_TOKEN",
                 "EnumEnrollment: UNKNOWN", "Session Closed"}}),
          {}}},
        {"nothing enrolled",
         {"enrollments"},
         "UNENROLL SELF ANY\n",
         {0, Join({kOpened, {"Session Closed"}}), {}}},
        {"enumeration refused",
         {"enrollments"},
         "FAIL WinBioEnumEnrollments WINBIO_E_DATABASE_READ_ERROR\n",
         {2,
          Join({kOpened,
                {"Error: An error occurred while trying to read from the database. "
                 "[-2146861027]",
                 "Session Closed"}}),
          {"zevbio: An error occurred while trying to read from the database. (code "
           "-2146861027)"}}},
        {"no sensor", {"enrollments"}, "UNITS NONE\n", {2, {}, {"zevbio: Sensor not found!."}}},
    };
    RunCases(cases);
}

TEST_F(ZevbioTest, RecognizeAndIdentify) {
    const std::string scene = "ARRIVE 1\nTRACK 1 FACE_TOO_FAR\nRECOGNIZE 1 SELF\n";
    const Lines seen =
        Join({kOpened,
              {"Monitor Presence [1]: ARRIVE", "Monitor Presence [1]: TRACK [FACE Too Far]",
               "Monitor Presence [1]: RECOGNIZE " + kSelf}});
    const Lines nothing = Join({kOpened, {"Session Closed"}});
    const std::string lowerSelf = "s" + kSelf.substr(1);
    const std::vector<Case> cases = {
        {"any face",
         {"recognize"},
         scene,
         {0, Join({seen, {"#Recognized", "Session Closed"}}), {}}},
        {"the account, given in lower case",
         {"recognize", "--sid", lowerSelf},
         scene,
         {0, Join({seen, {"#Recognized", "Session Closed"}}), {}}},
        {"another account",
         {"recognize", "--sid", "S-1-5-21-1-2-3-1001", "--timeout", "300"},
         "ARRIVE 1\nRECOGNIZE 1 SELF\n",
         {1,
          Join({kOpened,
                {"Monitor Presence [1]: ARRIVE", "Monitor Presence [1]: RECOGNIZE " + kSelf,
                 "Session Closed"}}),
          {}}},
        {"no face in time", {"recognize", "--timeout", "200"}, "", {1, nothing, {}}},
        // zevbio's 0 is no limit (the library's own 0 would not wait at all).
        {"limit 0, the face after a while",
         {"recognize", "--timeout", "0"},
         "SLEEP 500\n" + scene,
         {0, Join({seen, {"#Recognized", "Session Closed"}}), {}}},
        {"identified",
         {"identify"},
         scene,
         {0, Join({seen, {"#Identified: " + kSelf, "Session Closed"}}), {}}},
        {"a face that is nobody's",
         {"identify"},
         "ARRIVE 1\nRECOGNIZE 1 UNKNOWN\n",
         {1,
          Join({kOpened,
                {"Monitor Presence [1]: ARRIVE", "Monitor Presence [1]: RECOGNIZE",
                 "#Identified: ", "Session Closed"}}),
          {}}},
        {"nobody in time",
         {"identify", "--timeout", "200"},
         "",
         {1, Join({kOpened, {"#Identified: ", "Session Closed"}}), {}}},
        {"identify limit 0, the face after a while",
         {"identify", "--timeout", "0"},
         "SLEEP 500\n" + scene,
         {0, Join({seen, {"#Identified: " + kSelf, "Session Closed"}}), {}}},
    };
    RunCases(cases);
}

// A request held by the service (here: the window has no focus) says once, a few seconds in,
// that it still waits and why that may be; it then ends at its limit as ever.
TEST_F(ZevbioTest, ARequestStillWaitingSaysOnceThatTheWindowMayNeedTheFocus) {
    Zevbio run({"identify-sample", "--timeout", "3500"}, Scene("FOCUS LOST\nSAMPLE SELF\n"));
    EXPECT_EQ(run.Finish(), 1);
    EXPECT_EQ(run.Out(), Join({kOpened, {"Cancelled operation."}, kClosed}));
    const Lines err = run.Err();
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].rfind("zevbio: still waiting for a sample; ", 0), 0u) << err[0];
    EXPECT_NE(err[0].find("focus"), std::string::npos) << err[0];
}

TEST_F(ZevbioTest, FailuresEndWithStatus2AndTheirMessageAndCode) {
    const std::string refused = "A presence monitor is already active on that session.";
    const std::string unavailable =
        "A private pool cannot be created because one or more biometric units are not "
        "available.";
    const std::vector<Case> cases = {
        // The component's own error line, then the session is closed.
        {"monitor refused",
         {"recognize"},
         "FAIL WinBioMonitorPresence WINBIO_E_PRESENCE_MONITOR_ACTIVE\n",
         {2,
          Join({kOpened, {"Error: " + refused + " [-2146860982]", "Session Closed"}}),
          {"zevbio: " + refused + " (code -2146860982)"}}},
        {"monitor refused to identify",
         {"identify"},
         "FAIL WinBioMonitorPresence WINBIO_E_PRESENCE_MONITOR_ACTIVE\n",
         {2,
          Join({kOpened, {"Error: " + refused + " [-2146860982]", "Session Closed"}}),
          {"zevbio: " + refused + " (code -2146860982)"}}},
        {"monitor refused to monitor",
         {"monitor", "--seconds", "30"},
         "FAIL WinBioMonitorPresence WINBIO_E_PRESENCE_MONITOR_ACTIVE\n",
         {2,
          Join({kOpened, {"Error: " + refused + " [-2146860982]", "Session Closed"}}),
          {"zevbio: " + refused + " (code -2146860982)"}}},
        {"open completes with a failure",
         {"monitor"},
         "FAIL_COMPLETION OPEN WINBIO_E_SENSOR_UNAVAILABLE\n",
         {2,
          {kUnitLines[0], kUnitLines[1], "Error: " + unavailable + " [-2146861004]"},
          {"zevbio: " + unavailable + " (code -2146861004)"}}},
        // What the demo shows in a message box: no log line.
        {"open refused",
         {"recognize"},
         "FAIL WinBioAsyncOpenSession WINBIO_E_DEVICE_FAILURE\n",
         {2,
          {kUnitLines[0], kUnitLines[1]},
          {"zevbio: A biometric sensor has failed. (code -2146861002)"}}},
        {"no sensor", {"identify"}, "UNITS NONE\n", {2, {}, {"zevbio: Sensor not found!."}}},
        {"no sensor to monitor",
         {"monitor", "--seconds", "1"},
         "UNITS NONE\n",
         {2, {}, {"zevbio: Sensor not found!."}}},
    };
    RunCases(cases);
}

// GCC's ThreadSanitizer runtime gives each thread its signal context at the thread's first
// blocking call, and an asynchronous signal that lands while the thread is making it is kept in a
// second context that the thread then overwrites: the signal is lost, its handler never runs.
// zevbio's main thread may make its first wait just as the line these tests wait for comes out,
// so on a loaded machine the interrupt sent then is lost at times. The other builds test it.
bool InterruptsAreTestable() {
#if defined(__SANITIZE_THREAD__)
    return false;
#else
    return true;
#endif
}

TEST_F(ZevbioTest, MonitorWritesEveryChangeUntilInterrupted) {
    if (!test::ZevbioProcess::CanInterrupt()) {
        GTEST_SKIP() << "no console to send the interrupt through";
    }
    if (!InterruptsAreTestable()) {
        GTEST_SKIP() << "ThreadSanitizer's runtime can lose a signal that arrives while the "
                        "thread creates its signal context";
    }
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        Zevbio run({"monitor"}, Scene("ARRIVE 1\n"
                                      "TRACK 1 FACE_TOO_FAR\n"
                                      "TRACK 1 0\n"
                                      "TRACK 1 FACE_TOO_FAR|FACE_TOO_LOW\n"
                                      "ARRIVE 2\n"
                                      "RECOGNIZE 2 UNKNOWN\n"
                                      "RECOGNIZE 1 SELF\n"
                                      "UPDATE_ALL\n"
                                      "UNKNOWN\n"
                                      "DEPART 2\n"
                                      "DEPART 1\n"));
        ASSERT_TRUE(run.WaitForLine("Monitor Presence [1]: DEPART"));
        run.Signal(signal);
        ExpectRun(
            run,
            {0,
             Join({kOpened,
                   {"Monitor Presence [1]: ARRIVE", "Monitor Presence [1]: TRACK [FACE Too Far]",
                    "Monitor Presence [1]: TRACK []", "Monitor Presence [1]: TRACK []",
                    "Monitor Presence [2]: ARRIVE", "Monitor Presence [2]: RECOGNIZE",
                    "Monitor Presence [1]: RECOGNIZE " + kSelf, "Monitor Presence: UPDATE ALL",
                    "Monitor Presence: UNKNOWN", "Monitor Presence [2]: DEPART",
                    "Monitor Presence [1]: DEPART", "Session Closed"}}),
             {}});
    }
}

TEST_F(ZevbioTest, MonitorForSeconds) {
    Zevbio run({"monitor", "--seconds", "0"}, Scene(""));
    ExpectRun(run, {0, Join({kOpened, {"Session Closed"}}), {}});
}

// Every command that waits for a sample has a limit (identify-sample's is tested above);
// passing it cancels the request and ends the command with status 1.
TEST_F(ZevbioTest, RequestsThatWaitForASampleEndAtTheirLimit) {
    const std::vector<Case> cases = {
        {"no sample to verify in time",
         {"verify", "--sid", kSelf, "--timeout", "200"},
         "",
         {1, Join({kOpened, {"Cancelled operation."}, kClosed}), {}}},
        // Long enough for the first capture on a loaded machine.
        {"enrollment unfinished in time",
         {"enroll", "--subfactor", "1", "--timeout", "2000"},
         "CAPTURES 2\nSAMPLE SELF\n",
         {1,
          Join({kOpened,
                {"Enroll Begin", "Enroll Capture [1]: MORE DATA", "Cancelled operation."},
                kClosed}),
          {"zevbio: Nothing completed within 2000 ms of a capture's wait; the request was "
           "cancelled"}}},
        {"no sample to capture in time",
         {"capture", "--timeout", "1"},
         "SLEEP 60000\nSAMPLE SELF\n",
         {1,
          Join({kOpened, {"Cancelled operation."}, kClosed}),
          {"zevbio: Nothing completed within 1 ms; the request was cancelled"}}},
    };
    RunCases(cases);
}

// 0 is no limit; an enrollment's limit is each capture's wait, so one of many slow captures
// (together longer than the limit) finishes, and a capture that does not come ends it.
TEST_F(ZevbioTest, ALimitOf0IsNoneAndAnEnrollmentsLimitIsEachCapturesWait) {
    const std::vector<Case> cases = {
        {"a capture after a while, no limit",
         {"capture", "--timeout", "0"},
         "SLEEP 500\nSAMPLE SELF\n",
         {0, Join({kOpened, {"Capture Sample: 40 x 48"}, kClosed}), {}}},
        {"three captures, together past the limit",
         {"enroll", "--subfactor", "2", "--timeout", "3000"},
         "CAPTURES 3\nSAMPLE SELF\nSLEEP 2000\nSAMPLE SELF\nSLEEP 2000\nSAMPLE SELF\n",
         {0,
          Join({kOpened,
                {"Enroll Begin", "Enroll Capture [1]: MORE DATA", "Enroll Capture [2]: MORE DATA",
                 "Enroll Capture [3]: COMPLETE", "Enroll Commit: " + kSelf + " NEW"},
                kClosed}),
          {}}},
    };
    RunCases(cases);
}

TEST_F(ZevbioTest, RequestsWriteALinePerEvent) {
    const std::string unknownId =
        "The biometric sample does not match any known identity. [-2146861053]";
    const std::string noMatch =
        "The biometric sample does not match the specified identity or sub-factor. [-2146861051]";
    const std::string badCapture =
        "The captured sample cannot be used for further biometric operations.";
    const std::string other = "S-1-5-21-1-2-3-1001";
    const std::vector<Case> cases = {
        {"identified",
         {"identify-sample"},
         "SAMPLE SELF\n",
         {0, Join({kOpened, {"Identify [1]: " + kSelf + " FRONTAL_FULL"}, kClosed}), {}}},
        // A verdict, not a failure: its error line, nothing on standard error.
        {"nobody's sample",
         {"identify-sample"},
         "SAMPLE " + other + "\n",
         {1, Join({kOpened, {"Error: " + unknownId}, kClosed}), {}}},
        {"no sample in time",
         {"identify-sample", "--timeout", "200"},
         "",
         {1, Join({kOpened, {"Cancelled operation."}, kClosed}), {}}},
        {"identify limit of 1 ms",
         {"identify-sample", "--timeout", "1"},
         "SLEEP 60000\nSAMPLE SELF\n",
         {1, Join({kOpened, {"Cancelled operation."}, kClosed}), {}}},
        {"unusable sample",
         {"identify-sample"},
         "BAD_SAMPLE FACE_TOO_DARK\n",
         {2,
          Join({kOpened, {"Error: " + badCapture + " [-2146861048]"}, kClosed}),
          {"zevbio: " + badCapture + " (code -2146861048)"}}},
        {"refused at once",
         {"identify-sample"},
         "FAIL WinBioIdentify WINBIO_E_DEVICE_FAILURE\n",
         {2,
          Join({kOpened, {"Error: A biometric sensor has failed. [-2146861002]"}, kClosed}),
          {"zevbio: A biometric sensor has failed. (code -2146861002)"}}},
        {"verified",
         {"verify", "--sid", kSelf},
         "SAMPLE SELF\n",
         {0, Join({kOpened, {"Verify [1]: MATCH " + kSelf + " ANY"}, kClosed}), {}}},
        {"verified sub-factor",
         {"verify", "--sid", kSelf, "--subfactor", "1"},
         "SAMPLE SELF\n",
         {0, Join({kOpened, {"Verify [1]: MATCH " + kSelf + " FRONTAL_FULL"}, kClosed}), {}}},
        {"another sub-factor",
         {"verify", "--sid", kSelf, "--subfactor", "2"},
         "SAMPLE SELF\n",
         {1, Join({kOpened, {"Error: " + noMatch}, kClosed}), {}}},
        {"someone else's face",
         {"verify", "--sid", kSelf},
         "SAMPLE " + other + "\n",
         {1, Join({kOpened, {"Error: " + noMatch}, kClosed}), {}}},
        {"enrolled with an unusable sample between",
         {"enroll", "--subfactor", "2"},
         "CAPTURES 3\nSAMPLE SELF\nBAD_SAMPLE FACE_TOO_FAR\nSAMPLE SELF\nSAMPLE SELF\n",
         {0,
          Join({kOpened,
                {"Enroll Begin", "Enroll Capture [1]: MORE DATA",
                 "Enroll Capture [2]: BAD CAPTURE [FACE Too Far]", "Enroll Capture [3]: MORE DATA",
                 "Enroll Capture [4]: COMPLETE", "Enroll Commit: " + kSelf + " NEW"},
                kClosed}),
          {}}},
        {"enrolled again",
         {"enroll", "--subfactor", "1"},
         "CAPTURES 1\nSAMPLE SELF\n",
         {0,
          Join({kOpened,
                {"Enroll Begin", "Enroll Capture [1]: COMPLETE",
                 "Enroll Commit: " + kSelf + " EXISTING"},
                kClosed}),
          {}}},
        // The refused begin is reported once and nothing else is sent.
        {"begin refused",
         {"enroll", "--subfactor", "255"},
         "SAMPLE SELF\n",
         {2,
          Join({kOpened,
                {"Error: The specified sub-factor value is out of range or is not supported. "
                 "[-2146860981]"},
                kClosed}),
          {"zevbio: The specified sub-factor value is out of range or is not supported. (code "
           "-2146860981)"}}},
        {"captured",
         {"capture"},
         "SAMPLE SELF\n",
         {0, Join({kOpened, {"Capture Sample: 40 x 48"}, kClosed}), {}}},
        {"malformed sample",
         {"capture"},
         "MALFORMED_SAMPLE\n",
         {2,
          Join({kOpened, {"Error: " + badCapture + " [-2146861048]"}, kClosed}),
          {"zevbio: " + badCapture + " (code -2146861048)"}}},
        {"deleted",
         {"delete", "--sid", kSelf, "--subfactor", "1"},
         "",
         {0, Join({kOpened, {"Template Deleted [1]: " + kSelf + " FRONTAL_FULL"}, kClosed}), {}}},
        {"nothing to delete",
         {"delete", "--sid", kSelf, "--subfactor", "2"},
         "",
         {2,
          Join({kOpened,
                {"Error: No records were deleted because the specified identity and sub-factor "
                 "are not present in the database. [-2146861029]"},
                kClosed}),
          {"zevbio: No records were deleted because the specified identity and sub-factor are "
           "not present in the database. (code -2146861029)"}}},
        {"no sensor",
         {"verify", "--sid", kSelf},
         "UNITS NONE\n",
         {2, {}, {"zevbio: Sensor not found!."}}},
    };
    RunCases(cases);
}

TEST_F(ZevbioTest, CaptureWritesThePictureToTheGivenFileOnly) {
    const fs::path pictures = Folder() / "pictures";
    fs::create_directory(pictures);
    const fs::path picture = pictures / "face.pgm";
    std::ofstream(picture) << std::string(5000, 'x');
    Zevbio run({"capture", "--out", picture.string()}, Scene("SAMPLE SELF\n"));
    ExpectRun(
        run,
        {0,
         Join({kOpened, {"Capture Sample: 40 x 48", "#Captured: " + picture.string()}, kClosed}),
         {}});
    EXPECT_EQ(std::distance(fs::directory_iterator(pictures), fs::directory_iterator()), 1);
    std::ifstream in(picture, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string header = "P5\n40 48\n255\n";
    ASSERT_EQ(bytes.size(), header.size() + 40 * 48);
    EXPECT_EQ(bytes.substr(0, header.size()), header);

    // A sample that cannot be read leaves the file as it was.
    Zevbio malformed({"capture", "--out", picture.string()}, Scene("MALFORMED_SAMPLE\n"));
    EXPECT_EQ(malformed.Finish(), 2);
    std::ifstream again(picture, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), std::istreambuf_iterator<char>()),
              bytes);
}

// Every path the service and zevbio take (the script, the data folder, the registry's store,
// --out) is UTF-8 and reaches the system as such (UTF-16 on Windows), not in a code page.
TEST_F(ZevbioTest, EveryPathSettingTakesAFolderBeyondAscii) {
    const std::string name = "n\xC3\xA4 \xE9\xA1\x94";  // nä 顔
    const fs::path folder = Folder() / fs::path(std::u8string(name.begin(), name.end()));
    fs::create_directory(folder);
    const auto utf8 = [](const fs::path& aPath) {
        const std::u8string text = aPath.u8string();
        return std::string(text.begin(), text.end());
    };
    std::ofstream(folder / "scene.script") << "SAMPLE SELF\n";
    std::map<std::string, std::string> environment = Scene("");
    environment["ZEVBIO_SIM_SCRIPT"] = utf8(folder / "scene.script");
    environment["ZEVBIO_SIM_DATA"] = utf8(folder / "data");
#ifndef _WIN32
    environment["ZEVBIO_REGISTRY"] = utf8(folder / "registry.db");
#endif
    const std::string picture = utf8(folder / "face.pgm");

    Zevbio run({"capture", "--out", picture}, environment);
    ExpectRun(
        run,
        {0, Join({kOpened, {"Capture Sample: 40 x 48", "#Captured: " + picture}, kClosed}), {}});
    EXPECT_TRUE(fs::is_regular_file(folder / "face.pgm"));
    EXPECT_FALSE(fs::is_empty(folder / "data"));
#ifndef _WIN32
    EXPECT_TRUE(fs::is_regular_file(folder / "registry.db"));
#endif
}

#ifndef _WIN32
// Where each user has a private group and umask 002, a folder of the user's is 0775: the data
// folder below it is used, as OpenSSH takes such a folder.
TEST_F(ZevbioTest, AFolderMadeUnderUmask002IsAccepted) {
    const group* own = ::getgrgid(::getgid());    // NOLINT(concurrency-mt-unsafe): one thread
    const passwd* user = ::getpwuid(::getuid());  // NOLINT(concurrency-mt-unsafe): one thread
    if (own == nullptr || user == nullptr || std::string(own->gr_name) != user->pw_name) {
        GTEST_SKIP() << "the user's primary group is not a private group of the user's name";
    }
    const mode_t before = ::umask(002);
    const fs::path mine = Folder() / "mytest";
    fs::create_directory(mine);
    ::umask(before);
    ASSERT_EQ(fs::status(mine).permissions() & fs::perms::group_write, fs::perms::group_write);
    std::map<std::string, std::string> environment = Scene("");
    environment["ZEVBIO_SIM_DATA"] = (mine / "data").string();
    Zevbio run({"enrollments"}, environment);
    ExpectRun(run, {0, Join({kOpened, {"EnumEnrollment: FRONTAL_FULL", "Session Closed"}}), {}});
    EXPECT_FALSE(fs::is_empty(mine / "data"));
}
#endif

TEST_F(ZevbioTest, APictureThatCannotBeSavedIsRefusedBeforeTheCapture) {
    const fs::path picture = Folder() / "missing" / "face.pgm";
    Zevbio run({"capture", "--out", picture.string()}, Scene("SAMPLE SELF\n"));
    ExpectRun(
        run,
        {2, {}, {"zevbio: Cannot write '" + picture.string() + "': No such file or directory"}});
    EXPECT_FALSE(fs::exists(Folder() / "missing"));
}

TEST_F(ZevbioTest, AnInterruptCancelsTheWaitingRequest) {
    if (!test::ZevbioProcess::CanInterrupt()) {
        GTEST_SKIP() << "no console to send the interrupt through";
    }
    if (!InterruptsAreTestable()) {
        GTEST_SKIP() << "ThreadSanitizer's runtime can lose a signal that arrives while the "
                        "thread creates its signal context";
    }
    struct Interrupted {
        Lines args;
        std::string sent;  // the line after which the request waits for a sample
        Expected expected;
    };
    const Interrupted cases[] = {
        {{"enroll", "--subfactor", "1"},
         "Enroll Begin",
         {2,
          Join({kOpened, {"Enroll Begin", "Cancelled operation."}, kClosed}),
          {"zevbio: Interrupted before the request completed"}}},
        {{"verify", "--sid", kSelf},
         "Open Session",
         {1, Join({kOpened, {"Cancelled operation."}, kClosed}), {}}},
        {{"capture"},
         "Open Session",
         {2,
          Join({kOpened, {"Cancelled operation."}, kClosed}),
          {"zevbio: Interrupted before the request completed"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Zevbio run(c.args, Scene(""));
        ASSERT_TRUE(run.WaitForLine(c.sent));
        run.Signal(SIGINT);
        ExpectRun(run, c.expected);
    }
}

// Private pools are for fingerprint units only: the database is one of that factor, and the
// session on it follows the registered database's factor.
TEST_F(ZevbioTest, PrivateDatabaseFromRegistrationToIdentification) {
    const Lines opened = {"Using unit id: 2",
                          "Device instance id: USB\\VID_2E5A&PID_0B07\\5E1A3F9C7D21",
                          "Open Session"};
    const std::string bare = kDatabase.substr(1, 36);
#ifdef _WIN32
    // The system's own folder: the test's registry is a key, not a file to lie beside.
    const std::string databaseFile = platform::MachineDatabaseFolder() + "\\" + bare + ".DAT";
#else
    const std::string databaseFile = (Folder() / "WinBioDatabase" / (bare + ".DAT")).string();
#endif
    // The export form doubles each backslash of a string.
    std::string exportedFile;
    for (const char c : databaseFile) {
        exportedFile += c == '\\' ? std::string(2, c) : std::string(1, c);
    }
    const std::string fingerprintSystem = "{7A1C2E30-5B4D-4E8F-9A6B-1C2D3E4F5A08}";
    const auto systemLine = [&](const Lines& aOut) {
        ASSERT_FALSE(aOut.empty());
        EXPECT_EQ(aOut[0].rfind("EnumDatabase: " + fingerprintSystem + " ", 0), 0u) << aOut[0];
    };
    Lines out = Run({"db", "list", "--factor", "fingerprint"}, "", 0);
    systemLine(out);
    EXPECT_EQ(out.size(), 1u);

    EXPECT_EQ(Run({"db", "add", "--factor", "FINGERPRINT", "--id", bare}, "", 0),
              (Lines{"AddDatabase: " + kDatabase + " 2", "AddUnit: " + kDatabase + " 2"}));

    out = Run({"db", "list", "--factor", "fingerprint"}, "", 0);
    systemLine(out);
    EXPECT_EQ(std::vector(out.begin() + 1, out.end()),
              Lines{"EnumDatabase: " + kDatabase + " " + databaseFile});

    // The database key and the sensor configuration naming it, as an export shows them.
    const std::string services =
        "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\WbioSrvc";
    EXPECT_EQ(Run({"reg", "export"}, "", 0),
              (Lines{"Windows Registry Editor Version 5.00", "", "[" + services + "]", "",
                     "[" + services + "\\Databases]", "",
                     "[" + services + "\\Databases\\" + kDatabase + "]",
                     "\"Attributes\"=dword:00000001", "\"AutoCreate\"=dword:00000001",
                     "\"AutoName\"=dword:00000000", "\"BiometricType\"=dword:00000008",
                     "\"ConnectionString\"=\"\"", "\"FilePath\"=\"" + exportedFile + "\"",
                     "\"Format\"=\"00000000-0000-0000-0000-000000000000\"",
                     "\"InitialSize\"=dword:00000020", ""}));
    const std::string configurations =
        "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_2E5A&PID_0B07\\5E1A3F9C7D21\\"
        "Device Parameters\\WinBio\\Configurations";
    out = Run({"reg", "export", configurations}, "", 0);
    const std::string configuration =
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\USB\\VID_2E5A&PID_0B07\\"
        "5E1A3F9C7D21\\Device Parameters\\WinBio\\Configurations\\0]";
    EXPECT_EQ(std::vector(out.begin() + 4, out.end()),
              (Lines{configuration, "\"DatabaseId\"=\"" + bare + "\"",
                     "\"EngineAdapterBinary\"=\"EngineAdapter.DLL\"",
                     "\"SensorAdapterBinary\"=\"WinBioSensorAdapter.DLL\"",
                     "\"SensorMode\"=dword:00000001",
                     "\"StorageAdapterBinary\"=\"WinBioStorageAdapter.DLL\"",
                     "\"SystemSensor\"=dword:00000000", ""}));

    // Enrollment and identification on the private pool; its templates are named by GUID.
    out = Run({"enroll", "--db", kDatabase, "--subfactor", "1"},
              "CAPTURES 2\nSAMPLE SELF\nSAMPLE SELF\n", 0);
    ASSERT_EQ(out.size(), 8u);
    const std::string commit = "Enroll Commit: {";
    ASSERT_EQ(out[6].rfind(commit, 0), 0u) << out[6];
    const std::string templateId = out[6].substr(commit.size() - 1, 38);
    EXPECT_EQ(out, Join({opened,
                         {"Enroll Begin", "Enroll Capture [1]: MORE DATA",
                          "Enroll Capture [2]: COMPLETE", "Enroll Commit: " + templateId + " NEW"},
                         kClosed}));
    EXPECT_TRUE(fs::exists(databaseFile));

    EXPECT_EQ(Run({"identify-sample", "--db", kDatabase}, "SAMPLE " + templateId + "\n", 0),
              Join({opened, {"Identify [2]: " + templateId + " FRONTAL_FULL"}, kClosed}));
    // The process user is enrolled in the system database, not in this one.
    EXPECT_EQ(Run({"identify-sample", "--db", kDatabase}, "SAMPLE SELF\n", 1),
              Join({opened,
                    {"Error: The biometric sample does not match any known identity. "
                     "[-2146861053]"},
                    kClosed}));
    EXPECT_EQ(Run({"enrollments", "--db", kDatabase}, "", 0), Join({opened, kClosed}));
    // A private pool gives no raw access.
    Zevbio capture({"capture", "--db", kDatabase}, Scene("SAMPLE SELF\n"));
    EXPECT_EQ(capture.Finish(), 2);
    ASSERT_EQ(capture.Err().size(), 1u);
    EXPECT_NE(capture.Err()[0].find("(code -2147024891)"), std::string::npos);

    // Removal: the file, the configuration (one event) and the key.
    EXPECT_EQ(Run({"db", "remove", "--id", kDatabase}, "", 0),
              Lines{"RemoveDatabase: " + kDatabase});
    EXPECT_FALSE(fs::exists(databaseFile));
    EXPECT_EQ(Run({"db", "list", "--factor", "fingerprint"}, "", 0).size(), 1u);
    EXPECT_EQ(Run({"reg", "export", configurations}, "", 0).size(), 4u);
}

// A facial database may be registered, but the service opens no private pool of a facial unit:
// the request ends with that one failure.
TEST_F(ZevbioTest, AFacialPrivatePoolIsRefusedWithOneClearLine) {
    EXPECT_EQ(Run({"db", "add", "--id", kDatabase}, "", 0),
              (Lines{"AddDatabase: " + kDatabase + " 1", "AddUnit: " + kDatabase + " 1"}));
    Zevbio run({"identify-sample", "--db", kDatabase}, Scene("SAMPLE SELF\n"));
    EXPECT_EQ(run.Finish(), 2);
    const std::string refused =
        "The requested pool type is not supported by this biometric factor.";
    EXPECT_EQ(run.Out(), (Lines{kUnitLines[0], kUnitLines[1]}));
    EXPECT_EQ(run.Err(), Lines{"zevbio: " + refused + " (code -2146860984)"});
}

// --factor names the factor of a database not registered yet (fingerprint: the only one whose
// private pools open).
TEST_F(ZevbioTest, APrivateDatabaseNotYetRegisteredIsSetUpBeforeTheSession) {
    const std::string id = "{0A1B2C3D-0000-4000-8000-000000000001}";
    Zevbio run({"identify-sample", "--db", id, "--factor", "fingerprint"}, Scene("SAMPLE SELF\n"));
    const auto status = run.Finish();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    const Lines out = run.Out();
    const Lines units = {"Using unit id: 2",
                         "Device instance id: USB\\VID_2E5A&PID_0B07\\5E1A3F9C7D21"};
    ASSERT_EQ(out.size(), 12u);
    EXPECT_EQ(std::vector(out.begin(), out.begin() + 3),
              (Lines{units[0], units[1], "Before Initialize Storage: " + id}));
    EXPECT_EQ(out[3].rfind("EnumDatabase: {7A1C2E30-5B4D-4E8F-9A6B-1C2D3E4F5A08}", 0), 0u)
        << out[3];
    EXPECT_EQ(std::vector(out.begin() + 4, out.end()),
              Join({{"AddDatabase: " + id + " 2", "AddUnit: " + id + " 2",
                     "After Initialize Storage: " + id},
                    units,
                    {"Open Session",
                     "Error: The biometric sample does not match any known identity. "
                     "[-2146861053]"},
                    kClosed}));
    EXPECT_EQ(run.Err(), Lines{});
}

TEST_F(ZevbioTest, StorageFailuresEndWithStatus2) {
    const std::string exists = "Database already exists: " + kDatabase;
    const std::string missing = "Database not found: " + kDatabase;
    const std::vector<Case> cases = {
        {"registered",
         {"db", "add", "--id", kDatabase},
         "",
         {0, {"AddDatabase: " + kDatabase + " 1", "AddUnit: " + kDatabase + " 1"}, {}}},
        // The existing database is neither removed nor changed.
        {"registered twice",
         {"db", "add", "--id", kDatabase},
         "",
         {2, {"Error: " + exists + " [5004]"}, {"zevbio: " + exists + " (code 5004)"}}},
        {"a second configuration",
         {"db", "add-unit", "--id", kDatabase, "--unit", "1"},
         "",
         {0, {"AddUnit: " + kDatabase + " 1"}, {}}},
        {"both configurations removed",
         {"db", "remove-unit", "--id", kDatabase},
         "",
         {0, {"RemoveUnit: " + kDatabase + " 1", "RemoveUnit: " + kDatabase + " 1"}, {}}},
        {"no configuration left",
         {"db", "remove-unit", "--id", kDatabase},
         "",
         {2,
          {},
          {"zevbio: Nothing was removed: no sensor configuration of unit 1 names " + kDatabase}}},
        {"no such unit",
         {"db", "add-unit", "--id", kDatabase, "--unit", "7"},
         "",
         {2, {}, {"zevbio: There is no facial unit 7"}}},
        {"no facial unit",
         {"db", "add", "--id", kDatabase},
         "UNITS NONE\n",
         {2, {}, {"zevbio: Sensor not found!."}}},
        {"removed", {"db", "remove", "--id", kDatabase}, "", {0, {}, {}}},
        {"removed twice",
         {"db", "remove", "--id", kDatabase},
         "",
         {2, {"Error: " + missing + " [5002]"}, {"zevbio: " + missing + " (code 5002)"}}},
    };
    RunCases(cases);
}

// The POSIX registry store: its file, its lock and its folder.
#ifndef _WIN32
// A registration that a killed run left cut short is not used; registering again completes it.
// One whose sensor configuration is missing is reported with what adds it.
TEST_F(ZevbioTest, ARegistrationCutShortIsCompletedOrReported) {
    const std::string bare = kDatabase.substr(1, 36);
    const std::string databaseFile = (Folder() / "WinBioDatabase" / (bare + ".DAT")).string();
    {
        ::setenv("ZEVBIO_REGISTRY", RegistryStore().c_str(), 1);
        platform::RegistryKey key;
        ASSERT_EQ(
            platform::OpenOrCreateKey(
                "SYSTEM\\CurrentControlSet\\Services\\WbioSrvc\\Databases\\" + kDatabase, key),
            platform::RegistryStatus::Ok);
        key.WriteDWord("Attributes", 1);
        key.WriteDWord("AutoCreate", 1);
        key.WriteDWord("AutoName", 0);
        key.WriteDWord("BiometricType", 2);
        ::unsetenv("ZEVBIO_REGISTRY");
    }
    EXPECT_EQ(Run({"db", "list"}, "", 0).size(), 1u);
    EXPECT_EQ(Run({"db", "add", "--id", kDatabase}, "", 0),
              (Lines{"AddDatabase: " + kDatabase + " 1", "AddUnit: " + kDatabase + " 1"}));
    const Lines listed = Run({"db", "list"}, "", 0);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1], "EnumDatabase: " + kDatabase + " " + databaseFile);

    EXPECT_EQ(Run({"db", "remove-unit", "--id", kDatabase}, "", 0),
              Lines{"RemoveUnit: " + kDatabase + " 1"});
    const std::string exists = "Database already exists: " + kDatabase;
    Zevbio again({"db", "add", "--id", kDatabase}, Scene(""));
    ExpectRun(again, {2,
                      {"Error: " + exists + " [5004]"},
                      {"zevbio: " + exists + " (code 5004)",
                       "zevbio: No sensor configuration of unit 1 names " + kDatabase +
                           ": 'zevbio db add-unit --id " + kDatabase + "' adds one"}});
}

// A store that is damaged or is a folder is said to be so, by its path, not blamed on missing
// rights; it is left as it is. Commands that only use the service do not stop at it, but a
// listing of the store's databases does not pass a store it cannot read for an empty one.
TEST_F(ZevbioTest, AStoreThatCannotBeUsedIsNamedAndNotBlamedOnRights) {
    const std::string damaged = (Folder() / "damaged.db").string();
    std::ofstream(damaged, std::ios::binary) << std::string(4096, '\x5A');
    const std::string folder = (Folder() / "folder.db").string();
    fs::create_directory(folder);
    struct Store {
        std::string store;
        std::string reason;
    };
    std::vector<Store> stores = {
        {damaged, "The registry store " + damaged +
                      " is damaged or is not a registry store (file is not a database)"},
        {folder, "The registry store " + folder + " is a folder, not a file"},
    };
#ifndef _WIN32
    // A store that another user could change is not trusted with what it registers (the
    // files that db remove deletes among them).
    const fs::path shared = Folder() / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all);
    const std::string inShared = (shared / "registry.db").string();
    std::ofstream(inShared).close();
    const std::string writable = (Folder() / "writable.db").string();
    std::ofstream(writable).close();
    fs::permissions(writable, fs::perms(0666));
    const std::string untrusted = " (another user could change what it registers)";
    stores.push_back({inShared, "The registry store " + inShared + " is refused: the folder " +
                                    shared.string() +
                                    " can be written by other users (mode 0777); to allow it: "
                                    "chmod g-w,o-w " +
                                    shared.string() + untrusted});
    stores.push_back({writable, "The registry store " + writable + " is refused: the file " +
                                    writable +
                                    " can be written by other users (mode 0666); to allow it: "
                                    "chmod g-w,o-w " +
                                    writable + untrusted});
#endif
    for (const auto& store : stores) {
        SCOPED_TRACE(store.store);
        const struct {
            Lines args;
            Expected expected;
        } cases[] = {
            {{"units"}, {0, {kUnitLines[0], kUnitLines[1]}, {}}},
            {{"db", "add", "--id", kDatabase},
             {2, {"Error: " + store.reason + " [0]"}, {"zevbio: " + store.reason}}},
            {{"identify-sample", "--db", kDatabase},
             {2, {kUnitLines[0], kUnitLines[1]}, {"zevbio: " + store.reason}}},
            {{"reg", "export"},
             {2,
              {},
              {"zevbio: Cannot read the key "
               "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\WbioSrvc: " +
               store.reason}}},
            {{"db", "list"}, {2, {}, {"zevbio: " + store.reason}}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::PrintToString(c.args));
            auto environment = Scene("SAMPLE SELF\n");
            environment["ZEVBIO_REGISTRY"] = store.store;
            Zevbio run(c.args, environment);
            ExpectRun(run, c.expected);
        }
    }
    std::ifstream in(damaged, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              std::string(4096, '\x5A'));
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(ZevbioTest, TheStoresMissingFoldersAreMade) {
    auto environment = Scene("");
    const fs::path store = Folder() / "a" / "b" / "c" / "registry.db";
    environment["ZEVBIO_REGISTRY"] = store.string();
    Zevbio run({"db", "add", "--id", kDatabase}, environment);
    ExpectRun(run, {0, {"AddDatabase: " + kDatabase + " 1", "AddUnit: " + kDatabase + " 1"}, {}});
    EXPECT_TRUE(fs::is_regular_file(store));
}

TEST_F(ZevbioTest, WithoutWriteAccessNothingIsWritten) {
    const std::string denied =
        "Unable to write to registry. Your application does NOT have Administrator level "
        "privileges.";
    // A store that cannot be made, its folder being a file: every write is refused, as
    // without administrator rights.
    const fs::path blocker = Folder() / "blocker";
    std::ofstream(blocker) << "file";
    const std::string store = (blocker / "registry.db").string();
    struct Denied {
        Lines args;
        Expected expected;
    };
    const Denied cases[] = {
        {{"db", "add", "--id", kDatabase},
         {2, {"Error: " + denied + " [5000]"}, {"zevbio: " + denied + " (code 5000)"}}},
        {{"db", "remove", "--id", kDatabase},
         {2, {"Error: " + denied + " [5000]"}, {"zevbio: " + denied + " (code 5000)"}}},
        {{"identify-sample", "--db", kDatabase},
         {2, {kUnitLines[0], kUnitLines[1]}, {"zevbio: " + denied + " (code 5005)"}}},
        {{"reg", "export"},
         {2,
          {},
          {"zevbio: The key HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\WbioSrvc "
           "does not exist"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto environment = Scene("SAMPLE SELF\n");
        environment["ZEVBIO_REGISTRY"] = store;
        Zevbio run(c.args, environment);
        ExpectRun(run, c.expected);
    }
    EXPECT_TRUE(fs::is_regular_file(blocker));
}
#endif

TEST_F(ZevbioTest, SimSendsOneCommandToARunningService) {
    auto environment = Scene("");
    environment["ZEVBIO_SIM_SOCKET"] = SocketPath();
    Zevbio monitor({"monitor"}, environment);
    ASSERT_TRUE(monitor.WaitForLine("Open Session"));

    const std::map<std::string, std::string> client{{"ZEVBIO_SIM_SOCKET", SocketPath()}};
    const std::vector<Case> commands = {
        {"arrive", {"sim", "ARRIVE", "7"}, "", {0, {"OK"}, {}}},
        {"track", {"sim", "TRACK", "7", "FACE_TOO_NEAR"}, "", {0, {"OK"}, {}}},
        {"one word with blanks", {"sim", "RECOGNIZE 7 UNKNOWN"}, "", {0, {"OK"}, {}}},
        {"a negative status",
         {"sim", "FAIL", "WinBioIdentify", "-2146861051"},
         "",
         {0, {"OK"}, {}}},
        {"refused", {"sim", "WAVE", "7"}, "", {2, {}, {}}},
        {"two lines", {"sim", "DEPART 7\nUNKNOWN"}, "", {2, {}, {}}},
        {"depart", {"sim", "DEPART", "7"}, "", {0, {"OK"}, {}}},
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c.name);
        Zevbio sim(c.args, client);
        const auto status = sim.Finish();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, c.expected.status);
        EXPECT_EQ(sim.Out(), c.expected.out);
        if (c.expected.status == 2) {
            ASSERT_EQ(sim.Err().size(), 1u);
            EXPECT_EQ(sim.Err()[0].rfind("zevbio: ", 0), 0u) << sim.Err()[0];
        }
    }
    ASSERT_TRUE(monitor.WaitForLine("Monitor Presence [7]: DEPART"));

    Zevbio stats({"sim", "STATS"}, client);
    ASSERT_EQ(stats.Finish(), 0);
    ASSERT_EQ(stats.Out().size(), 1u);
    EXPECT_EQ(stats.Out()[0].rfind("outstanding=", 0), 0u) << stats.Out()[0];

    if (!test::ZevbioProcess::CanInterrupt()) {
        return;  // the monitor is killed
    }
    monitor.Signal(SIGINT);
    ExpectRun(monitor,
              {0,
               Join({kOpened,
                     {"Monitor Presence [7]: ARRIVE", "Monitor Presence [7]: TRACK [FACE Too Near]",
                      "Monitor Presence [7]: RECOGNIZE", "Monitor Presence [7]: DEPART",
                      "Session Closed"}}),
               {}});
}

// A monitor that the service ends with a failure (here: the sensor is gone) is not left
// running unseen: the last change comes, then why, and the exit status is 2.
TEST_F(ZevbioTest, AMonitorThatEndsWithAFailureSaysWhyAndEndsWithStatus2) {
    auto environment = Scene("");
    environment["ZEVBIO_SIM_SOCKET"] = SocketPath();
    Zevbio monitor({"monitor"}, environment);
    const std::map<std::string, std::string> client{{"ZEVBIO_SIM_SOCKET", SocketPath()}};
    ASSERT_TRUE(monitor.WaitForLine("Open Session"));
    // Once a change is seen the monitor runs.
    Zevbio arrive({"sim", "ARRIVE", "7"}, client);
    ASSERT_EQ(arrive.Finish(), 0);
    ASSERT_TRUE(monitor.WaitForLine("Monitor Presence [7]: ARRIVE"));
    Zevbio gone({"sim", "UNITS", "NONE"}, client);
    ASSERT_EQ(gone.Finish(), 0);
    const std::string invalid =
        "The unit ID number does not correspond to a valid biometric device.";
    ExpectRun(monitor, {2,
                        Join({kOpened,
                              {"Monitor Presence [7]: ARRIVE", "Monitor Presence: UNKNOWN",
                               "Error: " + invalid + " [-2146861054]", "Session Closed"}}),
                        {"zevbio: " + invalid + " (code -2146861054)"}});
}

TEST_F(ZevbioTest, SimWithoutAService) {
    Zevbio unset({"sim", "STATS"}, {});
    ExpectRun(unset,
              {2,
               {},
               {"zevbio: ZEVBIO_SIM_SOCKET is not set; it names the control socket of a running "
                "simulated service"}});

    Zevbio nobody({"sim", "STATS"}, {{"ZEVBIO_SIM_SOCKET", SocketPath()}});
#ifdef _WIN32
    // The system's own text for a pipe that is not there.
    ASSERT_EQ(nobody.Finish(), 2);
    EXPECT_EQ(nobody.Out(), Lines{});
    ASSERT_EQ(nobody.Err().size(), 1u);
    EXPECT_EQ(nobody.Err()[0].rfind("zevbio: Nothing listens at " + SocketPath() + ": ", 0), 0u)
        << nobody.Err()[0];
#else
    ExpectRun(
        nobody,
        {2, {}, {"zevbio: Nothing listens at " + SocketPath() + ": No such file or directory"}});
#endif
}

TEST_F(ZevbioTest, MalformedArgumentsAreRefusedClearly) {
    struct Refusal {
        Lines args;
        const char* message;  // the start of the first line on standard error
    };
    const Refusal refusals[] = {
        {{"recognize", "--sid", "bad"}, "--sid: 'bad' is not a SID"},
        {{"recognize", "--sid", ""}, "--sid: '' is not a SID"},
        {{"recognize", "--sid", "S-1-5-99999999999"}, "--sid: 'S-1-5-99999999999' is not a SID"},
        {{"recognize", "--timeout", "-1"}, "--timeout: Value -1 not in range"},
        {{"recognize", "--timeout", "abc"}, "--timeout: "},
        {{"identify", "--timeout", "2147483648"}, "--timeout: Value 2147483648 not in range"},
        {{"identify", "--timeout", "-2147483648"}, "--timeout: Value -2147483648 not in range"},
        {{"monitor", "--seconds", "-3"}, "--seconds: Value -3 not in range"},
        {{}, "A subcommand is required"},
        {{"wave"}, "zevbio: 'wave' is not a command"},
        {{"-x"}, "zevbio: '-x' is not a command"},
        {{"units", "identify"}, "The following argument was not expected: identify"},
        {{"sim"}, "COMMAND is required"},
        {{"verify"}, "--sid is required"},
        {{"verify", "--sid", "bad"}, "--sid: 'bad' is not a SID"},
        {{"verify", "--sid", kSelf, "--subfactor", "256"}, "--subfactor: Value 256 not in range"},
        {{"enroll"}, "--subfactor is required"},
        {{"enroll", "--subfactor", "-1"}, "--subfactor: Value -1 not in range"},
        {{"delete", "--sid", kSelf}, "--subfactor is required"},
        {{"delete", "--subfactor", "1"}, "--sid is required"},
        {{"capture", "--out", fs::temp_directory_path().string()}, "--out: '"},
        {{"identify-sample", "--db", "nope"}, "--db: 'nope' is not a GUID"},
        {{"identify-sample", "--db", "{6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4}"}, "--db: '{"},
        {{"enrollments", "--db", ""}, "--db: '' is not a GUID"},
        {{"recognize", "--db", kDatabase}, "The following arguments were not expected"},
        {{"db"}, "A subcommand is required"},
        {{"db", "add"}, "--id is required"},
        {{"db", "list", "--factor", "iris"}, "--factor: 'iris' is not facial or fingerprint"},
        {{"db", "remove", "--id", kDatabase, "--unit", "1"}, "The following arguments were not"},
        {{"db", "add-unit", "--id", kDatabase, "--unit", "0"}, "--unit: Value 0 not in range"},
        {{"reg"}, "A subcommand is required"},
        {{"reg", "export", "HKCU\\Software"}, "zevbio: 'HKCU\\Software' is not a key below"},
        {{"reg", "export", "SYSTEM"}, "zevbio: 'SYSTEM' is not a key below"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(::testing::PrintToString(r.args));
        Zevbio run(r.args, Scene(""));
        const auto status = run.Finish();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 2);
        EXPECT_EQ(run.Out(), Lines{});
        ASSERT_FALSE(run.Err().empty());
        EXPECT_EQ(run.Err()[0].rfind(r.message, 0), 0u) << run.Err()[0];
    }
}

// The library's version, then the facial providers' where the service lists some.
TEST_F(ZevbioTest, VersionGivesTheLibrarysAndTheFacialProvidersVersions) {
    const std::string library = std::string("zevBiometrics ") + ZEVBIOMETRICS_VERSION;
    EXPECT_EQ(Run({"--version"}, "", 0),
              (Lines{library, "Simulated facial service provider (zevBiometrics) 1.0"}));
    EXPECT_EQ(Run({"--version"}, "UNITS NONE\n", 0), Lines{library});
}

// The access probe's key is made before the registration's group: a registration that fails
// leaves it all the same.
TEST_F(ZevbioTest, AFailedRegistrationLeavesTheProbeKey) {
    const std::string exists = "Database already exists: " + kSystemDatabase;
    Zevbio run({"db", "add", "--id", kSystemDatabase}, Scene(""));
    ExpectRun(run, {2,
                    {"Error: " + exists + " [5004]"},
                    {"zevbio: " + exists + " (code 5004)",
                     "zevbio: No sensor configuration of unit 1 names " + kSystemDatabase +
                         ": 'zevbio db add-unit --id " + kSystemDatabase + "' adds one"}});
    EXPECT_EQ(Run({"reg", "export", "HKLM\\Software\\Tarvelo\\zevBiometrics"}, "", 0),
              (Lines{"Windows Registry Editor Version 5.00", "",
                     "[HKEY_LOCAL_MACHINE\\Software\\Tarvelo\\zevBiometrics]", ""}));
}

TEST_F(ZevbioTest, HelpOnEachCommand) {
    // The program, each group and each command of the program's own list.
    std::vector<Lines> commands{{}};
    for (const auto& command : ZevbioCommandList()) {
        Lines words;
        std::istringstream name{std::string(command.Name)};
        for (std::string word; name >> word;) {
            words.push_back(word);
        }
        if (words.size() > 1 &&
            std::find(commands.begin(), commands.end(), Lines{words.front()}) == commands.end()) {
            commands.push_back({words.front()});
        }
        commands.push_back(words);
    }
    for (auto args : commands) {
        std::string usage = "Usage: zevbio";
        for (const auto& word : args) {
            usage += " " + word;
        }
        if (args.empty()) {
            usage += " [OPTIONS] SUBCOMMAND";
        }
        args.push_back("--help");
        SCOPED_TRACE(::testing::PrintToString(args));
        Zevbio run(args, Scene(""));
        const auto status = run.Finish();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(run.Err(), Lines{});
        const Lines out = run.Out();
        bool hasUsage = false;
        for (const auto& line : out) {
            hasUsage = hasUsage || line.rfind(usage, 0) == 0;
        }
        EXPECT_TRUE(hasUsage);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back().rfind("Exit status: 0 done; 1 nothing recognized", 0), 0u);
    }
}

TEST_F(ZevbioTest, AScriptThatTakesNoTimeNeitherHangsNorStarvesTheRun) {
    // An endless loop of an arrival and a departure, each one printed: --seconds still ends
    // the monitor (in about 3 s; the deadline is generous).
    Zevbio run({"monitor", "--seconds", "3"}, Scene("ARRIVE 1\nDEPART 1\nLOOP\n"));
    const auto status = run.Finish();
    ASSERT_TRUE(status.has_value()) << "zevbio monitor --seconds 3 did not end";
    EXPECT_EQ(*status, 0);
    const Lines out = run.Out();
    ASSERT_GE(out.size(), 5u);
    EXPECT_EQ(Lines(out.begin(), out.begin() + 4),
              Join({kOpened, {"Monitor Presence [1]: ARRIVE"}}));
    EXPECT_EQ(out.back(), "Session Closed");
    EXPECT_EQ(run.Err(), Lines{});

    RunCases({{"an endless loop of SLEEP 0",
               {"units"},
               "SLEEP 0\nLOOP\n",
               {0, {kUnitLines[0], kUnitLines[1]}, {}}}});
}

#ifndef _WIN32  // a FIFO
TEST_F(ZevbioTest, AScriptThatIsNoRegularFileIsRefusedAtOnce) {
    const std::string fifo = (Folder() / "scene.fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto environment = Scene("");
    environment["ZEVBIO_SIM_SCRIPT"] = fifo;
    Zevbio run({"units"}, environment);
    ExpectRun(run, {0,
                    {kUnitLines[0], kUnitLines[1]},
                    {"winbio.dll (simulated): script '" + fifo +
                     "' is not a regular file; the sensor stays idle"}});
}
#endif

}  // namespace
}  // namespace zev
