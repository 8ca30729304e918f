// The completion routine over arbitrary WINBIO_ASYNC_RESULT records: a run of completions for
// a base client, a facial client, an address where no client lives and none, with any
// operation, status, session handle (the current one, one a later open overtook, any other) and
// parameters, and the arrays the service would own allocated as it would (so that WinBioFree of the
// result stays valid). Each completion is released exactly once; one that reaches no live client
// raises no event; no exception leaves the routine.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <zevBiometrics/client/zevBiometrics_WinBio_Client.h>
#include <zevBiometrics/common/zevBiometrics_Utils.h>
#include <zevBiometrics/facial/zevBiometrics_WinBio_Facial.h>
#include "fuzz_fake_winbio.h"

using namespace zev;

namespace {

// A running count that is not reset between inputs: the target notes its value just before a
// completion is handed over and compares it afterwards, so only the difference matters.
int g_events = 0;

void CountEvent() {
    ++g_events;
}

// A template because the two clients under test have different types but take the same handlers.
// The lambdas capture nothing, so they hold no reference to the client they are set on.
template <class Client>
void Listen(Client& aClient) {
    aClient.OnEnrollBegin = [](TObject*) { CountEvent(); };
    aClient.OnEnrollCapture = [](TObject*, std::int32_t, WINBIO_ENROLL_RESULT,
                                 WINBIO_REJECT_DETAIL) { CountEvent(); };
    aClient.OnEnrollCommit = [](TObject*, const WINBIO_IDENTITY&, bool) { CountEvent(); };
    aClient.OnError = [](TObject*, const std::string&, std::int32_t) { CountEvent(); };
    aClient.OnOpenSession = [](TObject*, std::uint32_t) { CountEvent(); };
    aClient.OnCloseSession = [](TObject*, std::uint32_t) { CountEvent(); };
    // The identity comes out of raw input bytes, so turning its SID into text drives that
    // conversion with arbitrary contents. The text is dropped; what counts is that making it is
    // harmless.
    aClient.OnIdentify = [](TObject*, std::int32_t, const WINBIO_IDENTITY& aIdentity,
                            WINBIO_BIOMETRIC_SUBTYPE, WINBIO_REJECT_DETAIL) {
        (void)AccountSidToText(aIdentity.Value.AccountSid);
        CountEvent();
    };
    aClient.OnSensorLocated = [](TObject*, std::int32_t) { CountEvent(); };
    aClient.OnVerify = [](TObject*, const WINBIO_IDENTITY&, WINBIO_BIOMETRIC_SUBTYPE, std::int32_t,
                          bool, WINBIO_REJECT_DETAIL) { CountEvent(); };
    aClient.OnCaptureSample =
        [](TObject*, const WINBIO_BIR&, const WINBIO_BIR_HEADER&, const WINBIO_BDB_ANSI_381_HEADER&,
           const WINBIO_BDB_ANSI_381_RECORD&, const std::uint8_t*) { CountEvent(); };
    aClient.OnCaptureSampleReject = [](TObject*, const WINBIO_BIR&, WINBIO_REJECT_DETAIL) {
        CountEvent();
    };
    aClient.OnTemplateDeleted = [](TObject*, std::int32_t, const WINBIO_IDENTITY&,
                                   WINBIO_BIOMETRIC_SUBTYPE) { CountEvent(); };
    aClient.OnMonitorPresence = [](TObject*, std::int32_t,
                                   const WINBIO_ASYNC_PARAMETER_MONITORPRESENCE&) { CountEvent(); };
}

class TBaseClient : public TzevBiometrics_WinBio_Client_Base {
public:
    // The handlers are set during construction, so even the first completion handed to the client
    // finds them in place.
    TBaseClient() : TzevBiometrics_WinBio_Client_Base(nullptr) {
        SetAsynchronous(true);
        Listen(*this);
    }
    TBaseClient(const TBaseClient&) = delete;
    TBaseClient& operator=(const TBaseClient&) = delete;
    using TzevBiometrics_WinBio_Client_Base::CompletionUserData;
};

// Adds the presence events to the handlers shared through Listen, so a presence completion that
// reaches the facial side is counted as well.
class TFacialClient : public TzevBiometrics_WinBio_Facial {
public:
    TFacialClient() : TzevBiometrics_WinBio_Facial(nullptr) {
        Listen(*this);
        // One lambda serves the four events that share this signature. It converts the SID of the
        // presence record, whose bytes are also raw input.
        const auto presence = [](TObject*, std::int32_t, const WINBIO_PRESENCE& aPresence) {
            (void)AccountSidToText(aPresence.Identity.Value.AccountSid);
            CountEvent();
        };
        OnPresenceArrive = presence;
        OnPresenceDepart = presence;
        OnPresenceRecognize = presence;
        OnPresenceTrack = presence;
        OnPresenceUnknown = [](TObject*, std::int32_t) { CountEvent(); };
        OnPresenceUpdateAll = [](TObject*, std::int32_t) { CountEvent(); };
    }
    ~TFacialClient() override = default;
    TFacialClient(const TFacialClient&) = delete;
    TFacialClient& operator=(const TFacialClient&) = delete;
    using TzevBiometrics_WinBio_Client_Base::CompletionUserData;

    // As a waiting FacialRecognize leaves the record, for the recognition step to update.
    void Recognize(const std::string& aAccountSid) {
        // The text is stored as given: the target passes either an empty string or up to 40
        // arbitrary bytes, so it need not be a well-formed SID. No waiting loop runs here; only
        // the record it would leave is set up.
        FRecognition.SetAccountSid(aAccountSid);
        FRecognition.Recognizing = true;
    }
};

// The arrays a completion owns, freed after it (the stand-in's WinBioFree frees the result).
class Blocks {
public:
    // Keeps a reference, so the provider must outlive this object. Bytes for the blocks come from
    // the same provider as the other draws.
    explicit Blocks(FuzzedDataProvider& aInput) : FInput(aInput) {}
    ~Blocks() {
        for (void* block : FBlocks) {
            std::free(block);
        }
    }
    // A copy would hold the same pointers and free each block a second time.
    Blocks(const Blocks&) = delete;
    Blocks& operator=(const Blocks&) = delete;

    // aCount records filled from the input; nullptr for 0.
    template <class T>
    T* Array(SIZE_T aCount) {
        // The product stays small because the callers draw aCount from 0 to 3; a caller with
        // larger counts would have to guard the multiplication.
        return static_cast<T*>(Bytes(aCount * sizeof(T)));
    }
    void* Bytes(std::size_t aSize) {
        if (aSize == 0) {
            return nullptr;
        }
        // The block has exactly the stated size, so reading past it leaves the allocation. It
        // starts zeroed because ConsumeBytes returns fewer bytes when the input runs short: with
        // 64 asked for and 10 left, 10 are copied and 54 stay zero.
        void* block = std::calloc(1, aSize);
        fuzz::Check(block != nullptr, "out of memory");
        FBlocks.push_back(block);
        const std::vector<std::uint8_t> bytes = FInput.ConsumeBytes<std::uint8_t>(aSize);
        std::copy(bytes.begin(), bytes.end(), static_cast<std::uint8_t*>(block));
        return block;
    }

private:
    FuzzedDataProvider& FInput;
    std::vector<void*> FBlocks;
};

// The parameters of aOperation, their arrays pointing at blocks of their stated size.
void FillParameters(WINBIO_OPERATION_TYPE aOperation, WINBIO_ASYNC_PARAMETERS& aParameters,
                    FuzzedDataProvider& aInput, Blocks& aBlocks) {
    // Everything is filled with raw bytes first, then the matching case overwrites sizes and
    // pointers with real ones. The order matters: filling afterwards would replace the valid
    // pointers with garbage. Fields no case touches keep their arbitrary values.
    const std::vector<std::uint8_t> raw = aInput.ConsumeBytes<std::uint8_t>(sizeof aParameters);
    std::copy(raw.begin(), raw.end(), reinterpret_cast<std::uint8_t*>(&aParameters));
    const auto count = [&aInput] { return aInput.ConsumeIntegralInRange<SIZE_T>(0, 3); };
    switch (aOperation) {
        case WINBIO_OPERATION_ENUM_ENROLLMENTS: {
            auto& p = aParameters.EnumEnrollments;
            p.SubFactorCount = count();
            p.SubFactorArray = aBlocks.Array<WINBIO_BIOMETRIC_SUBTYPE>(p.SubFactorCount);
            break;
        }
        case WINBIO_OPERATION_CAPTURE_SAMPLE: {
            auto& p = aParameters.CaptureSample;
            // The size is drawn without regard to the headers a sample should carry, so blocks too
            // short for them occur, as does 0 with a null pointer.
            p.SampleSize = aInput.ConsumeIntegralInRange<SIZE_T>(0, 256);
            p.Sample = static_cast<PWINBIO_BIR>(aBlocks.Bytes(p.SampleSize));
            break;
        }
        case WINBIO_OPERATION_GET_PROPERTY:
        case WINBIO_OPERATION_SET_PROPERTY: {
            // Both operations are written through GetProperty, which holds only while the set
            // parameters keep their size and buffer at the same place.
            auto& p = aParameters.GetProperty;
            p.PropertyBufferSize = aInput.ConsumeIntegralInRange<SIZE_T>(0, 64);
            p.PropertyBuffer = aBlocks.Bytes(p.PropertyBufferSize);
            break;
        }
        case WINBIO_OPERATION_CONTROL_UNIT:
        case WINBIO_OPERATION_CONTROL_UNIT_PRIVILEGED: {
            auto& p = aParameters.ControlUnit;
            p.SendBufferSize = aInput.ConsumeIntegralInRange<SIZE_T>(0, 64);
            p.SendBuffer = static_cast<PUCHAR>(aBlocks.Bytes(p.SendBufferSize));
            p.ReceiveBufferSize = aInput.ConsumeIntegralInRange<SIZE_T>(0, 64);
            p.ReceiveBuffer = static_cast<PUCHAR>(aBlocks.Bytes(p.ReceiveBufferSize));
            // Bounded by the buffer just allocated, so the stated data never exceeds the block:
            // with a buffer of 20 bytes the result is 0 to 20.
            p.ReceiveDataSize = aInput.ConsumeIntegralInRange<SIZE_T>(0, p.ReceiveBufferSize);
            break;
        }
        case WINBIO_OPERATION_ENUM_SERVICE_PROVIDERS: {
            auto& p = aParameters.EnumServiceProviders;
            p.BspCount = count();
            p.BspSchemaArray = aBlocks.Array<WINBIO_BSP_SCHEMA>(p.BspCount);
            break;
        }
        case WINBIO_OPERATION_ENUM_BIOMETRIC_UNITS: {
            auto& p = aParameters.EnumBiometricUnits;
            p.UnitCount = count();
            p.UnitSchemaArray = aBlocks.Array<WINBIO_UNIT_SCHEMA>(p.UnitCount);
            break;
        }
        case WINBIO_OPERATION_ENUM_DATABASES: {
            auto& p = aParameters.EnumDatabases;
            p.StorageCount = count();
            p.StorageSchemaArray = aBlocks.Array<WINBIO_STORAGE_SCHEMA>(p.StorageCount);
            break;
        }
        case WINBIO_OPERATION_MONITOR_PRESENCE: {
            auto& p = aParameters.MonitorPresence;
            p.PresenceCount = count();
            p.PresenceArray = aBlocks.Array<WINBIO_PRESENCE>(p.PresenceCount);
            break;
        }
        // Other operations get no blocks and keep the raw bytes as their parameters.
        default:
            break;
    }
}

// The client's current session, one a later open overtook, a small handle or any.
WINBIO_SESSION_HANDLE SessionHandle(FuzzedDataProvider& aInput, WINBIO_SESSION_HANDLE aHeld,
                                    const std::vector<std::uint32_t>& aOvertaken) {
    // A choice that has nothing to offer falls through to the next. With no session held and none
    // overtaken, cases 0 and 1 both end in case 2 and give a handle from 1 to 4. The default case
    // can also give 0. A small or arbitrary handle may happen to equal a held one, so the caller
    // judges the value and not the case taken.
    switch (aInput.ConsumeIntegralInRange(0, 3)) {
        case 0:
            if (aHeld != 0) {
                return aHeld;
            }
            [[fallthrough]];
        case 1:
            if (!aOvertaken.empty()) {
                return aOvertaken[aInput.ConsumeIntegralInRange<std::size_t>(
                    0, aOvertaken.size() - 1)];
            }
            [[fallthrough]];
        case 2:
            return 1 + aInput.ConsumeIntegralInRange<WINBIO_SESSION_HANDLE>(0, 3);
        default:
            return aInput.ConsumeIntegral<WINBIO_SESSION_HANDLE>();
    }
}

HRESULT Status(FuzzedDataProvider& aInput) {
    static constexpr HRESULT kStatuses[] = {
        S_OK,   S_OK,      WINBIO_E_BAD_CAPTURE, WINBIO_I_MORE_DATA, WINBIO_E_CANCELED,
        E_FAIL, E_POINTER, WINBIO_E_NO_MATCH,    WINBIO_E_UNKNOWN_ID};
    // The range includes the array's size on purpose: picks 0 to 8 name one of the nine entries,
    // and 9 asks for an arbitrary HRESULT. S_OK stands twice to make success more frequent.
    const auto pick = aInput.ConsumeIntegralInRange<std::size_t>(0, std::size(kStatuses));
    return pick < std::size(kStatuses) ? kStatuses[pick] : aInput.ConsumeIntegral<HRESULT>();
}

}  // namespace

// The order of the draws below gives each input its meaning; adding or moving one makes saved
// inputs replay as different cases.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
    FuzzedDataProvider input(aData, aSize);
    fake::FakeWinBioState& fake = fuzz::FakeWinBio();
    fake.Status = S_OK;
    {
        // Both clients are made anew inside this block and destroyed before the return, so no
        // session carries over to the next input.
        TzevClient<TBaseClient> base;
        TzevClient<TFacialClient> facial;
        if (input.ConsumeBool()) {
            facial.Recognize(input.ConsumeBool() ? "" : input.ConsumeRandomLengthString(40));
        }
        // Only its address is used, as user data that belongs to neither client.
        int stranger = 0;
        const int completions = input.ConsumeIntegralInRange(1, 12);
        for (int i = 0; i < completions; ++i) {
            // Who the completion is for and which session it names.
            PVOID userData = nullptr;
            // Read again on each pass, since a completion earlier in the same run may have opened
            // or replaced a session.
            WINBIO_SESSION_HANDLE held = 0;
            // Sessions a later open overtook: their completions still reach the client.
            std::vector<std::uint32_t> overtaken;
            switch (input.ConsumeIntegralInRange(0, 3)) {
                case 0:
                    userData = base.CompletionUserData();
                    held = base.Session();
                    overtaken = base.OvertakenSessions();
                    break;
                case 1:
                    userData = facial.CompletionUserData();
                    held = facial.Session();
                    overtaken = facial.OvertakenSessions();
                    break;
                case 2:
                    userData = &stranger;
                    break;
                default:
                    break;
            }
            const bool live =
                userData == base.CompletionUserData() || userData == facial.CompletionUserData();
            auto* result =
                static_cast<PWINBIO_ASYNC_RESULT>(std::calloc(1, sizeof(WINBIO_ASYNC_RESULT)));
            fuzz::Check(result != nullptr, "out of memory");
            result->UserData = userData;
            // Half the draws stay in a small range, because a value from the whole ULONG range
            // would seldom match an operation that has a case in FillParameters.
            result->Operation = input.ConsumeBool() ? input.ConsumeIntegralInRange<ULONG>(0, 37)
                                                    : input.ConsumeIntegral<ULONG>();
            result->SessionHandle = SessionHandle(input, held, overtaken);
            result->ApiStatus = Status(input);
            result->UnitId = input.ConsumeIntegral<WINBIO_UNIT_ID>();
            result->SequenceNumber = input.ConsumeIntegral<ULONGLONG>();
            result->TimeStamp = input.ConsumeIntegral<LONGLONG>();
            // Declared inside the loop so that the arrays outlive the callback and the checks, and
            // are freed at the end of the pass.
            Blocks blocks(input);
            FillParameters(result->Operation, result->Parameters, input, blocks);

            // Worked out before the callback, which may change the client's sessions and frees the
            // result. An open reaches a live client whatever its handle; any other operation needs
            // a nonzero handle that is held or overtaken. With 5 held and 3 overtaken, 3 and 5
            // reach the client and 7 does not.
            const bool reaches = live && (result->Operation == WINBIO_OPERATION_OPEN ||
                                          (result->SessionHandle != 0 &&
                                           (result->SessionHandle == held ||
                                            std::find(overtaken.begin(), overtaken.end(),
                                                      result->SessionHandle) != overtaken.end())));
            const int events = g_events;
            const std::uint32_t freed = fake.Freed;
            // Called directly, with no try around it, so an escaping exception ends the run as a
            // failure. The result must not be read after this line.
            AsyncCompletionCallback(result);
            fuzz::Check(fake.Freed == freed + 1, "a completion was not released exactly once");
            // Only the negative case is checked: a completion that does reach a client may raise
            // no event, for instance when its operation is unknown.
            if (!reaches) {
                fuzz::Check(g_events == events, "a completion for no client raised an event");
            }
        }
    }
    return 0;
}
