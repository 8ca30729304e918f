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
#include <vector>

#include "simulator/sim_control.h"

namespace zev::sim {

namespace {

constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxClients = 16;

struct Client {
    int fd = -1;
    std::string buffer;
    unsigned lines = 0;
    bool discarding = false;  // the rest of an overlong line
};

class PosixControlChannel final : public ControlChannel {
public:
    PosixControlChannel(int listener, std::string path, Handler handler, int wakeRead,
                        int wakeWrite)
        : listener_(listener),
          path_(std::move(path)),
          handler_(std::move(handler)),
          wakeRead_(wakeRead),
          wakeWrite_(wakeWrite),
          thread_([this] { Run(); }) {}

    ~PosixControlChannel() override {
        const char byte = 'x';
        [[maybe_unused]] const auto n = ::write(wakeWrite_, &byte, 1);
        thread_.join();
        for (auto& client : clients_) {
            ::close(client.fd);
        }
        ::close(listener_);
        ::close(wakeRead_);
        ::close(wakeWrite_);
        ::unlink(path_.c_str());
    }

private:
    void Run() {
        for (;;) {
            std::vector<pollfd> fds;
            fds.push_back({wakeRead_, POLLIN, 0});
            fds.push_back({listener_, POLLIN, 0});
            for (const auto& client : clients_) {
                fds.push_back({client.fd, POLLIN, 0});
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
                if (fds[i].revents != 0 && !Read(clients_[i - 2])) {
                    ::close(clients_[i - 2].fd);
                    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i - 2));
                }
            }
            if ((fds[1].revents & POLLIN) != 0) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    if (clients_.size() >= kMaxClients) {
                        ::close(fd);
                    } else {
                        clients_.push_back(Client{fd, {}, 0, false});
                    }
                }
            }
        }
    }

    // False when the connection is finished.
    bool Read(Client& client) {
        char chunk[1024];
        const ssize_t n = ::read(client.fd, chunk, sizeof chunk);
        if (n <= 0) {
            return n < 0 && errno == EINTR;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = chunk[i];
            if (c == '\n') {
                ++client.lines;
                std::string reply;
                if (client.discarding) {
                    reply = "ERR " + std::to_string(client.lines) + ": line longer than " +
                            std::to_string(kMaxLine) + " characters";
                } else {
                    if (!client.buffer.empty() && client.buffer.back() == '\r') {
                        client.buffer.pop_back();
                    }
                    reply = handler_(client.buffer, client.lines);
                }
                client.buffer.clear();
                client.discarding = false;
                reply += '\n';
                if (!WriteAll(client.fd, reply)) {
                    return false;
                }
            } else if (!client.discarding) {
                client.buffer += c;
                if (client.buffer.size() > kMaxLine) {
                    client.buffer.clear();
                    client.discarding = true;
                }
            }
        }
        return true;
    }

    static bool WriteAll(int fd, const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    int listener_;
    std::string path_;
    Handler handler_;
    int wakeRead_;
    int wakeWrite_;
    std::vector<Client> clients_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<ControlChannel> ControlChannel::Start(const std::string& path, Handler handler,
                                                      std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "socket path '" + path + "' is empty or too long";
        return nullptr;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = "'" + path + "' exists and is not a socket";
            return nullptr;
        }
        // A socket nobody answers on is left over from an earlier run.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool alive =
            probe >= 0 &&
            ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0) {
            ::close(probe);
        }
        if (alive) {
            error = "another service listens on '" + path + "'";
            return nullptr;
        }
        ::unlink(path.c_str());
    }

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    // Only the user may drive the sensor: access for others is taken away before listen,
    // so nobody can connect in between.
    const bool bound =
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::listen(listener, 8) != 0) {
        if (bound) {
            ::unlink(path.c_str());
        }
        error = "cannot listen on '" + path + "': " + std::strerror(errno);
        ::close(listener);
        return nullptr;
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        ::close(listener);
        ::unlink(path.c_str());
        return nullptr;
    }
    return std::make_unique<PosixControlChannel>(listener, path, std::move(handler), wake[0],
                                                 wake[1]);
}

}  // namespace zev::sim
