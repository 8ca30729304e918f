// Which client a completion reaches, against a stand-in library that completes nothing by
// itself: every completion here is the test's own, allocated as the stand-in's WinBioFree
// releases it, so each one's release can be counted.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/zevBiometrics_WinBio_Client.h"
#include "fake_winbio.h"
#include "platform/module_loader.h"
#include "winbio/zevBiometrics_WinBio.h"

using namespace zev;
using Lines = std::vector<std::string>;

namespace {

// Built beside the binding's tests (see CMakeLists.txt).
const std::string kFakeAll = ZEV_FAKE_WINBIO_ALL;

// The same loaded copy of the stand-in as the binding's, to read what the calls left in it.
class FakeLibrary {
public:
    FakeLibrary() : FModule(platform::Module::Load(kFakeAll)) {
        auto state =
            reinterpret_cast<fake::TFakeWinBioStateOf>(FModule.Symbol("FakeWinBioStateOf"));
        FReset = reinterpret_cast<fake::TFakeWinBioReset>(FModule.Symbol("FakeWinBioReset"));
        if (state == nullptr || FReset == nullptr) {
            throw std::runtime_error("fake library not usable: " + kFakeAll);
        }
        FState = state();
    }
    fake::FakeWinBioState& State() const { return *FState; }
    void Reset() const { FReset(); }

private:
    platform::Module FModule;
    fake::FakeWinBioState* FState = nullptr;
    fake::TFakeWinBioReset FReset = nullptr;
};

class TRecordingClient : public TzevBiometrics_WinBio_Client_Base {
public:
    explicit TRecordingClient(Lines& aLog) : TzevBiometrics_WinBio_Client_Base(nullptr) {
        SetAsynchronous(true);
        OnOpenSession = [&aLog](TObject*, std::uint32_t aSession) {
            aLog.push_back("open " + std::to_string(aSession));
        };
        OnCloseSession = [&aLog](TObject*, std::uint32_t aSession) {
            aLog.push_back("close " + std::to_string(aSession));
        };
        OnSensorLocated = [&aLog](TObject*, std::int32_t aUnitId) {
            aLog.push_back("located " + std::to_string(aUnitId));
        };
        OnError = [&aLog](TObject*, const std::string&, std::int32_t aCode) {
            aLog.push_back("error " + std::to_string(aCode));
        };
    }
    ~TRecordingClient() override { DetachCompletions(); }
    TRecordingClient(const TRecordingClient&) = delete;
    TRecordingClient& operator=(const TRecordingClient&) = delete;

    using TzevBiometrics_WinBio_Client_Base::CompletionUserData;
    using TzevBiometrics_WinBio_Client_Base::DoOpenSession;
};

class ClientDispatchByAddress : public ::testing::Test {
protected:
    static void SetUpTestSuite() { GetWinBioDLL()->SetDLLName(kFakeAll); }
    void SetUp() override { fake.Reset(); }

public:
    // Delivers one completion as the service would, on the calling thread.
    void Deliver(PVOID aUserData, WINBIO_SESSION_HANDLE aSession, WINBIO_OPERATION_TYPE aOperation,
                 HRESULT aStatus = S_OK) {
        auto* result =
            static_cast<PWINBIO_ASYNC_RESULT>(std::calloc(1, sizeof(WINBIO_ASYNC_RESULT)));
        ASSERT_NE(result, nullptr);
        result->UserData = aUserData;
        result->SessionHandle = aSession;
        result->Operation = aOperation;
        result->ApiStatus = aStatus;
        result->UnitId = 3;
        ++delivered;
        AsyncCompletionCallback(result);
    }

protected:
    FakeLibrary fake;
    std::uint32_t delivered = 0;
};

TEST_F(ClientDispatchByAddress, OnlyTheLiveClientWhoseSessionItIsHearsOfACompletion) {
    Lines log;
    TRecordingClient client(log);
    int other = 0;
    client.DoOpenSession();
    ASSERT_EQ(fake.State().Context, client.CompletionUserData());  // the client itself
    ASSERT_EQ(fake.State().Context, static_cast<PVOID>(&client));
    Deliver(&client, fake::kFakeSession, WINBIO_OPERATION_OPEN);
    Deliver(&client, fake::kFakeSession, WINBIO_OPERATION_LOCATE_SENSOR);
    Deliver(&client, fake::kFakeSession + 1, WINBIO_OPERATION_LOCATE_SENSOR);  // not its session
    Deliver(&client, 0, WINBIO_OPERATION_LOCATE_SENSOR, E_FAIL);
    Deliver(&other, fake::kFakeSession, WINBIO_OPERATION_LOCATE_SENSOR);  // no client there
    Deliver(nullptr, fake::kFakeSession, WINBIO_OPERATION_LOCATE_SENSOR);
    Deliver(&client, fake::kFakeSession, WINBIO_OPERATION_CLOSE);
    Deliver(&client, fake::kFakeSession, WINBIO_OPERATION_LOCATE_SENSOR);  // closed
    EXPECT_EQ(log, (Lines{"open 7", "located 3", "close 7"}));
    EXPECT_EQ(fake.State().Freed, delivered);
    EXPECT_FALSE(client.SessionIsOpen());
}

TEST_F(ClientDispatchByAddress, ACompletionForAClientThatIsGoneReachesNoNewClientAtItsAddress) {
    alignas(TRecordingClient) unsigned char place[sizeof(TRecordingClient)];
    Lines gone;
    auto* first = new (place) TRecordingClient(gone);
    // A session of its own opening, then an open of the base that has not completed yet.
    Deliver(place, 5, WINBIO_OPERATION_OPEN);
    first->DoOpenSession();
    ASSERT_EQ(gone, Lines{"open 5"});
    first->~TRecordingClient();
    // Destruction closed the open session, without an event.
    EXPECT_EQ(std::string(fake.State().LastFunction), "WinBioCloseSession");
    EXPECT_EQ(fake.State().SessionHandle, 5u);
    EXPECT_EQ(gone, Lines{"open 5"});

    Lines log;
    auto* second = new (place) TRecordingClient(log);
    ASSERT_EQ(second->CompletionUserData(), static_cast<PVOID>(place));
    Deliver(place, 5, WINBIO_OPERATION_LOCATE_SENSOR);
    Deliver(place, 5, WINBIO_OPERATION_CLOSE);
    fake.State().SessionHandle = 0;
    // The open the first client waited for: no one's now, so it is closed.
    Deliver(place, fake::kFakeSession, WINBIO_OPERATION_OPEN);
    EXPECT_EQ(fake.State().SessionHandle, fake::kFakeSession);
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(second->SessionIsOpen());
    // The new client's own sessions reach it.
    Deliver(place, 9, WINBIO_OPERATION_OPEN);
    Deliver(place, 9, WINBIO_OPERATION_LOCATE_SENSOR);
    EXPECT_EQ(log, (Lines{"open 9", "located 3"}));
    EXPECT_EQ(fake.State().Freed, delivered);
    second->~TRecordingClient();
}

TEST_F(ClientDispatchByAddress, AnOpenThatCompletesBeforeItsCallReturnsIsNotHeldAgainstTheNext) {
    static ClientDispatchByAddress* fixture = nullptr;
    fixture = this;
    fake.State().AsyncOpenHook = [](WINBIO_SESSION_HANDLE aSession, PVOID aUserData) {
        fixture->Deliver(aUserData, aSession, WINBIO_OPERATION_OPEN);
    };
    alignas(TRecordingClient) unsigned char place[sizeof(TRecordingClient)];
    Lines gone;
    auto* first = new (place) TRecordingClient(gone);
    first->DoOpenSession();
    fake.State().AsyncOpenHook = nullptr;
    EXPECT_EQ(gone, Lines{"open 7"});
    first->~TRecordingClient();

    // Nothing of the first client's is waited for: a later open at the address is the new
    // client's (a service hands out a handle once; this one stands for any).
    Lines log;
    auto* second = new (place) TRecordingClient(log);
    Deliver(place, fake::kFakeSession, WINBIO_OPERATION_OPEN);
    EXPECT_EQ(log, Lines{"open 7"});
    EXPECT_EQ(fake.State().Freed, delivered);
    second->~TRecordingClient();
}

}  // namespace
