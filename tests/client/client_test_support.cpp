#include "client_test_support.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/zevBiometrics_Utils.h"
#include "platform/security.h"

namespace zev::test {

namespace {

namespace fs = std::filesystem;

// Set before main, so before the binding first loads the library: an idle sensor and a data
// folder of this process's own.
const fs::path kTempFolder = [] {
    std::string pattern = (fs::temp_directory_path() / "zev-client-test-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    const fs::path folder = made != nullptr ? fs::path(made) : fs::temp_directory_path();
    std::ofstream(folder / "idle.script").flush();
    ::setenv("ZEVBIO_SIM_DATA", (folder / "data").c_str(), 1);
    ::setenv("ZEVBIO_SIM_SCRIPT", (folder / "idle.script").c_str(), 1);
    ::unsetenv("ZEVBIO_SIM_SOCKET");
    // The service makes its units' configurations keys: in a store of this process's own.
    ::setenv("ZEVBIO_REGISTRY", (folder / "registry.db").c_str(), 1);
    return folder;
}();

class TempFolderCleanup : public ::testing::Environment {
public:
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(kTempFolder, ec);
    }
};
[[maybe_unused]] const auto* const kCleanup =
    ::testing::AddGlobalTestEnvironment(new TempFolderCleanup);

std::string IdentityText(const WINBIO_IDENTITY& aIdentity) {
    if (aIdentity.Type == WINBIO_ID_TYPE_SID) {
        return AccountSidToText(aIdentity.Value.AccountSid);
    }
    return "type" + std::to_string(aIdentity.Type);
}

}  // namespace

bool PumpUntil(const std::function<bool()>& predicate, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Short slices: some conditions change without a message for this thread.
        platform::ProcessNextMessage(
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
    }
    return true;
}

std::string Hex(std::int32_t aValue) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(aValue));
    return text;
}

// --- TTestClient ---------------------------------------------------------------------------------

TTestClient::~TTestClient() {
    DetachCompletions();
}

void TTestClient::DoEnrollCapture() {
    if (EnrollCaptureHook) {
        EnrollCaptureHook();
    }
}

void TTestClient::DoEnrollCommit() {
    if (EnrollCommitHook) {
        EnrollCommitHook();
    }
}

// --- EventLog ------------------------------------------------------------------------------------

void EventLog::Attach(TzevBiometrics_WinBio_Client_Base& aClient) {
    const auto num = [](std::int32_t aNum, std::int32_t aCount) {
        return std::to_string(aNum) + "/" + std::to_string(aCount);
    };
    aClient.OnEnrollBegin = [this](TObject*) { Add("enroll-begin"); };
    aClient.OnEnrollCapture = [this](TObject*, std::int32_t aSwipes, WINBIO_ENROLL_RESULT aResult,
                                     WINBIO_REJECT_DETAIL aRejectDetail) {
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

void EventLog::Add(const std::string& aLine) {
    {
        std::lock_guard lock(FMutex);
        FLines.push_back(aLine);
        FThreads.push_back(std::this_thread::get_id());
    }
    FChanged.notify_all();
}

bool EventLog::WaitFor(std::size_t aCount) {
    std::unique_lock lock(FMutex);
    return FChanged.wait_for(lock, kDeadline, [&] { return FLines.size() >= aCount; });
}

std::vector<std::string> EventLog::Lines() const {
    std::lock_guard lock(FMutex);
    return FLines;
}

std::vector<std::thread::id> EventLog::Threads() const {
    std::lock_guard lock(FMutex);
    return FThreads;
}

// --- SimulatedService ----------------------------------------------------------------------------

void SimulatedService::SetUp() {
    FModule = platform::Module::Load(SWinBioDLLName);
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

std::string SimulatedService::Stats() {
    return Query("STATS");
}

bool SimulatedService::StatsHave(const std::string& aItem) {
    return (" " + Stats() + " ").find(" " + aItem + " ") != std::string::npos;
}

}  // namespace zev::test
