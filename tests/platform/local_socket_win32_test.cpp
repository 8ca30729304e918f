/*
 * Runs LocalSocketRequest against real named pipes served from within the test process. A peer
 * makes its pipe in the constructor, so the name exists before the request is sent, and a thread
 * of its own then accepts the client, reads the line and runs the answer the test supplied. The
 * request itself runs on the test's thread. Destroying the peer joins its thread, which ends once
 * the client has gone or the answer has closed the pipe. Failures are compared by their message
 * text.
 */
#include <zevBiometrics/platform/local_socket.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <zevBiometrics/platform/vcl.h>

namespace zev::platform {
namespace {

using namespace std::chrono_literals;

// Adds no line break, so that a test can send part of a line. The assertions leave only this
// function when they fail; the answer that called it carries on.
void Send(HANDLE aPipe, const std::string& aText) {
    DWORD written = 0;
    ASSERT_NE(::WriteFile(aPipe, aText.data(), static_cast<DWORD>(aText.size()), &written, nullptr),
              FALSE);
    ASSERT_EQ(written, aText.size());
}

// A pipe server for one client: reads one line (unless told not to) and then does what the
// test says; then holds the connection until the client goes, so a missing answer is the
// server's silence.
class OnePeer {
public:
    using Answer = std::function<void(const std::string& aLine, HANDLE aPipe)>;

    OnePeer(const std::string& aName, Answer aAnswer, bool aReadFirst = true) {
        // Widens character by character, which is right only for ASCII names such as those the
        // fixture makes.
        const std::wstring name(aName.begin(), aName.end());
        // The pipe is made here and not on the thread, so a request sent right after construction
        // finds it. The single instance allows one client at a time.
        FPipe = ::CreateNamedPipeW(
            name.c_str(), PIPE_ACCESS_DUPLEX,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096,
            4096, 0, nullptr);
        EXPECT_NE(FPipe, INVALID_HANDLE_VALUE);
        FThread = std::thread([this, answer = std::move(aAnswer), aReadFirst] {
            // A client may connect between the creation of the pipe and this call.
            // ConnectNamedPipe then returns FALSE with ERROR_PIPE_CONNECTED, which counts as
            // connected.
            if (::ConnectNamedPipe(FPipe, nullptr) == FALSE &&
                ::GetLastError() != ERROR_PIPE_CONNECTED) {
                return;
            }
            std::string line;
            char c = 0;
            DWORD got = 0;
            // Reads single bytes so that nothing after the line break is taken. The loop also ends
            // when the client goes; with aReadFirst false it does not run, the answer gets an
            // empty line and the request stays unread in the pipe.
            while (aReadFirst && ::ReadFile(FPipe, &c, 1, &got, nullptr) != FALSE && got == 1 &&
                   c != '\n') {
                line += c;
            }
            answer(line, FPipe);
            if (FPipe == INVALID_HANDLE_VALUE) {
                return;  // closed by the answer
            }
            // Blocks until the client closes its end and the read fails. Returning earlier would
            // let the destructor close the pipe, and the client would see a closed connection
            // instead of silence.
            while (::ReadFile(FPipe, &c, 1, &got, nullptr) != FALSE) {
            }
        });
    }
    ~OnePeer() {
        // The join comes before the close because the thread still reads from FPipe. It needs a
        // client to have connected, or an earlier failure: until then the thread waits in
        // ConnectNamedPipe.
        FThread.join();
        Close();
    }
    OnePeer(const OnePeer&) = delete;
    OnePeer& operator=(const OnePeer&) = delete;

    // Runs either on the peer's thread, from within an answer, or in the destructor after the
    // join, so two calls never overlap. Resetting the handle makes the second call do nothing and
    // tells the thread to stop reading.
    void Close() {
        if (FPipe != INVALID_HANDLE_VALUE) {
            ::CloseHandle(FPipe);
            FPipe = INVALID_HANDLE_VALUE;
        }
    }

private:
    HANDLE FPipe = INVALID_HANDLE_VALUE;
    std::thread FThread;
};

class LocalSocketWin32Test : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and a random number keep the pipe apart from those of other runs.
        const std::string own = "zev-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                std::to_string(std::random_device{}());
        bare = own;
        path = "\\\\.\\pipe\\" + own;
    }

    // The message of the Exception the request raises; "" when it raises none.
    static std::string Failure(const std::string& aPath, const std::string& aLine,
                               std::chrono::milliseconds aTimeout = 5s) {
        // Only zev's Exception is caught; anything else leaves the helper and fails the test.
        try {
            (void)LocalSocketRequest(aPath, aLine, aTimeout);
        } catch (const Exception& e) {
            return e.Message();
        }
        return {};
    }

    std::string bare;
    std::string path;
};

TEST_F(LocalSocketWin32Test, SendsOneLineAndReturnsTheFirstLineOfTheAnswer) {
    struct Case {
        const char* name;
        std::function<void(HANDLE)> answer;
        const char* expected;
    };
    const Case cases[] = {
        {"plain", [](HANDLE p) { Send(p, "OK\n"); }, "OK"},
        {"in pieces",
         [](HANDLE p) {
             Send(p, "outstanding=0 ");
             Send(p, "allocated=3\n");
         },
         "outstanding=0 allocated=3"},
        {"carriage return", [](HANDLE p) { Send(p, "ERR 1: unknown\r\n"); }, "ERR 1: unknown"},
        {"more than one line", [](HANDLE p) { Send(p, "first\nsecond\n"); }, "first"},
        {"empty line", [](HANDLE p) { Send(p, "\n"); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string request;
        {
            // The inner block ends the peer before request is compared: the join makes the write
            // on the peer's thread visible here. It also frees the name for the next case, which
            // uses the same path.
            OnePeer peer(path, [&](const std::string& aLine, HANDLE p) {
                request = aLine;
                c.answer(p);
            });
            EXPECT_EQ(LocalSocketRequest(path, "TRACK 1 FACE_TOO_FAR|FACE_TOO_LOW", 5s),
                      c.expected);
        }
        EXPECT_EQ(request, "TRACK 1 FACE_TOO_FAR|FACE_TOO_LOW");
    }
}

TEST_F(LocalSocketWin32Test, ABareNameIsAPipeName) {
    OnePeer peer(path, [](const std::string&, HANDLE p) { Send(p, "OK\n"); });
    EXPECT_EQ(LocalSocketRequest(bare, "STATS", 5s), "OK");
}

TEST_F(LocalSocketWin32Test, TheAnswerOfAPeerThatClosedBeforeReadingIsReturned) {
    // The answer has to reach the peer it is handed to, which does not exist yet. The pointer is
    // filled in after construction, and the answer runs only once the request below has connected.
    OnePeer* self = nullptr;
    OnePeer peer(
        path,
        [&self](const std::string&, HANDLE p) {
            Send(p, "ERR busy\n");
            ::FlushFileBuffers(p);
            // FlushFileBuffers has returned only after the client took the bytes, so the close
            // follows the reading of the answer, while the request itself was never read.
            self->Close();
        },
        false);
    self = &peer;
    EXPECT_EQ(LocalSocketRequest(path, "STATS", 5s), "ERR busy");
}

TEST_F(LocalSocketWin32Test, FailuresNameThePathAndSayWhy) {
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(Failure(path, "STATS").rfind("Nothing listens at " + path, 0), 0u)
        << Failure(path, "STATS");
    // In turn: nothing at all, the pipe prefix without a name, a drive path, a slash, a second
    // backslash after the prefix, and a NUL within the name. The length 3 keeps that NUL, which a
    // plain literal would cut off.
    for (const std::string& name :
         {std::string(), std::string("\\\\.\\pipe\\"), std::string("C:\\zev\\control"),
          std::string("a/b"), std::string("\\\\.\\pipe\\a\\b"), std::string("a\0b", 3)}) {
        EXPECT_EQ(Failure(name, "STATS"), "Not a usable socket path: '" + name + "'");
    }
    EXPECT_EQ(Failure(path, "ARRIVE 1\nDEPART 1"),
              "A request to " + path + " must be a single line");
}

TEST_F(LocalSocketWin32Test, APeerThatClosesWithoutAnAnswerOrStaysSilentFails) {
    {
        OnePeer* self = nullptr;
        OnePeer peer(path, [&self](const std::string&, HANDLE) { self->Close(); });
        self = &peer;
        EXPECT_EQ(Failure(path, "STATS"), path + " closed the connection without an answer");
    }
    {
        OnePeer peer(path, [](const std::string&, HANDLE) {});
        EXPECT_EQ(Failure(path, "STATS", 100ms), "No answer from " + path + " within 100 ms");
    }
    {
        // Text without a line break is no answer, even though it arrived. The peer keeps the pipe
        // open, so the request ends by its timeout and not by a closed connection.
        OnePeer peer(path, [](const std::string&, HANDLE p) { Send(p, "no line break"); });
        EXPECT_EQ(Failure(path, "STATS", 100ms), "No answer from " + path + " within 100 ms");
    }
}

}  // namespace
}  // namespace zev::platform
