#include "zevbio_commands.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "common/zevBiometrics_Classes.h"
#include "common/zevBiometrics_Utils.h"
#include "facial/zevBiometrics_Facial_LogLines.h"
#include "facial/zevBiometrics_WinBio_Facial.h"
#include "platform/local_socket.h"

namespace zev {

// The facial component with the unit enumeration within reach.
class TzevBioFacial : public TzevWinBioFacial {
public:
    using TzevWinBioFacial::DoEnumBiometricUnits;
    using TzevWinBioFacial::TzevWinBioFacial;
};

namespace {

using namespace std::chrono_literals;
using platform::Clock;

// How often an interruptible wait looks at the flag the signal handler sets.
constexpr auto kInterruptCheck = 100ms;

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void OnInterrupt(int aSignal) {
    g_interrupted.store(true);
    // A second signal ends the program at once.
    std::signal(aSignal, SIG_DFL);
}

Clock::time_point After(std::int32_t aMilliseconds) {
    return Clock::now() + std::chrono::milliseconds(aMilliseconds);
}

}  // namespace

TzevBioCommands::TzevBioCommands(TzevBioOutput& aOutput)
    : FOutput(aOutput),
      FMainQueue(platform::CurrentQueue()),
      FFacial(std::make_unique<TzevBioFacial>(nullptr)) {
    BindEvents();
}

TzevBioCommands::~TzevBioCommands() = default;

void TzevBioCommands::BindEvents() {
    TzevBioFacial& facial = *FFacial;
    facial.OnOpenSession = [this](TObject*, std::uint32_t) { FOutput.Line(LogLineOpenSession()); };
    facial.OnCloseSession = [this](TObject*, std::uint32_t) {
        FOutput.SessionClosed(LogLineCloseSession());
    };
    facial.OnCancel = [this](TObject*, std::uint32_t) { FOutput.Line(LogLineCancel()); };
    facial.OnEnumBiometricUnit = [this](TObject*, const WINBIO_UNIT_SCHEMA& aUnit,
                                        std::int32_t aNum, std::int32_t) {
        for (const auto& line : LogLinesEnumBiometricUnit(aUnit, aNum)) {
            FOutput.Line(line);
        }
    };
    facial.OnEnumEnrollments =
        [this](TObject*, const WINBIO_IDENTITY&, WINBIO_BIOMETRIC_SUBTYPE aSubFactor, std::int32_t,
               std::int32_t) { FOutput.Line(LogLineEnumEnrollments(aSubFactor)); };
    facial.OnError = [this](TObject*, const std::string& aError, std::int32_t aCode) {
        FOutput.Line(LogLineError(aError, aCode));
        FOutput.Error(aError, aCode);
        ++FFailures;
        platform::Wake(FMainQueue);
    };
    facial.OnPresenceArrive = [this](TObject*, std::int32_t, const WINBIO_PRESENCE& aPresence) {
        FOutput.Line(LogLinePresenceArrive(aPresence));
    };
    facial.OnPresenceDepart = [this](TObject*, std::int32_t, const WINBIO_PRESENCE& aPresence) {
        FOutput.Line(LogLinePresenceDepart(aPresence));
    };
    facial.OnPresenceRecognize = [this](TObject*, std::int32_t, const WINBIO_PRESENCE& aPresence) {
        FOutput.Line(LogLinePresenceRecognize(aPresence));
    };
    facial.OnPresenceTrack = [this](TObject*, std::int32_t, const WINBIO_PRESENCE& aPresence) {
        FOutput.Line(LogLinePresenceTrack(aPresence));
    };
    facial.OnPresenceUpdateAll = [this](TObject*, std::int32_t) {
        FOutput.Line(LogLinePresenceUpdateAll());
    };
    facial.OnPresenceUnknown = [this](TObject*, std::int32_t) {
        FOutput.Line(LogLinePresenceUnknown());
    };
}

int TzevBioCommands::Run(const std::function<int()>& aCommand) {
    try {
        return Finish(aCommand());
    } catch (const EAbort& E) {
        // OnError has written it.
        if (FFailures == 0) {
            FOutput.Problem(E.Message());
        }
    } catch (const Exception& E) {
        const bool own = typeid(E) == typeid(TzevBiometricsException);
        FOutput.Error(E.Message(), own ? static_cast<const TzevBiometricsException&>(E).Code() : 0);
    } catch (const std::exception& E) {
        FOutput.Error(E.what(), 0);
    } catch (...) {
        FOutput.Error(SzevUnknownException, 0);
    }
    // A recognition that failed has no result line.
    FOutput.Result({});
    try {
        CloseSession();
    } catch (...) {
        // Already reported through OnError; the session goes with the component.
    }
    return zevBioExitError;
}

int TzevBioCommands::Finish(int aStatus) const {
    return FFailures > 0 ? zevBioExitError : aStatus;
}

bool TzevBioCommands::PumpUntil(const std::function<bool()>& aDone, Clock::time_point aDeadline,
                                bool aInterruptible) {
    for (;;) {
        if (aDone()) {
            return true;
        }
        if (aInterruptible && g_interrupted.load()) {
            return false;
        }
        const auto now = Clock::now();
        if (now >= aDeadline) {
            return false;
        }
        platform::ProcessNextMessage(aInterruptible ? std::min(aDeadline, now + kInterruptCheck)
                                                    : aDeadline);
    }
}

bool TzevBioCommands::OpenSession() {
    const int failures = FFailures;
    // Without a limit here: the wait below also ends at a failure the service reports.
    FFacial->InitializeSensors(0);
    if (PumpUntil([&] { return FFacial->SessionIsOpen() || FFailures != failures; },
                  After(zevBioSensorTimeout))) {
        return FFacial->SessionIsOpen();
    }
    FOutput.Problem("No session opened within " + std::to_string(zevBioSensorTimeout) + " ms");
    ++FFailures;
    return false;
}

void TzevBioCommands::CloseSession() {
    FFacial->CloseSession();
    WaitClosed();
}

void TzevBioCommands::WaitClosed() {
    const int failures = FFailures;
    if (PumpUntil([&] { return !FFacial->SessionIsOpen() || FFailures != failures; },
                  After(zevBioCloseTimeout))) {
        return;
    }
    FOutput.Problem("The session did not close within " + std::to_string(zevBioCloseTimeout) +
                    " ms");
    ++FFailures;
}

int TzevBioCommands::Units() {
    FFacial->OnEnumBiometricUnit = [this](TObject*, const WINBIO_UNIT_SCHEMA& aUnit,
                                          std::int32_t aNum, std::int32_t) {
        if (aNum == 1) {
            for (const auto& line : LogLinesEnumBiometricUnit(aUnit, aNum)) {
                FOutput.Line(line);
            }
            return;
        }
        FOutput.Line("Unit id: " + std::to_string(aUnit.UnitId));
        FOutput.Line("Device instance id: " + UnitDeviceInstanceIdText(aUnit));
    };
    return Run([&] {
        FFacial->DoEnumBiometricUnits();
        return zevBioExitDone;
    });
}

int TzevBioCommands::Enrollments() {
    return Run([&] {
        if (!OpenSession()) {
            return zevBioExitError;
        }
        FFacial->EnumEnrollments();
        CloseSession();
        return zevBioExitDone;
    });
}

int TzevBioCommands::Monitor(std::int32_t aSeconds) {
    g_interrupted = false;
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    const int status = Run([&] {
        if (!OpenSession()) {
            return zevBioExitError;
        }
        FFacial->StartMonitorPresence(zevBioSensorTimeout);
        const auto deadline =
            aSeconds < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::seconds(aSeconds);
        // The monitor ends with its session, whoever closes it.
        PumpUntil([&] { return !FFacial->SessionIsOpen(); }, deadline, true);
        FFacial->StopMonitorPresence();
        WaitClosed();
        return zevBioExitDone;
    });
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    return status;
}

int TzevBioCommands::Recognize(const std::string& aAccountSid, std::int32_t aTimeout) {
    return Run([&] {
        if (!OpenSession()) {
            return zevBioExitError;
        }
        FOutput.ExpectResult();
        const bool recognized = FFacial->FacialRecognize(aAccountSid, aTimeout);
        FOutput.Result(recognized ? LogLineRecognized() : std::string());
        WaitClosed();
        FOutput.Flush();
        return recognized ? zevBioExitDone : zevBioExitNotRecognized;
    });
}

int TzevBioCommands::Identify(std::int32_t aTimeout) {
    return Run([&] {
        if (!OpenSession()) {
            return zevBioExitError;
        }
        FOutput.ExpectResult();
        const std::string accountSid = FFacial->FacialIdentify(aTimeout);
        FOutput.Result(LogLineIdentified(accountSid));
        WaitClosed();
        FOutput.Flush();
        return accountSid.empty() ? zevBioExitNotRecognized : zevBioExitDone;
    });
}

int SimCommand(TzevBioOutput& aOutput, const std::vector<std::string>& aWords) {
    const char* path = std::getenv("ZEVBIO_SIM_SOCKET");
    if (path == nullptr || *path == '\0') {
        aOutput.Problem(
            "ZEVBIO_SIM_SOCKET is not set; it names the control socket of a running simulated "
            "service");
        return zevBioExitError;
    }
    std::string line;
    for (std::size_t i = 0; i < aWords.size(); ++i) {
        line += (i == 0 ? "" : " ") + aWords[i];
    }
    std::string answer;
    try {
        answer =
            platform::LocalSocketRequest(path, line, std::chrono::milliseconds(zevBioSimTimeout));
    } catch (const Exception& E) {
        aOutput.Problem(E.Message());
        return zevBioExitError;
    }
    if (answer.rfind("ERR", 0) == 0) {
        aOutput.Problem(answer);
        return zevBioExitError;
    }
    aOutput.Line(answer);
    return zevBioExitDone;
}

}  // namespace zev
