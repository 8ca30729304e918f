// The simulated biometric service: units, databases, sessions, the scene the sensor sees
// and the completions it delivers. One instance lives in winbio.dll; the exported framework
// functions forward to it. Every public member is safe to call from any thread, also from
// inside a completion routine. The class holds the one lock; its jobs live in sources of
// their own (simulator/README.md, "The sources"), the scene in Scene, the faults in Faults, the
// units in Units and the sessions in Sessions, which the lock guards as it guards the rest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>
#include "simulator/camera/camera_source.h"
#include "simulator/sim_control.h"
#include "simulator/sim_database.h"
#include "simulator/sim_delivery.h"
#include "simulator/sim_faults.h"
#include "simulator/sim_memory.h"
#include "simulator/sim_scene.h"
#include "simulator/sim_script.h"
#include "simulator/sim_sessions.h"
#include "simulator/sim_units.h"

namespace zev::sim {

struct ServiceOptions {
    std::string dataFolder;   // system databases
    std::string scriptPath;   // run at start; empty: the demo scene
    bool haveScript = false;  // a script was named (an empty file is an idle sensor)
    std::string socketPath;   // control socket; empty: none
    std::string cameraPath;   // the facial unit's camera (device or video file); empty: none
    WINBIO_SESSION_HANDLE firstHandle = 1;  // the first session or framework handle
};

// What the process environment asks for: ZEVBIO_SIM_DATA, ZEVBIO_SIM_SCRIPT, ZEVBIO_SIM_SOCKET,
// ZEVBIO_SIM_CAMERA.
[[nodiscard]] ServiceOptions OptionsFromEnvironment();

// Presence changes a monitor may have waiting for its completion routine; beyond them a
// change is dropped, keeping what the monitor has seen whole (see the simulator's README).
inline constexpr std::size_t kPresenceBacklog = 256;
// Events an event monitor may have waiting for its callback; a touch beyond them is not told
// to that monitor (a finger on a sensor does not wait either).
inline constexpr std::size_t kEventBacklog = 256;

// What an operation ends with, as its completion, callback or blocking call hands it out.
struct Outcome {
    HRESULT status = S_OK;
    WINBIO_UNIT_ID unit = 0;
    WINBIO_REJECT_DETAIL reject = 0;
    BOOLEAN match = 0;
    WINBIO_IDENTITY identity{};
    WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
    BOOLEAN isNew = 0;
    std::vector<WINBIO_BIOMETRIC_SUBTYPE> subFactors;
    bool withSample = false;
    bool malformed = false;                    // handed out with its standard data outside it
    std::shared_ptr<const SampleImage> image;  // what the sample shows
    WINBIO_BIR_PURPOSE purpose = 0;
    WINBIO_BIR_DATA_FLAGS flags = 0;
    ULONGLONG sequence = 1;
};

// A request of a session that waits for the sensor.
struct Request {
    enum class Mode { Blocking, Completion, Callback };

    WINBIO_OPERATION_TYPE operation = WINBIO_OPERATION_NONE;
    Mode mode = Mode::Blocking;
    WINBIO_IDENTITY identity{};  // verify
    WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
    WINBIO_BIR_PURPOSE purpose = 0;
    WINBIO_BIR_DATA_FLAGS flags = 0;
    PWINBIO_VERIFY_CALLBACK verifyCallback = nullptr;
    PWINBIO_IDENTIFY_CALLBACK identifyCallback = nullptr;
    PWINBIO_LOCATE_SENSOR_CALLBACK locateCallback = nullptr;
    PWINBIO_ENROLL_CAPTURE_CALLBACK enrollCallback = nullptr;
    PWINBIO_CAPTURE_CALLBACK captureCallback = nullptr;
    void* context = nullptr;
    WINBIO_UNIT_ID unit = 0;  // the unit that captures for it
    bool done = false;
    Outcome outcome;
};

class Service {
public:
    explicit Service(const ServiceOptions& options);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Sensor script: the lines of text, all or nothing. reply gets "OK", a result, or
    // "ERR <line>: <reason>"; firstLine numbers the first line of text; live: the lines are
    // changes a live sensor saw (the camera), played whether or not a monitor watches.
    HRESULT Execute(const std::string& text, std::string& reply, unsigned firstLine = 1,
                    bool live = false);

    // A failure armed by FAIL for the function with this export name, consumed by the call.
    std::optional<HRESULT> TakeFault(const char* function);

    [[nodiscard]] MemoryStats Memory() const { return memory_.Stats(); }

    // The lock, held across a fork by the forking thread (never one of the service's, nor a
    // routine it calls, which run without it), so that a child never has a database change or
    // a database's file lock half made.
    void HoldForFork() { mutex_.lock(); }
    void ReleaseAfterFork() { mutex_.unlock(); }
    // The next handle, in a forked child (HoldForFork held it still), so that its new service
    // never hands out a handle of its parent's.
    [[nodiscard]] WINBIO_SESSION_HANDLE NextHandleInChild() const { return sessions_.NextHandle(); }

    // --- the framework's functions, with its arguments ------------------------------------
    HRESULT EnumServiceProviders(WINBIO_BIOMETRIC_TYPE factor, WINBIO_BSP_SCHEMA** array,
                                 SIZE_T* count);
    HRESULT EnumBiometricUnits(WINBIO_BIOMETRIC_TYPE factor, WINBIO_UNIT_SCHEMA** array,
                               SIZE_T* count);
    HRESULT EnumDatabases(WINBIO_BIOMETRIC_TYPE factor, WINBIO_STORAGE_SCHEMA** array,
                          SIZE_T* count);
    HRESULT AsyncOpenFramework(WINBIO_ASYNC_NOTIFICATION_METHOD method, HWND window, UINT message,
                               PWINBIO_ASYNC_COMPLETION_CALLBACK callback, PVOID userData,
                               BOOL asynchronousOpen, WINBIO_FRAMEWORK_HANDLE* handle);
    HRESULT CloseFramework(WINBIO_FRAMEWORK_HANDLE handle);
    HRESULT AsyncEnum(WINBIO_FRAMEWORK_HANDLE handle, WINBIO_OPERATION_TYPE operation,
                      WINBIO_BIOMETRIC_TYPE factor);
    HRESULT AsyncMonitorFrameworkChanges(WINBIO_FRAMEWORK_HANDLE handle,
                                         WINBIO_FRAMEWORK_CHANGE_TYPE changeTypes);
    HRESULT OpenSession(bool asynchronous, WINBIO_BIOMETRIC_TYPE factor, WINBIO_POOL_TYPE pool,
                        WINBIO_SESSION_FLAGS flags, const WINBIO_UNIT_ID* units, SIZE_T unitCount,
                        const GUID* databaseId, WINBIO_ASYNC_NOTIFICATION_METHOD method,
                        PWINBIO_ASYNC_COMPLETION_CALLBACK callback, PVOID userData,
                        BOOL asynchronousOpen, WINBIO_SESSION_HANDLE* handle);
    HRESULT CloseSession(WINBIO_SESSION_HANDLE handle);
    HRESULT Verify(WINBIO_SESSION_HANDLE handle, const WINBIO_IDENTITY* identity,
                   WINBIO_BIOMETRIC_SUBTYPE subFactor, WINBIO_UNIT_ID* unitId, BOOLEAN* match,
                   WINBIO_REJECT_DETAIL* rejectDetail, PWINBIO_VERIFY_CALLBACK callback = nullptr,
                   PVOID context = nullptr);
    HRESULT Identify(WINBIO_SESSION_HANDLE handle, WINBIO_UNIT_ID* unitId,
                     WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE* subFactor,
                     WINBIO_REJECT_DETAIL* rejectDetail,
                     PWINBIO_IDENTIFY_CALLBACK callback = nullptr, PVOID context = nullptr);
    HRESULT Wait(WINBIO_SESSION_HANDLE handle);
    HRESULT Cancel(WINBIO_SESSION_HANDLE handle);
    HRESULT LocateSensor(WINBIO_SESSION_HANDLE handle, WINBIO_UNIT_ID* unitId,
                         PWINBIO_LOCATE_SENSOR_CALLBACK callback = nullptr,
                         PVOID context = nullptr);
    HRESULT EnrollBegin(WINBIO_SESSION_HANDLE handle, WINBIO_BIOMETRIC_SUBTYPE subFactor,
                        WINBIO_UNIT_ID unitId);
    HRESULT EnrollCapture(WINBIO_SESSION_HANDLE handle, WINBIO_REJECT_DETAIL* rejectDetail,
                          PWINBIO_ENROLL_CAPTURE_CALLBACK callback = nullptr,
                          PVOID context = nullptr);
    HRESULT EnrollCommit(WINBIO_SESSION_HANDLE handle, WINBIO_IDENTITY* identity,
                         BOOLEAN* isNewTemplate);
    HRESULT EnrollDiscard(WINBIO_SESSION_HANDLE handle);
    HRESULT EnumEnrollments(WINBIO_SESSION_HANDLE handle, WINBIO_UNIT_ID unitId,
                            const WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE** array,
                            SIZE_T* count);
    HRESULT RegisterEventMonitor(WINBIO_SESSION_HANDLE handle, WINBIO_EVENT_TYPE mask,
                                 PWINBIO_EVENT_CALLBACK callback, PVOID context);
    HRESULT UnregisterEventMonitor(WINBIO_SESSION_HANDLE handle);
    HRESULT MonitorPresence(WINBIO_SESSION_HANDLE handle, WINBIO_UNIT_ID unitId);
    HRESULT CaptureSample(WINBIO_SESSION_HANDLE handle, WINBIO_BIR_PURPOSE purpose,
                          WINBIO_BIR_DATA_FLAGS flags, WINBIO_UNIT_ID* unitId, PWINBIO_BIR* sample,
                          SIZE_T* sampleSize, WINBIO_REJECT_DETAIL* rejectDetail,
                          PWINBIO_CAPTURE_CALLBACK callback = nullptr, PVOID context = nullptr);
    HRESULT DeleteTemplate(WINBIO_SESSION_HANDLE handle, WINBIO_UNIT_ID unitId,
                           const WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE subFactor);
    HRESULT GetProperty(WINBIO_SESSION_HANDLE handle, WINBIO_PROPERTY_TYPE type,
                        WINBIO_PROPERTY_ID id, WINBIO_UNIT_ID unitId, PVOID* buffer,
                        SIZE_T* bufferSize);
    HRESULT Free(PVOID address);
    HRESULT GetEnrolledFactors(const WINBIO_IDENTITY* owner, WINBIO_BIOMETRIC_TYPE* factors);
    // E_ACCESSDENIED unless ACCOUNT SYSTEM: only the Local System account may take the focus.
    HRESULT AcquireFocus();
    HRESULT ReleaseFocus();

private:
    using Kind = Session::Kind;
    using Mode = Request::Mode;
    using Lock = std::unique_lock<std::mutex>;

    // script (sim_service.cpp)
    std::string Validate(const Command& command, Projection& projection,
                         std::vector<WINBIO_UNIT_ID>& unitIds, WINBIO_UNIT_ID& nextUnit,
                         std::set<GuidBytes>& scriptDatabases);
    std::string Apply(const Command& command);
    std::string ApplyEnrollment(const Command& command);
    void ResetScene();
    void ResetState();
    [[nodiscard]] std::string StatsLine() const;

    // units and identities (sim_units.cpp)
    // Every unit goes (and with `thenDefaults` the default units come back), told to the
    // framework handles that watch units.
    void ReplaceUnits(bool thenDefaults);
    // The system databases, those of DATABASE ADD and those registered in the registry.
    void MakeCatalogue();
    std::optional<SimIdentity> ToSimIdentity(const WINBIO_IDENTITY& identity) const;
    [[nodiscard]] static WINBIO_IDENTITY ToWinBioIdentity(const SimIdentity& identity);
    [[nodiscard]] SimIdentity SelfIdentity() const;

    // sessions and completions (sim_sessions.cpp)
    Database* SessionDatabase(const Session& session, HRESULT& status);
    HRESULT ChooseUnits(Session& session, const WINBIO_UNIT_ID* units, SIZE_T unitCount) const;
    HRESULT ChooseDatabase(Session& session, SIZE_T unitCount, const GUID* databaseId);
    HRESULT CheckDatabase(const Session& session);
    // False: the open failed in its completion and the session is gone.
    bool PostOpen(const std::shared_ptr<Session>& session);
    // True: the close failed in its completion and the session stays open.
    bool PostFailedClose(Session& session);
    void Complete(Session& session, const std::shared_ptr<Request>& request, Outcome outcome);
    std::function<void()> CallbackTask(Session& session, const Request& request,
                                       const Outcome& outcome);
    void CancelPending(Session& session);
    // Ends the pending request (and presence monitor) of every session left without a unit
    // to serve it, as the framework ends requests whose unit went away.
    void EndRequestsOfRemovedUnits();
    void EndPending(Session& session, HRESULT status);
    void PostCompletion(Session& session, WINBIO_OPERATION_TYPE operation, Outcome outcome,
                        bool last = false);
    // A completion block with only the result and its status, posted to the session.
    void PostBareResult(Session& session, WINBIO_OPERATION_TYPE operation, HRESULT status,
                        bool last = false);
    void* AllocateResult(std::size_t extra, PWINBIO_ASYNC_RESULT& result);
    // The sample an outcome hands out, into dest of SampleSize(*outcome.image) bytes.
    static void WriteSample(void* dest, const Session& session, const Outcome& outcome);
    // A block of its own holding that sample, size set; nullptr when out of memory.
    PWINBIO_BIR NewSample(const Session& session, const Outcome& outcome, SIZE_T& size);
    HRESULT PostFrameworkArrays(Session& session, WINBIO_OPERATION_TYPE operation,
                                WINBIO_BIOMETRIC_TYPE factor, Lock& lock);
    void NotifyUnitChange(WINBIO_OPERATION_TYPE operation, WINBIO_UNIT_ID unit);

    // requests (sim_requests.cpp)
    HRESULT StartCapture(WINBIO_SESSION_HANDLE handle, const std::shared_ptr<Request>& request,
                         Lock& lock, std::shared_ptr<Session>& session);
    // unit: the unit that read the sample; 0: the session's first unit.
    void Serve(Session& session, Request& request, const Command& sample, WINBIO_UNIT_ID unit = 0);
    Outcome Match(Session& session, const Request& request, const Command& sample,
                  WINBIO_UNIT_ID unit);
    // One more good enrollment capture: S_OK once there are enough, else WINBIO_I_MORE_DATA.
    HRESULT GoodEnrollCapture(Session& session) const;
    // A sample capture's outcome hands out a sample of this picture.
    static void HandOutSample(Outcome& outcome, const Request& request, SampleImage image);
    // A finger on a fingerprint unit: a pending request of a session with the unit takes it
    // as its sample; else every event monitor on the unit hears of it.
    void Touch(const Command& touch);
    void PostEvent(Session& session, const Command& touch);
    // The system pool serves only the process that has the window focus (FOCUS GAINED, or
    // WinBioAcquireFocus as the system account); a private pool serves regardless of it.
    [[nodiscard]] bool HasFocus() const noexcept { return windowFocus_ || focusAcquired_; }
    [[nodiscard]] bool MayCapture(const Session& session) const noexcept {
        return session.pool == WINBIO_POOL_PRIVATE || HasFocus();
    }
    // Requests waiting for the focus to come back.
    [[nodiscard]] std::size_t HeldForFocus() const;
    // A sample that no request may take while the focus is elsewhere: told to the event
    // monitors on the unit it was meant for, else gone.
    void OfferUnclaimed(const Command& sample, WINBIO_UNIT_ID unit);

    // the scene and presence (sim_presence.cpp)
    void SceneLoop();
    bool SceneStep(std::optional<Scene::Clock::time_point>& wakeAt);
    // Hands the sample at the head of the scene to the first request waiting; false: none.
    bool ServeWaiting();
    void GiveWay(Lock& lock);
    void DeliverPresence(const Command& change);
    [[nodiscard]] WINBIO_IDENTITY Recognized(const SimIdentity& identity);
    void EndPresenceMonitor(Session& session, HRESULT status);
    void PostPresence(Session& session, WINBIO_PRESENCE_CHANGE change,
                      const std::vector<Face>& listed, HRESULT status = S_OK);
    std::vector<std::shared_ptr<Session>> Monitors() const;

    MemoryRegistry memory_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;

    std::vector<std::uint8_t> selfSid_;
    std::string dataFolder_;
    std::unique_ptr<DatabaseCatalogue> catalogue_;
    std::shared_ptr<ScriptDatabaseSource> scriptDatabases_;

    Units units_;
    Sessions sessions_;
    std::deque<std::pair<std::weak_ptr<Session>, std::shared_ptr<Request>>> waiting_;

    Faults faults_;
    std::uint32_t enrollCaptures_ = 4;
    bool windowFocus_ = true;     // FOCUS GAINED / LOST
    bool systemAccount_ = false;  // ACCOUNT SYSTEM / USER; never read from the process
    bool focusAcquired_ = false;  // WinBioAcquireFocus until WinBioReleaseFocus
    Scene scene_;
    std::uint64_t droppedEvents_ = 0;  // touches an event monitor's full backlog missed

    std::thread sceneThread_;
    std::unique_ptr<ControlChannel> control_;

    // camera: the facial unit's frames as scene lines and captures (sim_camera.cpp)
    // Whether the unit can be used: for the camera's unit, the camera is opened the first
    // time; false when it cannot be had.
    bool CameraReady(WINBIO_UNIT_ID unit);
    // Once no session has the camera's unit, the camera is let go until it is needed again.
    void PauseCameraWhenUnused();
    std::vector<std::pair<std::string, std::string>> EnrolledFaces();
    // The first request waiting for the camera (on the first facial unit), with its session.
    std::pair<std::shared_ptr<Session>, std::shared_ptr<Request>> CameraRequest();
    [[nodiscard]] bool CameraUnit(WINBIO_UNIT_ID unit) const;
    void ServeCamera(const FaceShot& shot);
    Outcome MatchFace(Session& session, const Request& request, const FaceShot& shot);
    // The camera cannot be had or stopped delivering frames: what waits for it ends, and so
    // does every presence monitor.
    void CameraFailed();
    std::string cameraPath_;  // the facial unit's camera; empty: the script is its sensor
    std::unique_ptr<CameraSource> camera_;
    // It could not be had, or stopped delivering frames, and has not been tried since.
    bool cameraBroken_ = false;
};

}  // namespace zev::sim
