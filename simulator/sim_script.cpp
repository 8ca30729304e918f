/*
 * Turns the text of a sensor script into checked commands and hands out the tracking ids of
 * arriving faces. A script's text is split into lines, and each line is cut at its comment, split
 * into words and matched against one table; the table's entry says how many arguments are allowed
 * and which parse function fills the command. Those functions share the checks of one line parser:
 * the first check that fails leaves its error text there, and a command half filled is dropped.
 * Words are views into the line, so the line's text has to stay alive while it is parsed. Tracking
 * ids are apart from this and keep state: a map of merged runs of issued ids, so that an id is not
 * repeated while unused ones are left.
 */
#include "simulator/sim_script.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <limits>
#include <span>
#include <system_error>
#include <utility>

#include <zevBiometrics/platform/files.h>
#include <zevBiometrics/platform/security.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>
#include "simulator/sim_files.h"

namespace zev::sim {

namespace {

// Script words are compared with upper-case tables after this, so keywords and names may be
// written in any case.
std::string Upper(std::string_view text) {
    std::string out(text);
    for (auto& letter : out) {
        // std::toupper is defined for unsigned char values and EOF; a char above 127 may be
        // negative, hence the inner cast.
        letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    }
    return out;
}

// The words are views into line, so they are valid for as long as its text is. Runs of blanks
// count as one separator: "  ARRIVE  1 " gives "ARRIVE" and "1", and a blank line gives no words.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])) != 0) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])) == 0) {
            ++i;
        }
        // Blanks at the end of the line leave i equal to start; without this test they would add
        // an empty word and upset the argument count.
        if (i > start) {
            words.push_back(line.substr(start, i - start));
        }
    }
    return words;
}

// Unsigned number in decimal or 0x-hexadecimal, within max.
std::optional<std::uint64_t> ParseUnsigned(
    std::string_view word, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
    // std::from_chars does not skip a 0x prefix itself, so it is removed here. A bare "0x" is too
    // short for the prefix test, stays decimal and fails at the x.
    int base = 10;
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        base = 16;
        word.remove_prefix(2);
    }
    if (word.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto* end = word.data() + word.size();
    // For an unsigned type from_chars takes no sign and no blanks, and it reports overflow in ec.
    // Requiring ptr to reach the end refuses words such as "12a", of which it would read just the
    // 12.
    const auto [ptr, ec] = std::from_chars(word.data(), end, value, base);
    if (ec != std::errc{} || ptr != end || value > max) {
        return std::nullopt;
    }
    return value;
}

// A row of the name tables below: the upper-case spelling a script may use and the constant it
// stands for.
template <class T>
struct Named {
    const char* name;
    T value;
};

// The # operator takes its argument unexpanded, so S_OK gives the text "S_OK" beside the value the
// macro S_OK expands to. Name and value thus cannot drift apart.
#define ZEV_SIM_NAMED(name) \
    { #name, name }

// Searched by ParseStatus with the whole upper-cased word. No prefix is added there, so a script
// writes E_FAIL and not FAIL.
const Named<HRESULT> kStatuses[] = {
    ZEV_SIM_NAMED(S_OK),
    ZEV_SIM_NAMED(S_FALSE),
    ZEV_SIM_NAMED(E_NOTIMPL),
    ZEV_SIM_NAMED(E_INVALIDARG),
    ZEV_SIM_NAMED(E_POINTER),
    ZEV_SIM_NAMED(E_OUTOFMEMORY),
    ZEV_SIM_NAMED(E_HANDLE),
    ZEV_SIM_NAMED(E_ACCESSDENIED),
    ZEV_SIM_NAMED(E_FAIL),
    ZEV_SIM_NAMED(WINBIO_E_UNSUPPORTED_FACTOR),
    ZEV_SIM_NAMED(WINBIO_E_INVALID_UNIT),
    ZEV_SIM_NAMED(WINBIO_E_UNKNOWN_ID),
    ZEV_SIM_NAMED(WINBIO_E_CANCELED),
    ZEV_SIM_NAMED(WINBIO_E_NO_MATCH),
    ZEV_SIM_NAMED(WINBIO_E_CAPTURE_ABORTED),
    ZEV_SIM_NAMED(WINBIO_E_ENROLLMENT_IN_PROGRESS),
    ZEV_SIM_NAMED(WINBIO_E_BAD_CAPTURE),
    ZEV_SIM_NAMED(WINBIO_E_INVALID_CONTROL_CODE),
    ZEV_SIM_NAMED(WINBIO_E_DATA_COLLECTION_IN_PROGRESS),
    ZEV_SIM_NAMED(WINBIO_E_UNSUPPORTED_DATA_FORMAT),
    ZEV_SIM_NAMED(WINBIO_E_UNSUPPORTED_DATA_TYPE),
    ZEV_SIM_NAMED(WINBIO_E_UNSUPPORTED_PURPOSE),
    ZEV_SIM_NAMED(WINBIO_E_INVALID_DEVICE_STATE),
    ZEV_SIM_NAMED(WINBIO_E_DEVICE_BUSY),
    ZEV_SIM_NAMED(WINBIO_E_DATABASE_CANT_CREATE),
    ZEV_SIM_NAMED(WINBIO_E_DATABASE_CANT_OPEN),
    ZEV_SIM_NAMED(WINBIO_E_DATABASE_CANT_CLOSE),
    ZEV_SIM_NAMED(WINBIO_E_DATABASE_CANT_ERASE),
    ZEV_SIM_NAMED(WINBIO_E_DATABASE_CANT_FIND),
    ZEV_SIM_NAMED(WINBIO_E_DATABASE_ALREADY_EXISTS),
    ZEV_SIM_NAMED(WINBIO_E_DATABASE_FULL),
    ZEV_SIM_NAMED(WINBIO_E_DATABASE_LOCKED),
    ZEV_SIM_NAMED(WINBIO_E_DATABASE_CORRUPTED),
    ZEV_SIM_NAMED(WINBIO_E_DATABASE_NO_SUCH_RECORD),
    ZEV_SIM_NAMED(WINBIO_E_DUPLICATE_ENROLLMENT),
    ZEV_SIM_NAMED(WINBIO_E_DATABASE_READ_ERROR),
    ZEV_SIM_NAMED(WINBIO_E_DATABASE_WRITE_ERROR),
    ZEV_SIM_NAMED(WINBIO_E_DATABASE_NO_RESULTS),
    ZEV_SIM_NAMED(WINBIO_E_DATABASE_NO_MORE_RECORDS),
    ZEV_SIM_NAMED(WINBIO_E_DATABASE_EOF),
    ZEV_SIM_NAMED(WINBIO_E_DATABASE_BAD_INDEX_VECTOR),
    ZEV_SIM_NAMED(WINBIO_E_INCORRECT_BSP),
    ZEV_SIM_NAMED(WINBIO_E_INCORRECT_SENSOR_POOL),
    ZEV_SIM_NAMED(WINBIO_E_NO_CAPTURE_DATA),
    ZEV_SIM_NAMED(WINBIO_E_INVALID_SENSOR_MODE),
    ZEV_SIM_NAMED(WINBIO_E_LOCK_VIOLATION),
    ZEV_SIM_NAMED(WINBIO_E_DUPLICATE_TEMPLATE),
    ZEV_SIM_NAMED(WINBIO_E_INVALID_OPERATION),
    ZEV_SIM_NAMED(WINBIO_E_SESSION_BUSY),
    ZEV_SIM_NAMED(WINBIO_E_CRED_PROV_DISABLED),
    ZEV_SIM_NAMED(WINBIO_E_CRED_PROV_NO_CREDENTIAL),
    ZEV_SIM_NAMED(WINBIO_E_DISABLED),
    ZEV_SIM_NAMED(WINBIO_E_CONFIGURATION_FAILURE),
    ZEV_SIM_NAMED(WINBIO_E_SENSOR_UNAVAILABLE),
    ZEV_SIM_NAMED(WINBIO_E_SAS_ENABLED),
    ZEV_SIM_NAMED(WINBIO_E_DEVICE_FAILURE),
    ZEV_SIM_NAMED(WINBIO_E_FAST_USER_SWITCH_DISABLED),
    ZEV_SIM_NAMED(WINBIO_E_NOT_ACTIVE_CONSOLE),
    ZEV_SIM_NAMED(WINBIO_E_EVENT_MONITOR_ACTIVE),
    ZEV_SIM_NAMED(WINBIO_E_INVALID_PROPERTY_TYPE),
    ZEV_SIM_NAMED(WINBIO_E_INVALID_PROPERTY_ID),
    ZEV_SIM_NAMED(WINBIO_E_UNSUPPORTED_PROPERTY),
    ZEV_SIM_NAMED(WINBIO_E_ADAPTER_INTEGRITY_FAILURE),
    ZEV_SIM_NAMED(WINBIO_E_INCORRECT_SESSION_TYPE),
    ZEV_SIM_NAMED(WINBIO_E_SESSION_HANDLE_CLOSED),
    ZEV_SIM_NAMED(WINBIO_E_DEADLOCK_DETECTED),
    ZEV_SIM_NAMED(WINBIO_E_NO_PREBOOT_IDENTITY),
    ZEV_SIM_NAMED(WINBIO_E_MAX_ERROR_COUNT_EXCEEDED),
    ZEV_SIM_NAMED(WINBIO_E_AUTO_LOGON_DISABLED),
    ZEV_SIM_NAMED(WINBIO_E_INVALID_TICKET),
    ZEV_SIM_NAMED(WINBIO_E_TICKET_QUOTA_EXCEEDED),
    ZEV_SIM_NAMED(WINBIO_E_DATA_PROTECTION_FAILURE),
    ZEV_SIM_NAMED(WINBIO_E_CRED_PROV_SECURITY_LOCKOUT),
    ZEV_SIM_NAMED(WINBIO_E_UNSUPPORTED_POOL_TYPE),
    ZEV_SIM_NAMED(WINBIO_E_SELECTION_REQUIRED),
    ZEV_SIM_NAMED(WINBIO_E_PRESENCE_MONITOR_ACTIVE),
    ZEV_SIM_NAMED(WINBIO_E_INVALID_SUBFACTOR),
    ZEV_SIM_NAMED(WINBIO_I_MORE_DATA),
    ZEV_SIM_NAMED(WINBIO_I_EXTENDED_STATUS_INFORMATION),
};

// The names keep their WINBIO_ prefix because ParseRejectDetail puts it in front of a word that
// lacks it: FACE_TOO_FAR and WINBIO_FACE_TOO_FAR find the same row.
const Named<WINBIO_REJECT_DETAIL> kRejectDetails[] = {
    ZEV_SIM_NAMED(WINBIO_FACE_POOR_QUALITY),     ZEV_SIM_NAMED(WINBIO_FACE_TOO_BRIGHT),
    ZEV_SIM_NAMED(WINBIO_FACE_TOO_DARK),         ZEV_SIM_NAMED(WINBIO_FACE_SPOOF_DETECTED),
    ZEV_SIM_NAMED(WINBIO_FACE_AMBIGUOUS_TARGET), ZEV_SIM_NAMED(WINBIO_FACE_EYES_OCCLUDED),
    ZEV_SIM_NAMED(WINBIO_FACE_OCCLUDED),         ZEV_SIM_NAMED(WINBIO_FACE_WRONG_ORIENTATION),
    ZEV_SIM_NAMED(WINBIO_FACE_TOO_HIGH),         ZEV_SIM_NAMED(WINBIO_FACE_TOO_LOW),
    ZEV_SIM_NAMED(WINBIO_FACE_TOO_LEFT),         ZEV_SIM_NAMED(WINBIO_FACE_TOO_RIGHT),
    ZEV_SIM_NAMED(WINBIO_FACE_TOO_NEAR),         ZEV_SIM_NAMED(WINBIO_FACE_TOO_FAR),
    ZEV_SIM_NAMED(WINBIO_FP_TOO_HIGH),           ZEV_SIM_NAMED(WINBIO_FP_TOO_LOW),
    ZEV_SIM_NAMED(WINBIO_FP_TOO_LEFT),           ZEV_SIM_NAMED(WINBIO_FP_TOO_RIGHT),
    ZEV_SIM_NAMED(WINBIO_FP_TOO_FAST),           ZEV_SIM_NAMED(WINBIO_FP_TOO_SLOW),
    ZEV_SIM_NAMED(WINBIO_FP_POOR_QUALITY),       ZEV_SIM_NAMED(WINBIO_FP_TOO_SKEWED),
    ZEV_SIM_NAMED(WINBIO_FP_TOO_SHORT),          ZEV_SIM_NAMED(WINBIO_FP_MERGE_FAILURE),
};

#undef ZEV_SIM_NAMED

// Listed without WINBIO_OPERATION_, which ParseOperation strips before it searches; a row added
// with the prefix would not be found.
const Named<WINBIO_OPERATION_TYPE> kOperations[] = {
    {"OPEN", WINBIO_OPERATION_OPEN},
    {"CLOSE", WINBIO_OPERATION_CLOSE},
    {"VERIFY", WINBIO_OPERATION_VERIFY},
    {"IDENTIFY", WINBIO_OPERATION_IDENTIFY},
    {"LOCATE_SENSOR", WINBIO_OPERATION_LOCATE_SENSOR},
    {"ENROLL_BEGIN", WINBIO_OPERATION_ENROLL_BEGIN},
    {"ENROLL_CAPTURE", WINBIO_OPERATION_ENROLL_CAPTURE},
    {"ENROLL_COMMIT", WINBIO_OPERATION_ENROLL_COMMIT},
    {"ENROLL_DISCARD", WINBIO_OPERATION_ENROLL_DISCARD},
    {"ENUM_ENROLLMENTS", WINBIO_OPERATION_ENUM_ENROLLMENTS},
    {"DELETE_TEMPLATE", WINBIO_OPERATION_DELETE_TEMPLATE},
    {"CAPTURE_SAMPLE", WINBIO_OPERATION_CAPTURE_SAMPLE},
    {"OPEN_FRAMEWORK", WINBIO_OPERATION_OPEN_FRAMEWORK},
    {"CLOSE_FRAMEWORK", WINBIO_OPERATION_CLOSE_FRAMEWORK},
    {"ENUM_SERVICE_PROVIDERS", WINBIO_OPERATION_ENUM_SERVICE_PROVIDERS},
    {"ENUM_BIOMETRIC_UNITS", WINBIO_OPERATION_ENUM_BIOMETRIC_UNITS},
    {"ENUM_DATABASES", WINBIO_OPERATION_ENUM_DATABASES},
    {"UNIT_ARRIVAL", WINBIO_OPERATION_UNIT_ARRIVAL},
    {"UNIT_REMOVAL", WINBIO_OPERATION_UNIT_REMOVAL},
    {"MONITOR_PRESENCE", WINBIO_OPERATION_MONITOR_PRESENCE},
};

// The facial factor has three spellings. FACIAL_FEATURES is the one left when ParseFactor strips
// WINBIO_TYPE_ from the constant's own name.
const Named<WINBIO_BIOMETRIC_TYPE> kFactors[] = {
    {"FACIAL", WINBIO_TYPE_FACIAL_FEATURES},
    {"FACE", WINBIO_TYPE_FACIAL_FEATURES},
    {"FACIAL_FEATURES", WINBIO_TYPE_FACIAL_FEATURES},
    {"FINGERPRINT", WINBIO_TYPE_FINGERPRINT},
    {"VOICE", WINBIO_TYPE_VOICE},
    {"IRIS", WINBIO_TYPE_IRIS},
};

// Compares exactly, so the caller upper-cases the word first. The table is short and read in
// order; the first row that matches wins.
template <class T, std::size_t N>
std::optional<T> Lookup(const Named<T> (&table)[N], std::string_view upperWord) {
    for (const auto& entry : table) {
        if (upperWord == entry.name) {
            return entry.value;
        }
    }
    return std::nullopt;
}

}  // namespace

// The checks of one line's words; each command's parse function below uses them.
struct LineParser {
    // The vector is taken by value and moved in; the characters stay in the caller's line.
    explicit LineParser(std::vector<std::string_view> lineWords) : words(std::move(lineWords)) {}

    // words[0] is the command and the arguments start at 1, so a command with three arguments has
    // size() == 4.
    std::vector<std::string_view> words;
    // Set by the check that fails; ParseLine passes it on as the line's error.
    std::string error;
    const ScriptCommand* command = nullptr;  // the table's entry for the first word

    // Reads words[0], so there must be at least one word; ParseLine returns before this for a
    // blank line. Nothing is returned when a check fails, and error then tells why.
    std::optional<Command> Run();

    // The usage error of the command, or of the part of it that starts with verb.
    bool Usage(std::string_view verb = {}) {
        // Reads the table's entry, so Run has to set command before anything can call this.
        // Without a verb the whole usage text is shown.
        std::string_view usage = command->usage;
        if (!verb.empty()) {
            const std::string part = std::string(command->word) + " " + std::string(verb);
            // Walks the forms joined by " | ". For UNIT and the verb REMOVE, the part looked for
            // is "UNIT REMOVE": the ADD form does not start with it, the second form does and
            // becomes the usage. If no form matches, the whole text stays.
            for (std::size_t start = 0; start < usage.size();) {
                // For the last form find returns npos, which min turns into the end of the text;
                // start then passes the end and the loop stops.
                const std::size_t bar = std::min(usage.find(" | ", start), usage.size());
                if (usage.substr(start, bar - start).starts_with(part)) {
                    usage = usage.substr(start, bar - start);
                    break;
                }
                start = bar + 3;
            }
        }
        error = "usage: " + std::string(usage);
        // Always false, so that a parse function can end with "return parser.Usage();".
        return false;
    }

    // The index is not checked here, nor in the checks below: the entry's minimum argument count
    // or the parse function's own test of words.size() has to cover it. On failure out keeps its
    // value. Zero is refused, so ids start at 1, as TrackingIds expects.
    bool Track(std::size_t index, std::uint64_t& out) {
        const auto value = ParseUnsigned(words[index], kMaxTrackingId);
        if (!value || *value == 0) {
            error = "tracking id '" + std::string(words[index]) + "' is not a number from 1 to " +
                    std::to_string(kMaxTrackingId);
            return false;
        }
        out = *value;
        return true;
    }

    // Zero is accepted as a detail; what fails is a word, or a part of one between bars, that is
    // neither a 32-bit number nor a listed name.
    bool Detail(std::size_t index, std::uint32_t& out) {
        const auto value = ParseRejectDetail(words[index]);
        if (!value) {
            error = "reject detail '" + std::string(words[index]) +
                    "' is neither a number nor a WINBIO_FACE_/WINBIO_FP_ name";
            return false;
        }
        out = *value;
        return true;
    }

    // The two flags say which kinds a command takes: RECOGNIZE allows UNKNOWN but no GUID, ENROLL
    // a GUID but not UNKNOWN. The error text is put together from the same flags, so it lists what
    // this command would have accepted.
    bool Identity(std::size_t index, SimIdentity& out, bool allowUnknown, bool allowGuid) {
        const auto identity = ParseIdentity(words[index]);
        if (!identity || (!allowUnknown && identity->kind == SimIdentity::Kind::Unknown) ||
            (!allowGuid && identity->kind == SimIdentity::Kind::Guid)) {
            error = "identity '" + std::string(words[index]) + "' is not " +
                    (allowUnknown ? "a SID, SELF or UNKNOWN" : "a SID or SELF");
            if (allowGuid) {
                error += " or a template GUID";
            }
            return false;
        }
        out = *identity;
        return true;
    }

    // ANY and the number 255 give the same value, so a caller that has to refuse ANY tests the
    // value and not the word.
    bool SubFactor(std::size_t index, std::uint8_t& out) {
        if (Upper(words[index]) == "ANY") {
            out = WINBIO_SUBTYPE_ANY;
            return true;
        }
        const auto value = ParseUnsigned(words[index], 255);
        if (!value) {
            error = "sub-factor '" + std::string(words[index]) + "' is not a number from 0 to 255";
            return false;
        }
        out = static_cast<std::uint8_t>(*value);
        return true;
    }

    // The output holds a single factor bit on success, whether the script gave a name or a number.
    bool Factor(std::size_t index, std::uint32_t& out) {
        const auto value = ParseFactor(words[index]);
        if (!value) {
            error = "factor '" + std::string(words[index]) +
                    "' is not FACIAL, FINGERPRINT, VOICE, IRIS or a single factor bit";
            return false;
        }
        out = *value;
        return true;
    }

    // Both ends are included. The upper end is checked by ParseUnsigned and the lower one here; as
    // max is a 32-bit value, the cast below loses nothing.
    bool Count(std::size_t index, std::uint32_t& out, std::uint32_t min, std::uint32_t max) {
        const auto value = ParseUnsigned(words[index], max);
        if (!value || *value < min) {
            error = "count '" + std::string(words[index]) + "' is not a number from " +
                    std::to_string(min) + " to " + std::to_string(max);
            return false;
        }
        out = static_cast<std::uint32_t>(*value);
        return true;
    }

    // Success codes are accepted as well as failures, in decimal, hexadecimal or by name.
    bool Status(std::size_t index, std::int32_t& out) {
        const auto value = ParseStatus(words[index]);
        if (!value) {
            error = "status '" + std::string(words[index]) +
                    "' is neither a number nor a known status name";
            return false;
        }
        out = *value;
        return true;
    }

    // The bytes come out in the order a GUID has in memory, not in the order of the text.
    bool Guid(std::size_t index, std::array<std::uint8_t, 16>& out) {
        const auto value = ParseGuid(words[index]);
        if (!value) {
            error = "'" + std::string(words[index]) + "' is not a GUID";
            return false;
        }
        out = *value;
        return true;
    }
};

namespace {

// No word count exceeds this, so Run's upper check always passes. UNIT uses it to count its own
// words and answer with the usage of the form that was meant.
constexpr std::size_t kAnyArgs = std::numeric_limits<std::size_t>::max();
constexpr std::uint32_t kMaxUnitId = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kMaxFailCount = 1000000000;

// Nothing is left to do: Run has set the kind, and the table allows these commands no arguments.
bool ParseNoArguments(LineParser& /*parser*/, Command& /*command*/) {
    return true;
}

// The path is copied because the word points into the line. It is a single word: a blank inside it
// would make two arguments and fail the count, and a '#' would start a comment. Whether the file
// exists is not asked here.
bool ParseReplay(LineParser& parser, Command& command) {
    command.path = std::string(parser.words[1]);
    return true;
}

// Zero is a valid pause; the longest is 3600000 ms, one hour.
bool ParseSleep(LineParser& parser, Command& command) {
    return parser.Count(1, command.milliseconds, 0, 3600000);
}

bool ParseTrackOnly(LineParser& parser, Command& command) {
    return parser.Track(1, command.track);
}

// The checks run from left to right and stop at the first that fails, so the error names the first
// bad word. The parse functions below chain theirs the same way.
bool ParseTrack(LineParser& parser, Command& command) {
    return parser.Track(1, command.track) && parser.Detail(2, command.detail);
}

// UNKNOWN is allowed, a template GUID is not.
bool ParseRecognize(LineParser& parser, Command& command) {
    return parser.Track(1, command.track) && parser.Identity(2, command.identity, true, false);
}

// With no arguments the list stays empty, which is valid: the change then names no face in
// particular.
bool ParseUpdateAll(LineParser& parser, Command& command) {
    for (std::size_t i = 1; i < parser.words.size(); ++i) {
        std::uint64_t track = 0;
        if (!parser.Track(i, track)) {
            return false;
        }
        // Numbers are compared, not words, so "UPDATE_ALL 7 0x7" is refused as listing 7 twice.
        if (std::find(command.tracks.begin(), command.tracks.end(), track) !=
            command.tracks.end()) {
            parser.error = "tracking id " + std::to_string(track) + " is listed twice";
            return false;
        }
        command.tracks.push_back(track);
    }
    return true;
}

bool ParseSample(LineParser& parser, Command& command) {
    return parser.Identity(1, command.identity, true, true);
}

bool ParseBadSample(LineParser& parser, Command& command) {
    return parser.Detail(1, command.detail);
}

// The detail is optional: size() is 4 when it is given, and without it the command keeps the
// detail it was created with.
bool ParseTouch(LineParser& parser, Command& command) {
    return parser.Count(1, command.unitId, 1, kMaxUnitId) &&
           parser.Identity(2, command.identity, true, true) &&
           (parser.words.size() != 4 || parser.Detail(3, command.detail));
}

// A count of 0 means without end, which is how Scene::Queue reads it. A written count therefore
// starts at 1, and "LOOP 0" is an error rather than another way to say for ever.
bool ParseLoop(LineParser& parser, Command& command) {
    command.count = 0;
    return parser.words.size() != 2 || parser.Count(1, command.count, 1, 100000000);
}

// Serves ENROLL and UNENROLL, told apart by the kind Run has already set. The facial factor is the
// default and has to be set before the checks, as a fourth word overwrites it.
bool ParseEnrollment(LineParser& parser, Command& command) {
    command.factor = WINBIO_TYPE_FACIAL_FEATURES;
    if (!parser.Identity(1, command.identity, false, true) ||
        !parser.SubFactor(2, command.subFactor) ||
        (parser.words.size() == 4 && !parser.Factor(3, command.factor))) {
        return false;
    }
    // Tests the parsed value, so both ANY and 255 are caught. UNENROLL passes with either.
    if (command.kind == CommandKind::Enroll && command.subFactor == WINBIO_SUBTYPE_ANY) {
        parser.error = "cannot enroll sub-factor ANY (255)";
        return false;
    }
    return true;
}

// The table gives UNITS two kinds; Run starts with the first, and the word decides which one
// stays.
bool ParseUnits(LineParser& parser, Command& command) {
    const std::string which = Upper(parser.words[1]);
    if (which == "NONE") {
        command.kind = CommandKind::UnitsNone;
    } else if (which == "DEFAULT") {
        command.kind = CommandKind::UnitsDefault;
    } else {
        return parser.Usage();
    }
    return true;
}

// The count is checked before words[2] and words[3] are read, because the table sets no useful
// upper or lower bound for this form.
bool ParseUnitAdd(LineParser& parser, Command& command) {
    command.kind = CommandKind::UnitAdd;
    if (parser.words.size() != 4) {
        return parser.Usage("ADD");
    }
    if (!parser.Factor(2, command.factor)) {
        return false;
    }
    command.deviceInstanceId = std::string(parser.words[3]);
    // The limit is WINBIO_MAX_STRING_LEN itself, 256: an id of 255 passes, one of 256 does not,
    // which leaves a place for a terminating null.
    if (command.deviceInstanceId.size() >= WINBIO_MAX_STRING_LEN) {
        parser.error = "device instance id is longer than 255 characters";
        return false;
    }
    return true;
}

// The table guarantees one argument, so words[1] exists; each verb then checks its own count.
// "UNIT REMOVE" alone is thus answered with the REMOVE form, while an unknown verb gets both
// forms.
bool ParseUnit(LineParser& parser, Command& command) {
    const std::string verb = Upper(parser.words[1]);
    if (verb == "ADD") {
        return ParseUnitAdd(parser, command);
    }
    if (verb == "REMOVE") {
        command.kind = CommandKind::UnitRemove;
        if (parser.words.size() != 3) {
            return parser.Usage("REMOVE");
        }
        return parser.Count(2, command.unitId, 1, kMaxUnitId);
    }
    return parser.Usage();
}

// Here verb and count are tested together, so a known verb with a wrong number of words is
// answered with both forms, unlike UNIT.
bool ParseDatabaseCommand(LineParser& parser, Command& command) {
    const std::string verb = Upper(parser.words[1]);
    if (verb == "ADD" && parser.words.size() == 4) {
        command.kind = CommandKind::DatabaseAdd;
        return parser.Guid(2, command.guid) && parser.Factor(3, command.factor);
    }
    if (verb == "REMOVE" && parser.words.size() == 3) {
        command.kind = CommandKind::DatabaseRemove;
        return parser.Guid(2, command.guid);
    }
    return parser.Usage();
}

// The name is stored in the spelling of the framework's list, whatever case the script used, so
// that later comparisons can be exact. Without a count the command keeps the one it was created
// with.
bool ParseFail(LineParser& parser, Command& command) {
    const auto name = CanonicalFunctionName(parser.words[1]);
    if (!name) {
        parser.error = "'" + std::string(parser.words[1]) + "' is not a framework function";
        return false;
    }
    command.function = *name;
    return parser.Status(2, command.status) &&
           (parser.words.size() != 4 || parser.Count(3, command.count, 1, kMaxFailCount));
}

// As ParseFail, but keyed by an operation type, which may also be given as a number.
bool ParseFailCompletion(LineParser& parser, Command& command) {
    const auto operation = ParseOperation(parser.words[1]);
    if (!operation) {
        parser.error = "'" + std::string(parser.words[1]) + "' is not an operation type";
        return false;
    }
    command.operation = *operation;
    return parser.Status(2, command.status) &&
           (parser.words.size() != 4 || parser.Count(3, command.count, 1, kMaxFailCount));
}

bool ParseCaptures(LineParser& parser, Command& command) {
    return parser.Count(1, command.count, 1, 100);
}

// Two words, each naming its kind: FOCUS LOST|GAINED, ACCOUNT USER|SYSTEM.
bool ParseChoice(LineParser& parser, Command& command, std::string_view first,
                 CommandKind firstKind, std::string_view second, CommandKind secondKind) {
    // The script's word is upper-cased but first and second are not, so callers have to pass them
    // in upper case. A word that is neither is answered with the whole usage.
    const std::string which = Upper(parser.words[1]);
    if (which == first) {
        command.kind = firstKind;
    } else if (which == second) {
        command.kind = secondKind;
    } else {
        return parser.Usage();
    }
    return true;
}

bool ParseFocus(LineParser& parser, Command& command) {
    return ParseChoice(parser, command, "LOST", CommandKind::FocusLost, "GAINED",
                       CommandKind::FocusGained);
}

bool ParseAccount(LineParser& parser, Command& command) {
    return ParseChoice(parser, command, "USER", CommandKind::AccountUser, "SYSTEM",
                       CommandKind::AccountSystem);
}

// Short names that keep the rows of the table below readable.
constexpr auto kScene = CommandNature::Scene;
constexpr auto kState = CommandNature::State;
using K = CommandKind;

// The script's commands, in the order of simulator/README.md's table, which a test keeps
// the same. A usage of two forms joins them with " | "; each form's own usage error is its
// part.
constexpr ScriptCommand kScriptCommands[] = {
    {"SLEEP", "SLEEP ms", kScene, K::Sleep, 1, 1, ParseSleep},
    {"ARRIVE", "ARRIVE track", kScene, K::Arrive, 1, 1, ParseTrackOnly},
    {"TRACK", "TRACK track detail", kScene, K::Track, 2, 2, ParseTrack},
    {"RECOGNIZE", "RECOGNIZE track SID|SELF|UNKNOWN", kScene, K::Recognize, 2, 2, ParseRecognize},
    {"DEPART", "DEPART track", kScene, K::Depart, 1, 1, ParseTrackOnly},
    {"UPDATE_ALL", "UPDATE_ALL [track...]", kScene, K::UpdateAll, 0, kAnyArgs, ParseUpdateAll},
    {"UNKNOWN", "UNKNOWN", kScene, K::PresenceUnknown, 0, 0, ParseNoArguments},
    {"SAMPLE", "SAMPLE SID|SELF|UNKNOWN|{GUID}", kScene, K::Sample, 1, 1, ParseSample},
    {"BAD_SAMPLE", "BAD_SAMPLE detail", kScene, K::BadSample, 1, 1, ParseBadSample},
    {"TOUCH", "TOUCH unit SID|SELF|UNKNOWN|{GUID} [detail]", kScene, K::Touch, 2, 3, ParseTouch},
    {"MALFORMED_SAMPLE", "MALFORMED_SAMPLE", kScene, K::MalformedSample, 0, 0, ParseNoArguments},
    {"LOOP", "LOOP [times]", kScene, K::Loop, 0, 1, ParseLoop},
    {"DEMO", "DEMO", kScene, K::Demo, 0, 0, ParseNoArguments},
    {"ENROLL", "ENROLL SID|SELF|{GUID} subfactor [factor]", kState, K::Enroll, 2, 3,
     ParseEnrollment},
    {"UNENROLL", "UNENROLL SID|SELF|{GUID} subfactor|ANY [factor]", kState, K::Unenroll, 2, 3,
     ParseEnrollment},
    {"UNITS", "UNITS NONE|DEFAULT", kState, K::UnitsNone, 1, 1, ParseUnits, K::UnitsDefault},
    {"UNIT", "UNIT ADD factor device-instance-id | UNIT REMOVE id", kState, K::UnitAdd, 1, kAnyArgs,
     ParseUnit, K::UnitRemove},
    {"DATABASE", "DATABASE ADD {GUID} factor | DATABASE REMOVE {GUID}", kState, K::DatabaseAdd, 1,
     3, ParseDatabaseCommand, K::DatabaseRemove},
    {"FAIL", "FAIL function status [count]", kState, K::Fail, 2, 3, ParseFail},
    {"FAIL_COMPLETION", "FAIL_COMPLETION operation status [count]", kState, K::FailCompletion, 2, 3,
     ParseFailCompletion},
    {"CAPTURES", "CAPTURES n", kState, K::Captures, 1, 1, ParseCaptures},
    {"FOCUS", "FOCUS LOST|GAINED", kState, K::FocusLost, 1, 1, ParseFocus, K::FocusGained},
    {"ACCOUNT", "ACCOUNT USER|SYSTEM", kState, K::AccountUser, 1, 1, ParseAccount,
     K::AccountSystem},
    {"RESET", "RESET", kState, K::Reset, 0, 0, ParseNoArguments},
    {"STATS", "STATS", kState, K::Stats, 0, 0, ParseNoArguments},
    {"REPLAY", "REPLAY file", kState, K::Replay, 1, 1, ParseReplay},
};

// Takes both cases, 'c' and 'C' giving 12, and returns -1 for any other character, which ParseGuid
// tests as a negative value.
int HexValue(char digit) {
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'a' && digit <= 'f') {
        return digit - 'a' + 10;
    }
    if (digit >= 'A' && digit <= 'F') {
        return digit - 'A' + 10;
    }
    return -1;
}

}  // namespace

// The command word has to match as a whole; abbreviations are not tried.
std::optional<Command> LineParser::Run() {
    const std::string keyword = Upper(words[0]);
    const auto entry =
        std::find_if(std::begin(kScriptCommands), std::end(kScriptCommands),
                     [&](const ScriptCommand& each) { return each.word == keyword; });
    if (entry == std::end(kScriptCommands)) {
        error = "unknown command '" + std::string(words[0]) + "'";
        return std::nullopt;
    }
    // Set before the count is checked and before the parse function runs, since Usage reads it in
    // both places.
    command = entry;
    Command parsed;
    // The entry's first kind is the starting value. Commands with two kinds replace it while
    // parsing, and ParseEnrollment reads it.
    parsed.kind = entry->kind;
    // The command word is not an argument: "TRACK 1" has one, TRACK needs two, so it ends in the
    // usage error.
    const std::size_t args = words.size() - 1;
    if (args < entry->minArgs || args > entry->maxArgs) {
        Usage();
        return std::nullopt;
    }
    if (!entry->parse(*this, parsed)) {
        return std::nullopt;
    }
    return parsed;
}

// The span refers to the constant table itself and stays valid for the whole run of the program.
std::span<const ScriptCommand> ScriptCommands() noexcept {
    return kScriptCommands;
}

// Both kinds of an entry are compared, as UnitRemove, for one, appears in the table only as the
// second kind of UNIT. A kind that no entry has is not a scene command.
bool IsSceneCommand(CommandKind kind) noexcept {
    for (const auto& entry : kScriptCommands) {
        if (entry.kind == kind || entry.secondKind == kind) {
            return entry.nature == CommandNature::Scene;
        }
    }
    return false;
}

// The track number itself is used if it is free, else one more than the highest id issued. With 1
// and 5 issued, track 3 gets 3, while track 1 again gets 6. Taking the number after the highest,
// not the next gap, leaves lower numbers for tracks the script has yet to name.
std::uint64_t TrackingIds::Issue(std::uint64_t track) {
    std::uint64_t id = track;
    if (Used(id)) {
        // runs_ cannot be empty here, because Used has just found id in it, so rbegin is valid.
        const std::uint64_t highest = runs_.rbegin()->second;
        if (highest < kMaxTrackingId) {
            id = highest + 1;
        } else {
            // Runs are merged, so the end of the first run is free unless it reaches the
            // top, which would take 2^63 arrivals.
            const auto& [first, last] = *runs_.begin();
            // Reached once the top id is taken. If kMaxTrackingId alone was issued, the first run
            // starts above 1 and the id is 1; the next time the first run is 1 to 1, which gives
            // 2.
            id = first > 1 ? 1 : std::min(last + 1, kMaxTrackingId);
        }
    }
    // Insert expects an id that no run holds. The limit in min can yield one that is taken, and
    // that one must not be inserted again.
    if (!Used(id)) {
        Insert(id);
    }
    return id;
}

// upper_bound finds the first run that starts after id, so the run before it is the only one that
// can hold id. With runs 1-3 and 7-9, id 5 leads to 1-3, and 5 is beyond its end.
bool TrackingIds::Used(std::uint64_t id) const {
    auto after = runs_.upper_bound(id);
    if (after == runs_.begin()) {
        return false;
    }
    return id <= std::prev(after)->second;
}

// Keeps the runs apart: no two overlap or touch, which both Used and Issue rely on. The id must be
// unused. Adding 4 to 1-3 and 5-9 joins all three into 1-9; adding 5 to 1-3 and 7-9 makes a run of
// its own.
void TrackingIds::Insert(std::uint64_t id) {
    auto next = runs_.upper_bound(id);
    const bool joinsNext = next != runs_.end() && next->first == id + 1;
    if (next != runs_.begin()) {
        auto previous = std::prev(next);
        if (previous->second + 1 == id) {
            // The end of the next run is read before that run is erased; afterwards next is no
            // longer valid.
            previous->second = joinsNext ? next->second : id;
            if (joinsNext) {
                runs_.erase(next);
            }
            return;
        }
    }
    if (joinsNext) {
        // A map's key cannot be changed, so a run that grows downwards is erased and entered again
        // under id. Its end is saved first, as erasing destroys it.
        const std::uint64_t last = next->second;
        runs_.erase(next);
        runs_.emplace(id, last);
        return;
    }
    runs_.emplace(id, id);
}

// Returns the error text, or an empty string on success. The text is filled on success alone; it
// is cleared at the start and again after a failed read.
std::string ReadScriptFile(const std::string& path, std::string& text) {
    text.clear();
    if (path.empty()) {
        return "no script file named";
    }
    // Asked before opening: opening a FIFO for reading waits for a writer.
    std::error_code ec;
    // This overload reports through ec instead of throwing. It follows symbolic links, so a link
    // to a regular file is accepted.
    const auto status = std::filesystem::status(platform::PathFromUtf8(path), ec);
    if (status.type() == std::filesystem::file_type::not_found) {
        return "script '" + path + "' does not exist";
    }
    // When the status could not be determined, this test is skipped and the read below decides.
    if (!ec && status.type() != std::filesystem::file_type::regular) {
        return "script '" + path + "' is not a regular file";
    }
    // The file can disappear between the status and the read, so Missing is answered here too,
    // with the same text as above.
    switch (ReadWholeFile(path, text)) {
        case ReadResult::Ok:
            return {};
        case ReadResult::Missing:
            return "script '" + path + "' does not exist";
        case ReadResult::Unreadable:
            break;
    }
    text.clear();
    return "cannot read script '" + path + "'";
}

// There are three outcomes: a command, an error, or neither for a line that is blank or all
// comment. Callers have to tell the last from a failure by the empty error.
ParsedLine ParseLine(std::string_view line) {
    ParsedLine result;
    // The first '#' starts the comment wherever it stands, as there is no quoting: "ARRIVE 1 #
    // face" is parsed as "ARRIVE 1 ".
    if (const auto hash = line.find('#'); hash != std::string_view::npos) {
        line = line.substr(0, hash);
    }
    LineParser parser(Words(line));
    if (parser.words.empty()) {
        return result;
    }
    result.command = parser.Run();
    if (!result.command) {
        // A parse function that fails without a text still gives an error here, so that the line
        // is not taken for a blank one.
        result.error = parser.error.empty() ? "malformed command" : parser.error;
    }
    return result;
}

// Blank lines are kept, so a line's index plus one is its number in the file. "a\r\n\r\nb\n" gives
// "a", "" and "b". The results are views into text, which has to outlive them.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // After a final newline start equals the size of the text and an empty rest remains; that
        // is no further line. An empty text has no line before it, so it still gives one empty
        // line.
        if (end == text.size() && line.empty() && start == text.size() && !lines.empty()) {
            break;
        }
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::optional<std::int32_t> ParseStatus(std::string_view word) {
    if (word.empty()) {
        return std::nullopt;
    }
    if (word[0] == '-') {
        // The magnitude may reach 2^31, one more than the largest positive value, so that
        // -2147483648 can be written. It is negated in 64 bits, where 2^31 fits.
        const auto magnitude = ParseUnsigned(word.substr(1), 0x80000000ULL);
        if (!magnitude) {
            return std::nullopt;
        }
        return static_cast<std::int32_t>(-static_cast<std::int64_t>(*magnitude));
    }
    if (const auto value = ParseUnsigned(word, 0xFFFFFFFFULL)) {
        // Values up to 32 bits keep their bit pattern: 0x80004005 becomes -2147467259, which is
        // how an HRESULT is stored.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(*value));
    }
    return Lookup(kStatuses, Upper(word));
}

// Takes numbers and names joined by '|' and combines them with OR, as in "FACE_TOO_FAR|0x10". The
// bars stand without blanks, because Words would split the detail at a blank.
std::optional<std::uint32_t> ParseRejectDetail(std::string_view word) {
    std::uint32_t detail = 0;
    std::size_t start = 0;
    // The comparison includes the end so that a bar at the end gives one more, empty part, which
    // is refused just like an empty word or two bars in a row.
    while (start <= word.size()) {
        std::size_t bar = word.find('|', start);
        if (bar == std::string_view::npos) {
            bar = word.size();
        }
        const auto part = word.substr(start, bar - start);
        if (part.empty()) {
            return std::nullopt;
        }
        // A number is tried first; a part that is not one is looked up as a name.
        if (const auto value = ParseUnsigned(part, 0xFFFFFFFFULL)) {
            detail |= static_cast<std::uint32_t>(*value);
        } else {
            std::string name = Upper(part);
            if (name.rfind("WINBIO_", 0) != 0) {
                name.insert(0, "WINBIO_");
            }
            const auto named = Lookup(kRejectDetails, name);
            if (!named) {
                return std::nullopt;
            }
            detail |= *named;
        }
        start = bar + 1;
    }
    return detail;
}

// A number is passed through without being compared with the table, so a script can use operation
// types that have no name there.
std::optional<std::uint32_t> ParseOperation(std::string_view word) {
    if (const auto value = ParseUnsigned(word, 0xFFFFFFFFULL)) {
        return static_cast<std::uint32_t>(*value);
    }
    std::string name = Upper(word);
    if (name.rfind("WINBIO_OPERATION_", 0) == 0) {
        // "WINBIO_OPERATION_" has 17 characters. The prefix is optional, so IDENTIFY and
        // WINBIO_OPERATION_IDENTIFY are the same.
        name = name.substr(17);
    }
    return Lookup(kOperations, name);
}

std::optional<std::uint32_t> ParseFactor(std::string_view word) {
    if (const auto value = ParseUnsigned(word, 0xFFFFFFFFULL)) {
        // A single bit is left with nothing when ANDed with itself minus one: 8 & 7 is 0, whereas
        // 10 & 9 is 8, so 10 is refused. Zero would pass that test and is excluded separately.
        const auto factor = static_cast<std::uint32_t>(*value);
        // one factor bit of the standard range
        if (factor != 0 && (factor & (factor - 1)) == 0 &&
            (factor & WINBIO_STANDARD_TYPE_MASK) != 0 && factor != WINBIO_TYPE_MULTIPLE) {
            return factor;
        }
        return std::nullopt;
    }
    std::string name = Upper(word);
    if (name.rfind("WINBIO_TYPE_", 0) == 0) {
        // "WINBIO_TYPE_" has 12 characters; what follows it is looked up.
        name = name.substr(12);
    }
    return Lookup(kFactors, name);
}

// Case and the WinBio prefix are optional: "identify" and "WinBioIdentify" both become
// WINBIOIDENTIFY. The result has the list's spelling, not the script's.
std::optional<std::string> CanonicalFunctionName(std::string_view word) {
    std::string wanted = Upper(word);
    if (wanted.rfind("WINBIO", 0) != 0) {
        wanted = "WINBIO" + wanted;
    }
    for (const char* name : kWinBioFunctionNames) {
        if (Upper(name) == wanted) {
            return std::string(name);
        }
    }
    return std::nullopt;
}

// The braces are optional but come as a pair: 36 characters without them, 38 with. A brace on one
// side makes 37 and is refused.
std::optional<std::array<std::uint8_t, 16>> ParseGuid(std::string_view word) {
    if (word.size() == 38 && word.front() == '{' && word.back() == '}') {
        word = word.substr(1, 36);
    }
    if (word.size() != 36 || word[8] != '-' || word[13] != '-' || word[18] != '-' ||
        word[23] != '-') {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> text{};  // bytes in text order
    std::size_t filled = 0;
    // Reads two digits at a time. A hyphen inside a pair makes lo negative and fails; extra
    // hyphens between pairs are skipped but leave fewer than 16 bytes, which the check after the
    // loop catches.
    for (std::size_t i = 0; i < word.size();) {
        if (word[i] == '-') {
            ++i;
            continue;
        }
        const int hi = HexValue(word[i]);
        const int lo = i + 1 < word.size() ? HexValue(word[i + 1]) : -1;
        if (hi < 0 || lo < 0 || filled >= text.size()) {
            return std::nullopt;
        }
        text[filled++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    if (filled != 16) {
        return std::nullopt;
    }
    // Data1, Data2 and Data3 are little-endian in memory; Data4 is a byte array.
    std::array<std::uint8_t, 16> guid{};
    // For a text starting 00112233-4455-6677 the memory starts 33 22 11 00 55 44 77 66. Applying
    // the order twice gives the text order back, so GuidText can use the same indices.
    const std::size_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (std::size_t i = 0; i < 16; ++i) {
        guid[i] = text[order[i]];
    }
    return guid;
}

std::string GuidText(const std::array<std::uint8_t, 16>& guid) {
    // The text takes 38 characters and the terminating null, so 40 is enough.
    char buffer[40];
    std::snprintf(buffer, sizeof buffer,
                  "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid[3],
                  guid[2], guid[1], guid[0], guid[5], guid[4], guid[7], guid[6], guid[8], guid[9],
                  guid[10], guid[11], guid[12], guid[13], guid[14], guid[15]);
    return buffer;
}

// The keywords are tried before the GUID; no GUID text can be mistaken for one of them. An empty
// result covers both a malformed word and a SID that could not be obtained.
std::optional<SimIdentity> ParseIdentity(std::string_view word) {
    SimIdentity identity;
    const std::string upper = Upper(word);
    if (upper == "UNKNOWN") {
        // Returned as it was created: a new SimIdentity stands for the unknown one.
        return identity;
    }
    if (upper == "SELF") {
        identity.kind = SimIdentity::Kind::Sid;
        // SELF is resolved while parsing, so the command carries a plain SID and later code cannot
        // tell it from one that was written out.
        identity.sid = platform::CurrentUserSid();
        if (identity.sid.empty()) {
            return std::nullopt;
        }
        return identity;
    }
    if (upper.rfind("S-", 0) == 0) {
        identity.kind = SimIdentity::Kind::Sid;
        // Upper-casing lets "s-1-5-18" pass as well. A conversion that fails gives an empty SID,
        // which is refused together with one longer than 68 bytes.
        identity.sid = platform::StringToSid(upper);
        if (identity.sid.empty() || identity.sid.size() > 68) {
            return std::nullopt;
        }
        return identity;
    }
    if (const auto guid = ParseGuid(word)) {
        identity.kind = SimIdentity::Kind::Guid;
        identity.guid = *guid;
        return identity;
    }
    return std::nullopt;
}

// The GUID and UNKNOWN texts can be parsed again by ParseIdentity. An identity that came from SELF
// is shown as its SID.
std::string IdentityText(const SimIdentity& identity) {
    switch (identity.kind) {
        case SimIdentity::Kind::Sid:
            return platform::SidToString(identity.sid.data(), identity.sid.size());
        case SimIdentity::Kind::Guid:
            return GuidText(identity.guid);
        case SimIdentity::Kind::Unknown:
            break;
    }
    return "UNKNOWN";
}

// The list that CanonicalFunctionName searches, handed out by reference and not copied.
const std::array<const char*, kWinBioFunctionCount>& FrameworkFunctionNames() noexcept {
    return kWinBioFunctionNames;
}

}  // namespace zev::sim
