/*
 * Runs the commands of a console tool against a facial biometrics component and turns asynchronous
 * events into lines and an exit status. The event handlers write output and set shared flags and
 * counters, then wake the main queue, where PumpUntil handles messages until a condition over
 * those flags holds. Commands run inside Run, which reports exceptions and lets a counted failure
 * override the command's own status. Those needing a session call OpenSession first and wait for
 * its close before they return; single requests share Request, which sends, waits, cancels if need
 * be and picks the status. Two free functions at the end need no component: one asks a local
 * socket, the other prints registry keys.
 */
#include "zevbio_commands.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <typeinfo>

#include <zevBiometrics/common/zevBiometrics_Classes.h>
#include <zevBiometrics/common/zevBiometrics_Utils.h>
#include <zevBiometrics/facial/zevBiometrics_Facial_LogLines.h>
#include <zevBiometrics/facial/zevBiometrics_WinBio_Facial.h>
#include <zevBiometrics/platform/console.h>
#include <zevBiometrics/platform/environment.h>
#include <zevBiometrics/platform/local_socket.h>
#include <zevBiometrics/platform/registry.h>
#include <zevBiometrics/platform/security.h>
#include <zevBiometrics/storage/zevBiometrics_WinBio_Storage_File.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Registry.h>
#include "zevbio_facial.h"
#include "zevbio_lines.h"
#include "zevbio_registry.h"

namespace zev {

namespace {

using namespace std::chrono_literals;
using platform::Clock;

// How often an interruptible wait looks at the flag the interrupt sets.
constexpr auto kInterruptCheck = 100ms;

// zevbio's limit of 0 (none) as the library's longest wait; the library's own 0 waits not at
// all.
std::int32_t Unbounded(std::int32_t aTimeout) {
    // 2147483647 ms is about 24.8 days. Other values, negative ones included, pass through
    // unchanged.
    return aTimeout == 0 ? std::numeric_limits<std::int32_t>::max() : aTimeout;
}

Clock::time_point After(std::int32_t aMilliseconds) {
    return Clock::now() + std::chrono::milliseconds(aMilliseconds);
}

// Builds the identity the component expects from a SID in text form. The structure starts zeroed,
// so the bytes behind a short SID stay 0: S-1-5-21 with three more numbers and a RID has five
// sub-authorities and takes 8 + 5 * 4 = 28 bytes. It throws on text that is no SID; callers use it
// within Send, so Run reports that and closes the session already open.
WINBIO_IDENTITY SidIdentity(const std::string& aAccountSid) {
    const std::vector<std::uint8_t> sid = platform::StringToSid(aAccountSid);
    WINBIO_IDENTITY identity{};
    auto& accountSid = identity.Value.AccountSid;
    // The size check must come before the memcpy below, which copies into a fixed array.
    if (sid.empty() || sid.size() > sizeof(accountSid.Data)) {
        throw EConvertError("'" + aAccountSid + "' is not a SID");
    }
    identity.Type = WINBIO_ID_TYPE_SID;
    accountSid.Size = static_cast<ULONG>(sid.size());
    std::memcpy(accountSid.Data, sid.data(), sid.size());
    return identity;
}

}  // namespace

// Must run on the thread that later runs the commands: the queue current here is the one Ended
// wakes, and PumpUntil has to be waiting on it.
TzevBioCommands::TzevBioCommands(TzevBioOutput& aOutput)
    : FOutput(aOutput),
      FMainQueue(platform::CurrentQueue()),
      FFacial(MakeClient<TzevBioFacial>(nullptr)) {
    BindEvents();
}

TzevBioCommands::~TzevBioCommands() = default;

// Connects the component's events to the output and to the flags the waits read. The handlers
// capture this, so the object must stay where it was built. Those that can finish a request store
// their outcome first and call Ended last; woken earlier, the waiter could find nothing changed
// and go back to waiting.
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
        // What our own cancel of a pending request brings is no failure.
        if (FCancelling && aCode == WINBIO_E_CANCELED) {
            return;
        }
        FOutput.Line(LogLineError(aError, aCode));
        // An expected negative answer, such as WINBIO_E_NO_MATCH during Verify, ends the wait
        // without counting as a failure, so the exit status can be kExitNotRecognized rather than
        // kExitError. S_OK stands for a request without such an answer, hence the first test.
        if (FVerdict != S_OK && aCode == FVerdict) {
            FVerdictSeen = true;
            Ended();
            return;
        }
        FOutput.Error(aError, aCode);
        // Raising the counter does two things: waits that compare it with their starting value
        // end, and Finish turns the exit status into kExitError.
        ++FFailures;
        Ended();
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

    facial.OnIdentify = [this](TObject*, std::int32_t aUnitId, const WINBIO_IDENTITY& aIdentity,
                               WINBIO_BIOMETRIC_SUBTYPE aSubFactor, WINBIO_REJECT_DETAIL) {
        FOutput.Line(LogLineIdentify(aUnitId, aIdentity, aSubFactor));
        FResult = true;
        Ended();
    };
    facial.OnVerify = [this](TObject*, const WINBIO_IDENTITY& aIdentity,
                             WINBIO_BIOMETRIC_SUBTYPE aSubFactor, std::int32_t aUnitId, bool aMatch,
                             WINBIO_REJECT_DETAIL) {
        FOutput.Line(LogLineVerify(aIdentity, aSubFactor, aUnitId, aMatch));
        // Stored before FResult, because a set FResult lets Request go on to Finish, which reads
        // FMatched. A mismatch arriving here is still a completed request.
        FMatched = aMatch;
        FResult = true;
        Ended();
    };
    facial.OnEnrollBegin = [this](TObject*) { FOutput.Line(LogLineEnrollBegin()); };
    facial.OnEnrollCapture = [this](TObject*, std::int32_t aSwipes, WINBIO_ENROLL_RESULT aResult,
                                    WINBIO_REJECT_DETAIL aRejectDetail) {
        FOutput.Line(LogLineEnrollCapture(aSwipes, aResult, aRejectDetail));
        // A capture is progress, not a result: WaitForRequest sees the count change and goes on
        // waiting, with a new deadline if the request asks for one. Rejected captures count too.
        ++FCaptures;
        Ended();
    };
    facial.OnEnrollCommit = [this](TObject*, const WINBIO_IDENTITY& aIdentity,
                                   bool aIsNewTemplate) {
        FOutput.Line(LogLineEnrollCommit(aIdentity, aIsNewTemplate));
        FResult = true;
        Ended();
    };
    facial.OnTemplateDeleted = [this](TObject*, std::int32_t aUnitId,
                                      const WINBIO_IDENTITY& aIdentity,
                                      WINBIO_BIOMETRIC_SUBTYPE aSubFactor) {
        FOutput.Line(LogLineTemplateDeleted(aUnitId, aIdentity, aSubFactor));
        FResult = true;
        Ended();
    };
    facial.OnCaptureSample = [this](TObject*, const WINBIO_BIR& aSample, const WINBIO_BIR_HEADER&,
                                    const WINBIO_BDB_ANSI_381_HEADER& aAnsiBdbHeader,
                                    const WINBIO_BDB_ANSI_381_RECORD& aAnsiBdbRecord,
                                    const std::uint8_t* aFirstPixel) {
        FOutput.Line(LogLineCaptureSample(aAnsiBdbRecord));
        // A picture that cannot be taken raises: the component reports it through OnError.
        TzevBioPicture picture =
            PictureOfSample(aSample, aAnsiBdbHeader, aAnsiBdbRecord, aFirstPixel);
        {
            // The picture is built before the lock is taken, so the lock covers just the move.
            // Capture takes the same lock while it writes the picture out.
            std::lock_guard lock(FPictureLock);
            FPicture = std::move(picture);
        }
        FResult = true;
        Ended();
    };
    facial.OnCaptureSampleReject = [this](TObject*, const WINBIO_BIR&,
                                          WINBIO_REJECT_DETAIL aRejectDetail) {
        FOutput.Line(LogLineCaptureSampleReject(aRejectDetail));
        FOutput.Problem("The captured sample was unusable");
        // An unusable sample ends the request as a failure; no second sample is requested.
        ++FFailures;
        Ended();
    };
    facial.OnEnumDatabase = [this](TObject*, const WINBIO_STORAGE_SCHEMA& aStorage, std::int32_t,
                                   std::int32_t) { FOutput.Line(LogLineEnumDatabase(aStorage)); };
    facial.OnBeforeInitializeStorage = [this](TObject*, const WINBIO_GUID& aDatabaseId) {
        FOutput.Line(LogLineBeforeInitializeStorage(aDatabaseId));
    };
    facial.OnAfterInitializeStorage = [this](TObject*, const WINBIO_GUID& aDatabaseId) {
        FOutput.Line(LogLineAfterInitializeStorage(aDatabaseId));
        // OpenSession reads this to learn that the set-up registered a database instead of opening
        // a session.
        FStorageInitialized = true;
    };
}

// PumpUntil may be waiting for a message until its deadline; the wake makes it test its condition
// again now.
void TzevBioCommands::Ended() {
    platform::Wake(FMainQueue);
}

// Gives the commands one common frame: the body's status passes through Finish, and an exception
// becomes a message and kExitError. Work that may throw, such as opening, sending or saving a
// picture, belongs inside aCommand.
int TzevBioCommands::Run(const std::function<int()>& aCommand) {
    try {
        return Finish(aCommand());
    } catch (const EAbort& E) {
        // OnError has written it.
        if (FFailures == 0) {
            FOutput.Problem(E.Message());
        }
    } catch (const Exception& E) {
        // The exact type is compared, so the static_cast is valid without a dynamic_cast; an
        // exception of any other type, derived ones included, is reported with code 0.
        const bool own = typeid(E) == typeid(TzevBiometricsException);
        FOutput.Error(E.Message(), own ? static_cast<const TzevBiometricsException&>(E).Code() : 0);
    } catch (const std::exception& E) {
        FOutput.Error(E.what(), 0);
    } catch (...) {
        FOutput.Error(kUnknownException, 0);
    }
    // A recognition that failed has no result line.
    FOutput.Result({});
    // The command may have thrown with its session open. With no session, WaitClosed returns at
    // once, so this also suits commands that opened none.
    try {
        CloseSession();
    } catch (...) {
        // Already reported through OnError; the session goes with the component.
    }
    return kExitError;
}

// Called after the command's body has returned, so a failure during its last CloseSession counts
// too. The counter is not reset between runs: once a failure is counted, a later Run on this
// object also ends in kExitError.
int TzevBioCommands::Finish(int aStatus) const {
    return FFailures > 0 ? kExitError : aStatus;
}

// Handles messages on the calling thread until aDone holds, and returns true just in that case;
// false means interrupt or deadline, which the caller must tell apart. aDone is tested first, so a
// condition already met wins even over a deadline already past.
bool TzevBioCommands::PumpUntil(const std::function<bool()>& aDone, Clock::time_point aDeadline,
                                bool aInterruptible) {
    for (;;) {
        if (aDone()) {
            return true;
        }
        if (aInterruptible && platform::Interrupted()) {
            return false;
        }
        const auto now = Clock::now();
        if (now >= aDeadline) {
            return false;
        }
        // An interruptible wait sleeps at most 100 ms at a time, so a Ctrl-C is noticed within
        // about that time even when no message arrives. Otherwise events and Ended have to wake
        // it.
        platform::ProcessNextMessage(aInterruptible ? std::min(aDeadline, now + kInterruptCheck)
                                                    : aDeadline);
    }
}

// Opens a session and returns whether one is open; on false the reason has been reported, unless
// the session opened and closed again meanwhile. It makes a second attempt if the first one had to
// register the database.
bool TzevBioCommands::OpenSession() {
    const int failures = FFailures;
    // Without a limit here: the wait below also ends at a failure the service reports.
    FStorageInitialized = false;
    FFacial->InitializeSensors(0);
    // Read straight after the call, without pumping, so it reflects the set-up events that ran by
    // the time InitializeSensors returned. After a failure there is no second attempt.
    if (FStorageInitialized && FFailures == failures) {
        // The set-up registered the private database and opened nothing; now it is listed.
        FStorageInitialized = false;
        FFacial->InitializeSensors(0);
        // A second registration means that another attempt would go the same way, so this is a
        // failure instead of a loop.
        if (FStorageInitialized) {
            FOutput.Problem("The database " + FFacial->Storage()->StorageOptions().DatabaseId() +
                            " is still not listed after its registration");
            ++FFailures;
            return false;
        }
    }
    // Until the open's event has run, so that what the request says next comes after it.
    if (PumpUntil([&] { return FFacial->SessionOpenEventRan() || FFailures != failures; },
                  After(kSensorTimeout))) {
        // The wait ending says just that the open's event ran or a failure came, so the answer is
        // taken from the session itself.
        return FFacial->SessionIsOpen();
    }
    FOutput.Problem("No session opened within " + std::to_string(kSensorTimeout) + " ms");
    ++FFailures;
    return false;
}

void TzevBioCommands::CloseSession() {
    FFacial->CloseSession();
    WaitClosed();
}

// Waits for a close that was already asked for or that the component makes itself. It returns at
// once if no session is open. A new failure ends the wait as well, and running out of time counts
// as one, which makes the exit status kExitError.
void TzevBioCommands::WaitClosed() {
    const int failures = FFailures;
    if (PumpUntil([&] { return !FFacial->SessionIsOpen() || FFailures != failures; },
                  After(kCloseTimeout))) {
        return;
    }
    FOutput.Problem("The session did not close within " + std::to_string(kCloseTimeout) + " ms");
    ++FFailures;
}

int TzevBioCommands::Units() {
    // Replaces the handler of BindEvents for the rest of this object's life: the first unit gets
    // the full set of lines, later ones their id and device instance id.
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
        return kExitDone;
    });
}

int TzevBioCommands::Enrollments() {
    return Run([&] {
        if (!OpenSession()) {
            return kExitError;
        }
        FFacial->EnumEnrollments();
        CloseSession();
        return kExitDone;
    });
}

int TzevBioCommands::Monitor(std::int32_t aSeconds) {
    // Stands outside Run so that it still holds while Run closes the session after an exception.
    const platform::InterruptScope interrupts;
    return Run([&] {
        if (!OpenSession()) {
            return kExitError;
        }
        const int failures = FFailures;
        FFacial->StartMonitorPresence(kSensorTimeout);
        // A negative aSeconds watches until Ctrl-C, the session's end or a failure. With 0 the
        // deadline is already reached at PumpUntil's first check, so the monitor is started and
        // stopped straight away.
        const auto deadline =
            aSeconds < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::seconds(aSeconds);
        // The monitor ends with its session, whoever closes it, or with a failure (the sensor
        // gone, the camera failed), which OnError has told and makes the exit status 2.
        PumpUntil([&] { return !FFacial->SessionIsOpen() || FFailures != failures; }, deadline,
                  true);
        // Reached after a deadline, an interrupt, a closed session or a failure alike. The first
        // three give kExitDone; Finish changes the last.
        FFacial->StopMonitorPresence();
        WaitClosed();
        return kExitDone;
    });
}

// Relies on the component's blocking call, so there is no Request here and no verdict code: the
// bool decides the status. If the call throws, Run supplies the empty result that ExpectResult
// announced.
int TzevBioCommands::Recognize(const std::string& aAccountSid, std::int32_t aTimeout) {
    return Run([&] {
        if (!OpenSession()) {
            return kExitError;
        }
        FOutput.ExpectResult();
        const bool recognized = FFacial->FacialRecognize(aAccountSid, Unbounded(aTimeout));
        FOutput.Result(recognized ? LogLineRecognized() : std::string());
        WaitClosed();
        FOutput.Flush();
        return recognized ? kExitDone : kExitNotRecognized;
    });
}

int TzevBioCommands::Identify(std::int32_t aTimeout) {
    return Run([&] {
        if (!OpenSession()) {
            return kExitError;
        }
        FOutput.ExpectResult();
        const std::string accountSid = FFacial->FacialIdentify(Unbounded(aTimeout));
        FOutput.Result(LogLineIdentified(accountSid));
        WaitClosed();
        FOutput.Flush();
        // An empty SID is the component's answer for nobody identified; a failure counted on the
        // way still turns this into kExitError.
        return accountSid.empty() ? kExitNotRecognized : kExitDone;
    });
}

// Component and storage must agree on the factor. The storage may not exist yet, in which case
// just the component is told.
void TzevBioCommands::SetFactor(WINBIO_BIOMETRIC_TYPE aFactor) {
    FFacial->SetBiometricType(aFactor);
    if (FStorage) {
        FStorage->SetBiometricType(aFactor);
    }
}

// Takes over the factor stored under the database's registry key. If the key is missing, or the
// value is absent, not a DWORD or 0, the present factor stays.
void TzevBioCommands::FollowDatabase(const WINBIO_GUID& aDatabaseId) {
    platform::RegistryKey key;
    if (platform::OpenKey(std::string(kDatabasesKey) + "\\" + GuidToText(aDatabaseId),
                          platform::RegistryAccess::Read, key) == platform::RegistryStatus::Ok) {
        // The type is checked before ReadDWord is used on the value.
        const auto factor = key.ReadValue(kValueBiometricType);
        if (factor && factor->Type == platform::RegistryType::DWord &&
            key.ReadDWord(kValueBiometricType) != 0) {
            SetFactor(key.ReadDWord(kValueBiometricType));
        }
    }
}

void TzevBioCommands::UseDatabase(const WINBIO_GUID& aDatabaseId, bool aItsOwnFactor) {
    // A registered database's session is one of its own factor.
    if (aItsOwnFactor) {
        // Done before the session opens, since the factor belongs to the component that opens it.
        FollowDatabase(aDatabaseId);
    }
    TzevBiometrics_WinBio_Storage_File& storage = Storage();
    storage.StorageOptions().SetDatabaseId(GuidToText(aDatabaseId));
    FFacial->SetStorage(&storage);
}

// Returns true when aDone holds, false on deadline or interrupt. Captures wake it without ending
// it. With a timeout of 30000 per capture, a capture after 20 s moves the deadline to 50 s from
// the start; without TimeoutPerCapture it stays at 30 s.
bool TzevBioCommands::WaitForRequest(const TzevBioRequest& aRequest,
                                     const std::function<bool()>& aDone) {
    const auto limit = [&] {
        return aRequest.Timeout <= 0 ? Clock::time_point::max() : After(aRequest.Timeout);
    };
    auto deadline = limit();
    int captures = FCaptures;
    // Once, after a few seconds without a result (a capture is one): the window may need the
    // focus.
    auto notice = After(kStillWaitingAfter);
    bool noticed = false;
    for (;;) {
        // The first wait stops at the earlier of deadline and notice, so a request with a shorter
        // limit ends without the notice. Once it has been shown, just the deadline counts.
        const bool ended = PumpUntil([&] { return aDone() || FCaptures != captures; },
                                     noticed ? deadline : std::min(deadline, notice), true);
        // These tests leave the notice time as the one reason for the wait's end; a deadline or an
        // interrupt falls through to the return below.
        if (!ended && !noticed && Clock::now() < deadline && !platform::Interrupted()) {
            FOutput.Problem(kStillWaiting);
            noticed = true;
            continue;
        }
        if (!ended || aDone()) {
            return ended;
        }
        // Taking the new count keeps the same capture from ending the next wait at once. The
        // notice, if not yet shown, starts its delay anew.
        captures = FCaptures;
        notice = After(kStillWaitingAfter);
        if (aRequest.TimeoutPerCapture) {
            deadline = limit();
        }
    }
}

// Carries one asynchronous request from open to close. The status is chosen in order: a result,
// the expected negative answer, a timeout, an interrupt, a session closed early. A failure leaves
// kExitError.
int TzevBioCommands::Request(const TzevBioRequest& aRequest) {
    const platform::InterruptScope interrupts;
    // The handlers set these flags but do not clear them, so what an earlier request left would
    // end this one at once.
    FResult = false;
    FMatched = false;
    FVerdictSeen = false;
    FCancelling = false;
    FVerdict = aRequest.Verdict;
    return Run([&] {
        if (!OpenSession()) {
            return kExitError;
        }
        // Taken after the open, so the wait reacts to failures of this request alone.
        const int failures = FFailures;
        FFacial->Send(aRequest.Send);
        const auto done = [&] {
            return FResult || FVerdictSeen || FFailures != failures || !FFacial->SessionIsOpen();
        };
        const bool ended = WaitForRequest(aRequest, done);
        // Why the wait ended, taken before the cancel: a Ctrl-C at the last moment is still
        // one, whatever the clock says after.
        const bool interrupted = !ended && platform::Interrupted();
        // FCancelling comes first, so that OnError can ignore the WINBIO_E_CANCELED the cancel
        // brings. CloseSession then pumps the remaining events, and a result that was already on
        // its way can still set FResult.
        if (!ended) {
            FCancelling = true;
            FFacial->Cancel();
            // Every completion of the session comes before its close.
            CloseSession();
        }
        int status = kExitError;
        // Tested before the timeout, so a result that arrived during the cancel counts as success.
        // Finish may throw, for instance on writing a file; Run then reports it and closes the
        // session.
        if (FResult) {
            status = aRequest.Finish ? aRequest.Finish() : kExitDone;
        } else if (FVerdictSeen) {
            status = kExitNotRecognized;
        } else if (!ended && !interrupted) {
            status = kExitNotRecognized;
            if (aRequest.ReportTimeout) {
                FOutput.Problem("Nothing completed within " + std::to_string(aRequest.Timeout) +
                                (aRequest.TimeoutPerCapture ? " ms of a capture's wait" : " ms") +
                                "; the request was cancelled");
            }
        } else if (!ended) {
            // The request says what an interrupt means: identifying and verifying count it as not
            // recognized. A message is written just when it is an error.
            status = aRequest.Unfinished;
            if (status == kExitError) {
                FOutput.Problem("Interrupted before the request completed");
            }
        } else if (FFailures == failures) {
            FOutput.Problem("The session closed before the request completed");
        }
        // After a cancel the session is normally closed already, and the wait inside returns at
        // once.
        CloseSession();
        return status;
    });
}

int TzevBioCommands::IdentifySample(std::int32_t aTimeout) {
    TzevBioRequest request;
    request.Send = [&] { FFacial->DoIdentify(); };
    request.Timeout = aTimeout;
    // An unknown face is an answer here, not a failure, and exits with kExitNotRecognized like a
    // timeout.
    request.Verdict = WINBIO_E_UNKNOWN_ID;
    request.Unfinished = kExitNotRecognized;
    return Request(request);
}

int TzevBioCommands::Verify(const std::string& aAccountSid, WINBIO_BIOMETRIC_SUBTYPE aSubFactor,
                            std::int32_t aTimeout) {
    TzevBioRequest request;
    request.Send = [&] { FFacial->DoVerify(SidIdentity(aAccountSid), aSubFactor); };
    request.Timeout = aTimeout;
    request.Verdict = WINBIO_E_NO_MATCH;
    request.Unfinished = kExitNotRecognized;
    // A mismatch can arrive in two ways: as WINBIO_E_NO_MATCH through OnError, or as OnVerify with
    // aMatch false. This covers the second, so both give the same status.
    request.Finish = [&] { return FMatched ? kExitDone : kExitNotRecognized; };
    return Request(request);
}

int TzevBioCommands::Enroll(WINBIO_BIOMETRIC_SUBTYPE aSubFactor, std::int32_t aTimeout) {
    TzevBioRequest request;
    request.Send = [&] { FFacial->DoEnroll(aSubFactor); };
    request.Timeout = aTimeout;
    // The number of captures an enrolment needs is not known beforehand, so the limit applies to
    // the wait for the next capture, not to the whole enrolment.
    request.TimeoutPerCapture = true;
    request.ReportTimeout = true;
    return Request(request);
}

// Takes one raw sample and, if aOutPath is not empty, saves it as a PGM picture. Without a path
// the sample is taken and logged but not saved.
int TzevBioCommands::Capture(const std::string& aOutPath, std::int32_t aTimeout) {
    if (!aOutPath.empty()) {
        // Before the sample is taken: a picture that cannot be saved is not worth a capture.
        const int status = Run([&] {
            CheckPgmWritable(aOutPath);
            return kExitDone;
        });
        if (status != kExitDone) {
            return status;
        }
    }
    FFacial->SetRaw(true);
    TzevBioRequest request;
    request.Send = [&] { FFacial->DoCaptureSample(WINBIO_PURPOSE_IDENTIFY, WINBIO_DATA_FLAG_RAW); };
    request.Timeout = aTimeout;
    request.ReportTimeout = true;
    // Runs within Request once FResult is set, so FPicture holds this request's sample. The
    // captured line follows WritePgm and is not printed if that throws.
    request.Finish = [&] {
        if (!aOutPath.empty()) {
            std::lock_guard lock(FPictureLock);
            WritePgm(aOutPath, FPicture);
            FOutput.Line(LogLineCaptured(aOutPath));
        }
        return kExitDone;
    };
    return Request(request);
}

// Sets neither a timeout nor a verdict code, so an error from the service counts as a failure.
int TzevBioCommands::Delete(const std::string& aAccountSid, WINBIO_BIOMETRIC_SUBTYPE aSubFactor) {
    TzevBioRequest request;
    request.Send = [&] { FFacial->DoDeleteTemplate(SidIdentity(aAccountSid), aSubFactor); };
    return Request(request);
}

// Sends the words as one line and prints the answer. An unset or empty variable, a failed exchange
// or an answer beginning with ERR gives kExitError.
int SimCommand(TzevBioOutput& aOutput, const std::vector<std::string>& aWords) {
    const auto path = platform::EnvironmentValue("ZEVBIO_SIM_SOCKET");
    if (!path || path->empty()) {
        aOutput.Problem(
            "ZEVBIO_SIM_SOCKET is not set; it names the control socket of a running simulated "
            "service");
        return kExitError;
    }
    std::string line;
    for (std::size_t i = 0; i < aWords.size(); ++i) {
        // Puts a space before all words but the first: {"a", "b"} becomes "a b". Words are not
        // quoted, and no words give an empty line.
        line += (i == 0 ? "" : " ") + aWords[i];
    }
    std::string answer;
    try {
        answer = platform::LocalSocketRequest(*path, line, std::chrono::milliseconds(kSimTimeout));
    } catch (const Exception& E) {
        aOutput.Problem(E.Message());
        return kExitError;
    }
    // rfind with position 0 tests the beginning alone, so ERR further on in an answer is no error.
    if (answer.rfind("ERR", 0) == 0) {
        aOutput.Problem(answer);
        return kExitError;
    }
    aOutput.Line(answer);
    return kExitDone;
}

// Collects the whole export before printing, so a read that fails midway leaves an error message
// and no partial output.
int RegistryExport(TzevBioOutput& aOutput, const std::string& aKey) {
    const auto path = MachineKeyPath(aKey);
    if (!path) {
        aOutput.Problem("'" + aKey + "' is not a key below " + kMachineRoot +
                        " (or HKLM), such as " + kMachineRoot +
                        "\\SYSTEM\\CurrentControlSet\\Services\\WbioSrvc");
        return kExitError;
    }
    std::vector<std::string> lines;
    try {
        lines = RegistryExportLines(*path);
    } catch (const std::exception& E) {
        aOutput.Problem(E.what());
        return kExitError;
    }
    for (const auto& line : lines) {
        aOutput.Line(line);
    }
    return kExitDone;
}

}  // namespace zev
