// The trace reader: any text is read or refused with one line naming the line at fault, never
// a crash; what it reads writes back to the same events; a trace it refuses to replay is not
// replayed at all, and one it accepts replays without a call (the replay starts and stops).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "recorder/trace_format.h"
#include "recorder/trace_values.h"
#include "simulator/sim_replay.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
    const std::string text(reinterpret_cast<const char*>(aData), aSize);
    const trace::Reading reading = trace::Read(text);
    if (!reading.Ok()) {
        fuzz::Check(reading.error.rfind("line ", 0) == 0, "an error that names no line");
        fuzz::Check(reading.error.find('\n') == std::string::npos, "an error of several lines");
    } else {
        // Written back and read again: the same events.
        std::string again = trace::Header();
        for (const trace::Event& event : reading.events) {
            again += trace::Format(event);
        }
        const trace::Reading second = trace::Read(again);
        fuzz::Check(second.Ok(),
                    "a trace written from what was read does not read: " + second.error);
        fuzz::Check(second.events.size() == reading.events.size(), "events lost in a rewrite");
        for (std::size_t i = 0; i < reading.events.size() && i < second.events.size(); ++i) {
            fuzz::Check(trace::Format(second.events[i]) == trace::Format(reading.events[i]),
                        "an event changed in a rewrite");
        }
        // Values that the replay decodes: never a crash, whatever they hold.
        for (const trace::Event& event : reading.events) {
            for (const trace::Field& field : event.fields) {
                WINBIO_IDENTITY identity{};
                WINBIO_UNIT_SCHEMA unit{};
                WINBIO_PRESENCE presence{};
                (void)trace::IdentityFromText(field.value, identity);
                (void)trace::UnitFromText(field.value, unit);
                (void)trace::PresenceFromText(field.value, presence);
                (void)trace::SampleBytes(field.value);
                (void)trace::NumberList(field.value);
            }
        }
    }
    std::string error;
    auto replay = sim::Replay::FromText(text, error);
    const std::string refusal = trace::ReplayRefusal(reading);
    fuzz::Check((replay == nullptr) == !refusal.empty(), "replay and ReplayRefusal disagree");
    if (replay) {
        fuzz::Check(replay->StatsText().find("replay=") != std::string::npos, "no replay state");
    }
    return 0;
}
