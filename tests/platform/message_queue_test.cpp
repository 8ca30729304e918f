/*
 * Checks the message queue that belongs to a thread. Tasks and wakes are sent to a queue from its
 * own or another thread; the owner takes them one at a time with ProcessNextMessage, which waits
 * up to a deadline and tells whether it dispatched, was woken or timed out, or in a batch with
 * ProcessPendingMessages, which returns how many it ran. The tests use the queue of the thread
 * they run on, so each has to take out what it put in, or the next would find it.
 */
#include <zevBiometrics/platform/message_queue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <zevBiometrics/platform/application.h>
#include <zevBiometrics/platform/vcl.h>

using namespace std::chrono_literals;
using zev::platform::Clock;
using zev::platform::WaitResult;
namespace zp = zev::platform;

namespace {

// An upper limit for waits that should end early. It costs no time when a test passes and leaves
// room for a slow machine.
constexpr auto kGenerous = 10s;

// Collects what the application's default handling shows.
class PresenterCapture {
public:
    PresenterCapture() {
        // The presenter keeps a pointer to this object, so the destructor has to take it out
        // before shown goes.
        zp::SetExceptionPresenter([this](const std::string& m) { shown.push_back(m); });
    }
    ~PresenterCapture() { zp::SetExceptionPresenter(nullptr); }
    std::vector<std::string> shown;
};

TEST(MessageQueue, TasksFromAnotherThreadRunOnTheOwnerInOrder) {
    auto queue = zp::CurrentQueue();
    const auto owner = std::this_thread::get_id();
    std::vector<int> order;
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i) {
            // The loop variable is captured by value because the task runs after the loop has
            // ended; owner and order outlive the tasks and are captured by reference.
            ASSERT_TRUE(zp::PostTask(queue, [&, i] {
                EXPECT_EQ(std::this_thread::get_id(), owner);
                order.push_back(i);
            }));
        }
    });
    // After the join all three tasks are waiting, so the three calls below take exactly one each.
    poster.join();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(zp::ProcessNextMessage(Clock::now() + kGenerous), WaitResult::Dispatched);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(MessageQueue, WakeEndsAWaitWithoutAMessage) {
    auto queue = zp::CurrentQueue();
    std::thread waker([queue] { zp::Wake(queue); });
    EXPECT_EQ(zp::ProcessNextMessage(Clock::now() + kGenerous), WaitResult::Woken);
    waker.join();
}

TEST(MessageQueue, AWakeBeforeTheWaitIsKeptOnce) {
    auto queue = zp::CurrentQueue();
    zp::Wake(queue);
    EXPECT_EQ(zp::ProcessNextMessage(Clock::now() + kGenerous), WaitResult::Woken);
    // The deadline has already come, so this only looks. TimedOut shows that the wait before used
    // up the wake.
    EXPECT_EQ(zp::ProcessNextMessage(Clock::now()), WaitResult::TimedOut);
}

TEST(MessageQueue, AWaitWithNothingToDoEndsAtItsDeadline) {
    EXPECT_EQ(zp::ProcessNextMessage(Clock::now() + 20ms), WaitResult::TimedOut);
    // A deadline in the past is an ordinary timeout.
    EXPECT_EQ(zp::ProcessNextMessage(Clock::now() - 1s), WaitResult::TimedOut);
}

TEST(MessageQueue, PostingToAnEndedThreadIsRefused) {
    // The reference outlives the thread it came from and can still be asked; posting to it returns
    // false.
    zp::QueueRef other;
    std::thread t([&] { other = zp::CurrentQueue(); });
    t.join();
    EXPECT_FALSE(zp::PostTask(other, [] {}));
    EXPECT_FALSE(zp::IsCurrent(other));
    EXPECT_TRUE(zp::IsCurrent(zp::CurrentQueue()));
}

TEST(MessageQueue, ExceptionsEndingATaskGoToTheApplicationAndTheAbortIsSilent) {
    PresenterCapture capture;
    auto queue = zp::CurrentQueue();
    zp::PostTask(queue, [] { throw zev::Exception("boom"); });
    zp::PostTask(queue, [] { zev::Abort(); });
    zp::PostTask(queue, [] { throw std::runtime_error("plain"); });
    // All three tasks count as run, although each ended by an exception. Only two messages are
    // shown, as the abort leaves none.
    EXPECT_EQ(zp::ProcessPendingMessages(), 3u);
    EXPECT_EQ(capture.shown, (std::vector<std::string>{"boom", "plain"}));
}

TEST(MessageQueue, PendingMessagesRunOnlyWhatWasWaiting) {
    auto queue = zp::CurrentQueue();
    int runs = 0;
    // The task posts itself by reference, so it has to live until its last run. The first run
    // makes runs 1 and posts again, the second makes it 2 and stops: the three batches below
    // therefore run 1, 1 and 0 tasks.
    std::function<void()> again = [&] {
        if (++runs < 2) {
            zp::PostTask(queue, again);
        }
    };
    zp::PostTask(queue, again);
    EXPECT_EQ(zp::ProcessPendingMessages(), 1u);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(zp::ProcessPendingMessages(), 1u);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(zp::ProcessPendingMessages(), 0u);
}

TEST(MessageQueue, ANestedLoopInsideATaskDispatchesLaterMessages) {
    auto queue = zp::CurrentQueue();
    bool inner = false;
    zp::PostTask(queue, [&] {
        zp::PostTask(queue, [&] { inner = true; });
        EXPECT_EQ(zp::ProcessNextMessage(Clock::now() + kGenerous), WaitResult::Dispatched);
    });
    // This runs the outer task, which in turn dispatches the inner one, so a single call here has
    // run both.
    EXPECT_EQ(zp::ProcessNextMessage(Clock::now() + kGenerous), WaitResult::Dispatched);
    EXPECT_TRUE(inner);
}

// A toolkit pump that records its calls; ProcessEvents blocks until woken or the deadline.
class FakePump : public zp::MessagePump {
public:
    void ProcessEvents(Clock::time_point deadline) override {
        ++processCalls;
        std::unique_lock lock(mutex);
        // Comparing counters keeps a wake that came before the wait. Two early wakes give wakes 2
        // and consumed 0: the wait ends at once, consumed becomes 2, and the next wait blocks
        // again.
        cv.wait_until(lock, deadline, [&] { return wakes > consumed; });
        consumed = wakes;
    }
    void Wake() override {
        {
            // The count changes under the mutex so that it cannot slip in between the waiter's
            // test and its sleep, where the notification would be lost.
            std::lock_guard lock(mutex);
            ++wakes;
        }
        cv.notify_all();
    }
    std::atomic<int> processCalls{0};
    std::mutex mutex;
    std::condition_variable cv;
    int wakes = 0;
    int consumed = 0;
};

TEST(MessageQueue, AnInstalledPumpIsPumpedAndWokenByPostsFromOtherThreads) {
    FakePump pump;
    zp::InstallMessagePump(&pump);
    auto queue = zp::CurrentQueue();
    EXPECT_EQ(zp::ProcessNextMessage(Clock::now() + 10ms), WaitResult::TimedOut);
    EXPECT_GE(pump.processCalls.load(), 1);

    bool ran = false;
    std::thread poster([&] { zp::PostTask(queue, [&] { ran = true; }); });
    poster.join();
    // The post woke the toolkit; the waiting task is dispatched by the next wait.
    EXPECT_EQ(zp::ProcessNextMessage(Clock::now() + kGenerous), WaitResult::Dispatched);
    EXPECT_TRUE(ran);
    {
        // The lock is needed because wakes is a plain int that other threads may write through
        // Wake.
        std::lock_guard lock(pump.mutex);
        EXPECT_GE(pump.wakes, 1);
    }
    // The pump is a local object and was installed by address, so it is taken out before it is
    // destroyed.
    zp::InstallMessagePump(nullptr);
}

}  // namespace
