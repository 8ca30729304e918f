// The client against the simulated service: sessions, errors, enumerations and the
// preparation of the sensors with and without a limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zevBiometrics/client/zevBiometrics_WinBio_Client.h>
#include <zevBiometrics/common/zevBiometrics_Utils.h>
#include <zevBiometrics/platform/system_error.h>
#include "client_test_support.h"

using namespace zev;
using namespace zev::test;
using Lines = std::vector<std::string>;

namespace {

// Checks how the client opens, cancels, closes and replaces sessions, reports errors, enumerates
// and waits for its sensors, with a simulated service in place of real hardware. The fixture
// attaches an event log to a new client for each test, and most checks compare that log's lines
// with the expected ones. In synchronous mode the events have been raised when a call returns. In
// asynchronous mode they come from completions on other threads, so a test waits on the log for
// the line and handles messages until the client's state has changed. Scripted failures make a
// service call fail at once or in its completion.
class ClientTest : public SimulatedService {
protected:
    void SetUp() override {
        SimulatedService::SetUp();
        client = MakeClient<TTestClient>(nullptr);
        log.Attach(*client);
    }
    void TearDown() override {
        // The client goes before the service is shut down and before the log, which its handlers
        // write to, is destroyed with the fixture.
        client.reset();
        SimulatedService::TearDown();
    }

    std::string Open(std::uint32_t aSession) { return "open " + std::to_string(aSession); }
    // Always 1/1, so it fits only tests in which the service has a single fingerprint unit.
    std::string Unit(std::uint32_t aUnit) { return "unit 1/1 " + std::to_string(aUnit); }

    // Opens in the client's mode and waits until the session is open.
    std::uint32_t OpenSession() {
        // Counted before the open, because in asynchronous mode the new line may arrive from
        // another thread as soon as the call is made.
        const std::size_t before = log.Lines().size();
        client->DoOpenSession();
        EXPECT_TRUE(PumpUntil([&] { return client->SessionIsOpen(); }));
        // With a session already open the condition above holds at once, so only the additional
        // log line shows that the new open has completed.
        EXPECT_TRUE(log.WaitFor(before + 1));
        return client->Session();
    }

    // Closes a session the client no longer knows, without a completion reaching it.
    void CloseForgotten(std::uint32_t aSession) {
        if (client->Asynchronous()) {
            client->DetachCompletions();
        }
        // Goes straight to the service, because the client's own CloseSession works on the handle
        // it holds now, not on one it has dropped.
        EXPECT_EQ(DLL()->CloseSession(aSession), S_OK);
    }

    EventLog log;
    TzevClientPtr<TTestClient> client;
};

// --- the component and its sessions ------------------------------------------------------------

TEST_F(ClientTest, ANewClientHasNoSessionAndCancelAndCloseDoNothing) {
    EXPECT_EQ(client->Version(), ZEVBIOMETRICS_VERSION);
    EXPECT_FALSE(client->Asynchronous());
    EXPECT_EQ(client->BiometricType(), WINBIO_TYPE_FINGERPRINT);
    EXPECT_FALSE(client->Raw());
    EXPECT_EQ(client->Users(), nullptr);
    EXPECT_EQ(client->Storage(), nullptr);
    EXPECT_FALSE(client->SessionIsOpen());
    EXPECT_EQ(client->UnitId(), 0u);

    // Both calls are harmless without a session: they raise no event, not even an error, although
    // a handler is attached.
    client->Cancel();
    client->CloseSession();
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ClientTest, ASynchronousSessionReportsOpenCancelAndCloseBeforeTheCallsReturn) {
    // Sets the unit number, so that the zero checked after the close shows that closing clears it.
    client->DoEnumBiometricUnits();
    client->DoOpenSession();
    const std::uint32_t session = client->Session();
    ASSERT_NE(session, 0u);
    client->Cancel();
    // Cancelling ends what is pending, not the session; the handle stays usable for the close.
    EXPECT_EQ(client->Session(), session);
    client->CloseSession();
    EXPECT_FALSE(client->SessionIsOpen());
    EXPECT_EQ(client->UnitId(), 0u);

    const auto s = std::to_string(session);
    EXPECT_EQ(log.Lines(),
              (Lines{Unit(fingerprintUnit), "open " + s, "cancel " + s, "close " + s}));
    // Each event ran on the calling thread, which is why the synchronous tests can read the log
    // without waiting.
    for (const auto thread : log.Threads()) {
        EXPECT_EQ(thread, std::this_thread::get_id());
    }
}

TEST_F(ClientTest, AnAsynchronousSessionOpensAndClosesWithItsCompletions) {
    client->SetAsynchronous(true);
    client->DoEnumBiometricUnits();
    client->DoOpenSession();
    ASSERT_TRUE(PumpUntil([&] { return client->SessionIsOpen(); }));
    // The handle and the log line are waited for separately, since one being there does not prove
    // the other; the two lines are the unit and the open.
    ASSERT_TRUE(log.WaitFor(2));
    const std::uint32_t session = client->Session();
    EXPECT_EQ(log.Lines()[1], Open(session));
    EXPECT_NE(log.Threads()[1], std::this_thread::get_id());

    // The cancel is reported as soon as the service took it; the session stays.
    client->Cancel();
    EXPECT_EQ(log.Lines().back(), "cancel " + std::to_string(session));
    EXPECT_EQ(client->Session(), session);

    // The close event sees the handle the client still holds; only then is it cleared.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::uint32_t heldDuringEvent = 0;
    // This handler holds up the completion until the test releases it, which freezes the moment
    // between the close event and the clearing of the handle.
    client->OnCloseSession = [&](TObject*, std::uint32_t aSession) {
        std::unique_lock lock(mutex);
        heldDuringEvent = client->Session();
        log.Add("close " + std::to_string(aSession));
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    };
    client->CloseSession();
    // CloseSession has only started the close; the handle is still set when it returns.
    EXPECT_TRUE(client->SessionIsOpen());
    {
        std::unique_lock lock(mutex);
        // Waiting gives up the mutex, so the handler can enter; once entered is set, the handler
        // is itself waiting and the state can be inspected.
        ASSERT_TRUE(changed.wait_for(lock, kDeadline, [&] { return entered; }));
        EXPECT_TRUE(client->SessionIsOpen());
        released = true;
    }
    changed.notify_all();
    ASSERT_TRUE(PumpUntil([&] { return !client->SessionIsOpen(); }));
    // Read only after the handle was cleared, which happens after the handler has returned, so the
    // value is final.
    EXPECT_EQ(heldDuringEvent, session);
    EXPECT_EQ(client->UnitId(), 0u);
    EXPECT_EQ(log.Lines().back(), "close " + std::to_string(session));
}

// Runs each TEST_P below twice, with false for the synchronous and true for the asynchronous mode.
class ClientModes : public ClientTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ClientModes, ASecondOpenReplacesTheHandleAndReportsTheNewOne) {
    client->SetAsynchronous(GetParam());
    client->DoEnumBiometricUnits();
    const std::uint32_t first = OpenSession();
    const std::uint32_t second = OpenSession();
    EXPECT_NE(first, second);
    EXPECT_EQ(client->Session(), second);
    // No close line between the two opens: replacing the handle does not close the earlier
    // session.
    EXPECT_EQ(log.Lines(), (Lines{Unit(fingerprintUnit), Open(first), Open(second)}));

    client->CloseSession();
    ASSERT_TRUE(PumpUntil([&] { return !client->SessionIsOpen(); }));
    if (GetParam()) {
        // The overtaken session is still the client's: it goes with the current one.
        EXPECT_TRUE(PumpUntil([&] { return log.Lines().size() == 5; }));
        const Lines lines = log.Lines();
        Lines closes(lines.begin() + 3, lines.end());
        std::sort(closes.begin(), closes.end());  // each session completes on its own thread
        Lines expected{"close " + std::to_string(first), "close " + std::to_string(second)};
        // Sorted as text like the actual lines, so "close 10" stands before "close 9" in both
        // lists and the order of completion does not matter.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(closes, expected);
    } else {
        // In synchronous mode the client has forgotten the first session, so the test must close
        // it or the service would keep it.
        CloseForgotten(first);
    }
}

TEST_P(ClientModes, AFailedOpenLeavesTheSessionAsItWas) {
    client->SetAsynchronous(GetParam());
    client->DoEnumBiometricUnits();
    const std::uint32_t session = OpenSession();

    // The two modes open through different service calls, so the failure has to be set on the one
    // this mode uses.
    Script(GetParam() ? "FAIL AsyncOpenSession WINBIO_E_DEVICE_FAILURE"
                      : "FAIL OpenSession WINBIO_E_DEVICE_FAILURE");
    // A refusal by the call itself is raised to the caller in both modes and logs nothing, which
    // is why the later line counts leave it out.
    EXPECT_EQ(Outcome([&] { client->DoOpenSession(); }),
              "raised 0x80098036 A biometric sensor has failed.");
    EXPECT_EQ(client->Session(), session);

    if (GetParam()) {
        // Refused later, by the open's completion: reported, the session unchanged.
        Script("FAIL_COMPLETION OPEN WINBIO_E_DEVICE_FAILURE");
        // This call returns normally, as the service accepted the request; the failure arrives
        // later through OnError as the third line, after the unit and the open.
        client->DoOpenSession();
        ASSERT_TRUE(log.WaitFor(3));
        EXPECT_EQ(log.Lines()[2], "error 0x80098036 A biometric sensor has failed.");
        EXPECT_EQ(client->Session(), session);
    }
    EXPECT_EQ(log.Lines().size(), GetParam() ? 3u : 2u);
    client->CloseSession();
    ASSERT_TRUE(PumpUntil([&] { return !client->SessionIsOpen(); }));
}

// Gives the instances the suffix Sync or Async in place of a bare index; GoogleTest requires these
// suffixes to be unique and made of letters, digits or underscores.
std::string ModeName(const ::testing::TestParamInfo<bool>& aMode) {
    return aMode.param ? "Async" : "Sync";
}

INSTANTIATE_TEST_SUITE_P(Client, ClientModes, ::testing::Bool(), ModeName);

// --- errors
// ----------------------------------------------------------------------------------------

TEST_F(ClientTest, DoErrorTakesTheCatalogueTextOrTheSystemsAndKeepsTheCode) {
    struct Case {
        HRESULT code;
        std::string message;
    };
    // The first three texts come from the catalogue and keep their full stop. The last two are
    // computed from the system's text, since that differs between systems and languages.
    const Case cases[] = {
        {WINBIO_E_NO_MATCH,
         "The biometric sample does not match the specified identity or sub-factor."},
        {WINBIO_E_BAD_CAPTURE,
         "The captured sample cannot be used for further biometric operations."},
        {WINBIO_I_MORE_DATA, "Another sample is needed for the current enrollment template."},
        // Between two catalogue entries, and an error number of the system.
        {MakeHResult(0x8009800Au),
         TrimSystemErrorText(platform::SystemErrorText(MakeHResult(0x8009800Au)))},
        {5, TrimSystemErrorText(platform::SystemErrorText(5))},
    };
    for (const auto& c : cases) {
        // The code is compared as well: it must stay the one passed in, even when the text comes
        // from the system.
        EXPECT_EQ(Outcome([&] { client->DoError(c.code); }),
                  "raised " + Hex(c.code) + " " + c.message);
    }
    // These are signed 32-bit values: 0x80098005 has its top bit set and is negative, 0x00090001
    // is 589825. DoError raises for both, so it does not test the sign.
    EXPECT_EQ(WINBIO_E_NO_MATCH, -2146861051);
    EXPECT_EQ(WINBIO_I_MORE_DATA, 589825);
    // Makes sure that the case for code 5 compares a real message and not two empty texts.
    EXPECT_FALSE(TrimSystemErrorText(platform::SystemErrorText(5)).empty());
    EXPECT_TRUE(log.Lines().empty());  // DoError raises no event itself
}

TEST(ClientErrorText, EndsWithoutFullStopsSpacesAndControlCharacters) {
    struct Case {
        const char* text;
        const char* trimmed;
    };
    // Only the end is cut: "a..b. ." loses its last three characters and keeps the inner stops. In
    // the last case the bytes C3 A4 are negative where char is signed and must not be taken for
    // control characters.
    const Case cases[] = {
        {"Access is denied.\r\n", "Access is denied"},
        {"Input/output error", "Input/output error"},
        {"", ""},
        {" .\t\r\n..", ""},
        {"Version 1.5.0.0 \x01", "Version 1.5.0.0"},
        {"a..b. .", "a..b"},
        {"Zugriff verweigert \xC3\xA4.\n", "Zugriff verweigert \xC3\xA4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TrimSystemErrorText(c.text), c.trimmed) << c.text;
    }
}

// Adds nothing to its base. It exists to show that a derived exception given code 42 is still
// reported with code 0.
class DerivedBiometricsException : public TzevBiometricsException {
public:
    using TzevBiometricsException::TzevBiometricsException;
};

TEST_F(ClientTest, DoExceptionReportsOnlyWithAHandlerAndThenAbortsWhenAsked) {
    struct Case {
        std::function<void()> raise;
        std::string reported;
    };
    // Code 42 is 0x2A in the first line. The other exceptions are reported with 0, each with its
    // own message.
    const Case cases[] = {
        {[] { throw TzevBiometricsException("status", 42); }, "error 0x0000002A status"},
        // Only the class itself carries its code.
        {[] { throw DerivedBiometricsException("derived", 42); }, "error 0x00000000 derived"},
        {[] { throw Exception("plain"); }, "error 0x00000000 plain"},
        {[] { throw EConvertError("'x' is not a valid GUID value"); },
         "error 0x00000000 'x' is not a valid GUID value"},
    };
    // Kept aside because the loop clears OnError in half of its passes and has to restore the
    // logging handler.
    const auto handler = client->OnError;
    for (const auto& c : cases) {
        for (const bool assigned : {false, true}) {
            for (const bool abort : {false, true}) {
                client->OnError = assigned ? handler : nullptr;
                const std::size_t before = log.Lines().size();
                const std::string outcome = Outcome([&] {
                    // Thrown and caught by reference, as in real use, so DoException sees the
                    // actual class and can tell the base from a derived one.
                    try {
                        c.raise();
                    } catch (const Exception& E) {
                        client->DoException(E, abort);
                    }
                });
                // An abort needs both a handler and the request for it. Without a handler nothing
                // is raised or logged, even when abort is true.
                EXPECT_EQ(outcome, assigned && abort ? "abort" : "") << c.reported;
                const Lines lines = log.Lines();
                ASSERT_EQ(lines.size(), before + (assigned ? 1 : 0)) << c.reported;
                if (assigned) {
                    EXPECT_EQ(lines.back(), c.reported);
                }
            }
        }
    }
}

TEST_F(ClientTest, AnOnErrorHandlerThatRaisesLeavesDoExceptionWithoutTheAbort) {
    client->OnError = [](TObject*, const std::string&, std::int32_t) {
        throw Exception("from the handler");
    };
    // The handler's own exception leaves DoException before it reaches its abort, so the caller
    // sees that one and neither "abort" nor "first".
    EXPECT_EQ(Outcome([&] { client->DoException(Exception("first"), true); }),
              "exception from the handler");
}

TEST_F(ClientTest, AFailedCloseIsReportedAndAbortsOnlyWithAHandler) {
    client->DoOpenSession();
    const std::uint32_t session = client->Session();
    const auto handler = client->OnError;
    for (const bool assigned : {false, true}) {
        client->OnError = assigned ? handler : nullptr;
        // Scripted again in each pass because one call uses the failure up; the close after the
        // loop succeeds without any reset.
        Script("FAIL CloseSession WINBIO_E_DEVICE_FAILURE");
        EXPECT_EQ(Outcome([&] { client->CloseSession(); }), assigned ? "abort" : "");
        // A failed close keeps the handle, so the caller can try again, as the end of this test
        // does.
        EXPECT_EQ(client->Session(), session);
    }
    // Two failed closes but one error line: the first pass had no handler, so its failure left no
    // trace.
    EXPECT_EQ(log.Lines(),
              (Lines{Open(session), "error 0x80098036 A biometric sensor has failed."}));
    client->CloseSession();
    EXPECT_FALSE(client->SessionIsOpen());
}

// --- enumerations
// ----------------------------------------------------------------------------------

TEST_F(ClientTest, UnitsAreEnumeratedInOrderAndTheLastOneIsKept) {
    struct Case {
        int added;
    };
    for (const Case c : {Case{0}, Case{2}}) {
        // Returns the service to its single fingerprint unit, so the second case does not build on
        // the first; hence added + 1 units below.
        Script("RESET");
        for (int i = 0; i < c.added; ++i) {
            Script("UNIT ADD FINGERPRINT USB\\VID_0000&PID_000" + std::to_string(i));
        }
        WinBioPtr<WINBIO_UNIT_SCHEMA> units;
        SIZE_T count = 0;
        // Asks the service directly for the reference order instead of assuming unit numbers,
        // which the test does not control.
        ASSERT_EQ(DLL()->EnumBiometricUnits(WINBIO_TYPE_FINGERPRINT, units.put(), &count), S_OK);
        ASSERT_EQ(count, static_cast<SIZE_T>(c.added + 1));

        Lines expected;
        Lines seen;
        // Records the entry's unit next to the client's own at that moment; the two must agree
        // during each event, not only after the last.
        client->OnEnumBiometricUnit = [&](TObject* Sender, const WINBIO_UNIT_SCHEMA& aUnit,
                                          std::int32_t aNum, std::int32_t aCount) {
            EXPECT_EQ(Sender, client.get());
            // While its event runs, the entry's unit is the client's.
            seen.push_back(std::to_string(aNum) + "/" + std::to_string(aCount) + " " +
                           std::to_string(aUnit.UnitId) + " " + std::to_string(client->UnitId()));
        };
        for (SIZE_T i = 0; i < count; ++i) {
            const auto id = std::to_string(units[i].UnitId);
            expected.push_back(std::to_string(i + 1) + "/" + std::to_string(count) + " " + id +
                               " " + id);
        }
        client->DoEnumBiometricUnits();
        EXPECT_EQ(seen, expected);
        // With several units the last one in the service's order stays selected, and later
        // operations work on it.
        EXPECT_EQ(client->UnitId(), units[count - 1].UnitId);
    }
}

TEST_F(ClientTest, NoUnitIsSensorNotFoundWithCodeZeroAndLeavesTheUnit) {
    client->DoEnumBiometricUnits();
    Script("UNITS NONE");
    // An empty list is an error here, unlike for databases and enrollments, but its code is 0, so
    // a handler must not take code 0 for success.
    EXPECT_EQ(Outcome([&] { client->DoEnumBiometricUnits(); }),
              "raised 0x00000000 Sensor not found!.");
    EXPECT_EQ(client->UnitId(), fingerprintUnit);
    EXPECT_EQ(log.Lines(), Lines{Unit(fingerprintUnit)});
}

TEST_F(ClientTest, AHandlerThatRaisesEndsTheEnumeration) {
    // A second unit is needed: with one alone, a single event would not show that the enumeration
    // stopped.
    Script("UNIT ADD FINGERPRINT USB\\VID_0000&PID_0001");
    int events = 0;
    client->OnEnumBiometricUnit = [&](TObject*, const WINBIO_UNIT_SCHEMA&, std::int32_t,
                                      std::int32_t) {
        ++events;
        throw Exception("stop");
    };
    EXPECT_EQ(Outcome([&] { client->DoEnumBiometricUnits(); }), "exception stop");
    EXPECT_EQ(events, 1);
}

TEST_F(ClientTest, DatabasesOfTheFactorAreEnumeratedAndNoneIsNoError) {
    client->DoEnumDatabases();
    EXPECT_EQ(log.Lines(), Lines{"database 1/1 8"});
    // The service does list a database here, so the answer depends on the configured identifier
    // and not on the list being empty.
    EXPECT_FALSE(client->DoDatabaseExists());  // no storage manager: nothing is configured

    client->SetBiometricType(WINBIO_TYPE_RETINA);
    client->DoEnumDatabases();
    // The count still stands at the one line from the fingerprint call: the retina enumeration
    // raised neither an event nor an error.
    EXPECT_EQ(log.Lines().size(), 1u);
}

TEST_F(ClientTest, EnrollmentsOfTheCurrentUserOnTheUnitCarryItsIdentity) {
    // Removes enrollments the service may already hold for this user, so that the counts below
    // start from none.
    Script("UNENROLL SELF ANY FINGERPRINT");
    ASSERT_TRUE(client->InitializeSensors());
    client->EnumEnrollments();
    // The two lines are the unit and the open from InitializeSensors.
    EXPECT_EQ(log.Lines().size(), 2u);  // none enrolled: no event, no error

    Script("ENROLL SELF 2 FINGERPRINT\nENROLL SELF 7 FINGERPRINT");
    std::vector<WINBIO_IDENTITY> identities;
    Lines seen;
    client->OnEnumEnrollments = [&](TObject*, const WINBIO_IDENTITY& aIdentity,
                                    WINBIO_BIOMETRIC_SUBTYPE aSubFactor, std::int32_t aNum,
                                    std::int32_t aCount) {
        identities.push_back(aIdentity);
        seen.push_back(std::to_string(aNum) + "/" + std::to_string(aCount) + " " +
                       std::to_string(aSubFactor));
    };
    client->EnumEnrollments();
    EXPECT_EQ(seen, (Lines{"1/2 2", "2/2 7"}));
    const WINBIO_IDENTITY expected = SidIdentity(selfSid);
    for (const auto& identity : identities) {
        // Compares the whole structure and not just the SID, so the unused bytes of the identity
        // have to match too.
        EXPECT_EQ(std::memcmp(&identity, &expected, sizeof expected), 0);
    }
    Script("UNENROLL SELF ANY FINGERPRINT");
    client->CloseSession();
}

TEST_F(ClientTest, EnumEnrollmentsWithoutASessionIsReportedAndAborted) {
    const auto handler = client->OnError;
    for (const bool assigned : {false, true}) {
        client->OnError = assigned ? handler : nullptr;
        EXPECT_EQ(Outcome([&] { client->EnumEnrollments(); }), assigned ? "abort" : "");
    }
    // Two passes, one line: without a handler the failure is neither logged nor raised. The check
    // is fatal because the next line reads the first entry.
    ASSERT_EQ(log.Lines().size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the service's code and text open.
    EXPECT_EQ(log.Lines()[0].rfind("error 0x", 0), 0u) << log.Lines()[0];
}

// --- sensor initialization ---------------------------------------------------------------------

TEST_F(ClientTest, SynchronousInitializationEnumeratesOpensAndIgnoresTheLimit) {
    ASSERT_TRUE(client->InitializeSensors());
    const std::uint32_t first = client->Session();
    // A new initialization forgets the open session and opens another; the limit is not used.
    ASSERT_TRUE(client->InitializeSensors(1));
    const std::uint32_t second = client->Session();
    EXPECT_NE(first, second);
    EXPECT_EQ(log.Lines(),
              (Lines{Unit(fingerprintUnit), Open(first), Unit(fingerprintUnit), Open(second)}));
    // The client has dropped this handle, so its own CloseSession would end only the second
    // session.
    CloseForgotten(first);
    client->CloseSession();
}

TEST_F(ClientTest, WithoutAUnitInitializationIsReportedOrRaised) {
    Script("UNITS NONE");
    const auto handler = client->OnError;
    client->OnError = nullptr;
    // Starts as true, so the check below proves that the call returned false and did not merely
    // leave the variable alone.
    bool result = true;
    EXPECT_EQ(Outcome([&] { result = client->InitializeSensors(); }), "");
    EXPECT_FALSE(result);
    EXPECT_TRUE(log.Lines().empty());

    client->OnError = handler;
    EXPECT_EQ(Outcome([&] { client->InitializeSensors(); }), "abort");
    EXPECT_EQ(log.Lines(), Lines{"error 0x00000000 Sensor not found!."});

    // With a limit in asynchronous mode, nothing catches it.
    client->SetAsynchronous(true);
    // This path raises the original error to the caller instead of reporting it, so the handler
    // logs nothing and the count below stays at one.
    EXPECT_EQ(Outcome([&] { client->InitializeSensors(10000); }),
              "raised 0x00000000 Sensor not found!.");
    EXPECT_EQ(log.Lines().size(), 1u);
    EXPECT_FALSE(client->SessionIsOpen());
}

TEST_F(ClientTest, TheAsynchronousWaitEndsWhenTheOpenCompletionArrives) {
    client->SetAsynchronous(true);
    // Far beyond the test's own time limit: only the wake-up of the completion ends it.
    ASSERT_TRUE(client->InitializeSensors(600000));
    EXPECT_TRUE(client->SessionIsOpen());
    // The call can return once the handle is set; the open line is written by another thread and
    // may come slightly later.
    ASSERT_TRUE(log.WaitFor(2));
    EXPECT_EQ(log.Lines(), (Lines{Unit(fingerprintUnit), Open(client->Session())}));
    client->CloseSession();
    ASSERT_TRUE(PumpUntil([&] { return !client->SessionIsOpen(); }));
}

TEST_F(ClientTest, AWaitWithoutALimitReturnsAtOnceWithoutHandlingAMessage) {
    client->SetAsynchronous(true);
    for (const std::int32_t limit : {0, -1}) {
        bool handled = false;
        // The task sits in this thread's queue and runs only when messages are handled, so it
        // reveals whether InitializeSensors handled any.
        platform::PostTask(platform::CurrentQueue(), [&] { handled = true; });
        client->InitializeSensors(limit);
        EXPECT_FALSE(handled) << limit;
        // Handles the posted task and the open's completion in one wait. It has to finish within
        // this pass, because the task refers to a variable local to it.
        ASSERT_TRUE(PumpUntil([&] { return handled && client->SessionIsOpen(); }));
        client->CloseSession();
        ASSERT_TRUE(PumpUntil([&] { return !client->SessionIsOpen(); }));
    }
}

TEST_F(ClientTest, AWaitWithoutAnyMessageEndsAtItsLimit) {
    client->SetAsynchronous(true);
    Script("FAIL_COMPLETION OPEN WINBIO_E_DEVICE_FAILURE");
    // The failed completion goes to the error handler and does not end the wait, so the call runs
    // to its limit of 200 and returns false.
    EXPECT_FALSE(client->InitializeSensors(200));
    ASSERT_TRUE(log.WaitFor(2));
    EXPECT_EQ(log.Lines(),
              (Lines{Unit(fingerprintUnit), "error 0x80098036 A biometric sensor has failed."}));
    // The failure was reported on a completion thread while this one was still waiting, so an
    // OnError handler must be able to run there.
    EXPECT_NE(log.Threads()[1], std::this_thread::get_id());
}

TEST_F(ClientTest, WithASessionOpenTheWaitReturnsAfterTheFirstMessage) {
    client->SetAsynchronous(true);
    ASSERT_TRUE(client->InitializeSensors(10000));
    const std::uint32_t first = client->Session();

    // No reset before the wait, and the new open fails: the message ends the wait.
    Script("FAIL_COMPLETION OPEN WINBIO_E_DEVICE_FAILURE");
    bool handled = false;
    // Supplies the one message that ends the wait below; with the new open failing, the limit of
    // 600000 would otherwise be what remains.
    platform::PostTask(platform::CurrentQueue(), [&] { handled = true; });
    // True means that a session is open, not that the new open succeeded: the earlier session is
    // still held, as the next checks show.
    EXPECT_TRUE(client->InitializeSensors(600000));
    EXPECT_TRUE(handled);
    EXPECT_EQ(client->Session(), first);

    // No reset and a new open that succeeds: the handle is replaced.
    ASSERT_TRUE(client->InitializeSensors(10000));
    // The call may return on an earlier message with the old handle still in place, so the
    // replacement is waited for separately.
    ASSERT_TRUE(PumpUntil([&] { return client->Session() != first; }));
    // The overtaken session goes with the current one.
    client->CloseSession();
    ASSERT_TRUE(PumpUntil([&] { return !client->SessionIsOpen(); }));
    // The client's own state cannot show the overtaken session, so the service's count is asked
    // for; it reaches zero only once both are closed.
    EXPECT_TRUE(PumpUntil([&] { return StatsHave("sessions=0"); })) << Stats();
}

}  // namespace
