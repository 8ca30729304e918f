// Part of every Windows test program: an exception that nothing handles ends the program at
// once with the exception's code as its exit status, after one line on standard error. It
// never exits 0 and never waits in a debugger or an error dialog.
#include <windows.h>

#include <cstdio>

namespace {

LONG WINAPI EndWithTheExceptionCode(EXCEPTION_POINTERS* aException) {
    const EXCEPTION_RECORD* record = aException->ExceptionRecord;
    std::fprintf(stderr, "Unhandled exception 0x%08lX at %p\n", record->ExceptionCode,
                 record->ExceptionAddress);
    std::fflush(stderr);
    // Under Wine only the low byte of the status reaches the caller: never let that be 0.
    const auto code = static_cast<UINT>(record->ExceptionCode);
    ::TerminateProcess(::GetCurrentProcess(), (code & 0xFFu) != 0 ? code : code | 0xFFu);
    return EXCEPTION_EXECUTE_HANDLER;
}

const bool g_installed = [] {
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    ::SetUnhandledExceptionFilter(&EndWithTheExceptionCode);
    return true;
}();

}  // namespace
