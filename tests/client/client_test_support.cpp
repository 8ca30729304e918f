/*
 * Renders what a client reports as short text lines that tests can count and compare, and prepares
 * the simulated environment during static initialisation. Attach fills a client's event slots with
 * lambdas that format their arguments, through Hex and IdentityText where needed, and pass one
 * line to Add, inherited from LineRecord. The lambdas keep the log's address, so the log must
 * outlive any event the client can still raise. TTestClient's overrides hand two enrollment steps
 * to hooks that a test may set, and SidIdentity builds identities to pass in or compare.
 */
#include "client_test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <zevBiometrics/common/zevBiometrics_Utils.h>
#include "sim_environment.h"

namespace zev::test {

namespace {

// Before main, so before the binding first loads the library.
[[maybe_unused]] const auto& kSimFolder = PrepareSimEnvironment("zev-client-test");

// The AccountSid member of the Value union holds a SID only when Type says so, hence the check
// first. Any other identity shows its type number alone: Type 1 gives "type1".
std::string IdentityText(const WINBIO_IDENTITY& aIdentity) {
    if (aIdentity.Type == WINBIO_ID_TYPE_SID) {
        return AccountSidToText(aIdentity.Value.AccountSid);
    }
    return "type" + std::to_string(aIdentity.Type);
}

}  // namespace

// Gives eight upper-case digits whatever the sign: -2147024891 becomes "0x80070005" and 0 becomes
// "0x00000000". The cast supplies the unsigned value that %X expects, and the ten characters with
// their terminator fit the buffer of 16.
std::string Hex(std::int32_t aValue) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(aValue));
    return text;
}

WINBIO_IDENTITY SidIdentity(const std::vector<std::uint8_t>& aSid) {
    WINBIO_IDENTITY identity;
    std::memset(&identity, 0, sizeof identity);
    identity.Type = WINBIO_ID_TYPE_SID;
    identity.Value.AccountSid.Size = static_cast<ULONG>(aSid.size());
    // Size is the SID's own length, not the array's: 12 bytes in give Size 12, Data 0 to 11 filled
    // and the rest still zero from the memset. The bound keeps the copy inside Data.
    std::memcpy(identity.Value.AccountSid.Data, aSid.data(),
                std::min(aSid.size(), sizeof identity.Value.AccountSid.Data));
    return identity;
}

// --- TTestClient ---------------------------------------------------------------------------------

void TTestClient::DoEnrollCapture() {
    // The base's step is not called, so a capture is requested here only if the hook does it.
    // Without a hook the call does nothing; calling an empty std::function would throw.
    if (EnrollCaptureHook) {
        EnrollCaptureHook();
    }
}

// Likewise for the commit: the hook replaces the base's request and does not extend it.
void TTestClient::DoEnrollCommit() {
    if (EnrollCommitHook) {
        EnrollCommitHook();
    }
}

// --- EventLog ------------------------------------------------------------------------------------

void EventLog::Attach(TzevBiometrics_WinBio_Client_Base& aClient) {
    // Position and total of an enumerated item: 2 of 5 reads "2/5". The lambdas below take a copy,
    // since num is local to Attach and they run after it has returned.
    const auto num = [](std::int32_t aNum, std::int32_t aCount) {
        return std::to_string(aNum) + "/" + std::to_string(aCount);
    };
    aClient.OnEnrollBegin = [this](TObject*) { Add("enroll-begin"); };
    aClient.OnEnrollCapture = [this](TObject*, std::int32_t aSwipes, WINBIO_ENROLL_RESULT aResult,
                                     WINBIO_REJECT_DETAIL aRejectDetail) {
        // With aSwipes 3, S_OK and reject detail 0 the line is "enroll-capture 3 0x00000000 0".
        Add("enroll-capture " + std::to_string(aSwipes) + " " + Hex(aResult) + " " +
            std::to_string(aRejectDetail));
    };
    aClient.OnEnrollCommit = [this](TObject*, const WINBIO_IDENTITY& aIdentity, bool aIsNew) {
        Add("enroll-commit " + IdentityText(aIdentity) + (aIsNew ? " new" : " old"));
    };
    aClient.OnEnumBiometricUnit = [this, num](TObject*, const WINBIO_UNIT_SCHEMA& aUnit,
                                              std::int32_t aNum, std::int32_t aCount) {
        Add("unit " + num(aNum, aCount) + " " + std::to_string(aUnit.UnitId));
    };
    aClient.OnEnumDatabase = [this, num](TObject*, const WINBIO_STORAGE_SCHEMA& aStorage,
                                         std::int32_t aNum, std::int32_t aCount) {
        Add("database " + num(aNum, aCount) + " " + std::to_string(aStorage.BiometricFactor));
    };
    aClient.OnEnumEnrollments = [this, num](TObject*, const WINBIO_IDENTITY& aIdentity,
                                            WINBIO_BIOMETRIC_SUBTYPE aSubFactor, std::int32_t aNum,
                                            std::int32_t aCount) {
        Add("enrollment " + num(aNum, aCount) + " " + IdentityText(aIdentity) + " " +
            std::to_string(aSubFactor));
    };
    aClient.OnError = [this](TObject*, const std::string& aError, std::int32_t aCode) {
        // Code before text, the layout Outcome also gives a raised exception, so a test can search
        // for both without knowing which way the failure came.
        Add("error " + Hex(aCode) + " " + aError);
    };
    aClient.OnOpenSession = [this](TObject*, std::uint32_t aSession) {
        Add("open " + std::to_string(aSession));
    };
    aClient.OnCloseSession = [this](TObject*, std::uint32_t aSession) {
        Add("close " + std::to_string(aSession));
    };
    aClient.OnCancel = [this](TObject*, std::uint32_t aSession) {
        Add("cancel " + std::to_string(aSession));
    };
    aClient.OnIdentify = [this](TObject*, std::int32_t aUnitId, const WINBIO_IDENTITY& aIdentity,
                                WINBIO_BIOMETRIC_SUBTYPE aSubFactor,
                                WINBIO_REJECT_DETAIL aRejectDetail) {
        Add("identify " + std::to_string(aUnitId) + " " + IdentityText(aIdentity) + " " +
            std::to_string(aSubFactor) + " " + std::to_string(aRejectDetail));
    };
    aClient.OnSensorLocated = [this](TObject*, std::int32_t aUnitId) {
        Add("located " + std::to_string(aUnitId));
    };
    aClient.OnVerify = [this](TObject*, const WINBIO_IDENTITY& aIdentity,
                              WINBIO_BIOMETRIC_SUBTYPE aSubFactor, std::int32_t aUnitId,
                              bool aMatch, WINBIO_REJECT_DETAIL aRejectDetail) {
        Add("verify " + IdentityText(aIdentity) + " " + std::to_string(aSubFactor) + " " +
            std::to_string(aUnitId) + (aMatch ? " match " : " nomatch ") +
            std::to_string(aRejectDetail));
    };
    aClient.OnCaptureSample =
        [this](TObject*, const WINBIO_BIR& aSample, const WINBIO_BIR_HEADER& aHeader,
               const WINBIO_BDB_ANSI_381_HEADER& aAnsiBdbHeader,
               const WINBIO_BDB_ANSI_381_RECORD& aAnsiBdbRecord, const std::uint8_t* aFirstPixel) {
            // The sample is described by size, purpose, format and line lengths; of the pixels the
            // line tells only whether aFirstPixel was null.
            Add("sample " + std::to_string(aSample.StandardDataBlock.Size) + " purpose " +
                std::to_string(aHeader.Purpose) + " format " +
                Hex(static_cast<std::int32_t>(aAnsiBdbHeader.FormatIdentifier)) + " " +
                std::to_string(aAnsiBdbRecord.HorizontalLineLength) + "x" +
                std::to_string(aAnsiBdbRecord.VerticalLineLength) +
                (aFirstPixel != nullptr ? " pixels" : " none"));
        };
    aClient.OnCaptureSampleReject = [this](TObject*, const WINBIO_BIR&,
                                           WINBIO_REJECT_DETAIL aRejectDetail) {
        Add("sample-reject " + std::to_string(aRejectDetail));
    };
    aClient.OnTemplateDeleted = [this](TObject*, std::int32_t aUnitId,
                                       const WINBIO_IDENTITY& aIdentity,
                                       WINBIO_BIOMETRIC_SUBTYPE aSubFactor) {
        Add("deleted " + std::to_string(aUnitId) + " " + IdentityText(aIdentity) + " " +
            std::to_string(aSubFactor));
    };
    aClient.OnMonitorPresence = [this](TObject*, std::int32_t aUnitId,
                                       const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE& aPresence) {
        Add("presence " + std::to_string(aUnitId) + " change " +
            std::to_string(aPresence.ChangeType) + " count " +
            std::to_string(aPresence.PresenceCount));
    };
}

}  // namespace zev::test
