#include "sim_fixture.h"

#include <algorithm>

#include <zevBiometrics/platform/message_queue.h>
#include <zevBiometrics/platform/security.h>
#include "sim_environment.h"

namespace zev::test {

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

// --- LineRecord ----------------------------------------------------------------------------------

void LineRecord::Add(const std::string& aLine) {
    {
        std::lock_guard lock(FMutex);
        FLines.push_back(aLine);
        FThreads.push_back(std::this_thread::get_id());
    }
    FChanged.notify_all();
}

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

// --- SimulatedService ----------------------------------------------------------------------------

void SimulatedService::SetUp() {
    FModule = platform::Module::Load(SimulatedDLLName());
    ASSERT_TRUE(FModule.Loaded()) << platform::Module::LastError();
    FQuery = reinterpret_cast<HRESULT(ZEV_WINAPI*)(const char*, char*, SIZE_T)>(
        FModule.Symbol("WinBioSimQuery"));
    ASSERT_NE(FQuery, nullptr);
    Script("RESET");
    for (const auto factor : {WINBIO_TYPE_FACIAL_FEATURES, WINBIO_TYPE_FINGERPRINT}) {
        WinBioPtr<WINBIO_UNIT_SCHEMA> units;
        SIZE_T count = 0;
        ASSERT_EQ(DLL()->EnumBiometricUnits(factor, units.put(), &count), S_OK);
        ASSERT_EQ(count, 1u);
        (factor == WINBIO_TYPE_FACIAL_FEATURES ? facialUnit : fingerprintUnit) = units[0].UnitId;
    }
    selfSid = platform::CurrentUserSid();
    ASSERT_FALSE(selfSid.empty());
    selfSidText = platform::SidToString(selfSid.data(), selfSid.size());
    ASSERT_FALSE(selfSidText.empty());
}

void SimulatedService::TearDown() {
    if (FQuery == nullptr) {
        return;
    }
    // Every block the service handed out came back, and no session was left open.
    EXPECT_TRUE(PumpUntil([&] { return StatsHave("outstanding=0") && StatsHave("sessions=0"); }))
        << Stats();
}

std::string SimulatedService::Query(const std::string& aLine, HRESULT* aStatus) {
    char reply[512] = {};
    const HRESULT status = FQuery(aLine.c_str(), reply, sizeof reply);
    if (aStatus != nullptr) {
        *aStatus = status;
    }
    return reply;
}

void SimulatedService::Script(const std::string& aText) {
    HRESULT status = S_OK;
    const std::string reply = Query(aText, &status);
    ASSERT_EQ(status, S_OK) << aText << ": " << reply;
}

bool SimulatedService::StatsHave(const std::string& aItem) {
    return (" " + Stats() + " ").find(" " + aItem + " ") != std::string::npos;
}

}  // namespace zev::test
