// The thread that delivers one session's completions, in the order they were posted and
// never on the thread of the caller who started the operation.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>

namespace zev::sim {

class Deliverer {
public:
    // Counts a monitor's completions that are queued or running.
    using Backlog = std::shared_ptr<std::atomic<std::size_t>>;

    Deliverer();
    // Stops after the task that is running, drops what is still queued and joins.
    ~Deliverer();
    Deliverer(const Deliverer&) = delete;
    Deliverer& operator=(const Deliverer&) = delete;

    // Queues a task. After a task posted with last set, the thread ends and later tasks
    // are dropped. Returns false when the task was dropped.
    bool Post(std::function<void()> task, bool last = false);
    // Queues aResult for aRoutine, without allocating once the queue has grown to the stream's
    // pace; aBacklog (if any) is counted up now and down once the routine has returned, or at
    // once when the completion is dropped (false).
    bool PostCompletion(PWINBIO_ASYNC_COMPLETION_CALLBACK aRoutine, PWINBIO_ASYNC_RESULT aResult,
                        const Backlog& aBacklog);

    // Blocks until every task posted before the call has run. False (at once) when
    // called on the delivery thread itself, which would wait for itself.
    bool Drain();

    [[nodiscard]] bool OnDeliveryThread() const noexcept;
    // The last task has run and the thread is about to end or has ended.
    [[nodiscard]] bool Finished() const;

private:
    // A task, or a completion for a routine.
    struct Item {
        std::function<void()> task;
        PWINBIO_ASYNC_COMPLETION_CALLBACK routine = nullptr;
        PWINBIO_ASYNC_RESULT result = nullptr;
        Backlog backlog;
    };

    // Under mutex_: adds to the ring of queued items, growing it when it is full.
    bool Queue(Item&& item, bool last);
    void Run();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    // The queue as a ring that keeps its room: no allocation per item.
    std::vector<Item> ring_ = std::vector<Item>(16);
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::uint64_t posted_ = 0;
    std::uint64_t done_ = 0;
    bool closed_ = false;    // a last task was posted
    bool stopping_ = false;  // the destructor runs
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace zev::sim
