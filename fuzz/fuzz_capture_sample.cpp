// A sample capture's completion over arbitrary samples and sizes: the sample is the input,
// in a block of exactly its size. Each completion raises exactly one event, a decoded sample
// or an error; a decoded sample's handler may read every pixel its standard data block
// promises (a read past the block is the sanitizer's to see); the result is released once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <zevBiometrics/client/zevBiometrics_WinBio_Client.h>
#include "fuzz_fake_winbio.h"

using namespace zev;

namespace {

// The two ANSI records in front of the pixels.
constexpr std::size_t kRecords =
    sizeof(WINBIO_BDB_ANSI_381_HEADER) + sizeof(WINBIO_BDB_ANSI_381_RECORD);

class TSampleClient : public TzevBiometrics_WinBio_Client_Base {
public:
    TSampleClient() : TzevBiometrics_WinBio_Client_Base(nullptr) {
        SetAsynchronous(true);
        OnCaptureSample = [this](TObject*, const WINBIO_BIR& aSample, const WINBIO_BIR_HEADER&,
                                 const WINBIO_BDB_ANSI_381_HEADER&,
                                 const WINBIO_BDB_ANSI_381_RECORD&,
                                 const std::uint8_t* aFirstPixel) {
            fuzz::Check(aSample.StandardDataBlock.Size >= kRecords,
                        "a decoded sample's data block cannot hold its records");
            unsigned sum = 0;
            for (std::size_t i = 0; i < aSample.StandardDataBlock.Size - kRecords; ++i) {
                sum += aFirstPixel[i];
            }
            Pixels = sum;
            ++Events;
        };
        OnCaptureSampleReject = [this](TObject*, const WINBIO_BIR&, WINBIO_REJECT_DETAIL) {
            ++Events;
        };
        OnError = [this](TObject*, const std::string&, std::int32_t) { ++Events; };
    }
    TSampleClient(const TSampleClient&) = delete;
    TSampleClient& operator=(const TSampleClient&) = delete;

    using TzevBiometrics_WinBio_Client_Base::CompletionUserData;

    int Events = 0;
    unsigned Pixels = 0;
};

PWINBIO_ASYNC_RESULT NewResult(TSampleClient& aClient, WINBIO_SESSION_HANDLE aSession,
                               WINBIO_OPERATION_TYPE aOperation, HRESULT aStatus) {
    auto* result = static_cast<PWINBIO_ASYNC_RESULT>(std::calloc(1, sizeof(WINBIO_ASYNC_RESULT)));
    fuzz::Check(result != nullptr, "out of memory");
    result->UserData = aClient.CompletionUserData();
    result->SessionHandle = aSession;
    result->Operation = aOperation;
    result->ApiStatus = aStatus;
    result->UnitId = 1;
    return result;
}

TSampleClient& Client() {
    // One for the whole run, its session opened once.
    static TSampleClient* client = []() -> TSampleClient* {
        fuzz::FakeWinBio();
        auto* made = new TzevClient<TSampleClient>;
        AsyncCompletionCallback(NewResult(*made, fake::kFakeSession, WINBIO_OPERATION_OPEN, S_OK));
        fuzz::Check(made->Session() == fake::kFakeSession, "the session did not open");
        return made;
    }();
    return *client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
    TSampleClient& client = Client();
    // The first byte: which status the completion carries, and whether the sample is there.
    static constexpr HRESULT kStatuses[] = {S_OK, S_OK, S_OK, WINBIO_E_BAD_CAPTURE, E_FAIL};
    const std::uint8_t selector = aSize > 0 ? aData[0] : 0;
    const HRESULT status = kStatuses[selector % std::size(kStatuses)];
    const bool noSample = (selector & 0x80u) != 0;
    const std::uint8_t* sample = aSize > 0 ? aData + 1 : aData;
    const std::size_t sampleSize = aSize > 0 ? aSize - 1 : 0;

    void* block = sampleSize > 0 ? std::malloc(sampleSize) : nullptr;
    if (block != nullptr) {
        std::memcpy(block, sample, sampleSize);
    }
    PWINBIO_ASYNC_RESULT result =
        NewResult(client, client.Session(), WINBIO_OPERATION_CAPTURE_SAMPLE, status);
    result->Parameters.CaptureSample.Sample = noSample ? nullptr : static_cast<PWINBIO_BIR>(block);
    result->Parameters.CaptureSample.SampleSize = sampleSize;
    result->Parameters.CaptureSample.RejectDetail = selector;

    fake::FakeWinBioState& fake = fuzz::FakeWinBio();
    const std::uint32_t freed = fake.Freed;
    client.Events = 0;
    AsyncCompletionCallback(result);
    fuzz::Check(fake.Freed == freed + 1, "the completion was not released exactly once");
    fuzz::Check(client.Events == 1,
                "a capture raised " + std::to_string(client.Events) + " events");
    std::free(block);  // the stand-in's WinBioFree releases the result alone
    return 0;
}
