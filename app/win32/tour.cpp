// zevFacialTour: the Win32 zevFacial window driven through one tour by real clicks (Start, the
// presence lines, Stop, Recognize, Identify) against whatever winbio.dll the system has. Prints
// each log line as it appears, then saves a picture of the window (a .bmp) to the file named by
// its argument. Exit status: 0 when the tour saw every step, 1 when a step did not come in time,
// 2 for a wrong command line or a picture that could not be saved.
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <zevBiometrics/platform/message_queue.h>
#include <zevBiometrics/platform/win32/wide.h>
#include "FacialWindow.h"

namespace {

using namespace std::chrono_literals;
using namespace facial::win32;
using zev::platform::win32::Narrow;

std::string LogText(const TFacialWindow& aWindow) {
    const HWND log = aWindow.Control(idMemoLog);
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(log)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        ::GetWindowTextW(log, text.data(), static_cast<int>(text.size()))));
    return Narrow(text);
}

// Prints the log's lines that were not printed yet.
class TLogEcho {
public:
    explicit TLogEcho(const TFacialWindow& aWindow) : FWindow(aWindow) {}
    void Flush() {
        // Each appended entry is a whole line; a trailing empty piece is no line.
        std::string text = LogText(FWindow);
        std::erase(text, '\r');
        std::vector<std::string> lines;
        for (std::size_t start = 0; start <= text.size();) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        if (!lines.empty() && lines.back().empty()) {
            lines.pop_back();
        }
        for (; FPrinted < lines.size(); ++FPrinted) {
            std::printf("%s\n", lines[FPrinted].c_str());
        }
        std::fflush(stdout);
    }

private:
    const TFacialWindow& FWindow;
    std::size_t FPrinted = 0;  // lines
};

// Runs the window's messages until aDone holds or aLimit has passed.
bool WaitFor(TLogEcho& aEcho, const std::function<bool()>& aDone,
             std::chrono::milliseconds aLimit) {
    const auto deadline = zev::platform::Clock::now() + aLimit;
    while (!aDone()) {
        aEcho.Flush();
        if (zev::platform::Clock::now() >= deadline) {
            return false;
        }
        zev::platform::ProcessNextMessage(std::min(deadline, zev::platform::Clock::now() + 50ms));
    }
    aEcho.Flush();
    return true;
}

void Step(TLogEcho& aEcho, const char* aText) {
    aEcho.Flush();
    std::printf("--- %s\n", aText);
    std::fflush(stdout);
}

bool LogHas(const TFacialWindow& aWindow, const char* aText) {
    return LogText(aWindow).find(aText) != std::string::npos;
}

void Click(const TFacialWindow& aWindow, int aId) {
    ::SendMessageW(aWindow.Control(aId), BM_CLICK, 0, 0);
}

bool Tour(TFacialWindow& aWindow) {
    TLogEcho echo(aWindow);
    const auto sessionClosed = [&aWindow] { return !aWindow.Form().Facial()->SessionIsOpen(); };
    bool ok = true;
    Step(echo, "Start");
    Click(aWindow, idBtnStartMonitorPresence);
    ok = WaitFor(
             echo, [&] { return LogHas(aWindow, "]: DEPART"); }, 30s) &&
         ok;
    Step(echo, "Stop");
    Click(aWindow, idBtnStopMonitorPresence);
    ok = WaitFor(
             echo, [&] { return LogHas(aWindow, "Session Closed"); }, 10s) &&
         ok;
    Step(echo, "Recognize");
    Click(aWindow, idBtnFacialRecognize);
    ok = LogHas(aWindow, "#Recognized") && ok;
    // Its session closes after the click returns; Identify needs a new one.
    WaitFor(echo, sessionClosed, 10s);
    Step(echo, "Identify");
    Click(aWindow, idBtnFacialIdentify);
    ok = LogHas(aWindow, "#Identified: S-") && ok;
    WaitFor(echo, sessionClosed, 10s);
    echo.Flush();
    return ok;
}

// Nobody is there to close a message box: one is printed and closed, so the tour goes on.
class TBoxCloser {
public:
    explicit TBoxCloser(DWORD aUiThread)
        : FThread([this, aUiThread](std::stop_token aStop) {
              while (!aStop.stop_requested()) {
                  ::EnumThreadWindows(aUiThread, CloseBox, 0);
                  std::this_thread::sleep_for(100ms);
              }
          }) {}

private:
    static BOOL CALLBACK CloseBox(HWND aWindow, LPARAM /*aUnused*/) {
        wchar_t name[16] = {};
        ::GetClassNameW(aWindow, name, 16);
        if (std::wstring_view(name) == L"#32770" && ::IsWindowVisible(aWindow)) {
            std::printf("[message box] closed\n");
            std::fflush(stdout);
            ::PostMessageW(aWindow, WM_COMMAND, IDOK, 0);
        }
        return TRUE;
    }
    std::jthread FThread;
};

// Writes what the window's client area shows (the frame is the window manager's) as a 24-bit bitmap
// file.
bool SavePicture(HWND aWindow, const std::wstring& aPath) {
    RECT box{};
    ::GetClientRect(aWindow, &box);
    const int width = box.right - box.left;
    const int height = box.bottom - box.top;
    if (width <= 0 || height <= 0) {
        return false;
    }
    const HDC screen = ::GetDC(aWindow);
    const HDC memory = ::CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;  // bottom-up, as the file stores it
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const HBITMAP bitmap = ::CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool saved = false;
    if (bitmap != nullptr) {
        const HGDIOBJ old = ::SelectObject(memory, bitmap);
        if (::BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY) != FALSE) {
            ::GdiFlush();
            const auto stride = static_cast<std::size_t>((width * 3 + 3) & ~3);
            const std::size_t imageSize = stride * static_cast<std::size_t>(height);
            BITMAPFILEHEADER file{};
            file.bfType = 0x4D42;  // "BM"
            file.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
            file.bfSize = static_cast<DWORD>(file.bfOffBits + imageSize);
            std::ofstream out(std::filesystem::path(aPath), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(&file), sizeof file);
            out.write(reinterpret_cast<const char*>(&info.bmiHeader), sizeof info.bmiHeader);
            out.write(static_cast<const char*>(bits), static_cast<std::streamsize>(imageSize));
            saved = static_cast<bool>(out.flush());
        }
        ::SelectObject(memory, old);
        ::DeleteObject(bitmap);
    }
    ::DeleteDC(memory);
    ::ReleaseDC(aWindow, screen);
    return saved;
}

}  // namespace

int main() {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    int count = 0;
    LPWSTR* arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (arguments == nullptr || count != 2) {
        std::fprintf(stderr, "usage: zevFacialTour PICTURE.bmp\n");
        return 2;
    }
    const std::wstring picture = arguments[1];
    ::LocalFree(arguments);
    int result = 0;
    try {
        TFacialWindow window(instance);
        const TBoxCloser closer(::GetCurrentThreadId());
        ::ShowWindow(window.Handle(), SW_SHOWNORMAL);
        ::UpdateWindow(window.Handle());
        result = Tour(window) ? 0 : 1;
        ::RedrawWindow(window.Handle(), nullptr, nullptr,
                       RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        if (!SavePicture(window.Handle(), picture)) {
            std::fprintf(stderr, "could not save the picture to %s\n", Narrow(picture).c_str());
            return 2;
        }
        std::printf("Screenshot: %s\n", Narrow(picture).c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zevFacialTour: %s\n", error.what());
        return 1;
    }
    return result;
}
