// The recorder's trace file. Every line (a call's, a completion's, a note) is appended to a
// bounded buffer that a thread of the writer empties, so that neither the program's thread nor
// the service's ever waits on the file; when the buffer is full a line is counted and a
// "lost N" line is written in its place. Each batch ends with an "end" line, written over by
// the next batch, so that only a process that died while writing leaves a trace without one
// (cut short); a crash leaves whole lines.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace zev::trace {

class TraceWriter {
public:
    // Bytes of lines the buffer holds at most (a single longer line still goes).
    static constexpr std::size_t kCapacity = std::size_t{4} * 1024 * 1024;

    // Writes into aFile (owned), starting with the header and a note naming the program.
    TraceWriter(std::FILE* aFile, const std::string& aProgram);
    ~TraceWriter();  // Close
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;
    TraceWriter(TraceWriter&&) = delete;
    TraceWriter& operator=(TraceWriter&&) = delete;

    // Never waits while the thread runs; false (counted as lost) when the buffer is full.
    // Once the thread has stopped, the line is written at once.
    bool Put(std::string_view aLine);

    // The end of the process: stops the thread and writes what is buffered; later lines are
    // written by the thread that puts them.
    void Stop();
    // The same where the thread is gone already, perhaps killed holding a lock (Windows, at
    // the end of the process): nothing waits; if a lock is held, later lines are dropped.
    // Nothing but Put may follow.
    void StopAbandoned();

    [[nodiscard]] std::uint64_t Lost() const;

    // Stops the thread, writes what is buffered and closes the file; later lines are dropped.
    void Close();

private:
    enum class Mode : std::uint8_t { Queued, Direct, Dropped };

    void Run();
    // Once the thread has stopped: written at once, or dropped.
    bool PutDirect(std::string_view aLine);
    // Under mutex_: the buffered lines (and the lost count as a line) move to spare_.
    void TakeBuffered();
    // Under fileMutex_: the lines, then the end line that the next lines write over.
    void Write(std::string_view aLines);

    std::FILE* file_;
    std::mutex fileMutex_;
    long end_ = 0;  // where the end line starts
    bool closed_ = false;
    // The lines being written; swapped with buffer_, so that no line's memory is freed by
    // another thread than the one that made it, and no buffer is made again.
    std::string spare_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::string buffer_;
    std::uint64_t lost_ = 0;
    std::uint64_t lostTotal_ = 0;
    bool stop_ = false;
    std::atomic<Mode> mode_{Mode::Queued};
    std::thread thread_;
};

}  // namespace zev::trace
