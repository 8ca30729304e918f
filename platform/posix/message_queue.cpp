#include "platform/message_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/application.h"

namespace zev::platform {

class ThreadQueue {
public:
    std::mutex mutex;
    std::condition_variable signal;
    std::deque<std::function<void()>> tasks;
    bool woken = false;
    bool alive = true;
    MessagePump* pump = nullptr;
    std::thread::id owner = std::this_thread::get_id();
};

namespace {

// Ends the queue with its thread: later posts are refused, pending tasks are dropped.
struct QueueHolder {
    QueueRef queue;
    ~QueueHolder() {
        if (!queue) {
            return;
        }
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(queue->mutex);
            queue->alive = false;
            queue->pump = nullptr;
            dropped.swap(queue->tasks);
        }
    }
};

thread_local QueueHolder t_holder;

void RunTask(std::function<void()>& aTask) {
    try {
        aTask();
    } catch (...) {
        HandleException(std::current_exception());
    }
}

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

bool PostTask(const QueueRef& aQueue, std::function<void()> aTask) {
    if (!aQueue || !aTask) {
        return false;
    }
    {
        std::lock_guard lock(aQueue->mutex);
        if (!aQueue->alive) {
            return false;
        }
        aQueue->tasks.push_back(std::move(aTask));
        // Under the lock, so an uninstalled pump is never called.
        if (aQueue->pump != nullptr) {
            aQueue->pump->Wake();
        }
    }
    aQueue->signal.notify_one();
    return true;
}

void Wake(const QueueRef& aQueue) noexcept {
    if (!aQueue) {
        return;
    }
    {
        std::lock_guard lock(aQueue->mutex);
        aQueue->woken = true;
        if (aQueue->pump != nullptr) {
            aQueue->pump->Wake();
        }
    }
    aQueue->signal.notify_one();
}

WaitResult ProcessNextMessage(Clock::time_point aDeadline) {
    QueueRef queue = CurrentQueue();
    std::unique_lock lock(queue->mutex);
    for (;;) {
        if (!queue->tasks.empty()) {
            std::function<void()> task = std::move(queue->tasks.front());
            queue->tasks.pop_front();
            lock.unlock();
            RunTask(task);
            return WaitResult::Dispatched;
        }
        if (queue->woken) {
            queue->woken = false;
            return WaitResult::Woken;
        }
        if (Clock::now() >= aDeadline) {
            return WaitResult::TimedOut;
        }
        if (queue->pump != nullptr) {
            MessagePump* pump = queue->pump;
            lock.unlock();
            pump->ProcessEvents(aDeadline);
            lock.lock();
            if (!queue->tasks.empty() || queue->woken) {
                continue;
            }
            return Clock::now() >= aDeadline ? WaitResult::TimedOut : WaitResult::Dispatched;
        }
        queue->signal.wait_until(lock, aDeadline);
    }
}

std::size_t ProcessPendingMessages() {
    QueueRef queue = CurrentQueue();
    std::size_t budget = 0;
    {
        std::lock_guard lock(queue->mutex);
        budget = queue->tasks.size();
    }
    // Only what was waiting on entry: a task that posts again runs on the next call.
    std::size_t done = 0;
    for (; done < budget; ++done) {
        std::function<void()> task;
        {
            std::lock_guard lock(queue->mutex);
            if (queue->tasks.empty()) {
                break;
            }
            task = std::move(queue->tasks.front());
            queue->tasks.pop_front();
        }
        RunTask(task);
    }
    return done;
}

void InstallMessagePump(MessagePump* aPump) {
    QueueRef queue = CurrentQueue();
    std::lock_guard lock(queue->mutex);
    queue->pump = aPump;
}

}  // namespace zev::platform
