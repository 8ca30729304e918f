// Tasks wait in the queue's own list and an event wakes the owner, so a task posted before the
// thread has a Win32 message queue, or while a modal loop runs, is never lost. The owner waits
// for that event and for its window messages at once (MsgWaitForMultipleObjectsEx) and
// dispatches both.
//
// The queue ends with its thread through a fiber-local slot's callback, which the system calls
// as the thread ends. Thread-local objects with destructors are not used: with this tool
// chain's thread-local storage their destructors may run on storage already freed.
#include <zevBiometrics/platform/message_queue.h>

#include <windows.h>

#include <algorithm>
#include <mutex>

#include <zevBiometrics/platform/message_queue_core.h>
#include <zevBiometrics/platform/system_error.h>
#include <zevBiometrics/platform/vcl.h>
#include <zevBiometrics/platform/win32/handle.h>

namespace zev::platform {

class ThreadQueue : public detail::QueueCore {
public:
    ThreadQueue() : signal(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
        if (!signal) {
            throw Exception("Cannot create the thread's message queue: " +
                            SystemErrorText(static_cast<std::int32_t>(::GetLastError())));
        }
    }

    const win32::UniqueHandle signal;  // auto-reset: a task or a wake-up has come
};

namespace detail {

QueueCore& CoreOf(ThreadQueue& aQueue) noexcept {
    return aQueue;
}

void SignalOwner(ThreadQueue& aQueue) noexcept {
    ::SetEvent(aQueue.signal.get());
}

}  // namespace detail

namespace {

// Called by the system for each thread that set the slot, as the thread ends (and when the
// slot is freed, which never happens): later posts are refused, pending tasks are dropped.
void NTAPI EndThreadQueue(void* aData) noexcept {
    auto* ref = static_cast<QueueRef*>(aData);
    if (ref == nullptr) {
        return;
    }
    detail::EndQueue(**ref);
    delete ref;
}

DWORD QueueSlot() {
    static const DWORD slot = ::FlsAlloc(&EndThreadQueue);
    return slot;
}

QueueRef* SlotValue() noexcept {
    const DWORD slot = QueueSlot();
    return slot == FLS_OUT_OF_INDEXES ? nullptr : static_cast<QueueRef*>(::FlsGetValue(slot));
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

WaitResult ProcessNextMessage(Clock::time_point aDeadline) {
    QueueRef queue = CurrentQueue();
    std::unique_lock lock(queue->mutex);
    for (;;) {
        if (const auto taken = detail::TakeNext(*queue, lock)) {
            return *taken;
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

}  // namespace zev::platform
