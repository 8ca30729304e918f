// Tasks wait in the queue's own list and an event wakes the owner, so a task posted before the
// thread has a Win32 message queue, or while a modal loop runs, is never lost. The owner waits
// for that event and for its window messages at once (MsgWaitForMultipleObjectsEx) and
// dispatches both.
//
// The queue ends with its thread through a fiber-local slot's callback, which the system calls
// as the thread ends. Thread-local objects with destructors are not used: with this tool
// chain's thread-local storage their destructors may run on storage already freed.
#include "platform/message_queue.h"

#include <windows.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "platform/application.h"
#include "platform/system_error.h"
#include "platform/vcl.h"
#include "platform/win32/handle.h"

namespace zev::platform {

class ThreadQueue {
public:
    ThreadQueue() : signal(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
        if (!signal) {
            throw Exception("Cannot create the thread's message queue: " +
                            SystemErrorText(static_cast<std::int32_t>(::GetLastError())));
        }
    }

    void Signal() const noexcept { ::SetEvent(signal.get()); }

    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool woken = false;
    bool alive = true;
    MessagePump* pump = nullptr;
    const win32::UniqueHandle signal;  // auto-reset: a task or a wake-up has come
};

namespace {

// Called by the system for each thread that set the slot, as the thread ends (and when the
// slot is freed, which never happens): later posts are refused, pending tasks are dropped.
void NTAPI EndQueue(void* aData) noexcept {
    auto* ref = static_cast<QueueRef*>(aData);
    if (ref == nullptr) {
        return;
    }
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock((*ref)->mutex);
        (*ref)->alive = false;
        (*ref)->pump = nullptr;
        dropped.swap((*ref)->tasks);
    }
    try {
        dropped.clear();
    } catch (...) {
        // A task's destructor that throws must not end the thread's shutdown.
    }
    delete ref;
}

DWORD QueueSlot() {
    static const DWORD slot = ::FlsAlloc(&EndQueue);
    return slot;
}

QueueRef* SlotValue() noexcept {
    const DWORD slot = QueueSlot();
    return slot == FLS_OUT_OF_INDEXES ? nullptr : static_cast<QueueRef*>(::FlsGetValue(slot));
}

void RunTask(std::function<void()>& aTask) {
    try {
        aTask();
    } catch (...) {
        HandleException(std::current_exception());
    }
}

// Milliseconds until deadline, rounded up so a wait never ends early, and below INFINITE.
DWORD WaitMillis(Clock::time_point aDeadline) {
    const auto left = aDeadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<DWORD>(std::min<decltype(millis)>(millis, 60 * 60 * 1000));
}

// Dispatches one window message that is waiting; false when there is none.
bool DispatchWindowMessage() {
    MSG message{};
    if (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) == FALSE) {
        return false;
    }
    if (message.message == WM_QUIT) {
        // Meant for the thread's outermost loop: put it back for that loop to see.
        ::PostQuitMessage(static_cast<int>(message.wParam));
        return true;
    }
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
    return true;
}

}  // namespace

QueueRef CurrentQueue() {
    if (QueueRef* ref = SlotValue()) {
        return *ref;
    }
    auto queue = std::make_shared<ThreadQueue>();
    const DWORD slot = QueueSlot();
    if (slot != FLS_OUT_OF_INDEXES) {
        auto* ref = new QueueRef(queue);
        if (::FlsSetValue(slot, ref) == FALSE) {
            delete ref;
        }
    }
    return queue;
}

bool IsCurrent(const QueueRef& aQueue) noexcept {
    // By the queue itself, not the thread id, which the system may give to a later thread.
    const QueueRef* ref = SlotValue();
    return aQueue && ref != nullptr && *ref == aQueue;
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
    aQueue->Signal();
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
    aQueue->Signal();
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
        MessagePump* pump = queue->pump;
        lock.unlock();
        if (pump != nullptr) {
            if (Clock::now() >= aDeadline) {
                return WaitResult::TimedOut;
            }
            pump->ProcessEvents(aDeadline);
            lock.lock();
            if (!queue->tasks.empty() || queue->woken) {
                continue;
            }
            return Clock::now() >= aDeadline ? WaitResult::TimedOut : WaitResult::Dispatched;
        }
        if (DispatchWindowMessage()) {
            return WaitResult::Dispatched;
        }
        if (Clock::now() >= aDeadline) {
            return WaitResult::TimedOut;
        }
        const HANDLE signal = queue->signal.get();
        ::MsgWaitForMultipleObjectsEx(1, &signal, WaitMillis(aDeadline), QS_ALLINPUT,
                                      MWMO_INPUTAVAILABLE);
        lock.lock();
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
