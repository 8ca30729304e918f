// The control channel: a local socket (a named pipe on Windows) that takes sensor-script
// commands while the service runs, one per line, each answered with one line.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace zev::sim {

class ControlChannel {
public:
    // handler(line, number) answers one line; number counts the lines of the connection.
    using Handler = std::function<std::string(const std::string& line, unsigned number)>;

    virtual ~ControlChannel() = default;

    // Listens at path (created with access for the user only). nullptr with a reason when
    // the path is taken by something else or cannot be bound.
    static std::unique_ptr<ControlChannel> Start(const std::string& path, Handler handler,
                                                 std::string& error);
};

}  // namespace zev::sim
