#include "simulator/sim_delivery.h"

#include <utility>

namespace zev::sim {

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
    {
        std::lock_guard lock(mutex_);
        if (closed_ || stopping_) {
            return false;
        }
        tasks_.push_back(std::move(task));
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
        cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (stopping_) {
            break;
        }
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        const bool last = closed_ && tasks_.empty();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        ++done_;
        cv_.notify_all();
        if (last) {
            break;
        }
    }
    finished_ = true;
    // Tasks dropped here own completion blocks; the memory registry releases them at unload.
    tasks_.clear();
    cv_.notify_all();
}

}  // namespace zev::sim
