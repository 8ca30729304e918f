// The thread message queue: every thread that waits (the UI thread above all) owns one.
// Other threads post tasks to it or wake it; the owner waits for the next message with a
// deadline and dispatches it. A GUI toolkit installs its own pump for its thread, and the
// waits then process the toolkit's events too.
//
// Blocking: ProcessNextMessage blocks until a message, a wake-up or the deadline.
// PostTask, Wake and ProcessPendingMessages never block (beyond a short internal lock).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace zev::platform {

class ThreadQueue;
using QueueRef = std::shared_ptr<ThreadQueue>;
using Clock = std::chrono::steady_clock;

// A toolkit's event loop, installed for the thread that runs it.
class MessagePump {
public:
    virtual ~MessagePump() = default;
    // Handles the toolkit's events; returns after it handled at least one, after Wake, or
    // at the deadline, whichever comes first.
    virtual void ProcessEvents(Clock::time_point aDeadline) = 0;
    // Called from any thread: a blocked ProcessEvents returns soon, and the toolkit's loop
    // calls ProcessPendingMessages on its thread, so posted tasks run.
    virtual void Wake() = 0;
};

// The calling thread's queue, created on first use. It lives as long as a reference does;
// posting to a queue whose thread has ended is refused.
QueueRef CurrentQueue();

// True when `queue` belongs to the calling thread.
bool IsCurrent(const QueueRef& aQueue) noexcept;

// Posts `task` to run on the queue's thread, in posting order. Any thread. Returns false
// (and drops the task) when the queue's thread has ended.
bool PostTask(const QueueRef& aQueue, std::function<void()> aTask);

// Wakes the queue's thread from a wait even though no message arrived. Any thread. A wake
// that comes while the thread is not waiting is kept for its next wait.
void Wake(const QueueRef& aQueue) noexcept;

enum class WaitResult { Dispatched, Woken, TimedOut };

// Waits for the next message of the calling thread until `deadline` and dispatches it.
// An exception that escapes a task goes to the application's default handling.
WaitResult ProcessNextMessage(Clock::time_point aDeadline);

// Dispatches the messages that are already waiting, without blocking; returns how many.
std::size_t ProcessPendingMessages();

// Installs `pump` as the calling thread's toolkit pump (nullptr removes it). The pump must
// stay alive until it is removed.
void InstallMessagePump(MessagePump* aPump);

}  // namespace zev::platform
