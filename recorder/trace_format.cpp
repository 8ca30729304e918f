#include "recorder/trace_format.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <utility>

#include <zevBiometrics/winbio/zevBiometrics_WinBio_Api.h>

namespace zev::trace {

namespace {

constexpr std::array<std::pair<std::uint32_t, std::string_view>, 36> kOperations{{
    {1, "OPEN"},
    {2, "CLOSE"},
    {3, "VERIFY"},
    {4, "IDENTIFY"},
    {5, "LOCATE_SENSOR"},
    {6, "ENROLL_BEGIN"},
    {7, "ENROLL_CAPTURE"},
    {8, "ENROLL_COMMIT"},
    {9, "ENROLL_DISCARD"},
    {10, "ENUM_ENROLLMENTS"},
    {11, "DELETE_TEMPLATE"},
    {12, "CAPTURE_SAMPLE"},
    {13, "GET_PROPERTY"},
    {14, "SET_PROPERTY"},
    {15, "GET_EVENT"},
    {16, "LOCK_UNIT"},
    {17, "UNLOCK_UNIT"},
    {18, "CONTROL_UNIT"},
    {19, "CONTROL_UNIT_PRIVILEGED"},
    {20, "OPEN_FRAMEWORK"},
    {21, "CLOSE_FRAMEWORK"},
    {22, "ENUM_SERVICE_PROVIDERS"},
    {23, "ENUM_BIOMETRIC_UNITS"},
    {24, "ENUM_DATABASES"},
    {25, "UNIT_ARRIVAL"},
    {26, "UNIT_REMOVAL"},
    {27, "IDENTIFY_AND_RELEASE_TICKET"},
    {28, "VERIFY_AND_RELEASE_TICKET"},
    {29, "MONITOR_PRESENCE"},
    {30, "ENROLL_SELECT"},
    {31, "ENROLL_AUTHORIZE"},
    {32, "ENROLL_REVOKE"},
    {33, "GET_PROTECTION_POLICY"},
    {34, "NOTIFY_UNIT_STATUS_CHANGE"},
    {35, "IMPROVE_BEGIN"},
    {36, "IMPROVE_END"},
}};

// Arguments a replay never compares: where the program's code and data lie, and what the
// trace does not keep.
constexpr std::array<std::string_view, 16> kUnmatched{
    "TargetWindow",    "MessageCode",      "CallbackRoutine", "UserData",
    "VerifyCallback",  "IdentifyCallback", "LocateCallback",  "EnrollCallback",
    "CaptureCallback", "EventCallback",    "Address",         "Credential",
    "SendBuffer",      "ReceiveBuffer",    "PropertyBuffer",  "CredentialSize",
};

struct InputPointer {
    std::string_view function;
    std::string_view parameter;
};
constexpr std::array<InputPointer, 10> kInputPointers{{
    {"WinBioOpenSession", "UnitArray"},
    {"WinBioOpenSession", "DatabaseId"},
    {"WinBioAsyncOpenSession", "UnitArray"},
    {"WinBioAsyncOpenSession", "DatabaseId"},
    {"WinBioVerify", "Identity"},
    {"WinBioVerifyWithCallback", "Identity"},
    {"WinBioEnumEnrollments", "Identity"},
    {"WinBioDeleteTemplate", "Identity"},
    {"WinBioGetProperty", "Identity"},
    {"WinBioGetEnrolledFactors", "AccountOwner"},
}};

bool EndsWith(std::string_view aText, std::string_view aEnd) {
    return aText.size() >= aEnd.size() && aText.substr(aText.size() - aEnd.size()) == aEnd;
}

template <class T>
bool ParseNumber(std::string_view aToken, T& aOut, int aBase = 10) {
    if (aToken.empty()) {
        return false;
    }
    const auto [end, error] =
        std::from_chars(aToken.data(), aToken.data() + aToken.size(), aOut, aBase);
    return error == std::errc() && end == aToken.data() + aToken.size();
}

std::vector<std::string_view> Tokens(std::string_view aLine) {
    std::vector<std::string_view> tokens;
    std::size_t at = 0;
    while (at < aLine.size()) {
        const std::size_t space = aLine.find(' ', at);
        const std::size_t end = space == std::string_view::npos ? aLine.size() : space;
        tokens.push_back(aLine.substr(at, end - at));
        at = end + 1;
    }
    return tokens;
}

std::string Hex8(std::uint32_t aValue) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(aValue));
    return text;
}

// The reason a line cannot be read, or "".
std::string ParseLine(std::string_view aLine, Event& aEvent) {
    const std::vector<std::string_view> tokens = Tokens(aLine);
    if (tokens.empty() || tokens[0].empty()) {
        return "an empty word";
    }
    const std::string_view kind = tokens[0];
    if (kind == "note") {
        aEvent.kind = Kind::Note;
        aEvent.name = std::string(aLine.substr(std::min(aLine.size(), std::size_t{5})));
        return {};
    }
    if (kind == "end") {
        if (tokens.size() != 1) {
            return "end takes nothing";
        }
        aEvent.kind = Kind::End;
        return {};
    }
    if (kind == "lost") {
        aEvent.kind = Kind::Lost;
        if (tokens.size() != 2 || !ParseNumber(tokens[1], aEvent.lost)) {
            return "lost takes a count";
        }
        return {};
    }
    if (kind == "call") {
        aEvent.kind = Kind::Call;
    } else if (kind == "done") {
        aEvent.kind = Kind::Done;
    } else if (kind == "callback") {
        aEvent.kind = Kind::Callback;
    } else {
        return "unknown event '" + std::string(kind.substr(0, 40)) + "'";
    }
    if (tokens.size() < 7) {
        return std::string(kind) + " needs step, time, session, name, status and duration";
    }
    if (!ParseNumber(tokens[1], aEvent.step) || aEvent.step == 0) {
        return "bad step";
    }
    if (!ParseNumber(tokens[2], aEvent.time)) {
        return "bad time";
    }
    if (!ParseNumber(tokens[3], aEvent.session)) {
        return "bad session";
    }
    aEvent.name = std::string(tokens[4]);
    if (aEvent.kind == Kind::Done) {
        if (!OperationFromName(aEvent.name)) {
            return "unknown operation '" + aEvent.name.substr(0, 60) + "'";
        }
    } else if (!IsFunction(aEvent.name)) {
        return "unknown function '" + aEvent.name.substr(0, 60) + "'";
    }
    std::uint32_t status = 0;
    if (tokens[5].size() != 10 || tokens[5].substr(0, 2) != "0x" ||
        !ParseNumber(tokens[5].substr(2), status, 16)) {
        return "bad status";
    }
    aEvent.status = static_cast<std::int32_t>(status);
    if (!ParseNumber(tokens[6], aEvent.took)) {
        return "bad duration";
    }
    for (std::size_t i = 7; i < tokens.size(); ++i) {
        const std::size_t equals = tokens[i].find('=');
        if (equals == 0 || equals == std::string_view::npos) {
            return "a field without its name=value";
        }
        auto value = Unescape(tokens[i].substr(equals + 1));
        if (!value) {
            return "a badly escaped value";
        }
        aEvent.fields.push_back({std::string(tokens[i].substr(0, equals)), std::move(*value)});
    }
    return {};
}

}  // namespace

const std::string* Event::Get(std::string_view aName) const {
    for (const Field& field : fields) {
        if (field.name == aName) {
            return &field.value;
        }
    }
    return nullptr;
}

std::string Header() {
    return std::string(kMagic) + " " + std::to_string(kVersion) + "\n";
}

namespace {

// Runs of bytes that need no escape go at once: most values have none.
void AppendEscaped(std::string& aOut, std::string_view aText) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::size_t plain = 0;
    for (std::size_t i = 0; i < aText.size(); ++i) {
        const auto byte = static_cast<unsigned char>(aText[i]);
        if (byte <= 0x20 || byte >= 0x7f || byte == '%' || byte == '=') {
            aOut.append(aText.data() + plain, i - plain);
            aOut += '%';
            aOut += kDigits[byte >> 4];
            aOut += kDigits[byte & 0xf];
            plain = i + 1;
        }
    }
    aOut.append(aText.data() + plain, aText.size() - plain);
}

}  // namespace

std::string Escape(std::string_view aText) {
    std::string out;
    out.reserve(aText.size());
    AppendEscaped(out, aText);
    return out;
}

std::optional<std::string> Unescape(std::string_view aToken) {
    std::string out;
    out.reserve(aToken.size());
    for (std::size_t i = 0; i < aToken.size(); ++i) {
        if (aToken[i] != '%') {
            out += aToken[i];
            continue;
        }
        unsigned value = 0;
        if (i + 2 >= aToken.size() || !ParseNumber(aToken.substr(i + 1, 2), value, 16)) {
            return std::nullopt;
        }
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

std::string Format(const Event& aEvent) {
    std::string line;
    switch (aEvent.kind) {
        case Kind::Note:
            return "note " + aEvent.name + "\n";
        case Kind::End:
            return "end\n";
        case Kind::Lost:
            return "lost " + std::to_string(aEvent.lost) + "\n";
        case Kind::Call:
            line = "call ";
            break;
        case Kind::Done:
            line = "done ";
            break;
        case Kind::Callback:
            line = "callback ";
            break;
    }
    line += std::to_string(aEvent.step) + ' ' + std::to_string(aEvent.time) + ' ' +
            std::to_string(aEvent.session) + ' ' + aEvent.name + ' ' +
            Hex8(static_cast<std::uint32_t>(aEvent.status)) + ' ' + std::to_string(aEvent.took);
    for (const Field& field : aEvent.fields) {
        line += ' ';
        line += field.name;
        line += '=';
        AppendEscaped(line, field.value);
    }
    line += '\n';
    return line;
}

Reading Read(std::string_view aText) {
    Reading reading;
    std::size_t at = 0;
    std::size_t number = 0;
    bool headerSeen = false;
    while (at < aText.size()) {
        const std::size_t newline = aText.find('\n', at);
        if (newline == std::string_view::npos) {
            reading.cutShort = true;
            break;
        }
        std::string_view line = aText.substr(at, newline - at);
        at = newline + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        auto fail = [&](const std::string& aReason) {
            reading.error = "line " + std::to_string(number) + ": " + aReason;
            return reading;
        };
        if (!headerSeen) {
            const std::vector<std::string_view> words = Tokens(line);
            int version = 0;
            if (words.size() != 2 || words[0] != kMagic || !ParseNumber(words[1], version)) {
                return fail("not a zevbio trace (its first line is not '" + std::string(kMagic) +
                            " <version>')");
            }
            if (version > kVersion) {
                return fail("trace version " + std::to_string(version) +
                            " is newer than this reader's (" + std::to_string(kVersion) + ")");
            }
            if (version < 1) {
                return fail("trace version " + std::to_string(version) + " does not exist");
            }
            headerSeen = true;
            continue;
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (reading.ended) {
            return fail("an event after the end line");
        }
        Event event;
        if (const std::string reason = ParseLine(line, event); !reason.empty()) {
            return fail(reason);
        }
        if (event.kind == Kind::End) {
            reading.ended = true;
        }
        reading.events.push_back(std::move(event));
    }
    if (!headerSeen && reading.error.empty()) {
        reading.error = "line 1: an empty trace";
    }
    return reading;
}

std::string ReplayRefusal(const Reading& aReading) {
    if (!aReading.Ok()) {
        return aReading.error;
    }
    // Steps run from 1 to the number of calls, each once (so none is missing): a larger one is
    // refused before it sizes anything.
    const auto calls = static_cast<std::size_t>(
        std::count_if(aReading.events.begin(), aReading.events.end(),
                      [](const Event& aEvent) { return aEvent.kind == Kind::Call; }));
    std::vector<bool> seen(calls, false);
    for (const Event& event : aReading.events) {
        if (event.kind == Kind::Lost) {
            return "the recorder lost " + std::to_string(event.lost) +
                   " events (its buffer was full): the trace is not whole";
        }
        if (event.kind == Kind::Call) {
            if (event.step > calls) {
                return "step " + std::to_string(event.step) + " in a trace of " +
                       std::to_string(calls) + (calls == 1 ? " call" : " calls") +
                       ": a step is missing";
            }
            const auto index = static_cast<std::size_t>(event.step - 1);
            if (seen[index]) {
                return "step " + std::to_string(event.step) + " appears twice";
            }
            seen[index] = true;
        }
    }
    for (const Event& event : aReading.events) {
        if ((event.kind == Kind::Done || event.kind == Kind::Callback) && event.step > calls) {
            return "a completion follows step " + std::to_string(event.step) +
                   ", which is not in the trace";
        }
    }
    if (!aReading.ended) {
        return "the trace is cut short (no end line)";
    }
    return {};
}

std::string OperationName(std::uint32_t aOperation) {
    for (const auto& [number, name] : kOperations) {
        if (number == aOperation) {
            return std::string(name);
        }
    }
    return std::to_string(aOperation);
}

std::optional<std::uint32_t> OperationFromName(std::string_view aName) {
    for (const auto& [number, name] : kOperations) {
        if (name == aName) {
            return number;
        }
    }
    std::uint32_t number = 0;
    if (ParseNumber(aName, number)) {
        return number;
    }
    return std::nullopt;
}

bool IsFunction(std::string_view aName) {
    return std::find(kWinBioFunctionNames.begin(), kWinBioFunctionNames.end(), aName) !=
           kWinBioFunctionNames.end();
}

bool IsInputPointer(std::string_view aFunction, std::string_view aParameter) {
    return std::any_of(kInputPointers.begin(), kInputPointers.end(), [&](const InputPointer& p) {
        return p.function == aFunction && p.parameter == aParameter;
    });
}

bool IsMatched(std::string_view aFunction, std::string_view aParameter, bool aPointer) {
    if (aPointer) {
        return IsInputPointer(aFunction, aParameter);
    }
    if (EndsWith(aParameter, "Context")) {
        return false;
    }
    return std::find(kUnmatched.begin(), kUnmatched.end(), aParameter) == kUnmatched.end();
}

std::vector<std::string> ParameterNames(std::string_view aList) {
    std::vector<std::string> names;
    if (!aList.empty() && aList.front() == '(') {
        aList.remove_prefix(1);
    }
    if (!aList.empty() && aList.back() == ')') {
        aList.remove_suffix(1);
    }
    while (!aList.empty()) {
        const std::size_t comma = aList.find(',');
        std::string_view part = aList.substr(0, comma);
        while (!part.empty() && part.back() == ' ') {
            part.remove_suffix(1);
        }
        std::size_t start = part.size();
        while (start > 0 && (std::isalnum(static_cast<unsigned char>(part[start - 1])) != 0 ||
                             part[start - 1] == '_')) {
            --start;
        }
        if (start < part.size()) {
            names.emplace_back(part.substr(start));
        }
        if (comma == std::string_view::npos) {
            break;
        }
        aList.remove_prefix(comma + 1);
    }
    return names;
}

}  // namespace zev::trace
