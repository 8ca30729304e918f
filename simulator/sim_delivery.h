// The thread that delivers one session's completions, in the order they were posted and
// never on the thread of the caller who started the operation.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zev::sim {

class Deliverer {
public:
    Deliverer();
    // Stops after the task that is running, drops what is still queued and joins.
    ~Deliverer();
    Deliverer(const Deliverer&) = delete;
    Deliverer& operator=(const Deliverer&) = delete;

    // Queues a task. After a task posted with last set, the thread ends and later tasks
    // are dropped. Returns false when the task was dropped.
    bool Post(std::function<void()> task, bool last = false);

    // Blocks until every task posted before the call has run. False (at once) when
    // called on the delivery thread itself, which would wait for itself.
    bool Drain();

    [[nodiscard]] bool OnDeliveryThread() const noexcept;
    // The last task has run and the thread is about to end or has ended.
    [[nodiscard]] bool Finished() const;

private:
    void Run();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::uint64_t posted_ = 0;
    std::uint64_t done_ = 0;
    bool closed_ = false;    // a last task was posted
    bool stopping_ = false;  // the destructor runs
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace zev::sim
