// A raw client of the simulated service's control socket (a named pipe on Windows), for
// requests of several lines, which LocalSocketRequest does not send.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace zev::test {

// Sends aRequest down one connection to SimControlPath() and returns what came back until
// aLines line breaks had come, the peer closed, or aLimit passed.
std::string ControlExchange(const std::string& aRequest, std::size_t aLines,
                            std::chrono::steady_clock::duration aLimit = std::chrono::seconds(10));

}  // namespace zev::test
