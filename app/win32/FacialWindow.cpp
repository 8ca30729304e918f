/*
 * Builds the main window out of plain Win32 controls, lays them out for the monitor's DPI and
 * serves as the message pump of the UI thread. The constructor's order matters: window, controls,
 * layout, pump, and last the form, which is handed this object as its view. Run turns the loop
 * until FClosed is set. A click travels from the button through the containers that forward it to
 * WindowProc, HandleMessage and OnCommand, and from there to the form's ButtonClick. Work queued
 * for the UI thread is announced by Wake, which posts a window message whose handler runs the
 * waiting tasks.
 */
#include "FacialWindow.h"

#include <commctrl.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include <zevBiometrics/platform/application.h>
#include <zevBiometrics/platform/system_error.h>
#include <zevBiometrics/platform/win32/wide.h>

namespace facial::win32 {

using zev::Exception;

namespace {

constexpr const wchar_t* kWindowClass = L"zevFacialWindow";
// Panels and the tab page: containers that pass their children's notifications to the window.
constexpr const wchar_t* kPanelClass = L"zevFacialPanel";
// Posted by Wake and handled in HandleMessage. The WM_APP range is kept for applications, so the
// number cannot clash with a system or common control message.
constexpr UINT kWakeMessage = WM_APP + 1;
// There is no sizing border and no maximize box, so the user cannot resize the window, and the
// layout has to be redone only when the DPI changes. OuterSize computes the frame from the same
// styles the window is created with; the two must stay in step.
constexpr DWORD kWindowStyle =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
constexpr DWORD kWindowExStyle = WS_EX_APPWINDOW;
// The margin of an aligned panel and the width of a panel's raised bevel.
constexpr int kMargin = 3;
constexpr int kBevel = 1;
// Kept in a panel's GWLP_USERDATA to ask PanelProc for the bevel. A new window's user data is 0,
// so a panel that is not marked stays flat.
constexpr LONG_PTR kRaised = 1;

using std::chrono::milliseconds;

std::wstring Wide(const char* aText) {
    return platform::win32::Wide(aText);
}

// The notifications a container's children send it, which the window handles for all.
bool IsForwarded(UINT aMessage) noexcept {
    switch (aMessage) {
        case WM_COMMAND:
        case WM_NOTIFY:
        case WM_DRAWITEM:
        case WM_CTLCOLORSTATIC:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLOREDIT:
            return true;
        default:
            return false;
    }
}

LRESULT CALLBACK PanelProc(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam) {
    if (IsForwarded(aMessage)) {
        // The message goes straight to the top-level window, past all containers in between. It is
        // sent, not posted, because lParam can point to data that lives only during the call, and
        // because the sender uses the answer, such as the brush for a WM_CTLCOLOR message.
        return ::SendMessageW(::GetAncestor(aWindow, GA_ROOT), aMessage, aWParam, aLParam);
    }
    if (aMessage == WM_PAINT) {
        // BeginPaint also marks the area as painted; without it the system would send WM_PAINT
        // again and again.
        PAINTSTRUCT paint{};
        const HDC dc = ::BeginPaint(aWindow, &paint);
        if (::GetWindowLongPtrW(aWindow, GWLP_USERDATA) == kRaised) {
            RECT client{};
            ::GetClientRect(aWindow, &client);
            ::DrawEdge(dc, &client, BDR_RAISEDINNER, BF_RECT);
        }
        ::EndPaint(aWindow, &paint);
        return 0;
    }
    return ::DefWindowProcW(aWindow, aMessage, aWParam, aLParam);
}

// A group box's children notify the group box, whose system class would swallow that.
LRESULT CALLBACK ForwardingSubclass(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam,
                                    UINT_PTR /*aId*/, DWORD_PTR /*aData*/) {
    if (IsForwarded(aMessage)) {
        return ::SendMessageW(::GetAncestor(aWindow, GA_ROOT), aMessage, aWParam, aLParam);
    }
    if (aMessage == WM_ERASEBKGND) {
        // The system's group box leaves its inside to its parent, which clips it away.
        RECT client{};
        ::GetClientRect(aWindow, &client);
        ::FillRect(std::bit_cast<HDC>(aWParam), &client, ::GetSysColorBrush(COLOR_BTNFACE));
        // TRUE tells the system that the background is done.
        return TRUE;
    }
    return ::DefSubclassProc(aWindow, aMessage, aWParam, aLParam);
}

// Milliseconds until aDeadline, rounded up so a wait never ends early.
DWORD WaitMillis(platform::Clock::time_point aDeadline) {
    const auto left = aDeadline - platform::Clock::now();
    // A deadline that has passed gives 0, which ProcessEvents takes as "do not wait".
    if (left <= platform::Clock::duration::zero()) {
        return 0;
    }
    // With 0.4 ms left this gives 1. Rounding down would give 0, and the caller would spin through
    // the last fraction of a millisecond.
    const auto millis = std::chrono::ceil<milliseconds>(left).count();
    // The cap of one hour, 3,600,000 ms, keeps the value within a DWORD and well away from
    // INFINITE. A caller with a later deadline has to wait again.
    return static_cast<DWORD>(std::min<decltype(millis)>(millis, 60 * 60 * 1000));
}

// Newer systems' calls, looked up so the program still starts where they are missing.
template <class Function>
Function User32Function(const char* aName) {
    // The handle is borrowed: GetModuleHandleW adds no reference, so there is nothing to free. A
    // function that is not found comes back as null, and the callers test for that.
    const HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    return user32 == nullptr ? nullptr : std::bit_cast<Function>(::GetProcAddress(user32, aName));
}

UINT WindowDpi(HWND aWindow) {
    using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
    // Being static, the lookup is done once, on the first call, and a null result is remembered
    // too.
    static const auto getDpiForWindow = User32Function<GetDpiForWindowFunction>("GetDpiForWindow");
    if (getDpiForWindow != nullptr) {
        if (const UINT dpi = getDpiForWindow(aWindow); dpi != 0) {
            return dpi;
        }
    }
    // Without the per-window call, the DPI of the screen's device context stands in for it, with
    // kDesignDpi as the last resort.
    const HDC screen = ::GetDC(nullptr);
    const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
    ::ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : static_cast<UINT>(kDesignDpi);
}

// The window's outer size for a client area of aClient at aDpi.
SIZE OuterSize(SIZE aClient, UINT aDpi) {
    using AdjustFunction = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    static const auto adjustForDpi = User32Function<AdjustFunction>("AdjustWindowRectExForDpi");
    // The adjust calls grow this rectangle outwards, so left and top turn negative. The size is
    // therefore taken as a difference and not from right and bottom alone.
    RECT frame{0, 0, aClient.cx, aClient.cy};
    if (adjustForDpi == nullptr ||
        adjustForDpi(&frame, kWindowStyle, FALSE, kWindowExStyle, aDpi) == FALSE) {
        ::AdjustWindowRectEx(&frame, kWindowStyle, FALSE, kWindowExStyle);
    }
    return {frame.right - frame.left, frame.bottom - frame.top};
}

std::wstring WindowText(HWND aWindow) {
    // One character more than the length, for the terminator GetWindowTextW writes. The resize to
    // the returned count drops it again, so a control without text gives an empty string.
    std::wstring text(static_cast<std::size_t>(std::max(0, ::GetWindowTextLengthW(aWindow))) + 1,
                      L'\0');
    text.resize(static_cast<std::size_t>(
        ::GetWindowTextW(aWindow, text.data(), static_cast<int>(text.size()))));
    return text;
}

// The size aText needs in aFont: on one line, or wrapped at aWidth when that is not 0.
SIZE TextSize(HWND aWindow, HFONT aFont, const std::wstring& aText, int aWidth) {
    const HDC dc = ::GetDC(aWindow);
    // A device context starts with the system's font and not the control's, so the font must be
    // selected before measuring. The old one is put back before the context is released.
    const HGDIOBJ old = ::SelectObject(dc, aFont);
    RECT box{0, 0, aWidth, 0};
    // DT_CALCRECT measures without drawing. DT_NOPREFIX matches the labels' SS_NOPREFIX, so an
    // ampersand is counted as the visible character it is.
    UINT format = DT_CALCRECT | DT_NOPREFIX | DT_LEFT;
    if (aWidth > 0) {
        format |= DT_WORDBREAK;
    }
    ::DrawTextW(dc, aText.c_str(), static_cast<int>(aText.size()), &box, format);
    ::SelectObject(dc, old);
    ::ReleaseDC(aWindow, dc);
    return {box.right - box.left, box.bottom - box.top};
}

// A line of the log as the edit control shows it: every line break as CR LF.
std::wstring LogText(const std::string& aLine) {
    const std::wstring line = platform::win32::Wide(aLine);
    std::wstring text;
    text.reserve(line.size() + 2);
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == L'\r' || line[i] == L'\n') {
            text += L"\r\n";
            // A CR LF pair is one break, so its LF is skipped here. "a\r\nb\rc\n" thus becomes
            // three lines' worth of text, each ended by a single CR LF.
            if (line[i] == L'\r' && i + 1 < line.size() && line[i + 1] == L'\n') {
                ++i;
            }
        } else {
            text += line[i];
        }
    }
    return text;
}

// The window's class and the panels' class, each once per module.
void RegisterClasses(HINSTANCE aInstance, WNDPROC aWindowProc) {
    for (const auto& [name, procedure] :
         {std::pair{kWindowClass, aWindowProc}, std::pair{kPanelClass, &PanelProc}}) {
        WNDCLASSEXW existing{};
        existing.cbSize = sizeof(existing);
        // Registering a name twice in a module fails, so a class left by an earlier window is used
        // as it is.
        if (::GetClassInfoExW(aInstance, name, &existing) != FALSE) {
            continue;
        }
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.hInstance = aInstance;
        windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
        // System colour brushes belong to the system and must not be deleted.
        windowClass.hbrBackground = ::GetSysColorBrush(COLOR_BTNFACE);
        windowClass.lpszClassName = name;
        windowClass.lpfnWndProc = procedure;
        if (::RegisterClassExW(&windowClass) == 0) {
            throw Exception("Cannot register the window class: " +
                            platform::SystemErrorText(static_cast<std::int32_t>(::GetLastError())));
        }
    }
}

}  // namespace

void TFacialWindow::TFontDeleter::operator()(HFONT aFont) const noexcept {
    ::DeleteObject(aFont);
}

TFacialWindow::TFacialWindow(HINSTANCE aInstance) : FInstance(aInstance) {
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof(controls);
    // The tab control's class has to be registered before CreateControls can create one.
    controls.dwICC = ICC_TAB_CLASSES | ICC_STANDARD_CLASSES;
    ::InitCommonControlsEx(&controls);

    RegisterClasses(aInstance, &TFacialWindow::WindowProc);

    // Made on the primary monitor, so its resolution is the one to lay out for.
    const std::wstring caption = Wide(zev::kFacialCaption);
    // The last argument reaches WindowProc with WM_NCCREATE, which sets FWindow from there, so the
    // result is needed only to detect failure. The size of 100 by 100 is provisional: Layout sets
    // the real one. Without WS_VISIBLE the window stays hidden while it is put together.
    if (::CreateWindowExW(kWindowExStyle, kWindowClass, caption.c_str(), kWindowStyle, 0, 0, 100,
                          100, nullptr, nullptr, aInstance, this) == nullptr) {
        throw Exception("Cannot create the main window: " +
                        platform::SystemErrorText(static_cast<std::int32_t>(::GetLastError())));
    }
    // The destructor does not run for an object whose constructor throws, so the pump and the
    // window have to be undone here by hand.
    try {
        // OnControlColor reads this for the status line, so it needs a value before any label is
        // painted.
        FStatusColor = ::GetSysColor(COLOR_BTNTEXT);
        CreateControls();
        // FormCreate: the one tab shrinks to a single pixel.
        ::SendMessageW(Control(idPageControl1), TCM_SETITEMSIZE, 0, MAKELPARAM(1, 1));
        // This follows the shrinking of the tab, because Layout asks the tab control for the area
        // left beside its tabs.
        Layout(WindowDpi(FWindow));
        // Centring needs the final outer size, which Layout has just set.
        CentreOnMonitor();
        platform::InstallMessagePump(this);
        FPumpInstalled = true;
        // The form comes last, so that the controls and the pump exist before it can use them.
        // Until then OnCommand ignores clicks, as FForm is still empty.
        FForm = std::make_unique<TFRMFacial>(*this);
    } catch (...) {
        if (FPumpInstalled) {
            platform::InstallMessagePump(nullptr);
        }
        ::DestroyWindow(FWindow);
        throw;
    }
}

TFacialWindow::~TFacialWindow() {
    // The form and its component go while the controls it writes to are still there.
    FForm.reset();
    // The pump is taken out while the window still exists, because Wake posts to that window.
    if (FPumpInstalled) {
        platform::InstallMessagePump(nullptr);
    }
    // FWindow is null here if the window has already been destroyed, since WM_NCDESTROY clears it.
    if (FWindow != nullptr) {
        ::DestroyWindow(FWindow);
    }
}

// Looks a control up by its id. The ids run without a gap from idPnlLeft to idLastControl, and the
// distance from the first is the index into FControls. An id outside that range gives null.
HWND TFacialWindow::Control(int aId) const noexcept {
    if (aId < idPnlLeft || aId > idLastControl) {
        return nullptr;
    }
    return FControls[static_cast<std::size_t>(aId - idPnlLeft)];
}

// Creates one control and records it under its id, which must lie between idPnlLeft and
// idLastControl. The parent is looked up in the same table, so it has to be added before its
// children; 0 stands for the window itself. Controls start with no size and get their place in
// Layout.
HWND TFacialWindow::AddControl(int aId, int aParent, const wchar_t* aClass,
                               const std::wstring& aText, DWORD aStyle, DWORD aExStyle) {
    const HWND parent = aParent == 0 ? FWindow : Control(aParent);
    // For a child window the menu argument carries the control's id, the one that later arrives
    // with WM_COMMAND and WM_DRAWITEM.
    const HWND control = ::CreateWindowExW(
        aExStyle, aClass, aText.c_str(), WS_CHILD | WS_VISIBLE | aStyle, 0, 0, 0, 0, parent,
        std::bit_cast<HMENU>(static_cast<INT_PTR>(aId)), FInstance, nullptr);
    if (control == nullptr) {
        throw Exception("Cannot create the window's controls: " +
                        platform::SystemErrorText(static_cast<std::int32_t>(::GetLastError())));
    }
    FControls[static_cast<std::size_t>(aId - idPnlLeft)] = control;
    return control;
}

// Creates the tree of controls from the outside in. The Tab key follows the order of creation
// among siblings, so moving a line here can change the keyboard order.
void TFacialWindow::CreateControls() {
    constexpr DWORD container = WS_CLIPCHILDREN | WS_CLIPSIBLINGS;
    constexpr DWORD label = SS_LEFT | SS_NOPREFIX;
    constexpr DWORD button = WS_TABSTOP | BS_PUSHBUTTON;
    const auto raised = [this](int aId) {
        ::SetWindowLongPtrW(Control(aId), GWLP_USERDATA, kRaised);
    };
    const auto group = [this](int aId) {
        ::SetWindowSubclass(Control(aId), &ForwardingSubclass, 1, 0);
    };

    // The branding, on the left.
    AddControl(idPnlLeft, 0, kPanelClass, L"", container);
    raised(idPnlLeft);
    // An owner-drawn static sends WM_DRAWITEM to its panel, which forwards it to the window, and
    // DrawBranding paints the picture.
    AddControl(idImage1, idPnlLeft, L"STATIC", L"", SS_OWNERDRAW);
    AddControl(idLabel6, idPnlLeft, L"STATIC", Wide(zev::kFacialBrandName), label);
    AddControl(idLabel10, idPnlLeft, L"STATIC", Wide(zev::kFacialProductName), label);
    AddControl(idLabel11, idPnlLeft, L"STATIC", Wide(zev::kFacialWebAddress), label);

    // Everything else.
    AddControl(idPanel2, 0, kPanelClass, L"", container, WS_EX_CONTROLPARENT);
    raised(idPanel2);
    // WS_EX_CONTROLPARENT lets the Tab key go down into a container. Each level from the window to
    // a button or the log needs it; the branding panel has nothing to stop at and does without.
    AddControl(idPanel1, idPanel2, kPanelClass, L"", container, WS_EX_CONTROLPARENT);
    raised(idPanel1);
    // The size of a single pixel given to the tab in the constructor applies because of
    // TCS_FIXEDWIDTH; otherwise a tab is as wide as its text.
    const HWND pages = AddControl(idPageControl1, idPanel1, WC_TABCONTROLW, L"",
                                  container | TCS_MULTILINE | TCS_FIXEDWIDTH, WS_EX_CONTROLPARENT);
    std::wstring tabCaption = Wide(zev::kFacialTabStart);
    TCITEMW tab{};
    tab.mask = TCIF_TEXT;
    // pszText is not a pointer to const, so the caption is kept in a local string that can be
    // written to and lives until the message has been sent.
    tab.pszText = tabCaption.data();
    ::SendMessageW(pages, TCM_INSERTITEMW, 0, std::bit_cast<LPARAM>(&tab));
    ::SendMessageW(pages, TCM_SETCURSEL, 0, 0);
    AddControl(idTabStart, idPageControl1, kPanelClass, L"", container, WS_EX_CONTROLPARENT);

    AddControl(idGroupMonitorPresence, idTabStart, L"BUTTON",
               Wide(zev::kFacialGroupMonitorPresence), BS_GROUPBOX, WS_EX_CONTROLPARENT);
    group(idGroupMonitorPresence);
    AddControl(idLabel8, idGroupMonitorPresence, L"STATIC", Wide(zev::kFacialMonitorPresenceText),
               label);
    AddControl(idBtnStartMonitorPresence, idGroupMonitorPresence, L"BUTTON",
               Wide(zev::kFacialStart), button);
    AddControl(idBtnStopMonitorPresence, idGroupMonitorPresence, L"BUTTON", Wide(zev::kFacialStop),
               button);

    AddControl(idGroupBox1, idTabStart, L"BUTTON", Wide(zev::kFacialGroupRecognition), BS_GROUPBOX,
               WS_EX_CONTROLPARENT);
    group(idGroupBox1);
    AddControl(idLabel1, idGroupBox1, L"STATIC", Wide(zev::kFacialRecognizeText), label);
    AddControl(idBtnFacialRecognize, idGroupBox1, L"BUTTON", Wide(zev::kFacialRecognize), button);
    AddControl(idLabel2, idGroupBox1, L"STATIC", Wide(zev::kFacialIdentifyText), label);
    AddControl(idBtnFacialIdentify, idGroupBox1, L"BUTTON", Wide(zev::kFacialIdentify), button);

    AddControl(idLblLog, idPanel1, L"STATIC", Wide(zev::kFacialStatusStart),
               SS_CENTER | SS_NOPREFIX);

    AddControl(idPnlLog, idPanel2, kPanelClass, L"", container, WS_EX_CONTROLPARENT);
    raised(idPnlLog);
    // ES_WANTRETURN makes Enter start a new line in the log; without it the dialog handling in
    // DispatchOne would take the key as the press of a default button.
    const HWND memo = AddControl(
        idMemoLog, idPnlLog, L"EDIT", L"",
        WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN, WS_EX_CLIENTEDGE);
    // The log keeps every line: no limit but the system's.
    ::SendMessageW(memo, EM_SETLIMITTEXT, 0, 0);
}

// Converts design pixels to pixels at FDpi, rounded to the nearest. When FDpi is one and a half
// times kDesignDpi, 75 gives 112.5 and so 113; when they are equal the number is unchanged. FDpi
// must be set first, which Layout does before anything else.
int TFacialWindow::Scale(int aDesignPixels) const noexcept {
    return ::MulDiv(aDesignPixels, static_cast<int>(FDpi), kDesignDpi);
}

void TFacialWindow::CreateFonts() {
    const auto make = [this](int aPixelHeight, bool aBold) {
        // A negative height asks for the height of the characters themselves; a positive one would
        // include the space above them and give smaller letters.
        return TFont(::CreateFontW(-Scale(aPixelHeight), 0, 0, 0, aBold ? FW_BOLD : FW_NORMAL,
                                   FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                   CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                   DEFAULT_PITCH | FF_DONTCARE, L"Tahoma"));
    };
    FFonts[fkForm] = make(11, false);
    FFonts[fkBrand] = make(21, true);
    FFonts[fkProduct] = make(16, true);
    FFonts[fkWebAddress] = make(13, false);
    FFonts[fkStatus] = make(16, true);
}

void TFacialWindow::Place(int aId, int aLeft, int aTop, int aWidth, int aHeight) {
    ::MoveWindow(Control(aId), Scale(aLeft), Scale(aTop), Scale(aWidth), Scale(aHeight), TRUE);
}

// Places a label at a design position and sizes it to its text. The position is scaled but the
// measured size is not: the font is already scaled, so the size is in real pixels. The label must
// have its font before this is called.
void TFacialWindow::PlaceAutoSized(int aId, int aLeft, int aTop) {
    const HWND control = Control(aId);
    const auto font = std::bit_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0));
    const SIZE size = TextSize(control, font, WindowText(control), 0);
    ::MoveWindow(control, Scale(aLeft), Scale(aTop), size.cx, size.cy, TRUE);
}

// Keeps the width and lets the text decide the height. The width is scaled before measuring,
// because the text wraps in real pixels.
void TFacialWindow::PlaceWrapping(int aId, int aLeft, int aTop, int aWidth) {
    const HWND control = Control(aId);
    const auto font = std::bit_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0));
    const SIZE size = TextSize(control, font, WindowText(control), Scale(aWidth));
    ::MoveWindow(control, Scale(aLeft), Scale(aTop), Scale(aWidth), size.cy, TRUE);
}

// Does the whole layout for one DPI and can be repeated when the DPI changes. The steps build on
// each other: the DPI sets the scale, the scale the fonts, and the fonts the size of the labels.
void TFacialWindow::Layout(UINT aDpi) {
    FDpi = aDpi;
    CreateFonts();
    // CreateFonts has replaced the fonts, so each control must be given its new handle, not just
    // the ones with a font of their own.
    for (int id = idPnlLeft; id <= idLastControl; ++id) {
        TFontKind kind = fkForm;
        switch (id) {
            case idLabel6:
                kind = fkBrand;
                break;
            case idLabel10:
                kind = fkProduct;
                break;
            case idLabel11:
                kind = fkWebAddress;
                break;
            case idLblLog:
                kind = fkStatus;
                break;
            default:
                break;
        }
        ::SendMessageW(Control(id), WM_SETFONT, std::bit_cast<WPARAM>(FFonts[kind].get()), FALSE);
    }

    const SIZE outer = OuterSize({Scale(kClientWidth), Scale(kClientHeight)}, aDpi);
    ::SetWindowPos(FWindow, nullptr, 0, 0, outer.cx, outer.cy,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // The frame drawn may be wider than the one computed (a desktop still starting up): the
    // client area is what must come out at its design size.
    RECT client{};
    ::GetClientRect(FWindow, &client);
    // If the client area came out 4 pixels too narrow, dx is 4 and the window is made 4 wider. A
    // negative difference makes it smaller in the same way.
    const int dx = Scale(kClientWidth) - (client.right - client.left);
    const int dy = Scale(kClientHeight) - (client.bottom - client.top);
    if (dx != 0 || dy != 0) {
        ::SetWindowPos(FWindow, nullptr, 0, 0, outer.cx + dx, outer.cy + dy,
                       SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }

    // The branding, aligned to the left edge.
    Place(idPnlLeft, 0, 0, 137, kClientHeight);
    // Positions are relative to the parent control, so these numbers count from the panel's own
    // corner and not from the window's.
    Place(idImage1, 3, 3, 125, 128);
    PlaceAutoSized(idLabel6, 14, 568);
    PlaceAutoSized(idLabel10, 14, 599);
    PlaceAutoSized(idLabel11, 14, 624);

    // The rest, inside the aligned panels' margins.
    constexpr int left2 = 137 + kMargin;
    // With a margin of 3 and a bevel of 1, left2 is 140, width2 is kClientWidth - 143, inset is 4
    // and inner is kClientWidth - 151.
    constexpr int width2 = kClientWidth - left2 - kMargin;
    constexpr int height2 = kClientHeight - 2 * kMargin;
    constexpr int inset = kBevel + kMargin;
    constexpr int inner = width2 - 2 * inset;
    constexpr int panel1Height = 365;
    // Below the upper panel, with the margins of both panels in between: 4 + 365 + 6 = 375.
    constexpr int logTop = inset + panel1Height + 2 * kMargin;
    // What remains down to the lower bevel and margin: (kClientHeight - 6) - 4 - 375 =
    // kClientHeight - 385. A change to panel1Height is thus taken from the log.
    constexpr int logHeight = height2 - kBevel - kMargin - logTop;
    Place(idPanel2, left2, kMargin, width2, height2);
    Place(idPanel1, inset, inset, inner, panel1Height);
    // The height of 320 leaves a strip at the bottom of the 365 high panel, where the status line
    // sits at 331.
    Place(idPageControl1, kBevel, kBevel, inner - 2 * kBevel, 320);
    // The page fills the tab control's display area.
    RECT page{};
    ::GetClientRect(Control(idPageControl1), &page);
    ::SendMessageW(Control(idPageControl1), TCM_ADJUSTRECT, FALSE, std::bit_cast<LPARAM>(&page));
    ::MoveWindow(Control(idTabStart), page.left, page.top, page.right - page.left,
                 page.bottom - page.top, TRUE);

    Place(idGroupMonitorPresence, 16, 19, 849, 105);
    PlaceWrapping(idLabel8, 16, 23, 734);
    Place(idBtnStartMonitorPresence, 24, 55, 75, 25);
    Place(idBtnStopMonitorPresence, 142, 55, 75, 25);
    Place(idGroupBox1, 16, 130, 849, 143);
    PlaceWrapping(idLabel1, 120, 39, 511);
    Place(idBtnFacialRecognize, 24, 34, 75, 25);
    PlaceWrapping(idLabel2, 120, 92, 550);
    Place(idBtnFacialIdentify, 24, 87, 75, 25);
    // SetStatus places the label with the same two numbers; change them together.
    PlaceAutoSized(idLblLog, 21, 331);

    Place(idPnlLog, inset, logTop, inner, logHeight);
    Place(idMemoLog, inset, inset, inner - 2 * inset, logHeight - 2 * inset);
}

void TFacialWindow::CentreOnMonitor() {
    RECT frame{};
    ::GetWindowRect(FWindow, &frame);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    if (::GetMonitorInfoW(::MonitorFromWindow(FWindow, MONITOR_DEFAULTTOPRIMARY), &monitor) ==
        FALSE) {
        // Without monitor data the window simply stays where it was created.
        return;
    }
    // The work area leaves out the taskbar. Its left and top need not be 0, so they are added in:
    // for an area 1920 wide that starts at 0 and a frame 1000 wide, left is 460.
    const RECT& area = monitor.rcWork;
    const int left = area.left + ((area.right - area.left) - (frame.right - frame.left)) / 2;
    const int top = area.top + ((area.bottom - area.top) - (frame.bottom - frame.top)) / 2;
    ::SetWindowPos(FWindow, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// --- the loop ----------------------------------------------------------------------------------

int TFacialWindow::Run() {
    // FClosed is set by WM_CLOSE and by WM_QUIT. Just the latter brings an exit code; after
    // WM_CLOSE FExitCode keeps the value it had.
    while (!FClosed) {
        // The hour only bounds a single wait. When it runs out with nothing to do, the loop starts
        // the next one.
        platform::ProcessNextMessage(platform::Clock::now() + std::chrono::hours(1));
    }
    return FExitCode;
}

// Takes at most one message from the thread's queue and handles it. The result tells whether there
// was one, which lets ProcessMessages stop at an empty queue.
bool TFacialWindow::DispatchOne() {
    MSG message{};
    if (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) == FALSE) {
        return false;
    }
    if (message.message == WM_QUIT) {
        // PeekMessageW has removed WM_QUIT from the queue, and this may be a wait nested in a
        // button's handler. The flag keeps the request until Run sees it.
        FClosed = true;
        FExitCode = static_cast<int>(message.wParam);
        return true;
    }
    // Tab and the arrow keys move between the controls.
    if (FWindow != nullptr && ::IsDialogMessageW(FWindow, &message) != FALSE) {
        // IsDialogMessageW has already dispatched what it accepts, so dispatching it again would
        // handle the message twice.
        return true;
    }
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
    return true;
}

void TFacialWindow::ProcessEvents(platform::Clock::time_point aDeadline) {
    // Returns after one message, so that the caller can look at its own condition between
    // messages.
    if (DispatchOne()) {
        return;
    }
    const DWORD wait = WaitMillis(aDeadline);
    if (wait == 0) {
        return;
    }
    ::MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    // The wait may have ended by timeout or for a message; if the queue is empty this does
    // nothing.
    DispatchOne();
}

void TFacialWindow::Wake() {
    // One message on its way is enough: it runs every task waiting when it comes. A window
    // message, unlike a thread message, is also dispatched by modal loops.
    if (!FCallPosted.exchange(true)) {
        // If posting fails, the flag is taken back. Otherwise later calls would believe a message
        // was on its way and the tasks would stay waiting.
        if (::PostMessageW(FWindow, kWakeMessage, 0, 0) == FALSE) {
            FCallPosted = false;
        }
    }
}

void TFacialWindow::ProcessMessages() {
    // Queued tasks run first, then the window's messages. Handlers run inside this call, so when
    // it is made from a click's handler another click can be handled before the first has
    // finished.
    platform::ProcessPendingMessages();
    // Bounded, so a stream of messages cannot keep the caller here.
    for (int i = 0; i < 10000 && DispatchOne(); ++i) {
    }
}

// --- the view ----------------------------------------------------------------------------------

HWND TFacialWindow::ButtonWindow(TFacialButton aButton) const noexcept {
    switch (aButton) {
        case TFacialButton::StartMonitorPresence:
            return Control(idBtnStartMonitorPresence);
        case TFacialButton::StopMonitorPresence:
            return Control(idBtnStopMonitorPresence);
        case TFacialButton::FacialRecognize:
            return Control(idBtnFacialRecognize);
        case TFacialButton::FacialIdentify:
            return Control(idBtnFacialIdentify);
    }
    // Reached only for a value outside the enumeration.
    return nullptr;
}

void TFacialWindow::SetButtonEnabled(TFacialButton aButton, bool aEnabled) {
    ::EnableWindow(ButtonWindow(aButton), aEnabled ? TRUE : FALSE);
}

void TFacialWindow::AppendLog(const std::string& aLine) {
    const HWND memo = Control(idMemoLog);
    std::wstring text = LogText(aLine);
    // The length is also the position of the end. Selecting from there to there puts the caret at
    // the end, and replacing that empty selection appends the text. A selection the user had made
    // in the log is lost.
    const int length = ::GetWindowTextLengthW(memo);
    if (length > 0) {
        // The break goes before the new line and not after it, so the first line has none above it
        // and the log does not end in an empty row.
        text.insert(0, L"\r\n");
    }
    ::SendMessageW(memo, EM_SETSEL, static_cast<WPARAM>(length), length);
    ::SendMessageW(memo, EM_REPLACESEL, FALSE, std::bit_cast<LPARAM>(text.c_str()));
    ::SendMessageW(memo, EM_SCROLLCARET, 0, 0);
}

void TFacialWindow::SetStatus(const std::string& aText, TColor aColor) {
    const HWND status = Control(idLblLog);
    // A static control has no text colour of its own: it asks for one through WM_CTLCOLORSTATIC
    // each time it paints, and OnControlColor answers with this value.
    FStatusColor = RGB(aColor.R, aColor.G, aColor.B);
    ::SetWindowTextW(status, platform::win32::Wide(aText).c_str());
    // The label is as wide as its text, so a new text needs a new size. The repaint that follows
    // is needed even for an unchanged text, since the colour may differ.
    PlaceAutoSized(idLblLog, 21, 331);
    ::InvalidateRect(status, nullptr, TRUE);
}

// Returns when the user has closed the box. The box runs a message loop of its own, which
// dispatches the wake message too, so queued tasks go on running meanwhile.
void TFacialWindow::ShowMessage(const std::string& aText) {
    ::MessageBoxW(FWindow, platform::win32::Wide(aText).c_str(), kApplicationTitle,
                  MB_OK | MB_ICONERROR);
}

// --- messages ----------------------------------------------------------------------------------

LRESULT CALLBACK TFacialWindow::WindowProc(HWND aWindow, UINT aMessage, WPARAM aWParam,
                                           LPARAM aLParam) noexcept {
    TFacialWindow* self = nullptr;
    if (aMessage == WM_NCCREATE) {
        const auto* create = std::bit_cast<const CREATESTRUCTW*>(aLParam);
        self = static_cast<TFacialWindow*>(create->lpCreateParams);
        // Set here because further messages arrive before CreateWindowExW returns, and
        // HandleMessage needs the handle for them.
        self->FWindow = aWindow;
        ::SetWindowLongPtrW(aWindow, GWLP_USERDATA, std::bit_cast<LONG_PTR>(self));
    } else {
        self = std::bit_cast<TFacialWindow*>(::GetWindowLongPtrW(aWindow, GWLP_USERDATA));
    }
    // Some messages come before WM_NCCREATE, such as WM_GETMINMAXINFO, when no object is attached
    // yet.
    if (self == nullptr) {
        return ::DefWindowProcW(aWindow, aMessage, aWParam, aLParam);
    }
    if (aMessage == WM_NCDESTROY) {
        ::SetWindowLongPtrW(aWindow, GWLP_USERDATA, 0);
        // This is the last message of the window. Detaching both ways keeps the destructor from
        // destroying the window a second time.
        self->FWindow = nullptr;
        return ::DefWindowProcW(aWindow, aMessage, aWParam, aLParam);
    }
    // No exception may cross the system's frames.
    try {
        return self->HandleMessage(aMessage, aWParam, aLParam);
    } catch (...) {
        // The exception is handed on here and the message counts as handled, so the loop carries
        // on.
        platform::HandleException(std::current_exception());
        return 0;
    }
}

LRESULT TFacialWindow::HandleMessage(UINT aMessage, WPARAM aWParam, LPARAM aLParam) {
    switch (aMessage) {
        case WM_COMMAND:
            OnCommand(LOWORD(aWParam), HIWORD(aWParam));
            return 0;
        case WM_CTLCOLORSTATIC:
        case WM_CTLCOLORBTN:
            return OnControlColor(std::bit_cast<HDC>(aWParam), std::bit_cast<HWND>(aLParam));
        case WM_DRAWITEM: {
            const auto* item = std::bit_cast<const DRAWITEMSTRUCT*>(aLParam);
            if (item->CtlID == static_cast<UINT>(idImage1)) {
                DrawBranding(*item);
                return TRUE;
            }
            break;
        }
        case WM_DPICHANGED: {
            const auto* suggested = std::bit_cast<const RECT*>(aLParam);
            // The low word holds the new DPI. Layout works out the size from the design, so the
            // suggested rectangle is used for its position alone.
            Layout(LOWORD(aWParam));
            ::SetWindowPos(FWindow, nullptr, suggested->left, suggested->top, 0, 0,
                           SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            ::InvalidateRect(FWindow, nullptr, TRUE);
            return 0;
        }
        case WM_CLOSE:
            // The window goes once the loop that runs it sees this; a wait in a button's
            // handler ends first.
            ::ShowWindow(FWindow, SW_HIDE);
            // WM_CLOSE is not passed on, because the default handling would destroy the window at
            // once, while a handler further up the stack may still use it. The destructor does
            // that later.
            FClosed = true;
            return 0;
        case kWakeMessage:
            // Cleared before the tasks run, so a task queued meanwhile posts a message of its own.
            // Cleared afterwards, one queued just after the last look at the queue would be left
            // without a message.
            FCallPosted = false;
            platform::ProcessPendingMessages();
            return 0;
        default:
            break;
    }
    return ::DefWindowProcW(FWindow, aMessage, aWParam, aLParam);
}

void TFacialWindow::OnCommand(int aId, int aNotification) {
    // Drops other notifications, such as those of the log, and clicks that come before the form
    // exists. BN_CLICKED is 0, which is also the code in the WM_COMMAND that Enter or Esc
    // produces, so the id has to decide below.
    if (aNotification != BN_CLICKED || !FForm) {
        return;
    }
    switch (aId) {
        case idBtnStartMonitorPresence:
            FForm->ButtonClick(TFacialButton::StartMonitorPresence);
            break;
        case idBtnStopMonitorPresence:
            FForm->ButtonClick(TFacialButton::StopMonitorPresence);
            break;
        case idBtnFacialRecognize:
            FForm->ButtonClick(TFacialButton::FacialRecognize);
            break;
        case idBtnFacialIdentify:
            FForm->ButtonClick(TFacialButton::FacialIdentify);
            break;
        default:
            break;
    }
}

LRESULT TFacialWindow::OnControlColor(HDC aDC, HWND aControl) {
    COLORREF text = ::GetSysColor(COLOR_BTNTEXT);
    if (aControl == Control(idLblLog)) {
        text = FStatusColor;
    } else if (aControl == Control(idLabel11)) {
        text = RGB(0, 0, 255);
    }
    ::SetTextColor(aDC, text);
    ::SetBkColor(aDC, ::GetSysColor(COLOR_BTNFACE));
    // The brush fills the control and the background colour fills the cells behind the letters;
    // both must be the same or the text would stand in a box. The system owns this brush, so
    // returning it at each paint leaks nothing.
    return std::bit_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
}

// The window's own branding picture, drawn to fill its box: a face in a scanning frame.
void TFacialWindow::DrawBranding(const DRAWITEMSTRUCT& aItem) const {
    const HDC dc = aItem.hDC;
    const RECT box = aItem.rcItem;
    const double w = box.right - box.left;
    const double h = box.bottom - box.top;
    // The picture is described in fractions of its box, so it scales with the DPI. In a box 125
    // wide, 0.31 lies 39 pixels from the left edge.
    const auto x = [&](double aFraction) {
        return box.left + static_cast<int>(std::lround(w * aFraction));
    };
    const auto y = [&](double aFraction) {
        return box.top + static_cast<int>(std::lround(h * aFraction));
    };
    const auto px = [&](double aFraction) {
        // At least 1, so that a line does not vanish in a tiny box. At a width of 125, 0.035 gives
        // a pen 4 pixels wide.
        return std::max(1, static_cast<int>(std::lround(w * aFraction)));
    };

    ::FillRect(dc, &box, ::GetSysColorBrush(COLOR_BTNFACE));
    // The background: a rounded box shading from deep blue to teal.
    const HRGN round =
        ::CreateRoundRectRgn(box.left + 1, box.top + 1, box.right, box.bottom, px(0.24), px(0.24));
    ::SelectClipRgn(dc, round);
    // The stock DC brush takes its colour from the device context, so each row can change it
    // without creating and deleting a brush.
    const auto brush = static_cast<HBRUSH>(::GetStockObject(DC_BRUSH));
    for (LONG row = box.top; row < box.bottom; ++row) {
        // Runs from 0 in the first row to 1 in the last: with 128 rows, row 127 gives 127 / 127.
        // The lower bound of 1.0 avoids a division by zero in a box one row high.
        const double t = (row - box.top) / std::max(1.0, h - 1);
        const auto mix = [t](int aFrom, int aTo) {
            return static_cast<BYTE>(std::lround(aFrom + (aTo - aFrom) * t));
        };
        ::SetDCBrushColor(dc, RGB(mix(0x0B, 0x16), mix(0x3D, 0x9C), mix(0x91, 0xA6)));
        const RECT line{box.left, row, box.right, row + 1};
        ::FillRect(dc, &line, brush);
    }
    ::SelectClipRgn(dc, nullptr);
    ::DeleteObject(round);

    const auto pen = [](COLORREF aColor, int aWidth) {
        LOGBRUSH solid{BS_SOLID, aColor, 0};
        // A geometric pen is used because the round ends and joins apply to that kind.
        return ::ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_ROUND | PS_JOIN_ROUND,
                              static_cast<DWORD>(aWidth), &solid, 0, nullptr);
    };
    // Remembers the pen and brush the context came with. Restoring them later also takes this
    // function's pens out of the context.
    const int saved = ::SaveDC(dc);
    ::SelectObject(dc, ::GetStockObject(NULL_BRUSH));

    // The scanning frame: four corner brackets.
    const HPEN bracket = pen(RGB(0x9F, 0xF6, 0xFF), px(0.035));
    ::SelectObject(dc, bracket);
    const double inset = 0.14;
    const double arm = 0.16;
    for (const double cx : {inset, 1.0 - inset}) {
        for (const double cy : {inset, 1.0 - inset}) {
            // Each arm points from its corner towards the middle, so the sign depends on the side
            // the corner is on.
            const double dx = cx < 0.5 ? arm : -arm;
            // The factor w / h makes both arms equally long in pixels. In a box of 125 by 128 the
            // horizontal arm is 0.16 * 125 = 20, and the vertical one 0.16 * 125 / 128 * 128 = 20.
            const double dy = cy < 0.5 ? arm * w / h : -arm * w / h;
            ::MoveToEx(dc, x(cx + dx), y(cy), nullptr);
            ::LineTo(dc, x(cx), y(cy));
            ::LineTo(dc, x(cx), y(cy + dy));
        }
    }

    // The face, its eyes and its smile.
    const HPEN outline = pen(RGB(0xFF, 0xFF, 0xFF), px(0.03));
    ::SelectObject(dc, outline);
    ::Ellipse(dc, x(0.31), y(0.25), x(0.69), y(0.73));
    ::SelectObject(dc, ::GetStockObject(WHITE_BRUSH));
    // The features are placed within the face's own box, which starts at 0.31 and is 0.38 wide.
    // The eyes come out at about 0.432 and 0.568, equally far from the middle.
    for (const double ex : {0.31 + 0.38 * 0.32, 0.31 + 0.38 * 0.68}) {
        const double ey = 0.25 + 0.48 * 0.4;
        const double r = 0.025;
        ::Ellipse(dc, x(ex - r), y(ey - r * w / h), x(ex + r), y(ey + r * w / h));
    }
    ::SelectObject(dc, ::GetStockObject(NULL_BRUSH));
    // The outer points are the ends of the curve and the inner two only pull it down. From ends at
    // about 0.576 it dips to about 0.609 and does not reach the inner points at 0.620.
    const POINT mouth[] = {
        {x(0.31 + 0.38 * 0.3), y(0.25 + 0.48 * 0.68)},
        {x(0.31 + 0.38 * 0.4), y(0.25 + 0.48 * 0.77)},
        {x(0.31 + 0.38 * 0.6), y(0.25 + 0.48 * 0.77)},
        {x(0.31 + 0.38 * 0.7), y(0.25 + 0.48 * 0.68)},
    };
    ::PolyBezier(dc, mouth, 4);

    // The scan line across the face.
    const HPEN scan = pen(RGB(0x5C, 0xFF, 0x9D), px(0.02));
    ::SelectObject(dc, scan);
    ::MoveToEx(dc, x(inset + 0.04), y(0.55), nullptr);
    ::LineTo(dc, x(1.0 - inset - 0.04), y(0.55));

    ::RestoreDC(dc, saved);
    // This has to follow RestoreDC, since a pen still selected into a device context must not be
    // deleted.
    for (const HPEN used : {bracket, outline, scan}) {
        ::DeleteObject(used);
    }
}

}  // namespace facial::win32
