// What zevbio writes: log lines on standard output, failures on standard error. Lines come
// from the main thread and from the service's thread; each is written whole and flushed at
// once, in the order the writers reached the lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

namespace zev {

class TzevBioOutput {
public:
    TzevBioOutput(std::FILE* aOut, std::FILE* aErr) : FOut(aOut), FErr(aErr) {}

    void Line(const std::string& aLine);

    // A failure: "zevbio: <aMessage> (code <aCode>)" on standard error; an empty message
    // becomes "Status 0x<aCode in hexadecimal>". aCode 0 is no status (a failure of the library
    // or the program itself rather than of the service, such as "Sensor not found!."): the line
    // then carries no code.
    void Error(const std::string& aMessage, std::int32_t aCode);
    // A failure that carries no code: "zevbio: <aMessage>".
    void Problem(const std::string& aMessage);

    // The result line of a recognition follows every event that led to it and comes just
    // before the close of the session the recognition ends; the close may arrive on the
    // service's thread before the main thread has the result. Call ExpectResult before the
    // recognition, Result once it returned ("" when it writes nothing), and SessionClosed for
    // the close line; Flush writes whatever is still held.
    void ExpectResult();
    void Result(const std::string& aLine);
    void SessionClosed(const std::string& aLine);
    void Flush();

private:
    void Write(std::FILE* aFile, const std::string& aLine);
    // Writes the result and the close line held so far, and expects no result any more.
    void FlushHeld();

    std::mutex FLock;
    std::FILE* FOut;
    std::FILE* FErr;
    bool FExpecting = false;
    bool FHaveResult = false;
    std::string FResult;
    std::optional<std::string> FHeldClose;
};

}  // namespace zev
