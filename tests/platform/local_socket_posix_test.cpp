#include <zevBiometrics/platform/local_socket.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include <zevBiometrics/platform/vcl.h>

namespace zev::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A peer that accepts one connection, reads one line and then does what the test says.
class OnePeer {
public:
    // aAnswer gets the request line and the connection; it writes what the peer answers.
    OnePeer(const std::string& aPath, std::function<void(const std::string&, int)> aAnswer)
        : FPath(aPath) {
        FListener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, aPath.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(FListener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
                  0);
        EXPECT_EQ(::listen(FListener, 4), 0);
        FThread = std::thread([this, answer = std::move(aAnswer)] {
            const int fd = ::accept(FListener, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            std::string line;
            char c = 0;
            while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
                line += c;
            }
            answer(line, fd);
            // Held open until the client goes, so a missing answer is the peer's silence.
            while (::recv(fd, &c, 1, 0) > 0) {
            }
            ::close(fd);
        });
    }
    ~OnePeer() {
        FThread.join();
        ::close(FListener);
        ::unlink(FPath.c_str());
    }
    OnePeer(const OnePeer&) = delete;
    OnePeer& operator=(const OnePeer&) = delete;

private:
    std::string FPath;
    int FListener = -1;
    std::thread FThread;
};

void Send(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
}

class LocalSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zev-socket-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        FFolder = pattern;
        path = (FFolder / "control").string();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(FFolder, ec);
    }

    // The message of the Exception the request raises; "" when it raises none.
    static std::string Failure(const std::string& aPath, const std::string& aLine,
                               std::chrono::milliseconds aTimeout = 5s) {
        try {
            (void)LocalSocketRequest(aPath, aLine, aTimeout);
        } catch (const Exception& e) {
            return e.Message();
        }
        return {};
    }

    std::string path;

private:
    fs::path FFolder;
};

TEST_F(LocalSocketTest, SendsOneLineAndReturnsTheFirstLineOfTheAnswer) {
    struct Case {
        const char* name;
        std::function<void(int)> answer;
        const char* expected;
    };
    const Case cases[] = {
        {"plain", [](int fd) { Send(fd, "OK\n"); }, "OK"},
        {"in pieces",
         [](int fd) {
             Send(fd, "outstanding=0 ");
             Send(fd, "allocated=3\n");
         },
         "outstanding=0 allocated=3"},
        {"carriage return", [](int fd) { Send(fd, "ERR 1: unknown\r\n"); }, "ERR 1: unknown"},
        {"more than one line", [](int fd) { Send(fd, "first\nsecond\n"); }, "first"},
        {"empty line", [](int fd) { Send(fd, "\n"); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string answer;
        {
            OnePeer peer(path, [&](const std::string&, int fd) { c.answer(fd); });
            answer = LocalSocketRequest(path, "ARRIVE 1", 5s);
            EXPECT_EQ(answer, c.expected);
        }
    }
}

TEST_F(LocalSocketTest, TheRequestArrivesAsOneLine) {
    std::string request;
    {
        OnePeer peer(path, [&](const std::string& aLine, int fd) {
            request = aLine;
            Send(fd, "OK\n");
        });
        EXPECT_EQ(LocalSocketRequest(path, "TRACK 1 FACE_TOO_FAR|FACE_TOO_LOW", 5s), "OK");
    }
    EXPECT_EQ(request, "TRACK 1 FACE_TOO_FAR|FACE_TOO_LOW");
}

// A server with no room for another client answers why and closes without reading.
TEST_F(LocalSocketTest, TheAnswerOfAPeerThatClosedBeforeReadingIsReturned) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    std::thread refuser([listener] {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd >= 0) {
            Send(fd, "ERR busy\n");
            ::close(fd);
        }
    });
    // More than the socket holds: the request is still being sent when the peer closes.
    const std::string request(1 << 20, 'x');
    std::string answer;
    try {
        answer = LocalSocketRequest(path, request, 10s);
    } catch (const Exception& e) {
        answer = e.Message();
    }
    refuser.join();
    EXPECT_EQ(answer, "ERR busy");
    ::close(listener);

    // A peer that closes without a word still fails as a broken connection.
    const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path.c_str());
    ASSERT_EQ(::bind(silent, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    std::thread closer([silent] {
        const int fd = ::accept(silent, nullptr, nullptr);
        if (fd >= 0) {
            ::close(fd);
        }
    });
    const std::string message = Failure(path, request, 10s);
    closer.join();
    ::close(silent);
    EXPECT_EQ(message.rfind("Cannot send to " + path + ": ", 0), 0u) << message;
}

TEST_F(LocalSocketTest, PeerFailuresAreReportedWithThePath) {
    struct Case {
        const char* name;
        std::function<void(int)> answer;
        const char* message;
    };
    const Case cases[] = {
        {"closed without an answer", [](int fd) { ::shutdown(fd, SHUT_WR); },
         " closed the connection without an answer"},
        {"half a line",
         [](int fd) {
             Send(fd, "OK");
             ::shutdown(fd, SHUT_WR);
         },
         " closed the connection without an answer"},
        {"silent", [](int) {}, "No answer from "},
        // The client may go before all of it is written.
        {"endless line",
         [](int fd) {
             const std::string text(70 * 1024, 'x');
             (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
         },
         " is too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OnePeer peer(path, [&](const std::string&, int fd) { c.answer(fd); });
        const std::string message = Failure(path, "STATS", 200ms);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_NE(message.find(path), std::string::npos) << message;
    }
}

TEST_F(LocalSocketTest, NothingListening) {
    EXPECT_EQ(Failure(path, "STATS").rfind("Nothing listens at " + path + ": ", 0), 0u);

    // A socket file whose listener is gone.
    {
        OnePeer peer(path, [](const std::string&, int fd) { Send(fd, "OK\n"); });
        EXPECT_EQ(LocalSocketRequest(path, "STATS", 5s), "OK");
    }
    EXPECT_EQ(Failure(path, "STATS").rfind("Nothing listens at " + path + ": ", 0), 0u);
}

TEST_F(LocalSocketTest, UnusableRequestsAndPathsAreRefusedBeforeConnecting) {
    EXPECT_EQ(Failure("", "STATS"), "Not a usable socket path: ''");
    const std::string tooLong = "/tmp/" + std::string(200, 'a');
    EXPECT_EQ(Failure(tooLong, "STATS"), "Not a usable socket path: '" + tooLong + "'");
    EXPECT_EQ(Failure(std::string("/tmp/a\0b", 8), "STATS").rfind("Not a usable socket path", 0),
              0u);
    for (const char* line : {"ARRIVE 1\nDEPART 1", "ARRIVE 1\r", "\n"}) {
        EXPECT_EQ(Failure(path, line), "A request to " + path + " must be a single line") << line;
    }
}

}  // namespace
}  // namespace zev::platform
