/*
 * Puts the test process on a simulated sensor and gives tests the means to wait for what it does.
 * Before main, the environment is pointed at a temporary folder; each test's SetUp then loads the
 * library, resets the scene and looks up the one facial unit. LineRecord gathers lines from
 * several threads under one lock, while PumpUntil keeps the calling thread's messages moving until
 * a condition holds.
 */
#include "sim_fixture.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/message_queue.h"
#include "platform/security.h"

namespace zev::test {

namespace {

namespace fs = std::filesystem;

// Set before main, so before the binding first loads the library: an idle sensor and a data
// folder of this process's own.
const fs::path kTempFolder = [] {
    std::string pattern = (fs::temp_directory_path() / "zev-facial-test-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    const fs::path folder = made != nullptr ? fs::path(made) : fs::temp_directory_path();
    // The temporary stream creates an empty script and closes it at the end of the statement,
    // before the variable naming it is set.
    std::ofstream(folder / "idle.script").flush();
    ::setenv("ZEVBIO_SIM_DATA", (folder / "data").c_str(), 1);
    ::setenv("ZEVBIO_SIM_SCRIPT", (folder / "idle.script").c_str(), 1);
    // The service writes its units' configurations keys: keep them out of the machine's store.
    ::setenv("ZEVBIO_REGISTRY", (folder / "registry.db").c_str(), 1);
    ::unsetenv("ZEVBIO_SIM_SOCKET");
    return folder;
}();

class TempFolderCleanup : public ::testing::Environment {
public:
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(kTempFolder, ec);
    }
};
// GoogleTest takes ownership of the environment, so nothing here deletes it.
[[maybe_unused]] const auto* const kCleanup =
    ::testing::AddGlobalTestEnvironment(new TempFolderCleanup);

}  // namespace

// The predicate is tested before the clock, so a condition that already holds succeeds even with a
// zero limit, and it gets one more test after the last slice.
bool PumpUntil(const std::function<bool()>& aPredicate,
               std::chrono::steady_clock::duration aLimit) {
    const auto deadline = std::chrono::steady_clock::now() + aLimit;
    while (!aPredicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Short slices: some conditions change without a message for this thread.
        platform::ProcessNextMessage(std::min(deadline, std::chrono::steady_clock::now() + 5ms));
    }
    return true;
}

// Line and thread id go in under one lock, so the same index in both vectors belongs to the same
// call.
void LineRecord::Add(const std::string& aLine) {
    {
        std::lock_guard lock(FMutex);
        FLines.push_back(aLine);
        FThreads.push_back(std::this_thread::get_id());
    }
    FChanged.notify_all();
}

// Blocks without handling messages, so it suits lines added by other threads; use PumpUntil for
// those this thread must dispatch itself.
bool LineRecord::WaitFor(std::size_t aCount, std::chrono::steady_clock::duration aLimit) {
    std::unique_lock lock(FMutex);
    return FChanged.wait_for(lock, aLimit, [&] { return FLines.size() >= aCount; });
}

std::vector<std::string> LineRecord::Lines() const {
    std::lock_guard lock(FMutex);
    return FLines;
}

std::vector<std::thread::id> LineRecord::Threads() const {
    std::lock_guard lock(FMutex);
    return FThreads;
}

std::size_t LineRecord::Count(const std::string& aLine) const {
    std::lock_guard lock(FMutex);
    return static_cast<std::size_t>(std::count(FLines.begin(), FLines.end(), aLine));
}

void SimulatedSensor::SetUp() {
    FModule = platform::Module::Load(SWinBioDLLName);
    ASSERT_TRUE(FModule.Loaded()) << platform::Module::LastError();
    FQuery = reinterpret_cast<HRESULT(ZEV_WINAPI*)(const char*, char*, SIZE_T)>(
        FModule.Symbol("WinBioSimQuery"));
    ASSERT_NE(FQuery, nullptr);
    Script("RESET");
    WinBioPtr<WINBIO_UNIT_SCHEMA> units;
    SIZE_T count = 0;
    ASSERT_EQ(GetWinBioDLL()->EnumBiometricUnits(WINBIO_TYPE_FACIAL_FEATURES, units.put(), &count),
              S_OK);
    ASSERT_EQ(count, 1u);
    facialUnit = units[0].UnitId;
    const std::vector<std::uint8_t> sid = platform::CurrentUserSid();
    selfSid = platform::SidToString(sid.data(), sid.size());
    ASSERT_FALSE(selfSid.empty());
}

// Runs even after a failed SetUp, when the query function may still be null.
void SimulatedSensor::TearDown() {
    if (FQuery == nullptr) {
        return;
    }
    EXPECT_TRUE(PumpUntil([&] { return StatsHave("outstanding=0") && StatsHave("sessions=0"); }))
        << Stats();
}

std::string SimulatedSensor::Query(const std::string& aLine, HRESULT* aStatus) {
    char reply[512] = {};
    const HRESULT status = FQuery(aLine.c_str(), reply, sizeof reply);
    if (aStatus != nullptr) {
        *aStatus = status;
    }
    return reply;
}

void SimulatedSensor::Script(const std::string& aText) {
    HRESULT status = S_OK;
    const std::string reply = Query(aText, &status);
    ASSERT_EQ(status, S_OK) << aText << ": " << reply;
}

// The added blanks make only whole items match: "sessions=1" is not found in "sessions=10".
bool SimulatedSensor::StatsHave(const std::string& aItem) {
    return (" " + Stats() + " ").find(" " + aItem + " ") != std::string::npos;
}

}  // namespace zev::test
