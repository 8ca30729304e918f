// The trace of a program's calls into the biometric framework: text, one event a line, a
// version on the first line. Written by the recorder, read by the simulated service's replay
// and by zevbio; simulator/README.md documents every line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zev::trace {

inline constexpr int kVersion = 1;
inline constexpr std::string_view kMagic = "zevbio-winbio-trace";

enum class Kind { Call, Done, Callback, Note, Lost, End };

struct Field {
    std::string name;
    std::string value;  // unescaped
};

struct Event {
    Kind kind = Kind::Note;
    std::uint64_t step = 0;     // a call: its number, from 1; a done/callback: the call it follows
    std::uint64_t time = 0;     // microseconds since the trace began
    std::uint64_t session = 0;  // the recorded session or framework handle; 0: none
    std::string name;           // a call/callback: the function; a done: the operation; a note
    std::int32_t status = 0;
    std::uint64_t took = 0;  // a call: how long it took; a done/callback: delay since its call
    std::uint64_t lost = 0;  // a lost line: how many events were not written
    std::vector<Field> fields;

    [[nodiscard]] const std::string* Get(std::string_view aName) const;
};

// The first line of every trace, with its '\n'.
[[nodiscard]] std::string Header();
// One event as its line, with its '\n'.
[[nodiscard]] std::string Format(const Event& aEvent);

// A value as one token: '%', '=', spaces, controls and bytes past 0x7e as %XX.
[[nodiscard]] std::string Escape(std::string_view aText);
[[nodiscard]] std::optional<std::string> Unescape(std::string_view aToken);

struct Reading {
    std::vector<Event> events;
    std::string error;      // "line N: reason"; empty when every line was read
    bool ended = false;     // the trace has its end line
    bool cutShort = false;  // the last line had no end of line and was left out
    [[nodiscard]] bool Ok() const { return error.empty(); }
};

// Reads a whole trace; stops at the first line it cannot read (error says which). A last
// line without its end of line is a trace cut short: the lines before it stand.
[[nodiscard]] Reading Read(std::string_view aText);

// Why a trace that was read cannot be replayed (a lost line, no end line, an error), or "".
[[nodiscard]] std::string ReplayRefusal(const Reading& aReading);

// The framework's operations by their names without WINBIO_OPERATION_ (OPEN, IDENTIFY...).
[[nodiscard]] std::string OperationName(std::uint32_t aOperation);
[[nodiscard]] std::optional<std::uint32_t> OperationFromName(std::string_view aName);
[[nodiscard]] bool IsFunction(std::string_view aName);

// Whether a replay compares this argument of the function with the recorded one (the table
// of simulator/README.md). Handles are compared through the replay's map of handles.
[[nodiscard]] bool IsMatched(std::string_view aFunction, std::string_view aParameter,
                             bool aPointer);
// Whether a pointer argument is read by the function (its value before the call is what the
// trace shows) rather than written (its value after).
[[nodiscard]] bool IsInputPointer(std::string_view aFunction, std::string_view aParameter);

// Names of the parameters in a parenthesised list such as "(ULONG A, GUID* B)".
[[nodiscard]] std::vector<std::string> ParameterNames(std::string_view aList);

}  // namespace zev::trace
