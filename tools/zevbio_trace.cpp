#include "zevbio_trace.h"

#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "platform/files.h"
#include "platform/security.h"
#include "recorder/trace_format.h"
#include "recorder/trace_values.h"
#include "winbio/zevBiometrics_WinBio_Types.h"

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
                       " events (the recorder's queue was full)";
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

std::vector<std::string> TraceScript(std::string_view aText, std::string& aError) {
    std::vector<std::string> lines;
    const auto reading = ReadTrace(aText, aError);
    if (!reading) {
        return lines;
    }
    lines.emplace_back("# The scene of a recorded trace (zevbio trace script).");
    bool unitsDone = false;
    std::set<std::uint64_t> asyncSessions;  // their results are the completions, not the calls
    std::set<std::string> inView;
    std::size_t scriptStart = lines.size();  // after the units: where state commands go
    unsigned goodCaptures = 0;
    std::optional<unsigned> captures;  // good samples the recorded enrollment needed
    std::optional<std::uint64_t> presenceSession;
    std::uint64_t last = 0;
    auto pace = [&](std::uint64_t aTime) {
        if (aTime > last + 1000) {
            lines.push_back("SLEEP " + std::to_string((aTime - last) / 1000));
        }
        last = std::max(last, aTime);
    };
    auto sample = [&](const trace::Event& aEvent, const std::string* aIdentity) {
        pace(aEvent.time);
        if (aEvent.status == WINBIO_E_BAD_CAPTURE) {
            lines.push_back("BAD_SAMPLE " + std::to_string(Number(aEvent.Get("reject")) +
                                                           Number(aEvent.Get("RejectDetail"))));
        } else if (aEvent.status == WINBIO_E_UNKNOWN_ID || aEvent.status == WINBIO_E_NO_MATCH) {
            lines.emplace_back("SAMPLE UNKNOWN");
        } else if (aEvent.status >= 0) {
            lines.push_back("SAMPLE " + ScriptAccount(aIdentity));
        }
    };
    for (const trace::Event& event : reading->events) {
        const bool call = event.kind == trace::Kind::Call;
        const bool done = event.kind == trace::Kind::Done || event.kind == trace::Kind::Callback;
        if (call && event.name == "WinBioAsyncOpenSession") {
            asyncSessions.insert(Number(event.Get("SessionHandle")));
            continue;
        }
        if (call && event.name == "WinBioEnumBiometricUnits" && !unitsDone && event.status == 0) {
            unitsDone = true;
            lines.emplace_back("UNITS NONE");
            for (const trace::Field& field : event.fields) {
                WINBIO_UNIT_SCHEMA unit{};
                if (field.name == "UnitSchemaArray" && trace::UnitFromText(field.value, unit)) {
                    std::string device;
                    for (const char16_t c : unit.DeviceInstanceId) {
                        if (c == 0) {
                            break;
                        }
                        device += c < 0x7f && c > 0x20 ? static_cast<char>(c) : '_';
                    }
                    lines.push_back("UNIT ADD " + std::to_string(unit.BiometricFactor) + ' ' +
                                    (device.empty() ? "UNKNOWN" : device));
                }
            }
            scriptStart = lines.size();
        } else if (done && event.name == "MONITOR_PRESENCE") {
            if (presenceSession && *presenceSession != event.session) {
                continue;  // another monitor saw the same scene
            }
            presenceSession = event.session;
            const std::string* presence = event.Get("presence");
            WINBIO_PRESENCE face{};
            if (presence != nullptr) {
                (void)trace::PresenceFromText(*presence, face);
            }
            const std::string track = std::to_string(face.TrackingId);
            pace(event.time);
            switch (Number(event.Get("change"))) {
                case WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE:
                    inView.insert(track);
                    lines.push_back("ARRIVE " + track);
                    break;
                case WINBIO_PRESENCE_CHANGE_TYPE_TRACK:
                    lines.push_back("TRACK " + track + ' ' + std::to_string(face.RejectDetail));
                    break;
                case WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE: {
                    const auto items = presence == nullptr ? std::string() : *presence;
                    const std::string identity = items.substr(items.rfind(',') + 1);
                    lines.push_back("RECOGNIZE " + track + ' ' + ScriptAccount(&identity));
                    break;
                }
                case WINBIO_PRESENCE_CHANGE_TYPE_DEPART:
                    inView.erase(track);
                    lines.push_back("DEPART " + track);
                    break;
                case WINBIO_PRESENCE_CHANGE_TYPE_UPDATE_ALL:
                    lines.emplace_back("UPDATE_ALL");
                    break;
                default:
                    lines.emplace_back("UNKNOWN");
                    break;
            }
        } else if ((call &&
                    (event.name == "WinBioIdentify" || event.name == "WinBioVerify" ||
                     event.name == "WinBioEnrollCapture" || event.name == "WinBioCaptureSample")) ||
                   (done && (event.name == "IDENTIFY" || event.name == "VERIFY" ||
                             event.name == "ENROLL_CAPTURE" || event.name == "CAPTURE_SAMPLE" ||
                             event.name == "WinBioIdentifyWithCallback" ||
                             event.name == "WinBioVerifyWithCallback" ||
                             event.name == "WinBioEnrollCaptureWithCallback" ||
                             event.name == "WinBioCaptureSampleWithCallback"))) {
            if (call && asyncSessions.count(event.session) != 0) {
                continue;  // its completion tells the result
            }
            const std::string* identity =
                event.Get("Identity") != nullptr ? event.Get("Identity") : event.Get("identity");
            static const std::string self = "sid:SELF";
            if (event.name.find("Verify") != std::string::npos || event.name == "VERIFY" ||
                event.name.find("Enroll") != std::string::npos || event.name == "ENROLL_CAPTURE") {
                identity = &self;  // the account verified, or the one enrolling
            }
            if (!captures && (event.name.find("Enroll") != std::string::npos ||
                              event.name == "ENROLL_CAPTURE")) {
                if (event.status == WINBIO_I_MORE_DATA) {
                    ++goodCaptures;
                } else if (event.status == S_OK) {
                    captures = goodCaptures + 1;
                }
            }
            if (call && event.status == WINBIO_I_MORE_DATA) {
                sample(trace::Event{event.kind, event.step, event.time, event.session, event.name,
                                    0, event.took, 0, event.fields},
                       identity);
            } else {
                sample(event, identity);
            }
        }
    }
    for (const std::string& track : inView) {
        lines.push_back("DEPART " + track);  // the recording ended with the face in view
    }
    if (captures) {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(scriptStart),
                     "CAPTURES " + std::to_string(*captures));
    }
    return lines;
}

int TraceShowCommand(TzevBioOutput& aOutput, const std::string& aPath) {
    const auto text = ReadWhole(aPath);
    if (!text) {
        aOutput.Problem("cannot read '" + aPath + "'");
        return 2;
    }
    std::string error;
    const auto lines = TraceTimeline(*text, error);
    if (!error.empty()) {
        aOutput.Problem(aPath + ": " + error);
        return 2;
    }
    for (const std::string& line : lines) {
        aOutput.Line(line);
    }
    return 0;
}

int TraceScriptCommand(TzevBioOutput& aOutput, const std::string& aPath) {
    const auto text = ReadWhole(aPath);
    if (!text) {
        aOutput.Problem("cannot read '" + aPath + "'");
        return 2;
    }
    std::string error;
    const auto lines = TraceScript(*text, error);
    if (!error.empty()) {
        aOutput.Problem(aPath + ": " + error);
        return 2;
    }
    for (const std::string& line : lines) {
        aOutput.Line(line);
    }
    return 0;
}

}  // namespace zev
