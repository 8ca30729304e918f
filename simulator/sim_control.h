// The control channel: a local socket (a named pipe on Windows) that takes sensor-script
// commands while the service runs, one per line, each answered with one line.
#pragma once

#include <zevBiometrics/platform/local_socket_server.h>

namespace zev::sim {

using ControlChannel = platform::LocalSocketServer;

}  // namespace zev::sim
