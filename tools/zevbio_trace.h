// zevbio trace show / trace script: a recorded trace (recorder/) as a readable timeline, and
// the scene it shows as a sensor script for the simulated service.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zevbio_output.h"

namespace zev {

// The timeline's lines: one per event, its time in seconds, session, what was called or
// completed and its status. Readable up to the last whole line of a trace cut short.
[[nodiscard]] std::vector<std::string> TraceTimeline(std::string_view aText, std::string& aError);

// The scene of the trace as script lines: units, presence changes with SLEEPs between them,
// SAMPLE/BAD_SAMPLE for each capture's result.
[[nodiscard]] std::vector<std::string> TraceScript(std::string_view aText, std::string& aError);

// The commands: exit status 0, or 2 with an error line when the file cannot be read.
int TraceShowCommand(TzevBioOutput& aOutput, const std::string& aPath);
int TraceScriptCommand(TzevBioOutput& aOutput, const std::string& aPath);

}  // namespace zev
