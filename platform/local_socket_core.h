// Inside the platform layer only: what both sides' socket clients share. Each side moves the
// bytes (a Unix-domain socket, a named pipe); the answer's line and its limit are here.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace zev::platform::detail {

// Far more than any answer of a control channel; a peer that sends more is not one.
inline constexpr std::size_t kMaxAnswer = std::size_t{64} * 1024;

// Fills the buffer with the next bytes of the answer and returns how many (at least one);
// raises Exception when none will come.
using ReceiveAnswer = std::function<std::size_t(char* aBuffer, std::size_t aSize)>;

// The answer's first line without its line break (nor a '\r' before it), from what aReceive
// gives; raises Exception naming aPath when it grows past kMaxAnswer.
[[nodiscard]] std::string ReadAnswerLine(const std::string& aPath, const ReceiveAnswer& aReceive);

}  // namespace zev::platform::detail
