// A one-line request to a local socket (a Unix-domain stream socket on POSIX): the client
// side of a control channel that answers each line with one line.
//
// Blocking: LocalSocketRequest blocks until the answer comes or aTimeout has passed.
#pragma once

#include <chrono>
#include <string>

namespace zev::platform {

// Connects to the socket at aPath, sends aLine and a line break, and returns the first line
// of the answer without its line break; also when the peer answered and closed before it took
// the request (a server that turns the connection away says why). Raises Exception with a message
// that names aPath when nothing listens there, the path cannot name a socket, aLine holds a line
// break (it would be more than one request), the peer closes before a whole line, the line is
// unreasonably long, or no line comes within aTimeout.
[[nodiscard]] std::string LocalSocketRequest(const std::string& aPath, const std::string& aLine,
                                             std::chrono::milliseconds aTimeout);

}  // namespace zev::platform
