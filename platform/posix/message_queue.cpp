// The POSIX side of the thread queue: a condition variable wakes the owner; a thread-local
// holder ends the queue with its thread.
#include <zevBiometrics/platform/message_queue.h>

#include <condition_variable>
#include <thread>

#include <zevBiometrics/platform/message_queue_core.h>

namespace zev::platform {

class ThreadQueue : public detail::QueueCore {
public:
    std::condition_variable signal;
    // Taken at construction, and CurrentQueue constructs the queue on the thread that asks, so
    // that thread is the owner IsCurrent compares with.
    std::thread::id owner = std::this_thread::get_id();
};

namespace detail {

QueueCore& CoreOf(ThreadQueue& aQueue) noexcept {
    return aQueue;
}

void SignalOwner(ThreadQueue& aQueue) noexcept {
    // One wake-up is enough, since only the owner waits on this signal, in ProcessNextMessage.
    aQueue.signal.notify_one();
}

}  // namespace detail

namespace {

// Ends the queue with its thread.
struct QueueHolder {
    QueueRef queue;
    // Runs at thread exit; a thread that never asked for its queue holds none and ends nothing.
    ~QueueHolder() {
        if (queue) {
            detail::EndQueue(*queue);
        }
    }
};

thread_local QueueHolder t_holder;

}  // namespace

QueueRef CurrentQueue() {
    if (!t_holder.queue) {
        t_holder.queue = std::make_shared<ThreadQueue>();
    }
    return t_holder.queue;
}

bool IsCurrent(const QueueRef& aQueue) noexcept {
    return aQueue && aQueue->owner == std::this_thread::get_id();
}

WaitResult ProcessNextMessage(Clock::time_point aDeadline) {
    QueueRef queue = CurrentQueue();
    std::unique_lock lock(queue->mutex);
    for (;;) {
        // Tried before the deadline is looked at, so a task that is ready runs even when the
        // deadline has already passed.
        if (const auto taken = detail::TakeNext(*queue, lock)) {
            return *taken;
        }
        if (Clock::now() >= aDeadline) {
            return WaitResult::TimedOut;
        }
        if (queue->pump != nullptr) {
            MessagePump* pump = queue->pump;
            // The pump runs without the mutex, so other threads can still post while it handles
            // events.
            lock.unlock();
            pump->ProcessEvents(aDeadline);
            lock.lock();
            if (!queue->tasks.empty() || queue->woken) {
                continue;
            }
            // Before the deadline this reports Dispatched even though no task was taken: the pump
            // had its turn and the caller gets control back.
            return Clock::now() >= aDeadline ? WaitResult::TimedOut : WaitResult::Dispatched;
        }
        // A timeout or a spurious wake-up only goes round the loop again, so a task posted at the
        // last instant is still taken.
        queue->signal.wait_until(lock, aDeadline);
    }
}

}  // namespace zev::platform
