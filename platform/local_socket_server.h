// The server side of a local control channel: a Unix-domain stream socket (POSIX) or a named
// pipe (Win32, "\\.\pipe\name" or a bare name below it) that only the current user may
// open. It takes commands one per line and answers each with one line, from a thread of its own
// that never waits on one client; at most 16 clients at a time, and one more is told so.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace zev::platform {

class LocalSocketServer {
public:
    // handler(line, number) answers one line; number counts the lines of the connection.
    using Handler = std::function<std::string(const std::string& aLine, unsigned aNumber)>;

    virtual ~LocalSocketServer() = default;

    // Listens at path (created with access for the user only). nullptr with a reason when
    // the path is taken by something else or cannot be bound. The handler runs on the
    // server's thread; destroying the server waits for that thread.
    static std::unique_ptr<LocalSocketServer> Start(const std::string& aPath, Handler aHandler,
                                                    std::string& aError);
};

}  // namespace zev::platform
