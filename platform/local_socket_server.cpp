// What both sides' socket servers do alike: a connection's lines and their answers.
#include <zevBiometrics/platform/local_socket_server_core.h>

namespace zev::platform::detail {

std::string BusyRefusal() {
    return "ERR the control socket is busy: it serves " + std::to_string(kMaxClients) +
           " connections at a time; try again when one closes\n";
}

void LineReader::Take(std::string_view aBytes, const LocalSocketServer::Handler& aHandler,
                      std::string& aUnsent) {
    for (const char c : aBytes) {
        if (c == '\n') {
            ++lines;
            std::string reply;
            if (discarding) {
                reply = "ERR " + std::to_string(lines) + ": line longer than " +
                        std::to_string(kMaxLine) + " characters";
            } else {
                if (!buffer.empty() && buffer.back() == '\r') {
                    buffer.pop_back();
                }
                reply = aHandler(buffer, lines);
            }
            buffer.clear();
            discarding = false;
            aUnsent += reply;
            aUnsent += '\n';
        } else if (!discarding) {
            buffer += c;
            if (buffer.size() > kMaxLine) {
                buffer.clear();
                discarding = true;
            }
        }
    }
}

}  // namespace zev::platform::detail
