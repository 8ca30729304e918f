// What the Win32 queue adds to the portable contract: window messages are waited for and
// dispatched beside the tasks, and nothing posted before the thread has a system message queue
// is lost.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <zevBiometrics/platform/message_queue.h>

using namespace std::chrono_literals;
using zev::platform::Clock;
using zev::platform::WaitResult;
namespace zp = zev::platform;

namespace {

// Limits waits that should end early; a passing test does not spend it.
constexpr auto kGenerous = 10s;
// WM_APP starts the range left to applications, so no system message has this number.
constexpr UINT kTestMessage = WM_APP + 7;

// A message-only window that counts what it receives.
class CountingWindow {
public:
    CountingWindow() {
        // From the second window on, the class is already registered in this process.
        // RegisterClassExW then fails, its result is not looked at, and the window is made from
        // the first registration.
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = &Procedure;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = kClassName;
        ::RegisterClassExW(&windowClass);
        // A parent of HWND_MESSAGE makes the window invisible and keeps broadcasts from it.
        FWindow = ::CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    windowClass.hInstance, nullptr);
        ::SetWindowLongPtrW(FWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~CountingWindow() { ::DestroyWindow(FWindow); }
    // The window stores this object's address and the destructor destroys the window, so a copy
    // would leave the count with the wrong object and destroy the window twice.
    CountingWindow(const CountingWindow&) = delete;
    CountingWindow& operator=(const CountingWindow&) = delete;

    [[nodiscard]] HWND Get() const { return FWindow; }
    int received = 0;

private:
    static LRESULT CALLBACK Procedure(HWND aWindow, UINT aMessage, WPARAM aW, LPARAM aL) {
        auto* self = reinterpret_cast<CountingWindow*>(::GetWindowLongPtrW(aWindow, GWLP_USERDATA));
        // The pointer is still null for messages sent during CreateWindowExW, because the
        // constructor stores it only afterwards. Those have to reach DefWindowProcW, or the
        // creation would fail.
        if (self != nullptr && aMessage == kTestMessage) {
            ++self->received;
            return 0;
        }
        return ::DefWindowProcW(aWindow, aMessage, aW, aL);
    }
    static constexpr const wchar_t* kClassName = L"zevQueueTestWindow";
    HWND FWindow = nullptr;
};

TEST(MessageQueueWin32, AWindowMessageFromAnotherThreadIsDispatchedByTheWait) {
    CountingWindow window;
    ASSERT_NE(window.Get(), nullptr);
    // PostMessageW puts the message in the queue of the thread that made the window, which is the
    // test's thread, whichever thread posts it.
    std::thread poster([&] { ::PostMessageW(window.Get(), kTestMessage, 0, 0); });
    poster.join();
    EXPECT_EQ(zp::ProcessNextMessage(Clock::now() + kGenerous), WaitResult::Dispatched);
    EXPECT_EQ(window.received, 1);
    EXPECT_EQ(zp::ProcessNextMessage(Clock::now() + 20ms), WaitResult::TimedOut);
}

TEST(MessageQueueWin32, AWaitThatGetsOnlyWindowMessagesStillEndsAtItsDeadline) {
    CountingWindow window;
    ::PostMessageW(window.Get(), kTestMessage, 0, 0);
    // One fixed deadline for all rounds: dispatching a message must not extend the wait.
    const auto deadline = Clock::now() + 50ms;
    int dispatched = 0;
    WaitResult result = WaitResult::Dispatched;
    while ((result = zp::ProcessNextMessage(deadline)) == WaitResult::Dispatched) {
        ++dispatched;
        // Ends the test if the wait keeps reporting Dispatched without end.
        ASSERT_LT(dispatched, 1000);
    }
    EXPECT_EQ(result, WaitResult::TimedOut);
    EXPECT_GE(Clock::now(), deadline);
    EXPECT_EQ(window.received, 1);
}

TEST(MessageQueueWin32, ATaskPostedBeforeTheThreadHasASystemQueueIsKept) {
    // Two handovers fix the order: made brings the owner's queue here, and posted holds the owner
    // back until the task has been posted, so the post comes before its first wait for messages.
    std::promise<zp::QueueRef> made;
    std::promise<void> posted;
    std::future<void> postedSeen = posted.get_future();
    std::atomic<bool> ran{false};
    WaitResult result = WaitResult::TimedOut;
    std::thread owner([&] {
        // No window function has run on this thread yet: it has no system message queue.
        made.set_value(zp::CurrentQueue());
        // Waits on a future, since a call that looks for messages would already create the system
        // queue this test has to do without.
        if (postedSeen.wait_for(kGenerous) == std::future_status::ready) {
            result = zp::ProcessNextMessage(Clock::now() + kGenerous);
        }
    });
    std::future<zp::QueueRef> queue = made.get_future();
    const bool ready = queue.wait_for(kGenerous) == std::future_status::ready;
    EXPECT_TRUE(ready);
    if (ready) {
        EXPECT_TRUE(zp::PostTask(queue.get(), [&] { ran = true; }));
    }
    // Set even when the queue never came, so that the owner is released and the join can end.
    // After the join, result can be read without a lock.
    posted.set_value();
    owner.join();
    EXPECT_EQ(result, WaitResult::Dispatched);
    EXPECT_TRUE(ran);
}

TEST(MessageQueueWin32, AWakeEndsAWaitOnAThreadWithWindows) {
    CountingWindow window;
    auto queue = zp::CurrentQueue();
    std::thread waker([queue] { zp::Wake(queue); });
    EXPECT_EQ(zp::ProcessNextMessage(Clock::now() + kGenerous), WaitResult::Woken);
    waker.join();
    // The wake ended the wait without reaching the window's procedure as a test message.
    EXPECT_EQ(window.received, 0);
}

TEST(MessageQueueWin32, AQuitMessageIsLeftForTheOutermostLoop) {
    ::PostQuitMessage(3);
    // The wait reports the quit message as dispatched yet leaves it to be found again, so that a
    // nested loop ends and the outer one still learns of it.
    EXPECT_EQ(zp::ProcessNextMessage(Clock::now() + kGenerous), WaitResult::Dispatched);
    MSG message{};
    // PM_REMOVE takes the message out here; left behind, it would reach the next test on this
    // thread. Its wParam carries the exit code given to PostQuitMessage, 3.
    ASSERT_NE(::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE), FALSE);
    EXPECT_EQ(message.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(message.wParam, 3u);
}

TEST(MessageQueueWin32, ManyThreadsEndingLeaveTheirQueuesRefusingPosts) {
    // Windows may give an ended thread's id to a new one, so repeated rounds also check that an
    // old reference is not taken for a living thread.
    for (int round = 0; round < 20; ++round) {
        zp::QueueRef other;
        std::thread t([&] {
            other = zp::CurrentQueue();
            zp::PostTask(other, [] {});  // left pending: dropped as the thread ends
        });
        t.join();
        EXPECT_FALSE(zp::PostTask(other, [] {})) << round;
        EXPECT_FALSE(zp::IsCurrent(other)) << round;
    }
}

}  // namespace
