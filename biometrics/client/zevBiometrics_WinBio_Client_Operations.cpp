// The recognition, enrollment, capture and deletion requests of the client, and the decoding
// of a captured sample. Each request sends one call on the session: a refusal goes to DoError;
// in synchronous mode the result becomes an event before the call returns, in asynchronous
// mode the completion routine raises it later.
#include <cstdint>
#include <cstring>

#include <zevBiometrics/client/zevBiometrics_WinBio_Client.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio.h>

namespace zev {

namespace {

// The events declare the unit as a signed number and receive the same bits.
std::int32_t UnitArgument(WINBIO_UNIT_ID aUnitId) {
    return static_cast<std::int32_t>(aUnitId);
}

}  // namespace

void TzevBiometrics_WinBio_Client_Base::DoIdentify() {
    WINBIO_UNIT_ID unitId = 0;
    WINBIO_IDENTITY identity{};
    WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
    WINBIO_REJECT_DETAIL rejectDetail = 0;
    const HRESULT status =
        SharedWinBioDLL().Identify(FSession, &unitId, &identity, &subFactor, &rejectDetail);
    if (status != S_OK) {
        DoError(status);
    }
    if (!FAsynchronous) {
        DoIdentifyEvent(UnitArgument(unitId), identity, subFactor, rejectDetail);
    }
}

void TzevBiometrics_WinBio_Client_Base::DoVerify(const WINBIO_IDENTITY& aIdentity,
                                                 WINBIO_BIOMETRIC_SUBTYPE aSubFactor) {
    // Stored before the request: its completion may arrive before the call returns.
    SetAsyncVerifyArguments(aIdentity, aSubFactor);
    WINBIO_IDENTITY identity = aIdentity;  // the framework takes a writable cell
    WINBIO_UNIT_ID unitId = 0;
    BOOLEAN match = 0;
    WINBIO_REJECT_DETAIL rejectDetail = 0;
    const HRESULT status =
        SharedWinBioDLL().Verify(FSession, &identity, aSubFactor, &unitId, &match, &rejectDetail);
    if (status != S_OK) {
        DoError(status);
    }
    if (!FAsynchronous) {
        DoVerifyEvent(aIdentity, aSubFactor, UnitArgument(unitId), match != 0, rejectDetail);
    }
}

void TzevBiometrics_WinBio_Client_Base::DoLocateSensor() {
    WINBIO_UNIT_ID unitId = 0;
    const HRESULT status = SharedWinBioDLL().LocateSensor(FSession, &unitId);
    if (status != S_OK) {
        DoError(status);
    }
    // Only reported: the unit in use stays the one the enumeration chose.
    if (!FAsynchronous) {
        DoSensorLocatedEvent(UnitArgument(unitId));
    }
}

void TzevBiometrics_WinBio_Client_Base::DoEnrollBegin(WINBIO_BIOMETRIC_SUBTYPE aSubFactor) {
    const HRESULT status = SharedWinBioDLL().EnrollBegin(FSession, aSubFactor, FUnitId);
    if (status != S_OK) {
        DoError(status);
    }
    if (!FAsynchronous) {
        DoEnrollBeginEvent();
    }
}

void TzevBiometrics_WinBio_Client_Base::DoEnrollCapture() {
    std::int32_t swipes = 1;
    for (;;) {
        WINBIO_REJECT_DETAIL rejectDetail = 0;
        const HRESULT status = SharedWinBioDLL().EnrollCapture(FSession, &rejectDetail);
        if (FAsynchronous) {
            // One request; the completion routine reports it and sends the next.
            if (status != S_OK) {
                DoError(status);
            }
            return;
        }
        if (status != S_OK && status != WINBIO_E_BAD_CAPTURE && status != WINBIO_I_MORE_DATA) {
            DoError(status);
        }
        DoEnrollCaptureEvent(swipes, status, rejectDetail);
        if (status == S_OK) {
            return;
        }
        ++swipes;
    }
}

void TzevBiometrics_WinBio_Client_Base::DoEnrollCommit() {
    WINBIO_IDENTITY identity{};
    BOOLEAN isNewTemplate = 0;
    const HRESULT status = SharedWinBioDLL().EnrollCommit(FSession, &identity, &isNewTemplate);
    if (status != S_OK) {
        DoError(status);
    }
    if (!FAsynchronous) {
        DoEnrollCommitEvent(identity, isNewTemplate != 0);
    }
}

void TzevBiometrics_WinBio_Client_Base::DoEnrollDiscard() {
    const HRESULT status = SharedWinBioDLL().EnrollDiscard(FSession);
    if (status != S_OK) {
        DoError(status);
    }
}

void TzevBiometrics_WinBio_Client_Base::DoEnroll(WINBIO_BIOMETRIC_SUBTYPE aSubFactor) {
    try {
        DoEnrollBegin(aSubFactor);
        DoEnrollCapture();
        // Asynchronously no sample exists yet: the completion of the last capture commits.
        if (!FAsynchronous) {
            DoEnrollCommit();
        }
    } catch (const TzevBiometricsException& E) {
        DoException(E, true);
    }
}

void TzevBiometrics_WinBio_Client_Base::DoEnrollBeginCapture(WINBIO_BIOMETRIC_SUBTYPE aSubFactor) {
    try {
        DoEnrollBegin(aSubFactor);
        DoEnrollCapture();
    } catch (const TzevBiometricsException& E) {
        DoException(E, true);
    }
}

void TzevBiometrics_WinBio_Client_Base::DoCaptureSample(WINBIO_BIR_PURPOSE aPurpose,
                                                        WINBIO_BIR_DATA_FLAGS aFlags) {
    WinBioPtr<WINBIO_BIR> sample;  // released also when the result raises
    WINBIO_UNIT_ID unitId = 0;
    SIZE_T sampleSize = 0;
    WINBIO_REJECT_DETAIL rejectDetail = 0;
    const HRESULT status = SharedWinBioDLL().CaptureSample(
        FSession, aPurpose, aFlags, &unitId, sample.put(), &sampleSize, &rejectDetail);
    if (!FAsynchronous) {
        DoCaptureSampleResult(status, sample.get(), sampleSize, rejectDetail);
    } else if (status != S_OK) {
        // Refused at once: no completion will follow to tell of it.
        DoError(status);
    }
}

void TzevBiometrics_WinBio_Client_Base::DoDeleteTemplate(const WINBIO_IDENTITY& aIdentity,
                                                         WINBIO_BIOMETRIC_SUBTYPE aSubFactor) {
    const WINBIO_UNIT_ID unitId = FUnitId;  // the unit sent is the unit reported
    WINBIO_IDENTITY identity = aIdentity;
    const HRESULT status =
        SharedWinBioDLL().DeleteTemplate(FSession, unitId, &identity, aSubFactor);
    if (status != S_OK) {
        DoError(status);
    }
    if (!FAsynchronous) {
        DoTemplateDeletedEvent(UnitArgument(unitId), aIdentity, aSubFactor);
    }
}

void TzevBiometrics_WinBio_Client_Base::DoCaptureSampleResult(HRESULT aStatus,
                                                              const WINBIO_BIR* aSample,
                                                              SIZE_T aSampleSize,
                                                              WINBIO_REJECT_DETAIL aRejectDetail) {
    if (aStatus == WINBIO_E_BAD_CAPTURE) {
        // Nothing of an unusable capture is passed on but its reject detail.
        const WINBIO_BIR empty{};
        DoCaptureSampleRejectEvent(empty, aRejectDetail);
        return;
    }
    if (aStatus != S_OK) {
        DoError(aStatus);
    }
    // The views are copies: the blocks need not be aligned for their records. A sample whose
    // blocks do not lie within it cannot be decoded; the standard data block must also hold
    // both records, so that its size bounds the pixels for the handlers.
    WINBIO_BIR bir{};
    if (aSample == nullptr || aSampleSize < sizeof(bir)) {
        DoError(WINBIO_E_BAD_CAPTURE);
    }
    std::memcpy(&bir, aSample, sizeof(bir));
    WINBIO_BIR_HEADER header{};
    WINBIO_BDB_ANSI_381_HEADER ansiHeader{};
    WINBIO_BDB_ANSI_381_RECORD ansiRecord{};
    const std::uint64_t headerEnd = std::uint64_t{bir.HeaderBlock.Offset} + sizeof(header);
    const std::uint64_t recordAt = std::uint64_t{bir.StandardDataBlock.Offset} + sizeof(ansiHeader);
    const std::uint64_t pixelsAt = recordAt + sizeof(ansiRecord);
    const std::uint64_t dataEnd =
        std::uint64_t{bir.StandardDataBlock.Offset} + bir.StandardDataBlock.Size;
    if (headerEnd > aSampleSize || pixelsAt > dataEnd || dataEnd > aSampleSize) {
        DoError(WINBIO_E_BAD_CAPTURE);
    }
    const auto* base = reinterpret_cast<const std::uint8_t*>(aSample);
    std::memcpy(&header, base + bir.HeaderBlock.Offset, sizeof(header));
    std::memcpy(&ansiHeader, base + bir.StandardDataBlock.Offset, sizeof(ansiHeader));
    std::memcpy(&ansiRecord, base + recordAt, sizeof(ansiRecord));
    DoCaptureSampleEvent(bir, header, ansiHeader, ansiRecord, base + pixelsAt);
}

}  // namespace zev
