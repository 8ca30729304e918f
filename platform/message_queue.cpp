// What both sides' thread queues do alike: posting, waking, the pending tasks and the pump.
#include <zevBiometrics/platform/message_queue.h>

#include <exception>
#include <utility>

#include <zevBiometrics/platform/application.h>
#include <zevBiometrics/platform/message_queue_core.h>

namespace zev::platform {

namespace detail {

void RunTask(std::function<void()>& aTask) {
    try {
        aTask();
    } catch (...) {
        HandleException(std::current_exception());
    }
}

std::optional<WaitResult> TakeNext(QueueCore& aCore, std::unique_lock<std::mutex>& aLock) {
    if (!aCore.tasks.empty()) {
        std::function<void()> task = std::move(aCore.tasks.front());
        aCore.tasks.pop_front();
        aLock.unlock();
        RunTask(task);
        return WaitResult::Dispatched;
    }
    if (aCore.woken) {
        aCore.woken = false;
        return WaitResult::Woken;
    }
    return std::nullopt;
}

void EndQueue(QueueCore& aCore) noexcept {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(aCore.mutex);
        aCore.alive = false;
        aCore.pump = nullptr;
        dropped.swap(aCore.tasks);
    }
    try {
        dropped.clear();
    } catch (...) {
        // A task's destructor that throws must not end the thread's shutdown.
    }
}

}  // namespace detail

using detail::CoreOf;

bool PostTask(const QueueRef& aQueue, std::function<void()> aTask) {
    if (!aQueue || !aTask) {
        return false;
    }
    detail::QueueCore& core = CoreOf(*aQueue);
    {
        std::lock_guard lock(core.mutex);
        if (!core.alive) {
            return false;
        }
        core.tasks.push_back(std::move(aTask));
        // Under the lock, so an uninstalled pump is never called.
        if (core.pump != nullptr) {
            core.pump->Wake();
        }
    }
    detail::SignalOwner(*aQueue);
    return true;
}

void Wake(const QueueRef& aQueue) noexcept {
    if (!aQueue) {
        return;
    }
    detail::QueueCore& core = CoreOf(*aQueue);
    {
        std::lock_guard lock(core.mutex);
        core.woken = true;
        if (core.pump != nullptr) {
            core.pump->Wake();
        }
    }
    detail::SignalOwner(*aQueue);
}

std::size_t ProcessPendingMessages() {
    QueueRef queue = CurrentQueue();
    detail::QueueCore& core = CoreOf(*queue);
    std::size_t budget = 0;
    {
        std::lock_guard lock(core.mutex);
        budget = core.tasks.size();
    }
    // Only what was waiting on entry: a task that posts again runs on the next call.
    std::size_t done = 0;
    for (; done < budget; ++done) {
        std::function<void()> task;
        {
            std::lock_guard lock(core.mutex);
            if (core.tasks.empty()) {
                break;
            }
            task = std::move(core.tasks.front());
            core.tasks.pop_front();
        }
        detail::RunTask(task);
    }
    return done;
}

void InstallMessagePump(MessagePump* aPump) {
    QueueRef queue = CurrentQueue();
    detail::QueueCore& core = CoreOf(*queue);
    std::lock_guard lock(core.mutex);
    core.pump = aPump;
}

}  // namespace zev::platform
