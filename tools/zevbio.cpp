// zevbio: the facial demo's flows on the command line, writing the demo's log lines.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "platform/security.h"
#include "zevbio_commands.h"
#include "zevbio_output.h"

namespace {

constexpr const char* kDescription =
    "zevbio: the facial sensor through the zevBiometrics library, on the command line. Each "
    "command writes the lines the zevFacial demo logs, one per line, as they happen.";

constexpr const char* kFooter =
    "Exit status: 0 done; 1 nothing recognized or identified within the limit; 2 an error, "
    "whose message and code go to standard error.";

// A SID in the standard string form; what was given is replaced by that form, so that it
// compares equal with the SIDs the service reports.
const CLI::Validator kSid(
    [](std::string& aText) -> std::string {
        const auto sid = zev::platform::StringToSid(aText);
        if (sid.empty()) {
            return "'" + aText +
                   "' is not a SID such as S-1-5-21-1004336348-1177238915-682003330-512";
        }
        aText = zev::platform::SidToString(sid.data(), sid.size());
        return {};
    },
    "SID", "SID");

const CLI::Range kMilliseconds(0, std::numeric_limits<std::int32_t>::max(), "MS");

}  // namespace

int main(int argc, char** argv) {
    CLI::App app(kDescription, "zevbio");
    app.footer(kFooter);
    app.require_subcommand(1, 1);

    auto* units = app.add_subcommand(
        "units",
        "Lists the facial units: for the first, the demo's \"Using unit id: \" and \"Device "
        "instance id: \" lines; for each further unit, \"Unit id: \" and \"Device instance id: "
        "\".");

    auto* enrollments = app.add_subcommand(
        "enrollments",
        "Initializes the sensors, which opens a session, and lists the current user's "
        "enrollments on the facial unit (\"EnumEnrollment: \" lines); then closes the session.");

    std::int32_t seconds = -1;
    auto* monitor = app.add_subcommand(
        "monitor",
        "Initializes the sensors and monitors presence at the facial unit, as the demo's Start "
        "does, until --seconds have passed or SIGINT (Ctrl-C) or SIGTERM; then closes the "
        "session, as Stop does.");
    monitor->add_option("--seconds", seconds, "how long to monitor; without it, until interrupted")
        ->check(CLI::Range(0, std::numeric_limits<std::int32_t>::max(), "N"));

    std::string sid;
    std::int32_t recognizeTimeout = zev::zevBioSensorTimeout;
    auto* recognize = app.add_subcommand(
        "recognize",
        "Initializes the sensors and waits until a face is recognized, as the demo's Recognize "
        "does: the account --sid, or any enrolled face without it. Writes \"#Recognized\" when "
        "one is; exit status 1 when none is within the limit.");
    recognize->add_option("--sid", sid, "the account to wait for, in SID form")->transform(kSid);
    recognize->add_option("--timeout", recognizeTimeout, "the limit in milliseconds")
        ->check(kMilliseconds)
        ->capture_default_str();

    std::int32_t identifyTimeout = zev::zevBioSensorTimeout;
    auto* identify = app.add_subcommand(
        "identify",
        "Initializes the sensors and waits until a face is identified, as the demo's Identify "
        "does. Writes \"#Identified: \" and the account's SID, empty when nobody was identified "
        "within the limit (exit status 1).");
    identify->add_option("--timeout", identifyTimeout, "the limit in milliseconds")
        ->check(kMilliseconds)
        ->capture_default_str();

    std::vector<std::string> words;
    auto* sim = app.add_subcommand(
        "sim",
        "Sends one command of the sensor script, its words joined with blanks, to the control "
        "socket of a running simulated service, named by ZEVBIO_SIM_SOCKET, and writes the "
        "answer. An \"ERR\" answer goes to standard error (exit status 2).");
    sim->add_option("COMMAND", words, "the command and its arguments, e.g. ARRIVE 1")->required();
    // Arguments such as -2146861051 belong to the command.
    sim->prefix_command();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 would only say that a command is missing.
        if (e.get_exit_code() != 0 && argc > 1 && app.get_subcommands().empty()) {
            std::fprintf(stderr,
                         "zevbio: '%s' is not a command; the commands are units, enrollments, "
                         "monitor, recognize, identify and sim\nRun with --help for more "
                         "information.\n",
                         argv[1]);
            return zev::zevBioExitError;
        }
        return app.exit(e) == 0 ? zev::zevBioExitDone : zev::zevBioExitError;
    }

    zev::TzevBioOutput output(stdout, stderr);
    if (*sim) {
        for (const auto& word : sim->remaining()) {
            words.push_back(word);
        }
        return zev::SimCommand(output, words);
    }
    zev::TzevBioCommands commands(output);
    if (*units) {
        return commands.Units();
    }
    if (*enrollments) {
        return commands.Enrollments();
    }
    if (*monitor) {
        return commands.Monitor(seconds);
    }
    if (*recognize) {
        return commands.Recognize(sid, recognizeTimeout);
    }
    return commands.Identify(identifyTimeout);
}
