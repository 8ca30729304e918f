#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cwchar>
#include <cwctype>
#include <iterator>
#include <mutex>
#include <thread>

#include <zevBiometrics/platform/text.h>
#include "zevbio_process.h"

namespace zev::test {

namespace {

using Clock = std::chrono::steady_clock;

std::wstring Wide(const std::string& aText) {
    const std::u16string units = platform::Utf8ToUtf16(aText);
    return {units.begin(), units.end()};
}

// One argument as the C run-time's parser reads it back.
std::wstring Quoted(const std::wstring& aArgument) {
    if (!aArgument.empty() && aArgument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return aArgument;
    }
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : aArgument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

std::wstring Upper(std::wstring aText) {
    for (auto& c : aText) {
        c = static_cast<wchar_t>(std::towupper(c));
    }
    return aText;
}

struct HandleCloser {
    void operator()(HANDLE aHandle) const noexcept { ::CloseHandle(aHandle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

}  // namespace

struct ZevbioProcess::State {
    Handle Process;
    DWORD ProcessId = 0;
    std::mutex Lock;
    std::condition_variable Changed;
    std::string OutText;  // guarded by Lock, as the two below
    std::string ErrText;
    bool OutDone = false;
    bool ErrDone = false;
    std::thread OutReader;
    std::thread ErrReader;

    void Read(HANDLE aPipe, std::string& aText, bool& aDone) {
        const Handle pipe(aPipe);
        char buffer[4096];
        DWORD read = 0;
        while (::ReadFile(aPipe, buffer, sizeof(buffer), &read, nullptr) != FALSE && read > 0) {
            const std::lock_guard lock(Lock);
            aText.append(buffer, read);
            Changed.notify_all();
        }
        const std::lock_guard lock(Lock);
        aDone = true;
        Changed.notify_all();
    }
};

ZevbioProcess::ZevbioProcess(const std::string& aProgram, const Lines& aArgs,
                             const std::map<std::string, std::string>& aEnvironment)
    : FState(std::make_unique<State>()) {
    // Names compare without case on Windows; the hidden "=C:" entries are kept as they are.
    std::map<std::wstring, std::wstring> environment;
    const auto setVariable = [&](const std::wstring& aName, const std::wstring& aValue) {
        const std::wstring key = Upper(aName);
        for (auto it = environment.begin(); it != environment.end();) {
            it = Upper(it->first) == key ? environment.erase(it) : std::next(it);
        }
        environment[aName] = aValue;
    };
    const std::unique_ptr<wchar_t, decltype(&::FreeEnvironmentStringsW)> block(
        ::GetEnvironmentStringsW(), &::FreeEnvironmentStringsW);
    for (const wchar_t* entry = block.get(); entry != nullptr && *entry != L'\0';
         entry += std::wcslen(entry) + 1) {
        const std::wstring text = entry;
        const auto equals = text.find(L'=', 1);
        if (equals != std::wstring::npos) {
            environment[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (auto it = environment.begin(); it != environment.end();) {
        it = Upper(it->first) == L"ZEVBIO_SIM_SOCKET" ? environment.erase(it) : std::next(it);
    }
    for (const auto& [name, value] : aEnvironment) {
        setVariable(Wide(name), Wide(value));
    }
    std::wstring envBlock;
    for (const auto& [name, value] : environment) {
        envBlock += name + L"=" + value;
        envBlock += L'\0';
    }
    envBlock += L'\0';

    std::wstring commandLine = Quoted(Wide(aProgram));
    for (const auto& argument : aArgs) {
        commandLine += L" " + Quoted(Wide(argument));
    }

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead = nullptr;
    HANDLE outWrite = nullptr;
    HANDLE errRead = nullptr;
    HANDLE errWrite = nullptr;
    EXPECT_NE(::CreatePipe(&outRead, &outWrite, &inheritable, 0), FALSE);
    EXPECT_NE(::CreatePipe(&errRead, &errWrite, &inheritable, 0), FALSE);
    ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    const Handle outChild(outWrite);
    const Handle errChild(errWrite);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION info{};
    // A process group of its own, so that Ctrl+Break reaches it alone.
    const BOOL created = ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                                          CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP,
                                          envBlock.data(), nullptr, &startup, &info);
    EXPECT_NE(created, FALSE) << aProgram << ": error " << ::GetLastError();
    if (created != FALSE) {
        ::CloseHandle(info.hThread);
        FState->Process.reset(info.hProcess);
        FState->ProcessId = info.dwProcessId;
    }
    State& state = *FState;
    state.OutReader =
        std::thread([&state, outRead] { state.Read(outRead, state.OutText, state.OutDone); });
    state.ErrReader =
        std::thread([&state, errRead] { state.Read(errRead, state.ErrText, state.ErrDone); });
}

ZevbioProcess::~ZevbioProcess() {
    if (FState->Process) {
        ::TerminateProcess(FState->Process.get(), 1);
        ::WaitForSingleObject(FState->Process.get(), INFINITE);
    }
    // The pipes end with the process.
    FState->OutReader.join();
    FState->ErrReader.join();
}

bool ZevbioProcess::WaitForLine(const std::string& aLine) {
    std::unique_lock lock(FState->Lock);
    bool found = false;
    FState->Changed.wait_until(lock, Clock::now() + kZevbioDeadline, [&] {
        for (const auto& line : SplitLines(FState->OutText)) {
            found = found || line == aLine;
        }
        return found || FState->OutDone;
    });
    return found;
}

std::optional<int> ZevbioProcess::Finish() {
    const auto deadline = Clock::now() + kZevbioDeadline;
    {
        std::unique_lock lock(FState->Lock);
        if (!FState->Changed.wait_until(lock, deadline,
                                        [&] { return FState->OutDone && FState->ErrDone; })) {
            return std::nullopt;
        }
    }
    if (!FState->Process) {
        return std::nullopt;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (::WaitForSingleObject(FState->Process.get(), static_cast<DWORD>(std::max<long long>(
                                                         left.count(), 0))) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD status = 0;
    ::GetExitCodeProcess(FState->Process.get(), &status);
    FState->Process.reset();
    return static_cast<int>(status);
}

bool ZevbioProcess::CanInterrupt() {
    // Ctrl+Break reaches only the process groups of the sender's own console.
    DWORD processes[1] = {};
    return ::GetConsoleProcessList(processes, 1) > 0;
}

void ZevbioProcess::Interrupt(bool /*aTerminate*/) {
    EXPECT_NE(::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, FState->ProcessId), FALSE)
        << "error " << ::GetLastError();
}

Lines ZevbioProcess::Out() const {
    const std::lock_guard lock(FState->Lock);
    return SplitLines(FState->OutText);
}

Lines ZevbioProcess::Err() const {
    const std::lock_guard lock(FState->Lock);
    return SplitLines(FState->ErrText);
}

// The C run-time writes text files with CR LF.
Lines SplitLines(const std::string& aText) {
    Lines lines;
    std::size_t start = 0;
    for (std::size_t end; (end = aText.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = aText.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

}  // namespace zev::test
