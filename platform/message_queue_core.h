// Inside the platform layer only: what both sides' thread queues share. Each side defines
// ThreadQueue (the shared state and how its owner is signalled), the calling thread's queue
// and the wait; platform/message_queue.cpp holds the rest, once.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include <zevBiometrics/platform/message_queue.h>

namespace zev::platform::detail {

// The state of a thread's queue that both sides keep alike; guarded by mutex.
struct QueueCore {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool woken = false;
    bool alive = true;
    MessagePump* pump = nullptr;
};

// Per side: the queue's shared state, and the signal that wakes its owner's wait (a task or a
// wake-up has come). Never block.
QueueCore& CoreOf(ThreadQueue& aQueue) noexcept;
void SignalOwner(ThreadQueue& aQueue) noexcept;

// Runs a task; an exception that escapes it goes to the application's default handling.
void RunTask(std::function<void()>& aTask);

// The start of each side's wait, under aLock on aCore's mutex: runs the next task (the lock
// released while it runs, not taken again) or takes a wake-up; nothing when there is neither.
std::optional<WaitResult> TakeNext(QueueCore& aCore, std::unique_lock<std::mutex>& aLock);

// As the owner's thread ends: later posts are refused, the pump is forgotten and the pending
// tasks are dropped (destroyed outside the lock; a destructor that throws is ignored).
void EndQueue(QueueCore& aCore) noexcept;

}  // namespace zev::platform::detail
