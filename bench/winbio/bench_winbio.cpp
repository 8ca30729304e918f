// The framework's client library reduced to one export that does nothing: the floor of a call.
// (The binding's test stand-in records each call in its globals, which is not the binding's
// cost and made the figure move with where the stack lay.)
#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>

extern "C" {

#if defined(_WIN32)
__declspec(dllexport)
#else
__attribute__((visibility("default")))
#endif
    zev::HRESULT ZEV_WINAPI WinBioWait(zev::WINBIO_SESSION_HANDLE SessionHandle);

zev::HRESULT ZEV_WINAPI WinBioWait(zev::WINBIO_SESSION_HANDLE SessionHandle) {
    return SessionHandle == 0 ? zev::E_HANDLE : zev::S_OK;
}

}  // extern "C"
