// The recorder's trace file. A call writes its own line before it returns, so that what the
// program did is on disk whatever happens next; completions, on the service's thread, never
// wait: they go to a bounded queue that a thread of the writer empties, and when it is full
// their lines are counted and a "lost N" line is written in their place. The file always
// ends with an "end" line, written over by the next lines, so that only a process that died
// while writing leaves a trace without one (cut short).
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
    // Lines the completions' queue holds at most.
    static constexpr std::size_t kCapacity = 4096;

    // Writes into aFile (owned), starting with the header and a note naming the program.
    TraceWriter(std::FILE* aFile, const std::string& aProgram);
    ~TraceWriter();  // Close
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;
    TraceWriter(TraceWriter&&) = delete;
    TraceWriter& operator=(TraceWriter&&) = delete;

    // A call's line (or a note): written at once.
    void Put(const std::string& aLine);
    // A completion's line: never waits; false (and counted as lost) when the queue is full.
    bool TryPut(std::string aLine);

    // Writes what the queue holds on the calling thread (the end of the process, when the
    // writer's thread may be gone), and waits for a batch the thread is writing.
    void WriteQueued();

    [[nodiscard]] std::uint64_t Lost() const;

    // Stops the thread, writes what is queued and closes the file; later lines are dropped.
    void Close();

private:
    void Run();
    // Under fileMutex_: the lines, then the end line that the next lines write over.
    void Write(const std::string& aLines);

    std::FILE* file_;
    std::mutex fileMutex_;
    long end_ = 0;  // where the end line starts
    bool closed_ = false;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::uint64_t lost_ = 0;
    std::uint64_t lostTotal_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace zev::trace
