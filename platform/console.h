// What a console program hears from its user: the interrupt (Ctrl+C) and its arguments.
// POSIX: SIGINT and SIGTERM through signal(); argv as given. Win32: SetConsoleCtrlHandler,
// whose handler runs on a thread of its own; the arguments from the wide command line.
#pragma once

#include <string>
#include <vector>

namespace zev::platform {

// While one lives, the user's interrupt (POSIX: SIGINT, SIGTERM; Windows: Ctrl+C,
// Ctrl+Break) only sets the flag that Interrupted() reads, which its construction clears; a
// second interrupt ends the program as if none were caught. One at a time, on any thread.
class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
};

// True when an interrupt came since the last InterruptScope began.
[[nodiscard]] bool Interrupted() noexcept;

// The program's arguments in UTF-8, argv[0] first: argv itself on POSIX; on Windows the
// process's wide command line, since argv holds them in the ANSI code page.
[[nodiscard]] std::vector<std::string> ProgramArguments(int aArgc, char** aArgv);

}  // namespace zev::platform
