// The Win32 view of zevFacial's main window: every control at its design place and size
// (scaled to the monitor's resolution), the form that does the work, and the window's message
// loop as the UI thread's message pump, so the library's waits keep the window alive and
// tasks posted from other threads run even inside modal loops (a message box, a window move).
//
// Threads: everything here runs on the thread that made the window, except Wake.
#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include <zevBiometrics/platform/message_queue.h>
#include "FFacial.h"

// Outside namespace zev, whose framework types share names with the system's (HWND, RECT).
namespace facial::win32 {

namespace platform = zev::platform;
using zev::IFacialView;
using zev::TColor;
using zev::TFacialButton;
using zev::TFRMFacial;

// The controls' ids, in creation order; each is a child of the control named in its design.
enum TControlId : int {
    idPnlLeft = 100,
    idImage1,
    idLabel6,
    idLabel10,
    idLabel11,
    idPanel2,
    idPanel1,
    idPageControl1,
    idTabStart,
    idGroupMonitorPresence,
    idLabel8,
    idBtnStartMonitorPresence,
    idBtnStopMonitorPresence,
    idGroupBox1,
    idLabel1,
    idBtnFacialRecognize,
    idLabel2,
    idBtnFacialIdentify,
    idLblLog,
    idPnlLog,
    idMemoLog,
    idLastControl = idMemoLog,
};

// The window's design: its client area at 96 dots per inch.
inline constexpr int kDesignDpi = 96;
inline constexpr int kClientWidth = 1056;
inline constexpr int kClientHeight = 683;

// The title of the application's error box.
inline constexpr const wchar_t* kApplicationTitle = L"zevFacial";

class TFacialWindow final : public IFacialView, public platform::MessagePump {
public:
    // Makes the window and its controls hidden, centred on the primary monitor, and
    // installs itself as the calling thread's message pump.
    explicit TFacialWindow(HINSTANCE aInstance);
    ~TFacialWindow() override;
    TFacialWindow(const TFacialWindow&) = delete;
    TFacialWindow& operator=(const TFacialWindow&) = delete;

    [[nodiscard]] HWND Handle() const noexcept { return FWindow; }
    [[nodiscard]] HWND Control(int aId) const noexcept;
    [[nodiscard]] TFRMFacial& Form() noexcept { return *FForm; }
    // The dots per inch the controls are laid out for.
    [[nodiscard]] UINT Dpi() const noexcept { return FDpi; }
    // True once the user closed the window (or the thread's queue got WM_QUIT).
    [[nodiscard]] bool Closed() const noexcept { return FClosed; }

    // Runs the UI thread's message loop until the window is closed; returns the exit code.
    int Run();

    void SetButtonEnabled(TFacialButton aButton, bool aEnabled) override;
    void AppendLog(const std::string& aLine) override;
    void SetStatus(const std::string& aText, TColor aColor) override;
    void ShowMessage(const std::string& aText) override;
    void ProcessMessages() override;

    void ProcessEvents(platform::Clock::time_point aDeadline) override;
    void Wake() override;

private:
    struct TFontDeleter {
        void operator()(HFONT aFont) const noexcept;
    };
    using TFont = std::unique_ptr<std::remove_pointer_t<HFONT>, TFontDeleter>;
    enum TFontKind { fkForm, fkBrand, fkProduct, fkWebAddress, fkStatus, fkCount };

    static LRESULT CALLBACK WindowProc(HWND aWindow, UINT aMessage, WPARAM aWParam,
                                       LPARAM aLParam) noexcept;
    LRESULT HandleMessage(UINT aMessage, WPARAM aWParam, LPARAM aLParam);
    void CreateControls();
    HWND AddControl(int aId, int aParent, const wchar_t* aClass, const std::wstring& aText,
                    DWORD aStyle, DWORD aExStyle = 0);
    void Layout(UINT aDpi);
    void CreateFonts();
    void PlaceAutoSized(int aId, int aLeft, int aTop);
    void PlaceWrapping(int aId, int aLeft, int aTop, int aWidth);
    void Place(int aId, int aLeft, int aTop, int aWidth, int aHeight);
    [[nodiscard]] int Scale(int aDesignPixels) const noexcept;
    [[nodiscard]] HWND ButtonWindow(TFacialButton aButton) const noexcept;
    void CentreOnMonitor();
    void OnCommand(int aId, int aNotification);
    LRESULT OnControlColor(HDC aDC, HWND aControl);
    void DrawBranding(const DRAWITEMSTRUCT& aItem) const;
    // Takes one waiting window message off the queue and dispatches it; false when none waits.
    bool DispatchOne();

    HINSTANCE FInstance = nullptr;
    HWND FWindow = nullptr;
    std::array<HWND, idLastControl - idPnlLeft + 1> FControls{};
    std::array<TFont, fkCount> FFonts;
    UINT FDpi = kDesignDpi;
    COLORREF FStatusColor = 0;
    bool FClosed = false;
    int FExitCode = 0;
    std::atomic<bool> FCallPosted{false};
    bool FPumpInstalled = false;
    std::unique_ptr<TFRMFacial> FForm;
};

}  // namespace facial::win32
