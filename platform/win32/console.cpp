#include <zevBiometrics/platform/console.h>

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <atomic>

#include <zevBiometrics/platform/win32/handle.h>
#include <zevBiometrics/platform/win32/wide.h>

namespace zev::platform {

namespace {

std::atomic<bool> g_interrupted{false};

// Runs on a thread the system starts for the event, so it only sets the flag.
BOOL WINAPI OnConsoleControl(DWORD aEvent) {
    if (aEvent != CTRL_C_EVENT && aEvent != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    // A second interrupt goes on to the default handler, which ends the process.
    return g_interrupted.exchange(true) ? FALSE : TRUE;
}

}  // namespace

InterruptScope::InterruptScope() {
    g_interrupted = false;
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

InterruptScope::~InterruptScope() {
    ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
}

bool Interrupted() noexcept {
    return g_interrupted.load();
}

std::vector<std::string> ProgramArguments(int aArgc, char** aArgv) {
    int count = 0;
    const win32::UniqueLocalMemory block(::CommandLineToArgvW(::GetCommandLineW(), &count));
    auto* const* wide = static_cast<LPWSTR*>(block.get());
    std::vector<std::string> arguments;
    if (wide == nullptr || count != aArgc) {
        // Not the command line argv came from: keep what the run-time gave.
        for (int i = 0; i < aArgc; ++i) {
            arguments.emplace_back(aArgv[i]);
        }
        return arguments;
    }
    for (int i = 0; i < count; ++i) {
        arguments.push_back(win32::Narrow(wide[i]));
    }
    return arguments;
}

}  // namespace zev::platform
