// The simulator's script parser: any text, split into lines and parsed one by one. A line is
// a command, nothing, or an error that says what is wrong, never two of them; a parsed
// arrival's track number hands out an id that is then known as used.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "simulator/sim_script.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
    const std::string_view text(reinterpret_cast<const char*>(aData), aSize);
    sim::TrackingIds ids;
    std::size_t lines = 0;
    for (const std::string_view line : sim::SplitLines(text)) {
        ++lines;
        fuzz::Check(line.find('\n') == std::string_view::npos, "a split line holds a line break");
        const sim::ParsedLine parsed = sim::ParseLine(line);
        if (!parsed.Ok()) {
            fuzz::Check(!parsed.command.has_value(), "a line with an error also gave a command");
            continue;
        }
        if (!parsed.command) {
            continue;
        }
        const sim::Command& command = *parsed.command;
        if (command.kind == sim::CommandKind::Arrive) {
            fuzz::Check(command.track >= 1 && command.track <= sim::kMaxTrackingId,
                        "an arrival's track number out of range: " + std::to_string(command.track));
            const std::uint64_t id = ids.Issue(command.track);
            fuzz::Check(id >= 1 && id <= sim::kMaxTrackingId && ids.Used(id),
                        "an issued tracking id is not known as used");
        }
        if (command.kind == sim::CommandKind::Fail) {
            fuzz::Check(sim::CanonicalFunctionName(command.function) == command.function,
                        "a failure names no framework function: " + command.function);
        }
    }
    fuzz::Check(lines <= aSize + 1, "more lines than the text has room for");
    return 0;
}
