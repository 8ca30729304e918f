#include "zevbio_output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace zev {
namespace {

// What one file received, read back from the start.
std::string Contents(std::FILE* aFile) {
    std::rewind(aFile);
    std::string text;
    for (int c; (c = std::fgetc(aFile)) != EOF;) {
        text += static_cast<char>(c);
    }
    return text;
}

class ZevbioOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        FOut = std::tmpfile();
        FErr = std::tmpfile();
        ASSERT_NE(FOut, nullptr);
        ASSERT_NE(FErr, nullptr);
    }
    void TearDown() override {
        std::fclose(FOut);
        std::fclose(FErr);
    }

    std::FILE* FOut = nullptr;
    std::FILE* FErr = nullptr;
};

TEST_F(ZevbioOutputTest, LinesAndFailuresGoToTheirFiles) {
    TzevBioOutput output(FOut, FErr);
    output.Line("Open Session");
    output.Error("A biometric sensor has failed.", -2146861002);
    output.Line("");
    output.Problem("No session opened within 10000 ms");
    output.Error("", -2147024891);
    // The library's own numbers keep their code; a failure without a status has none.
    output.Error("Database already exists: {X}", 5004);
    output.Error("Sensor not found!.", 0);
    EXPECT_EQ(Contents(FOut), "Open Session\n\n");
    EXPECT_EQ(Contents(FErr),
              "zevbio: A biometric sensor has failed. (code -2146861002)\n"
              "zevbio: No session opened within 10000 ms\n"
              "zevbio: Status 0x80070005 (code -2147024891)\n"
              "zevbio: Database already exists: {X} (code 5004)\n"
              "zevbio: Sensor not found!.\n");
}

TEST_F(ZevbioOutputTest, TheResultComesJustBeforeTheCloseWhateverArrivesFirst) {
    using Step = std::function<void(TzevBioOutput&)>;
    const Step expect = [](TzevBioOutput& o) { o.ExpectResult(); };
    const Step recognize = [](TzevBioOutput& o) { o.Line("Monitor Presence [1]: RECOGNIZE"); };
    const Step recognized = [](TzevBioOutput& o) { o.Result("#Recognized"); };
    const Step nothing = [](TzevBioOutput& o) { o.Result(""); };
    const Step closed = [](TzevBioOutput& o) { o.SessionClosed("Session Closed"); };
    const Step flush = [](TzevBioOutput& o) { o.Flush(); };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* out;
    };
    const Case cases[] = {
        {"result first",
         {expect, recognize, recognized, closed, flush},
         "Monitor Presence [1]: RECOGNIZE\n#Recognized\nSession Closed\n"},
        {"close first",
         {expect, recognize, closed, recognized, flush},
         "Monitor Presence [1]: RECOGNIZE\n#Recognized\nSession Closed\n"},
        {"close first, nothing recognized", {expect, closed, nothing, flush}, "Session Closed\n"},
        {"no close", {expect, recognized, flush}, "#Recognized\n"},
        {"no result, no close", {expect, flush}, ""},
        {"nothing expected", {closed, recognized, flush}, "Session Closed\n#Recognized\n"},
        {"a second recognition",
         {expect, recognized, closed, expect, closed, recognized, flush},
         "#Recognized\nSession Closed\n#Recognized\nSession Closed\n"},
        {"flushed twice",
         {expect, recognized, flush, flush, closed},
         "#Recognized\nSession Closed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        {
            TzevBioOutput output(out, FErr);
            for (const auto& step : c.steps) {
                step(output);
            }
        }
        EXPECT_EQ(Contents(out), c.out);
        std::fclose(out);
    }
    EXPECT_EQ(Contents(FErr), "");
}

}  // namespace
}  // namespace zev
