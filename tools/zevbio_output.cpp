#include "zevbio_output.h"

namespace zev {

void TzevBioOutput::Write(std::FILE* aFile, const std::string& aLine) {
    std::fwrite(aLine.data(), 1, aLine.size(), aFile);
    std::fputc('\n', aFile);
    std::fflush(aFile);
}

void TzevBioOutput::Line(const std::string& aLine) {
    std::lock_guard lock(FLock);
    Write(FOut, aLine);
}

void TzevBioOutput::Error(const std::string& aMessage, std::int32_t aCode) {
    // A status the library has no text for still says what it is.
    char status[32];
    std::snprintf(status, sizeof(status), "Status 0x%08X", static_cast<std::uint32_t>(aCode));
    std::string line = "zevbio: " + (aMessage.empty() ? std::string(status) : aMessage);
    if (aCode != 0) {
        line += " (code " + std::to_string(aCode) + ")";
    }
    std::lock_guard lock(FLock);
    Write(FErr, line);
}

void TzevBioOutput::Problem(const std::string& aMessage) {
    std::lock_guard lock(FLock);
    Write(FErr, "zevbio: " + aMessage);
}

void TzevBioOutput::ExpectResult() {
    std::lock_guard lock(FLock);
    FExpecting = true;
    FHaveResult = false;
    FResult.clear();
    FHeldClose.reset();
}

void TzevBioOutput::Result(const std::string& aLine) {
    std::lock_guard lock(FLock);
    if (!FExpecting) {
        if (!aLine.empty()) {
            Write(FOut, aLine);
        }
        return;
    }
    FHaveResult = true;
    FResult = aLine;
    if (FHeldClose) {
        FlushHeld();
    }
}

void TzevBioOutput::SessionClosed(const std::string& aLine) {
    std::lock_guard lock(FLock);
    if (FExpecting && !FHaveResult) {
        FHeldClose = aLine;
        return;
    }
    FlushHeld();
    Write(FOut, aLine);
}

void TzevBioOutput::Flush() {
    std::lock_guard lock(FLock);
    FlushHeld();
}

void TzevBioOutput::FlushHeld() {
    if (!FExpecting) {
        return;
    }
    if (FHaveResult && !FResult.empty()) {
        Write(FOut, FResult);
    }
    if (FHeldClose) {
        Write(FOut, *FHeldClose);
    }
    FExpecting = false;
    FHaveResult = false;
    FResult.clear();
    FHeldClose.reset();
}

}  // namespace zev
