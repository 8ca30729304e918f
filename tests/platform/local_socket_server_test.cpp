// The control channel's server, on both sides (a Unix-domain socket, a named pipe): its lines and
// their answers, and its place taken and given back.
#include <zevBiometrics/platform/local_socket_server.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <zevBiometrics/platform/local_socket.h>
#include <zevBiometrics/platform/local_socket_server_core.h>
#include <zevBiometrics/platform/vcl.h>

namespace zev::platform {
namespace {

using namespace std::chrono_literals;

// Answers each line with its number and its text.
std::string Echo(const std::string& aLine, unsigned aNumber) {
    // The reader passes the number, so the prefix shows which count each line was given.
    return std::to_string(aNumber) + ":" + aLine;
}

TEST(LocalSocketServerLines, EachWholeLineIsAnsweredInTurnHoweverItsBytesCome) {
    // One character past the limit. The first chunk of its case holds only 100 of them, so the
    // refusal has to come from the length gathered over both chunks, and the rest up to the line
    // break has to be dropped.
    const std::string overlong(detail::kMaxLine + 1, 'x');
    const struct {
        const char* what;
        std::vector<std::string> chunks;
        // Everything the reader appends over all chunks, in order, refusals included. A refused
        // line still uses up its number, so the line after the overlong one is answered as 2.
        std::string answers;
    } cases[] = {
        {"two lines at once", {"a\nb\n"}, "1:a\n2:b\n"},
        {"a line in pieces", {"he", "ll", "o\n"}, "1:hello\n"},
        {"no line yet", {"partial"}, ""},
        {"a line ending in CR LF, an empty line", {"a\r\n\n"}, "1:a\n2:\n"},
        {"a CR within a line stays", {"a\rb\n"}, "1:a\rb\n"},
        {"the longest line",
         {std::string(detail::kMaxLine, 'y') + "\n"},
         "1:" + std::string(detail::kMaxLine, 'y') + "\n"},
        {"an overlong line, then another",
         {overlong.substr(0, 100), overlong.substr(100) + "\nnext\n"},
         "ERR 1: line longer than 4096 characters\n2:next\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new reader for each case starts the count at 1 again, and it must live across the
        // chunks because it holds the unfinished line between calls to Take.
        detail::LineReader reader;
        std::string unsent;
        for (const std::string& chunk : c.chunks) {
            reader.Take(chunk, Echo, unsent);
        }
        EXPECT_EQ(unsent, c.answers);
    }
}

TEST(LocalSocketServerLines, ABusyServerSaysHowManyItServes) {
    EXPECT_EQ(detail::BusyRefusal(),
              "ERR the control socket is busy: it serves 16 connections at a time; try again "
              "when one closes\n");
}

// A place of the test's own: a socket in the temporary folder, a pipe's bare name.
std::string FreshPath() {
    // The random number keeps runs on the same machine from meeting at one name, which would make
    // Start fail as it does below for a taken path.
    const std::string name = "zev-server-test-" + std::to_string(std::random_device{}());
#ifdef _WIN32
    return name;
#else
    return (std::filesystem::temp_directory_path() / name).string();
#endif
}

TEST(LocalSocketServer, AnswersRequestsHoldsItsPlaceAndGivesItBack) {
    const std::string path = FreshPath();
    std::string error;
    auto server = LocalSocketServer::Start(path, Echo, error);
    ASSERT_NE(server, nullptr) << error;
    EXPECT_EQ(LocalSocketRequest(path, "hello", 10s), "1:hello");
    EXPECT_EQ(LocalSocketRequest(path, "again", 10s), "1:again");  // each connection counts anew
    // The server's refusal comes back as an ordinary answer, without its line break; the request
    // does not raise.
    EXPECT_EQ(LocalSocketRequest(path, std::string(detail::kMaxLine + 1, 'x'), 10s),
              "ERR 1: line longer than 4096 characters");

    // A string of its own, so that text left in error by the first Start cannot satisfy the check.
    std::string taken;
    EXPECT_EQ(LocalSocketServer::Start(path, Echo, taken), nullptr);
    EXPECT_FALSE(taken.empty());

    // Destroying the server is what frees the path: a request must then raise, and a second server
    // must be able to start there.
    server.reset();
    EXPECT_THROW((void)LocalSocketRequest(path, "gone", 10s), Exception);
    auto next = LocalSocketServer::Start(path, Echo, error);
    ASSERT_NE(next, nullptr) << error;
    EXPECT_EQ(LocalSocketRequest(path, "back", 10s), "1:back");
}

}  // namespace
}  // namespace zev::platform
