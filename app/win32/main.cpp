// zevFacial: one window that monitors presence at the facial sensor, recognizes and
// identifies faces. It reads no command line, configuration or file and writes no file.
#include <windows.h>

#include <exception>

#include <zevBiometrics/platform/win32/wide.h>
#include "FacialWindow.h"

int WINAPI WinMain(HINSTANCE aInstance, HINSTANCE /*aPrevious*/, LPSTR /*aCommandLine*/,
                   int aShowCommand) {
    try {
        facial::win32::TFacialWindow window(aInstance);
        ::ShowWindow(window.Handle(), aShowCommand);
        ::UpdateWindow(window.Handle());
        return window.Run();
    } catch (const std::exception& error) {
        ::MessageBoxW(nullptr, zev::platform::win32::Wide(error.what()).c_str(),
                      facial::win32::kApplicationTitle, MB_OK | MB_ICONERROR);
    }
    return 1;
}
