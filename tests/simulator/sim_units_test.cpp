// The service's units as a client sees them: what it enumerates, the blocks it hands out, and
// units that go and come back; and Units on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <zevBiometrics/platform/files.h>
#include <zevBiometrics/platform/text.h>
#include "sim_environment.h"
#include "sim_service_fixture.h"
#include "simulator/sim_units.h"

using namespace zev;
using namespace zev::test;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Before main, so before the binding first loads the library.
const fs::path& kTempFolder = PrepareSimEnvironment("winbio-sim-units-test", SimControl::Socket);

// The list has a fixed order, facial before fingerprint, which the checks by index rely on. The
// last part shows that no units is an ordinary answer and not an error.
TEST_F(WinBioSim, EnumeratesOneUnitPerFactorAndOneSystemDatabasePerFactor) {
    WinBioPtr<WINBIO_UNIT_SCHEMA> units;
    SIZE_T count = 0;
    ASSERT_EQ(dll->EnumBiometricUnits(WINBIO_TYPE_ANY, units.put(), &count), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(units[0].BiometricFactor, WINBIO_TYPE_FACIAL_FEATURES);
    EXPECT_EQ(units[1].BiometricFactor, WINBIO_TYPE_FINGERPRINT);
    // rfind with position 0 looks at the start alone, so this tests for a prefix.
    EXPECT_EQ(std::u16string(units[0].DeviceInstanceId).rfind(u"USB\\VID_", 0), 0u);

    WinBioPtr<WINBIO_STORAGE_SCHEMA> databases;
    ASSERT_EQ(dll->EnumDatabases(WINBIO_TYPE_FACIAL_FEATURES, databases.put(), &count), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(databases[0].BiometricFactor, WINBIO_TYPE_FACIAL_FEATURES);
    EXPECT_EQ(databases[0].Attributes, WINBIO_DATABASE_TYPE_FILE);
    const std::u16string path(databases[0].FilePath);
    // The file lies directly in a folder whose name ends in "data", and its own name starts with a
    // brace. The separator is the platform's, so the check holds on each system.
    EXPECT_NE(path.find(std::u16string(u"data") + char16_t(platform::kPathSeparator) + u"{"),
              std::u16string::npos)
        << platform::Utf16ToUtf8(path);

    Script("UNITS NONE");
    ASSERT_EQ(dll->EnumBiometricUnits(WINBIO_TYPE_FACIAL_FEATURES, units.put(), &count), S_OK);
    EXPECT_EQ(count, 0u);
    // An empty list comes as S_OK with a null array, so a caller has to go by the count before it
    // touches the first element.
    EXPECT_EQ(units.get(), nullptr);
}

// The count of outstanding blocks is read after each step: it stays at 1 after the refused call,
// falls to 0 with the real one, and is not lowered again by the second.
TEST_F(WinBioSim, FreeOfABlockTwiceFailsAndChangesNothing) {
    // A plain pointer, because the test frees the block itself and an owning one would free it
    // once more.
    WINBIO_UNIT_SCHEMA* units = nullptr;
    SIZE_T count = 0;
    ASSERT_EQ(dll->EnumBiometricUnits(WINBIO_TYPE_ANY, &units, &count), S_OK);
    EXPECT_TRUE(StatsHave("outstanding=1"));
    // An address inside the block is refused, since a block is known by its start. The block stays
    // allocated and can still be freed properly.
    EXPECT_EQ(dll->Free(reinterpret_cast<unsigned char*>(units) + 8), E_INVALIDARG);
    EXPECT_TRUE(StatsHave("outstanding=1"));
    EXPECT_EQ(dll->Free(units), S_OK);
    EXPECT_EQ(dll->Free(units), E_INVALIDARG);
    EXPECT_TRUE(StatsHave("outstanding=0"));
}

// Three things are pending when the units vanish: an asynchronous Identify, a presence monitor and
// an Identify that blocks another thread. Each must end with WINBIO_E_INVALID_UNIT, and nothing
// that happens after the units return may answer them a second time.
TEST_F(WinBioSim, RequestsEndWhenTheUnitsGoAwayAndNothingAnswersThemLater) {
    Recorder recorder;
    const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES);
    ASSERT_EQ(dll->MonitorPresence(handle, facial), S_OK);
    ASSERT_EQ(dll->Identify(handle, nullptr, nullptr, nullptr, nullptr), S_OK);
    const auto sync = OpenSync(WINBIO_TYPE_FINGERPRINT);
    // Starts as S_OK, so the expected failure must have been written by the call.
    HRESULT blocked = S_OK;
    WINBIO_UNIT_ID blockedUnit = 0;
    Background caller(
        [&] { blocked = dll->Identify(sync, &blockedUnit, nullptr, nullptr, nullptr); });
    // Two requests are waiting, one on each session; the monitor is not counted as one. Removing
    // the units earlier could catch the background call before it had begun to wait.
    ASSERT_TRUE(PumpUntil([&] { return StatsHave("waiting=2"); }));

    Script("UNITS NONE");
    // The join comes before the two variables are read, since the other thread writes them.
    caller.Join();
    EXPECT_EQ(blocked, WINBIO_E_INVALID_UNIT);
    // The id of the lost unit is filled in although the call failed.
    EXPECT_EQ(blockedUnit, fingerprint);
    ASSERT_TRUE(recorder.WaitFor(3));
    auto seen = recorder.Snapshot();
    // The open comes first, then the request, then the monitor.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].operation, WINBIO_OPERATION_IDENTIFY);
    EXPECT_EQ(seen[1].status, WINBIO_E_INVALID_UNIT);
    EXPECT_EQ(seen[1].unit, facial);
    EXPECT_EQ(seen[2].operation, WINBIO_OPERATION_MONITOR_PRESENCE);  // the monitor's end
    EXPECT_EQ(seen[2].status, WINBIO_E_INVALID_UNIT);
    EXPECT_TRUE(StatsHave("monitors=0"));

    // The units come back under new ids; the sample waits for a request of its own.
    Script("UNITS DEFAULT\nSAMPLE SELF\nARRIVE 1\nDEPART 1");
    EXPECT_TRUE(StatsHave("waiting=0"));
    // One for each of SAMPLE, ARRIVE and DEPART. With no request waiting they stay queued, which
    // shows that the ended requests did not consume them.
    EXPECT_TRUE(StatsHave("queued=3"));
    const WINBIO_UNIT_ID unit = UnitOf(WINBIO_TYPE_FACIAL_FEATURES);
    EXPECT_GT(unit, std::max(facial, fingerprint));
    // The old session is used again without being reopened. It is bound to the factor and not to a
    // unit id, so the new facial unit serves it.
    ASSERT_EQ(dll->Identify(handle, nullptr, nullptr, nullptr, nullptr), S_OK);
    ASSERT_TRUE(recorder.WaitFor(4));
    seen = recorder.Snapshot();
    EXPECT_EQ(seen[3].status, S_OK);
    EXPECT_EQ(seen[3].unit, unit);
    CloseAsync(recorder, handle);
    EXPECT_EQ(dll->CloseSession(sync), S_OK);
    Script("RESET");
}

// A reset is seen from two sides: the framework handle gets the removals and arrivals, and the
// session's pending request ends with its unit.
TEST_F(WinBioSim, ResetBringsTheDefaultUnitsBackUnderNewIdsAndEndsTheirRequests) {
    Recorder changes;
    WINBIO_FRAMEWORK_HANDLE framework = 0;
    // Opened without an open completion, so the first entry in `changes` is already a unit change.
    ASSERT_EQ(dll->AsyncOpenFramework(WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr, 0, &Recorder::Routine,
                                      &changes, 0, &framework),
              S_OK);
    ASSERT_EQ(dll->AsyncMonitorFrameworkChanges(framework, WINBIO_FRAMEWORK_CHANGE_UNIT), S_OK);
    Recorder recorder;
    const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES);
    ASSERT_EQ(dll->Identify(handle, nullptr, nullptr, nullptr, nullptr), S_OK);

    Script("RESET");
    const WINBIO_UNIT_ID newFacial = UnitOf(WINBIO_TYPE_FACIAL_FEATURES);
    const WINBIO_UNIT_ID newFingerprint = UnitOf(WINBIO_TYPE_FINGERPRINT);
    // The smaller new id is above the larger old one: after 1 and 2, the new pair could be 3 and
    // 4. An id kept from before the reset therefore cannot name a new unit by accident.
    EXPECT_GT(std::min(newFacial, newFingerprint), std::max(facial, fingerprint));
    EXPECT_NE(newFacial, newFingerprint);
    ASSERT_TRUE(recorder.WaitFor(2));
    EXPECT_EQ(recorder.Snapshot()[1].status, WINBIO_E_INVALID_UNIT);
    // Two removals and two arrivals.
    ASSERT_TRUE(changes.WaitFor(4));
    const auto seen = changes.Snapshot();
    // The changes are compared without their order, as the order of the two factors is not part of
    // the rule. A multiset still notices a change that is reported twice.
    std::multiset<std::pair<WINBIO_OPERATION_TYPE, WINBIO_UNIT_ID>> got;
    for (const auto& s : seen) {
        got.emplace(s.operation, s.unit);
    }
    const std::multiset<std::pair<WINBIO_OPERATION_TYPE, WINBIO_UNIT_ID>> expected = {
        {WINBIO_OPERATION_UNIT_REMOVAL, facial},
        {WINBIO_OPERATION_UNIT_REMOVAL, fingerprint},
        {WINBIO_OPERATION_UNIT_ARRIVAL, newFacial},
        {WINBIO_OPERATION_UNIT_ARRIVAL, newFingerprint}};
    EXPECT_EQ(got, expected);
    // What is fixed about the order: a removal comes first and an arrival last.
    EXPECT_EQ(seen[0].operation, WINBIO_OPERATION_UNIT_REMOVAL);
    EXPECT_EQ(seen[3].operation, WINBIO_OPERATION_UNIT_ARRIVAL);
    CloseAsync(recorder, handle);
    ASSERT_EQ(dll->CloseFramework(framework), S_OK);
    // The fifth entry is the close. It is awaited because the service holds the address of this
    // recorder until then.
    ASSERT_TRUE(changes.WaitFor(5));
}

// Units on its own, with two units of one factor, which no default set-up has: a session that
// chose one of them is not served by the other, and each factor is listed once.
TEST(UnitsOnTheirOwn, ServeTheSessionsOfTheirFactorAndOfTheUnitsTheyChose) {
    // Used directly, without the library or a session, so ids and choices can be checked with
    // plain calls.
    sim::Units units;
    units.SetDefaults();
    ASSERT_EQ(units.List().size(), 2u);
    const WINBIO_UNIT_ID first = units.List()[0].id;  // facial
    const WINBIO_UNIT_ID finger = units.List()[1].id;
    const WINBIO_UNIT_ID second =
        units.Add(WINBIO_TYPE_FACIAL_FEATURES, "USB\\VID_0001&PID_0002\\3");
    EXPECT_GT(second, std::max(first, finger));

    struct Case {
        const char* what;
        WINBIO_BIOMETRIC_TYPE factor;
        // Empty means that the session chose no unit and takes any of its factor.
        std::vector<WINBIO_UNIT_ID> chosen;
        WINBIO_UNIT_ID unit;
        bool serves;
    };
    const Case cases[] = {
        {"any unit of the factor", WINBIO_TYPE_FACIAL_FEATURES, {}, second, true},
        {"a unit of another factor", WINBIO_TYPE_FINGERPRINT, {}, first, false},
        {"a chosen unit", WINBIO_TYPE_FACIAL_FEATURES, {second}, second, true},
        {"a unit of the factor not chosen", WINBIO_TYPE_FACIAL_FEATURES, {second}, first, false},
        {"a chosen unit of another factor", WINBIO_TYPE_FACIAL_FEATURES, {finger}, finger, false},
        {"no unit", WINBIO_TYPE_FACIAL_FEATURES, {}, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(units.Serves(c.factor, c.chosen, c.unit), c.serves) << c.what;
    }
    EXPECT_EQ(units.FirstServing(WINBIO_TYPE_FACIAL_FEATURES, {}), first);
    EXPECT_EQ(units.FirstServing(WINBIO_TYPE_FACIAL_FEATURES, {second}), second);
    // The chosen unit exists but has another factor. The answer is 0, which is no unit's id, and
    // not some other unit of the right factor.
    EXPECT_EQ(units.FirstServing(WINBIO_TYPE_FINGERPRINT, {first}), 0u);
    // Three units but two entries, because both facial ones count as one factor.
    EXPECT_EQ(
        units.Factors(WINBIO_TYPE_ANY),
        (std::vector<WINBIO_BIOMETRIC_TYPE>{WINBIO_TYPE_FACIAL_FEATURES, WINBIO_TYPE_FINGERPRINT}));
    EXPECT_EQ(units.OfFactors(WINBIO_TYPE_FACIAL_FEATURES).size(), 2u);

    units.Remove(first);
    // Naming a removed unit does not bring it back: the choice is checked against the units
    // present.
    EXPECT_FALSE(units.Serves(WINBIO_TYPE_FACIAL_FEATURES, {first}, first));
    EXPECT_EQ(units.FirstServing(WINBIO_TYPE_FACIAL_FEATURES, {}), second);
    EXPECT_EQ(units.FirstFacial()->id, second);
    // The defaults come back under ids never given before.
    units.SetDefaults();
    // The defaults replace what was there. The fingerprint unit and the second facial one were
    // still listed, so adding to them would give four.
    ASSERT_EQ(units.List().size(), 2u);
    EXPECT_GT(units.List()[0].id, second);
    EXPECT_EQ(units.Find(second), nullptr);
}

}  // namespace
