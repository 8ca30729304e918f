#include "sim_control_client.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>

#include "sim_environment.h"

namespace zev::test {

std::string ControlExchange(const std::string& request, std::size_t aLines,
                            std::chrono::steady_clock::duration aLimit) {
    const auto end = std::chrono::steady_clock::now() + aLimit;
    const std::string path = SimControlPath();
    std::string received;
    const auto done = [&] {
        return static_cast<std::size_t>(std::count(received.begin(), received.end(), '\n')) >=
                   aLines ||
               std::chrono::steady_clock::now() >= end;
    };
    char buffer[256];
#ifdef _WIN32
    const std::wstring name(path.begin(), path.end());
    const HANDLE pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        return received;
    }
    DWORD written = 0;
    if (::WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), &written, nullptr) !=
            FALSE &&
        written == request.size()) {
        // Only what has come is read, so no read outlasts the deadline.
        while (!done()) {
            DWORD ready = 0;
            if (::PeekNamedPipe(pipe, nullptr, 0, nullptr, &ready, nullptr) == FALSE) {
                break;
            }
            if (ready == 0) {
                ::Sleep(5);
                continue;
            }
            DWORD n = 0;
            if (::ReadFile(pipe, buffer, std::min<DWORD>(ready, sizeof buffer), &n, nullptr) ==
                    FALSE ||
                n == 0) {
                break;
            }
            received.append(buffer, n);
        }
    }
    ::CloseHandle(pipe);
#else
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        while (!done()) {
            pollfd poll{fd, POLLIN, 0};
            if (::poll(&poll, 1, 100) == 1) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                received.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
#endif
    return received;
}

}  // namespace zev::test
