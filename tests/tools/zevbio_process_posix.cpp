#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zevbio_process.h"

extern char** environ;

namespace zev::test {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<const char*> Pointers(const Lines& aTexts) {
    std::vector<const char*> pointers;
    for (const auto& text : aTexts) {
        pointers.push_back(text.c_str());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

struct ZevbioProcess::State {
    pid_t Pid = 0;
    int Out = -1;
    int Err = -1;
    std::string OutText;
    std::string ErrText;
    bool OutDone = false;
    bool ErrDone = false;

    // Waits for output until the deadline and reads what came; false when nothing came.
    bool ReadSome(Clock::time_point aDeadline) {
        pollfd fds[2] = {{OutDone ? -1 : Out, POLLIN, 0}, {ErrDone ? -1 : Err, POLLIN, 0}};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(aDeadline - Clock::now());
        if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        bool read = false;
        read |= Drain(fds[0], Out, OutText, OutDone);
        read |= Drain(fds[1], Err, ErrText, ErrDone);
        return read;
    }

    static bool Drain(const pollfd& aPoll, int aFd, std::string& aText, bool& aDone) {
        if (aPoll.fd < 0 || aPoll.revents == 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t n = ::read(aFd, buffer, sizeof(buffer));
        if (n <= 0) {
            aDone = true;
            return false;
        }
        aText.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
};

ZevbioProcess::ZevbioProcess(const std::string& aProgram, const Lines& aArgs,
                             const std::map<std::string, std::string>& aEnvironment)
    : FState(std::make_unique<State>()) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            environment[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    environment.erase("ZEVBIO_SIM_SOCKET");
    for (const auto& [name, value] : aEnvironment) {
        environment[name] = value;
    }
    Lines envTexts;
    for (const auto& [name, value] : environment) {
        envTexts.push_back(name + "=" + value);
    }
    Lines argTexts{aProgram};
    argTexts.insert(argTexts.end(), aArgs.begin(), aArgs.end());

    int out[2];
    int err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const auto argv = Pointers(argTexts);
    const auto envp = Pointers(envTexts);
    const int spawned =
        ::posix_spawn(&FState->Pid, aProgram.c_str(), &actions, nullptr,
                      const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
    EXPECT_EQ(spawned, 0) << aProgram;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    FState->Out = out[0];
    FState->Err = err[0];
    if (spawned != 0) {
        FState->Pid = 0;
    }
}

ZevbioProcess::~ZevbioProcess() {
    if (FState->Pid != 0) {
        ::kill(FState->Pid, SIGKILL);
        int status = 0;
        ::waitpid(FState->Pid, &status, 0);
    }
    ::close(FState->Out);
    ::close(FState->Err);
}

bool ZevbioProcess::WaitForLine(const std::string& aLine) {
    const auto deadline = Clock::now() + kZevbioDeadline;
    for (;;) {
        for (const auto& line : SplitLines(FState->OutText)) {
            if (line == aLine) {
                return true;
            }
        }
        if (!FState->ReadSome(deadline) && FState->OutDone) {
            return false;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
    }
}

std::optional<int> ZevbioProcess::Finish() {
    const auto deadline = Clock::now() + kZevbioDeadline;
    while (!(FState->OutDone && FState->ErrDone)) {
        FState->ReadSome(deadline);
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
    }
    int status = 0;
    if (::waitpid(FState->Pid, &status, 0) != FState->Pid) {
        return std::nullopt;
    }
    FState->Pid = 0;
    if (!WIFEXITED(status)) {
        ADD_FAILURE() << "zevbio ended by signal " << WTERMSIG(status);
        return std::nullopt;
    }
    return WEXITSTATUS(status);
}

bool ZevbioProcess::CanInterrupt() {
    return true;
}

void ZevbioProcess::Interrupt(bool aTerminate) {
    ::kill(FState->Pid, aTerminate ? SIGTERM : SIGINT);
}

Lines ZevbioProcess::Out() const {
    return SplitLines(FState->OutText);
}

Lines ZevbioProcess::Err() const {
    return SplitLines(FState->ErrText);
}

Lines SplitLines(const std::string& aText) {
    Lines lines;
    std::size_t start = 0;
    for (std::size_t end; (end = aText.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(aText.substr(start, end - start));
    }
    return lines;
}

}  // namespace zev::test
