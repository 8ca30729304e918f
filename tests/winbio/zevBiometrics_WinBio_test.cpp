/*
 * Checks the TzevBiometrics_WinBio_DLL binding against small recording libraries, so neither the
 * framework nor a sensor takes part. A test calls a wrapper through the binding, then reads
 * through FakeLibrary what reached the library, since both use the same loaded copy and its one
 * record. AllWrappers supplies a table with a call for each wrapper, which the broad tests run
 * against the complete library and an empty one. The remaining tests look at loading, threads,
 * argument conversion, the shared instance, and the WinBioPtr holders that give blocks back. The
 * record outlives a single call, so tests reset it wherever an old value could pass for a new one.
 */
#include <zevBiometrics/winbio/zevBiometrics_WinBio.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <latch>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_winbio.h"

// A lambda that the framework calls back: GCC and Clang give it the framework's calling
// convention only when told (x86); MSVC converts a lambda to any of them.
#if defined(_MSC_VER)
#define ZEV_CALLBACK_LAMBDA
#else
#define ZEV_CALLBACK_LAMBDA ZEV_WINAPI
#endif

namespace zev {
namespace {

using fake::FakeWinBioState;

// Built beside this test (see CMakeLists.txt).
const std::string kFakeAll = ZEV_FAKE_WINBIO_ALL;
// A separate library file with a record of its own, so tests that use it open a second
// FakeLibrary; the fixture's FFake does not see those calls.
const std::string kFakeNoPresence = ZEV_FAKE_WINBIO_NOPRESENCE;
// Loads without error but has no framework function, which separates a failed lookup from a failed
// load.
const std::string kFakeEmpty = ZEV_FAKE_WINBIO_EMPTY;
// Must not name a library that the loader can find, because the tests rely on this load failing.
const std::string kMissing = "winbio-missing.dll";

// The message of the Exception that aCall raises; empty when it raises none.
std::string RaisedMessage(const std::function<void()>& aCall) {
    // Only the library's Exception is turned into text. Another exception type leaves this
    // function and fails the test, so it cannot be taken for the expected message.
    try {
        aCall();
    } catch (const Exception& e) {
        return e.Message();
    }
    return {};
}

// Our own handle on a fake library: the same loaded copy as the binding's, so we read what
// the binding's calls left in it.
class FakeLibrary {
public:
    // Loads the library, then looks up its two extra exports by their plain names, which works
    // because they have C linkage.
    explicit FakeLibrary(const std::string& aPath) : FModule(platform::Module::Load(aPath)) {
        auto state =
            reinterpret_cast<fake::TFakeWinBioStateOf>(FModule.Symbol("FakeWinBioStateOf"));
        FReset = reinterpret_cast<fake::TFakeWinBioReset>(FModule.Symbol("FakeWinBioReset"));
        // Both pointers are checked before either is called. A library without the extra exports,
        // such as the empty one, ends in an exception that names the path instead of a call
        // through null.
        if (state == nullptr || FReset == nullptr) {
            throw std::runtime_error("fake library not usable: " + aPath);
        }
        FState = state();
    }

    // Gives a writable reference although the method is const: tests use it to set Status or to
    // plant a marker value as well as to read.
    FakeWinBioState& State() const { return *FState; }
    // Returns a string, so comparisons look at the characters, and a result kept by a test does
    // not change when the record is reset.
    std::string FirstFunction() const { return FState->FirstFunction; }
    std::string LastFunction() const { return FState->LastFunction; }
    void Reset() const { FReset(); }

private:
    // FState and FReset point into this module and can be used only while it stays loaded, so they
    // belong in the same object.
    platform::Module FModule;
    FakeWinBioState* FState = nullptr;
    fake::TFakeWinBioReset FReset = nullptr;
};

// Pairs a view of the recording library with a binding that will load the same file. FDLL has only
// been given a name when a test body starts, so each test decides which call loads the library.
class WinBioBinding : public ::testing::Test {
protected:
    void SetUp() override {
        // The record belongs to the library, not to the fixture, and may still hold an earlier
        // test's values if the library has stayed loaded.
        FFake.Reset();
        FDLL.SetDLLName(kFakeAll);
    }

    // Declared before FDLL and therefore destroyed after it. Holders made in a test body go before
    // both, so their blocks are freed while the binding still exists.
    FakeLibrary FFake{kFakeAll};
    TzevBiometrics_WinBio_DLL FDLL;
};

// One call of every wrapper, with cells the library may write into. Blocks the library hands
// out are given back through the same binding.
struct WrapperCall {
    // The export name is looked up from the function's index in the list, so a row states its
    // function once and the expected name cannot differ from it.
    WrapperCall(WinBioFunction aFunction, bool aHasResult,
                std::function<HRESULT(TzevBiometrics_WinBio_DLL&)> aCall)
        : Function(aFunction),
          Export(kWinBioFunctionNames[WinBioFunctionIndex(aFunction)]),
          HasResult(aHasResult),
          Call(std::move(aCall)) {}

    WinBioFunction Function;
    const char* Export;  // the framework function the wrapper must reach
    // False for wrappers that return nothing. Their rows give back a fixed S_OK, which says
    // nothing about the library's status.
    bool HasResult;
    std::function<HRESULT(TzevBiometrics_WinBio_DLL&)> Call;
};

// A named function with the framework's calling convention, so tests have one address to pass and
// to compare with the recorded one. It has nothing to do, since the fake library does not call it.
void ZEV_WINAPI NoCompletion(PWINBIO_ASYNC_RESULT) {}

// The cells are static because the lambdas run after this function has returned; that also lets
// them use the cells without capturing. The cells are shared between rows and keep the values of
// earlier calls, so the rows are good for checking names and statuses, not results, and must not
// run on several threads at once.
std::vector<WrapperCall> AllWrappers() {
    static WINBIO_UNIT_ID unit = 0;
    static WINBIO_SESSION_HANDLE handle = 0;
    static WINBIO_IDENTITY identity{};
    static WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
    static WINBIO_REJECT_DETAIL reject = 0;
    static BOOLEAN flag = 0;
    static SIZE_T size = 0;
    static ULONG status = 0;
    static WINBIO_CREDENTIAL_STATE credentialState{};
    static WINBIO_BIOMETRIC_TYPE factors = 0;
    static WINBIO_SETTING_SOURCE_TYPE source = 0;
    using D = TzevBiometrics_WinBio_DLL;
    return {
        {WinBioFunction::WinBioEnumServiceProviders, true,
         [](D& d) {
             // The holder is destroyed after the wrapper's status has been taken, and its block
             // goes back through the same binding. The library then sees two calls, the
             // enumeration first and WinBioFree second.
             WinBioPtr<WINBIO_BSP_SCHEMA> schemas(&d);
             return d.EnumServiceProviders(WINBIO_TYPE_FACIAL_FEATURES, schemas.put(), &size);
         }},
        {WinBioFunction::WinBioEnumBiometricUnits, true,
         [](D& d) {
             WinBioPtr<WINBIO_UNIT_SCHEMA> schemas(&d);
             return d.EnumBiometricUnits(WINBIO_TYPE_FACIAL_FEATURES, schemas.put(), &size);
         }},
        {WinBioFunction::WinBioEnumDatabases, true,
         [](D& d) {
             WinBioPtr<WINBIO_STORAGE_SCHEMA> schemas(&d);
             return d.EnumDatabases(WINBIO_TYPE_FACIAL_FEATURES, schemas.put(), &size);
         }},
        {WinBioFunction::WinBioAsyncOpenFramework, true,
         [](D& d) {
             return d.AsyncOpenFramework(WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr, 0, NoCompletion,
                                         nullptr, 1, &handle);
         }},
        {WinBioFunction::WinBioCloseFramework, true, [](D& d) { return d.CloseFramework(1); }},
        {WinBioFunction::WinBioAsyncEnumServiceProviders, true,
         [](D& d) { return d.AsyncEnumServiceProviders(1, WINBIO_TYPE_FACIAL_FEATURES); }},
        {WinBioFunction::WinBioAsyncEnumBiometricUnits, true,
         [](D& d) { return d.AsyncEnumBiometricUnits(1, WINBIO_TYPE_FACIAL_FEATURES); }},
        {WinBioFunction::WinBioAsyncEnumDatabases, true,
         [](D& d) { return d.AsyncEnumDatabases(1, WINBIO_TYPE_FACIAL_FEATURES); }},
        {WinBioFunction::WinBioAsyncMonitorFrameworkChanges, true,
         [](D& d) { return d.AsyncMonitorFrameworkChanges(1, WINBIO_FRAMEWORK_CHANGE_UNIT); }},
        {WinBioFunction::WinBioOpenSession, true,
         [](D& d) {
             // The empty braces are an empty unit array, which goes with the count of 0 and the
             // system pool.
             return d.OpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM,
                                  WINBIO_FLAG_DEFAULT, {}, 0, nullptr, &handle);
         }},
        {WinBioFunction::WinBioAsyncOpenSession, true,
         [](D& d) {
             return d.AsyncOpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM,
                                       WINBIO_FLAG_DEFAULT, {}, 0, nullptr,
                                       WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr, 0, NoCompletion,
                                       nullptr, 1, &handle);
         }},
        {WinBioFunction::WinBioCloseSession, true, [](D& d) { return d.CloseSession(1); }},
        {WinBioFunction::WinBioVerify, true,
         [](D& d) { return d.Verify(1, &identity, 0, &unit, &flag, &reject); }},
        {WinBioFunction::WinBioVerifyWithCallback, true,
         [](D& d) { return d.VerifyWithCallback(1, &identity, 0, nullptr, nullptr); }},
        {WinBioFunction::WinBioIdentify, true,
         [](D& d) { return d.Identify(1, &unit, &identity, &subFactor, &reject); }},
        {WinBioFunction::WinBioIdentifyWithCallback, true,
         [](D& d) { return d.IdentifyWithCallback(1, nullptr, nullptr); }},
        {WinBioFunction::WinBioWait, true, [](D& d) { return d.Wait(1); }},
        {WinBioFunction::WinBioCancel, true, [](D& d) { return d.Cancel(1); }},
        {WinBioFunction::WinBioLocateSensor, true, [](D& d) { return d.LocateSensor(1, &unit); }},
        {WinBioFunction::WinBioLocateSensorWithCallback, true,
         [](D& d) { return d.LocateSensorWithCallback(1, nullptr, nullptr); }},
        {WinBioFunction::WinBioEnrollBegin, true, [](D& d) { return d.EnrollBegin(1, 0, 1); }},
        {WinBioFunction::WinBioEnrollSelect, true, [](D& d) { return d.EnrollSelect(1, 0); }},
        {WinBioFunction::WinBioEnrollCapture, true,
         [](D& d) { return d.EnrollCapture(1, &reject); }},
        {WinBioFunction::WinBioEnrollCaptureWithCallback, true,
         [](D& d) { return d.CaptureWithCallback(1, nullptr, nullptr); }},
        {WinBioFunction::WinBioEnrollCommit, true,
         [](D& d) { return d.EnrollCommit(1, &identity, &flag); }},
        {WinBioFunction::WinBioEnrollDiscard, true, [](D& d) { return d.EnrollDiscard(1); }},
        {WinBioFunction::WinBioEnumEnrollments, true,
         [](D& d) {
             WinBioPtr<WINBIO_BIOMETRIC_SUBTYPE> subFactors(&d);
             return d.EnumEnrollments(1, 1, &identity, subFactors.put(), &size);
         }},
        {WinBioFunction::WinBioRegisterEventMonitor, true,
         [](D& d) {
             return d.RegisterEventMonitor(1, WINBIO_EVENT_FP_UNCLAIMED, nullptr, nullptr);
         }},
        {WinBioFunction::WinBioUnregisterEventMonitor, true,
         [](D& d) { return d.UnregisterEventMonitor(1); }},
        {WinBioFunction::WinBioMonitorPresence, true, [](D& d) { return d.MonitorPresence(1, 1); }},
        {WinBioFunction::WinBioCaptureSample, true,
         [](D& d) {
             WinBioPtr<WINBIO_BIR> sample(&d);
             return d.CaptureSample(1, WINBIO_NO_PURPOSE_AVAILABLE, WINBIO_DATA_FLAG_RAW, &unit,
                                    sample.put(), &size, &reject);
         }},
        {WinBioFunction::WinBioCaptureSampleWithCallback, true,
         [](D& d) {
             // The name differs from the export: SampleWithCallback reaches
             // WinBioCaptureSampleWithCallback, while CaptureWithCallback, used further up,
             // reaches WinBioEnrollCaptureWithCallback. The row's function decides which one is
             // expected, so exchanging the two wrappers would be noticed.
             return d.SampleWithCallback(1, WINBIO_NO_PURPOSE_AVAILABLE, WINBIO_DATA_FLAG_RAW,
                                         nullptr, nullptr);
         }},
        {WinBioFunction::WinBioDeleteTemplate, true,
         [](D& d) { return d.DeleteTemplate(1, 1, &identity, 0); }},
        {WinBioFunction::WinBioLockUnit, true, [](D& d) { return d.LockUnit(1, 1); }},
        {WinBioFunction::WinBioUnlockUnit, true, [](D& d) { return d.UnlockUnit(1, 1); }},
        {WinBioFunction::WinBioControlUnit, true,
         [](D& d) {
             return d.ControlUnit(1, 1, WINBIO_COMPONENT_SENSOR, 0, nullptr, 0, nullptr, 0, &size,
                                  &status);
         }},
        {WinBioFunction::WinBioControlUnitPrivileged, true,
         [](D& d) {
             return d.ControlUnitPrivileged(1, 1, WINBIO_COMPONENT_SENSOR, 0, nullptr, 0, nullptr,
                                            0, &size, &status);
         }},
        {WinBioFunction::WinBioGetProperty, true,
         [](D& d) {
             // The property comes back untyped, so this uses the void form of the holder, which
             // frees its block in the same way as the typed ones.
             WinBioPtr<void> buffer(&d);
             return d.GetProperty(1, WINBIO_PROPERTY_TYPE_UNIT,
                                  WINBIO_PROPERTY_EXTENDED_UNIT_STATUS, 1, nullptr, 0, buffer.put(),
                                  &size);
         }},
        {WinBioFunction::WinBioSetProperty, true,
         [](D& d) {
             return d.SetProperty(1, WINBIO_PROPERTY_TYPE_ACCOUNT,
                                  WINBIO_PROPERTY_ANTI_SPOOF_POLICY, 0, &identity, 0, nullptr, 0);
         }},
        {WinBioFunction::WinBioFree, true, [](D& d) { return d.Free(nullptr); }},
        {WinBioFunction::WinBioSetCredential, true,
         [](D& d) {
             return d.SetCredential(WINBIO_CREDENTIAL_PASSWORD, nullptr, 0,
                                    WINBIO_PASSWORD_GENERIC);
         }},
        {WinBioFunction::WinBioRemoveCredential, true,
         [](D& d) { return d.RemoveCredential(identity, WINBIO_CREDENTIAL_ALL); }},
        {WinBioFunction::WinBioRemoveAllCredentials, true,
         [](D& d) { return d.RemoveAllCredentials(); }},
        {WinBioFunction::WinBioRemoveAllDomainCredentials, true,
         [](D& d) { return d.RemoveAllDomainCredentials(); }},
        {WinBioFunction::WinBioGetCredentialState, true,
         [](D& d) {
             return d.GetCredentialState(identity, WINBIO_CREDENTIAL_PASSWORD, &credentialState);
         }},
        {WinBioFunction::WinBioLogonIdentifiedUser, true,
         [](D& d) { return d.LogonIdentifiedUser(1); }},
        {WinBioFunction::WinBioGetEnrolledFactors, true,
         [](D& d) { return d.EnrolledFactors(&identity, &factors); }},
        {WinBioFunction::WinBioGetEnabledSetting, false,
         [](D& d) {
             d.GetEnabledSetting(&flag, &source);
             // Stands in for the missing result so that the row fits the common signature;
             // HasResult is false for this reason.
             return S_OK;
         }},
        {WinBioFunction::WinBioGetLogonSetting, false,
         [](D& d) {
             d.GetLogonSetting(&flag, &source);
             return S_OK;
         }},
        {WinBioFunction::WinBioGetDomainLogonSetting, false,
         [](D& d) {
             d.DomainLogonSetting(&flag, &source);
             return S_OK;
         }},
        {WinBioFunction::WinBioAcquireFocus, true, [](D& d) { return d.AcquireFocus(); }},
        {WinBioFunction::WinBioReleaseFocus, true, [](D& d) { return d.ReleaseFocus(); }},
    };
}

// Takes the complete library through one call per row and compares the recorded name with the
// row's export, which catches a wrapper bound to its neighbour's entry.
TEST_F(WinBioBinding, EveryWrapperReachesItsOwnFunction) {
    const auto calls = AllWrappers();
    // The two counts work together. A table with one function listed twice and another left out
    // still has the right number of rows, but the set drops the duplicate and comes out one short.
    ASSERT_EQ(calls.size(), kWinBioFunctionCount);
    std::set<WinBioFunction> covered;
    for (const auto& call : calls) {
        covered.insert(call.Function);
    }
    EXPECT_EQ(covered.size(), kWinBioFunctionCount) << "a function of the list has no row";
    for (const auto& call : calls) {
        SCOPED_TRACE(call.Export);
        // Clears Calls so that FirstFunction is written again by this row; without the reset it
        // would keep the name from the first row.
        FFake.Reset();
        EXPECT_EQ(call.Call(FDLL), S_OK);
        // FirstFunction and not LastFunction, because rows with a holder end in WinBioFree.
        EXPECT_EQ(FFake.FirstFunction(), call.Export);
        // Rows that receive a block give 1 and 1, the others 0 and 0. A difference means a block
        // was not given back through the binding.
        EXPECT_EQ(FFake.State().Allocated, FFake.State().Freed);
    }
}

// Loading succeeds and each lookup fails, so each wrapper must raise with its own export name.
// Rows with a holder also show that an empty holder can be destroyed while the exception is on its
// way out.
TEST_F(WinBioBinding, EveryWrapperNamesTheFunctionTheLibraryLacks) {
    TzevBiometrics_WinBio_DLL empty;
    empty.SetDLLName(kFakeEmpty);
    for (const auto& call : AllWrappers()) {
        EXPECT_EQ(RaisedMessage([&] { call.Call(empty); }),
                  std::string("Entry Point not found - \"") + call.Export + "\"");
    }
    // The library counts as loaded although none of its functions was found: the two failures are
    // separate, and a missing function does not undo the load.
    EXPECT_TRUE(empty.GetLoadedDLL());
}

TEST_F(WinBioBinding, StatusesPassThroughUnchanged) {
    // Mixes success, informational and failure codes with the value that has all 32 bits set, so a
    // wrapper that tested, mapped or shortened the status would change at least one of them.
    const HRESULT statuses[] = {S_OK,
                                S_FALSE,
                                WINBIO_I_MORE_DATA,
                                WINBIO_E_CANCELED,
                                E_INVALIDARG,
                                MakeHResult(0xFFFFFFFFu)};
    for (HRESULT status : statuses) {
        // Set once for all rows, and there must be no reset in the inner loop, because that would
        // put Status back to S_OK. The frees made by the holders return this status too, so a
        // failing one must not disturb their destruction.
        FFake.State().Status = status;
        for (const auto& call : AllWrappers()) {
            // These rows return their own S_OK, which would not match the other statuses.
            if (!call.HasResult) {
                continue;
            }
            SCOPED_TRACE(call.Export);
            HRESULT result = S_OK;
            // A failing status is an ordinary return value for the binding; exceptions are kept
            // for a library or function that cannot be found.
            EXPECT_NO_THROW(result = call.Call(FDLL));
            EXPECT_EQ(result, status);
        }
    }
}

TEST_F(WinBioBinding, MissingLibraryRaisesOnEveryCallAndStaysUnloaded) {
    // Works because the fixture has only named its library so far. A new name replaces the old one
    // as long as nothing is loaded.
    FDLL.SetDLLName(kMissing);
    EXPECT_FALSE(FDLL.GetLoadedDLL());
    const std::string expected = "Error loading DLL - \"winbio-missing.dll\"";
    WINBIO_SESSION_HANDLE handle = 0;
    EXPECT_EQ(RaisedMessage([&] {
                  FDLL.OpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM, 0, {}, 0,
                                   nullptr, &handle);
              }),
              expected);
    EXPECT_FALSE(FDLL.GetLoadedDLL());
    // A second call through another wrapper raises the same message, so the first failure left no
    // half-loaded state behind that would change the error.
    EXPECT_EQ(RaisedMessage([&] { FDLL.Free(nullptr); }), expected);
    EXPECT_FALSE(FDLL.GetLoadedDLL());
}

// Threads that make their first call at the same moment: the library is loaded once, and each
// sees every entry resolved (ThreadSanitizer sees any unguarded load). The wrapper's function
// is one the library lacks, so no thread runs the fake's recording body.
TEST_F(WinBioBinding, ManyThreadsFirstCallsLoadTheLibraryOnce) {
    // Our own view of this library, kept for all rounds so that the number of recorded calls can
    // be read at the end.
    FakeLibrary noPresence(kFakeNoPresence);
    for (int round = 0; round < 10; ++round) {
        // A new binding in each round, because one object can make its first call only once. Ten
        // rounds give ten separate races.
        TzevBiometrics_WinBio_DLL dll;
        dll.SetDLLName(kFakeNoPresence);
        constexpr int kThreads = 8;
        // Holds each thread until the eighth has arrived, so the calls start close together
        // instead of in the order in which the threads were created.
        std::latch start(kThreads);
        // Sized before the threads start: each thread writes only its own element and the vector
        // does not grow, so no lock is needed.
        std::vector<std::string> messages(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // The index is captured by value because the loop goes on changing it. The rest is
            // captured by reference, which is why the threads are joined before the round ends.
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                messages[static_cast<std::size_t>(i)] =
                    RaisedMessage([&] { dll.MonitorPresence(1, 1); });
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_TRUE(dll.GetLoadedDLL());
        for (const std::string& message : messages) {
            EXPECT_EQ(message, "Entry Point not found - \"WinBioMonitorPresence\"");
        }
    }
    // The lookup failed in each thread, so no call got as far as the library's recording code.
    EXPECT_EQ(noPresence.State().Calls, 0u);
}

// Shows the limit of the damage when one export is missing: its wrapper raises, while the others
// go on working with the same loaded library.
TEST_F(WinBioBinding, MissingEntryPointFailsOnlyItsWrapper) {
    FakeLibrary noPresence(kFakeNoPresence);
    // The calls are counted from here, so the check for 0 below does not depend on what ran
    // before.
    noPresence.Reset();
    TzevBiometrics_WinBio_DLL dll;
    dll.SetDLLName(kFakeNoPresence);
    const std::string expected = "Entry Point not found - \"WinBioMonitorPresence\"";

    EXPECT_EQ(RaisedMessage([&] { dll.MonitorPresence(1, 1); }), expected);
    EXPECT_TRUE(dll.GetLoadedDLL());
    EXPECT_EQ(noPresence.State().Calls, 0u);

    WINBIO_SESSION_HANDLE handle = 0;
    EXPECT_EQ(dll.OpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM, 0, {}, 0, nullptr,
                              &handle),
              S_OK);
    EXPECT_EQ(noPresence.LastFunction(), "WinBioOpenSession");
    EXPECT_EQ(handle, fake::kFakeSession);
    // Asked again after a call that worked, to show that the missing function goes on raising and
    // is not called through an empty entry.
    EXPECT_EQ(RaisedMessage([&] { dll.MonitorPresence(1, 1); }), expected);
}

// Neither creating the object nor naming a library loads anything; the first wrapper call does.
// GetLoadedDLL only reports the state and can be asked at any point without causing a load.
TEST_F(WinBioBinding, NothingLoadsBeforeTheFirstWrapperCall) {
    TzevBiometrics_WinBio_DLL dll;
    EXPECT_FALSE(dll.GetLoadedDLL());
    dll.SetDLLName(kFakeAll);
    EXPECT_FALSE(dll.GetLoadedDLL());
    EXPECT_EQ(dll.Wait(1), S_OK);
    EXPECT_TRUE(dll.GetLoadedDLL());
}

// A failed load is not final. After the missing name has raised, a new name is accepted and the
// next call loads that library.
TEST_F(WinBioBinding, NameSetBeforeLoadingChoosesTheLibrary) {
    TzevBiometrics_WinBio_DLL dll;
    dll.SetDLLName(kMissing);
    EXPECT_NE(RaisedMessage([&] { dll.Wait(1); }), "");
    dll.SetDLLName(kFakeAll);
    EXPECT_EQ(dll.Wait(5), S_OK);
    // The handle 5 in the record proves that the call went to the library named second.
    EXPECT_EQ(FFake.State().SessionHandle, 5u);
}

// Once a library is loaded, a new name is accepted without an error but has no effect. Cancel
// would raise if the binding tried to load the missing library now.
TEST_F(WinBioBinding, NameSetAfterLoadingChangesNothing) {
    ASSERT_EQ(FDLL.Wait(1), S_OK);
    FDLL.SetDLLName(kMissing);
    EXPECT_TRUE(FDLL.GetLoadedDLL());
    EXPECT_EQ(FDLL.Cancel(2), S_OK);
    EXPECT_EQ(FFake.LastFunction(), "WinBioCancel");
    EXPECT_EQ(FFake.State().SessionHandle, 2u);
}

TEST_F(WinBioBinding, OnlyThePrivatePoolIsPassedAsItIs) {
    // Pairs of the pool given to the wrapper and the pool the library must see. Only the private
    // pool is kept; unknown, unassigned and even 0xFFFFFFFF turn into the system pool.
    const struct {
        WINBIO_POOL_TYPE Given;
        WINBIO_POOL_TYPE Passed;
    } cases[] = {
        {WINBIO_POOL_UNKNOWN, WINBIO_POOL_SYSTEM},  {WINBIO_POOL_SYSTEM, WINBIO_POOL_SYSTEM},
        {WINBIO_POOL_PRIVATE, WINBIO_POOL_PRIVATE}, {WINBIO_POOL_UNASSIGNED, WINBIO_POOL_SYSTEM},
        {0xFFFFFFFFu, WINBIO_POOL_SYSTEM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Given);
        WINBIO_SESSION_HANDLE handle = 0;
        // A marker that no row expects. If the call did not reach the library, 99 would still be
        // there and the check would fail instead of matching the previous row's value. It is
        // planted again before the asynchronous call for the same reason.
        FFake.State().PoolType = 99;
        FDLL.OpenSession(WINBIO_TYPE_FINGERPRINT, c.Given, 0, {}, 0, nullptr, &handle);
        EXPECT_EQ(FFake.State().PoolType, c.Passed);
        FFake.State().PoolType = 99;
        FDLL.AsyncOpenSession(WINBIO_TYPE_FINGERPRINT, c.Given, 0, {}, 0, nullptr,
                              WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr, 0, NoCompletion, nullptr, 1,
                              &handle);
        EXPECT_EQ(FFake.State().PoolType, c.Passed);
    }
}

// The array and the count are passed on separately. An empty array becomes a null pointer, but the
// count is not corrected, so the second row must arrive as null with 3.
TEST_F(WinBioBinding, UnitArrayGoesAsItsFirstElementOrNullWithTheCountAsGiven) {
    const WINBIO_UNIT_ID_ARRAY empty;
    const WINBIO_UNIT_ID_ARRAY one{42};
    const struct {
        const WINBIO_UNIT_ID_ARRAY* Units;
        SIZE_T Count;
        // Compared as an address: the library must receive the caller's own elements, so for the
        // last row it is one.data() and not the start of a copy.
        const WINBIO_UNIT_ID* Expected;
    } cases[] = {{&empty, 0, nullptr}, {&empty, 3, nullptr}, {&one, 1, one.data()}};
    for (const auto& c : cases) {
        WINBIO_SESSION_HANDLE handle = 0;
        GUID database{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
        FDLL.OpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_PRIVATE, WINBIO_FLAG_BASIC, *c.Units,
                         c.Count, &database, &handle);
        EXPECT_EQ(FFake.State().UnitArray, c.Expected);
        EXPECT_EQ(FFake.State().UnitCount, c.Count);
        EXPECT_EQ(FFake.State().DatabaseId, &database);
        EXPECT_EQ(handle, fake::kFakeSession);

        // Both calls use the same arguments, so without the reset the values left by OpenSession
        // would satisfy the checks on the asynchronous call.
        FFake.Reset();
        // Passes null for the handle cell, which the wrapper must hand on as it is; the fake
        // library writes a handle only when there is a cell for it.
        FDLL.AsyncOpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_PRIVATE, WINBIO_FLAG_BASIC,
                              *c.Units, c.Count, &database, WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr,
                              0, NoCompletion, nullptr, 1, nullptr);
        EXPECT_EQ(FFake.State().UnitArray, c.Expected);
        EXPECT_EQ(FFake.State().UnitCount, c.Count);
    }
}

TEST_F(WinBioBinding, AsyncOpenPassesNotificationCallbackAndUserData) {
    int client = 0;
    WINBIO_SESSION_HANDLE handle = 0;
    FDLL.AsyncOpenSession(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_POOL_SYSTEM, WINBIO_FLAG_RAW, {}, 0,
                          nullptr, WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr, 0x8001, NoCompletion,
                          &client, 1, &handle);
    // A reference to the live record, so the fields read below are those of the call just made.
    const FakeWinBioState& s = FFake.State();
    EXPECT_EQ(s.Factor, WINBIO_TYPE_FACIAL_FEATURES);
    EXPECT_EQ(s.Flags, WINBIO_FLAG_RAW);
    EXPECT_EQ(s.NotificationMethod, WINBIO_ASYNC_NOTIFY_CALLBACK);
    EXPECT_EQ(s.Word, 0x8001u);
    EXPECT_EQ(s.Callback, reinterpret_cast<const void*>(&NoCompletion));
    // The context is recognised by its address only; the value of client plays no part.
    EXPECT_EQ(s.Context, &client);
    EXPECT_EQ(s.AsynchronousOpen, 1);
}

// Uses values with high bits set, which would change if a parameter were declared too narrow or
// were extended with its sign on the way.
TEST_F(WinBioBinding, ArgumentsArriveWithTheFrameworksWidths) {
    // Bound once before the calls. It refers to the live record, so each check sees the latest
    // call.
    const FakeWinBioState& s = FFake.State();

    FDLL.EnrollBegin(1, 0xFE, 0xFFFFFFF0u);
    // 0xFE would turn negative in a signed byte, and 0xFFFFFFF0 does the same for a signed 32-bit
    // unit.
    EXPECT_EQ(s.SubFactor, 0xFE);
    EXPECT_EQ(s.UnitId, 0xFFFFFFF0u);

    WINBIO_IDENTITY identity{};
    FDLL.DeleteTemplate(1, 2, &identity, WINBIO_SUBTYPE_ANY);
    EXPECT_EQ(s.SubFactor, WINBIO_SUBTYPE_ANY);
    EXPECT_EQ(s.IdentityAddress, &identity);

    FDLL.SampleWithCallback(1, WINBIO_PURPOSE_AUDIT,
                            WINBIO_DATA_FLAG_PROCESSED | WINBIO_DATA_FLAG_RAW, nullptr, nullptr);
    EXPECT_EQ(s.Purpose, WINBIO_PURPOSE_AUDIT);
    // The two flags combined give 0xA0, which uses the top bit of its byte.
    EXPECT_EQ(s.DataFlags, 0xA0);

    FDLL.RegisterEventMonitor(1, WINBIO_EVENT_ERROR, nullptr, nullptr);
    EXPECT_EQ(s.Word, 0xFFFFFFFFu);
    FDLL.AsyncMonitorFrameworkChanges(1, 0x80000002u);
    EXPECT_EQ(s.Word, 0x80000002u);
    // The eight bytes are all different, so a lost or exchanged half shows. Cut to 32 bits, the
    // value would arrive as 0x44332211.
    FDLL.EnrollSelect(1, 0x8877665544332211ull);
    EXPECT_EQ(s.SelectorValue, 0x8877665544332211ull);

    WINBIO_SESSION_HANDLE handle = 0;
    FDLL.OpenSession(WINBIO_TYPE_ANY, WINBIO_POOL_SYSTEM, 0x80020001u, {}, 0, nullptr, &handle);
    EXPECT_EQ(s.Factor, WINBIO_TYPE_ANY);
    EXPECT_EQ(s.Flags, 0x80020001u);
}

TEST_F(WinBioBinding, EightBitResultsTouchOnlyTheirByte) {
    // The result byte sits between two guard bytes. If the wrapper treated it as a 32-bit BOOL,
    // the write would run over After and replace 0xCC.
    struct {
        BOOLEAN Before = 0xCC;
        BOOLEAN Match = 0;
        BOOLEAN After = 0xCC;
    } cells;
    WINBIO_UNIT_ID unit = 0;
    WINBIO_REJECT_DETAIL reject = 1;
    WINBIO_IDENTITY identity{};
    FDLL.Verify(1, &identity, 0, &unit, &cells.Match, &reject);
    EXPECT_EQ(cells.Match, fake::kFakeMatch);
    EXPECT_EQ(cells.Before, 0xCC);
    EXPECT_EQ(cells.After, 0xCC);
    EXPECT_EQ(unit, fake::kFakeUnit);

    BOOLEAN value = 0;
    WINBIO_SETTING_SOURCE_TYPE source = 0;
    FDLL.DomainLogonSetting(&value, &source);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(source, fake::kFakeSource);
}

TEST_F(WinBioBinding, CredentialCallsTakeTheIdentityByValue) {
    WINBIO_IDENTITY identity{};
    identity.Type = WINBIO_ID_TYPE_SID;
    identity.Value.AccountSid.Size = SECURITY_MAX_SID_SIZE;
    // Fills the identifier with 1, 2, 3 and so on up to its full size, so a copy that is cut short
    // or shifted differs somewhere. It need not be a valid identifier, because the fake library
    // only copies it.
    for (ULONG i = 0; i < SECURITY_MAX_SID_SIZE; ++i) {
        identity.Value.AccountSid.Data[i] = static_cast<UCHAR>(i + 1);
    }
    // Kept apart from identity so that both the library's copy and the caller's object can be
    // compared with it after the call.
    const WINBIO_IDENTITY original = identity;

    EXPECT_EQ(FDLL.RemoveCredential(identity, WINBIO_CREDENTIAL_ALL), S_OK);
    EXPECT_EQ(std::memcmp(&FFake.State().Identity, &original, sizeof(original)), 0);
    EXPECT_EQ(FFake.State().CredentialType, WINBIO_CREDENTIAL_ALL);
    EXPECT_EQ(std::memcmp(&identity, &original, sizeof(original)), 0);  // the library's copy only

    // Clears the identity recorded by the first call, which would otherwise pass as the one
    // received by the second.
    FFake.Reset();
    // Starts with the opposite of what the library reports, so the check below shows that the
    // result was really written.
    WINBIO_CREDENTIAL_STATE state = WINBIO_CREDENTIAL_NOT_SET;
    EXPECT_EQ(FDLL.GetCredentialState(identity, WINBIO_CREDENTIAL_PASSWORD, &state), S_OK);
    EXPECT_EQ(std::memcmp(&FFake.State().Identity, &original, sizeof(original)), 0);
    EXPECT_EQ(FFake.State().CredentialType, WINBIO_CREDENTIAL_PASSWORD);
    EXPECT_EQ(state, WINBIO_CREDENTIAL_SET);
    EXPECT_EQ(std::memcmp(&identity, &original, sizeof(original)), 0);
}

TEST_F(WinBioBinding, CallbackWrappersPassRoutineAndContext) {
    int context = 0;
    auto verify = [](PVOID, HRESULT, WINBIO_UNIT_ID, BOOLEAN, WINBIO_REJECT_DETAIL)
                      ZEV_CALLBACK_LAMBDA {};
    auto locate = [](PVOID, HRESULT, WINBIO_UNIT_ID) ZEV_CALLBACK_LAMBDA {};
    // Each lambda is converted to a function pointer once and kept, so the address passed and the
    // address compared come from the same conversion. The conversion is possible only because the
    // lambdas capture nothing.
    const PWINBIO_VERIFY_CALLBACK verifyRoutine = verify;
    const PWINBIO_LOCATE_SENSOR_CALLBACK locateRoutine = locate;

    WINBIO_IDENTITY identity{};
    FDLL.VerifyWithCallback(1, &identity, 3, verifyRoutine, &context);
    EXPECT_EQ(FFake.State().Callback, reinterpret_cast<const void*>(verifyRoutine));
    EXPECT_EQ(FFake.State().Context, &context);
    EXPECT_EQ(FFake.State().SubFactor, 3);

    // Uses another context address than the call before, so a context left over in the record
    // cannot pass as the new one.
    FDLL.LocateSensorWithCallback(1, locateRoutine, &identity);
    EXPECT_EQ(FFake.State().Callback, reinterpret_cast<const void*>(locateRoutine));
    EXPECT_EQ(FFake.State().Context, &identity);
}

// Does not use the fixture, because the shared binding has not been given the fake library's name.
// For the last check to hold, nothing in this process may have made a wrapper call on the shared
// instance before.
TEST(WinBioShared, OneInstanceThatDoesNotLoadByItself) {
    TzevBiometrics_WinBio_DLL* first = GetWinBioDLL();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetWinBioDLL(), first);
    EXPECT_EQ(&SharedWinBioDLL(), first);  // the same object while it lives
    EXPECT_FALSE(first->GetLoadedDLL());
}

// The threads are released together by the latch and each stores the pointer it got in its own
// element. If two instances could be made, at least one pointer would differ from the one the main
// thread gets afterwards.
TEST(WinBioShared, ThreadsRacingForTheFirstCallGetTheSameInstance) {
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<TzevBiometrics_WinBio_DLL*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[static_cast<std::size_t>(i)] = GetWinBioDLL();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (auto* instance : seen) {
        EXPECT_EQ(instance, GetWinBioDLL());
    }
}

// Adds nothing to the fixture; it gives the tests of WinBioPtr a suite name of their own with the
// same binding and record.
class WinBioMemory : public WinBioBinding {};

TEST_F(WinBioMemory, BlockIsFreedOnceWhenTheHolderGoes) {
    {
        // The inner scope ends the holder's life before the counters are read below.
        WinBioPtr<WINBIO_UNIT_SCHEMA> units(&FDLL);
        SIZE_T count = 0;
        ASSERT_EQ(FDLL.EnumBiometricUnits(WINBIO_TYPE_FINGERPRINT, units.put(), &count), S_OK);
        ASSERT_EQ(count, fake::kFakeUnitCount);
        // The fake library numbers its units 1 and 2, so the arrow must give the first element and
        // the index 1 the second.
        EXPECT_EQ(units->UnitId, 1u);
        EXPECT_EQ(units[1].UnitId, 2u);
        EXPECT_EQ((*units).BiometricFactor, WINBIO_TYPE_FINGERPRINT);
        // Reading through the holder leaves the block alone; only the end of the scope gives it
        // back.
        EXPECT_EQ(FFake.State().Freed, 0u);
    }
    EXPECT_EQ(FFake.State().Allocated, 1u);
    EXPECT_EQ(FFake.State().Freed, 1u);
}

// The second put has to free the first block before it offers the cell again, since the library
// overwrites the pointer there. The counts run from 1 allocated and 0 freed to 2 and 1, and the
// reset brings them to 2 and 2.
TEST_F(WinBioMemory, PutFreesTheBlockHeldSoFar) {
    WinBioPtr<WINBIO_BIR> sample(&FDLL);
    WINBIO_UNIT_ID unit = 0;
    SIZE_T size = 0;
    WINBIO_REJECT_DETAIL reject = 0;
    FDLL.CaptureSample(1, WINBIO_PURPOSE_VERIFY, 0, &unit, sample.put(), &size, &reject);
    WINBIO_BIR* first = sample.get();
    ASSERT_NE(first, nullptr);
    FDLL.CaptureSample(1, WINBIO_PURPOSE_VERIFY, 0, &unit, sample.put(), &size, &reject);
    EXPECT_EQ(FFake.State().Allocated, 2u);
    EXPECT_EQ(FFake.State().Freed, 1u);
    sample.reset();
    EXPECT_FALSE(sample);
    EXPECT_EQ(FFake.State().Freed, 2u);
}

// Follows one block through three holders and a plain pointer. It must be freed once at the very
// end, although each holder on the way is destroyed too.
TEST_F(WinBioMemory, MovedAndReleasedBlocksAreNotFreedTwice) {
    WinBioPtr<void> property(&FDLL);
    SIZE_T size = 0;
    FDLL.GetProperty(1, WINBIO_PROPERTY_TYPE_UNIT, WINBIO_PROPERTY_EXTENDED_UNIT_STATUS, 1, nullptr,
                     0, property.put(), &size);
    ASSERT_TRUE(property);

    WinBioPtr<void> moved(std::move(property));
    EXPECT_FALSE(property);  // moved-from holders are empty
    // Made without a binding; the move assignment has to bring the binding along with the block.
    WinBioPtr<void> assigned;
    assigned = std::move(moved);
    // From here no holder owns the block, so nothing would free it automatically; Freed must still
    // be 0.
    void* block = assigned.release();
    EXPECT_FALSE(assigned);
    EXPECT_EQ(FFake.State().Freed, 0u);

    // Takes ownership of an existing block, together with the binding through which it must go
    // back.
    WinBioPtr<void> again(block, &FDLL);
    // Assigning an empty holder replaces the block held so far and must free it at once, not when
    // the test ends, as the next check reads Freed as 1.
    again = WinBioPtr<void>();
    EXPECT_EQ(FFake.State().Freed, 1u);
}

}  // namespace
}  // namespace zev
