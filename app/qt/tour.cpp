// zevFacialTour: the zevFacial window driven through one tour by real clicks (Start, the
// presence lines, Stop, Recognize, Identify), for a machine with no display. Prints each log
// line as it appears, then saves a picture of the window to the file named by its argument.
// Exit status: 0 when the tour saw every step, 1 when a step did not come in time, 2 for a
// wrong command line or a picture that could not be saved.
#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <functional>

#include <zevBiometrics/platform/message_queue.h>
#include "FacialWindow.h"
#include "QtMessagePump.h"

namespace {

using namespace std::chrono_literals;
using zev::TFacialButton;
using zev::qt::TFacialWindow;

// Runs the UI thread's messages and Qt's events until aDone holds or aLimit has passed.
bool WaitFor(const std::function<bool()>& aDone, std::chrono::milliseconds aLimit) {
    const auto deadline = zev::platform::Clock::now() + aLimit;
    while (!aDone()) {
        if (zev::platform::Clock::now() >= deadline) {
            return false;
        }
        zev::platform::ProcessNextMessage(deadline);
    }
    return true;
}

bool LogHas(const TFacialWindow& aWindow, const QString& aText) {
    return aWindow.Log()->toPlainText().contains(aText);
}

void Step(const char* aText) {
    std::printf("--- %s\n", aText);
    std::fflush(stdout);
}

void Click(TFacialWindow& aWindow, TFacialButton aButton) {
    QTest::mouseClick(aWindow.Button(aButton), Qt::LeftButton);
}

// The tour; true when every step saw what it waits for.
bool Tour(TFacialWindow& aWindow) {
    bool ok = true;
    Step("Start");
    Click(aWindow, TFacialButton::StartMonitorPresence);
    ok = WaitFor([&] { return LogHas(aWindow, QStringLiteral("]: DEPART")); }, 20s) && ok;
    Step("Stop");
    Click(aWindow, TFacialButton::StopMonitorPresence);
    ok = WaitFor([&] { return LogHas(aWindow, QStringLiteral("Session Closed")); }, 10s) && ok;
    Step("Recognize");
    Click(aWindow, TFacialButton::FacialRecognize);
    ok = LogHas(aWindow, QStringLiteral("#Recognized")) && ok;
    // Its session closes after the click returns; Identify needs a new one.
    WaitFor([&] { return !aWindow.Form().Facial()->SessionIsOpen(); }, 10s);
    Step("Identify");
    Click(aWindow, TFacialButton::FacialIdentify);
    ok = LogHas(aWindow, QStringLiteral("#Identified: S-")) && ok;
    WaitFor([&] { return !aWindow.Form().Facial()->SessionIsOpen(); }, 10s);
    return ok;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PICTURE.png\n", argc > 0 ? argv[0] : "zevFacialTour");
        return 2;
    }
    const QString picture = QString::fromLocal8Bit(argv[1]);
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication application(qtArgc, qtArgv);
    zev::qt::PrepareApplication(application);
    const zev::qt::TQtMessagePump pump;
    int result = 0;
    {
        TFacialWindow window;
        QObject::connect(&window, &TFacialWindow::logAppended, [](const QString& aLine) {
            std::printf("%s\n", aLine.toLocal8Bit().constData());
            std::fflush(stdout);
        });
        QObject::connect(&window, &TFacialWindow::messageShown, [](const QString& aText) {
            std::printf("[message box] %s\n", aText.toLocal8Bit().constData());
            std::fflush(stdout);
            // Nobody is there to close it.
            QTimer::singleShot(0, [] {
                if (QWidget* box = QApplication::activeModalWidget()) {
                    box->close();
                }
            });
        });
        window.show();
        QTimer::singleShot(0, [&] {
            result = Tour(window) ? 0 : 1;
            if (!window.grab().save(picture, "PNG")) {
                std::fprintf(stderr, "could not save the picture to %s\n", argv[1]);
                result = 2;
            } else {
                std::printf("Screenshot: %s\n", argv[1]);
            }
            std::fflush(stdout);
            QApplication::quit();
        });
        QApplication::exec();
    }
    return result;
}
