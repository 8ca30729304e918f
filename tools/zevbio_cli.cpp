// zevbio: the facial demo's flows on the command line, writing the demo's log lines.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/zevBiometrics_Utils.h"
#include "platform/security.h"
#include "zevbio_commands.h"
#include "zevbio_output.h"
#include "zevbio_registry.h"

namespace {

constexpr const char* kDescription =
    "zevbio: the facial sensor through the zevBiometrics library, on the command line. Each "
    "command writes the lines the zevFacial demo logs, one per line, as they happen.";

constexpr const char* kFooter =
    "Exit status: 0 done; 1 nothing recognized, identified or matched within the limit; 2 an "
    "error, whose message and code go to standard error.";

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
const CLI::Range kSubFactor(0, 255, "N");
const CLI::Range kUnit(1u, std::numeric_limits<std::uint32_t>::max(), "N");

// A GUID with or without braces, in either case; what was given is replaced by the braced
// upper-case form.
const CLI::Validator kGuid(
    [](std::string& aText) -> std::string {
        std::string text = aText;
        for (char& c : text) {
            c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        }
        if (text.size() == 36) {
            text = "{" + text + "}";
        }
        try {
            aText = zev::GuidToText(zev::TextToGuid(text));
        } catch (const zev::Exception&) {
            return "'" + aText + "' is not a GUID such as {6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}";
        }
        return {};
    },
    "GUID", "GUID");

// The picture goes to a file; a directory is refused before anything is captured.
const CLI::Validator kPictureFile(
    [](std::string& aText) -> std::string {
        std::error_code ec;
        if (aText.empty() || std::filesystem::is_directory(aText, ec)) {
            return "'" + aText + "' is a directory, not a file";
        }
        return {};
    },
    "FILE.pgm", "FILE.pgm");

constexpr const char* kDbHelp =
    "work on this private database: a storage manager naming it is attached to the facial "
    "component, so the session uses the private pool (the database is registered first when "
    "the service does not list it)";

zev::WINBIO_GUID ParsedGuid(const std::string& aText) {
    return zev::TextToGuid(aText);
}

std::optional<zev::WINBIO_UNIT_ID> GivenUnit(const CLI::Option* aOption,
                                             zev::WINBIO_UNIT_ID aUnit) {
    return aOption->count() > 0 ? std::optional<zev::WINBIO_UNIT_ID>(aUnit) : std::nullopt;
}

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

    std::string database;
    auto* enrollments = app.add_subcommand(
        "enrollments",
        "Initializes the sensors, which opens a session, and lists the current user's "
        "enrollments on the facial unit (\"EnumEnrollment: \" lines); then closes the session.");
    enrollments->add_option("--db", database, kDbHelp)->transform(kGuid);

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

    std::int32_t sampleTimeout = zev::zevBioSensorTimeout;
    auto* identifySample = app.add_subcommand(
        "identify-sample",
        "Initializes the sensors and identifies the next sample the sensor captures: "
        "\"Identify [<unit>]: <identity> <sub-factor>\". Exit status 1 when the sample is "
        "nobody's or none comes within the limit (the pending request is cancelled).");
    identifySample->add_option("--timeout", sampleTimeout, "the limit in milliseconds")
        ->check(kMilliseconds)
        ->capture_default_str();
    identifySample->add_option("--db", database, kDbHelp)->transform(kGuid);

    std::string verifySid;
    int verifySubFactor = zev::WINBIO_SUBTYPE_ANY;
    auto* verify = app.add_subcommand(
        "verify",
        "Initializes the sensors and verifies the next sample against the account: \"Verify "
        "[<unit>]: MATCH <identity> <sub-factor>\". Exit status 1 when it does not match or the "
        "wait is interrupted (SIGINT, SIGTERM).");
    verify->add_option("--sid", verifySid, "the account, in SID form")->transform(kSid)->required();
    verify->add_option("--subfactor", verifySubFactor, "the sub-factor; 255 for any")
        ->check(kSubFactor)
        ->capture_default_str();
    verify->add_option("--db", database, kDbHelp)->transform(kGuid);

    int enrollSubFactor = 0;
    auto* enroll = app.add_subcommand(
        "enroll",
        "Initializes the sensors and enrolls the process user (a new template on a private "
        "pool) from the samples the sensor captures: \"Enroll Begin\", one \"Enroll Capture "
        "[<n>]: \" line per capture, then \"Enroll Commit: <identity> NEW\" (or EXISTING). SIGINT "
        "or SIGTERM cancel it (exit status 2).");
    enroll->add_option("--subfactor", enrollSubFactor, "the sub-factor, e.g. 1 for FRONTAL_FULL")
        ->check(kSubFactor)
        ->required();
    enroll->add_option("--db", database, kDbHelp)->transform(kGuid);

    std::string picture;
    auto* capture = app.add_subcommand(
        "capture",
        "Initializes the sensors with raw access and captures a sample: \"Capture Sample: "
        "<width> x <height>\"; with --out, writes its grey image as a binary PGM picture and "
        "then \"#Captured: <file>\". A private pool (--db) gives no raw access. SIGINT or SIGTERM "
        "cancel the capture (exit status 2).");
    capture->add_option("--out", picture, "the picture's file, created or truncated")
        ->check(kPictureFile);
    capture->add_option("--db", database, kDbHelp)->transform(kGuid);

    std::string deleteSid;
    int deleteSubFactor = 0;
    auto* deleteTemplate = app.add_subcommand(
        "delete",
        "Initializes the sensors and deletes the account's template of the sub-factor: "
        "\"Template Deleted [<unit>]: <identity> <sub-factor>\".");
    deleteTemplate->add_option("--sid", deleteSid, "the account, in SID form")
        ->transform(kSid)
        ->required();
    deleteTemplate->add_option("--subfactor", deleteSubFactor, "the sub-factor; 255 for all")
        ->check(kSubFactor)
        ->required();
    deleteTemplate->add_option("--db", database, kDbHelp)->transform(kGuid);

    auto* db = app.add_subcommand(
        "db",
        "Private databases of the facial factor and the sensor configurations that name them, "
        "in the registry below HKEY_LOCAL_MACHINE (ZEVBIO_REGISTRY on POSIX); changes need "
        "write access. The storage manager's events become lines, its errors \"Error: \" "
        "lines and exit status 2.");
    db->require_subcommand(1, 1);
    std::string databaseId;
    zev::WINBIO_UNIT_ID unit = 0;
    auto* dbList = db->add_subcommand(
        "list",
        "Lists the databases of the facial factor that the service knows: \"EnumDatabase: "
        "{GUID} <file>\".");
    auto* dbAdd = db->add_subcommand(
        "add",
        "Registers the database and adds the unit's sensor configuration naming it: "
        "\"AddDatabase: {GUID} <unit>\", \"AddUnit: {GUID} <unit>\".");
    auto* dbRemove = db->add_subcommand(
        "remove",
        "Removes the database: its file, every sensor configuration naming it (one "
        "\"RemoveDatabase: {GUID}\" each) and its key.");
    auto* dbAddUnit = db->add_subcommand(
        "add-unit", "Adds one sensor configuration naming the database to the unit's device.");
    auto* dbRemoveUnit = db->add_subcommand(
        "remove-unit", "Removes the unit's sensor configurations naming the database.");
    CLI::Option* unitOptions[3] = {};
    int unitIndex = 0;
    for (auto* command : {dbAdd, dbRemove, dbAddUnit, dbRemoveUnit}) {
        command->add_option("--id", databaseId, "the database")->transform(kGuid)->required();
        if (command != dbRemove) {
            unitOptions[unitIndex++] =
                command->add_option("--unit", unit, "the unit; by default the first facial unit")
                    ->check(kUnit);
        }
    }

    std::string key =
        std::string(zev::SzevMachineRoot) + "\\SYSTEM\\CurrentControlSet\\Services\\WbioSrvc";
    auto* reg = app.add_subcommand("reg", "The registry below HKEY_LOCAL_MACHINE.");
    reg->require_subcommand(1, 1);
    auto* regExport = reg->add_subcommand(
        "export",
        "Writes the key and everything below it in the Windows registry export format "
        "(\"Windows Registry Editor Version 5.00\").");
    regExport
        ->add_option("KEY", key, "the key, e.g. HKEY_LOCAL_MACHINE\\SOFTWARE or HKLM\\SOFTWARE")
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
                         "monitor, recognize, identify, identify-sample, verify, enroll, "
                         "capture, delete, db, reg and sim\nRun with --help for more "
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
    if (*reg) {
        return zev::RegistryExport(output, key);
    }
    zev::TzevBioCommands commands(output);
    if (!database.empty()) {
        commands.UseDatabase(ParsedGuid(database));
    }
    const auto subFactor = [](int aValue) {
        return static_cast<zev::WINBIO_BIOMETRIC_SUBTYPE>(aValue);
    };
    if (*identifySample) {
        return commands.IdentifySample(sampleTimeout);
    }
    if (*verify) {
        return commands.Verify(verifySid, subFactor(verifySubFactor));
    }
    if (*enroll) {
        return commands.Enroll(subFactor(enrollSubFactor));
    }
    if (*capture) {
        return commands.Capture(picture);
    }
    if (*deleteTemplate) {
        return commands.Delete(deleteSid, subFactor(deleteSubFactor));
    }
    if (*dbList) {
        return commands.DatabaseList();
    }
    if (*dbAdd) {
        return commands.DatabaseAdd(ParsedGuid(databaseId), GivenUnit(unitOptions[0], unit));
    }
    if (*dbRemove) {
        return commands.DatabaseRemove(ParsedGuid(databaseId));
    }
    if (*dbAddUnit) {
        return commands.DatabaseAddUnit(ParsedGuid(databaseId), GivenUnit(unitOptions[1], unit));
    }
    if (*dbRemoveUnit) {
        return commands.DatabaseRemoveUnit(ParsedGuid(databaseId), GivenUnit(unitOptions[2], unit));
    }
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
