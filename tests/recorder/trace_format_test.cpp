// The trace's reader and writer: what a damaged, cut short, newer or incomplete trace gives,
// and that each value the recorder writes reads back as it was.
#include "recorder/trace_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <zevBiometrics/platform/security.h>
#include "recorder/trace_values.h"

namespace zev::trace {
namespace {

const std::string kHead = "zevbio-winbio-trace 1\n";
const std::string kCall =
    "call 1 10 0 WinBioOpenSession 0x00000000 5 Factor=2 PoolType=1 SessionHandle=1\n";

TEST(TraceFormat, EventsReadBackAsWritten) {
    Event call;
    call.kind = Kind::Call;
    call.step = 3;
    call.time = 1234;
    call.session = 7;
    call.name = "WinBioIdentify";
    call.status = static_cast<std::int32_t>(0x80098003u);
    call.took = 55;
    call.fields = {{"SessionHandle", "7"}, {"Text", "a b=c%d\n\xc3\xa9"}};
    Event done = call;
    done.kind = Kind::Done;
    done.name = "MONITOR_PRESENCE";
    done.fields = {{"unit", "1"}};
    Event lost;
    lost.kind = Kind::Lost;
    lost.lost = 12;

    const std::string text = Header() + Format(call) + Format(done) + Format(lost) + "end\n";
    const Reading reading = Read(text);
    ASSERT_TRUE(reading.Ok()) << reading.error;
    ASSERT_EQ(reading.events.size(), 4u);
    const Event& back = reading.events[0];
    EXPECT_EQ(back.step, 3u);
    EXPECT_EQ(back.time, 1234u);
    EXPECT_EQ(back.session, 7u);
    EXPECT_EQ(back.name, "WinBioIdentify");
    EXPECT_EQ(static_cast<std::uint32_t>(back.status), 0x80098003u);
    EXPECT_EQ(back.took, 55u);
    ASSERT_NE(back.Get("Text"), nullptr);
    EXPECT_EQ(*back.Get("Text"), "a b=c%d\n\xc3\xa9");
    EXPECT_EQ(reading.events[1].name, "MONITOR_PRESENCE");
    EXPECT_EQ(reading.events[2].lost, 12u);
    EXPECT_TRUE(reading.ended);
    // One event a line: nothing a value holds breaks a line.
    EXPECT_EQ(Format(call).find('\n'), Format(call).size() - 1);
}

TEST(TraceFormat, EveryFaultIsOneClearReasonAndNothingIsReplayed) {
    struct Case {
        const char* what;
        std::string text;
        const char* reason;  // in ReplayRefusal's text
    };
    const Case cases[] = {
        {"empty", "", "empty trace"},
        {"not a trace", "hello\n", "not a zevbio trace"},
        {"newer version", "zevbio-winbio-trace 2\n" + kCall + "end\n", "newer than this reader"},
        {"unknown function", kHead + "call 1 0 0 WinBioTeleport 0x00000000 0\nend\n",
         "unknown function 'WinBioTeleport'"},
        {"unknown operation", kHead + kCall + "done 1 0 1 TELEPORT 0x00000000 0\nend\n",
         "unknown operation"},
        {"unknown event", kHead + "jump 1\nend\n", "unknown event 'jump'"},
        {"bad status", kHead + "call 1 0 0 WinBioFree 0x0 0\nend\n", "bad status"},
        {"short call", kHead + "call 1 0 0\nend\n", "needs step"},
        {"bad escape", kHead + "call 1 0 0 WinBioFree 0x00000000 0 Address=%G1\nend\n",
         "badly escaped"},
        {"field without a name", kHead + "call 1 0 0 WinBioFree 0x00000000 0 =1\nend\n",
         "name=value"},
        {"lost events", kHead + kCall + "lost 3\nend\n", "lost 3 events"},
        {"cut short", kHead + kCall, "cut short"},
        {"cut mid-line", kHead + kCall + "call 2 20 1 WinBioClo", "cut short"},
        {"a step twice", kHead + kCall + kCall + "end\n", "step 1 appears twice"},
        {"a step missing", kHead + "call 2 0 0 WinBioAcquireFocus 0x00000000 0\nend\n",
         "step 2 in a trace of 1 call: a step is missing"},
        {"a step far past the calls",
         kHead + "call 18446744073709551615 0 0 WinBioAcquireFocus 0x00000000 0\nend\n",
         "a step is missing"},
        {"a completion of no call", kHead + kCall + "done 9 0 1 OPEN 0x00000000 0\nend\n",
         "step 9"},
        {"event after end", kHead + kCall + "end\n" + kCall, "after the end line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string refusal = ReplayRefusal(Read(c.text));
        EXPECT_NE(refusal.find(c.reason), std::string::npos) << refusal;
        EXPECT_EQ(refusal.find('\n'), std::string::npos);
    }
    // Still readable up to its last whole line, for zevbio trace show.
    const Reading cut = Read(kHead + kCall + "call 2 20 1 WinBioClo");
    EXPECT_TRUE(cut.Ok());
    EXPECT_TRUE(cut.cutShort);
    EXPECT_EQ(cut.events.size(), 1u);
    EXPECT_EQ(ReplayRefusal(Read(kHead + kCall + "# a comment\n\nend\n")), "");
}

TEST(TraceValues, AccountsAreSymbolicAndReadBackOnThisMachine) {
    SidNames names(platform::CurrentUserSid());
    auto identity = [](const std::vector<std::uint8_t>& sid) {
        WINBIO_IDENTITY id{};
        id.Type = WINBIO_ID_TYPE_SID;
        id.Value.AccountSid.Size = static_cast<ULONG>(sid.size());
        std::memcpy(id.Value.AccountSid.Data, sid.data(), sid.size());
        return id;
    };
    const auto self = identity(platform::CurrentUserSid());
    const auto other = identity(platform::StringToSid("S-1-5-21-7-8-9-1001"));
    const auto third = identity(platform::StringToSid("S-1-5-21-7-8-9-1002"));
    EXPECT_EQ(IdentityText(self, names), "sid:SELF");
    EXPECT_EQ(IdentityText(other, names), "sid:ACCOUNT1");
    EXPECT_EQ(IdentityText(third, names), "sid:ACCOUNT2");
    EXPECT_EQ(IdentityText(other, names), "sid:ACCOUNT1");

    WINBIO_IDENTITY back{};
    ASSERT_TRUE(IdentityFromText("sid:SELF", back));
    EXPECT_EQ(std::memcmp(&back, &self, sizeof back), 0);
    ASSERT_TRUE(IdentityFromText("sid:ACCOUNT1", back));
    EXPECT_EQ(platform::SidToString(back.Value.AccountSid.Data, back.Value.AccountSid.Size),
              "S-1-5-21-0-0-0-1001");
    for (const char* text : {"null", "wildcard", "guid:{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}"}) {
        ASSERT_TRUE(IdentityFromText(text, back)) << text;
        EXPECT_EQ(IdentityText(back, names), text);
    }
    for (const char* bad : {"sid:", "sid:NOBODY", "guid:{nope}", "type:x", "cat"}) {
        EXPECT_FALSE(IdentityFromText(bad, back)) << bad;
    }
}

TEST(TraceValues, UnitsAndSamplesReadBack) {
    WINBIO_UNIT_SCHEMA unit{};
    unit.UnitId = 4;
    unit.PoolType = 1;
    unit.BiometricFactor = 2;
    unit.Capabilities = 0x8f;
    const std::u16string description = u"Camera, front %1";
    std::copy(description.begin(), description.end(), unit.Description);
    const std::u16string serial = u"SN-1234";
    std::copy(serial.begin(), serial.end(), unit.SerialNumber);
    unit.FirmwareVersion = {3, 14};
    WINBIO_UNIT_SCHEMA back{};
    ASSERT_TRUE(UnitFromText(UnitText(unit), back)) << UnitText(unit);
    EXPECT_EQ(back.UnitId, 4u);
    EXPECT_EQ(back.Capabilities, 0x8fu);
    EXPECT_EQ(std::u16string(back.Description), description);
    EXPECT_EQ(back.SerialNumber[0], 0) << "the serial number names the device: not kept";
    EXPECT_EQ(back.FirmwareVersion.MinorVersion, 14u);

    // A sample: its size and headers by default, all of it only when asked.
    struct Block {
        WINBIO_BIR bir;
        WINBIO_BIR_HEADER header;
        std::uint8_t pixels[64];
    } block{};
    block.bir.HeaderBlock = {sizeof(WINBIO_BIR_HEADER), sizeof(WINBIO_BIR)};
    block.header.Purpose = WINBIO_PURPOSE_IDENTIFY;
    std::memset(block.pixels, 0x5a, sizeof block.pixels);
    const std::string kept = SampleText(&block.bir, sizeof block, false);
    EXPECT_EQ(kept.find("5a5a"), std::string::npos) << "no picture by default";
    const auto bytes = SampleBytes(kept);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), sizeof block);
    EXPECT_EQ(std::memcmp(bytes->data(), &block, sizeof block.bir + sizeof block.header), 0);
    EXPECT_EQ((*bytes)[sizeof block - 1], 0);
    const auto whole = SampleBytes(SampleText(&block.bir, sizeof block, true));
    ASSERT_TRUE(whole);
    EXPECT_EQ(std::memcmp(whole->data(), &block, sizeof block), 0);
    for (const char* bad : {"", "x,head,00", "99999999999,head,00", "4,whole,00", "4,head,0"}) {
        EXPECT_FALSE(SampleBytes(bad)) << bad;
    }
}

TEST(TraceFormat, MatchedArgumentsFollowTheTable) {
    EXPECT_TRUE(IsMatched("WinBioVerify", "SessionHandle", false));
    EXPECT_TRUE(IsMatched("WinBioVerify", "SubFactor", false));
    EXPECT_TRUE(IsMatched("WinBioVerify", "Identity", true));
    EXPECT_FALSE(IsMatched("WinBioIdentify", "Identity", true)) << "an output";
    EXPECT_FALSE(IsMatched("WinBioFree", "Address", false)) << "addresses are never matched";
    EXPECT_FALSE(IsMatched("WinBioAsyncOpenSession", "UserData", false));
    EXPECT_FALSE(IsMatched("WinBioVerifyWithCallback", "VerifyCallbackContext", false));
    EXPECT_EQ(ParameterNames("(ULONG A, GUID* B, PVOID* Cc)"),
              (std::vector<std::string>{"A", "B", "Cc"}));
    EXPECT_TRUE(ParameterNames("()").empty());
}

}  // namespace
}  // namespace zev::trace
