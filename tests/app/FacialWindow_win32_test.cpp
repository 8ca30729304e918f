// The Win32 window of zevFacial, hidden: its controls at their places, its texts and fonts,
// real button clicks, the error box, the red status, and its loop as the UI thread's pump
// (tasks from other threads reach the log, even while a modal box runs).
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zevBiometrics/common/zevBiometrics_Version.h>
#include <zevBiometrics/platform/application.h>
#include <zevBiometrics/platform/message_queue.h>
#include <zevBiometrics/platform/win32/wide.h>
#include <zevBiometrics/winbio/zevBiometrics_WinBio.h>
#include "FacialWindow.h"

namespace {

using namespace facial::win32;
using zev::platform::win32::Narrow;
using zev::platform::win32::Wide;
namespace platform = zev::platform;

// The reported length leaves out the terminator, so the buffer gets one character more, and the
// second resize cuts the string to what was really copied. For "Stop" the length is 4, the buffer
// 5 and the result 4; for an empty window they are 0, 1 and 0.
std::string Text(HWND aWindow) {
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(aWindow)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        ::GetWindowTextW(aWindow, text.data(), static_cast<int>(text.size()))));
    return Narrow(text);
}

std::string ClassOf(HWND aWindow) {
    // Zeroed, so a call that fails leaves an empty name that matches none of the expected classes.
    wchar_t name[64] = {};
    ::GetClassNameW(aWindow, name, 64);
    return Narrow(name);
}

// aWindow's rectangle in its parent's client coordinates.
RECT InParent(HWND aWindow) {
    // The rectangle comes in screen coordinates. Mapping it as two points, its top left and bottom
    // right corners, moves it into the parent's client area with its size unchanged.
    RECT box{};
    ::GetWindowRect(aWindow, &box);
    ::MapWindowPoints(HWND_DESKTOP, ::GetParent(aWindow), reinterpret_cast<POINT*>(&box), 2);
    return box;
}

// Enumeration callbacks (with the system's calling convention, which a lambda lacks on x86).
BOOL CALLBACK FindBox(HWND aWindow, LPARAM aBox) {
    // "#32770" is the system's window class for dialogs, message boxes included. A box that is not
    // visible yet is passed over and found on a later tick.
    if (ClassOf(aWindow) == "#32770" && ::IsWindowVisible(aWindow)) {
        *reinterpret_cast<HWND*>(aBox) = aWindow;
        // Stops the enumeration at the first match. When there is none, the caller's handle keeps
        // the null it was given.
        return FALSE;
    }
    return TRUE;
}

// Collects the texts of a box for BoxText. The class check leaves out the OK button, and the empty
// check leaves out a static without text, such as the one that holds an icon.
BOOL CALLBACK AddStaticText(HWND aChild, LPARAM aText) {
    const std::string childText = Text(aChild);
    if (ClassOf(aChild) == "Static" && !childText.empty()) {
        *reinterpret_cast<std::string*>(aText) += "\n" + childText;
    }
    return TRUE;
}

// Tries to make a one-pixel popup without showing it. Failure means there is no display, and the
// fixture then skips its tests instead of failing them.
bool HasWindowsToShow() {
    const HWND probe = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                         ::GetModuleHandleW(nullptr), nullptr);
    if (probe == nullptr) {
        return false;
    }
    ::DestroyWindow(probe);
    return true;
}

// Every control at its design place and size for the window's resolution.
void ExpectDesignLayout(const TFacialWindow& aWindow) {
    // MulDiv rounds to the nearest whole number and does not cut off. At 144 dpi with a design of
    // 96, a width of 75 is 112.5 and becomes 113, so the window must round in the same way to
    // match.
    const auto scale = [&aWindow](int aDesign) {
        return ::MulDiv(aDesign, static_cast<int>(aWindow.Dpi()), kDesignDpi);
    };
    // Design pixels in the parent's client area; a size of 0 is the text's own.
    static const struct {
        // The control's id, which is also how a row names its parent. Because positions are
        // relative to that parent, a control moved to another one needs new coordinates as well.
        int Id;
        int Parent;  // 0: the window
        const char* Class;
        int Left, Top, Width, Height;
    } controls[] = {
        {idPnlLeft, 0, "zevFacialPanel", 0, 0, 137, 683},
        {idImage1, idPnlLeft, "Static", 3, 3, 125, 128},
        {idLabel6, idPnlLeft, "Static", 14, 568, 0, 0},
        {idLabel10, idPnlLeft, "Static", 14, 599, 0, 0},
        {idLabel11, idPnlLeft, "Static", 14, 624, 0, 0},
        {idPanel2, 0, "zevFacialPanel", 140, 3, 913, 677},
        {idPanel1, idPanel2, "zevFacialPanel", 4, 4, 905, 365},
        {idPageControl1, idPanel1, "SysTabControl32", 1, 1, 903, 320},
        {idGroupMonitorPresence, idTabStart, "Button", 16, 19, 849, 105},
        {idLabel8, idGroupMonitorPresence, "Static", 16, 23, 734, 0},
        {idBtnStartMonitorPresence, idGroupMonitorPresence, "Button", 24, 55, 75, 25},
        {idBtnStopMonitorPresence, idGroupMonitorPresence, "Button", 142, 55, 75, 25},
        {idGroupBox1, idTabStart, "Button", 16, 130, 849, 143},
        {idLabel1, idGroupBox1, "Static", 120, 39, 511, 0},
        {idBtnFacialRecognize, idGroupBox1, "Button", 24, 34, 75, 25},
        {idLabel2, idGroupBox1, "Static", 120, 92, 550, 0},
        {idBtnFacialIdentify, idGroupBox1, "Button", 24, 87, 75, 25},
        {idLblLog, idPanel1, "Static", 21, 331, 0, 0},
        {idPnlLog, idPanel2, "zevFacialPanel", 4, 375, 905, 298},
        {idMemoLog, idPnlLog, "Edit", 4, 4, 897, 290},
    };
    for (const auto& c : controls) {
        SCOPED_TRACE("control " + std::to_string(c.Id));
        const HWND control = aWindow.Control(c.Id);
        // A fatal failure leaves this helper only, not the test that called it. The remaining rows
        // go unchecked, but the caller carries on after the call.
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(::GetDlgCtrlID(control), c.Id);
        EXPECT_EQ(::GetParent(control),
                  c.Parent == 0 ? aWindow.Handle() : aWindow.Control(c.Parent));
        EXPECT_EQ(ClassOf(control), c.Class);
        // The style bit is read because IsWindowVisible also asks about the ancestors, and the
        // main window is not shown in these tests.
        EXPECT_NE(::GetWindowLongPtrW(control, GWL_STYLE) & WS_VISIBLE, 0);
        const RECT box = InParent(control);
        // Left, top, width and height are scaled separately, not the far edges. For idImage1 at
        // 144 dpi the left 3 becomes 5 and the width 125 becomes 188; scaling the right edge 128
        // to 192 and subtracting would give 187.
        EXPECT_EQ(box.left, scale(c.Left));
        EXPECT_EQ(box.top, scale(c.Top));
        if (c.Width != 0) {
            EXPECT_EQ(box.right - box.left, scale(c.Width));
        } else {
            EXPECT_GT(box.right - box.left, 0);
        }
        if (c.Height != 0) {
            EXPECT_EQ(box.bottom - box.top, scale(c.Height));
        } else {
            EXPECT_GT(box.bottom - box.top, 0);
        }
    }
}

// Runs the window without a biometric service: the library's name leads nowhere, so a button that
// needs it ends in the error box. A timer on the test's own thread records and closes these modal
// boxes, which lets a click that opens one return to the test.
class FacialWin32WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping leaves SetUp, but TearDown still runs. It then finds the watcher 0 and the
        // window null, and both are handled.
        if (!HasWindowsToShow()) {
            // Wine without an X display (run the tests under xvfb-run there).
            GTEST_SKIP() << "no display to make windows on";
        }
        // A library that is not there: every button that needs the service fails to load it.
        wchar_t folder[MAX_PATH] = {};
        ::GetTempPathW(MAX_PATH, folder);
        // GetTempPathW returns a path that ends in a backslash, so the folder name can follow
        // directly. The process id keeps test programs that run at the same time apart, and
        // nothing here creates the folder.
        missingLibrary = Narrow(folder) + "zev-facial-win32-test-" +
                         std::to_string(::GetCurrentProcessId()) + "\\winbio.dll";
        zev::GetWinBioDLL()->SetDLLName(missingLibrary);

        window = std::make_unique<TFacialWindow>(::GetModuleHandleW(nullptr));
        // A timer callback gets no pointer of the caller's, so the fixture is reached through this
        // static. It is set before the timer starts, so that the first tick finds it.
        current = this;
        // Without a window the system chooses the timer's id and ignores the one passed, so the
        // returned value must be kept for KillTimer. A tick arrives through whichever message loop
        // runs on this thread, every 20 milliseconds at best.
        watcher = ::SetTimer(nullptr, 0, 20, &WatchBoxes);
        ASSERT_NE(watcher, 0u);
    }

    // The timer is stopped first and current cleared next, so a tick that is still in the queue
    // finds no fixture and returns. After that the window can go.
    void TearDown() override {
        if (watcher != 0) {
            ::KillTimer(nullptr, watcher);
        }
        current = nullptr;
        window.reset();
    }

    [[nodiscard]] int Scale(int aDesign) const {
        return ::MulDiv(aDesign, static_cast<int>(window->Dpi()), kDesignDpi);
    }

    [[nodiscard]] HWND Control(int aId) const { return window->Control(aId); }

    // SendMessage returns after the button's handler has run, with a message box it opened already
    // recorded and closed by the watcher. Tests can therefore check the outcome on the next line.
    void Click(int aId) const { ::SendMessageW(Control(aId), BM_CLICK, 0, 0); }

    [[nodiscard]] bool Enabled(int aId) const { return ::IsWindowEnabled(Control(aId)) != FALSE; }

    // An edit control breaks its lines with a carriage return and a line feed, so expected logs of
    // more than one line are written with both.
    [[nodiscard]] std::string Log() const { return Text(Control(idMemoLog)); }

    // Runs the UI thread's waits until aDone or the deadline.
    bool PumpUntil(const std::function<bool()>& aDone,
                   std::chrono::milliseconds aLimit = std::chrono::seconds(10)) const {
        // One deadline for the whole call, so a stream of messages cannot extend it. The condition
        // is tested before the clock: if the last wait brought it about, the result is true even
        // when the time is up.
        const auto deadline = platform::Clock::now() + aLimit;
        while (!aDone()) {
            if (platform::Clock::now() >= deadline) {
                return false;
            }
            platform::ProcessNextMessage(deadline);
        }
        return true;
    }

    // Watches for the application's error box on this thread's timer, which the box's own
    // loop dispatches: each box's texts are recorded, then OnBox runs on each tick until it
    // returns true, and the box is closed. A box that stays too long is closed too.
    static void CALLBACK WatchBoxes(HWND /*aWindow*/, UINT /*aMessage*/, UINT_PTR /*aId*/,
                                    DWORD /*aTime*/) {
        // Null before SetUp has finished with it and after TearDown has cleared it; a late tick
        // then does nothing.
        FacialWin32WindowTest* self = current;
        if (self == nullptr) {
            return;
        }
        HWND box = nullptr;
        ::EnumThreadWindows(::GetCurrentThreadId(), &FindBox, reinterpret_cast<LPARAM>(&box));
        if (box == nullptr) {
            return;
        }
        // The box is seen again on later ticks while it stays up. Comparing handles records its
        // texts once and starts its time limit once.
        if (box != self->currentBox) {
            self->currentBox = box;
            self->boxes.push_back(BoxText(box));
            self->boxDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        }
        // The limit counts from the first tick that saw this box. The flag below stays set once it
        // is raised, so a test can check after the box has gone whether it had to be forced shut.
        const bool tooLong = std::chrono::steady_clock::now() >= self->boxDeadline;
        self->watchdogFired = self->watchdogFired || tooLong;
        // Without an onBox the box is closed on the tick that finds it. IDOK is the command its OK
        // button would give; it is posted and not sent, so the box's own loop handles it after
        // this callback has returned.
        if (!self->onBox || self->onBox() || tooLong) {
            ::PostMessageW(box, WM_COMMAND, IDOK, 0);
        }
    }

    // The box's caption and its texts, one line each.
    static std::string BoxText(HWND aBox) {
        // The caption comes first and AddStaticText puts a line break before each text, so a box
        // captioned zevFacial that says "Wait." gives "zevFacial\nWait.".
        std::string text = Text(aBox);
        ::EnumChildWindows(aBox, &AddStaticText, reinterpret_cast<LPARAM>(&text));
        return text;
    }

    std::string missingLibrary;
    std::unique_ptr<TFacialWindow> window;
    std::vector<std::string> boxes;
    // Shared by the whole class, so it works for one running test at a time, which is how
    // googletest runs them within a process.
    static inline FacialWin32WindowTest* current = nullptr;
    UINT_PTR watcher = 0;
    HWND currentBox = nullptr;
    std::chrono::steady_clock::time_point boxDeadline;
    // Called on each tick while a box is up, on the UI thread and inside the box's loop. Returning
    // false keeps the box open for another tick.
    std::function<bool()> onBox;
    bool watchdogFired = false;
};

// --- the layout ----------------------------------------------------------------------------------

TEST_F(FacialWin32WindowTest, IsAFixedCentredWindowWithoutAMaximizeBox) {
    const HWND main = window->Handle();
    EXPECT_EQ(Text(main), "Facial Demo Application - zevBiometrics");
    const auto style = static_cast<DWORD>(::GetWindowLongPtrW(main, GWL_STYLE));
    EXPECT_NE(style & WS_SYSMENU, 0u);
    EXPECT_NE(style & WS_MINIMIZEBOX, 0u);
    EXPECT_EQ(style & WS_MAXIMIZEBOX, 0u);
    // The sizing border is what would let the user drag the window to another size.
    EXPECT_EQ(style & WS_THICKFRAME, 0u);
    EXPECT_EQ(::GetWindow(main, GW_OWNER), nullptr) << "owns the taskbar button";

    RECT frame{};
    ::GetWindowRect(main, &frame);
    MONITORINFO monitor{};
    // GetMonitorInfoW requires the size to be filled in beforehand and fails without it.
    monitor.cbSize = sizeof(monitor);
    ASSERT_TRUE(::GetMonitorInfoW(::MonitorFromWindow(main, MONITOR_DEFAULTTOPRIMARY), &monitor));
    // The work area leaves out the taskbar, so the window is centred in what is free and not on
    // the full screen.
    const RECT& area = monitor.rcWork;

    // A screen smaller than the design (Wine's first guess is 1024 x 768) clamps the window.
    RECT client{};
    ::GetClientRect(main, &client);
    // The 64 spare pixels stand for the caption and the borders, which come on top of the client
    // area. With less room the exact size cannot be required, only that the window is no larger
    // than the design.
    if (area.right - area.left > Scale(kClientWidth) + 64 &&
        area.bottom - area.top > Scale(kClientHeight) + 64) {
        EXPECT_EQ(client.right, Scale(kClientWidth));
        EXPECT_EQ(client.bottom, Scale(kClientHeight));
    } else {
        EXPECT_LE(client.right, Scale(kClientWidth));
        EXPECT_LE(client.bottom, Scale(kClientHeight));
    }
    // Left plus right is twice the centre, which avoids halves. When the free space is odd, one
    // side gets a pixel more: a frame of 1062 in an area of 1921 leaves 859, so it runs from 429
    // to 1491, and 1920 against 1921 is within the tolerance.
    EXPECT_NEAR(frame.left + frame.right, area.left + area.right, 1);
    EXPECT_NEAR(frame.top + frame.bottom, area.top + area.bottom, 1);
}

TEST_F(FacialWin32WindowTest, EveryControlIsAtItsDesignPlaceAndSize) {
    ExpectDesignLayout(*window);

    // The tab page fills the tab control's display area, below its one-pixel tab.
    const HWND page = Control(idTabStart);
    EXPECT_EQ(::GetParent(page), Control(idPageControl1));
    // TCM_ADJUSTRECT with FALSE turns the control's full rectangle into the area left for a page.
    // The expected place is thus asked of the control itself and holds for whatever theme and font
    // it has.
    RECT area{};
    ::GetClientRect(Control(idPageControl1), &area);
    ::SendMessageW(Control(idPageControl1), TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
    const RECT pageBox = InParent(page);
    EXPECT_EQ(pageBox.left, area.left);
    EXPECT_EQ(pageBox.top, area.top);
    EXPECT_EQ(pageBox.right, area.right);
    EXPECT_EQ(pageBox.bottom, area.bottom);
    RECT tab{};
    ASSERT_TRUE(::SendMessageW(Control(idPageControl1), TCM_GETITEMRECT, 0,
                               reinterpret_cast<LPARAM>(&tab)));
    EXPECT_LE(tab.right - tab.left, 8) << "the tab shrinks to (about) a pixel";

    // Two rows of wrapped text where the design wraps.
    EXPECT_GT(InParent(Control(idLabel8)).bottom - InParent(Control(idLabel8)).top,
              InParent(Control(idLblLog)).bottom - InParent(Control(idLblLog)).top);
    const auto memoStyle = static_cast<DWORD>(::GetWindowLongPtrW(Control(idMemoLog), GWL_STYLE));
    EXPECT_NE(memoStyle & ES_MULTILINE, 0u);
    EXPECT_NE(memoStyle & WS_VSCROLL, 0u);
    for (const int group : {idGroupMonitorPresence, idGroupBox1}) {
        const auto style = static_cast<DWORD>(::GetWindowLongPtrW(Control(group), GWL_STYLE));
        // The kind of a button is a number in the low bits of its style, not a flag of its own, so
        // it is masked out and compared as a whole. A group box is a window of the Button class,
        // which the class check cannot tell from a push button.
        EXPECT_EQ(style & BS_TYPEMASK, static_cast<DWORD>(BS_GROUPBOX));
    }
}

TEST_F(FacialWin32WindowTest, OnAMonitorOfAnotherResolutionEverythingScales) {
    // The message carries the new resolution in both words of wParam and a proposed rectangle in
    // lParam. Passing the current rectangle leaves the frame where it is, so what changes is the
    // scaling of the contents.
    RECT suggested{};
    ::GetWindowRect(window->Handle(), &suggested);
    ::SendMessageW(window->Handle(), WM_DPICHANGED, MAKEWPARAM(144, 144),
                   reinterpret_cast<LPARAM>(&suggested));
    // Has to hold before the layout is checked: ExpectDesignLayout takes its scale from the
    // window's Dpi and would pass just as well at the old resolution.
    ASSERT_EQ(window->Dpi(), 144u);
    ExpectDesignLayout(*window);
    LOGFONTW face{};
    const auto font = reinterpret_cast<HFONT>(::SendMessageW(Control(idLblLog), WM_GETFONT, 0, 0));
    ASSERT_EQ(::GetObjectW(font, sizeof(face), &face), static_cast<int>(sizeof(face)));
    // A negative height means the height of the characters without the internal leading. The
    // design's 16 pixels become 16 * 144 / 96 = 24.
    EXPECT_EQ(face.lfHeight, -24);
}

TEST_F(FacialWin32WindowTest, CaptionsTextsAndFontsAreTheDesigns) {
    const struct {
        int Id;
        const char* Text;
    } texts[] = {
        {idLabel6, zev::kFacialBrandName},
        {idLabel10, zev::kFacialProductName},
        {idLabel11, zev::kFacialWebAddress},
        {idGroupMonitorPresence, "Monitor Presence"},
        {idLabel8, zev::kFacialMonitorPresenceText},
        {idBtnStartMonitorPresence, "Start"},
        {idBtnStopMonitorPresence, "Stop"},
        {idGroupBox1, "Facial Recognition"},
        {idLabel1, zev::kFacialRecognizeText},
        {idBtnFacialRecognize, "Recognize"},
        {idLabel2, zev::kFacialIdentifyText},
        {idBtnFacialIdentify, "Identify"},
        {idLblLog, "Select an option"},
        {idMemoLog, ""},
    };
    // The right side is a plain C string, but Text returns a std::string, so the characters are
    // compared and not the pointers. The empty row for the log shows that nothing is written
    // before the first action.
    for (const auto& t : texts) {
        EXPECT_EQ(Text(Control(t.Id)), t.Text) << "control " << t.Id;
    }
    wchar_t tabText[64] = {};
    TCITEMW tab{};
    tab.mask = TCIF_TEXT;
    // The control copies the caption into the caller's buffer, so both the buffer and its size
    // must be given. The expected caption has 34 characters and fits in 64 with its terminator.
    tab.pszText = tabText;
    tab.cchTextMax = 64;
    ASSERT_EQ(::SendMessageW(Control(idPageControl1), TCM_GETITEMCOUNT, 0, 0), 1);
    ASSERT_TRUE(
        ::SendMessageW(Control(idPageControl1), TCM_GETITEMW, 0, reinterpret_cast<LPARAM>(&tab)));
    EXPECT_EQ(Narrow(tabText), "Windows Biometric Framework Facial");
    // With a single tab, index 0 is the sole valid selection; -1 would mean that no page is
    // selected.
    EXPECT_EQ(::SendMessageW(Control(idPageControl1), TCM_GETCURSEL, 0, 0), 0);

    // Tahoma everywhere: 11-pixel characters, bigger and bold in the branding and the status.
    const struct {
        int Id;
        int Height;
        bool Bold;
    } fonts[] = {
        {idLabel6, 21, true},     {idLabel10, 16, true},  {idLabel11, 13, false},
        {idLblLog, 16, true},     {idLabel8, 11, false},  {idBtnStartMonitorPresence, 11, false},
        {idGroupBox1, 11, false}, {idMemoLog, 11, false},
    };
    for (const auto& f : fonts) {
        SCOPED_TRACE("control " + std::to_string(f.Id));
        const auto font = reinterpret_cast<HFONT>(::SendMessageW(Control(f.Id), WM_GETFONT, 0, 0));
        // A control answers null when no font was set and it draws with the system font. The
        // window therefore has to give a font to the controls listed here.
        ASSERT_NE(font, nullptr);
        LOGFONTW face{};
        ASSERT_EQ(::GetObjectW(font, sizeof(face), &face), static_cast<int>(sizeof(face)));
        EXPECT_EQ(Narrow(face.lfFaceName), "Tahoma");
        EXPECT_EQ(face.lfHeight, -Scale(f.Height));
        // Weights form a scale with bold at 700, so a heavier face also counts as bold.
        EXPECT_EQ(face.lfWeight >= FW_BOLD, f.Bold);
    }
}

// --- clicks, the error box and the status -------------------------------------------------------

TEST_F(FacialWin32WindowTest, StartAndStopSwapTheButtonsAndAFailureToLoadIsShownInTheErrorBox) {
    EXPECT_TRUE(Enabled(idBtnStartMonitorPresence));
    EXPECT_FALSE(Enabled(idBtnStopMonitorPresence));
    EXPECT_TRUE(Enabled(idBtnFacialRecognize));
    EXPECT_TRUE(Enabled(idBtnFacialIdentify));

    Click(idBtnStartMonitorPresence);
    EXPECT_FALSE(watchdogFired);
    // Fatal, because the next line reads the first entry.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "zevFacial\nError loading DLL - \"" + missingLibrary + "\"");
    // The swap stays although the library could not be loaded, so Stop is the way back to a Start
    // that can be clicked.
    EXPECT_FALSE(Enabled(idBtnStartMonitorPresence));
    EXPECT_TRUE(Enabled(idBtnStopMonitorPresence));
    EXPECT_EQ(Log(), "") << "nothing from the component";

    Click(idBtnStopMonitorPresence);
    EXPECT_TRUE(Enabled(idBtnStartMonitorPresence));
    EXPECT_FALSE(Enabled(idBtnStopMonitorPresence));
    // Still the one box from Start: stopping a monitor that did not start brings up no error of
    // its own.
    EXPECT_EQ(boxes.size(), 1u);

    Click(idBtnFacialIdentify);
    ASSERT_EQ(boxes.size(), 2u);
    // The failed load is not remembered as done. Identify tries again and reports the same path.
    EXPECT_EQ(boxes[1], boxes[0]);
    EXPECT_EQ(Log(), "") << "Identify ends before it writes";
}

TEST_F(FacialWin32WindowTest, TheSilentAbortShowsNothingAndAnyOtherExceptionItsMessage) {
    // The handler is called directly with an exception made on the spot. Had it opened a box, the
    // watcher would have recorded it before the call returned, so an empty list is proof enough.
    platform::HandleException(std::make_exception_ptr(zev::EAbort()));
    EXPECT_TRUE(boxes.empty());
    platform::HandleException(std::make_exception_ptr(zev::Exception("It went wrong.")));
    EXPECT_EQ(boxes, std::vector<std::string>{"zevFacial\nIt went wrong."});
}

TEST_F(FacialWin32WindowTest, AnErrorTurnsTheStatusRedAndIsLogged) {
    // The colour the window gives a label when the label asks, as it does to paint.
    const auto textColor = [this](int aId) {
        const HWND label = Control(aId);
        const HDC dc = ::GetDC(label);
        ::SendMessageW(::GetParent(label), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                       reinterpret_cast<LPARAM>(label));
        // The parent answers the message by setting the colour on the device context it was
        // handed. It must be read before the release, as a context from GetDC does not keep its
        // settings afterwards.
        const COLORREF color = ::GetTextColor(dc);
        ::ReleaseDC(label, dc);
        return color;
    };
    const auto statusColor = [&] { return textColor(idLblLog); };
    EXPECT_EQ(textColor(idLabel11), RGB(0, 0, 255)) << "the web address";
    EXPECT_NE(statusColor(), RGB(255, 0, 0));
    // The right edge with the short first text, kept to show below that the label grows with a
    // longer one.
    const LONG before = InParent(Control(idLblLog)).right;

    // Called as the component would call it, but without a service or a sender, so this test needs
    // no session.
    window->Form().FacialError(nullptr, "A presence monitor is already active on that session.",
                               -2146860982);
    EXPECT_EQ(Text(Control(idLblLog)), "A presence monitor is already active on that session.");
    EXPECT_EQ(statusColor(), RGB(255, 0, 0));
    EXPECT_GT(InParent(Control(idLblLog)).right, before) << "the label fits its new text";
    EXPECT_EQ(Log(), "Error: A presence monitor is already active on that session. [-2146860982]");

    // An ordinary line that follows the error is added below it and does not turn the status back.
    // The break stands between the two entries, with none after the last.
    window->Form().DoLog("next");
    EXPECT_EQ(Log(),
              "Error: A presence monitor is already active on that session. [-2146860982]\r\n"
              "next");
    EXPECT_EQ(statusColor(), RGB(255, 0, 0));
}

// --- the loop ------------------------------------------------------------------------------------

TEST_F(FacialWin32WindowTest, LinesFromAnotherThreadReachTheLogInOrder) {
    // DoLog is called off the UI thread here, so the lines must be handed over through the queue
    // and not written to the control directly.
    std::thread writer([this] {
        for (int i = 1; i <= 3; ++i) {
            window->Form().DoLog("line " + std::to_string(i));
        }
    });
    // This thread handles no messages while it joins. DoLog must therefore return without waiting
    // for the UI thread, or the two would block each other.
    writer.join();
    EXPECT_EQ(Log(), "") << "not before the UI thread takes them";
    // The wait ends as soon as the log has some text. The check after it passes only if the three
    // lines are taken in the same turn of the loop, not one per turn.
    ASSERT_TRUE(PumpUntil([this] { return !Log().empty(); }));
    EXPECT_EQ(Log(), "line 1\r\nline 2\r\nline 3");
}

TEST_F(FacialWin32WindowTest, LinesFromAnotherThreadAppearWhileTheErrorBoxIsUp) {
    std::thread writer;
    // Half the watcher's limit of 20 seconds. If the line does not come, onBox gives up first and
    // the log check reports it, with the watchdog still quiet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    onBox = [&] {
        // A thread that has not been started is not joinable, so the first tick starts it and
        // later ticks only look at the log.
        if (!writer.joinable()) {
            writer = std::thread([this] { window->Form().DoLog("during the box"); });
        }
        // The box's own loop handles the window's messages, so the line comes in it.
        return Log() == "during the box" || std::chrono::steady_clock::now() >= deadline;
    };
    // Returns once the box is closed. onBox has run by then and is not called for this box again,
    // so the thread can be joined and the locals it refers to may go.
    window->ShowMessage("Wait.");
    writer.join();
    EXPECT_FALSE(watchdogFired);
    EXPECT_EQ(Log(), "during the box");
}

TEST_F(FacialWin32WindowTest, TheLibrarysWaitsHandleTheWindowsMessagesAndWakeUps) {
    // A click posted to the window is handled inside a wait.
    ::PostMessageW(Control(idBtnFacialRecognize), BM_CLICK, 0, 0);
    // The click was only posted and so far has done nothing. One of the waits dispatches it, the
    // error box runs its loop inside that wait, and the count is tested after the watcher has
    // closed the box.
    ASSERT_TRUE(PumpUntil([this] { return boxes.size() == 1; }));
    EXPECT_EQ(boxes[0], "zevFacial\nError loading DLL - \"" + missingLibrary + "\"");

    // A wake from another thread ends a wait whose deadline is far away.
    const platform::QueueRef queue = platform::CurrentQueue();
    // The queue is captured by value, so the thread does not depend on a local of this one. The
    // wake may come before the wait below starts and must then still count.
    std::thread waker([queue] { platform::Wake(queue); });
    const auto deadline = platform::Clock::now() + std::chrono::seconds(10);
    platform::WaitResult result = platform::WaitResult::Dispatched;
    // The fixture's timer keeps producing ticks, so the first waits may well end as Dispatched.
    // Those are skipped; a timeout also leaves the loop and fails the expectation.
    while (result == platform::WaitResult::Dispatched) {
        result = platform::ProcessNextMessage(deadline);
    }
    waker.join();
    EXPECT_EQ(result, platform::WaitResult::Woken);
}

TEST_F(FacialWin32WindowTest, ClosingTheWindowEndsItsLoop) {
    ::ShowWindow(window->Handle(), SW_SHOWNOACTIVATE);
    ::PostMessageW(window->Handle(), WM_CLOSE, 0, 0);
    // The close request is already in the queue when the loop starts, so Run has something that
    // ends it. The result is the program's exit code.
    EXPECT_EQ(window->Run(), 0);
    EXPECT_TRUE(window->Closed());
    // The window was shown first, so being invisible now is the effect of the close and not its
    // hidden start.
    EXPECT_FALSE(::IsWindowVisible(window->Handle()));
}

// --- the program's manifest and version record ---------------------------------------------------

std::wstring ProgramBesideThisOne() {
    // The call returns the number of characters written, and the resize drops the unused rest of
    // the buffer. The part up to and including the last separator is kept, so C:\build\tests.exe
    // leads to C:\build\zevFacial.exe.
    std::wstring path(MAX_PATH, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), MAX_PATH));
    return path.substr(0, path.find_last_of(L"\\/") + 1) + L"zevFacial.exe";
}

// Uses no fixture, since reading a resource needs neither a window nor a display. The program must
// have been built into the folder of this test.
TEST(FacialWin32Program, AsksForTheInvokersRightsPerMonitorDpiAndCommonControls6) {
    const std::wstring program = ProgramBesideThisOne();
    // Mapped as data: the program's code does not run and the libraries it imports are not loaded.
    const HMODULE image = ::LoadLibraryExW(
        program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(image, nullptr) << Narrow(program);
    // Type 24 is RT_MANIFEST, and id 1 is the manifest that applies when an executable is started.
    const HRSRC found = ::FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr);
    const auto* bytes = static_cast<const char*>(::LockResource(::LoadResource(image, found)));
    // Copied before FreeLibrary, because the bytes lie in the mapped image. The size is passed as
    // well, since a resource has no terminator.
    const std::string manifest(bytes, ::SizeofResource(image, found));
    ::FreeLibrary(image);
    // A search in the raw text and not in parsed XML, so a different order of attributes or kind
    // of quotes would fail even with the same meaning.
    for (const char* part :
         {"level=\"asInvoker\"", ">true/pm</dpiAware>", ">PerMonitorV2, PerMonitor</dpiAwareness>",
          "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""}) {
        EXPECT_NE(manifest.find(part), std::string::npos) << part;
    }
}

// zevFacial's own version, 1.0.0.0; the library keeps the project's (1.5.0.0).
TEST(FacialWin32Program, ItsVersionRecordNamesItAndGivesItsOwnVersion) {
    EXPECT_STREQ(ZEVBIOMETRICS_VERSION, "1.5.0.0");
    const std::wstring program = ProgramBesideThisOne();
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(program.c_str(), &ignored);
    // A size of 0 means that the file is missing or has no version record; the path in the message
    // helps to tell which.
    ASSERT_GT(size, 0u) << Narrow(program);
    std::vector<char> record(size);
    ASSERT_TRUE(::GetFileVersionInfoW(program.c_str(), 0, size, record.data()));

    // VerQueryValueW hands out pointers into record and not copies. They need no freeing and are
    // valid as long as the vector lives unchanged.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(record.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // The upper half of a version holds the major number in its high word and the minor in its low
    // word. For 1.0 that is 1 * 65536 + 0; the lower half holds the last two numbers, both 0.
    const DWORD high = DWORD{1} << 16;
    const DWORD low = 0;
    EXPECT_EQ(fixed->dwFileVersionMS, high);
    EXPECT_EQ(fixed->dwFileVersionLS, low);
    EXPECT_EQ(fixed->dwProductVersionMS, high);
    EXPECT_EQ(fixed->dwProductVersionLS, low);

    const struct {
        const wchar_t* Name;
        const char* Value;
    } strings[] = {
        {L"FileDescription", "zevFacial"},
        {L"ProductName", "zevFacial"},
        {L"FileVersion", "1.0.0.0"},
        {L"ProductVersion", "1.0.0.0"},
    };
    for (const auto& entry : strings) {
        // The strings are filed under a language and a code page in hexadecimal: 0409 is US
        // English and 04B0 is 1200, Unicode. A record built for another pair would not be found
        // under this key.
        const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + entry.Name;
        wchar_t* value = nullptr;
        ASSERT_TRUE(
            ::VerQueryValueW(record.data(), key.c_str(), reinterpret_cast<void**>(&value), &length))
            << Narrow(key);
        EXPECT_EQ(Narrow(value), entry.Value);
    }
}

}  // namespace
