// The simulator's database file reader over any text. Half the inputs are sealed first: the
// target appends the closing line a whole file ends with (template count and checksum), so
// that the lines before it are what gets read. A text that is read gives templates that write
// back to a file read as the same templates, none of them SELF; one that is not leaves no
// templates.
#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "simulator/sim_database.h"

using namespace zev;

namespace {

// The file's checksum: FNV-1a, 64 bits, of everything before the closing line.
std::string Checksum(const std::string& aText) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : aText) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    char text[20];
    std::snprintf(text, sizeof text, "%016" PRIx64, hash);
    return text;
}

std::size_t TemplateLines(const std::string& aText) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < aText.size();) {
        const std::size_t end = aText.find('\n', at);
        count += aText.compare(at, 9, "template ") == 0 ? 1 : 0;
        at = end == std::string::npos ? aText.size() : end + 1;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
    if (aSize == 0) {
        return 0;
    }
    std::string text(reinterpret_cast<const char*>(aData) + 1, aSize - 1);
    if ((aData[0] & 1u) != 0) {
        if (!text.empty() && text.back() != '\n') {
            text += '\n';
        }
        text += "end " + std::to_string(TemplateLines(text)) + " " + Checksum(text) + "\n";
    }
    sim::DatabaseInfo info;
    static const auto id = sim::ParseGuid("{6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}");
    info.id = id.value();
    info.factor = WINBIO_TYPE_FACIAL_FEATURES;

    std::vector<sim::TemplateRecord> templates{sim::TemplateRecord{}};
    const HRESULT status = sim::ParseDatabase(text, info, templates);
    if (status != S_OK) {
        fuzz::Check(status == WINBIO_E_DATABASE_CORRUPTED, "a reading failed otherwise");
        fuzz::Check(templates.empty(), "a text that was not read left templates");
        return 0;
    }
    // A file names its accounts: SELF, the reading process's user, is no identity of a file.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = fuzz::AsciiUpper(std::string_view(text).substr(at, end - at));
        fuzz::Check(line.find(" SELF ") == std::string::npos, "a template of SELF was read");
        at = end + 1;
    }
    for (const auto& record : templates) {
        fuzz::Check(record.identity.kind != sim::SimIdentity::Kind::Unknown,
                    "a template of nobody");
        fuzz::Check(record.subFactor <= 254, "a template's sub-factor out of range");
    }
    const std::string written = sim::SerializeDatabase(info, templates);
    std::vector<sim::TemplateRecord> again;
    fuzz::Check(sim::ParseDatabase(written, info, again) == S_OK, "a written database is not read");
    fuzz::Check(again == templates, "a written database reads as other templates");
    fuzz::Check(sim::SerializeDatabase(info, again) == written, "writing is not stable");
    return 0;
}
