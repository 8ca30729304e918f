// The Qt window of zevFacial offscreen: its controls at their places, real clicks against
// scripted scenes, the red status, the error box, and the Qt loop as the UI thread's pump.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <zevBiometrics/platform/message_queue.h>
#include "FacialWindow.h"
#include "QtMessagePump.h"
#include "sim_environment.h"
#include "sim_fixture.h"

using namespace zev;
using namespace zev::test;
using zev::qt::TFacialWindow;

namespace {

// Before main, so before the binding first loads the library.
[[maybe_unused]] const auto& kSimFolder = PrepareSimEnvironment("zev-facial-test");

// One application for the whole process, made offscreen before any widget.
class QtApplication : public ::testing::Environment {
public:
    // googletest runs an environment's SetUp before the first test. The platform variable must be
    // set before QApplication is constructed, because its constructor chooses the platform plugin
    // and a later change would have no effect.
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        FApplication = std::make_unique<QApplication>(FArgc, FArgv);
        zev::qt::PrepareApplication(*FApplication);
    }
    // The application goes while main is still running, not during static destruction. By then the
    // fixture's TearDown has released its widgets, which must not outlive the QApplication.
    void TearDown() override { FApplication.reset(); }

private:
    // QApplication takes argc by reference and keeps using argc and argv for its whole life, so
    // they are members and not locals of SetUp. They are declared before FApplication and
    // therefore outlive it even in plain member destruction. The argv array ends with the null
    // pointer that main's own would have.
    int FArgc = 1;
    char FName[16] = "window_test";
    char* FArgv[2] = {FName, nullptr};
    std::unique_ptr<QApplication> FApplication;
};
// This initializer runs before main, so the environment is registered before the tests start.
// googletest takes ownership of the object and deletes it, which is why nothing here does.
[[maybe_unused]] const auto* const kApplication =
    ::testing::AddGlobalTestEnvironment(new QtApplication);

// Gives a test the simulated service, a pump and a shown window on top of it, and a record of the
// texts announced through messageShown. Click drives the window as a user would; LogHas and the
// inherited PumpUntil then observe what came of it.
class FacialWindowTest : public SimulatedService {
protected:
    // The order matters: the simulated service first, then the pump, then the window that relies
    // on both. TearDown goes the opposite way.
    void SetUp() override {
        SimulatedService::SetUp();
        pump = std::make_unique<zev::qt::TQtMessagePump>();
        window = std::make_unique<TFacialWindow>();
        // The text is recorded at once, but the box is closed from a zero timer, which fires when
        // an event loop next runs. If a modal box is up by then, that loop is the box's own.
        // Without this the click that opened the box would block for good, as nobody is there to
        // press OK.
        QObject::connect(window.get(), &TFacialWindow::messageShown, [this](const QString& aText) {
            messages.push_back(aText.toStdString());
            QTimer::singleShot(0, [] {
                if (QWidget* box = QApplication::activeModalWidget()) {
                    box->close();
                }
            });
        });
        window->show();
        // A fatal failure here skips the test's body, but googletest still calls TearDown, which
        // must cope with whatever SetUp had made so far.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    // A test may end with its monitor still running. The session closes through later events and
    // not inside StopMonitorPresence, so the loop is pumped while the window and the pump still
    // exist. The null check covers a SetUp that failed before making the window.
    void TearDown() override {
        if (window && window->Form().Facial()->SessionIsOpen()) {
            window->Form().Facial()->StopMonitorPresence();
            EXPECT_TRUE(PumpUntil([&] { return !window->Form().Facial()->SessionIsOpen(); }));
        }
        window.reset();
        pump.reset();
        SimulatedService::TearDown();
    }

    // Looks the control up by object name and type, so a control of that name but another class
    // also counts as missing. That is a non-fatal failure and a null result: a caller that goes on
    // to use the pointer must check it or accept a crash.
    template <class T>
    T* Find(const char* aName) {
        T* control = window->findChild<T*>(QString::fromLatin1(aName));
        EXPECT_NE(control, nullptr) << aName;
        return control;
    }

    // The press and the release are delivered directly, so the button's handler has finished when
    // this returns, including a message box it opened. What the service reports later still needs
    // PumpUntil.
    void Click(TFacialButton aButton) {
        QTest::mouseClick(window->Button(aButton), Qt::LeftButton);
    }

    // A plain search in the whole log. A text with a line break in it therefore also checks that
    // two entries follow each other with nothing in between.
    bool LogHas(const std::string& aText) {
        return window->Log()->toPlainText().toStdString().find(aText) != std::string::npos;
    }

    std::unique_ptr<zev::qt::TQtMessagePump> pump;
    std::unique_ptr<TFacialWindow> window;
    // Declared after window and so destroyed before it. The reset of window in TearDown is what
    // ends the connection that writes here while this vector still exists.
    std::vector<std::string> messages;
};

// --- the layout ----------------------------------------------------------------------------------

TEST_F(FacialWindowTest, IsAFixedCentredWindowWithoutAMaximizeBox) {
    EXPECT_EQ(window->windowTitle(), "Facial Demo Application - zevBiometrics");
    EXPECT_EQ(window->size(), QSize(1056, 683));
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Within the frame's margins, which the platform draws.
    EXPECT_LE(std::abs(window->frameGeometry().center().x() - screen.center().x()), 2);
    EXPECT_LE(std::abs(window->frameGeometry().center().y() - screen.center().y()), 2);
}

TEST_F(FacialWindowTest, EveryControlIsAtItsDesignPlaceAndSize) {
    struct Row {
        const char* Name;
        QRect Geometry;  // a width or height of 0 is not checked
    };
    // Positions are relative to each control's parent, as QWidget::geometry gives them. That is
    // why the buttons at 24, 55 and 24, 34 do not overlap: they are measured from different group
    // boxes.
    const Row rows[] = {
        {"pnlLeft", {0, 0, 137, 683}},
        {"Image1", {3, 3, 125, 128}},
        {"Label6", {14, 568, 0, 0}},
        {"Label10", {14, 599, 0, 0}},
        {"Label11", {14, 624, 0, 0}},
        {"Panel1", {4, 4, 0, 365}},
        {"PageControl1", {1, 1, 0, 320}},
        {"groupMonitorPresence", {16, 19, 849, 105}},
        {"Label8", {16, 23, 734, 0}},
        {"btnStartMonitorPresence", {24, 55, 75, 25}},
        {"btnStopMonitorPresence", {142, 55, 75, 25}},
        {"GroupBox1", {16, 130, 849, 143}},
        {"Label1", {120, 39, 511, 0}},
        {"btnFacialRecognize", {24, 34, 75, 25}},
        {"Label2", {120, 92, 550, 0}},
        {"btnFacialIdentify", {24, 87, 75, 25}},
        {"lblLog", {21, 331, 0, 0}},
    };
    for (const Row& row : rows) {
        // QWidget accepts a control of whatever class. Find has already recorded a missing one, so
        // the loop moves on and the remaining rows are still checked.
        const QWidget* control = Find<QWidget>(row.Name);
        if (control == nullptr) {
            continue;
        }
        const QRect actual = control->geometry();
        EXPECT_EQ(actual.topLeft(), row.Geometry.topLeft()) << row.Name;
        if (row.Geometry.width() > 0) {
            EXPECT_EQ(actual.width(), row.Geometry.width()) << row.Name;
        }
        if (row.Geometry.height() > 0) {
            EXPECT_EQ(actual.height(), row.Geometry.height()) << row.Name;
        }
    }
    // The rest of the window: Panel2 beside the branding, the log below Panel1.
    const QWidget* panel2 = Find<QWidget>("Panel2");
    const QWidget* pnlLog = Find<QWidget>("pnlLog");
    const QWidget* memoLog = Find<QWidget>("memoLog");
    EXPECT_GT(panel2->geometry().left(), 137);
    // QRect::right is the last column inside the rectangle, not the one after it. The window's
    // last column is 1056 - 1 = 1055, and a margin of 3 columns (1053 to 1055) leaves 1052 for the
    // panel.
    EXPECT_EQ(panel2->geometry().right(), 1056 - 1 - 3);
    EXPECT_GT(pnlLog->geometry().top(), Find<QWidget>("Panel1")->geometry().bottom());
    EXPECT_LT(pnlLog->geometry().bottom(), panel2->height());
    // rect starts at 0, 0 and the memo's geometry is relative to its parent, so the two can be
    // compared without mapping as long as the memo is a child of pnlLog.
    EXPECT_TRUE(pnlLog->rect().contains(memoLog->geometry()));
}

TEST_F(FacialWindowTest, CaptionsTextsAndFontsAreTheDesigns) {
    const std::pair<const char*, const char*> texts[] = {
        {"Label6", "Tarvelo"},
        {"Label10", "zevBiometrics"},
        {"Label11", "www.example.com"},
        {"Label8",
         "Turns on the face-recognition mechanism for the specified biometric unit. Allows to "
         "recognized an already enrolled face, detect a new presence and more"},
        {"Label1",
         "FacialRecognize method waits till the face is recognized or timeout is exceeded. "
         "Returns True if successful."},
        {"Label2",
         "FacialIdentify method waits till the face is recognized or timeout is exceeded. "
         "Returns the AccountSid if successful."},
        {"lblLog", "Select an option"},
    };
    for (const auto& [name, text] : texts) {
        EXPECT_EQ(Find<QLabel>(name)->text().toStdString(), text) << name;
    }
    EXPECT_EQ(Find<QGroupBox>("groupMonitorPresence")->title(), "Monitor Presence");
    EXPECT_EQ(Find<QGroupBox>("GroupBox1")->title(), "Facial Recognition");
    EXPECT_EQ(window->Button(TFacialButton::StartMonitorPresence)->text(), "Start");
    EXPECT_EQ(window->Button(TFacialButton::StopMonitorPresence)->text(), "Stop");
    EXPECT_EQ(window->Button(TFacialButton::FacialRecognize)->text(), "Recognize");
    EXPECT_EQ(window->Button(TFacialButton::FacialIdentify)->text(), "Identify");

    // pixelSize gives -1 for a font set in points, so these rows also require the sizes to be set
    // in pixels, independent of the screen's resolution.
    const std::tuple<const char*, int, bool> fonts[] = {
        {"btnStartMonitorPresence", 11, false},
        {"Label6", 21, true},
        {"Label10", 16, true},
        {"Label11", 13, false},
        {"lblLog", 16, true},
    };
    for (const auto& [name, pixels, bold] : fonts) {
        const QFont font = Find<QWidget>(name)->font();
        EXPECT_EQ(font.pixelSize(), pixels) << name;
        EXPECT_EQ(font.bold(), bold) << name;
    }
    EXPECT_EQ(Find<QLabel>("Label11")->palette().color(QPalette::WindowText), QColor(Qt::blue));
    EXPECT_TRUE(Find<QLabel>("lblLog")->alignment().testFlag(Qt::AlignHCenter));
    EXPECT_FALSE(Find<QLabel>("Image1")->pixmap().isNull());
}

// --- real clicks ---------------------------------------------------------------------------------

TEST_F(FacialWindowTest, StartAndStopByClicksLogThePresenceAndSwapTheButtons) {
    QPushButton* start = window->Button(TFacialButton::StartMonitorPresence);
    QPushButton* stop = window->Button(TFacialButton::StopMonitorPresence);
    EXPECT_TRUE(start->isEnabled());
    EXPECT_FALSE(stop->isEnabled());
    Script("ARRIVE 1\nTRACK 1 FACE_TOO_FAR\nDEPART 1");
    Click(TFacialButton::StartMonitorPresence);
    // Checked without pumping: the swap belongs to the click itself and does not wait for the
    // service to answer.
    EXPECT_FALSE(start->isEnabled());
    EXPECT_TRUE(stop->isEnabled());
    // DEPART is the last event of the script. Once it is in the log the earlier lines are there
    // too, so the checks below need no wait of their own.
    ASSERT_TRUE(PumpUntil([&] { return LogHas("]: DEPART"); }));
    EXPECT_TRUE(LogHas("Open Session\nMonitor Presence ["));
    EXPECT_TRUE(LogHas("]: TRACK [FACE Too Far]\n"));
    Click(TFacialButton::StopMonitorPresence);
    EXPECT_TRUE(start->isEnabled());
    EXPECT_FALSE(stop->isEnabled());
    // The closing is reported through the loop, hence the wait. The text spans two lines, so it
    // also demands that nothing is logged between the departure and the closing.
    EXPECT_TRUE(PumpUntil([&] { return LogHas("]: DEPART\nSession Closed"); }));
}

TEST_F(FacialWindowTest, RecognizeAndIdentifyByClicksWriteTheirResults) {
    Script("ARRIVE 1\nRECOGNIZE 1 SELF");
    Click(TFacialButton::FacialRecognize);
    // No pumping before this check: the click returns with the result already written, because the
    // handler waits for the recognition itself.
    EXPECT_TRUE(LogHas("\n#Recognized"));
    // The session closes after the result is written. It must be gone before the next click, which
    // would otherwise meet the session of the first.
    ASSERT_TRUE(PumpUntil([&] { return !window->Form().Facial()->SessionIsOpen(); }));
    Script("DEPART 1\nARRIVE 2\nRECOGNIZE 2 SELF");
    Click(TFacialButton::FacialIdentify);
    EXPECT_TRUE(LogHas("#Identified: " + selfSidText));
    ASSERT_TRUE(PumpUntil([&] { return !window->Form().Facial()->SessionIsOpen(); }));
    Script("RESET");
}

TEST_F(FacialWindowTest, AnErrorTurnsTheStatusRed) {
    QLabel* status = window->StatusLabel();
    const QColor before = status->palette().color(QPalette::WindowText);
    EXPECT_NE(before, QColor(Qt::red));
    // Leaves a monitor running on the open session, which is what makes the Identify click below
    // fail.
    Click(TFacialButton::StartMonitorPresence);
    ASSERT_TRUE(window->Form().Facial()->SessionIsOpen());
    Click(TFacialButton::FacialIdentify);
    const QString message = "A presence monitor is already active on that session.";
    EXPECT_EQ(status->text(), message);
    EXPECT_EQ(status->palette().color(QPalette::WindowText), QColor(Qt::red));
    // The message is longer than the first status text, so the label has to widen or it would be
    // cut off.
    EXPECT_GE(status->width(), status->sizeHint().width());
    EXPECT_TRUE(LogHas("Error: " + message.toStdString() + " [-2146860982]"));
    // This kind of error goes to the status and the log, without a message box.
    EXPECT_TRUE(messages.empty());
}

TEST_F(FacialWindowTest, SensorNotFoundIsShownInTheErrorBox) {
    Script("UNITS NONE");
    Click(TFacialButton::StartMonitorPresence);
    // The click came back only after the timer set in SetUp closed the box. Comparing the whole
    // vector also proves that there was exactly one.
    EXPECT_EQ(messages, std::vector<std::string>{"Sensor not found!."});
    EXPECT_TRUE(window->Log()->toPlainText().isEmpty());
    // The buttons stay swapped after the failure, so Stop has to be clicked before Start can be
    // tried again.
    EXPECT_FALSE(window->Button(TFacialButton::StartMonitorPresence)->isEnabled());
    EXPECT_TRUE(window->Button(TFacialButton::StopMonitorPresence)->isEnabled());
}

// --- the Qt loop as the UI thread's pump --------------------------------------------------------

TEST_F(FacialWindowTest, TasksPostedFromAnotherThreadRunInQtsOwnLoop) {
    QEventLoop loop;
    bool ran = false;
    // Ends the loop if the task does not arrive, so a lost task shows as a failed expectation and
    // not as a test that hangs.
    QTimer failSafe;
    failSafe.setSingleShot(true);
    QObject::connect(&failSafe, &QTimer::timeout, &loop, &QEventLoop::quit);
    failSafe.start(std::chrono::milliseconds(kDeadline));
    // Taken on this thread, because the current queue is that of the calling thread. Inside the
    // other thread it would name the wrong one.
    const platform::QueueRef ui = platform::CurrentQueue();
    std::thread other([&] {
        platform::PostTask(ui, [&] {
            ran = true;
            loop.quit();
        });
    });
    // The task may be posted before this loop starts; it then waits in the queue. It runs on this
    // thread, so ran needs no lock and quit reaches a loop that is already running.
    loop.exec();
    other.join();
    EXPECT_TRUE(ran);
}

TEST_F(FacialWindowTest, TheLibrarysWaitsHandleQtsEventsAndWakeUps) {
    bool fired = false;
    QTimer::singleShot(0, [&] { fired = true; });
    EXPECT_TRUE(PumpUntil([&] { return fired; }));

    // A wake from another thread ends a wait whose deadline is far away.
    const platform::QueueRef ui = platform::CurrentQueue();
    // Holds the other thread back until this one is about to wait. The wake can still come just
    // before the first wait, and the test then relies on the queue remembering it.
    std::atomic<bool> waiting{false};
    std::thread other([&] {
        while (!waiting) {
            std::this_thread::yield();
        }
        platform::Wake(ui);
    });
    waiting = true;
    platform::WaitResult result = platform::WaitResult::Dispatched;
    // Qt's own events may come first; the wake ends one of the waits.
    for (int i = 0; i < 1000 && result != platform::WaitResult::Woken; ++i) {
        result = platform::ProcessNextMessage(platform::Clock::now() + kDeadline);
    }
    other.join();
    EXPECT_EQ(result, platform::WaitResult::Woken);
}

}  // namespace
