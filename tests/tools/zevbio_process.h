// A zevbio process for the end-to-end tests, with its standard output and error in pipes.
// POSIX: posix_spawn and poll. Win32: CreateProcessW in a process group of its own, a reader
// thread per pipe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zev::test {

using Lines = std::vector<std::string>;

// Generous: the sanitizer builds and Wine start slowly.
inline constexpr auto kZevbioDeadline = std::chrono::seconds(30);

class ZevbioProcess {
public:
    // Starts aProgram with aArgs in the test's environment less ZEVBIO_SIM_SOCKET, plus
    // aEnvironment.
    ZevbioProcess(const std::string& aProgram, const Lines& aArgs,
                  const std::map<std::string, std::string>& aEnvironment);
    // Kills the process if it still runs.
    ~ZevbioProcess();
    ZevbioProcess(const ZevbioProcess&) = delete;
    ZevbioProcess& operator=(const ZevbioProcess&) = delete;

    // Reads until aLine is a whole line of standard output; false at the deadline or when the
    // output ends without it.
    bool WaitForLine(const std::string& aLine);

    // Reads both outputs to their end and returns the exit status; nullopt when the program
    // has not ended by the deadline or did not exit normally.
    std::optional<int> Finish();

    // Whether Interrupt can reach a child: on Windows only from a process with a console
    // (which a test run without a terminal, under Wine for one, may lack).
    static bool CanInterrupt();
    // The user's interrupt: SIGINT (aTerminate: SIGTERM) on POSIX, Ctrl+Break on Windows.
    void Interrupt(bool aTerminate = false);

    [[nodiscard]] Lines Out() const;
    [[nodiscard]] Lines Err() const;

private:
    struct State;
    std::unique_ptr<State> FState;
};

// Whole lines only: a line still being written is not one yet.
Lines SplitLines(const std::string& aText);

}  // namespace zev::test
