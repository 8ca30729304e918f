#include <zevBiometrics/platform/local_socket.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <zevBiometrics/platform/local_socket_core.h>
#include <zevBiometrics/platform/posix/unique_fd.h>
#include <zevBiometrics/platform/system_error.h>
#include <zevBiometrics/platform/vcl.h>

namespace zev::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string ErrorText(int aError) {
    std::string text = SystemErrorText(aError);
    return text.empty() ? "error " + std::to_string(aError) : text;
}

[[noreturn]] void Fail(const std::string& aMessage) {
    throw Exception(aMessage);
}

// Milliseconds left until deadline for poll, rounded up so a wait never ends early; 0 once
// it has passed.
int PollMillis(SteadyClock::time_point aDeadline) {
    const auto left = aDeadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) {
        return 0;
    }
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(millis)>(millis, decltype(millis){60} * 60 * 1000));
}

// Waits for events on fd until deadline; false when the deadline passed first.
bool WaitFor(int aFd, short aEvents, SteadyClock::time_point aDeadline, const std::string& aPath) {
    for (;;) {
        pollfd entry{aFd, aEvents, 0};
        const int ready = ::poll(&entry, 1, PollMillis(aDeadline));
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            if (SteadyClock::now() >= aDeadline) {
                return false;
            }
            continue;
        }
        if (errno != EINTR) {
            Fail("Cannot wait for " + aPath + ": " + ErrorText(errno));
        }
    }
}

[[noreturn]] void FailNoAnswer(const std::string& aPath, std::chrono::milliseconds aTimeout) {
    Fail("No answer from " + aPath + " within " + std::to_string(aTimeout.count()) + " ms");
}

// A non-blocking stream socket connected to the one listening at aPath.
UniqueFd Connect(const std::string& aPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name must fit with its terminating zero; an empty one would be an abstract socket.
    if (aPath.empty() || aPath.size() >= sizeof(address.sun_path) ||
        aPath.find('\0') != std::string::npos) {
        Fail("Not a usable socket path: '" + aPath + "'");
    }
    std::memcpy(address.sun_path, aPath.data(), aPath.size());

    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) {
        Fail("Cannot create a socket for " + aPath + ": " + ErrorText(errno));
    }
    int connected = 0;
    do {
        connected =
            ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (connected != 0 && errno == EINTR);
    if (connected != 0) {
        const int error = errno;
        if (error == ENOENT || error == ECONNREFUSED || error == ENOTSOCK) {
            Fail("Nothing listens at " + aPath + ": " + ErrorText(error));
        }
        Fail("Cannot connect to " + aPath + ": " + ErrorText(error));
    }
    return socket;
}

// Sends all of aRequest. A peer that turns the connection away (a server with no room for
// another client) answers and closes before it reads the request: its answer is still to be
// read, so that failure is returned (0 when all was sent) rather than thrown.
int SendRequest(int aFd, const std::string& aRequest, SteadyClock::time_point aDeadline,
                const std::string& aPath, std::chrono::milliseconds aTimeout) {
    std::size_t sent = 0;
    while (sent < aRequest.size()) {
        const ssize_t count =
            ::send(aFd, aRequest.data() + sent, aRequest.size() - sent, MSG_NOSIGNAL);
        if (count >= 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EPIPE || errno == ECONNRESET) {
            return errno;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            Fail("Cannot send to " + aPath + ": " + ErrorText(errno));
        }
        if (!WaitFor(aFd, POLLOUT, aDeadline, aPath)) {
            FailNoAnswer(aPath, aTimeout);
        }
    }
    return 0;
}

// The answer's first line: the bytes as they come, until the deadline.
std::string ReadAnswer(int aFd, int aSendError, SteadyClock::time_point aDeadline,
                       const std::string& aPath, std::chrono::milliseconds aTimeout) {
    return detail::ReadAnswerLine(aPath, [&](char* aBuffer, std::size_t aSize) -> std::size_t {
        for (;;) {
            const ssize_t count = ::recv(aFd, aBuffer, aSize, 0);
            if (count > 0) {
                return static_cast<std::size_t>(count);
            }
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (aSendError != 0) {
                // Nothing more will come: the peer has gone.
                Fail("Cannot send to " + aPath + ": " + ErrorText(aSendError));
            }
            if (count == 0) {
                Fail(aPath + " closed the connection without an answer");
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                Fail("Cannot read from " + aPath + ": " + ErrorText(errno));
            }
            if (!WaitFor(aFd, POLLIN, aDeadline, aPath)) {
                FailNoAnswer(aPath, aTimeout);
            }
        }
    });
}

}  // namespace

std::string LocalSocketRequest(const std::string& aPath, const std::string& aLine,
                               std::chrono::milliseconds aTimeout) {
    if (aLine.find_first_of("\r\n") != std::string::npos) {
        Fail("A request to " + aPath + " must be a single line");
    }
    const auto deadline = SteadyClock::now() + aTimeout;
    const UniqueFd socket = Connect(aPath);
    const int sendError = SendRequest(socket.get(), aLine + "\n", deadline, aPath, aTimeout);
    return ReadAnswer(socket.get(), sendError, deadline, aPath, aTimeout);
}

}  // namespace zev::platform
