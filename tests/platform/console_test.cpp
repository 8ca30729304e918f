#include <zevBiometrics/platform/console.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#ifdef _WIN32
#include <stdlib.h>
#endif

namespace zev::platform {
namespace {

#ifndef _WIN32
volatile std::sig_atomic_t gOwnHandlerRuns = 0;

// Windows has no way to send Ctrl+Break to this process alone: it reaches the whole console,
// the test runner included. The end-to-end tests of zevbio cover that side where they can.
TEST(ConsoleTest, AnInterruptWithinTheScopeOnlySetsTheFlag) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const InterruptScope scope;
        EXPECT_FALSE(Interrupted());
        ASSERT_EQ(std::raise(signal), 0);
        EXPECT_TRUE(Interrupted());
    }
    // A new scope starts clear.
    const InterruptScope again;
    EXPECT_FALSE(Interrupted());
}

extern "C" void CountSignal(int /*aSignal*/) {
    gOwnHandlerRuns = gOwnHandlerRuns + 1;
}

// What the program did with the signals before the scope is what it does after it; an
// interrupt it ignored (a background job's) stays ignored within the scope too.
TEST(ConsoleTest, TheScopeLeavesTheSignalsAsItFoundThem) {
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, CountSignal);
    {
        const InterruptScope scope;
        ASSERT_EQ(std::raise(SIGINT), 0);
        EXPECT_FALSE(Interrupted()) << "an ignored interrupt is not caught";
        ASSERT_EQ(std::raise(SIGTERM), 0);
        EXPECT_TRUE(Interrupted());
        EXPECT_EQ(gOwnHandlerRuns, 0);
    }
    ASSERT_EQ(std::raise(SIGINT), 0);  // still ignored: the test goes on
    ASSERT_EQ(std::raise(SIGTERM), 0);
    EXPECT_EQ(gOwnHandlerRuns, 1);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}
#endif

TEST(ConsoleTest, ArgumentsComeInUtf8) {
#ifdef _WIN32
    // The process's own wide command line, which argv was made from.
    const std::vector<std::string> arguments = ProgramArguments(__argc, __argv);
    ASSERT_EQ(arguments.size(), static_cast<std::size_t>(__argc));
    EXPECT_NE(arguments[0].find("platform_console_test"), std::string::npos) << arguments[0];
#endif
    // An argv that is not the process's own (not as many words as its command line) is taken
    // as it is.
    char program[] = "zevbio";
    char word[] = "Gesicht-\xC3\xA4";
    char* given[] = {program, word, word, word, word, word, word, word, word, nullptr};
    EXPECT_EQ(ProgramArguments(9, given),
              (std::vector<std::string>{program, word, word, word, word, word, word, word, word}));
}

}  // namespace
}  // namespace zev::platform
