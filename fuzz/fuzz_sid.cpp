// SIDs as text and as bytes. Text: what StringToSid reads is a valid SID whose text reads back
// to the same bytes. Bytes: the validity checks read nothing past the bytes given, a valid
// SID's text reads back to its bytes, and the identity's 68-byte field gives the same text.
// The simulator's identity words agree with the library on SID texts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <zevBiometrics/common/zevBiometrics_Utils.h>
#include <zevBiometrics/platform/security.h>
#include "fuzz_support.h"
#include "simulator/sim_script.h"

using namespace zev;

namespace {

void FromText(const std::string& aText) {
    const std::vector<std::uint8_t> sid = platform::StringToSid(aText);
    if (sid.empty()) {
        return;
    }
    fuzz::Check(platform::IsValidSid(sid.data(), sid.size()), "StringToSid gave an invalid SID");
    fuzz::Check(platform::SidLength(sid.data(), sid.size()) == sid.size(),
                "StringToSid gave bytes beyond its SID");
    const std::string canonical = platform::SidToString(sid.data(), sid.size());
    fuzz::Check(platform::StringToSid(canonical) == sid, "StringToSid(SidToString(s)) != s");

    const auto identity = sim::ParseIdentity(aText);
    fuzz::Check(identity.has_value() && identity->kind == sim::SimIdentity::Kind::Sid &&
                    identity->sid == sid,
                "the simulator reads a SID text otherwise");
    fuzz::Check(sim::IdentityText(*identity) == canonical, "the simulator writes a SID otherwise");
}

void FromBytes(const std::uint8_t* aData, std::size_t aSize) {
    // An exact copy, so that a read past the end is the sanitizer's to see.
    const std::vector<std::uint8_t> bytes(aData, aData + aSize);
    const bool valid = platform::IsValidSid(bytes.data(), bytes.size());
    const std::size_t length = platform::SidLength(bytes.data(), bytes.size());
    const std::string text = platform::SidToString(bytes.data(), bytes.size());
    fuzz::Check(valid == (length != 0) && valid == !text.empty(),
                "IsValidSid, SidLength and SidToString disagree");
    if (valid) {
        fuzz::Check(length <= bytes.size(), "SidLength beyond the bytes");
        const std::vector<std::uint8_t> sid(bytes.begin(),
                                            bytes.begin() + static_cast<std::ptrdiff_t>(length));
        // The text form needs a sub-authority; a SID without one writes a text that reads as none.
        const bool readable = bytes[1] > 0;
        fuzz::Check(platform::StringToSid(text) == (readable ? sid : std::vector<std::uint8_t>{}),
                    "StringToSid(SidToString(b)) != b");
    }

    TzevWinBioAccountSid account{};
    const std::size_t copied = std::min(bytes.size(), sizeof account.Data);
    if (copied > 0) {
        std::memcpy(account.Data, bytes.data(), copied);
    }
    account.Size = static_cast<ULONG>(bytes.size());  // not consulted
    const std::string accountText = AccountSidToText(account);
    if (valid && length <= sizeof account.Data) {
        fuzz::Check(accountText == text, "AccountSidToText differs from SidToString");
    }
    if (!accountText.empty()) {
        fuzz::Check(platform::IsValidSid(account.Data, sizeof account.Data),
                    "AccountSidToText gave a text for an invalid SID");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
    FromText(std::string(reinterpret_cast<const char*>(aData), aSize));
    FromBytes(aData, aSize);
    return 0;
}
