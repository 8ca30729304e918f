// The trace writer: every line put reaches the file in order, a full buffer becomes "lost N"
// lines that count exactly the lines refused, and once stopped it writes each line at once.
#include "recorder/trace_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zevBiometrics/platform/files.h>
#include "recorder/trace_format.h"

namespace zev::trace {
namespace {

std::filesystem::path Fresh(const char* aName) {
    auto path = std::filesystem::temp_directory_path() /
                (std::string("zev_trace_writer_test.") + std::to_string(::getpid()) + "." + aName);
    std::filesystem::remove(path);
    return path;
}

std::string Contents(const std::filesystem::path& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string NoteLine(int aThread, int aN) {
    return "note thread " + std::to_string(aThread) + " line " + std::to_string(aN) + "\n";
}

TEST(TraceWriter, LinesFromManyThreadsAllArriveInEachThreadsOrder) {
    const auto path = Fresh("threads");
    constexpr int kThreads = 4;
    constexpr int kLines = 500;  // far less than the buffer holds: none can be lost
    {
        TraceWriter writer(platform::CreateNewPrivateFile(path.string()), "test");
        std::vector<std::thread> threads;
        threads.reserve(kThreads);
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&writer, t] {
                for (int n = 0; n < kLines; ++n) {
                    writer.Put(NoteLine(t, n));
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    const std::string text = Contents(path);
    const Reading reading = Read(text);
    ASSERT_TRUE(reading.Ok()) << reading.error;
    EXPECT_TRUE(reading.ended);
    for (int t = 0; t < kThreads; ++t) {
        std::size_t after = 0;
        for (int n = 0; n < kLines; ++n) {
            const std::size_t found = text.find(NoteLine(t, n));
            ASSERT_NE(found, std::string::npos) << t << " " << n;
            EXPECT_GE(found, after) << "out of order: thread " << t << " line " << n;
            after = found + 1;
        }
    }
    std::filesystem::remove(path);
}

TEST(TraceWriter, AFullBufferBecomesLostLinesCountingEveryRefusedLine) {
    // A pipe nobody reads yet: the writer's thread blocks on it and the buffer fills.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::FILE* file = ::fdopen(ends[1], "w");
    ASSERT_NE(file, nullptr);
    std::string text;
    std::thread reader;
    {
        TraceWriter writer(file, "test");
        const int total = static_cast<int>(TraceWriter::kCapacity / 10);  // lines of ~25 bytes
        int refused = 0;
        for (int n = 0; n < total; ++n) {
            if (!writer.Put(NoteLine(0, n))) {
                ++refused;
            }
        }
        EXPECT_GT(refused, 0);
        EXPECT_EQ(writer.Lost(), static_cast<std::uint64_t>(refused));
        reader = std::thread([&] {
            char buffer[65536];
            ssize_t count = 0;
            while ((count = ::read(ends[0], buffer, sizeof buffer)) > 0) {
                text.append(buffer, static_cast<std::size_t>(count));
            }
        });
        writer.Close();
        reader.join();
        ::close(ends[0]);
        // The pipe cannot seek: every end line stays; only the lines count here.
        std::istringstream lines(text);
        std::string line;
        int kept = 0;
        std::uint64_t lost = 0;
        while (std::getline(lines, line)) {
            if (line.rfind("note thread", 0) == 0) {
                EXPECT_EQ(line + "\n", NoteLine(0, kept)) << "kept in order";
                ++kept;
            } else if (line.rfind("lost ", 0) == 0) {
                lost += std::stoull(line.substr(5));
            }
        }
        EXPECT_EQ(kept + refused, total);
        EXPECT_EQ(lost, static_cast<std::uint64_t>(refused));
    }
}

TEST(TraceWriter, OnceStoppedEachLineIsOnDiskBeforePutReturns) {
    const auto path = Fresh("stopped");
    TraceWriter writer(platform::CreateNewPrivateFile(path.string()), "test");
    writer.Put(NoteLine(0, 0));
    writer.Stop();
    EXPECT_NE(Contents(path).find(NoteLine(0, 0)), std::string::npos) << "queued line written";
    writer.Put(NoteLine(0, 1));
    const std::string text = Contents(path);
    EXPECT_NE(text.find(NoteLine(0, 1) + "end\n"), std::string::npos) << text;
    EXPECT_TRUE(Read(text).ended);
    writer.Close();
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace zev::trace
