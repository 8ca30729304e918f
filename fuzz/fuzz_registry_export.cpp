// The registry export writer over arbitrary key and value names: keys and values of any
// names, types and data are made below a key of the process's own store, then the key is
// exported under a path spelled in another case. The export starts with its header, has a
// section for every key below, continues a value's data only on lines of its own within 80
// columns, and writes each value as RegistryExportValueLines does: it is what a walk of the
// registry from the key gives, with the names as the registry keeps them.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <zevBiometrics/platform/registry.h>
#include <zevBiometrics/platform/vcl.h>
#include "fuzz_support.h"
#include "zevbio_registry.h"

using namespace zev;

namespace {

constexpr const char* kRoot = "SOFTWARE\\ZevFuzz\\Export";
constexpr const char* kRootOtherCase = "software\\zevfuzz\\EXPORT";

// The export of aPath as the registry lists it: its section (the names as kept), each value
// with continuation lines of their own, a blank line, then each subkey's.
void Expect(const std::string& aPath, std::vector<std::string>& aLines) {
    platform::RegistryKey key;
    fuzz::Check(platform::OpenKey(aPath, platform::RegistryAccess::Read, key) ==
                    platform::RegistryStatus::Ok,
                "a listed key cannot be opened: " + aPath);
    aLines.push_back("[" + std::string(kMachineRoot) + "\\" + aPath + "]");
    for (const std::string& name : key.ValueNames()) {
        const auto value = key.ReadValue(name);
        fuzz::Check(value.has_value(), "a listed value cannot be read: " + name);
        const std::vector<std::string> valueLines = RegistryExportValueLines(name, *value);
        fuzz::Check(!valueLines.empty(), "a value without lines");
        for (std::size_t i = 0; i + 1 < valueLines.size(); ++i) {
            fuzz::Check(!valueLines[i].empty() && valueLines[i].back() == '\\',
                        "a continued value line does not end in a backslash");
            fuzz::Check(valueLines[i + 1].rfind("  ", 0) == 0,
                        "a continuation line does not start with two blanks");
        }
        aLines.insert(aLines.end(), valueLines.begin(), valueLines.end());
    }
    aLines.emplace_back();
    for (const std::string& name : key.SubKeyNames()) {
        Expect(aPath + "\\" + name, aLines);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::UseOwnRegistryStore();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
    FuzzedDataProvider input(aData, aSize);
    // The keys made afresh with their values as one change.
    platform::RegistryTransaction change(platform::RegistryAccess::Write);
    (void)platform::DeleteKeyTree(kRoot);
    std::vector<std::string> keys{kRoot};
    const int keyCount = input.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < keyCount; ++i) {
        const std::string& parent =
            keys[input.ConsumeIntegralInRange<std::size_t>(0, keys.size() - 1)];
        const std::string path = parent + "\\" + input.ConsumeRandomLengthString(48);
        platform::RegistryKey key;
        if (platform::OpenOrCreateKey(path, key) == platform::RegistryStatus::Ok) {
            keys.push_back(key.Path());
        }
        // A name the store refuses (empty, too long) makes no key.
    }
    {
        platform::RegistryKey root;
        fuzz::Check(platform::OpenOrCreateKey(kRoot, root) == platform::RegistryStatus::Ok,
                    "the fuzz key cannot be created: " + platform::RegistryLastError());
    }
    const int valueCount = input.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < valueCount && input.remaining_bytes() > 0; ++i) {
        platform::RegistryKey key;
        const std::string& path =
            keys[input.ConsumeIntegralInRange<std::size_t>(0, keys.size() - 1)];
        if (platform::OpenKey(path, platform::RegistryAccess::Write, key) !=
            platform::RegistryStatus::Ok) {
            continue;
        }
        const std::string name = input.ConsumeRandomLengthString(48);
        platform::RegistryValue value;
        value.Type = static_cast<platform::RegistryType>(input.ConsumeIntegralInRange(0, 11));
        value.Data =
            input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 120));
        try {
            key.WriteValue(name, value);
        } catch (const ERegistryException&) {
            // A name the store refuses.
        }
    }

    fuzz::Check(change.Commit() == platform::RegistryStatus::Ok,
                "the fuzz keys were not saved: " + platform::RegistryLastError());

    const std::vector<std::string> lines =
        RegistryExportLines(std::string(kRootOtherCase) + (input.ConsumeBool() ? "\\" : ""));
    std::vector<std::string> expected{kRegistryExportHeader, ""};
    Expect(kRoot, expected);
    fuzz::Check(lines == expected, "the export differs from the keys and values it lists");
    for (const std::string& line : lines) {
        if (line.rfind("  ", 0) == 0) {
            fuzz::Check(line.size() <= 80, "a continued line wider than 80 columns: " + line);
        }
    }
    return 0;
}
