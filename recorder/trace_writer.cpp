#include "recorder/trace_writer.h"

#include <utility>

#include "recorder/trace_format.h"

namespace zev::trace {

TraceWriter::TraceWriter(std::FILE* aFile, const std::string& aProgram) : file_(aFile) {
    const std::string head = Header() + "note program " + Escape(aProgram) + "\n";
    std::fwrite(head.data(), 1, head.size(), file_);
    std::fflush(file_);
    thread_ = std::thread([this] { Run(); });
}

TraceWriter::~TraceWriter() {
    Close();
}

void TraceWriter::Close() {
    {
        const std::lock_guard lock(mutex_);
        if (stop_) {
            return;
        }
        stop_ = true;
    }
    wake_.notify_all();
    room_.notify_all();
    thread_.join();
    const std::lock_guard lock(mutex_);
    std::fputs("end\n", file_);
    std::fclose(file_);
    closed_ = true;
}

void TraceWriter::Put(std::string aLine) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < kCapacity || stop_; });
    if (stop_) {
        return;
    }
    queue_.push_back(std::move(aLine));
    ++put_;
    lock.unlock();
    wake_.notify_one();
}

bool TraceWriter::TryPut(std::string aLine) {
    std::unique_lock lock(mutex_);
    if (stop_) {
        return false;
    }
    if (queue_.size() >= kCapacity) {
        ++lost_;
        ++lostTotal_;
        return false;
    }
    queue_.push_back(std::move(aLine));
    ++put_;
    lock.unlock();
    wake_.notify_one();
    return true;
}

void TraceWriter::Flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = put_;
    room_.wait(lock, [&] { return written_ >= target || closed_; });
}

std::uint64_t TraceWriter::Lost() const {
    const std::lock_guard lock(mutex_);
    return lostTotal_;
}

void TraceWriter::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return !queue_.empty() || lost_ != 0 || stop_; });
        if (queue_.empty() && lost_ == 0) {
            return;  // stopping, everything written
        }
        std::deque<std::string> batch;
        batch.swap(queue_);
        const std::uint64_t lost = std::exchange(lost_, 0);
        lock.unlock();
        room_.notify_all();
        for (const std::string& line : batch) {
            std::fwrite(line.data(), 1, line.size(), file_);
        }
        if (lost != 0) {
            const std::string line = "lost " + std::to_string(lost) + "\n";
            std::fwrite(line.data(), 1, line.size(), file_);
        }
        // Each batch reaches the file, so that a crash later leaves whole lines behind.
        std::fflush(file_);
        lock.lock();
        written_ += batch.size();
        room_.notify_all();
    }
}

}  // namespace zev::trace
