#include "QtMessagePump.h"

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <chrono>

namespace zev::qt {

TQtMessagePump::TQtMessagePump()
    : FDispatcher(QAbstractEventDispatcher::instance(QThread::currentThread())) {
    platform::InstallMessagePump(this);
}

TQtMessagePump::~TQtMessagePump() {
    platform::InstallMessagePump(nullptr);
}

void TQtMessagePump::ProcessEvents(platform::Clock::time_point deadline) {
    if (FDispatcher == nullptr) {
        return;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - platform::Clock::now());
    if (left.count() <= 0) {
        FDispatcher->processEvents(QEventLoop::AllEvents);
        return;
    }
    // Its expiry is an event too, so the blocking call below returns at the deadline.
    QTimer deadlineTimer;
    deadlineTimer.setSingleShot(true);
    deadlineTimer.setTimerType(Qt::PreciseTimer);
    deadlineTimer.start(left);
    FDispatcher->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void TQtMessagePump::Wake() {
    // One call on its way is enough: it runs every task waiting when it comes.
    if (!FCallPosted.exchange(true)) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                FCallPosted = false;
                platform::ProcessPendingMessages();
            },
            Qt::QueuedConnection);
    }
    if (FDispatcher != nullptr) {
        FDispatcher->wakeUp();
    }
}

}  // namespace zev::qt
