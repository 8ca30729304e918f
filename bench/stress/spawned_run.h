// One run of a program in a child process for the stress programs, its standard output and
// error going to files (or nowhere), killed at once when it is dropped unfinished.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace zev::stress {

inline std::string ReadFile(const std::filesystem::path& aPath) {
    std::ifstream in(aPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class SpawnedRun {
public:
    // An empty aOut sends standard output nowhere.
    SpawnedRun(const std::string& aProgram, const std::vector<std::string>& aArgs,
               std::filesystem::path aOut, std::filesystem::path aErr)
        : FOut(std::move(aOut)), FErr(std::move(aErr)) {
        std::vector<std::string> texts{aProgram};
        texts.insert(texts.end(), aArgs.begin(), aArgs.end());
        std::vector<char*> argv;
        argv.reserve(texts.size() + 1);
        for (auto& text : texts) {
            argv.push_back(text.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 1, FOut.empty() ? "/dev/null" : FOut.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::posix_spawn_file_actions_addopen(&actions, 2, FErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                           0644);
        if (::posix_spawn(&FPid, aProgram.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            FPid = 0;
        }
        ::posix_spawn_file_actions_destroy(&actions);
    }
    SpawnedRun(const SpawnedRun&) = delete;
    SpawnedRun& operator=(const SpawnedRun&) = delete;
    ~SpawnedRun() {
        if (FPid != 0) {
            Kill();
        }
    }

    // SIGKILL; true when the program had not ended before.
    bool Kill() {
        int status = 0;
        const bool running = ::waitpid(FPid, &status, WNOHANG) == 0;
        if (running) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, &status, 0);
        }
        FPid = 0;
        return running;
    }
    // The exit status, or -1 when the program did not exit normally.
    int Wait() {
        int status = 0;
        ::waitpid(FPid, &status, 0);
        FPid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    [[nodiscard]] std::string Out() const { return FOut.empty() ? std::string() : ReadFile(FOut); }
    [[nodiscard]] std::string Err() const { return ReadFile(FErr); }

private:
    pid_t FPid = 0;
    std::filesystem::path FOut;
    std::filesystem::path FErr;
};

}  // namespace zev::stress
