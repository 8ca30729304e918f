// The framework's records as trace values, both ways: identities (SIDs made symbolic), GUIDs,
// unit schemas, samples and completions. Shared by the recorder, the replay and zevbio.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>
#include "recorder/trace_format.h"

namespace zev::trace {

// Account SIDs as the trace shows them: SELF for the process user, ACCOUNT1, ACCOUNT2... for
// the others in the order they first appear. Thread-safe.
class SidNames {
public:
    explicit SidNames(std::vector<std::uint8_t> aSelf) : self_(std::move(aSelf)) {}
    [[nodiscard]] std::string Name(const std::uint8_t* aSid, std::size_t aSize);

private:
    std::vector<std::uint8_t> self_;
    std::mutex mutex_;
    // Keyed by the SID's bytes as a string: GCC 12 at -O3 warns wrongly on a vector's compare.
    std::map<std::string, std::string> others_;
};

// The SID a symbolic name stands for on this machine: SELF the process user, ACCOUNTn a fixed
// SID of our own (S-1-5-21-0-0-0-<1000+n>), or a SID in its text form. Empty when unknown.
[[nodiscard]] std::vector<std::uint8_t> SidFromName(std::string_view aName);

[[nodiscard]] std::string GuidText(const GUID& aGuid);  // {xxxxxxxx-xxxx-...} upper case
[[nodiscard]] bool GuidFromText(std::string_view aText, GUID& aGuid);

// null, wildcard, guid:{...}, sid:SELF, sid:ACCOUNT1, type:N
[[nodiscard]] std::string IdentityText(const WINBIO_IDENTITY& aIdentity, SidNames& aSids);
[[nodiscard]] bool IdentityFromText(std::string_view aText, WINBIO_IDENTITY& aIdentity);

// id,pool,factor,subtype,capabilities,device,description,manufacturer,model,major.minor (the
// serial number is left out: it names the very device).
[[nodiscard]] std::string UnitText(const WINBIO_UNIT_SCHEMA& aUnit);
[[nodiscard]] bool UnitFromText(std::string_view aText, WINBIO_UNIT_SCHEMA& aUnit);

// A sample: its size, then its WINBIO_BIR and header record in hexadecimal; the whole block
// only when aWhole (ZEVBIO_RECORD_SAMPLES=1).
[[nodiscard]] std::string SampleText(const WINBIO_BIR* aSample, std::size_t aSize, bool aWhole);

// The bytes of a recorded sample: its size, with what the trace kept in place (the rest
// zero). Empty for "null" or a value that does not read; sizes past 16 MiB are refused.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> SampleBytes(std::string_view aText);

// Numbers joined by ',' ("" is none); nullopt when one does not read.
[[nodiscard]] std::optional<std::vector<std::uint64_t>> NumberList(std::string_view aText);

// A presence as the trace shows it: tracking id, factor, subfactor, status, reject, identity.
[[nodiscard]] bool PresenceFromText(std::string_view aText, WINBIO_PRESENCE& aPresence);

// The fields of a completion after its header (unit, seq and the operation's parameters).
void CompletionFields(const WINBIO_ASYNC_RESULT& aResult, SidNames& aSids, bool aWholeSamples,
                      std::vector<Field>& aFields);

}  // namespace zev::trace
