#include "simulator/sim_script.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "platform/security.h"
#include "simulator/sim_files.h"
#include "winbio/zevBiometrics_WinBio_Types.h"

namespace zev::sim {

namespace {

std::string Upper(std::string_view text) {
    std::string out(text);
    for (auto& letter : out) {
        letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    }
    return out;
}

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
        if (i > start) {
            words.push_back(line.substr(start, i - start));
        }
    }
    return words;
}

// Unsigned number in decimal or 0x-hexadecimal, within max.
std::optional<std::uint64_t> ParseUnsigned(
    std::string_view word, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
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
    const auto [ptr, ec] = std::from_chars(word.data(), end, value, base);
    if (ec != std::errc{} || ptr != end || value > max) {
        return std::nullopt;
    }
    return value;
}

template <class T>
struct Named {
    const char* name;
    T value;
};

#define ZEV_SIM_NAMED(name) \
    { #name, name }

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

const Named<WINBIO_BIOMETRIC_TYPE> kFactors[] = {
    {"FACIAL", WINBIO_TYPE_FACIAL_FEATURES},
    {"FACE", WINBIO_TYPE_FACIAL_FEATURES},
    {"FACIAL_FEATURES", WINBIO_TYPE_FACIAL_FEATURES},
    {"FINGERPRINT", WINBIO_TYPE_FINGERPRINT},
    {"VOICE", WINBIO_TYPE_VOICE},
    {"IRIS", WINBIO_TYPE_IRIS},
};

template <class T, std::size_t N>
std::optional<T> Lookup(const Named<T> (&table)[N], std::string_view upperWord) {
    for (const auto& entry : table) {
        if (upperWord == entry.name) {
            return entry.value;
        }
    }
    return std::nullopt;
}

struct Parser {
    std::vector<std::string_view> words;
    std::string error;

    bool Expect(std::size_t minArgs, std::size_t maxArgs, const char* usage) {
        const std::size_t args = words.size() - 1;
        if (args < minArgs || args > maxArgs) {
            error = std::string("usage: ") + usage;
            return false;
        }
        return true;
    }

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

    bool Guid(std::size_t index, std::array<std::uint8_t, 16>& out) {
        const auto value = ParseGuid(words[index]);
        if (!value) {
            error = "'" + std::string(words[index]) + "' is not a GUID";
            return false;
        }
        out = *value;
        return true;
    }

    std::optional<Command> Run() {
        const std::string keyword = Upper(words[0]);
        Command command;
        if (keyword == "SLEEP") {
            command.kind = CommandKind::Sleep;
            if (!Expect(1, 1, "SLEEP ms") || !Count(1, command.milliseconds, 0, 3600000)) {
                return std::nullopt;
            }
        } else if (keyword == "ARRIVE") {
            command.kind = CommandKind::Arrive;
            if (!Expect(1, 1, "ARRIVE track") || !Track(1, command.track)) {
                return std::nullopt;
            }
        } else if (keyword == "TRACK") {
            command.kind = CommandKind::Track;
            if (!Expect(2, 2, "TRACK track detail") || !Track(1, command.track) ||
                !Detail(2, command.detail)) {
                return std::nullopt;
            }
        } else if (keyword == "RECOGNIZE") {
            command.kind = CommandKind::Recognize;
            if (!Expect(2, 2, "RECOGNIZE track SID|SELF|UNKNOWN") || !Track(1, command.track) ||
                !Identity(2, command.identity, true, false)) {
                return std::nullopt;
            }
        } else if (keyword == "DEPART") {
            command.kind = CommandKind::Depart;
            if (!Expect(1, 1, "DEPART track") || !Track(1, command.track)) {
                return std::nullopt;
            }
        } else if (keyword == "UPDATE_ALL") {
            command.kind = CommandKind::UpdateAll;
            for (std::size_t i = 1; i < words.size(); ++i) {
                std::uint64_t track = 0;
                if (!Track(i, track)) {
                    return std::nullopt;
                }
                if (std::find(command.tracks.begin(), command.tracks.end(), track) !=
                    command.tracks.end()) {
                    error = "tracking id " + std::to_string(track) + " is listed twice";
                    return std::nullopt;
                }
                command.tracks.push_back(track);
            }
        } else if (keyword == "UNKNOWN") {
            command.kind = CommandKind::PresenceUnknown;
            if (!Expect(0, 0, "UNKNOWN")) {
                return std::nullopt;
            }
        } else if (keyword == "SAMPLE") {
            command.kind = CommandKind::Sample;
            if (!Expect(1, 1, "SAMPLE SID|SELF|UNKNOWN|{GUID}") ||
                !Identity(1, command.identity, true, true)) {
                return std::nullopt;
            }
        } else if (keyword == "BAD_SAMPLE") {
            command.kind = CommandKind::BadSample;
            if (!Expect(1, 1, "BAD_SAMPLE detail") || !Detail(1, command.detail)) {
                return std::nullopt;
            }
        } else if (keyword == "MALFORMED_SAMPLE") {
            command.kind = CommandKind::MalformedSample;
            if (!Expect(0, 0, "MALFORMED_SAMPLE")) {
                return std::nullopt;
            }
        } else if (keyword == "TOUCH") {
            command.kind = CommandKind::Touch;
            if (!Expect(2, 3, "TOUCH unit SID|SELF|UNKNOWN|{GUID} [detail]") ||
                !Count(1, command.unitId, 1, std::numeric_limits<std::uint32_t>::max()) ||
                !Identity(2, command.identity, true, true) ||
                (words.size() == 4 && !Detail(3, command.detail))) {
                return std::nullopt;
            }
        } else if (keyword == "LOOP") {
            command.kind = CommandKind::Loop;
            command.count = 0;
            if (!Expect(0, 1, "LOOP [times]") ||
                (words.size() == 2 && !Count(1, command.count, 1, 100000000))) {
                return std::nullopt;
            }
        } else if (keyword == "DEMO") {
            command.kind = CommandKind::Demo;
            if (!Expect(0, 0, "DEMO")) {
                return std::nullopt;
            }
        } else if (keyword == "ENROLL" || keyword == "UNENROLL") {
            command.kind = keyword == "ENROLL" ? CommandKind::Enroll : CommandKind::Unenroll;
            command.factor = WINBIO_TYPE_FACIAL_FEATURES;
            const char* usage = keyword == "ENROLL"
                                    ? "ENROLL SID|SELF|{GUID} subfactor [factor]"
                                    : "UNENROLL SID|SELF|{GUID} subfactor|ANY [factor]";
            if (!Expect(2, 3, usage) || !Identity(1, command.identity, false, true) ||
                !SubFactor(2, command.subFactor) ||
                (words.size() == 4 && !Factor(3, command.factor))) {
                return std::nullopt;
            }
            if (command.kind == CommandKind::Enroll && command.subFactor == WINBIO_SUBTYPE_ANY) {
                error = "cannot enroll sub-factor ANY (255)";
                return std::nullopt;
            }
        } else if (keyword == "UNITS") {
            if (!Expect(1, 1, "UNITS NONE|DEFAULT")) {
                return std::nullopt;
            }
            const std::string which = Upper(words[1]);
            if (which == "NONE") {
                command.kind = CommandKind::UnitsNone;
            } else if (which == "DEFAULT") {
                command.kind = CommandKind::UnitsDefault;
            } else {
                error = "usage: UNITS NONE|DEFAULT";
                return std::nullopt;
            }
        } else if (keyword == "UNIT") {
            if (words.size() < 2) {
                error = "usage: UNIT ADD factor device-instance-id | UNIT REMOVE id";
                return std::nullopt;
            }
            const std::string verb = Upper(words[1]);
            if (verb == "ADD") {
                command.kind = CommandKind::UnitAdd;
                if (words.size() != 4) {
                    error = "usage: UNIT ADD factor device-instance-id";
                    return std::nullopt;
                }
                if (!Factor(2, command.factor)) {
                    return std::nullopt;
                }
                command.deviceInstanceId = std::string(words[3]);
                if (command.deviceInstanceId.size() >= WINBIO_MAX_STRING_LEN) {
                    error = "device instance id is longer than 255 characters";
                    return std::nullopt;
                }
            } else if (verb == "REMOVE") {
                command.kind = CommandKind::UnitRemove;
                if (words.size() != 3) {
                    error = "usage: UNIT REMOVE id";
                    return std::nullopt;
                }
                if (!Count(2, command.unitId, 1, std::numeric_limits<std::uint32_t>::max())) {
                    return std::nullopt;
                }
            } else {
                error = "usage: UNIT ADD factor device-instance-id | UNIT REMOVE id";
                return std::nullopt;
            }
        } else if (keyword == "DATABASE") {
            const char* usage = "DATABASE ADD {GUID} factor | DATABASE REMOVE {GUID}";
            if (words.size() < 2) {
                error = std::string("usage: ") + usage;
                return std::nullopt;
            }
            const std::string verb = Upper(words[1]);
            if (verb == "ADD" && words.size() == 4) {
                command.kind = CommandKind::DatabaseAdd;
                if (!Guid(2, command.guid) || !Factor(3, command.factor)) {
                    return std::nullopt;
                }
            } else if (verb == "REMOVE" && words.size() == 3) {
                command.kind = CommandKind::DatabaseRemove;
                if (!Guid(2, command.guid)) {
                    return std::nullopt;
                }
            } else {
                error = std::string("usage: ") + usage;
                return std::nullopt;
            }
        } else if (keyword == "FAIL") {
            command.kind = CommandKind::Fail;
            if (!Expect(2, 3, "FAIL function status [count]")) {
                return std::nullopt;
            }
            const auto name = CanonicalFunctionName(words[1]);
            if (!name) {
                error = "'" + std::string(words[1]) + "' is not a framework function";
                return std::nullopt;
            }
            command.function = *name;
            if (!Status(2, command.status) ||
                (words.size() == 4 && !Count(3, command.count, 1, 1000000000))) {
                return std::nullopt;
            }
        } else if (keyword == "FAIL_COMPLETION") {
            command.kind = CommandKind::FailCompletion;
            if (!Expect(2, 3, "FAIL_COMPLETION operation status [count]")) {
                return std::nullopt;
            }
            const auto operation = ParseOperation(words[1]);
            if (!operation) {
                error = "'" + std::string(words[1]) + "' is not an operation type";
                return std::nullopt;
            }
            command.operation = *operation;
            if (!Status(2, command.status) ||
                (words.size() == 4 && !Count(3, command.count, 1, 1000000000))) {
                return std::nullopt;
            }
        } else if (keyword == "CAPTURES") {
            command.kind = CommandKind::Captures;
            if (!Expect(1, 1, "CAPTURES n") || !Count(1, command.count, 1, 100)) {
                return std::nullopt;
            }
        } else if (keyword == "RESET") {
            command.kind = CommandKind::Reset;
            if (!Expect(0, 0, "RESET")) {
                return std::nullopt;
            }
        } else if (keyword == "STATS") {
            command.kind = CommandKind::Stats;
            if (!Expect(0, 0, "STATS")) {
                return std::nullopt;
            }
        } else {
            error = "unknown command '" + std::string(words[0]) + "'";
            return std::nullopt;
        }
        return command;
    }
};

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

bool IsSceneCommand(CommandKind kind) noexcept {
    switch (kind) {
        case CommandKind::Sleep:
        case CommandKind::Arrive:
        case CommandKind::Track:
        case CommandKind::Recognize:
        case CommandKind::Depart:
        case CommandKind::UpdateAll:
        case CommandKind::PresenceUnknown:
        case CommandKind::Sample:
        case CommandKind::BadSample:
        case CommandKind::MalformedSample:
        case CommandKind::Touch:
        case CommandKind::Loop:
        case CommandKind::Demo:
            return true;
        default:
            return false;
    }
}

std::uint64_t TrackingIds::Issue(std::uint64_t track) {
    std::uint64_t id = track;
    if (Used(id)) {
        const std::uint64_t highest = runs_.rbegin()->second;
        if (highest < kMaxTrackingId) {
            id = highest + 1;
        } else {
            // Runs are merged, so the end of the first run is free unless it reaches the
            // top, which would take 2^63 arrivals.
            const auto& [first, last] = *runs_.begin();
            id = first > 1 ? 1 : std::min(last + 1, kMaxTrackingId);
        }
    }
    if (!Used(id)) {
        Insert(id);
    }
    return id;
}

bool TrackingIds::Used(std::uint64_t id) const {
    auto after = runs_.upper_bound(id);
    if (after == runs_.begin()) {
        return false;
    }
    return id <= std::prev(after)->second;
}

void TrackingIds::Insert(std::uint64_t id) {
    auto next = runs_.upper_bound(id);
    const bool joinsNext = next != runs_.end() && next->first == id + 1;
    if (next != runs_.begin()) {
        auto previous = std::prev(next);
        if (previous->second + 1 == id) {
            previous->second = joinsNext ? next->second : id;
            if (joinsNext) {
                runs_.erase(next);
            }
            return;
        }
    }
    if (joinsNext) {
        const std::uint64_t last = next->second;
        runs_.erase(next);
        runs_.emplace(id, last);
        return;
    }
    runs_.emplace(id, id);
}

std::string ReadScriptFile(const std::string& path, std::string& text) {
    text.clear();
    if (path.empty()) {
        return "no script file named";
    }
    // Asked before opening: opening a FIFO for reading waits for a writer.
    std::error_code ec;
    const auto status = std::filesystem::status(platform::PathFromUtf8(path), ec);
    if (status.type() == std::filesystem::file_type::not_found) {
        return "script '" + path + "' does not exist";
    }
    if (!ec && status.type() != std::filesystem::file_type::regular) {
        return "script '" + path + "' is not a regular file";
    }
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

ParsedLine ParseLine(std::string_view line) {
    ParsedLine result;
    if (const auto hash = line.find('#'); hash != std::string_view::npos) {
        line = line.substr(0, hash);
    }
    Parser parser{Words(line), {}};
    if (parser.words.empty()) {
        return result;
    }
    result.command = parser.Run();
    if (!result.command) {
        result.error = parser.error.empty() ? "malformed command" : parser.error;
    }
    return result;
}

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
        const auto magnitude = ParseUnsigned(word.substr(1), 0x80000000ULL);
        if (!magnitude) {
            return std::nullopt;
        }
        return static_cast<std::int32_t>(-static_cast<std::int64_t>(*magnitude));
    }
    if (const auto value = ParseUnsigned(word, 0xFFFFFFFFULL)) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(*value));
    }
    return Lookup(kStatuses, Upper(word));
}

std::optional<std::uint32_t> ParseRejectDetail(std::string_view word) {
    std::uint32_t detail = 0;
    std::size_t start = 0;
    while (start <= word.size()) {
        std::size_t bar = word.find('|', start);
        if (bar == std::string_view::npos) {
            bar = word.size();
        }
        const auto part = word.substr(start, bar - start);
        if (part.empty()) {
            return std::nullopt;
        }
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

std::optional<std::uint32_t> ParseOperation(std::string_view word) {
    if (const auto value = ParseUnsigned(word, 0xFFFFFFFFULL)) {
        return static_cast<std::uint32_t>(*value);
    }
    std::string name = Upper(word);
    if (name.rfind("WINBIO_OPERATION_", 0) == 0) {
        name = name.substr(17);
    }
    return Lookup(kOperations, name);
}

std::optional<std::uint32_t> ParseFactor(std::string_view word) {
    if (const auto value = ParseUnsigned(word, 0xFFFFFFFFULL)) {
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
        name = name.substr(12);
    }
    return Lookup(kFactors, name);
}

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
    const std::size_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (std::size_t i = 0; i < 16; ++i) {
        guid[i] = text[order[i]];
    }
    return guid;
}

std::string GuidText(const std::array<std::uint8_t, 16>& guid) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer,
                  "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid[3],
                  guid[2], guid[1], guid[0], guid[5], guid[4], guid[7], guid[6], guid[8], guid[9],
                  guid[10], guid[11], guid[12], guid[13], guid[14], guid[15]);
    return buffer;
}

std::optional<SimIdentity> ParseIdentity(std::string_view word) {
    SimIdentity identity;
    const std::string upper = Upper(word);
    if (upper == "UNKNOWN") {
        return identity;
    }
    if (upper == "SELF") {
        identity.kind = SimIdentity::Kind::Sid;
        identity.sid = platform::CurrentUserSid();
        if (identity.sid.empty()) {
            return std::nullopt;
        }
        return identity;
    }
    if (upper.rfind("S-", 0) == 0) {
        identity.kind = SimIdentity::Kind::Sid;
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

const std::array<const char*, kWinBioFunctionCount>& FrameworkFunctionNames() noexcept {
    return kWinBioFunctionNames;
}

}  // namespace zev::sim
