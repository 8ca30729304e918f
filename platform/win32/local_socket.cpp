// The client side of a control channel over a named pipe ("\\.\pipe\name"; a bare name is
// taken below "\\.\pipe\"). The pipe is opened for identification only, so the server cannot
// act as this user. Every wait is overlapped and bounded by the deadline.
#include <zevBiometrics/platform/local_socket.h>

#include <windows.h>

#include <algorithm>
#include <string>

#include <zevBiometrics/platform/local_socket_core.h>
#include <zevBiometrics/platform/system_error.h>
#include <zevBiometrics/platform/vcl.h>
#include <zevBiometrics/platform/win32/handle.h>
#include <zevBiometrics/platform/win32/pipe_name.h>
#include <zevBiometrics/platform/win32/wide.h>

namespace zev::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string ErrorText(DWORD aError) {
    std::string text = SystemErrorText(static_cast<std::int32_t>(aError));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text.empty() ? "error " + std::to_string(aError) : text;
}

[[noreturn]] void Fail(const std::string& aMessage) {
    throw Exception(aMessage);
}

// Milliseconds left until deadline, rounded up so a wait never ends early; 0 once passed.
DWORD MillisLeft(SteadyClock::time_point aDeadline) {
    const auto left = aDeadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) {
        return 0;
    }
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<DWORD>(std::min<decltype(millis)>(millis, 60 * 60 * 1000));
}

// One overlapped transfer at a time on the pipe, each bounded by the deadline.
class Pipe {
public:
    Pipe(win32::UniqueFile aFile, std::string aPath)
        : FFile(std::move(aFile)),
          FEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          FPath(std::move(aPath)) {
        if (!FEvent) {
            Fail("Cannot wait for " + FPath + ": " + ErrorText(::GetLastError()));
        }
    }

    // The bytes moved, or the system's error in aError (ERROR_TIMEOUT when the deadline passed).
    DWORD Transfer(bool aWrite, void* aBuffer, DWORD aSize, SteadyClock::time_point aDeadline,
                   DWORD& aError) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = FEvent.get();
        ::ResetEvent(FEvent.get());
        const BOOL done = aWrite ? ::WriteFile(FFile.get(), aBuffer, aSize, nullptr, &overlapped)
                                 : ::ReadFile(FFile.get(), aBuffer, aSize, nullptr, &overlapped);
        aError = done != FALSE ? ERROR_SUCCESS : ::GetLastError();
        if (done == FALSE && aError != ERROR_IO_PENDING) {
            return 0;
        }
        bool timedOut = false;
        if (done == FALSE) {
            for (;;) {
                const DWORD wait = ::WaitForSingleObject(FEvent.get(), MillisLeft(aDeadline));
                if (wait == WAIT_OBJECT_0) {
                    break;
                }
                if (wait == WAIT_TIMEOUT && SteadyClock::now() < aDeadline) {
                    continue;
                }
                // The transfer must end before the buffer and the OVERLAPPED go.
                ::CancelIoEx(FFile.get(), &overlapped);
                timedOut = true;
                break;
            }
        }
        DWORD moved = 0;
        if (::GetOverlappedResult(FFile.get(), &overlapped, &moved, TRUE) == FALSE) {
            aError = ::GetLastError();
            if (aError == ERROR_OPERATION_ABORTED && timedOut) {
                aError = ERROR_TIMEOUT;
            }
            // A message-mode pipe says so when a message is longer than the buffer.
            return aError == ERROR_MORE_DATA ? moved : 0;
        }
        aError = ERROR_SUCCESS;
        return moved;
    }

private:
    win32::UniqueFile FFile;
    win32::UniqueHandle FEvent;
    std::string FPath;
};

win32::UniqueFile Connect(const std::wstring& aName, const std::string& aPath,
                          SteadyClock::time_point aDeadline, std::chrono::milliseconds aTimeout) {
    for (;;) {
        win32::UniqueFile file(::CreateFileW(
            aName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (file) {
            return file;
        }
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            Fail("Nothing listens at " + aPath + ": " + ErrorText(error));
        }
        if (error != ERROR_PIPE_BUSY) {
            Fail("Cannot connect to " + aPath + ": " + ErrorText(error));
        }
        // Every instance is taken: wait for one to come free, within the deadline.
        const DWORD left = MillisLeft(aDeadline);
        if (left == 0 ||
            (::WaitNamedPipeW(aName.c_str(), left) == FALSE &&
             ::GetLastError() != ERROR_FILE_NOT_FOUND && SteadyClock::now() >= aDeadline)) {
            Fail("No answer from " + aPath + " within " + std::to_string(aTimeout.count()) + " ms");
        }
    }
}

}  // namespace

std::string LocalSocketRequest(const std::string& aPath, const std::string& aLine,
                               std::chrono::milliseconds aTimeout) {
    if (aLine.find_first_of("\r\n") != std::string::npos) {
        Fail("A request to " + aPath + " must be a single line");
    }
    const std::wstring name = win32::PipeName(aPath);
    if (name.empty()) {
        Fail("Not a usable socket path: '" + aPath + "'");
    }
    const auto deadline = SteadyClock::now() + aTimeout;
    Pipe pipe(Connect(name, aPath, deadline, aTimeout), aPath);
    const auto noAnswer = [&] {
        Fail("No answer from " + aPath + " within " + std::to_string(aTimeout.count()) + " ms");
    };

    std::string request = aLine + "\n";
    std::size_t sent = 0;
    // A peer that turns the connection away answers and closes before it reads the request:
    // its answer is still to be read.
    DWORD sendError = ERROR_SUCCESS;
    while (sent < request.size()) {
        DWORD error = ERROR_SUCCESS;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(request.size() - sent, 4096));
        const DWORD n = pipe.Transfer(true, request.data() + sent, chunk, deadline, error);
        if (error == ERROR_SUCCESS) {
            sent += n;
            continue;
        }
        if (error == ERROR_TIMEOUT) {
            noAnswer();
        }
        if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE ||
            error == ERROR_PIPE_NOT_CONNECTED) {
            sendError = error;
            break;
        }
        Fail("Cannot send to " + aPath + ": " + ErrorText(error));
    }

    return detail::ReadAnswerLine(aPath, [&](char* aBuffer, std::size_t aSize) -> std::size_t {
        for (;;) {
            DWORD error = ERROR_SUCCESS;
            const DWORD n =
                pipe.Transfer(false, aBuffer, static_cast<DWORD>(aSize), deadline, error);
            if (n > 0) {
                return n;
            }
            if (error == ERROR_TIMEOUT ||
                (error == ERROR_SUCCESS && SteadyClock::now() >= deadline)) {
                noAnswer();
            }
            if (error == ERROR_SUCCESS) {
                continue;  // an empty message
            }
            if (sendError != ERROR_SUCCESS) {
                // Nothing more will come: the peer has gone.
                Fail("Cannot send to " + aPath + ": " + ErrorText(sendError));
            }
            if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
                Fail(aPath + " closed the connection without an answer");
            }
            Fail("Cannot read from " + aPath + ": " + ErrorText(error));
        }
    });
}

}  // namespace zev::platform
