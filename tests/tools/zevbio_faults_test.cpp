// zevbio with each framework call it makes failing, as a child process against the simulated
// service: the failure is told once on each output with its code, a session opened is closed,
// the exit status says it failed and nothing on disk changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zevBiometrics/common/zevBiometrics_Messages.h>

extern char** environ;

namespace zev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

constexpr auto kDeadline = 60s;
const std::string kSelf = "S-1-22-1-" + std::to_string(::getuid());

std::string ReadFile(const fs::path& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Lines SplitLines(const std::string& aText) {
    Lines lines;
    std::istringstream in(aText);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

struct Ended {
    int status = -1;  // -1: killed at the deadline or ended by a signal
    Lines out;
    Lines err;
};

// One run with its outputs in files; killed when it has not ended by the deadline.
Ended RunZevbio(const Lines& aArgs, const fs::path& aFolder) {
    Lines texts{ZEVBIO_PATH};
    texts.insert(texts.end(), aArgs.begin(), aArgs.end());
    std::vector<char*> argv;
    for (auto& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    const fs::path out = aFolder / "run.out";
    const fs::path err = aFolder / "run.err";
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    ::posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, ZEVBIO_PATH, &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    Ended ended;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << ZEVBIO_PATH;
        return ended;
    }
    // A watchdog ends a run that hangs.
    std::mutex mutex;
    std::condition_variable done;
    bool ended_ = false;
    bool killed = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!done.wait_for(lock, kDeadline, [&] { return ended_; })) {
            killed = true;
            ::kill(pid, SIGKILL);
        }
    });
    int status = 0;
    ::waitpid(pid, &status, 0);
    {
        const std::lock_guard lock(mutex);
        ended_ = true;
    }
    done.notify_one();
    watchdog.join();
    EXPECT_FALSE(killed) << "zevbio did not end";
    ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ended.out = SplitLines(ReadFile(out));
    ended.err = SplitLines(ReadFile(err));
    return ended;
}

// Every file under aFolder with its content; lock files, which are kept, and the run's own
// outputs left out.
std::map<std::string, std::string> Snapshot(const fs::path& aFolder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(aFolder)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name.starts_with("run.") || name.ends_with(".lock")) {
            continue;
        }
        files[fs::relative(entry.path(), aFolder).string()] = ReadFile(entry.path());
    }
    return files;
}

struct FaultCase {
    const char* name;
    Lines args;
    const char* scene;  // script lines the run's sensor plays
    const char* fault;  // the failing call, without its status
    bool toldOnOut;     // also an "Error:" line of standard output, the log having begun
    bool opensSession;  // the failure comes after the session was opened
};

class ZevbioFaults : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zevbio-faults-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        FFolder = pattern;
        ::setenv("ZEVBIO_REGISTRY", (FFolder / "registry.db").c_str(), 1);
        ::setenv("ZEVBIO_SIM_DATA", (FFolder / "data").c_str(), 1);
        ::setenv("ZEVBIO_SIM_SCRIPT", (FFolder / "scene.script").c_str(), 1);
        ::unsetenv("ZEVBIO_SIM_SOCKET");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(FFolder, ec);
    }

    void Scene(const std::string& aScript) { std::ofstream(FFolder / "scene.script") << aScript; }

    fs::path FFolder;
};

TEST_F(ZevbioFaults, EachFailingCallIsToldOnceAndChangesNothing) {
    const std::string kPicture = "face.pgm";
    const std::vector<FaultCase> cases = {
        {"units", {"units"}, "", "FAIL WinBioEnumBiometricUnits", false, false},
        {"db list", {"db", "list"}, "", "FAIL WinBioEnumDatabases", false, false},
        {"open", {"enrollments"}, "", "FAIL WinBioAsyncOpenSession", false, false},
        {"open completion", {"enrollments"}, "", "FAIL_COMPLETION OPEN", true, false},
        {"enrollments", {"enrollments"}, "", "FAIL WinBioEnumEnrollments", true, true},
        {"identify",
         {"identify-sample", "--timeout", "20000"},
         "SAMPLE SELF\n",
         "FAIL WinBioIdentify",
         true,
         true},
        {"verify", {"verify", "--sid", kSelf}, "SAMPLE SELF\n", "FAIL WinBioVerify", true, true},
        {"enroll begin",
         {"enroll", "--subfactor", "2"},
         "CAPTURES 2\nSAMPLE SELF\nSAMPLE SELF\n",
         "FAIL WinBioEnrollBegin",
         true,
         true},
        {"enroll capture",
         {"enroll", "--subfactor", "2"},
         "CAPTURES 2\nSAMPLE SELF\nSAMPLE SELF\n",
         "FAIL WinBioEnrollCapture",
         true,
         true},
        {"enroll commit",
         {"enroll", "--subfactor", "2"},
         "CAPTURES 2\nSAMPLE SELF\nSAMPLE SELF\n",
         "FAIL WinBioEnrollCommit",
         true,
         true},
        {"capture",
         {"capture", "--out", "PICTURE"},
         "SAMPLE SELF\n",
         "FAIL WinBioCaptureSample",
         true,
         true},
        {"delete",
         {"delete", "--sid", kSelf, "--subfactor", "1"},
         "",
         "FAIL WinBioDeleteTemplate",
         true,
         true},
        // zevbio's sessions are asynchronous: each request also failing in its completion.
        {"identify completion",
         {"identify-sample", "--timeout", "20000"},
         "SAMPLE SELF\n",
         "FAIL_COMPLETION IDENTIFY",
         true,
         true},
        {"verify completion",
         {"verify", "--sid", kSelf},
         "SAMPLE SELF\n",
         "FAIL_COMPLETION VERIFY",
         true,
         true},
        {"enroll capture completion",
         {"enroll", "--subfactor", "2"},
         "CAPTURES 2\nSAMPLE SELF\nSAMPLE SELF\n",
         "FAIL_COMPLETION ENROLL_CAPTURE",
         true,
         true},
        {"enroll commit completion",
         {"enroll", "--subfactor", "2"},
         "CAPTURES 2\nSAMPLE SELF\nSAMPLE SELF\n",
         "FAIL_COMPLETION ENROLL_COMMIT",
         true,
         true},
        {"capture completion",
         {"capture", "--out", "PICTURE"},
         "SAMPLE SELF\n",
         "FAIL_COMPLETION CAPTURE_SAMPLE",
         true,
         true},
        {"delete completion",
         {"delete", "--sid", kSelf, "--subfactor", "1"},
         "",
         "FAIL_COMPLETION DELETE_TEMPLATE",
         true,
         true},
    };
    const HRESULT statuses[] = {WINBIO_E_DEVICE_FAILURE, E_ACCESSDENIED,
                                WINBIO_E_DATABASE_WRITE_ERROR};

    // The first run creates the system database and the units' configurations; from then on a
    // failing run must leave every file as it was.
    Scene("");
    ASSERT_EQ(RunZevbio({"enrollments"}, FFolder).status, 0);

    for (const auto& c : cases) {
        for (const HRESULT status : statuses) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(status));
            Lines args = c.args;
            std::replace(args.begin(), args.end(), std::string("PICTURE"),
                         (FFolder / kPicture).string());
            Scene(std::string(c.scene) + c.fault + " " + std::to_string(status) + "\n");
            const auto before = Snapshot(FFolder);
            const Ended run = RunZevbio(args, FFolder);

            // The catalogue's text, or the system's for a status the catalogue does not have.
            const char* known = WinBioStatusMessage(status);
            const std::string code = std::to_string(status);
            EXPECT_NE(run.status, 0);
            ASSERT_EQ(run.err.size(), 1u) << ::testing::PrintToString(run.err);
            EXPECT_TRUE(run.err[0].starts_with("zevbio: ")) << run.err[0];
            EXPECT_TRUE(run.err[0].ends_with(" (code " + code + ")")) << run.err[0];
            if (known != nullptr) {
                EXPECT_EQ(run.err[0], "zevbio: " + std::string(known) + " (code " + code + ")");
            }
            const auto told = std::count_if(run.out.begin(), run.out.end(), [&](const auto& aLine) {
                return aLine.starts_with("Error: ") && aLine.ends_with(" [" + code + "]");
            });
            const auto errors =
                std::count_if(run.out.begin(), run.out.end(),
                              [](const auto& aLine) { return aLine.starts_with("Error: "); });
            // Told on standard output too once the session's log has begun.
            EXPECT_EQ(told, c.toldOnOut ? 1 : 0) << ::testing::PrintToString(run.out);
            EXPECT_EQ(errors, told) << ::testing::PrintToString(run.out);
            const bool opened =
                std::find(run.out.begin(), run.out.end(), "Open Session") != run.out.end();
            EXPECT_EQ(opened, c.opensSession) << ::testing::PrintToString(run.out);
            if (opened) {
                ASSERT_FALSE(run.out.empty());
                EXPECT_EQ(run.out.back(), "Session Closed");
                EXPECT_EQ(std::count(run.out.begin(), run.out.end(), "Session Closed"), 1);
            }
            // A completion's fault is the service's word after its change was made; a refused
            // call changed nothing.
            if (std::string(c.fault).starts_with("FAIL ")) {
                const auto after = Snapshot(FFolder);
                for (const auto& [name, content] : before) {
                    EXPECT_TRUE(after.contains(name) && after.at(name) == content) << name;
                }
                EXPECT_EQ(after.size(), before.size());
            }
            EXPECT_FALSE(fs::exists(FFolder / kPicture));
        }
    }
}

}  // namespace
}  // namespace zev
