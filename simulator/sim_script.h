// The sensor script: one line-based vocabulary that drives the simulated world, read from
// the script file, the control socket and WinBioSimCommand alike. Parsing is pure: it
// checks the words and numbers of one line; whether a presence change fits the scene so
// far is checked by the scene when the command is queued.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zevBiometrics/winbio/zevBiometrics_WinBio_Api.h>

namespace zev::sim {

// Who a sample or a recognition shows: nobody the service knows, an account (SID) or a
// template GUID (the identities of private pools).
struct SimIdentity {
    enum class Kind { Unknown, Sid, Guid };
    Kind kind = Kind::Unknown;
    std::vector<std::uint8_t> sid;
    std::array<std::uint8_t, 16> guid{};  // GUID in memory order (Data1..Data3 little-endian)

    bool operator==(const SimIdentity&) const = default;
};

enum class CommandKind {
    // scene: queued in order and consumed by monitors and captures
    Sleep,
    Arrive,
    Track,
    Recognize,
    Depart,
    UpdateAll,
    PresenceUnknown,
    Sample,
    BadSample,
    MalformedSample,  // a sample capture gets a block whose standard data lies outside it
    Touch,            // a finger on a fingerprint unit, claimed by a capture or told as an event
    Loop,
    Demo,
    // state: applied at once
    Enroll,
    Unenroll,
    UnitsNone,
    UnitsDefault,
    UnitAdd,
    UnitRemove,
    DatabaseAdd,
    DatabaseRemove,
    Fail,
    FailCompletion,
    Captures,
    FocusLost,
    FocusGained,
    AccountUser,
    AccountSystem,
    Reset,
    Stats,
    Replay,  // answer from a recorded trace (sim_replay.h)
};

struct Command {
    CommandKind kind = CommandKind::Stats;
    std::uint32_t milliseconds = 0;       // Sleep
    std::uint64_t track = 0;              // Arrive, Track, Recognize, Depart
    std::vector<std::uint64_t> tracks;    // UpdateAll
    std::uint32_t detail = 0;             // Track, BadSample, Touch: reject detail
    SimIdentity identity;                 // Recognize, Sample, Enroll, Unenroll, Touch
    std::uint8_t subFactor = 0;           // Enroll, Unenroll
    std::uint32_t factor = 0;             // Enroll, Unenroll, UnitAdd, DatabaseAdd
    std::string deviceInstanceId;         // UnitAdd
    std::uint32_t unitId = 0;             // UnitRemove, Touch
    std::array<std::uint8_t, 16> guid{};  // DatabaseAdd, DatabaseRemove
    std::string function;                 // Fail: the framework function's export name
    std::int32_t status = 0;              // Fail, FailCompletion
    std::uint32_t operation = 0;          // FailCompletion
    std::uint32_t count = 1;              // Fail, FailCompletion, Captures, Loop (0 = forever)
    std::string path;                     // Replay: the trace
    // A change a live sensor saw: it plays whether or not a monitor watches, as a camera does
    // not wait for anybody.
    bool live = false;
};

// The highest tracking id: the event log shows tracking ids as signed 64-bit numbers.
inline constexpr std::uint64_t kMaxTrackingId =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The tracking ids a sensor has handed out, so that none is handed out twice: kept as runs
// of consecutive ids, so that a looping scene costs one run however long it plays.
class TrackingIds {
public:
    // The id of an arrival under a script's track number (1 to kMaxTrackingId): the number
    // itself the first time, else the id after the highest one handed out, else (at
    // kMaxTrackingId) the lowest one never handed out.
    std::uint64_t Issue(std::uint64_t track);
    [[nodiscard]] bool Used(std::uint64_t id) const;
    // How many runs of consecutive ids are kept.
    [[nodiscard]] std::size_t Runs() const noexcept { return runs_.size(); }

private:
    void Insert(std::uint64_t id);
    std::map<std::uint64_t, std::uint64_t> runs_;  // first id of a run -> its last id
};

// A scene command queues in the scene and plays in order; a state command applies at once.
enum class CommandNature { Scene, State };

struct LineParser;

// One command of the script: the parser, its usage errors, the scene/state split and
// simulator/README.md's table of commands all come from the list of these.
struct ScriptCommand {
    std::string_view word;  // the first word, in upper case
    std::string_view usage;
    CommandNature nature;
    CommandKind kind;  // what it yields; with two verbs, what the first one yields
    std::size_t minArgs;
    std::size_t maxArgs;
    // Reads the arguments (their count is checked already) into the command, or says what
    // is wrong in the parser's error.
    bool (*parse)(LineParser& parser, Command& command);
    std::optional<CommandKind> secondKind{};  // what the second verb yields
};

// The script's commands, in the order simulator/README.md lists them.
[[nodiscard]] std::span<const ScriptCommand> ScriptCommands() noexcept;

// True for the commands that queue in the scene rather than apply at once.
[[nodiscard]] bool IsSceneCommand(CommandKind kind) noexcept;

// The outcome of parsing one line: a command, nothing (blank line or comment), or an error
// message that says what is wrong.
struct ParsedLine {
    std::optional<Command> command;
    std::string error;
    [[nodiscard]] bool Ok() const noexcept { return error.empty(); }
};

// Parses one line. Keywords and names are case-insensitive; '#' starts a comment.
// SELF names the process user's SID.
[[nodiscard]] ParsedLine ParseLine(std::string_view line);

// Reads a script file into text. Only a regular file is read: anything else (a FIFO that
// nobody writes, a device, a folder) is refused at once rather than waited for. Returns an
// empty text on success, else why the file was not read.
[[nodiscard]] std::string ReadScriptFile(const std::string& path, std::string& text);

// Splits a text into lines ('\n', with an optional '\r' before it).
[[nodiscard]] std::vector<std::string_view> SplitLines(std::string_view text);

// Names and numbers shared by the parser and the service.
[[nodiscard]] std::optional<std::int32_t> ParseStatus(std::string_view word);
[[nodiscard]] std::optional<std::uint32_t> ParseRejectDetail(std::string_view word);
[[nodiscard]] std::optional<std::uint32_t> ParseOperation(std::string_view word);
[[nodiscard]] std::optional<std::uint32_t> ParseFactor(std::string_view word);
// The canonical export name ("WinBioOpenSession") for a framework function named with or
// without its prefix, in any case; nullopt for a name that is not one of the list.
[[nodiscard]] std::optional<std::string> CanonicalFunctionName(std::string_view word);
// Braced or bare GUID text, upper or lower case.
[[nodiscard]] std::optional<std::array<std::uint8_t, 16>> ParseGuid(std::string_view word);
[[nodiscard]] std::string GuidText(const std::array<std::uint8_t, 16>& guid);
[[nodiscard]] std::optional<SimIdentity> ParseIdentity(std::string_view word);
[[nodiscard]] std::string IdentityText(const SimIdentity& identity);

// The framework functions, in the framework's order.
[[nodiscard]] const std::array<const char*, kWinBioFunctionCount>&
FrameworkFunctionNames() noexcept;

}  // namespace zev::sim
