// Which client a completion reaches, against a stand-in library that completes nothing by
// itself: every completion here is the test's own, allocated as the stand-in's WinBioFree
// releases it, so each one's release can be counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <zevBiometrics/client/zevBiometrics_WinBio_Client.h>
#include <zevBiometrics/facial/zevBiometrics_WinBio_Facial.h>
#include <zevBiometrics/platform/application.h>
#include <zevBiometrics/platform/message_queue.h>
#include <zevBiometrics/platform/module_loader.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio.h>
#include "fake_winbio.h"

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
    std::vector<WINBIO_SESSION_HANDLE> Closed() const {
        return {FState->Closed,
                FState->Closed + std::min(FState->ClosedCount, fake::kFakeClosedCapacity)};
    }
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
                 HRESULT aStatus = S_OK,
                 WINBIO_PRESENCE_CHANGE aChange = WINBIO_PRESENCE_CHANGE_TYPE_UNKNOWN) {
        auto* result =
            static_cast<PWINBIO_ASYNC_RESULT>(std::calloc(1, sizeof(WINBIO_ASYNC_RESULT)));
        ASSERT_NE(result, nullptr);
        result->UserData = aUserData;
        result->SessionHandle = aSession;
        result->Operation = aOperation;
        result->ApiStatus = aStatus;
        result->UnitId = 3;
        result->Parameters.MonitorPresence.ChangeType = aChange;
        ++delivered;
        AsyncCompletionCallback(result);
    }

protected:
    FakeLibrary fake;
    std::uint32_t delivered = 0;
};

TEST_F(ClientDispatchByAddress, OnlyTheLiveClientWhoseSessionItIsHearsOfACompletion) {
    Lines log;
    TzevClient<TRecordingClient> client(log);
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
    alignas(TzevClient<TRecordingClient>) unsigned char place[sizeof(TzevClient<TRecordingClient>)];
    Lines gone;
    auto* first = new (place) TzevClient<TRecordingClient>(gone);
    // A session of its own opening, then an open of the base that has not completed yet.
    Deliver(place, 5, WINBIO_OPERATION_OPEN);
    first->DoOpenSession();
    ASSERT_EQ(gone, Lines{"open 5"});
    first->~TzevClient();
    // Destruction closed the open session, without an event.
    EXPECT_EQ(std::string(fake.State().LastFunction), "WinBioCloseSession");
    EXPECT_EQ(fake.State().SessionHandle, 5u);
    EXPECT_EQ(gone, Lines{"open 5"});

    Lines log;
    auto* second = new (place) TzevClient<TRecordingClient>(log);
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
    second->~TzevClient();
}

TEST_F(ClientDispatchByAddress, AnOpenThatCompletesBeforeItsCallReturnsIsNotHeldAgainstTheNext) {
    static ClientDispatchByAddress* fixture = nullptr;
    fixture = this;
    fake.State().AsyncOpenHook = [](WINBIO_SESSION_HANDLE aSession, PVOID aUserData) {
        fixture->Deliver(aUserData, aSession, WINBIO_OPERATION_OPEN);
    };
    alignas(TzevClient<TRecordingClient>) unsigned char place[sizeof(TzevClient<TRecordingClient>)];
    Lines gone;
    auto* first = new (place) TzevClient<TRecordingClient>(gone);
    first->DoOpenSession();
    fake.State().AsyncOpenHook = nullptr;
    EXPECT_EQ(gone, Lines{"open 7"});
    first->~TzevClient();

    // Nothing of the first client's is waited for: a later open at the address is the new
    // client's (a service hands out a handle once; this one stands for any).
    Lines log;
    auto* second = new (place) TzevClient<TRecordingClient>(log);
    Deliver(place, fake::kFakeSession, WINBIO_OPERATION_OPEN);
    EXPECT_EQ(log, Lines{"open 7"});
    EXPECT_EQ(fake.State().Freed, delivered);
    second->~TzevClient();
}

// Two opens in flight (a second click inside a wait): the later one becomes the client's
// session, and the earlier one stays the client's until it is closed.
TEST_F(ClientDispatchByAddress, ASessionThatASecondOpenOvertookStillReachesTheClient) {
    Lines log;
    TzevClient<TRecordingClient> client(log);
    Deliver(&client, 5, WINBIO_OPERATION_OPEN);
    Deliver(&client, 9, WINBIO_OPERATION_OPEN);
    ASSERT_EQ(client.Session(), 9u);
    EXPECT_EQ(client.OvertakenSessions(), std::vector<std::uint32_t>{5});
    Deliver(&client, 5, WINBIO_OPERATION_LOCATE_SENSOR);
    Deliver(&client, 9, WINBIO_OPERATION_LOCATE_SENSOR);
    // Its close tells of it and leaves the current session alone; after it, it is gone.
    Deliver(&client, 5, WINBIO_OPERATION_CLOSE);
    Deliver(&client, 5, WINBIO_OPERATION_LOCATE_SENSOR);
    EXPECT_EQ(log, (Lines{"open 5", "open 9", "located 3", "located 3", "close 5"}));
    EXPECT_EQ(client.Session(), 9u);
    EXPECT_TRUE(client.OvertakenSessions().empty());
    EXPECT_EQ(fake.State().Freed, delivered);
}

TEST_F(ClientDispatchByAddress, ARecognitionOnAnOvertakenSessionSeesItsRecognizeAndClosesIt) {
    Lines log;
    TzevClient<TzevWinBioFacial> facial(nullptr);
    facial.OnCloseSession = [&log](TObject*, std::uint32_t aSession) {
        log.push_back("close " + std::to_string(aSession));
    };
    Deliver(&facial, 5, WINBIO_OPERATION_OPEN);
    // Inside the wait: the second open completes, then the first session's monitor recognizes.
    const platform::QueueRef queue = platform::CurrentQueue();
    platform::PostTask(queue, [&] { Deliver(&facial, 9, WINBIO_OPERATION_OPEN); });
    platform::PostTask(queue, [&] {
        Deliver(&facial, 5, WINBIO_OPERATION_MONITOR_PRESENCE, S_OK,
                WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE);
    });
    EXPECT_TRUE(facial.FacialRecognize("", 10000));
    // The monitored session is the one closed; the client's current one stays.
    EXPECT_EQ(fake.Closed(), std::vector<WINBIO_SESSION_HANDLE>{5});
    EXPECT_EQ(facial.Session(), 9u);
    EXPECT_TRUE(facial.OvertakenSessions().empty());  // its close is on its way
    Deliver(&facial, 5, WINBIO_OPERATION_CLOSE);
    EXPECT_EQ(log, Lines{"close 5"});
    EXPECT_EQ(facial.Session(), 9u);
    EXPECT_EQ(fake.State().Freed, delivered);
}

// No session the client opened is left open: closing, or destroying the client, closes the
// overtaken ones with the current one, each once.
TEST_F(ClientDispatchByAddress, EverySessionTheClientOpenedIsClosed) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "closed");
        fake.Reset();
        Lines log;
        auto client = MakeClient<TRecordingClient>(log);
        Deliver(client.get(), 5, WINBIO_OPERATION_OPEN);
        Deliver(client.get(), 9, WINBIO_OPERATION_OPEN);
        Deliver(client.get(), 11, WINBIO_OPERATION_OPEN);
        if (destroy) {
            client.reset();
        } else {
            client->CloseSession();
            // Their closes are on their way: not asked for again.
            EXPECT_TRUE(client->OvertakenSessions().empty());
        }
        std::vector<WINBIO_SESSION_HANDLE> closed = fake.Closed();
        std::sort(closed.begin(), closed.end());
        EXPECT_EQ(closed, (std::vector<WINBIO_SESSION_HANDLE>{5, 9, 11}));
        if (!destroy) {
            for (const WINBIO_SESSION_HANDLE handle : {5u, 9u, 11u}) {
                Deliver(client.get(), handle, WINBIO_OPERATION_CLOSE);
            }
            EXPECT_EQ(log,
                      (Lines{"open 5", "open 9", "open 11", "close 5", "close 9", "close 11"}));
            EXPECT_FALSE(client->SessionIsOpen());
        }
    }
}

// A handler that destroys its own client: nothing of the client is touched after the event,
// whatever the operation, also when the handler raises on its way out (with no client left to
// tell through OnError, the owning thread's loop shows it). The sanitizers see any touch.
void DestroyInEvent(TzevClientPtr<TzevWinBioFacial>& aClient, Lines& aLog, const char* aEvent,
                    bool aRaise) {
    aLog.push_back(aEvent);
    aClient.reset();  // the running handler goes with it: only the arguments are used after
    if (aRaise) {
        throw Exception(std::string("raised after ") + aEvent);
    }
}

TEST_F(ClientDispatchByAddress, AHandlerThatDestroysItsClientIsTheLastToTouchIt) {
    struct Case {
        const char* event;  // the handler that destroys the client
        WINBIO_OPERATION_TYPE operation;
        HRESULT status;
        bool raise;
    };
    const Case cases[] = {
        {"open", WINBIO_OPERATION_OPEN, S_OK, true},
        {"close", WINBIO_OPERATION_CLOSE, S_OK, false},
        {"close", WINBIO_OPERATION_CLOSE, S_OK, true},
        {"identify", WINBIO_OPERATION_IDENTIFY, S_OK, true},
        {"located", WINBIO_OPERATION_LOCATE_SENSOR, S_OK, true},
        {"enroll capture", WINBIO_OPERATION_ENROLL_CAPTURE, S_OK, false},
        {"enroll capture", WINBIO_OPERATION_ENROLL_CAPTURE, WINBIO_I_MORE_DATA, false},
        {"monitor presence", WINBIO_OPERATION_MONITOR_PRESENCE, S_OK, false},
        {"monitor presence", WINBIO_OPERATION_MONITOR_PRESENCE, WINBIO_E_DEVICE_FAILURE, false},
        {"monitor presence", WINBIO_OPERATION_MONITOR_PRESENCE, WINBIO_E_DEVICE_FAILURE, true},
    };
    Lines shown;
    platform::SetExceptionPresenter(
        [&shown](const std::string& aMessage) { shown.push_back(aMessage); });
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.event) + " " + std::to_string(c.status) +
                     (c.raise ? ", raising" : ""));
        fake.Reset();
        delivered = 0;
        shown.clear();
        Lines log;
        auto client = MakeClient<TzevWinBioFacial>(nullptr);
        const PVOID address = client.get();
        const bool raise = c.raise;
        const auto destroyIn = [&client, &log, raise](const char* aEvent) {
            return [&client, &log, raise, aEvent](auto&&...) {
                DestroyInEvent(client, log, aEvent, raise);
            };
        };
        const auto other = [&log](auto&&...) { log.push_back("another event"); };
        client->OnError = other;
        client->OnPresenceUnknown = other;
        client->OnOpenSession = [&log, &c, &client, raise](TObject*, std::uint32_t) {
            if (std::string(c.event) == "open") {
                DestroyInEvent(client, log, "open", raise);
            }
        };
        client->OnCloseSession = destroyIn("close");
        client->OnIdentify = destroyIn("identify");
        client->OnSensorLocated = destroyIn("located");
        client->OnEnrollCapture = destroyIn("enroll capture");
        client->OnMonitorPresence = destroyIn("monitor presence");
        if (c.operation != WINBIO_OPERATION_OPEN) {
            Deliver(address, 5, WINBIO_OPERATION_OPEN);
        }
        Deliver(address, 5, c.operation, c.status);
        platform::ProcessPendingMessages();
        EXPECT_EQ(client, nullptr);
        EXPECT_EQ(log, Lines{c.event});
        EXPECT_EQ(shown, c.raise ? Lines{std::string("raised after ") + c.event} : Lines{});
        EXPECT_EQ(fake.State().Freed, delivered);
    }
    platform::SetExceptionPresenter(nullptr);
}

}  // namespace
