// Inside the platform layer only: what both sides' socket servers share. Each side moves the
// bytes (a Unix-domain socket, a named pipe); the lines, their answers and the limits are here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <zevBiometrics/platform/local_socket_server.h>

namespace zev::platform::detail {

// The longest line a client may send; a longer one is answered with an error, not handled.
inline constexpr std::size_t kMaxLine = 4096;
inline constexpr std::size_t kMaxClients = 16;
// Answers a client has not read yet, beyond what its connection holds. One that lets more pile
// up does not read them, and is dropped rather than allowed to hold the channel.
inline constexpr std::size_t kMaxUnread = std::size_t{64} * 1024;

// What a client gets when every connection is taken, before it is closed (with its line break).
[[nodiscard]] std::string BusyRefusal();

// One connection's lines as its bytes come.
struct LineReader {
    std::string buffer;       // the line so far
    unsigned lines = 0;       // the lines seen so far
    bool discarding = false;  // the rest of an overlong line

    // Takes the bytes that came: each whole line (a "\r" before its "\n" dropped) is answered
    // by aHandler, an overlong one by an error; each answer and its line break go to aUnsent.
    void Take(std::string_view aBytes, const LocalSocketServer::Handler& aHandler,
              std::string& aUnsent);
};

}  // namespace zev::platform::detail
