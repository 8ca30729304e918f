// GUID text, braced and bare: the library's TextToGuid and the simulator's ParseGuid accept
// the same braced texts, agree on the value, and give back the text they read, upper-cased.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <zevBiometrics/common/zevBiometrics_Utils.h>
#include <zevBiometrics/platform/vcl.h>
#include "fuzz_support.h"
#include "simulator/sim_script.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
    const std::string text(reinterpret_cast<const char*>(aData), aSize);
    // The size test comes first, so front() and back() are never called on an empty text. 38 is
    // two braces around 36 characters: 32 hex digits and 4 hyphens.
    const bool braced = text.size() == 38 && text.front() == '{' && text.back() == '}';

    bool libraryRead = false;
    GUID guid{};
    try {
        guid = TextToGuid(text);
        libraryRead = true;
    } catch (const EConvertError& e) {
        fuzz::Check(std::string(e.Message()) == "'" + text + "' is not a valid GUID value",
                    "TextToGuid's message: " + std::string(e.Message()));
    }
    if (libraryRead) {
        // Check aborts when it fails, so past this line the text has 38 characters and substr(1,
        // 36) drops just the braces.
        fuzz::Check(braced, "TextToGuid read a text that is not braced");
        fuzz::Check(GuidToText(guid) == fuzz::AsciiUpper(text), "GuidToText(TextToGuid(t)) != t");
        fuzz::Check(GuidToBareText(guid) == fuzz::AsciiUpper(text.substr(1, 36)),
                    "GuidToBareText differs from the braced form");
    }

    const auto simulated = sim::ParseGuid(text);
    // A bare text is left out of the comparison: ParseGuid may read it, while TextToGuid has to
    // refuse it.
    if (braced) {
        fuzz::Check(simulated.has_value() == libraryRead,
                    "TextToGuid and ParseGuid disagree on whether a braced text is a GUID");
    }
    if (simulated) {
        const std::string canonical = sim::GuidText(*simulated);
        const std::string bare = braced ? text.substr(1, 36) : text;
        fuzz::Check(canonical == "{" + fuzz::AsciiUpper(bare) + "}", "GuidText(ParseGuid(t)) != t");
        fuzz::Check(sim::ParseGuid(canonical) == simulated, "ParseGuid(GuidText(g)) != g");
        // Called outside any try: the canonical text is braced, so the library must read it even
        // when the input was bare, and an EConvertError here ends the run as a failure.
        const GUID fromCanonical = TextToGuid(canonical);
        fuzz::Check(std::memcmp(&fromCanonical, simulated->data(), 16) == 0,
                    "the simulator's GUID bytes differ from the library's GUID");
        // After a refused text guid is still all zeros, so it is compared only when TextToGuid
        // filled it.
        if (libraryRead) {
            fuzz::Check(std::memcmp(&guid, simulated->data(), 16) == 0,
                        "TextToGuid and ParseGuid read different values");
        }
    }
    return 0;
}
