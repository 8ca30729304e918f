/*
 * Runs queued tasks and completion callbacks one at a time, in the order posted, on a thread of
 * its own. Post and PostCompletion feed a growing ring that Run empties, with one mutex guarding
 * ring, counters and flags. An item posted as last closes the queue, and the thread ends after
 * running it.
 */
#include "simulator/sim_delivery.h"

#include <utility>

namespace zev::sim {

// Run uses the mutex, ring and flags as soon as the thread starts, so they must be constructed
// before thread_.
Deliverer::Deliverer() : thread_([this] { Run(); }) {}

Deliverer::~Deliverer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_
                .detach();  // the last owner let go inside a completion; the thread ends by itself
        } else {
            thread_.join();
        }
    }
}

bool Deliverer::Post(std::function<void()> task, bool last) {
    Item item;
    item.task = std::move(task);
    return Queue(std::move(item), last);
}

bool Deliverer::PostCompletion(PWINBIO_ASYNC_COMPLETION_CALLBACK aRoutine,
                               PWINBIO_ASYNC_RESULT aResult, const Backlog& aBacklog) {
    // Counted before queueing, because the delivery thread may run the item and subtract before
    // Queue returns.
    if (aBacklog) {
        aBacklog->fetch_add(1);
    }
    Item item;
    item.routine = aRoutine;
    item.result = aResult;
    item.backlog = aBacklog;
    if (Queue(std::move(item), false)) {
        return true;
    }
    if (aBacklog) {
        aBacklog->fetch_sub(1);
    }
    return false;
}

bool Deliverer::Queue(Item&& item, bool last) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || stopping_) {
            return false;
        }
        // Unwraps the ring oldest first: with four slots, all full, and head_ 3, slots 3, 0, 1, 2
        // move to 0 to 3.
        if (count_ == ring_.size()) {
            std::vector<Item> grown(ring_.size() * 2);
            for (std::size_t i = 0; i < count_; ++i) {
                grown[i] = std::move(ring_[(head_ + i) % ring_.size()]);
            }
            ring_.swap(grown);
            head_ = 0;
        }
        ring_[(head_ + count_) % ring_.size()] = std::move(item);
        ++count_;
        ++posted_;
        closed_ = last;
    }
    cv_.notify_all();
    return true;
}

bool Deliverer::Drain() {
    if (OnDeliveryThread()) {
        return false;
    }
    std::unique_lock lock(mutex_);
    // Items posted after this point are not waited for.
    const std::uint64_t target = posted_;
    cv_.wait(lock, [&] { return done_ >= target || stopping_ || finished_; });
    return true;
}

bool Deliverer::OnDeliveryThread() const noexcept {
    return thread_.get_id() == std::this_thread::get_id();
}

bool Deliverer::Finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

void Deliverer::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return stopping_ || count_ > 0; });
        if (stopping_) {
            break;
        }
        Item item = std::move(ring_[head_]);
        head_ = (head_ + 1) % ring_.size();
        --count_;
        const bool last = closed_ && count_ == 0;
        // Unlocked so that the callback can post further items without deadlock.
        lock.unlock();
        if (item.routine != nullptr) {
            item.routine(item.result);
            if (item.backlog) {
                item.backlog->fetch_sub(1);
            }
        } else if (item.task) {
            item.task();
        }
        // Releases what the task captured before done_ counts it, and outside the lock.
        item = Item();
        lock.lock();
        ++done_;
        cv_.notify_all();
        if (last) {
            break;
        }
    }
    finished_ = true;
    // Items dropped here own completion blocks; the memory registry releases them at unload.
    ring_.clear();
    count_ = 0;
    cv_.notify_all();
}

}  // namespace zev::sim
