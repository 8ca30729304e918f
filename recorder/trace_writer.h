// The recorder's trace file and the thread that writes it. Calls hand their lines over and
// wait for room; completions, on the service's thread, never wait: when the queue is full
// their lines are counted and a "lost N" line is written in their place.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace zev::trace {

class TraceWriter {
public:
    // Lines the queue holds at most.
    static constexpr std::size_t kCapacity = 4096;

    // Writes into aFile (owned), starting with the header and a note naming the program.
    TraceWriter(std::FILE* aFile, const std::string& aProgram);
    ~TraceWriter();  // Close
    TraceWriter(TraceWriter&&) = delete;
    TraceWriter& operator=(TraceWriter&&) = delete;
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;

    // A call's line: waits while the queue is full.
    void Put(std::string aLine);
    // A completion's line: never waits; false (and counted as lost) when the queue is full.
    bool TryPut(std::string aLine);

    // Waits until every line handed over so far is in the file (tests, benchmarks).
    void Flush();

    [[nodiscard]] std::uint64_t Lost() const;

    // Writes what is queued and the end line, and closes the file; lines handed over later
    // are dropped.
    void Close();

private:
    void Run();

    std::FILE* file_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable room_;
    std::deque<std::string> queue_;
    std::uint64_t lost_ = 0;
    std::uint64_t lostTotal_ = 0;
    std::uint64_t put_ = 0;
    std::uint64_t written_ = 0;
    bool stop_ = false;
    bool closed_ = false;
    std::thread thread_;
};

}  // namespace zev::trace
