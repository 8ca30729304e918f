/*
 * Exercises the text layer of the sensor script on its own, with no service running. ParseLine
 * turns one line into a command, into nothing, or into an error text, and the tests look at the
 * outcome of each. Many are tables of input and expected result walked by one loop, so a new case
 * is usually a new row. Refusals are compared word for word, which makes the wording part of what
 * is tested. The list of commands is also held against the README, so a usage changed in one place
 * has to change in the other.
 */
#include "simulator/sim_script.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <zevBiometrics/platform/security.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>

namespace zev::sim {
namespace {

// The rows mix upper and lower case, a trailing # comment and GUIDs with and without braces, so
// they also pin that these spellings are accepted. Only the kind is compared here; the values read
// from the arguments have a test of their own.
TEST(SimScript, ParsesEachCommandOfTheVocabulary) {
    struct Case {
        const char* line;
        CommandKind kind;
    };
    const Case cases[] = {
        {"SLEEP 250", CommandKind::Sleep},
        {"arrive 3", CommandKind::Arrive},
        {"TRACK 3 FACE_TOO_FAR|face_too_left", CommandKind::Track},
        {"RECOGNIZE 3 S-1-5-21-1-2-3-1001", CommandKind::Recognize},
        {"DEPART 3   # gone", CommandKind::Depart},
        {"UPDATE_ALL 1 2", CommandKind::UpdateAll},
        {"UNKNOWN", CommandKind::PresenceUnknown},
        {"SAMPLE {0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0}", CommandKind::Sample},
        {"BAD_SAMPLE 0x7", CommandKind::BadSample},
        {"malformed_sample", CommandKind::MalformedSample},
        {"TOUCH 2 SELF", CommandKind::Touch},
        {"touch 2 unknown fp_too_fast", CommandKind::Touch},
        {"ENROLL SELF 1", CommandKind::Enroll},
        {"UNENROLL SELF ANY FINGERPRINT", CommandKind::Unenroll},
        {"UNITS NONE", CommandKind::UnitsNone},
        {"UNIT ADD 8 USB\\VID_1&PID_2\\3", CommandKind::UnitAdd},
        {"UNIT REMOVE 2", CommandKind::UnitRemove},
        {"DATABASE ADD 0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0 FACIAL", CommandKind::DatabaseAdd},
        {"FAIL winbioidentify WINBIO_E_NO_MATCH 3", CommandKind::Fail},
        {"FAIL_COMPLETION WINBIO_OPERATION_CLOSE -2147467259", CommandKind::FailCompletion},
        {"CAPTURES 2", CommandKind::Captures},
        {"FOCUS LOST", CommandKind::FocusLost},
        {"focus gained", CommandKind::FocusGained},
        {"ACCOUNT SYSTEM", CommandKind::AccountSystem},
        {"account user", CommandKind::AccountUser},
        {"LOOP", CommandKind::Loop},
        {"DEMO", CommandKind::Demo},
        {"RESET", CommandKind::Reset},
        {"STATS", CommandKind::Stats},
    };
    for (const auto& c : cases) {
        const auto parsed = ParseLine(c.line);
        ASSERT_TRUE(parsed.Ok()) << c.line << ": " << parsed.error;
        // Ok() also holds for a blank line, which yields no command, so the command's presence is
        // asserted before it is dereferenced.
        ASSERT_TRUE(parsed.command) << c.line;
        EXPECT_EQ(parsed.command->kind, c.kind) << c.line;
    }
}

// The usages of simulator/README.md's table of commands, in its order: each row's
// backquoted forms joined with " | ", as the list writes a command of two forms.
std::vector<std::string> ReadmeUsages() {
    // A file that cannot be opened gives no usages at all, and the comparison with the parser's
    // list then fails.
    std::ifstream file(ZEV_SIM_README_PATH);
    std::vector<std::string> usages;
    std::string line;
    bool inTable = false;
    while (std::getline(file, line)) {
        if (line.starts_with("| Command | Meaning |")) {
            inTable = true;
            continue;
        }
        // Skips everything before the header row, and the rule of dashes right below it.
        if (!inTable || line.starts_with("|---")) {
            continue;
        }
        // The first line that is not a row ends the table, so later tables of the README are never
        // read.
        if (!line.starts_with("|")) {
            break;
        }
        // Takes the first column: from behind the leading bar up to the first bar with a space on
        // both sides. A bar inside a usage is written with a backslash before it, so it does not
        // end the cell.
        const std::string cell = line.substr(1, line.find(" | ", 1) - 1);
        std::string usage;
        for (std::size_t open = cell.find('`'); open != std::string::npos;) {
            const std::size_t close = cell.find('`', open + 1);
            std::string form = cell.substr(open + 1, close - open - 1);
            // Markdown needs a bar in a table cell escaped; the parser's usage has it plain. With
            // "SID\|SELF" the match is at 3, erasing one character leaves "SID|SELF", and the
            // search goes on from the bar at 3, which no longer matches.
            for (std::size_t bar = form.find("\\|"); bar != std::string::npos;
                 bar = form.find("\\|", bar)) {
                form.erase(bar, 1);
            }
            usage += (usage.empty() ? "" : " | ") + form;
            open = cell.find('`', close + 1);
        }
        usages.push_back(usage);
    }
    return usages;
}

// The lists are compared whole, so a missing row, a changed usage and a different order each fail.
// A command that needs arguments is also parsed as its bare word: "SLEEP" alone has to answer
// "usage: SLEEP ms".
TEST(SimScript, TheReadmeListsTheCommandsOfTheParser) {
    std::vector<std::string> listed;
    for (const auto& command : ScriptCommands()) {
        listed.emplace_back(command.usage);
        EXPECT_TRUE(command.usage.starts_with(command.word)) << command.usage;
        // A usage the parser gives for a line missing its arguments is the documented one.
        if (command.minArgs > 0) {
            EXPECT_EQ(ParseLine(command.word).error, "usage: " + std::string(command.usage));
        }
    }
    EXPECT_EQ(ReadmeUsages(), listed);
}

TEST(SimScript, EachCommandIsASceneOrAStateCommandAsItsEntrySays) {
    for (const auto& command : ScriptCommands()) {
        const bool scene = command.nature == CommandNature::Scene;
        EXPECT_EQ(IsSceneCommand(command.kind), scene) << command.word;
        // An entry may stand for two kinds but states its nature once, so both kinds have to share
        // it.
        if (command.secondKind) {
            EXPECT_EQ(IsSceneCommand(*command.secondKind), scene) << command.word;
        }
    }
    // Two answers fixed by hand: the loop alone would still pass if the table and IsSceneCommand
    // were wrong in the same way.
    EXPECT_TRUE(IsSceneCommand(CommandKind::Sleep));
    EXPECT_FALSE(IsSceneCommand(CommandKind::Reset));
}

TEST(SimScript, ReadsTheArgumentsItsCommandsNeed) {
    auto track = ParseLine("TRACK 3 FACE_TOO_FAR|FACE_TOO_LEFT").command;
    ASSERT_TRUE(track);
    EXPECT_EQ(track->track, 3u);
    // Names joined by a bar are combined into one bit mask.
    EXPECT_EQ(track->detail, WINBIO_FACE_TOO_FAR | WINBIO_FACE_TOO_LEFT);

    auto fail = ParseLine("FAIL identify 0x80098005 3").command;
    ASSERT_TRUE(fail);
    // The short name in lower case comes back in the framework's full spelling.
    EXPECT_EQ(fail->function, "WinBioIdentify");
    EXPECT_EQ(fail->status, WINBIO_E_NO_MATCH);
    EXPECT_EQ(fail->count, 3u);

    auto completion = ParseLine("FAIL_COMPLETION close -2147467259").command;
    ASSERT_TRUE(completion);
    EXPECT_EQ(completion->operation, WINBIO_OPERATION_CLOSE);
    // A status may be written as a signed decimal: -2147467259 is 0x80004005 read as a signed
    // 32-bit number, which is E_FAIL.
    EXPECT_EQ(completion->status, E_FAIL);

    auto recognize = ParseLine("RECOGNIZE 1 SELF").command;
    ASSERT_TRUE(recognize);
    EXPECT_EQ(recognize->identity.kind, SimIdentity::Kind::Sid);
    // SELF is resolved while parsing, to the SID of the account running the test.
    EXPECT_EQ(recognize->identity.sid, platform::CurrentUserSid());

    auto touch = ParseLine("TOUCH 7 S-1-5-21-1-2-3-1001 FP_TOO_SHORT").command;
    ASSERT_TRUE(touch);
    EXPECT_EQ(touch->unitId, 7u);
    EXPECT_EQ(touch->identity.kind, SimIdentity::Kind::Sid);
    EXPECT_EQ(touch->detail, WINBIO_FP_TOO_SHORT);
    EXPECT_TRUE(IsSceneCommand(CommandKind::Touch));
    auto good = ParseLine("TOUCH 7 SELF").command;
    ASSERT_TRUE(good);
    // A touch without a detail is a good one: the omitted argument reads as 0.
    EXPECT_EQ(good->detail, 0u);

    auto sample = ParseLine("SAMPLE {0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0}").command;
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->identity.kind, SimIdentity::Kind::Guid);
    EXPECT_EQ(GuidText(sample->identity.guid), "{0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0}");
    // Data1 is 0B1C2D3E, stored as the bytes 3E 2D 1C 0B. The text comparison above would also
    // pass if parser and printer both kept the bytes in reading order; this one would not.
    EXPECT_EQ(sample->identity.guid[0], 0x3E) << "Data1 lies little-endian in memory";
}

TEST(SimScript, RefusesMalformedLinesWithAReason) {
    struct Case {
        const char* line;
        const char* error;
    };
    // Several rows sit just outside a limit: 9223372036854775808 is one above the highest tracking
    // id, and 0 one below the lowest. "TOUCH 2 FP_TOO_FAST" shows that arguments are read by
    // position, so the detail is refused as an identity. "UNIT ADD 8 X Y" gets the usage of the
    // ADD form only, while "UNIT FLY 2" gets both forms.
    const Case cases[] = {
        {"FLY 3", "unknown command 'FLY'"},
        {"SLEEP", "usage: SLEEP ms"},
        {"SLEEP -1", "count '-1' is not a number from 0 to 3600000"},
        {"ARRIVE 0", "tracking id '0' is not a number from 1 to 9223372036854775807"},
        {"DEPART 9223372036854775808",
         "tracking id '9223372036854775808' is not a number from 1 to 9223372036854775807"},
        {"ARRIVE 1 2", "usage: ARRIVE track"},
        {"TRACK 1 TOO_SHINY",
         "reject detail 'TOO_SHINY' is neither a number nor a WINBIO_FACE_/WINBIO_FP_ name"},
        {"RECOGNIZE 1 {0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0}",
         "identity '{0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0}' is not a SID, SELF or UNKNOWN"},
        {"UPDATE_ALL 1 1", "tracking id 1 is listed twice"},
        {"MALFORMED_SAMPLE 3", "usage: MALFORMED_SAMPLE"},
        {"TOUCH 2", "usage: TOUCH unit SID|SELF|UNKNOWN|{GUID} [detail]"},
        {"TOUCH SELF 2", "count 'SELF' is not a number from 1 to 4294967295"},
        {"TOUCH 2 FP_TOO_FAST",
         "identity 'FP_TOO_FAST' is not a SID, SELF or UNKNOWN or a "
         "template GUID"},
        {"TOUCH 2 SELF TOO_WET",
         "reject detail 'TOO_WET' is neither a number nor a WINBIO_FACE_/WINBIO_FP_ name"},
        {"ENROLL UNKNOWN 1", "identity 'UNKNOWN' is not a SID or SELF or a template GUID"},
        {"ENROLL SELF ANY", "cannot enroll sub-factor ANY (255)"},
        {"ENROLL SELF 300", "sub-factor '300' is not a number from 0 to 255"},
        {"UNIT ADD 3 X",
         "factor '3' is not FACIAL, FINGERPRINT, VOICE, IRIS or a single factor bit"},
        {"FAIL WinBioFly 0", "'WinBioFly' is not a framework function"},
        {"FAIL Identify WINBIO_E_NOPE",
         "status 'WINBIO_E_NOPE' is neither a number nor a known status name"},
        {"FAIL_COMPLETION FLY 0", "'FLY' is not an operation type"},
        {"CAPTURES 0", "count '0' is not a number from 1 to 100"},
        {"DATABASE ADD {nope} FACIAL", "'{nope}' is not a GUID"},
        {"DATABASE REMOVE", "usage: DATABASE ADD {GUID} factor | DATABASE REMOVE {GUID}"},
        {"UNITS MAYBE", "usage: UNITS NONE|DEFAULT"},
        {"FOCUS", "usage: FOCUS LOST|GAINED"},
        {"FOCUS AWAY", "usage: FOCUS LOST|GAINED"},
        {"ACCOUNT ROOT", "usage: ACCOUNT USER|SYSTEM"},
        {"UNIT", "usage: UNIT ADD factor device-instance-id | UNIT REMOVE id"},
        {"UNIT FLY 2", "usage: UNIT ADD factor device-instance-id | UNIT REMOVE id"},
        {"UNIT ADD 8 X Y", "usage: UNIT ADD factor device-instance-id"},
        {"UNIT REMOVE", "usage: UNIT REMOVE id"},
        {"UNENROLL SELF", "usage: UNENROLL SID|SELF|{GUID} subfactor|ANY [factor]"},
        {"LOOP 1 2", "usage: LOOP [times]"},
    };
    for (const auto& c : cases) {
        const auto parsed = ParseLine(c.line);
        // A refused line carries no command, so a caller cannot act on one that was half read.
        EXPECT_FALSE(parsed.command) << c.line;
        EXPECT_EQ(parsed.error, c.error) << c.line;
    }
}

TEST(SimScript, BlankLinesAndCommentsAreNothing) {
    for (const char* line : {"", "   ", "# a comment", "\t# indented comment"}) {
        const auto parsed = ParseLine(line);
        EXPECT_TRUE(parsed.Ok());
        EXPECT_FALSE(parsed.command);
    }
    // CRLF counts as one line break and the empty line is kept, giving A, B, an empty line and C;
    // dropping it would shift the numbers of the lines after it. A final newline ends the last
    // line and does not start another.
    EXPECT_EQ(SplitLines("A\r\nB\n\nC").size(), 4u);
    EXPECT_EQ(SplitLines("A\n").size(), 1u);
}

TEST(SimScript, KnowsTheFiftyTwoFunctions) {
    EXPECT_EQ(FrameworkFunctionNames().front(), std::string("WinBioEnumServiceProviders"));
    EXPECT_EQ(FrameworkFunctionNames().back(), std::string("WinBioReleaseFocus"));
    EXPECT_EQ(CanonicalFunctionName("monitorpresence"), "WinBioMonitorPresence");
    // The WinBio prefix alone is not enough: a name outside the framework's list gives no result.
    EXPECT_FALSE(CanonicalFunctionName("WinBioSimCommand"));
}

TEST(SimScript, TrackingIdsAreNeverHandedOutTwiceNorAboveTheLogsRange) {
    struct Case {
        const char* what;
        std::vector<std::uint64_t> tracks;    // arrivals, in order
        std::vector<std::uint64_t> expected;  // their ids
    };
    // In the second row the repeated 1 gets 2 and then 3, so the 2 that arrives last is already
    // taken and becomes 4. In the third, 5 again gives 6, while 2 was never handed out and stays
    // 2. In the last there is nothing above the highest id, so the search falls back to the lowest
    // free one: 1, then 2, then 3.
    const Case cases[] = {
        {"first arrivals keep their number", {3, 1, 2}, {3, 1, 2}},
        {"a number again gets the next after the highest", {1, 1, 1, 2}, {1, 2, 3, 4}},
        {"a number below the highest, first time", {5, 5, 2}, {5, 6, 2}},
        {"at the top: the lowest never handed out",
         {kMaxTrackingId, kMaxTrackingId, 1, kMaxTrackingId},
         {kMaxTrackingId, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Issued ids are remembered, so each row starts with a fresh object.
        TrackingIds ids;
        std::vector<std::uint64_t> issued;
        for (const auto track : c.tracks) {
            issued.push_back(ids.Issue(track));
        }
        EXPECT_EQ(issued, c.expected);
    }

    // A looping scene costs one run of ids, however long it plays.
    TrackingIds looping;
    looping.Issue(7);
    for (int round = 0; round < 100000; ++round) {
        looping.Issue(7);
    }
    // The first call gives 7 and the 100000 repeats give 8 to 100007. They are consecutive, so one
    // run holds them all, and its neighbours 6 and 100008 stay unused.
    EXPECT_EQ(looping.Runs(), 1u);
    EXPECT_TRUE(looping.Used(100007));
    EXPECT_FALSE(looping.Used(100008));
    EXPECT_FALSE(looping.Used(6));
}

// A FIFO that nobody writes: zevbio's end-to-end test (POSIX only). Paths are UTF-8, also
// beyond ASCII (on Windows not read in the ANSI code page).
TEST(SimScript, OnlyARegularFileIsReadAsAScript) {
    namespace fs = std::filesystem;
    // u8string yields char8_t, so its bytes are copied into the plain string that ReadScriptFile
    // takes.
    const auto utf8 = [](const fs::path& aPath) {
        const std::u8string text = aPath.u8string();
        return std::string(text.begin(), text.end());
    };
    // The clock's ticks in the name keep separate runs from sharing a folder.
    const fs::path base =
        fs::temp_directory_path() /
        ("sim-script-test-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (const std::u8string name : {u8"plain", u8"n\u00E4 \u9854"}) {
        const fs::path folder = base / fs::path(name);
        SCOPED_TRACE(utf8(folder));
        fs::remove_all(folder);
        fs::create_directories(folder);
        const std::string file = utf8(folder / "scene.script");
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // it is read. Binary mode keeps the newline a single byte on Windows too.
        std::ofstream(folder / "scene.script", std::ios::binary) << "ARRIVE 1\n";

        std::string text;
        EXPECT_EQ(ReadScriptFile(file, text), "");
        EXPECT_EQ(text, "ARRIVE 1\n");
        EXPECT_EQ(ReadScriptFile(utf8(folder / "missing"), text),
                  "script '" + utf8(folder / "missing") + "' does not exist");
        EXPECT_EQ(ReadScriptFile(utf8(folder), text),
                  "script '" + utf8(folder) + "' is not a regular file");
        // The text held the script read earlier; after the failed reads it must be empty, or a
        // caller could play the old scene.
        EXPECT_EQ(text, "");
    }
    fs::remove_all(base);
}

}  // namespace
}  // namespace zev::sim
