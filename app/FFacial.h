// The main window of zevFacial without its toolkit: the facial component it owns, the
// handlers of the component's events, the four button flows and the two output routines.
// A view (Qt on Linux, Win32 on Windows) draws the controls and calls ButtonClick.
//
// Threads: the form lives on the thread that creates it, the UI thread; every handler of the
// view runs there. The component raises most of its events on the service's thread; DoLog
// and DoStatus hand their work to the UI thread then, in the order the lines were made.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <zevBiometrics/facial/zevBiometrics_WinBio_Facial.h>
#include <zevBiometrics/platform/vcl.h>

namespace zev {

// A colour of the status label.
struct TColor {
    std::uint8_t R = 0;
    std::uint8_t G = 0;
    std::uint8_t B = 0;
    friend bool operator==(const TColor&, const TColor&) = default;
};

inline constexpr TColor clRed{255, 0, 0};

enum class TFacialButton {
    StartMonitorPresence,
    StopMonitorPresence,
    FacialRecognize,
    FacialIdentify,
};

// What the form needs of its window. Called on the UI thread only.
class IFacialView {
public:
    virtual ~IFacialView() = default;
    virtual void SetButtonEnabled(TFacialButton aButton, bool aEnabled) = 0;
    // Appends aLine as the new last line of the log.
    virtual void AppendLog(const std::string& aLine) = 0;
    // The status label's caption and font colour.
    virtual void SetStatus(const std::string& aText, TColor aColor) = 0;
    // The application's error box; returns when the user has closed it.
    virtual void ShowMessage(const std::string& aText) = 0;
    // Handles the toolkit's waiting events (repaints above all) without blocking.
    virtual void ProcessMessages() = 0;
};

// The window's texts, written once here.
inline constexpr const char* kFacialCaption = "Facial Demo Application - zevBiometrics";
inline constexpr const char* kFacialStatusStart = "Select an option";
inline constexpr const char* kFacialTabStart = "Windows Biometric Framework Facial";
inline constexpr const char* kFacialGroupMonitorPresence = "Monitor Presence";
inline constexpr const char* kFacialMonitorPresenceText =
    "Turns on the face-recognition mechanism for the specified biometric unit. Allows to "
    "recognized an already enrolled face, detect a new presence and more";
inline constexpr const char* kFacialStart = "Start";
inline constexpr const char* kFacialStop = "Stop";
inline constexpr const char* kFacialGroupRecognition = "Facial Recognition";
inline constexpr const char* kFacialRecognizeText =
    "FacialRecognize method waits till the face is recognized or timeout is exceeded. Returns "
    "True if successful.";
inline constexpr const char* kFacialRecognize = "Recognize";
inline constexpr const char* kFacialIdentifyText =
    "FacialIdentify method waits till the face is recognized or timeout is exceeded. Returns "
    "the AccountSid if successful.";
inline constexpr const char* kFacialIdentify = "Identify";
inline constexpr const char* kFacialBrandName = "Tarvelo";
inline constexpr const char* kFacialProductName = "zevBiometrics";
inline constexpr const char* kFacialWebAddress = "www.example.com";
// Logged when Recognize or Identify has waited this long without a result: on the system pool
// the service serves only the window that has the focus, and holds the others' requests.
inline constexpr std::chrono::seconds kFacialStillWaitingAfter{3};
inline constexpr const char* kFacialStillWaiting =
    "Still waiting for a face. If nothing comes, this window may need the focus: the system "
    "sensor pool serves only the window that has it.";

class TFRMFacial : public TComponent {
public:
    // Every button's limit, for the sensors' initialization and the recognition calls.
    static constexpr std::int32_t TimeLimit = 10000;

    // aView must outlive the form. Creates the facial component with its events bound, sets
    // the buttons' first state, and makes the application's error box aView's.
    explicit TFRMFacial(IFacialView& aView);
    ~TFRMFacial() override;
    TFRMFacial(const TFRMFacial&) = delete;
    TFRMFacial& operator=(const TFRMFacial&) = delete;

    // Runs the button's handler as the application runs a UI event: an exception that ends
    // it goes to the application's default handling (the silent abort to nothing).
    void ButtonClick(TFacialButton aButton) noexcept;

    // The button handlers; exceptions reach the caller.
    void btnStartMonitorPresenceClick(TObject* Sender);
    void btnStopMonitorPresenceClick(TObject* Sender);
    void btnFacialRecognizeClick(TObject* Sender);
    void btnFacialIdentifyClick(TObject* Sender);

    // Appends aText to the log; from another thread, on the UI thread soon after.
    void DoLog(std::string aText);
    // Sets the status label, then lets the UI thread handle its waiting events when called
    // there; from another thread, applied on the UI thread soon after.
    void DoStatus(const std::string& aText, TColor aColor);

    [[nodiscard]] TzevWinBioFacial* Facial() const noexcept { return FFacial; }

    // The handlers of the component's events.
    void FacialOpenSession(TObject* Sender, std::uint32_t aSession);
    void FacialCloseSession(TObject* Sender, std::uint32_t aSession);
    void FacialCancel(TObject* Sender, std::uint32_t aSession);
    void FacialEnumBiometricUnit(TObject* Sender, const WINBIO_UNIT_SCHEMA& aUnit,
                                 std::int32_t aNum, std::int32_t aCount);
    void FacialEnumEnrollments(TObject* Sender, const WINBIO_IDENTITY& aIdentity,
                               WINBIO_BIOMETRIC_SUBTYPE aSubFactor, std::int32_t aNum,
                               std::int32_t aCount);
    void FacialError(TObject* Sender, const std::string& aError, std::int32_t aCode);
    void FacialPresenceArrive(TObject* Sender, std::int32_t aUnitId,
                              const WINBIO_PRESENCE& aPresence);
    void FacialPresenceDepart(TObject* Sender, std::int32_t aUnitId,
                              const WINBIO_PRESENCE& aPresence);
    void FacialPresenceRecognize(TObject* Sender, std::int32_t aUnitId,
                                 const WINBIO_PRESENCE& aPresence);
    void FacialPresenceTrack(TObject* Sender, std::int32_t aUnitId,
                             const WINBIO_PRESENCE& aPresence);
    void FacialPresenceUnknown(TObject* Sender, std::int32_t aUnitId);
    void FacialPresenceUpdateAll(TObject* Sender, std::int32_t aUnitId);
    // Has the form of a storage manager's OnAddUnit; nothing binds it.
    void StorageFileAddUnit(TObject* Sender, const WINBIO_GUID& aDatabaseId, std::int32_t aUnitId);

private:
    class TOutput;

    // What a request's still-waiting notice says when its time comes.
    std::function<void()> StillWaitingSaying();

    IFacialView& FView;
    std::shared_ptr<TOutput> FOutput;
    TzevWinBioFacial* FFacial = nullptr;  // owned as a component
    // Presence changes logged so far, from the service's thread: a request that sees them is
    // being served, whatever it waits for.
    std::atomic<std::uint64_t> FPresenceChanges{0};
};

}  // namespace zev
