// The control channel's server over a named pipe. One thread serves every client with
// overlapped transfers and never waits on one of them; answers a client does not take yet wait
// in its own buffer. The pipe's security descriptor grants the current user alone, so nobody
// else can open it or make an instance of it, and remote clients are turned away.
#include <zevBiometrics/platform/local_socket_server.h>
#include <zevBiometrics/platform/local_socket_server_core.h>

#include <windows.h>

#include <sddl.h>

#include <string>
#include <thread>
#include <vector>

#include <zevBiometrics/platform/security.h>
#include <zevBiometrics/platform/system_error.h>
#include <zevBiometrics/platform/win32/handle.h>
#include <zevBiometrics/platform/win32/pipe_name.h>
#include <zevBiometrics/platform/win32/wide.h>

namespace zev::platform {

namespace {

using detail::kMaxClients;
using detail::kMaxUnread;
constexpr DWORD kPipeBuffer = 4096;
// What a client gets when every connection is taken, before it is closed.
const std::string kRefusal = detail::BusyRefusal();

std::string ErrorText(DWORD aError) {
    std::string text = SystemErrorText(static_cast<std::int32_t>(aError));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text.empty() ? "error " + std::to_string(aError) : text;
}

// Waits until a transfer that was started on the handle has ended, after asking it to.
void EndTransfer(HANDLE aHandle, OVERLAPPED& aOverlapped, bool& aPending) {
    if (aPending) {
        ::CancelIoEx(aHandle, &aOverlapped);
        DWORD moved = 0;
        ::GetOverlappedResult(aHandle, &aOverlapped, &moved, TRUE);
        aPending = false;
    }
}

struct Client {
    win32::UniqueFile pipe;
    win32::UniqueHandle readEvent{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    win32::UniqueHandle writeEvent{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    OVERLAPPED readOverlapped{};
    OVERLAPPED writeOverlapped{};
    char chunk[1024] = {};
    detail::LineReader reader;
    std::string sending;  // handed to the pipe, not yet taken
    std::string unsent;   // answers waiting for the pipe
    bool reading = false;
    bool writing = false;
    bool ended = false;  // the client sends no more; it goes once its answers are out
    bool broken = false;

    explicit Client(win32::UniqueFile aPipe) : pipe(std::move(aPipe)) {}
    ~Client() {
        EndTransfer(pipe.get(), readOverlapped, reading);
        EndTransfer(pipe.get(), writeOverlapped, writing);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    [[nodiscard]] bool Finished() const {
        return broken || !readEvent || !writeEvent ||
               (ended && !writing && sending.empty() && unsent.empty());
    }
};

class Win32LocalSocketServer final : public LocalSocketServer {
public:
    Win32LocalSocketServer(std::wstring aName, win32::UniqueLocalMemory aSecurity,
                           win32::UniqueFile aFirst, win32::UniqueHandle aWake,
                           win32::UniqueHandle aListenEvent, Handler aHandler)
        : FName(std::move(aName)),
          FSecurity(std::move(aSecurity)),
          FListener(std::move(aFirst)),
          FWake(std::move(aWake)),
          FListenEvent(std::move(aListenEvent)),
          FHandler(std::move(aHandler)) {
        FThread = std::thread([this] { Run(); });
    }

    ~Win32LocalSocketServer() override {
        ::SetEvent(FWake.get());
        FThread.join();
        FClients.clear();
        EndTransfer(FListener.get(), FListenOverlapped, FListening);
    }

private:
    void Run() {
        for (;;) {
            if (!FListening && !FConnected) {
                Listen();
            }
            for (auto& client : FClients) {
                Start(*client);
            }
            std::erase_if(FClients, [](const auto& client) { return client->Finished(); });

            std::vector<HANDLE> handles{FWake.get()};
            if (FListening || FConnected) {
                handles.push_back(FListenEvent.get());
            }
            for (const auto& client : FClients) {
                if (client->reading) {
                    handles.push_back(client->readEvent.get());
                }
                if (client->writing) {
                    handles.push_back(client->writeEvent.get());
                }
            }
            // Without an instance to listen on (the system refused one), try again soon.
            const DWORD wait =
                ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                         FListening || FConnected ? INFINITE : 100);
            if (wait == WAIT_OBJECT_0 || wait == WAIT_FAILED ||
                ::WaitForSingleObject(FWake.get(), 0) == WAIT_OBJECT_0) {
                return;
            }
            for (auto& client : FClients) {
                Collect(*client);
            }
            std::erase_if(FClients, [](const auto& client) { return client->Finished(); });
            // After the clients' own events: a slot that a client gave up is free again.
            if (FConnected || (FListening && Connected())) {
                Accept();
            }
        }
    }

    // Makes a new instance of the pipe, unless the first is still unused, and waits for a
    // client on it.
    void Listen() {
        if (!FListener) {
            SECURITY_ATTRIBUTES attributes{sizeof attributes, FSecurity.get(), FALSE};
            FListener.reset(::CreateNamedPipeW(
                FName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, &attributes));
            if (!FListener) {
                return;  // tried again in the next round, after any client's event
            }
        }
        FListenOverlapped = OVERLAPPED{};
        FListenOverlapped.hEvent = FListenEvent.get();
        // A connection made at once does not signal the event: the wait must not miss it.
        if (::ConnectNamedPipe(FListener.get(), &FListenOverlapped) != FALSE) {
            FConnected = true;
            ::SetEvent(FListenEvent.get());
            return;
        }
        switch (::GetLastError()) {
            case ERROR_IO_PENDING:
                FListening = true;
                break;
            case ERROR_PIPE_CONNECTED:  // a client came between the instance and the call
                FConnected = true;
                ::SetEvent(FListenEvent.get());
                break;
            default:  // a client that came and went already
                FListener.reset();
                break;
        }
    }

    bool Connected() {
        DWORD moved = 0;
        if (::GetOverlappedResult(FListener.get(), &FListenOverlapped, &moved, FALSE) != FALSE) {
            FListening = false;
            FConnected = true;
            return true;
        }
        if (::GetLastError() != ERROR_IO_INCOMPLETE) {
            FListening = false;
            FListener.reset();
        }
        return false;
    }

    void Accept() {
        FConnected = false;
        ::ResetEvent(FListenEvent.get());
        win32::UniqueFile pipe = std::move(FListener);
        if (FClients.size() >= kMaxClients) {
            // An empty pipe takes the line at once; the client reads it even after the close.
            OVERLAPPED overlapped{};
            const win32::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
            overlapped.hEvent = event.get();
            bool pending =
                ::WriteFile(pipe.get(), kRefusal.data(), static_cast<DWORD>(kRefusal.size()),
                            nullptr, &overlapped) == FALSE &&
                ::GetLastError() == ERROR_IO_PENDING;
            if (pending && ::WaitForSingleObject(event.get(), 0) == WAIT_OBJECT_0) {
                DWORD moved = 0;
                ::GetOverlappedResult(pipe.get(), &overlapped, &moved, FALSE);
                pending = false;
            }
            EndTransfer(pipe.get(), overlapped, pending);
            return;
        }
        FClients.push_back(std::make_unique<Client>(std::move(pipe)));
    }

    // Starts the client's next read and the sending of its waiting answers.
    static void Start(Client& aClient) {
        if (aClient.Finished()) {
            return;
        }
        if (!aClient.reading && !aClient.ended) {
            aClient.readOverlapped = OVERLAPPED{};
            aClient.readOverlapped.hEvent = aClient.readEvent.get();
            if (::ReadFile(aClient.pipe.get(), aClient.chunk, sizeof aClient.chunk, nullptr,
                           &aClient.readOverlapped) != FALSE ||
                ::GetLastError() == ERROR_IO_PENDING) {
                aClient.reading = true;  // its event says when it is done, also when it is now
            } else {
                Ended(aClient, ::GetLastError());
            }
        }
        if (!aClient.writing && aClient.sending.empty() && !aClient.unsent.empty()) {
            aClient.sending.swap(aClient.unsent);
            aClient.writeOverlapped = OVERLAPPED{};
            aClient.writeOverlapped.hEvent = aClient.writeEvent.get();
            if (::WriteFile(aClient.pipe.get(), aClient.sending.data(),
                            static_cast<DWORD>(aClient.sending.size()), nullptr,
                            &aClient.writeOverlapped) != FALSE ||
                ::GetLastError() == ERROR_IO_PENDING) {
                aClient.writing = true;
            } else {
                aClient.broken = true;
            }
        }
        if (aClient.sending.size() + aClient.unsent.size() > kMaxUnread) {
            aClient.broken = true;
        }
    }

    static void Ended(Client& aClient, DWORD aError) {
        if (aError == ERROR_BROKEN_PIPE || aError == ERROR_PIPE_NOT_CONNECTED) {
            aClient.ended = true;
        } else {
            aClient.broken = true;
        }
    }

    void Collect(Client& aClient) {
        DWORD moved = 0;
        if (aClient.reading) {
            if (::GetOverlappedResult(aClient.pipe.get(), &aClient.readOverlapped, &moved, FALSE) !=
                FALSE) {
                aClient.reading = false;
                Take(aClient, moved);
            } else if (const DWORD error = ::GetLastError(); error != ERROR_IO_INCOMPLETE) {
                aClient.reading = false;
                Ended(aClient, error);
            }
        }
        if (aClient.writing) {
            if (::GetOverlappedResult(aClient.pipe.get(), &aClient.writeOverlapped, &moved,
                                      FALSE) != FALSE) {
                aClient.writing = false;
                aClient.sending.erase(0, moved);
                // Whatever a short write left goes first next time.
                aClient.unsent.insert(0, aClient.sending);
                aClient.sending.clear();
            } else if (::GetLastError() != ERROR_IO_INCOMPLETE) {
                aClient.writing = false;
                aClient.broken = true;
            }
        }
    }

    void Take(Client& aClient, DWORD aCount) {
        aClient.reader.Take(std::string_view(aClient.chunk, aCount), FHandler, aClient.unsent);
    }

    std::wstring FName;
    win32::UniqueLocalMemory FSecurity;
    win32::UniqueFile FListener;
    win32::UniqueHandle FWake;
    win32::UniqueHandle FListenEvent;
    OVERLAPPED FListenOverlapped{};
    bool FListening = false;
    bool FConnected = false;
    Handler FHandler;
    std::vector<std::unique_ptr<Client>> FClients;
    std::thread FThread;
};

}  // namespace

std::unique_ptr<LocalSocketServer> LocalSocketServer::Start(const std::string& aPath,
                                                            Handler aHandler, std::string& aError) {
    const std::wstring name = win32::PipeName(aPath);
    if (name.empty()) {
        aError = "'" + aPath + "' cannot name a pipe";
        return nullptr;
    }
    // Only the user may drive the sensor: the pipe's access list grants the process's user
    // alone, and protects it from inherited entries.
    const std::vector<std::uint8_t> sid = CurrentUserSid();
    const std::string sidText = sid.empty() ? std::string() : SidToString(sid.data(), sid.size());
    if (sidText.empty()) {
        aError = "cannot tell the user the process runs as";
        return nullptr;
    }
    win32::UniqueLocalMemory security;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            win32::Wide("D:P(A;;GA;;;" + sidText + ")").c_str(), SDDL_REVISION_1, security.put(),
            nullptr) == FALSE) {
        aError = "cannot make the pipe's access list: " + ErrorText(::GetLastError());
        return nullptr;
    }
    // A pipe of that name that answers is taken (the first-instance flag below says so too,
    // but not on every system that runs Windows programs).
    if (::WaitNamedPipeW(name.c_str(), 1) != FALSE || ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        aError = "another service listens on '" + aPath + "'";
        return nullptr;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security.get(), FALSE};
    // The first instance says whether the name is taken: by a running service, or by anyone.
    win32::UniqueFile first(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, &attributes));
    if (!first) {
        const DWORD code = ::GetLastError();
        aError = code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY
                     ? "another service listens on '" + aPath + "'"
                     : "cannot listen on '" + aPath + "': " + ErrorText(code);
        return nullptr;
    }
    win32::UniqueHandle wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    win32::UniqueHandle listenEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!wake || !listenEvent) {
        aError = "cannot make an event: " + ErrorText(::GetLastError());
        return nullptr;
    }
    return std::make_unique<Win32LocalSocketServer>(name, std::move(security), std::move(first),
                                                    std::move(wake), std::move(listenEvent),
                                                    std::move(aHandler));
}

}  // namespace zev::platform
