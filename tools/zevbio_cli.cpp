/*
 * Turns a command line into one run of a facial or fingerprint command and returns its exit
 * status. The table kSubcommands drives it all: ZevbioMain builds a CLI11 parser from each row,
 * whose option function binds the options to one shared TzevBioArguments. After parsing, the row
 * of the parsed command gets a TzevBioRun, which holds the arguments and the output and makes the
 * TzevBioCommands only when a command asks for it. Validators both refuse bad values and rewrite
 * good ones, so the commands rely on their having run first. ZevbioVersionText and
 * ZevbioCommandList give the version and the command list apart from any run.
 */
#include "zevbio_cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <zevBiometrics/common/zevBiometrics_Classes.h>
#include <zevBiometrics/common/zevBiometrics_Utils.h>
#include <zevBiometrics/platform/files.h>
#include <zevBiometrics/platform/security.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio.h>
#include "zevbio_commands.h"
#include "zevbio_output.h"
#include "zevbio_registry.h"
#include "zevbio_trace.h"

namespace zev {

namespace {

constexpr const char* kDescription =
    "zevbio: the facial sensor through the zevBiometrics library, on the command line. Each "
    "command writes the lines the zevFacial demo logs, one per line, as they happen.";

// The numbers here have to stay in step with kExitDone and kExitError, which ZevbioMain returns,
// and with what the commands return.
constexpr const char* kFooter =
    "Exit status: 0 done; 1 nothing recognized, identified or matched within the limit; 2 an "
    "error, whose message and code go to standard error.";

// A SID in the standard string form; what was given is replaced by that form, so that it
// compares equal with the SIDs the service reports.
const CLI::Validator kSid(
    [](std::string& aText) -> std::string {
        // A malformed SID comes back empty. CLI11 takes a non-empty return value as the refusal's
        // message and an empty one as acceptance.
        const auto sid = zev::platform::StringToSid(aText);
        if (sid.empty()) {
            return "'" + aText +
                   "' is not a SID such as S-1-5-21-1004336348-1177238915-682003330-512";
        }
        // The rewritten text reaches the option's variable only when the validator is attached
        // with transform(); check() would test the value and drop the change.
        aText = zev::platform::SidToString(sid.data(), sid.size());
        return {};
    },
    "SID", "SID");

// The third argument replaces the range in the help text, so the limits themselves do not show
// there. Negative limits are refused; 0 passes and means no limit.
const CLI::Range kMilliseconds(0, std::numeric_limits<std::int32_t>::max(), "MS");
// Keeps the value within one byte, which SubFactor() relies on when it narrows the int.
const CLI::Range kSubFactor(0, 255, "N");
// Starts at 1, so --unit 0 is refused and the 0 that Unit starts with never comes from the command
// line.
const CLI::Range kUnit(1u, std::numeric_limits<std::uint32_t>::max(), "N");

// A GUID with or without braces, in either case; what was given is replaced by the braced
// upper-case form.
const CLI::Validator kGuid(
    [](std::string& aText) -> std::string {
        std::string text = aText;
        for (char& c : text) {
            // Only ASCII letters change, whatever the locale; digits, hyphens and braces pass
            // through as they are.
            c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        }
        // Without braces a GUID has 32 hex digits and 4 hyphens, 36 characters; with them it has
        // 38 and is left alone. Text of another length goes on unchanged, for TextToGuid to judge.
        if (text.size() == 36) {
            text = "{" + text + "}";
        }
        try {
            // The round trip through the binary form is both the check and the normalization. When
            // TextToGuid throws, aText has not been assigned yet, so the message below quotes what
            // the user typed.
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
        // With an error_code, is_directory answers false for a path that does not exist instead of
        // throwing, so a new file's name passes. An empty name is refused before the file system
        // is asked.
        if (aText.empty() ||
            std::filesystem::is_directory(zev::platform::PathFromUtf8(aText), ec)) {
            return "'" + aText + "' is a directory, not a file";
        }
        return {};
    },
    "FILE.pgm", "FILE.pgm");

constexpr const char* kDbHelp =
    "work on this private database: a storage manager naming it is attached to the component, "
    "so the session uses the private pool of the database's factor (the database is registered "
    "first when the service does not list it). Private pools are for fingerprint units only: "
    "one of a facial database is refused";

// The factors of the db commands, by name, in any case.
const CLI::Validator kFactor(
    [](std::string& aText) -> std::string {
        // Works on a copy, so that a refusal quotes the word in the case it was typed.
        std::string text = aText;
        for (char& c : text) {
            c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        if (text == "facial") {
            // The option's variable is numeric, so the name becomes the constant's decimal text,
            // which CLI11 then converts. Numbers typed by the user are refused, because only the
            // two names match.
            aText = std::to_string(zev::WINBIO_TYPE_FACIAL_FEATURES);
        } else if (text == "fingerprint") {
            aText = std::to_string(zev::WINBIO_TYPE_FINGERPRINT);
        } else {
            return "'" + aText + "' is not facial or fingerprint";
        }
        return {};
    },
    "facial|fingerprint", "FACTOR");

// Expects text that kGuid has already accepted and put in braces; TextToGuid throws on anything
// malformed. Callers pass a required --id, or test for an empty string first.
zev::WINBIO_GUID ParsedGuid(const std::string& aText) {
    return zev::TextToGuid(aText);
}

std::optional<zev::WINBIO_UNIT_ID> GivenUnit(const CLI::Option* aOption,
                                             zev::WINBIO_UNIT_ID aUnit) {
    // Goes by whether the option was given, not by its value. Without --unit the result is
    // nullopt, which leaves the choice of the unit to the command.
    return aOption->count() > 0 ? std::optional<zev::WINBIO_UNIT_ID>(aUnit) : std::nullopt;
}

// What the options of every command fill in; only the parsed command's are used.
struct TzevBioArguments {
    std::string Database;
    // Negative stands for no --seconds at all; the option's range starts at 0, so -1 cannot be
    // typed.
    std::int32_t Seconds = -1;
    std::string RecognizeSid;
    std::int32_t RecognizeTimeout = kSensorTimeout;
    std::int32_t IdentifyTimeout = kSensorTimeout;
    // Shared by identify-sample, verify, enroll and capture.
    std::int32_t SampleTimeout = kSensorTimeout;
    std::string VerifySid;
    // Used as it stands when verify gets no --subfactor. The enroll and delete counterparts start
    // at 0 but are required options, so their initial value never reaches a command.
    int VerifySubFactor = WINBIO_SUBTYPE_ANY;
    int EnrollSubFactor = 0;
    // Empty means that no --out was given, because kPictureFile refuses an empty name.
    std::string Picture;
    std::string DeleteSid;
    int DeleteSubFactor = 0;
    // Filled by --id of the db commands, whereas Database comes from --db of the sensor commands.
    // No command takes both.
    std::string DatabaseId;
    WINBIO_BIOMETRIC_TYPE Factor = WINBIO_TYPE_FACIAL_FEATURES;
    WINBIO_UNIT_ID Unit = 0;
    // What "reg export" writes when no KEY is given.
    std::string Key = std::string(kMachineRoot) + "\\SYSTEM\\CurrentControlSet\\Services\\WbioSrvc";
    std::vector<std::string> Words;
    std::string TraceFile;
};

// The parsed command at work.
class TzevBioRun {
public:
    TzevBioRun(const CLI::App& aCommand, TzevBioArguments& aArguments)
        : Command(aCommand), Arguments(aArguments), Output(stdout, stderr) {}

    // The facial commands, made at first use: sim and reg need no component.
    TzevBioCommands& Commands() {
        if (!FCommands) {
            // Later calls return this same object, so the factor and database are set once per
            // run, before the first command method is called.
            FCommands = std::make_unique<TzevBioCommands>(Output);
            // Set first as the starting point; the database calls below may then take the
            // database's own factor instead.
            FCommands->SetFactor(Arguments.Factor);
            // A registered database's own factor, unless --factor names one.
            const auto* factor = Command.get_option_no_throw("--factor");
            const bool itsOwnFactor = factor == nullptr || factor->count() == 0;
            // For example, "enrollments --db {GUID}" uses the database with its own factor, while
            // adding "--factor fingerprint" makes itsOwnFactor false and keeps the factor set
            // above.
            if (!Arguments.Database.empty()) {
                FCommands->UseDatabase(ParsedGuid(Arguments.Database), itsOwnFactor);
            } else if (!Arguments.DatabaseId.empty() && itsOwnFactor) {
                // Reached by db commands with --id but no --factor. With --factor the given factor
                // stands and nothing needs to be followed; "db list" has no --id and gets here
                // neither way.
                FCommands->FollowDatabase(ParsedGuid(Arguments.DatabaseId));
            }
        }
        return *FCommands;
    }

    // The --unit the command was given, if any.
    [[nodiscard]] std::optional<WINBIO_UNIT_ID> Unit() const {
        // get_option() throws when the command has no such option, so call this only from commands
        // set up with AddDatabaseIdAndUnitOptions.
        return GivenUnit(Command.get_option("--unit"), Arguments.Unit);
    }

    const CLI::App& Command;
    TzevBioArguments& Arguments;
    // Declared before FCommands, which is constructed with it, so it is destroyed after FCommands.
    TzevBioOutput Output;

private:
    // Stays null for the reg, trace and sim commands, which use Output directly.
    std::unique_ptr<TzevBioCommands> FCommands;
};

WINBIO_BIOMETRIC_SUBTYPE SubFactor(int aValue) {
    // The cast loses nothing because each --subfactor option is checked with kSubFactor: 255 stays
    // 255. A wider range would wrap silently, 256 becoming 0.
    return static_cast<WINBIO_BIOMETRIC_SUBTYPE>(aValue);
}

// Declared ahead because AddDatabaseOption calls it before its definition.
void AddFactorOption(CLI::App& aCommand, TzevBioArguments& aArguments);

void AddDatabaseOption(CLI::App& aCommand, TzevBioArguments& aArguments) {
    // transform(), not check(), so that Database holds the braced form ParsedGuid expects. This
    // also adds --factor; CLI11 throws when one parser gets the same option twice, so a command
    // must not call AddFactorOption or AddDatabaseIdOption as well.
    aCommand.add_option("--db", aArguments.Database, kDbHelp)->transform(kGuid);
    AddFactorOption(aCommand, aArguments);
}

void AddFactorOption(CLI::App& aCommand, TzevBioArguments& aArguments) {
    aCommand
        .add_option("--factor", aArguments.Factor,
                    "the factor of the databases and units: facial (the default; with --db, the "
                    "registered database's own) or fingerprint, the only one whose private pools "
                    "the service opens")
        ->transform(kFactor);
}

void AddDatabaseIdOption(CLI::App& aCommand, TzevBioArguments& aArguments) {
    // Being required, it guarantees the db commands a DatabaseId that is neither empty nor
    // malformed.
    aCommand.add_option("--id", aArguments.DatabaseId, "the database")
        ->transform(kGuid)
        ->required();
    AddFactorOption(aCommand, aArguments);
}

void AddDatabaseIdAndUnitOptions(CLI::App& aCommand, TzevBioArguments& aArguments) {
    AddDatabaseIdOption(aCommand, aArguments);
    aCommand.add_option("--unit", aArguments.Unit, "the unit; by default the first of the factor")
        ->check(kUnit);
}

// One row of the command table. Options and Run are plain function pointers, so the lambdas in the
// table cannot capture; what they need arrives through their parameters.
struct TzevBioSubcommand {
    // A blank in Info.Name separates the group from the command: "db add" becomes "add" below
    // "db".
    TzevBioCommandInfo Info;
    const char* Help;
    void (*Options)(CLI::App&, TzevBioArguments&);  // none when null
    int (*Run)(TzevBioRun&);
};

void AddTraceFileOption(CLI::App& aCommand, TzevBioArguments& aArguments) {
    // A name without dashes makes this a positional argument.
    aCommand.add_option("FILE", aArguments.TraceFile, "the trace")->required();
}

// The groups that hold commands ("db list"), each with its help.
struct TzevBioGroup {
    std::string_view Name;
    const char* Help;
};

// Every group word used in kSubcommands needs an entry here with exactly the same spelling,
// because ZevbioMain takes the group's help from the entry it finds.
const TzevBioGroup kGroups[] = {
    {"db",
     "Private databases of a factor (--factor: facial by default, or fingerprint, the only "
     "factor whose private pools the service opens) and the sensor configurations that name "
     "them, in the registry below HKEY_LOCAL_MACHINE (ZEVBIO_REGISTRY on POSIX); changes need "
     "write access. The storage manager's events become lines, its errors \"Error: \" "
     "lines and exit status 2."},
    {"reg", "The registry below HKEY_LOCAL_MACHINE."},
    {"trace", "Traces written by the recorder (recorder/README.md); they need no service."},
};

// To add a command, add a row. The order of the rows is the order in the help, in FirstWords and
// in ZevbioCommandList, and ZevbioMain pairs each parser with its row by index.
const TzevBioSubcommand kSubcommands[] = {
    {{"units", "the facial units", "zevbio units"},
     "Lists the facial units: for the first, the demo's \"Using unit id: \" and \"Device "
     "instance id: \" lines; for each further unit, \"Unit id: \" and \"Device instance id: "
     "\".",
     nullptr,
     [](TzevBioRun& aRun) { return aRun.Commands().Units(); }},
    {{"enrollments", "the current user's enrollments", "zevbio enrollments"},
     "Initializes the sensors, which opens a session, and lists the current user's "
     "enrollments on the facial unit (\"EnumEnrollment: \" lines); then closes the session.",
     AddDatabaseOption,
     [](TzevBioRun& aRun) { return aRun.Commands().Enrollments(); }},
    {{"monitor", "presence lines until Ctrl-C or `--seconds`", "zevbio monitor --seconds 30"},
     "Initializes the sensors and monitors presence at the facial unit, as the demo's Start "
     "does, until --seconds have passed or SIGINT (Ctrl-C) or SIGTERM; then closes the "
     "session, as Stop does. A monitor that the service ends with a failure (the sensor gone, "
     "the camera failed) ends the command with its error line and exit status 2.",
     [](CLI::App& aCommand, TzevBioArguments& aArguments) {
         aCommand
             .add_option("--seconds", aArguments.Seconds,
                         "how long to monitor; without it, until interrupted")
             ->check(CLI::Range(0, std::numeric_limits<std::int32_t>::max(), "N"));
     },
     [](TzevBioRun& aRun) { return aRun.Commands().Monitor(aRun.Arguments.Seconds); }},
    {{"recognize", "wait for an enrolled face", "zevbio recognize --timeout 5000"},
     "Initializes the sensors and waits until a face is recognized, as the demo's Recognize "
     "does: the account --sid, or any enrolled face without it. Writes \"#Recognized\" when "
     "one is; exit status 1 when none is within the limit.",
     [](CLI::App& aCommand, TzevBioArguments& aArguments) {
         // Optional here: RecognizeSid stays empty without it, and the empty string is what
         // Recognize gets for any enrolled face.
         aCommand
             .add_option("--sid", aArguments.RecognizeSid, "the account to wait for, in SID form")
             ->transform(kSid);
         aCommand
             .add_option("--timeout", aArguments.RecognizeTimeout,
                         "the limit in milliseconds; 0 for none")
             ->check(kMilliseconds)
             ->capture_default_str();
     },
     [](TzevBioRun& aRun) {
         return aRun.Commands().Recognize(aRun.Arguments.RecognizeSid,
                                          aRun.Arguments.RecognizeTimeout);
     }},
    {{"identify", "wait for any enrolled face, print its SID", "zevbio identify"},
     "Initializes the sensors and waits until a face is identified, as the demo's Identify "
     "does. Writes \"#Identified: \" and the account's SID, empty when nobody was identified "
     "within the limit (exit status 1).",
     [](CLI::App& aCommand, TzevBioArguments& aArguments) {
         aCommand
             .add_option("--timeout", aArguments.IdentifyTimeout,
                         "the limit in milliseconds; 0 for none")
             ->check(kMilliseconds)
             ->capture_default_str();
     },
     [](TzevBioRun& aRun) { return aRun.Commands().Identify(aRun.Arguments.IdentifyTimeout); }},
    {{"identify-sample", "identify the next sample", "zevbio identify-sample --timeout 5000"},
     "Initializes the sensors and identifies the next sample the sensor captures: "
     "\"Identify [<unit>]: <identity> <sub-factor>\". Exit status 1 when the sample is "
     "nobody's or none comes within the limit (the pending request is cancelled).",
     [](CLI::App& aCommand, TzevBioArguments& aArguments) {
         aCommand
             .add_option("--timeout", aArguments.SampleTimeout,
                         "the limit in milliseconds; 0 for none")
             ->check(kMilliseconds)
             ->capture_default_str();
         AddDatabaseOption(aCommand, aArguments);
     },
     [](TzevBioRun& aRun) { return aRun.Commands().IdentifySample(aRun.Arguments.SampleTimeout); }},
    {{"verify", "match the next sample against an account", "zevbio verify --sid S-1-22-1-1000"},
     "Initializes the sensors and verifies the next sample against the account: \"Verify "
     "[<unit>]: MATCH <identity> <sub-factor>\". Exit status 1 when it does not match, no "
     "sample comes within the limit or the wait is interrupted (SIGINT, SIGTERM).",
     [](CLI::App& aCommand, TzevBioArguments& aArguments) {
         // Required, unlike the --sid of recognize, so VerifySid always holds a SID in the
         // standard form.
         aCommand.add_option("--sid", aArguments.VerifySid, "the account, in SID form")
             ->transform(kSid)
             ->required();
         aCommand
             .add_option("--subfactor", aArguments.VerifySubFactor, "the sub-factor; 255 for any")
             ->check(kSubFactor)
             ->capture_default_str();
         aCommand
             .add_option("--timeout", aArguments.SampleTimeout,
                         "the limit in milliseconds; 0 for none")
             ->check(kMilliseconds)
             ->capture_default_str();
         AddDatabaseOption(aCommand, aArguments);
     },
     [](TzevBioRun& aRun) {
         return aRun.Commands().Verify(aRun.Arguments.VerifySid,
                                       SubFactor(aRun.Arguments.VerifySubFactor),
                                       aRun.Arguments.SampleTimeout);
     }},
    {{"enroll", "enroll the current user from the next samples", "zevbio enroll --subfactor 1"},
     "Initializes the sensors and enrolls the process user (a new template on a private "
     "pool) from the samples the sensor captures: \"Enroll Begin\", one \"Enroll Capture "
     "[<n>]: \" line per capture, then \"Enroll Commit: <identity> NEW\" (or EXISTING). Exit "
     "status 1 when a capture has not come within the limit (each capture's wait has it "
     "anew); SIGINT or SIGTERM cancel it (exit status 2).",
     [](CLI::App& aCommand, TzevBioArguments& aArguments) {
         // Has no default on purpose of the option's definition: a missing --subfactor is a parse
         // error, so no template is enrolled under the initial 0.
         aCommand
             .add_option("--subfactor", aArguments.EnrollSubFactor,
                         "the sub-factor, e.g. 1 for FRONTAL_FULL")
             ->check(kSubFactor)
             ->required();
         aCommand
             .add_option("--timeout", aArguments.SampleTimeout,
                         "the limit in milliseconds of each capture's wait; 0 for none")
             ->check(kMilliseconds)
             ->capture_default_str();
         AddDatabaseOption(aCommand, aArguments);
     },
     [](TzevBioRun& aRun) {
         return aRun.Commands().Enroll(SubFactor(aRun.Arguments.EnrollSubFactor),
                                       aRun.Arguments.SampleTimeout);
     }},
    {{"capture", "capture a raw sample, save its picture (the file is checked before the capture)",
      "zevbio capture --out face.pgm"},
     "Initializes the sensors with raw access and captures a sample: \"Capture Sample: "
     "<width> x <height>\"; with --out, writes its grey image as a binary PGM picture and "
     "then \"#Captured: <file>\". A private pool (--db) gives no raw access. Exit status 1 "
     "when no sample comes within the limit; SIGINT or SIGTERM cancel the capture (exit "
     "status 2).",
     [](CLI::App& aCommand, TzevBioArguments& aArguments) {
         // The check runs while the command line is parsed, before Commands() has made anything,
         // so a bad name costs no capture.
         aCommand
             .add_option("--out", aArguments.Picture, "the picture's file, created or truncated")
             ->check(kPictureFile);
         aCommand
             .add_option("--timeout", aArguments.SampleTimeout,
                         "the limit in milliseconds; 0 for none")
             ->check(kMilliseconds)
             ->capture_default_str();
         AddDatabaseOption(aCommand, aArguments);
     },
     [](TzevBioRun& aRun) {
         return aRun.Commands().Capture(aRun.Arguments.Picture, aRun.Arguments.SampleTimeout);
     }},
    {{"delete", "delete an account's template", "zevbio delete --sid S-1-22-1-1000 --subfactor 1"},
     "Initializes the sensors and deletes the account's template of the sub-factor: "
     "\"Template Deleted [<unit>]: <identity> <sub-factor>\".",
     [](CLI::App& aCommand, TzevBioArguments& aArguments) {
         aCommand.add_option("--sid", aArguments.DeleteSid, "the account, in SID form")
             ->transform(kSid)
             ->required();
         // Required, so deleting the templates of all sub-factors takes an explicit 255 and cannot
         // follow from leaving the option out.
         aCommand
             .add_option("--subfactor", aArguments.DeleteSubFactor, "the sub-factor; 255 for all")
             ->check(kSubFactor)
             ->required();
         AddDatabaseOption(aCommand, aArguments);
     },
     [](TzevBioRun& aRun) {
         return aRun.Commands().Delete(aRun.Arguments.DeleteSid,
                                       SubFactor(aRun.Arguments.DeleteSubFactor));
     }},
    {{"db list", "the databases of the factor the service knows", "zevbio db list"},
     "Lists the databases of the factor that the service knows: \"EnumDatabase: "
     "{GUID} <file>\".",
     AddFactorOption,
     [](TzevBioRun& aRun) { return aRun.Commands().DatabaseList(); }},
    {{"db add", "register a private database and the unit's sensor configuration, both or neither",
      "zevbio db add --factor fingerprint --id {6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}"},
     "Registers the database and adds the unit's sensor configuration naming it: "
     "\"AddDatabase: {GUID} <unit>\", \"AddUnit: {GUID} <unit>\".",
     AddDatabaseIdAndUnitOptions,
     [](TzevBioRun& aRun) {
         // Unit() is nullopt without --unit, and the command then falls back to the first unit of
         // the factor.
         return aRun.Commands().DatabaseAdd(ParsedGuid(aRun.Arguments.DatabaseId), aRun.Unit());
     }},
    {{"db remove", "its file, configurations and key",
      "zevbio db remove --id {6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}"},
     "Removes the database: its file, every sensor configuration naming it (one "
     "\"RemoveDatabase: {GUID}\" each) and its key.",
     AddDatabaseIdOption,
     [](TzevBioRun& aRun) {
         return aRun.Commands().DatabaseRemove(ParsedGuid(aRun.Arguments.DatabaseId));
     }},
    {{"db add-unit", "one sensor configuration more",
      "zevbio db add-unit --id {6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D} --unit 1"},
     "Adds one sensor configuration naming the database to the unit's device.",
     AddDatabaseIdAndUnitOptions,
     [](TzevBioRun& aRun) {
         return aRun.Commands().DatabaseAddUnit(ParsedGuid(aRun.Arguments.DatabaseId), aRun.Unit());
     }},
    {{"db remove-unit", "the unit's sensor configurations naming it",
      "zevbio db remove-unit --id {6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D} --unit 1"},
     "Removes the unit's sensor configurations naming the database.",
     AddDatabaseIdAndUnitOptions,
     [](TzevBioRun& aRun) {
         return aRun.Commands().DatabaseRemoveUnit(ParsedGuid(aRun.Arguments.DatabaseId),
                                                   aRun.Unit());
     }},
    {{"reg export", "a registry key in the export format",
      "zevbio reg export 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\WbioSrvc'"},
     "Writes the key and everything below it in the Windows registry export format "
     "(\"Windows Registry Editor Version 5.00\").",
     [](CLI::App& aCommand, TzevBioArguments& aArguments) {
         // Not required: without KEY, the service's key from TzevBioArguments is exported, and the
         // help shows it as the default.
         aCommand
             .add_option("KEY", aArguments.Key,
                         "the key, e.g. HKEY_LOCAL_MACHINE\\SOFTWARE or HKLM\\SOFTWARE")
             ->capture_default_str();
     },
     [](TzevBioRun& aRun) { return RegistryExport(aRun.Output, aRun.Arguments.Key); }},
    {{"trace show", "a recorded trace as a timeline", "zevbio trace show app.winbio-trace"},
     "Writes each event of the trace as a line: its time in seconds, the call's step and "
     "session, the function or operation, its status and duration, and what it carried. A "
     "trace that cannot be read is an error line and exit status 2.",
     AddTraceFileOption,
     [](TzevBioRun& aRun) { return TraceShowCommand(aRun.Output, aRun.Arguments.TraceFile); }},
    {{"trace script", "the scene a trace shows, as a sensor script",
      "zevbio trace script app.winbio-trace > scene.script"},
     "Writes the scene of the trace as the simulated service's sensor script: its units, the "
     "presence changes paced by SLEEP, a SAMPLE or BAD_SAMPLE for each capture's result; for "
     "tests whose program calls otherwise than the recorded one.",
     AddTraceFileOption,
     [](TzevBioRun& aRun) { return TraceScriptCommand(aRun.Output, aRun.Arguments.TraceFile); }},
    {{"sim", "one script command to a running simulated service",
      "ZEVBIO_SIM_SOCKET=/tmp/zevbio.sock zevbio sim ARRIVE 1"},
     "Sends one command of the sensor script, its words joined with blanks, to the control "
     "socket of a running simulated service, named by ZEVBIO_SIM_SOCKET, and writes the "
     "answer. An \"ERR\" answer goes to standard error (exit status 2).",
     [](CLI::App& aCommand, TzevBioArguments& aArguments) {
         // A vector takes as many words as follow, one element each; at least one is needed.
         aCommand
             .add_option("COMMAND", aArguments.Words,
                         "the command and its arguments, e.g. ARRIVE 1")
             ->required();
         // Arguments such as -2146861051 belong to the command.
         aCommand.prefix_command();
     },
     [](TzevBioRun& aRun) {
         // Puts the words back together in the order typed. If parsing of "ARRIVE 1 -5" stops at
         // -5, Words holds ARRIVE and 1, remaining() holds -5, and the command sent has all three.
         for (const auto& word : aRun.Command.remaining()) {
             aRun.Arguments.Words.push_back(word);
         }
         return SimCommand(aRun.Output, aRun.Arguments.Words);
     }},
};

// "db add" is in the group "db"; "units" is in none.
std::string_view GroupOf(std::string_view aName) {
    // Splits at the first blank only, so the hyphen in "db add-unit" stays in the command's name.
    // The result is a view into aName's characters and is valid no longer than they are.
    const auto space = aName.find(' ');
    return space == std::string_view::npos ? std::string_view() : aName.substr(0, space);
}

// The counterpart of GroupOf: "db add-unit" gives "add-unit", and "units", which has no group,
// gives itself.
std::string_view LeafOf(std::string_view aName) {
    const auto space = aName.find(' ');
    return space == std::string_view::npos ? aName : aName.substr(space + 1);
}

// "units, enrollments, ... reg and sim": the words a command line may begin with.
std::string FirstWords() {
    std::vector<std::string_view> words;
    for (const auto& command : kSubcommands) {
        const auto group = GroupOf(command.Info.Name);
        const auto word = group.empty() ? command.Info.Name : group;
        // A group has several rows but is named once, where its first row stands: the five db
        // commands give a single "db".
        if (std::find(words.begin(), words.end(), word) == words.end()) {
            words.push_back(word);
        }
    }
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The test for the first word comes before the one for the last, so a single word gets no
        // separator. Three words db, reg, sim give "db, reg and sim".
        text += i == 0 ? "" : i + 1 == words.size() ? " and " : ", ";
        text += words[i];
    }
    return text;
}

}  // namespace

// Handed to CLI11 as a function, so the service is asked only when --version is given. The
// library's version is put in before the try block and therefore survives any failure below.
std::string ZevbioVersionText() {
    std::string text = std::string("zevBiometrics ") + TzevBiometrics_Component::kBiometricsVersion;
    try {
        WinBioPtr<WINBIO_BSP_SCHEMA> providers;
        SIZE_T count = 0;
        // A failed call or a null array ends the text here, without an error, since a missing
        // service is no reason for --version to fail.
        if (SharedWinBioDLL().EnumServiceProviders(WINBIO_TYPE_FACIAL_FEATURES, providers.put(),
                                                   &count) != S_OK ||
            !providers) {
            return text;
        }
        for (SIZE_T i = 0; i < count; ++i) {
            const WINBIO_BSP_SCHEMA& provider = providers[i];
            // The whole line is built before it is appended, so an exception while building one
            // leaves the text with complete lines only.
            text += "\n" + WinBioStringToText(provider.Description) + " (" +
                    WinBioStringToText(provider.Vendor) + ") " +
                    std::to_string(provider.Version.MajorVersion) + "." +
                    std::to_string(provider.Version.MinorVersion);
        }
    } catch (const std::exception&) {
        // No service to ask: the library's version alone.
    }
    return text;
}

const std::vector<TzevBioCommandInfo>& ZevbioCommandList() {
    // Built at the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::vector<TzevBioCommandInfo> list = [] {
        std::vector<TzevBioCommandInfo> infos;
        for (const auto& command : kSubcommands) {
            infos.push_back(command.Info);
        }
        return infos;
    }();
    return list;
}

// The first element of aArguments must be the program's name, as in argv: CLI11 skips it when
// parsing, and the first word of the command is the second element.
int ZevbioMain(const std::vector<std::string>& aArguments) {
    CLI::App app(kDescription, "zevbio");
    app.footer(kFooter);
    // Exactly one command per line; the run at the end depends on it, as it stops at the first
    // parser that was used.
    app.require_subcommand(1, 1);
    app.set_version_flag("--version", ZevbioVersionText,
                         "print the library's version and, where the service answers, its facial "
                         "service providers' versions, then exit");

    TzevBioArguments arguments;
    std::vector<CLI::App*> parsers;
    // Parsers of the groups made so far. A second add_subcommand with the same name would throw,
    // so later rows of a group have to find the first one's parser here.
    std::vector<std::pair<std::string_view, CLI::App*>> groups;
    for (const auto& command : kSubcommands) {
        CLI::App* parent = &app;
        if (const auto group = GroupOf(command.Info.Name); !group.empty()) {
            auto made = std::find_if(groups.begin(), groups.end(),
                                     [&](const auto& aMade) { return aMade.first == group; });
            if (made == groups.end()) {
                const auto* known =
                    std::find_if(std::begin(kGroups), std::end(kGroups),
                                 [&](const auto& aGroup) { return aGroup.Name == group; });
                CLI::App* added = app.add_subcommand(std::string(group), known->Help);
                // A group alone, such as "zevbio db", is an error; one of its commands has to
                // follow.
                added->require_subcommand(1, 1);
                // insert() may move the vector's elements, which would invalidate the old
                // iterator, so made is taken anew from its result.
                made = groups.insert(groups.end(), {group, added});
            }
            parent = made->second;
        }
        CLI::App* parser =
            parent->add_subcommand(std::string(LeafOf(command.Info.Name)), command.Help);
        // Null for units, which takes no options.
        if (command.Options != nullptr) {
            command.Options(*parser, arguments);
        }
        // One push per row, groups excluded, so that parsers[i] always belongs to kSubcommands[i].
        parsers.push_back(parser);
    }

    // Holds pointers into aArguments' strings, which stay unchanged and alive throughout parsing.
    std::vector<const char*> argv;
    argv.reserve(aArguments.size());
    for (const auto& argument : aArguments) {
        argv.push_back(argument.c_str());
    }
    // Taken before the closing null pointer is added, so that one is not counted: "zevbio units"
    // gives argc 2 and three entries in argv.
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    try {
        // CLI11 reports --help and --version by exceptions too, with exit code 0, so not
        // everything caught below is an error.
        app.parse(argc, argv.data());
    } catch (const CLI::ParseError& e) {
        // CLI11 would only say that a command is missing.
        if (e.get_exit_code() != 0 && argc > 1 && app.get_subcommands().empty()) {
            std::fprintf(stderr,
                         "zevbio: '%s' is not a command; the commands are %s\nRun with --help "
                         "for more information.\n",
                         argv[1], FirstWords().c_str());
            return kExitError;
        }
        // exit() prints the help, version or error. CLI11 has its own error numbers above 100, so
        // they are reduced to the two statuses the footer promises.
        return app.exit(e) == 0 ? kExitDone : kExitError;
    }

    for (std::size_t i = 0; i < parsers.size(); ++i) {
        // A parser converts to true when it was used on the command line. For "db add" it is the
        // parser of "add" that is tested, as groups are not in this vector.
        if (*parsers[i]) {
            // Lives until Run has returned its status; the commands object and any state it holds
            // are then destroyed before ZevbioMain returns.
            TzevBioRun run(*parsers[i], arguments);
            return kSubcommands[i].Run(run);
        }
    }
    // Not expected to be reached, since parsing without a command throws, but the function needs a
    // status on this path.
    return kExitError;
}

}  // namespace zev
