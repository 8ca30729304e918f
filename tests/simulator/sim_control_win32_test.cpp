// The control channel's Win32 side: a named pipe of the user's own, with the limits of the
// POSIX socket.
#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <zevBiometrics/platform/local_socket.h>
#include <zevBiometrics/platform/security.h>
#include "simulator/sim_control.h"

namespace zev::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::wstring Wide(const std::string& aText) {
    return {aText.begin(), aText.end()};  // the tests' names are ASCII
}

// The time left in the form the Win32 waits take. It is rounded up, so 0.4 ms gives 1, and a
// passed deadline gives 0 instead of a negative number that would turn into a huge DWORD.
DWORD MillisLeft(Clock::time_point aDeadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(aDeadline - Clock::now());
    return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

// A raw connection, for clients that misbehave as LocalSocketRequest never would. Every
// transfer is overlapped and bounded by its deadline.
class Connection {
public:
    // The event is manual-reset because two calls look at it for one transfer: WaitForSingleObject
    // and then GetOverlappedResult. With an auto-reset event the first wait would use up the
    // signal.
    explicit Connection(const std::string& aPath, DWORD aAccess = GENERIC_READ | GENERIC_WRITE)
        : FEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        const std::wstring name = Wide(aPath);
        const auto deadline = Clock::now() + 10s;
        for (;;) {
            FPipe = ::CreateFileW(name.c_str(), aAccess, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
            // ERROR_PIPE_BUSY means that the pipe exists but has no free instance at the moment.
            // That alone is worth another try; another error, or the deadline, ends the loop and
            // fails the expectation below. A wait that succeeds reserves nothing, as another
            // client may take the instance first, so the open itself is repeated.
            if (FPipe != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_PIPE_BUSY ||
                Clock::now() >= deadline) {
                break;
            }
            ::WaitNamedPipeW(name.c_str(), MillisLeft(deadline));
        }
        EXPECT_NE(FPipe, INVALID_HANDLE_VALUE) << ::GetLastError();
    }
    ~Connection() {
        if (FPipe != INVALID_HANDLE_VALUE) {
            ::CloseHandle(FPipe);
        }
        ::CloseHandle(FEvent);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    [[nodiscard]] HANDLE Handle() const { return FPipe; }

    // 0 once all is sent; else the system's error (ERROR_TIMEOUT at the deadline).
    DWORD Send(const std::string& aText, Clock::time_point aDeadline) {
        std::size_t done = 0;
        while (done < aText.size()) {
            DWORD moved = 0;
            const DWORD error = Transfer(true, const_cast<char*>(aText.data() + done),
                                         static_cast<DWORD>(aText.size() - done), aDeadline, moved);
            if (error != ERROR_SUCCESS) {
                return error;
            }
            // A write may move less than it was asked to, so the next turn starts after the bytes
            // that went through.
            done += moved;
        }
        return ERROR_SUCCESS;
    }

    std::string ReadLine(Clock::time_point aDeadline) {
        std::string text;
        char c = 0;
        DWORD moved = 0;
        // Reads one byte per transfer, so that the next line stays in the pipe. An error or the
        // deadline ends the loop too, and the caller gets the part that came, without a line
        // break.
        while (Transfer(false, &c, 1, aDeadline, moved) == ERROR_SUCCESS) {
            text += c;
            if (c == '\n') {
                break;
            }
        }
        return text;
    }

private:
    // Starts one overlapped read or write, waits for it until the deadline and returns its error,
    // with the bytes moved in aMoved.
    DWORD Transfer(bool aWrite, char* aBuffer, DWORD aSize, Clock::time_point aDeadline,
                   DWORD& aMoved) {
        // The system writes to this structure and to the caller's buffer until the transfer ends,
        // so the method must not return while one is pending.
        OVERLAPPED overlapped{};
        overlapped.hEvent = FEvent;
        const BOOL done = aWrite ? ::WriteFile(FPipe, aBuffer, aSize, nullptr, &overlapped)
                                 : ::ReadFile(FPipe, aBuffer, aSize, nullptr, &overlapped);
        // ERROR_IO_PENDING is the normal case of a transfer that has started; another error means
        // that none did and there is nothing to wait for.
        if (done == FALSE && ::GetLastError() != ERROR_IO_PENDING) {
            return ::GetLastError();
        }
        bool timedOut = false;
        if (::WaitForSingleObject(FEvent, MillisLeft(aDeadline)) != WAIT_OBJECT_0) {
            ::CancelIoEx(FPipe, &overlapped);
            timedOut = true;
        }
        // TRUE waits for the end even after a cancel. A transfer that finished just before the
        // cancel still succeeds here with its bytes counted, so data that has moved is not
        // reported as a timeout.
        if (::GetOverlappedResult(FPipe, &overlapped, &aMoved, TRUE) == FALSE) {
            return timedOut ? ERROR_TIMEOUT : ::GetLastError();
        }
        return ERROR_SUCCESS;
    }

    HANDLE FPipe = INVALID_HANDLE_VALUE;
    // One event serves every transfer of the connection, so only one may run at a time.
    HANDLE FEvent;
};

// Starts a channel whose answer shows the line's number and text. The fixture and the test of
// refused names share it.
std::unique_ptr<ControlChannel> Start(const std::string& aPath, std::string& aError) {
    return ControlChannel::Start(
        aPath,
        [](const std::string& aLine, unsigned aNumber) {
            return std::to_string(aNumber) + " " + aLine;
        },
        aError);
}

class SimControl : public ::testing::Test {
protected:
    void SetUp() override {
        // Pipe names are shared by the whole machine and there is no private folder to put them
        // in, so the process id and a random number keep parallel runs apart.
        path = "\\\\.\\pipe\\sim-control-" + std::to_string(::GetCurrentProcessId()) + "-" +
               std::to_string(std::random_device{}());
        std::string error;
        channel = Start(path, error);
        ASSERT_NE(channel, nullptr) << error;
    }

    std::string path;
    std::unique_ptr<ControlChannel> channel;
};

TEST_F(SimControl, LinesAreAnsweredInOrderAndAnOverlongLineIsRefused) {
    Connection client(path);
    const auto deadline = Clock::now() + 10s;
    // The carriage return before the first break is not part of the answer. The 5000 characters
    // exceed the limit of 4096, yet the line still takes number 3, so THIRD is answered as 4 and
    // the connection goes on.
    ASSERT_EQ(client.Send("FIRST\r\nSECOND\n" + std::string(5000, 'x') + "\nTHIRD\n", deadline),
              0u);
    EXPECT_EQ(client.ReadLine(deadline), "1 FIRST\n");
    EXPECT_EQ(client.ReadLine(deadline), "2 SECOND\n");
    EXPECT_EQ(client.ReadLine(deadline), "ERR 3: line longer than 4096 characters\n");
    EXPECT_EQ(client.ReadLine(deadline), "4 THIRD\n");
}

TEST_F(SimControl, AClientThatDoesNotReadItsAnswersHoldsUpNobody) {
    Connection deaf(path);
    std::string commands;
    for (int i = 0; i < 1000; ++i) {
        commands += "STATS\n";
    }
    // Its answers fill its pipe and then pile up in the channel, which goes on reading and
    // drops it at last instead of waiting for it.
    DWORD error = ERROR_SUCCESS;
    const auto deadline = Clock::now() + 20s;
    while (error == ERROR_SUCCESS && Clock::now() < deadline) {
        error = deaf.Send(commands, deadline);
    }
    // Which error comes depends on how far the channel has closed its end when the write is made,
    // so each of the three counts as dropped.
    EXPECT_TRUE(error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE ||
                error == ERROR_PIPE_NOT_CONNECTED)
        << error;
    EXPECT_EQ(platform::LocalSocketRequest(path, "ARRIVE 1", 10s), "1 ARRIVE 1");
}

TEST_F(SimControl, AClientPastTheLastFreeConnectionIsToldSo) {
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < 16; ++i) {
        idle.push_back(std::make_unique<Connection>(path));
        // Answered, so the channel has taken it.
        const auto deadline = Clock::now() + 10s;
        ASSERT_EQ(idle.back()->Send("STATS\n", deadline), 0u);
        EXPECT_EQ(idle.back()->ReadLine(deadline), "1 STATS\n");
    }
    const std::string refusal = platform::LocalSocketRequest(path, "STATS", 10s);
    EXPECT_EQ(refusal.rfind("ERR the control socket is busy: it serves 16 connections", 0), 0u)
        << refusal;

    idle.pop_back();
    EXPECT_EQ(platform::LocalSocketRequest(path, "STATS", 10s), "1 STATS");
}

TEST_F(SimControl, ANameThatIsTakenIsRefused) {
    std::string error;
    // The fixture's channel already holds this name, so a second one must not start beside it.
    EXPECT_EQ(Start(path, error), nullptr);
    EXPECT_NE(error.find("another service listens"), std::string::npos) << error;
    // Still served.
    EXPECT_EQ(platform::LocalSocketRequest(path, "STATS", 10s), "1 STATS");
    // An empty name, a file path and a pipe name with a further backslash are refused without a
    // channel.
    for (const std::string bad : {"", "C:\\temp\\control", "\\\\.\\pipe\\a\\b"}) {
        EXPECT_EQ(Start(bad, error), nullptr) << bad;
    }
}

// The pipe's access list grants the user the process runs as, and nobody else, and takes
// nothing from its parent.
TEST_F(SimControl, OnlyTheUserMayOpenThePipe) {
    // READ_CONTROL is needed to read the access list through this handle; reading and writing data
    // do not include it.
    Connection client(path, GENERIC_READ | GENERIC_WRITE | READ_CONTROL);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // On success dacl points into descriptor, so the descriptor is freed only after the last look
    // at the list.
    ASSERT_EQ(::GetSecurityInfo(client.Handle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    // A null list would grant everyone full access, and it could not be dereferenced below.
    ASSERT_NE(dacl, nullptr);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_NE(::GetSecurityDescriptorControl(descriptor, &control, &revision), FALSE);
    // The protected flag is what keeps entries from being inherited.
    EXPECT_NE(control & SE_DACL_PROTECTED, 0);
    ASSERT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_NE(::GetAce(dacl, 0, &ace), FALSE);
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    const auto sid = platform::CurrentUserSid();
    ASSERT_FALSE(sid.empty());
    // SidStart is the first word of a SID that runs on past the structure, so its address stands
    // for the whole SID. EqualSid takes non-const pointers, hence the casts.
    EXPECT_NE(
        ::EqualSid(const_cast<DWORD*>(&allowed->SidStart), const_cast<std::uint8_t*>(sid.data())),
        FALSE);
    ::LocalFree(descriptor);
}

}  // namespace
}  // namespace zev::sim
