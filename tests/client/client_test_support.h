// What the client's tests share: the simulated service started idle with a data folder of its
// own, a client whose protected operations the tests may call, and a log of its events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/zevBiometrics_WinBio_Client.h"
#include "platform/message_queue.h"
#include "platform/module_loader.h"
#include "winbio/zevBiometrics_WinBio.h"

namespace zev::test {

using namespace std::chrono_literals;

inline constexpr auto kDeadline = 10s;

// Runs the calling thread's messages until predicate holds; false at the deadline.
bool PumpUntil(const std::function<bool()>& predicate,
               std::chrono::steady_clock::duration limit = kDeadline);

// "0x80098005"
std::string Hex(std::int32_t aValue);

// The client with its protected operations in reach, and hooks for the two requests that the
// completion routine sends itself.
class TTestClient : public TzevBiometrics_WinBio_Client_Base {
public:
    using TzevBiometrics_WinBio_Client_Base::TzevBiometrics_WinBio_Client_Base;
    ~TTestClient() override;
    TTestClient(const TTestClient&) = delete;
    TTestClient& operator=(const TTestClient&) = delete;

    using TzevBiometrics_WinBio_Client_Base::CompletionUserData;
    using TzevBiometrics_WinBio_Client_Base::DetachCompletions;
    using TzevBiometrics_WinBio_Client_Base::DoCancel;
    using TzevBiometrics_WinBio_Client_Base::DoCloseSession;
    using TzevBiometrics_WinBio_Client_Base::DoDatabaseExists;
    using TzevBiometrics_WinBio_Client_Base::DoEnumBiometricUnits;
    using TzevBiometrics_WinBio_Client_Base::DoEnumDatabases;
    using TzevBiometrics_WinBio_Client_Base::DoEnumEnrollments;
    using TzevBiometrics_WinBio_Client_Base::DoError;
    using TzevBiometrics_WinBio_Client_Base::DoException;
    using TzevBiometrics_WinBio_Client_Base::DoInitializeSensors;
    using TzevBiometrics_WinBio_Client_Base::DoMonitorPresence;
    using TzevBiometrics_WinBio_Client_Base::DoOpenSession;
    using TzevBiometrics_WinBio_Client_Base::DoResetSession;
    using TzevBiometrics_WinBio_Client_Base::DoWaitInitializeSensors;
    using TzevBiometrics_WinBio_Client_Base::SetAsyncVerifyArguments;

    std::function<void()> EnrollCaptureHook;
    std::function<void()> EnrollCommitHook;

protected:
    void DoEnrollCapture() override;
    void DoEnrollCommit() override;
};

// Every event of a client as one line each, in the order raised, from any thread.
class EventLog {
public:
    void Attach(TzevBiometrics_WinBio_Client_Base& aClient);
    void Add(const std::string& aLine);
    // Waits until at least aCount lines are there.
    bool WaitFor(std::size_t aCount);
    [[nodiscard]] std::vector<std::string> Lines() const;
    [[nodiscard]] std::vector<std::thread::id> Threads() const;

private:
    mutable std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<std::string> FLines;
    std::vector<std::thread::id> FThreads;
};

// One test: a fresh scene, the units the service has, and a check that everything the
// service handed out came back and every session was closed.
class SimulatedService : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A sensor-script line or lines; fails the test when the service refuses them.
    void Script(const std::string& aText);
    std::string Query(const std::string& aLine, HRESULT* aStatus = nullptr);
    std::string Stats();
    bool StatsHave(const std::string& aItem);

    static TzevBiometrics_WinBio_DLL* DLL() { return GetWinBioDLL(); }

    WINBIO_UNIT_ID facialUnit = 0;
    WINBIO_UNIT_ID fingerprintUnit = 0;
    std::vector<std::uint8_t> selfSid;

private:
    platform::Module FModule;
    HRESULT(ZEV_WINAPI* FQuery)(const char*, char*, SIZE_T) = nullptr;
};

}  // namespace zev::test
