/*
 * Drives a ControlChannel on a Unix domain socket from the client's side and checks how it treats
 * slow, half-closed and surplus clients. The fixture starts a channel on a path in a fresh
 * temporary folder, with a handler that answers a line with its number and its text, so expected
 * answers follow directly from the commands sent. Connection is a non-blocking socket whose
 * transfers retry until an absolute deadline, so a stalled transfer fails a test instead of
 * hanging it. LocalSocketRequest then plays the well-behaved client that must still be served.
 */
#include "simulator/sim_control.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <zevBiometrics/platform/local_socket.h>

namespace zev::sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A raw connection, for clients that misbehave as LocalSocketRequest never would.
class Connection {
public:
    explicit Connection(const std::string& aPath)
        : FFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The zeroed address and the size less one keep the path terminated. A longer path would
        // be cut short and name another socket, so the folder's path has to stay short.
        std::strncpy(address.sun_path, aPath.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::connect(FFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0)
            << std::strerror(errno);
    }
    ~Connection() { ::close(FFd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    [[nodiscard]] int Fd() const { return FFd; }

    // Sends text whole unless the deadline passes or the peer drops the connection; the
    // errno of the failure, or 0.
    int Send(const std::string& aText, Clock::time_point aDeadline) {
        std::size_t done = 0;
        while (done < aText.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE would end
            // the whole test program.
            const ssize_t n = ::send(FFd, aText.data() + done, aText.size() - done, MSG_NOSIGNAL);
            if (n >= 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return errno;
            }
            if (!Wait(POLLOUT, aDeadline)) {
                return ETIMEDOUT;
            }
        }
        return 0;
    }

    // Everything until the peer closes, or what came until the deadline.
    std::string ReadToEnd(Clock::time_point aDeadline) {
        std::string text;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(FFd, buffer, sizeof(buffer), 0);
            if (n > 0) {
                text.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ||
                       !Wait(POLLIN, aDeadline)) {
                return text;
            }
        }
    }

    // Up to and with the first line break, or what came until the deadline.
    std::string ReadLine(Clock::time_point aDeadline) {
        std::string text;
        char c = 0;
        // One byte per recv, so whatever follows the line break stays in the socket for the next
        // read.
        while (text.empty() || text.back() != '\n') {
            const ssize_t n = ::recv(FFd, &c, 1, 0);
            if (n == 1) {
                text += c;
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ||
                       !Wait(POLLIN, aDeadline)) {
                break;
            }
        }
        return text;
    }

private:
    bool Wait(short aEvents, Clock::time_point aDeadline) const {
        // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not a poll that returns at
        // once.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(aDeadline - Clock::now());
        // poll takes a negative timeout as "wait without end", so a deadline that has passed must
        // be caught before the call.
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{FFd, aEvents, 0};
        // A hang-up or socket error also makes poll return a positive count; the caller's next
        // send or recv then reports it.
        return ::poll(&entry, 1, static_cast<int>(left.count())) > 0;
    }

    int FFd;
};

class SimControl : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the real name over the X's in place, so the string is the folder's name
        // only after the call.
        std::string pattern = (fs::temp_directory_path() / "sim-control-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        FFolder = pattern;
        path = (FFolder / "control").string();
        std::string error;
        channel = ControlChannel::Start(
            path,
            [](const std::string& aLine, unsigned aNumber) {
                return std::to_string(aNumber) + " " + aLine;
            },
            error);
        ASSERT_NE(channel, nullptr) << error;
    }
    void TearDown() override {
        // The channel goes first, so that it no longer uses the socket's folder when that is
        // removed.
        channel.reset();
        std::error_code ec;
        fs::remove_all(FFolder, ec);
    }

    std::string path;
    std::unique_ptr<ControlChannel> channel;

private:
    fs::path FFolder;
};

TEST_F(SimControl, AClientThatDoesNotReadItsAnswersHoldsUpNobody) {
    Connection deaf(path);
    std::string commands;
    for (int i = 0; i < 1000; ++i) {
        commands += "STATS\n";
    }
    // Its answers fill its socket and then pile up in the channel, which goes on reading and
    // drops it at last instead of waiting for it.
    int error = 0;
    const auto deadline = Clock::now() + 20s;
    while (error == 0 && Clock::now() < deadline) {
        // Each turn sends 6000 bytes, 1000 times the six of "STATS\n", and reads nothing back. The
        // loop ends with the channel's drop or the deadline.
        error = deaf.Send(commands, deadline);
    }
    EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << std::strerror(error);
    // The answer is numbered 1 although the other client sent thousands of lines: each connection
    // has its own count.
    EXPECT_EQ(platform::LocalSocketRequest(path, "ARRIVE 1", 10s), "1 ARRIVE 1");
}

TEST_F(SimControl, AClientThatStopsSendingGetsEveryAnswer) {
    Connection client(path);
    std::string commands;
    std::string answers;
    for (int i = 1; i <= 2000; ++i) {
        commands += "UNKNOWN\n";
        answers += std::to_string(i) + " UNKNOWN\n";
    }
    const auto deadline = Clock::now() + 10s;
    ASSERT_EQ(client.Send(commands, deadline), 0);
    // Closes the sending side only. The channel sees the end of the commands, while the answers
    // still to come can be received until it closes its end.
    ASSERT_EQ(::shutdown(client.Fd(), SHUT_WR), 0);
    EXPECT_EQ(client.ReadToEnd(deadline), answers);
}

TEST_F(SimControl, AClientPastTheLastFreeConnectionIsToldSo) {
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < 16; ++i) {
        idle.push_back(std::make_unique<Connection>(path));
        // Answered, so the channel has taken it.
        const auto deadline = Clock::now() + 10s;
        ASSERT_EQ(idle.back()->Send("STATS\n", deadline), 0);
        EXPECT_EQ(idle.back()->ReadLine(deadline), "1 STATS\n");
    }
    const std::string refusal = platform::LocalSocketRequest(path, "STATS", 10s);
    // rfind with position 0 matches at the start only, which makes it a prefix test; the rest of
    // the message is left open.
    EXPECT_EQ(refusal.rfind("ERR the control socket is busy: it serves 16 connections", 0), 0u)
        << refusal;

    // Destroying the last Connection closes its socket, and the place it held must serve the next
    // request.
    idle.pop_back();
    EXPECT_EQ(platform::LocalSocketRequest(path, "STATS", 10s), "1 STATS");
}

}  // namespace
}  // namespace zev::sim
