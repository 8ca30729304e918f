#include "zevbio_trace.h"

#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include <zevBiometrics/platform/files.h>
#include <zevBiometrics/platform/security.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>
#include "recorder/trace_format.h"
#include "recorder/trace_values.h"

namespace zev {

namespace {

std::optional<std::string> ReadWhole(const std::string& aPath) {
    std::FILE* file = platform::OpenFile(aPath, "rb");
    if (file == nullptr) {
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, n);
    }
    std::fclose(file);
    return text;
}

std::string Hex8(std::int32_t aStatus) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(aStatus));
    return text;
}

std::string Seconds(std::uint64_t aMicros) {
    char text[32];
    std::snprintf(text, sizeof text, "%10.6f", static_cast<double>(aMicros) / 1e6);
    return text;
}

std::string Milliseconds(std::uint64_t aMicros) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(aMicros) / 1e3);
    return text;
}

std::uint64_t Number(const std::string* aText) {
    std::uint64_t value = 0;
    if (aText != nullptr) {
        std::from_chars(aText->data(), aText->data() + aText->size(), value);
    }
    return value;
}

// An identity of the trace as the script names an account.
std::string ScriptAccount(const std::string* aIdentity) {
    if (aIdentity == nullptr || aIdentity->substr(0, 4) != "sid:") {
        return "UNKNOWN";
    }
    const std::string name = aIdentity->substr(4);
    if (name == "SELF") {
        return "SELF";
    }
    const std::vector<std::uint8_t> sid = trace::SidFromName(name);
    return sid.empty() ? std::string("UNKNOWN") : platform::SidToString(sid.data(), sid.size());
}

std::optional<trace::Reading> ReadTrace(std::string_view aText, std::string& aError) {
    trace::Reading reading = trace::Read(aText);
    if (!reading.Ok()) {
        aError = reading.error;
        return std::nullopt;
    }
    return reading;
}

}  // namespace

std::vector<std::string> TraceTimeline(std::string_view aText, std::string& aError) {
    std::vector<std::string> lines;
    const auto reading = ReadTrace(aText, aError);
    if (!reading) {
        return lines;
    }
    for (const trace::Event& event : reading->events) {
        std::string line;
        switch (event.kind) {
            case trace::Kind::Note:
                line = "           note " + event.name;
                break;
            case trace::Kind::Lost:
                line = "           lost " + std::to_string(event.lost) +
                       " events (the recorder's buffer was full)";
                break;
            case trace::Kind::End:
                line = "           end";
                break;
            case trace::Kind::Call:
                line = Seconds(event.time) + " #" + std::to_string(event.step) + " session " +
                       std::to_string(event.session) + "  " + event.name + " -> " +
                       Hex8(event.status) + " (" + Milliseconds(event.took) + ")";
                break;
            case trace::Kind::Done:
            case trace::Kind::Callback:
                line = Seconds(event.time) + "    session " + std::to_string(event.session) + "  " +
                       (event.kind == trace::Kind::Done ? "completion " : "callback of ") +
                       event.name + " " + Hex8(event.status) + " (" + Milliseconds(event.took) +
                       " after #" + std::to_string(event.step) + ")";
                break;
        }
        for (const trace::Field& field : event.fields) {
            line += ' ' + field.name + '=' + field.value;
        }
        lines.push_back(std::move(line));
    }
    if (reading->cutShort || !reading->ended) {
        lines.emplace_back("           (cut short: the trace has no end line)");
    }
    return lines;
}

namespace {

bool IsCapture(const trace::Event& aEvent) {
    static const std::set<std::string, std::less<>> kCalls{
        "WinBioIdentify", "WinBioVerify", "WinBioEnrollCapture", "WinBioCaptureSample"};
    static const std::set<std::string, std::less<>> kResults{"IDENTIFY",
                                                             "VERIFY",
                                                             "ENROLL_CAPTURE",
                                                             "CAPTURE_SAMPLE",
                                                             "WinBioIdentifyWithCallback",
                                                             "WinBioVerifyWithCallback",
                                                             "WinBioEnrollCaptureWithCallback",
                                                             "WinBioCaptureSampleWithCallback"};
    return aEvent.kind == trace::Kind::Call ? kCalls.count(aEvent.name) != 0
                                            : kResults.count(aEvent.name) != 0;
}

// The scene of a trace, built event by event.
class SceneBuilder {
public:
    SceneBuilder() {
        lines_.emplace_back("# The scene of a recorded trace (zevbio trace script).");
    }

    void Take(const trace::Event& aEvent) {
        const bool call = aEvent.kind == trace::Kind::Call;
        const bool result =
            aEvent.kind == trace::Kind::Done || aEvent.kind == trace::Kind::Callback;
        if (call && aEvent.name == "WinBioAsyncOpenSession") {
            asyncSessions_.insert(Number(aEvent.Get("SessionHandle")));
        } else if (call && aEvent.name == "WinBioEnumBiometricUnits" && !unitsDone_ &&
                   aEvent.status == 0) {
            Units(aEvent);
        } else if (result && aEvent.name == "MONITOR_PRESENCE") {
            Presence(aEvent);
        } else if ((call || result) && IsCapture(aEvent) &&
                   !(call && asyncSessions_.count(aEvent.session) != 0)) {
            Capture(aEvent);  // an asynchronous session's result is its completion's
        }
    }

    std::vector<std::string> Finish() {
        for (const std::string& track : inView_) {
            lines_.push_back("DEPART " + track);  // the recording ended with the face in view
        }
        if (captures_) {
            lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(stateAt_),
                          "CAPTURES " + std::to_string(*captures_));
        }
        return std::move(lines_);
    }

private:
    void Pace(std::uint64_t aTime) {
        if (aTime > last_ + 1000) {
            lines_.push_back("SLEEP " + std::to_string((aTime - last_) / 1000));
        }
        last_ = std::max(last_, aTime);
    }

    void Units(const trace::Event& aEvent) {
        unitsDone_ = true;
        lines_.emplace_back("UNITS NONE");
        for (const trace::Field& field : aEvent.fields) {
            WINBIO_UNIT_SCHEMA unit{};
            if (field.name != "UnitSchemaArray" || !trace::UnitFromText(field.value, unit)) {
                continue;
            }
            std::string device;
            for (std::size_t i = 0; i < WINBIO_MAX_STRING_LEN && unit.DeviceInstanceId[i] != 0;
                 ++i) {
                const char16_t c = unit.DeviceInstanceId[i];
                device += c < 0x7f && c > 0x20 ? static_cast<char>(c) : '_';
            }
            lines_.push_back("UNIT ADD " + std::to_string(unit.BiometricFactor) + ' ' +
                             (device.empty() ? "UNKNOWN" : device));
        }
        stateAt_ = lines_.size();
    }

    void Presence(const trace::Event& aEvent) {
        if (presenceSession_ && *presenceSession_ != aEvent.session) {
            return;  // another monitor saw the same scene
        }
        presenceSession_ = aEvent.session;
        const std::string* presence = aEvent.Get("presence");
        WINBIO_PRESENCE face{};
        if (presence != nullptr) {
            (void)trace::PresenceFromText(*presence, face);
        }
        const std::string track = std::to_string(face.TrackingId);
        Pace(aEvent.time);
        switch (Number(aEvent.Get("change"))) {
            case WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE:
                inView_.insert(track);
                lines_.push_back("ARRIVE " + track);
                break;
            case WINBIO_PRESENCE_CHANGE_TYPE_TRACK:
                lines_.push_back("TRACK " + track + ' ' + std::to_string(face.RejectDetail));
                break;
            case WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE: {
                const std::string identity = presence == nullptr
                                                 ? std::string()
                                                 : presence->substr(presence->rfind(',') + 1);
                lines_.push_back("RECOGNIZE " + track + ' ' + ScriptAccount(&identity));
                break;
            }
            case WINBIO_PRESENCE_CHANGE_TYPE_DEPART:
                inView_.erase(track);
                lines_.push_back("DEPART " + track);
                break;
            case WINBIO_PRESENCE_CHANGE_TYPE_UPDATE_ALL:
                lines_.emplace_back("UPDATE_ALL");
                break;
            default:
                lines_.emplace_back("UNKNOWN");
                break;
        }
    }

    void Capture(const trace::Event& aEvent) {
        static const std::string self = "sid:SELF";
        const bool enrolling =
            aEvent.name.find("Enroll") != std::string::npos || aEvent.name == "ENROLL_CAPTURE";
        const bool verifying =
            aEvent.name.find("Verify") != std::string::npos || aEvent.name == "VERIFY";
        // The account verified, or the one enrolling, is the one the sample shows.
        const std::string* identity = enrolling || verifying              ? &self
                                      : aEvent.Get("Identity") != nullptr ? aEvent.Get("Identity")
                                                                          : aEvent.Get("identity");
        if (enrolling && !captures_) {
            if (aEvent.status == WINBIO_I_MORE_DATA) {
                ++goodCaptures_;
            } else if (aEvent.status == S_OK) {
                captures_ = goodCaptures_ + 1;
            }
        }
        Pace(aEvent.time);
        if (aEvent.status == WINBIO_E_BAD_CAPTURE) {
            lines_.push_back("BAD_SAMPLE " + std::to_string(Number(aEvent.Get("reject")) +
                                                            Number(aEvent.Get("RejectDetail"))));
        } else if (aEvent.status == WINBIO_E_UNKNOWN_ID || aEvent.status == WINBIO_E_NO_MATCH) {
            lines_.emplace_back("SAMPLE UNKNOWN");
        } else if (aEvent.status >= 0) {
            lines_.push_back("SAMPLE " + ScriptAccount(identity));
        }
    }

    std::vector<std::string> lines_;
    bool unitsDone_ = false;
    std::size_t stateAt_ = 1;  // after the units: where state commands go
    std::set<std::uint64_t> asyncSessions_;
    std::set<std::string> inView_;
    std::optional<std::uint64_t> presenceSession_;
    std::uint64_t last_ = 0;
    unsigned goodCaptures_ = 0;
    std::optional<unsigned> captures_;  // good samples the recorded enrollment needed
};

}  // namespace

std::vector<std::string> TraceScript(std::string_view aText, std::string& aError) {
    const auto reading = ReadTrace(aText, aError);
    if (!reading) {
        return {};
    }
    SceneBuilder scene;
    for (const trace::Event& event : reading->events) {
        scene.Take(event);
    }
    return scene.Finish();
}

namespace {

// Reads the trace at aPath and writes what aMake makes of it, a line each.
int WriteTraceLines(TzevBioOutput& aOutput, const std::string& aPath,
                    std::vector<std::string> (*aMake)(std::string_view, std::string&)) {
    const auto text = ReadWhole(aPath);
    if (!text) {
        aOutput.Problem("cannot read '" + aPath + "'");
        return 2;
    }
    std::string error;
    const auto lines = aMake(*text, error);
    if (!error.empty()) {
        aOutput.Problem(aPath + ": " + error);
        return 2;
    }
    for (const std::string& line : lines) {
        aOutput.Line(line);
    }
    return 0;
}

}  // namespace

int TraceShowCommand(TzevBioOutput& aOutput, const std::string& aPath) {
    return WriteTraceLines(aOutput, aPath, TraceTimeline);
}

int TraceScriptCommand(TzevBioOutput& aOutput, const std::string& aPath) {
    return WriteTraceLines(aOutput, aPath, TraceScript);
}

}  // namespace zev
