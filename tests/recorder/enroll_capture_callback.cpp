// Begins a fingerprint enrollment and captures once through WinBioEnrollCaptureWithCallback,
// printing what the callback was given. Its callback has the type of a sensor location's (a
// reject detail and a unit id are both ULONG), so only the call tells a recording which of the
// two the number is: replayed, the program must print the same reject detail.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <zevBiometrics/winbio/zevBiometrics_WinBio.h>

using namespace zev;

namespace {

struct Capture {
    std::mutex mutex;
    std::condition_variable done;
    bool called = false;
    HRESULT status = S_OK;
    WINBIO_REJECT_DETAIL reject = 0;
};

void ZEV_WINAPI OnCapture(PVOID aContext, HRESULT aStatus, WINBIO_REJECT_DETAIL aReject) {
    auto* capture = static_cast<Capture*>(aContext);
    const std::lock_guard lock(capture->mutex);
    capture->called = true;
    capture->status = aStatus;
    capture->reject = aReject;
    capture->done.notify_all();
}

int Fail(const char* aWhat, HRESULT aStatus) {
    std::printf("%s failed: 0x%08X\n", aWhat, static_cast<unsigned>(aStatus));
    return 1;
}

}  // namespace

int main() {
    TzevBiometrics_WinBio_DLL* dll = GetWinBioDLL();
    WINBIO_SESSION_HANDLE session = 0;
    HRESULT status = dll->OpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_SYSTEM,
                                      WINBIO_FLAG_DEFAULT, {}, 0, nullptr, &session);
    if (status < 0) {
        return Fail("WinBioOpenSession", status);
    }
    WINBIO_UNIT_SCHEMA* units = nullptr;
    SIZE_T count = 0;
    status = dll->EnumBiometricUnits(WINBIO_TYPE_FINGERPRINT, &units, &count);
    if (status < 0 || count == 0) {
        return Fail("WinBioEnumBiometricUnits", status);
    }
    const WINBIO_UNIT_ID unit = units[0].UnitId;
    dll->Free(units);
    status = dll->EnrollBegin(session, WINBIO_ANSI_381_POS_RH_INDEX_FINGER, unit);
    if (status < 0) {
        return Fail("WinBioEnrollBegin", status);
    }
    Capture capture;
    status = dll->CaptureWithCallback(session, OnCapture, &capture);
    if (status < 0) {
        return Fail("WinBioEnrollCaptureWithCallback", status);
    }
    {
        std::unique_lock lock(capture.mutex);
        if (!capture.done.wait_for(lock, std::chrono::seconds(30),
                                   [&capture] { return capture.called; })) {
            std::printf("no capture within 30 s\n");
            return 1;
        }
    }
    std::printf("capture: status 0x%08X, reject detail %u\n", static_cast<unsigned>(capture.status),
                static_cast<unsigned>(capture.reject));
    dll->EnrollDiscard(session);
    dll->CloseSession(session);
    return 0;
}
