// The commands of zevbio. Each mirrors a flow of the facial demo on a facial component of its
// own and writes the demo's log lines; the main thread is the component's owning thread and
// runs its messages while a command waits. The requests (identify, verify, enroll, capture,
// delete) and the storage commands write lines of the same style for the events the demo does
// not bind.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zevBiometrics/client/zevBiometrics_WinBio_Client.h>
#include <zevBiometrics/platform/message_queue.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>
#include "zevbio_output.h"
#include "zevbio_picture.h"

namespace zev {

inline constexpr int kExitDone = 0;
inline constexpr int kExitNotRecognized = 1;
inline constexpr int kExitError = 2;

// What the demo's buttons allow the sensor initialization, and the recognition by default.
inline constexpr std::int32_t kSensorTimeout = 10000;
// How long a closing session may take to say so.
inline constexpr std::int32_t kCloseTimeout = 10000;
// How long the simulated service may take to answer a command.
inline constexpr std::int32_t kSimTimeout = 10000;
// After this long without a result, a request that waits for a sample says so, once, with the
// likely reason: the system pool holds the requests of a program without the window focus.
inline constexpr std::int32_t kStillWaitingAfter = 3000;
inline constexpr const char* kStillWaiting =
    "still waiting for a sample; on the system sensor pool the service serves only the window "
    "that has the focus, so this console window may need it";

class TzevBioFacial;
class TzevBiometrics_WinBio_Storage_File;

class TzevBioCommands {
public:
    explicit TzevBioCommands(TzevBioOutput& aOutput);
    ~TzevBioCommands();
    TzevBioCommands(const TzevBioCommands&) = delete;
    TzevBioCommands& operator=(const TzevBioCommands&) = delete;

    // The facial units: the demo's two lines for the first, "Unit id: " and "Device instance
    // id: " for each further one.
    int Units();
    // Opens a session and enumerates the current user's enrollments on the facial unit.
    int Enrollments();
    // Monitors presence for aSeconds, or when aSeconds is negative until the user interrupts
    // (SIGINT, SIGTERM; Ctrl+C or Ctrl+Break on Windows).
    int Monitor(std::int32_t aSeconds);
    // FacialRecognize(aAccountSid, aTimeout): "#Recognized" and 0, or nothing and 1.
    int Recognize(const std::string& aAccountSid, std::int32_t aTimeout);
    // FacialIdentify(aTimeout): "#Identified: " and the SID; 1 when it is empty.
    int Identify(std::int32_t aTimeout);

    // Sessions of the commands below and of Enrollments go to the private pool on
    // aDatabaseId: a storage manager whose options name it is attached to the component, which
    // registers the database first when the service does not list it. With aItsOwnFactor, a
    // registered database's factor becomes the component's.
    void UseDatabase(const WINBIO_GUID& aDatabaseId, bool aItsOwnFactor = true);
    // The factor of the database registered as aDatabaseId becomes the component's; nothing
    // changes when none is registered.
    void FollowDatabase(const WINBIO_GUID& aDatabaseId);

    // The requests. Each opens a session, sends one request and waits for its result, a
    // failure, or the user's interrupt, which cancels it; then closes the session.
    // Identifies the next sample within aTimeout ms: 0, or 1 when it is nobody's or none came.
    int IdentifySample(std::int32_t aTimeout);
    // Verifies the next sample against the account: 0 on a match, 1 when it does not match,
    // none came within aTimeout ms or the wait was interrupted.
    int Verify(const std::string& aAccountSid, WINBIO_BIOMETRIC_SUBTYPE aSubFactor,
               std::int32_t aTimeout);
    // Enrolls the samples until the template is complete and commits it; 1 when that has not
    // happened within aTimeout ms.
    int Enroll(WINBIO_BIOMETRIC_SUBTYPE aSubFactor, std::int32_t aTimeout);
    // Captures a raw sample; with aOutPath, writes its picture there as a binary PGM. 1 when
    // none came within aTimeout ms.
    int Capture(const std::string& aOutPath, std::int32_t aTimeout);
    int Delete(const std::string& aAccountSid, WINBIO_BIOMETRIC_SUBTYPE aSubFactor);

    // The factor of the component and its storage manager (facial by default).
    void SetFactor(WINBIO_BIOMETRIC_TYPE aFactor);
    // The storage commands, through a file-backed storage manager of the factor. A unit not
    // given is the first unit of the factor.
    // The databases of the factor that the service lists.
    int DatabaseList();
    // Registers the database and adds the unit's sensor configuration naming it, both or
    // neither. A database that is registered already is an error; when no configuration of the
    // unit names it, that is said too.
    int DatabaseAdd(const WINBIO_GUID& aDatabaseId, std::optional<WINBIO_UNIT_ID> aUnitId);
    // Deletes the database's file, every sensor configuration naming it and its key.
    int DatabaseRemove(const WINBIO_GUID& aDatabaseId);
    int DatabaseAddUnit(const WINBIO_GUID& aDatabaseId, std::optional<WINBIO_UNIT_ID> aUnitId);
    int DatabaseRemoveUnit(const WINBIO_GUID& aDatabaseId, std::optional<WINBIO_UNIT_ID> aUnitId);

private:
    // One request: how to send it, how long to wait, which failure status is a verdict
    // rather than an error, and what ends the command.
    struct TzevBioRequest {
        std::function<void()> Send;
        std::int32_t Timeout = -1;  // none when 0 or negative
        // Whether Timeout limits each capture's wait (an enrollment's) rather than the whole.
        bool TimeoutPerCapture = false;
        HRESULT Verdict = S_OK;  // S_OK: none
        // The status when the wait ended with nothing: kExitNotRecognized, or
        // kExitError with the reason on standard error.
        int Unfinished = kExitError;
        // Whether a wait that passed Timeout says so on standard error (its status is
        // kExitNotRecognized either way).
        bool ReportTimeout = false;
        // Runs after the result event; its status is the command's.
        std::function<int()> Finish;
    };
    int Request(const TzevBioRequest& aRequest);
    // Runs the thread's messages until aDone holds or aRequest's limit passes (for each capture
    // anew where it says so), saying once if it waits long; false when the limit passed or
    // Ctrl-C came.
    bool WaitForRequest(const TzevBioRequest& aRequest, const std::function<bool()>& aDone);

    // A facial unit: aUnitId when the service lists it, else the first; raises when there
    // is none. aDeviceInstanceId is its device instance id.
    WINBIO_UNIT_ID FacialUnit(std::optional<WINBIO_UNIT_ID> aUnitId,
                              std::string& aDeviceInstanceId);
    // The storage manager, made and bound at first use.
    TzevBiometrics_WinBio_Storage_File& Storage();
    void BindStorageEvents();

    // Runs aCommand; any failure that escapes it is written to standard error, an open
    // session is closed, and the result is kExitError.
    int Run(const std::function<int()>& aCommand);
    // aStatus, unless a failure was reported meanwhile.
    [[nodiscard]] int Finish(int aStatus) const;

    void BindEvents();
    // Initializes the sensors and waits until the session is open, a failure is reported or
    // the demo's limit has passed.
    bool OpenSession();
    void CloseSession();
    // Waits for the close of the session, if one is open.
    void WaitClosed();
    // Runs the main thread's messages until aDone holds (true) or aDeadline (false); an
    // interruptible wait also ends (false) at the user's interrupt.
    bool PumpUntil(const std::function<bool()>& aDone, platform::Clock::time_point aDeadline,
                   bool aInterruptible = false);

    // Raised on the service's thread: wakes the main thread's wait.
    void Ended();

    // Runs one storage step; true when it neither raised a storage event nor failed, that is
    // when the manager quietly did nothing.
    bool StorageStepDidNothing(const std::function<void()>& aStep);

    TzevBioOutput& FOutput;
    platform::QueueRef FMainQueue;
    std::atomic<int> FFailures{0};
    // The enrollment captures seen: each starts the wait of the next anew.
    std::atomic<int> FCaptures{0};

    // The state of the request under way, written by the service's thread.
    std::atomic<bool> FResult{false};
    std::atomic<bool> FMatched{false};
    std::atomic<HRESULT> FVerdict{S_OK};
    std::atomic<bool> FVerdictSeen{false};
    std::atomic<bool> FCancelling{false};
    std::mutex FPictureLock;
    TzevBioPicture FPicture;  // guarded by FPictureLock

    // Main thread only.
    bool FStorageInitialized = false;
    int FStorageEvents = 0;
    std::int32_t FLastStorageCode = 0;  // of the storage manager's last failure

    // Before the component, which must not outlive it.
    std::unique_ptr<TzevBiometrics_WinBio_Storage_File> FStorage;
    TzevClientPtr<TzevBioFacial> FFacial;  // last: it goes first, with its handlers
};

// Sends aWords, joined with blanks, to the control socket named by ZEVBIO_SIM_SOCKET and
// writes the answer; an "ERR" answer goes to standard error and gives kExitError.
int SimCommand(TzevBioOutput& aOutput, const std::vector<std::string>& aWords);

// Writes the key aKey ("HKEY_LOCAL_MACHINE\..." or "HKLM\...") and everything below it in the
// registry export format; a key that does not exist is an error.
int RegistryExport(TzevBioOutput& aOutput, const std::string& aKey);

}  // namespace zev
