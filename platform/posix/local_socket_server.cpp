#include <zevBiometrics/platform/local_socket_server.h>
#include <zevBiometrics/platform/local_socket_server_core.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zevBiometrics/platform/posix/unique_fd.h>
#include <zevBiometrics/platform/system_error.h>

namespace zev::platform {

namespace {

// strerror's wording, from the thread-safe lookup.
std::string ErrnoText(int aCode) {
    const std::string text = SystemErrorText(aCode);
    return text.empty() ? "Unknown error " + std::to_string(aCode) : text;
}

using detail::kMaxClients;
using detail::kMaxUnread;
// What a client gets when every connection is taken, before it is closed.
const std::string kRefusal = detail::BusyRefusal();

struct Client {
    UniqueFd fd;
    detail::LineReader reader;
    std::string unsent;  // answers waiting for room in the socket
    bool ended = false;  // the client sends no more; it goes once its answers are out
};

// Sends what the socket takes now and keeps the rest; false when the connection is broken.
bool SendSome(int aFd, std::string& aText) {
    while (!aText.empty()) {
        const ssize_t n = ::send(aFd, aText.data(), aText.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        aText.erase(0, static_cast<std::size_t>(n));
    }
    return true;
}

class PosixLocalSocketServer final : public LocalSocketServer {
public:
    PosixLocalSocketServer(UniqueFd aListener, std::string aPath, Handler aHandler,
                           UniqueFd aWakeRead, UniqueFd aWakeWrite)
        : FListener(std::move(aListener)),
          FPath(std::move(aPath)),
          FHandler(std::move(aHandler)),
          FWakeRead(std::move(aWakeRead)),
          FWakeWrite(std::move(aWakeWrite)),
          FThread([this] { Run(); }) {}

    ~PosixLocalSocketServer() override {
        const char byte = 'x';
        [[maybe_unused]] const auto n = ::write(FWakeWrite.get(), &byte, 1);
        FThread.join();
        ::unlink(FPath.c_str());
    }

private:
    // One thread serves every client and never waits on one of them: sockets are
    // non-blocking, and answers a client does not take yet wait in its own buffer.
    void Run() {
        for (;;) {
            std::vector<pollfd> fds;
            fds.push_back({FWakeRead.get(), POLLIN, 0});
            fds.push_back({FListener.get(), POLLIN, 0});
            for (const auto& client : FClients) {
                const short events = static_cast<short>((client.ended ? 0 : POLLIN) |
                                                        (client.unsent.empty() ? 0 : POLLOUT));
                fds.push_back({client.fd.get(), events, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[0].revents != 0) {
                return;
            }
            for (std::size_t i = fds.size(); i-- > 2;) {
                if (fds[i].revents != 0 && !Serve(FClients[i - 2], fds[i].revents)) {
                    FClients.erase(FClients.begin() + static_cast<std::ptrdiff_t>(i - 2));
                }
            }
            if ((fds[1].revents & POLLIN) != 0) {
                Accept();
            }
        }
    }

    // One per round, after the clients' own events: a slot that a client gave up before
    // this one came is free again.
    void Accept() {
        int accepted = -1;
        do {
            accepted = ::accept4(FListener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        } while (accepted < 0 && (errno == EINTR || errno == ECONNABORTED));
        UniqueFd fd(accepted);
        if (!fd) {
            return;
        }
        if (FClients.size() >= kMaxClients) {
            // An empty socket takes the line at once; the client reads it even after the
            // close.
            std::string refusal = kRefusal;
            SendSome(fd.get(), refusal);
            return;
        }
        FClients.push_back(Client{std::move(fd), {}, {}, false});
    }

    // False when the connection is finished.
    bool Serve(Client& aClient, short aRevents) {
        if ((aRevents & POLLIN) != 0 || (!aClient.ended && (aRevents & (POLLHUP | POLLERR)) != 0)) {
            if (!Read(aClient)) {
                return false;
            }
        }
        if (!SendSome(aClient.fd.get(), aClient.unsent) || aClient.unsent.size() > kMaxUnread) {
            return false;
        }
        return !(aClient.ended && aClient.unsent.empty());
    }

    // False when the connection is broken.
    bool Read(Client& aClient) {
        char chunk[1024];
        const ssize_t n = ::read(aClient.fd.get(), chunk, sizeof chunk);
        if (n == 0) {
            aClient.ended = true;
            return true;
        }
        if (n < 0) {
            return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
        }
        aClient.reader.Take(std::string_view(chunk, static_cast<std::size_t>(n)), FHandler,
                            aClient.unsent);
        return true;
    }

    UniqueFd FListener;
    std::string FPath;
    Handler FHandler;
    UniqueFd FWakeRead;
    UniqueFd FWakeWrite;
    std::vector<Client> FClients;
    std::thread FThread;
};

}  // namespace

std::unique_ptr<LocalSocketServer> LocalSocketServer::Start(const std::string& aPath,
                                                            Handler aHandler, std::string& aError) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (aPath.empty() || aPath.size() >= sizeof address.sun_path) {
        aError = "socket path '" + aPath + "' is empty or too long";
        return nullptr;
    }
    std::memcpy(address.sun_path, aPath.c_str(), aPath.size() + 1);

    struct stat st {};
    if (::lstat(aPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            aError = "'" + aPath + "' exists and is not a socket";
            return nullptr;
        }
        // A socket nobody answers on is left over from an earlier run.
        const bool alive = [&] {
            const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            return probe && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address),
                                      sizeof address) == 0;
        }();
        if (alive) {
            aError = "another service listens on '" + aPath + "'";
            return nullptr;
        }
        ::unlink(aPath.c_str());
    }

    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) {
        aError = "socket: " + ErrnoText(errno);
        return nullptr;
    }
    // Only the user may drive the sensor: access for others is taken away before listen,
    // so nobody can connect in between.
    const bool bound =
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (!bound || ::chmod(aPath.c_str(), 0600) != 0 || ::listen(listener.get(), 8) != 0) {
        // unlink may overwrite errno
        const int code = errno;
        if (bound) {
            ::unlink(aPath.c_str());
        }
        aError = "cannot listen on '" + aPath + "': " + ErrnoText(code);
        return nullptr;
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        aError = "pipe: " + ErrnoText(errno);
        ::unlink(aPath.c_str());
        return nullptr;
    }
    UniqueFd wakeRead(wake[0]);
    UniqueFd wakeWrite(wake[1]);
    return std::make_unique<PosixLocalSocketServer>(std::move(listener), aPath, std::move(aHandler),
                                                    std::move(wakeRead), std::move(wakeWrite));
}

}  // namespace zev::platform
