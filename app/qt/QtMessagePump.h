// The Qt event loop as the UI thread's message pump: the library's waits handle Qt's events,
// and tasks posted to the UI thread run whether it is in Qt's own loop or in one of them.
#pragma once

#include <QObject>
#include <atomic>

#include <zevBiometrics/platform/message_queue.h>

class QAbstractEventDispatcher;

namespace zev::qt {

class TQtMessagePump final : public QObject, public platform::MessagePump {
public:
    // Installs itself for the calling thread, which must be the one Qt's loop runs on.
    TQtMessagePump();
    ~TQtMessagePump() override;
    TQtMessagePump(const TQtMessagePump&) = delete;
    TQtMessagePump& operator=(const TQtMessagePump&) = delete;

    void ProcessEvents(platform::Clock::time_point deadline) override;
    // Any thread. Called under the queue's lock: it only posts to Qt and wakes it.
    void Wake() override;

private:
    QAbstractEventDispatcher* FDispatcher = nullptr;
    std::atomic<bool> FCallPosted{false};
};

}  // namespace zev::qt
