/*
 * Carries button clicks to the facial component and brings the component's events back to the view
 * as log lines and status changes. A click reuses the open session or starts one, runs its request
 * and logs the outcome. DoLog and DoStatus end in one queue shared by the threads, which the UI
 * thread drains in order. While a recognition request holds the UI thread, a helper thread may log
 * one hint that it still waits. The form has to be built on the UI thread, because the output
 * takes that thread's queue at construction.
 */
#include "FFacial.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <zevBiometrics/facial/zevBiometrics_Facial_LogLines.h>
#include <zevBiometrics/platform/application.h>
#include <zevBiometrics/platform/message_queue.h>

namespace zev {

// The log lines and status changes on their way to the UI thread, in the order they were
// made on any thread. Tasks posted to the UI thread hold it weakly: after the form is gone
// they find nothing.
class TFRMFacial::TOutput : public std::enable_shared_from_this<TOutput> {
public:
    explicit TOutput(IFacialView& aView) : FView(aView), FQueue(platform::CurrentQueue()) {}

    [[nodiscard]] bool OnUIThread() const noexcept { return platform::IsCurrent(FQueue); }

    void Log(std::string aText) { Add(Entry{std::move(aText), {}, false}); }

    void Status(const std::string& aText, TColor aColor) {
        Add(Entry{aText, aColor, true});
        // Add has already set the label; this lets the toolkit paint it even when the UI thread
        // goes straight on into a long call.
        if (OnUIThread()) {
            FView.ProcessMessages();
        }
    }

    // Shows the queued lines before the box, which holds up its caller until it is closed. From
    // another thread the call posts itself and returns; the second run is on the UI thread and
    // takes the first branch.
    void Message(const std::string& aText) {
        if (OnUIThread()) {
            Flush();
            FView.ShowMessage(aText);
            return;
        }
        // Needs a shared_ptr as owner, which the form's constructor gives; a strong pointer in the
        // task could keep the output alive longer than its view.
        const std::weak_ptr<TOutput> self = weak_from_this();
        platform::PostTask(FQueue, [self, aText] {
            if (const auto output = self.lock()) {
                output->Message(aText);
            }
        });
    }

private:
    struct Entry {
        std::string Text;
        TColor Color;
        bool IsStatus;
    };

    // Queues first, then decides who drains. Of three quick lines from the service's thread the
    // first sets FPosted and posts a task; the other two only join the queue, and that task shows
    // them all.
    void Add(Entry aEntry) {
        bool post = false;
        {
            std::lock_guard lock(FLock);
            FPending.push_back(std::move(aEntry));
            // Tested under the lock in which Flush clears the flag on an empty queue. Done apart,
            // a line could arrive after Flush's last look with the flag still set, and no task
            // would come for it.
            if (!OnUIThread() && !FPosted) {
                FPosted = true;
                post = true;
            }
        }
        if (OnUIThread()) {
            // Lines handed over earlier come first.
            Flush();
        } else if (post) {
            const std::weak_ptr<TOutput> self = weak_from_this();
            platform::PostTask(FQueue, [self] {
                if (const auto output = self.lock()) {
                    output->Flush();
                }
            });
        }
    }

    void Flush() {
        for (;;) {
            Entry entry;
            {
                std::lock_guard lock(FLock);
                if (FPending.empty()) {
                    FPosted = false;
                    return;
                }
                // Taken out first, and shown after the lock is released: the view may run code
                // that logs again on this thread, which would block on a held mutex. A nested
                // Flush simply goes on with the next entry.
                entry = std::move(FPending.front());
                FPending.pop_front();
            }
            if (entry.IsStatus) {
                FView.SetStatus(entry.Text, entry.Color);
            } else {
                FView.AppendLog(entry.Text);
            }
        }
    }

    IFacialView& FView;
    const platform::QueueRef FQueue;
    std::mutex FLock;  // guards FPending and FPosted
    std::deque<Entry> FPending;
    bool FPosted = false;
};

namespace {

// Says once, after kFacialStillWaitingAfter, that a request is still waiting, unless it ended
// first (the notice's end). The saying runs on a thread of its own: the UI thread is inside the
// request's wait.
class TStillWaitingNotice {
public:
    explicit TStillWaitingNotice(std::function<void()> aSay)
        : FThread([this, say = std::move(aSay)] {
              std::unique_lock lock(FLock);
              // Gives the value of FDone: true once the destructor has set it, false when the time
              // is up first. A request that ends after 2 of the 3 seconds says nothing.
              if (!FEnded.wait_for(lock, kFacialStillWaitingAfter, [&] { return FDone; })) {
                  lock.unlock();
                  say();
              }
          }) {}
    ~TStillWaitingNotice() {
        {
            // Set under the lock, so that the change cannot fall between the thread's test of
            // FDone and its sleep; the notification would be lost and the join would last until
            // the time is up.
            std::lock_guard lock(FLock);
            FDone = true;
        }
        FEnded.notify_all();
        // Also waits for a saying under way, so what it captured is not used after this point.
        FThread.join();
    }
    TStillWaitingNotice(const TStillWaitingNotice&) = delete;
    TStillWaitingNotice& operator=(const TStillWaitingNotice&) = delete;

private:
    std::mutex FLock;
    std::condition_variable FEnded;
    bool FDone = false;
    std::thread FThread;  // last: it uses the members above
};

}  // namespace

// FOutput is made before the component, since the handlers bound below log through it. They hold a
// bare this, which the destructor keeps valid by destroying the component while the form is whole.
TFRMFacial::TFRMFacial(IFacialView& aView)
    : TComponent(nullptr), FView(aView), FOutput(std::make_shared<TOutput>(aView)) {
    SetName("FRMFacial");
    FFacial = new TzevClient<TzevWinBioFacial>(this);
    FFacial->SetName("Facial");

    using namespace std::placeholders;
    FFacial->OnOpenSession = std::bind(&TFRMFacial::FacialOpenSession, this, _1, _2);
    FFacial->OnCloseSession = std::bind(&TFRMFacial::FacialCloseSession, this, _1, _2);
    FFacial->OnCancel = std::bind(&TFRMFacial::FacialCancel, this, _1, _2);
    FFacial->OnEnumBiometricUnit =
        std::bind(&TFRMFacial::FacialEnumBiometricUnit, this, _1, _2, _3, _4);
    FFacial->OnEnumEnrollments =
        std::bind(&TFRMFacial::FacialEnumEnrollments, this, _1, _2, _3, _4, _5);
    FFacial->OnError = std::bind(&TFRMFacial::FacialError, this, _1, _2, _3);
    FFacial->OnPresenceArrive = std::bind(&TFRMFacial::FacialPresenceArrive, this, _1, _2, _3);
    FFacial->OnPresenceDepart = std::bind(&TFRMFacial::FacialPresenceDepart, this, _1, _2, _3);
    FFacial->OnPresenceRecognize =
        std::bind(&TFRMFacial::FacialPresenceRecognize, this, _1, _2, _3);
    FFacial->OnPresenceTrack = std::bind(&TFRMFacial::FacialPresenceTrack, this, _1, _2, _3);
    FFacial->OnPresenceUpdateAll = std::bind(&TFRMFacial::FacialPresenceUpdateAll, this, _1, _2);
    FFacial->OnPresenceUnknown = std::bind(&TFRMFacial::FacialPresenceUnknown, this, _1, _2);

    FView.SetButtonEnabled(TFacialButton::StartMonitorPresence, true);
    FView.SetButtonEnabled(TFacialButton::StopMonitorPresence, false);
    FView.SetButtonEnabled(TFacialButton::FacialRecognize, true);
    FView.SetButtonEnabled(TFacialButton::FacialIdentify, true);

    // The presenter is the application's and could outlast the form, so it holds the output
    // weakly.
    const std::weak_ptr<TOutput> output = FOutput;
    platform::SetExceptionPresenter([output](const std::string& aMessage) {
        if (const auto out = output.lock()) {
            out->Message(aMessage);
        }
    });
}

TFRMFacial::~TFRMFacial() {
    // Cleared first, so that exceptions during the teardown no longer go to this form's view. The
    // component must go in this body, because the members, FOutput among them, are destroyed
    // before the base class.
    platform::SetExceptionPresenter(nullptr);
    // The component's handlers use this form: it goes, with its session, first.
    DestroyComponents();
    FFacial = nullptr;
}

void TFRMFacial::ButtonClick(TFacialButton aButton) noexcept {
    try {
        switch (aButton) {
            case TFacialButton::StartMonitorPresence:
                btnStartMonitorPresenceClick(this);
                break;
            case TFacialButton::StopMonitorPresence:
                btnStopMonitorPresenceClick(this);
                break;
            case TFacialButton::FacialRecognize:
                btnFacialRecognizeClick(this);
                break;
            case TFacialButton::FacialIdentify:
                btnFacialIdentifyClick(this);
                break;
        }
    } catch (...) {
        platform::HandleException(std::current_exception());
    }
}

// --- the buttons -------------------------------------------------------------------------------

void TFRMFacial::btnStartMonitorPresenceClick(TObject* /*Sender*/) {
    // Swapped before anything else, whatever comes of it.
    FView.SetButtonEnabled(TFacialButton::StopMonitorPresence, true);
    FView.SetButtonEnabled(TFacialButton::StartMonitorPresence, false);
    // Only without an open session are the sensors initialized, and if that fails no monitoring
    // starts. Recognize and Identify begin the same way.
    if (FFacial->SessionIsOpen() || FFacial->InitializeSensors(TimeLimit)) {
        FFacial->StartMonitorPresence(TimeLimit);
    }
}

// Goes by the component's state, not the buttons', so it also suits a Start that got no session:
// then only the buttons change back.
void TFRMFacial::btnStopMonitorPresenceClick(TObject* /*Sender*/) {
    FView.SetButtonEnabled(TFacialButton::StopMonitorPresence, false);
    FView.SetButtonEnabled(TFacialButton::StartMonitorPresence, true);
    // Also a session that a second open overtook (a second click inside a wait makes one).
    if (FFacial->SessionIsOpen() || !FFacial->OvertakenSessions().empty()) {
        FFacial->StopMonitorPresence();
    }
}

// Takes the count before the request starts. With 4 changes seen then and one arrival since, the
// later test compares 5 with 4 and stays silent. That test runs on the notice's thread, hence the
// atomic counter. The function holds this, so the notice must end before the form does.
std::function<void()> TFRMFacial::StillWaitingSaying() {
    // Said only when no presence change came meanwhile: changes show the service serves us.
    return [this, seen = FPresenceChanges.load()] {
        if (FPresenceChanges.load() == seen) {
            DoLog(kFacialStillWaiting);
        }
    };
}

void TFRMFacial::btnFacialRecognizeClick(TObject* /*Sender*/) {
    if (FFacial->SessionIsOpen() || FFacial->InitializeSensors(TimeLimit)) {
        bool recognized = false;
        {
            // The block ends the notice before the result is logged, also when the call throws. A
            // hint already begun is therefore queued ahead of the result line.
            const TStillWaitingNotice notice(StillWaitingSaying());
            recognized = FFacial->FacialRecognize("", TimeLimit);
        }
        if (recognized) {
            DoLog(LogLineRecognized());
        }
    }
}

void TFRMFacial::btnFacialIdentifyClick(TObject* /*Sender*/) {
    if (FFacial->SessionIsOpen() || FFacial->InitializeSensors(TimeLimit)) {
        std::string accountSid;
        {
            const TStillWaitingNotice notice(StillWaitingSaying());
            accountSid = FFacial->FacialIdentify(TimeLimit);
        }
        // Logged whatever came back, while Recognize logs nothing here on false.
        DoLog(LogLineIdentified(accountSid));
    }
}

// --- output ----------------------------------------------------------------------------------

// The line is made once, on the thread that raised the event, and handed over as it is.
void TFRMFacial::DoLog(std::string aText) {
    FOutput->Log(std::move(aText));
}

void TFRMFacial::DoStatus(const std::string& aText, TColor aColor) {
    FOutput->Status(aText, aColor);
}

// --- the component's events ---------------------------------------------------------------------

void TFRMFacial::FacialOpenSession(TObject* /*Sender*/, std::uint32_t /*aSession*/) {
    DoLog(LogLineOpenSession());
}

void TFRMFacial::FacialCloseSession(TObject* /*Sender*/, std::uint32_t /*aSession*/) {
    DoLog(LogLineCloseSession());
}

void TFRMFacial::FacialCancel(TObject* /*Sender*/, std::uint32_t /*aSession*/) {
    DoLog(LogLineCancel());
}

void TFRMFacial::FacialEnumBiometricUnit(TObject* /*Sender*/, const WINBIO_UNIT_SCHEMA& aUnit,
                                         std::int32_t aNum, std::int32_t /*aCount*/) {
    // Each line is queued by itself, so lines from another thread may come between those of one
    // unit.
    for (const std::string& line : LogLinesEnumBiometricUnit(aUnit, aNum)) {
        DoLog(line);
    }
}

void TFRMFacial::FacialEnumEnrollments(TObject* /*Sender*/, const WINBIO_IDENTITY& /*aIdentity*/,
                                       WINBIO_BIOMETRIC_SUBTYPE aSubFactor, std::int32_t /*aNum*/,
                                       std::int32_t /*aCount*/) {
    DoLog(LogLineEnumEnrollments(aSubFactor));
}

void TFRMFacial::FacialError(TObject* /*Sender*/, const std::string& aError, std::int32_t aCode) {
    // Logged first, because the status call may let waiting events run before it returns.
    DoLog(LogLineError(aError, aCode));
    DoStatus(aError, clRed);
}

void TFRMFacial::FacialPresenceArrive(TObject* /*Sender*/, std::int32_t /*aUnitId*/,
                                      const WINBIO_PRESENCE& aPresence) {
    // Counted before the line is made, so a notice whose time comes in between already stays
    // silent. The other presence handlers keep this order.
    ++FPresenceChanges;
    DoLog(LogLinePresenceArrive(aPresence));
}

void TFRMFacial::FacialPresenceDepart(TObject* /*Sender*/, std::int32_t /*aUnitId*/,
                                      const WINBIO_PRESENCE& aPresence) {
    ++FPresenceChanges;
    DoLog(LogLinePresenceDepart(aPresence));
}

void TFRMFacial::FacialPresenceRecognize(TObject* /*Sender*/, std::int32_t /*aUnitId*/,
                                         const WINBIO_PRESENCE& aPresence) {
    ++FPresenceChanges;
    DoLog(LogLinePresenceRecognize(aPresence));
}

void TFRMFacial::FacialPresenceTrack(TObject* /*Sender*/, std::int32_t /*aUnitId*/,
                                     const WINBIO_PRESENCE& aPresence) {
    ++FPresenceChanges;
    DoLog(LogLinePresenceTrack(aPresence));
}

void TFRMFacial::FacialPresenceUnknown(TObject* /*Sender*/, std::int32_t /*aUnitId*/) {
    ++FPresenceChanges;
    DoLog(LogLinePresenceUnknown());
}

void TFRMFacial::FacialPresenceUpdateAll(TObject* /*Sender*/, std::int32_t /*aUnitId*/) {
    ++FPresenceChanges;
    DoLog(LogLinePresenceUpdateAll());
}

void TFRMFacial::StorageFileAddUnit(TObject* /*Sender*/, const WINBIO_GUID& aDatabaseId,
                                    std::int32_t aUnitId) {
    DoLog(LogLineStorageFileAddUnit(aDatabaseId, aUnitId));
}

}  // namespace zev
