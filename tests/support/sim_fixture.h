// What the tests against the simulated service share: waits with deadlines, a thread-safe
// record of lines, and a fixture that resets the service to an idle scene with its default
// units and checks at the end that every block it handed out came back and no session is left
// open.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zevBiometrics/platform/module_loader.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio.h>

namespace zev::test {

using namespace std::chrono_literals;

inline constexpr auto kDeadline = 15s;

// Runs the calling thread's messages until aPredicate holds; false at the deadline.
bool PumpUntil(const std::function<bool()>& aPredicate,
               std::chrono::steady_clock::duration aLimit = kDeadline);

// Lines in the order added, from any thread, with the thread that added each.
class LineRecord {
public:
    void Add(const std::string& aLine);
    // Blocks (without running messages) until at least aCount lines are there.
    bool WaitFor(std::size_t aCount, std::chrono::steady_clock::duration aLimit = kDeadline);
    [[nodiscard]] std::vector<std::string> Lines() const;
    [[nodiscard]] std::vector<std::thread::id> Threads() const;
    [[nodiscard]] std::size_t Count(const std::string& aLine) const;

private:
    mutable std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<std::string> FLines;
    std::vector<std::thread::id> FThreads;
};

class SimulatedService : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Sensor-script lines; fails the test when the service refuses them.
    void Script(const std::string& aText);
    std::string Query(const std::string& aLine, HRESULT* aStatus = nullptr);
    std::string Stats() { return Query("STATS"); }
    bool StatsHave(const std::string& aItem);

    static TzevBiometrics_WinBio_DLL* DLL() { return GetWinBioDLL(); }

    WINBIO_UNIT_ID facialUnit = 0;
    WINBIO_UNIT_ID fingerprintUnit = 0;
    std::vector<std::uint8_t> selfSid;
    std::string selfSidText;

private:
    platform::Module FModule;
    HRESULT(ZEV_WINAPI* FQuery)(const char*, char*, SIZE_T) = nullptr;
};

}  // namespace zev::test
