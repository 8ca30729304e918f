#include "recorder/trace_writer.h"

#include <utility>

#include "recorder/trace_format.h"

namespace zev::trace {

namespace {

constexpr char kEnd[] = "end\n";

}  // namespace

TraceWriter::TraceWriter(std::FILE* aFile, const std::string& aProgram) : file_(aFile) {
    Write(Header() + "note program " + Escape(aProgram) + "\n");
    thread_ = std::thread([this] { Run(); });
}

TraceWriter::~TraceWriter() {
    Close();
}

void TraceWriter::Write(const std::string& aLines) {
    if (closed_) {
        return;
    }
    std::fseek(file_, end_, SEEK_SET);
    std::fwrite(aLines.data(), 1, aLines.size(), file_);
    std::fwrite(kEnd, 1, sizeof kEnd - 1, file_);
    std::fflush(file_);
    end_ += static_cast<long>(aLines.size());
}

void TraceWriter::Put(const std::string& aLine) {
    const std::lock_guard lock(fileMutex_);
    Write(aLine);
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
    lock.unlock();
    wake_.notify_one();
    return true;
}

void TraceWriter::WriteQueued() {
    // The file's lock first: a batch the thread has taken is written before this returns.
    const std::lock_guard fileLock(fileMutex_);
    std::deque<std::string> batch;
    std::uint64_t lost = 0;
    {
        const std::lock_guard lock(mutex_);
        batch.swap(queue_);
        lost = std::exchange(lost_, 0);
    }
    std::string lines;
    for (const std::string& line : batch) {
        lines += line;
    }
    if (lost != 0) {
        lines += "lost " + std::to_string(lost) + "\n";
    }
    if (!lines.empty()) {
        Write(lines);
    }
}

std::uint64_t TraceWriter::Lost() const {
    const std::lock_guard lock(mutex_);
    return lostTotal_;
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
    thread_.join();
    WriteQueued();
    const std::lock_guard lock(fileMutex_);
    std::fclose(file_);
    closed_ = true;
}

void TraceWriter::Run() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return !queue_.empty() || lost_ != 0 || stop_; });
            if (stop_) {
                return;  // Close writes the rest
            }
        }
        WriteQueued();
    }
}

}  // namespace zev::trace
