#include "recorder/trace_writer.h"

#include <chrono>
#include <utility>

#include "recorder/trace_format.h"

namespace zev::trace {

namespace {

constexpr std::string_view kEnd = "end\n";
// How long the thread gathers lines before it writes them: what a crash can cost at most.
constexpr auto kGather = std::chrono::milliseconds(10);

}  // namespace

TraceWriter::TraceWriter(std::FILE* aFile, const std::string& aProgram) : file_(aFile) {
    Write(Header() + "note program " + Escape(aProgram) + "\n");
    thread_ = std::thread([this] { Run(); });
}

TraceWriter::~TraceWriter() {
    Close();
}

void TraceWriter::Write(std::string_view aLines) {
    if (closed_ || aLines.empty()) {
        return;
    }
    // The lines go first: a crash between the two leaves whole lines, cut short.
    std::fseek(file_, end_, SEEK_SET);
    std::fwrite(aLines.data(), 1, aLines.size(), file_);
    std::fwrite(kEnd.data(), 1, kEnd.size(), file_);
    std::fflush(file_);
    end_ += static_cast<long>(aLines.size());
}

bool TraceWriter::PutDirect(std::string_view aLine) {
    if (mode_ == Mode::Dropped) {
        return false;  // without a lock: a dead thread may hold one
    }
    const std::lock_guard fileLock(fileMutex_);
    Write(aLine);
    return true;
}

bool TraceWriter::Put(std::string_view aLine) {
    if (mode_ != Mode::Queued) {
        return PutDirect(aLine);
    }
    std::unique_lock lock(mutex_);
    if (mode_ != Mode::Queued) {
        lock.unlock();
        return PutDirect(aLine);
    }
    if (!buffer_.empty() && buffer_.size() + aLine.size() > kCapacity) {
        ++lost_;
        ++lostTotal_;
        return false;
    }
    const bool wasEmpty = buffer_.empty();
    if (lost_ != 0) {
        // Where the lost lines were, to keep the order.
        buffer_ += "lost " + std::to_string(std::exchange(lost_, 0)) + "\n";
    }
    buffer_ += aLine;
    // Else the thread is awake already, gathering a batch.
    if (wasEmpty || buffer_.size() > kCapacity / 2) {
        lock.unlock();
        wake_.notify_one();
    }
    return true;
}

void TraceWriter::TakeBuffered() {
    spare_.clear();
    spare_.swap(buffer_);
    if (lost_ != 0) {
        spare_ += "lost " + std::to_string(std::exchange(lost_, 0)) + "\n";
    }
}

void TraceWriter::Stop() {
    if (mode_ != Mode::Queued) {
        return;  // stopped already, or abandoned: its locks may be held for good
    }
    {
        const std::lock_guard lock(mutex_);
        if (stop_) {
            return;
        }
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // Both locks while the mode changes: a line put meanwhile is buffered and written here,
    // or written after these.
    const std::lock_guard fileLock(fileMutex_);
    {
        const std::lock_guard lock(mutex_);
        TakeBuffered();
        mode_ = Mode::Direct;
    }
    Write(spare_);
}

void TraceWriter::StopAbandoned() {
    std::unique_lock fileLock(fileMutex_, std::try_to_lock);
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!fileLock.owns_lock() || !lock.owns_lock()) {
        mode_ = Mode::Dropped;
        return;
    }
    stop_ = true;
    TakeBuffered();
    mode_ = Mode::Direct;
    lock.unlock();
    Write(spare_);
}

std::uint64_t TraceWriter::Lost() const {
    const std::lock_guard lock(mutex_);
    return lostTotal_;
}

void TraceWriter::Close() {
    Stop();
    const std::lock_guard lock(fileMutex_);
    if (!closed_) {
        std::fclose(file_);
        closed_ = true;
    }
}

void TraceWriter::Run() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return !buffer_.empty() || lost_ != 0 || stop_; });
            // One write for the lines of a short while, not one for each: the thread wakes
            // once a batch, not once a line.
            wake_.wait_for(lock, kGather, [&] { return stop_ || buffer_.size() > kCapacity / 2; });
            if (stop_) {
                return;  // Stop writes the rest
            }
            TakeBuffered();
        }
        const std::lock_guard fileLock(fileMutex_);
        Write(spare_);
    }
}

}  // namespace zev::trace
