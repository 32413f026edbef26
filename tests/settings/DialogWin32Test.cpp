// Windows only: the settings window as a real dialog: the Tab key's order, Enter and Esc
// through the dialog manager, the title bar's close, and a picture of each page.
#include <windows.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../sync/TestTree.h"
#include "platform/Controls.h"
#include "platform/MessageBox.h"
#include "platform/MessageLoop.h"
#include "platform/win32/ControlProps.h"
#include "settings/KondralMain.h"

using namespace kondral;

namespace {

// State passed through EnumChildWindows: the name sought and the first matching child, which stays
// nullptr when none matches.
struct Search {
    std::string name;
    HWND found;
};

// Returning FALSE stops the enumeration at the first match; TRUE keeps searching.
BOOL CALLBACK findByName(HWND child, LPARAM param) {
    auto& s = *reinterpret_cast<Search*>(param);
    if (platform::controlName(child) == s.name) {
        s.found = child;
        return FALSE;
    }
    return TRUE;
}

// Each test gets a new settings window over a fresh temporary directory, with message boxes
// intercepted and answered OK so that no test blocks on one.
class DialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Installed before the window is built, so a box opened while it is being built is
        // answered as well.
        platform::setMessageBoxInterceptor([](const std::string&, const std::string&, unsigned,
                                              void*) { return platform::kIdOk; });
        window = std::make_unique<settings::TFrmKondral>(
            state, (dir.path() / "Kondral.ini").u8string(), settings::TKondralLinks{});
        window->showWindow();
        platform::processMessages();
    }
    void TearDown() override {
        // The window is destroyed before the interceptor is removed, so a box raised while it
        // closes is still answered.
        window.reset();
        platform::setMessageBoxInterceptor(nullptr);
    }

    // EnumChildWindows walks descendants at any depth, so controls inside pages are found; returns
    // nullptr for an unknown name.
    HWND hwnd(const std::string& name) {
        Search search{name, nullptr};
        EnumChildWindows(frame(), findByName, reinterpret_cast<LPARAM>(&search));
        return search.found;
    }
    HWND frame() { return static_cast<HWND>(window->BoxOwner()); }
    // Maps the focused window back to one of these names, trying only names the form's Find knows;
    // "?" when the focus is anywhere else, so a failed check shows where it went.
    std::string focused() {
        const HWND focus = GetFocus();
        for (const char* name : {"EdtUser",   "EdtPasswd", "ChkUpload", "ChkStart",   "ChkAuto",
                                 "ChkClose",  "RdoFtp",    "RdoHttp",   "ChkPassive", "ChkTls",
                                 "EdtServer", "EdtPath",   "BtnClear",  "BtnUpload",  "BtnDownload",
                                 "BtnTest",   "BtnOk",     "BtnCancel", "BtnApply",   "PagConf"}) {
            if (window->Find(name) && hwnd(name) == focus) {
                return name;
            }
        }
        return "?";
    }
    // Posts key down and key up to the focused control, then runs the message loop twice so that
    // messages posted while the keys are handled are processed too.
    void key(WPARAM vk) {
        PostMessageW(GetFocus(), WM_KEYDOWN, vk, 0);
        PostMessageW(GetFocus(), WM_KEYUP, vk, 0);
        platform::processMessages();
        platform::processMessages();
    }

    test::TempDir dir;
    runtime::PluginState state;
    std::unique_ptr<settings::TFrmKondral> window;
};

// ChkTls is expected right after RdoFtp, so neither the other radio button nor ChkPassive is a Tab
// stop here; after BtnTest the focus passes through the page control PagConf to BtnOk.
TEST_F(DialogTest, TabWalksTheServerPageWithoutThePassiveCheckBox) {
    window->Form().selectPage(*window->Find("TabServer"));
    SetFocus(hwnd("RdoFtp"));
    ASSERT_EQ(focused(), "RdoFtp");
    std::vector<std::string> order;
    for (int i = 0; i < 9; ++i) {
        key(VK_TAB);
        order.push_back(focused());
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"ChkTls", "EdtServer", "EdtPath", "BtnClear", "BtnUpload",
                                        "BtnDownload", "BtnTest", "PagConf", "BtnOk"}));
}

TEST_F(DialogTest, TheFirstFieldHasTheFocusAndCtrlKeysTurnThePages) {
    EXPECT_EQ(focused(), "EdtUser");
    // The frame has no minimize box.
    EXPECT_EQ(GetWindowLongW(frame(), GWL_STYLE) & WS_MINIMIZEBOX, 0);
    BYTE keys[256];
    GetKeyboardState(keys);
    // Ctrl is set in the thread's keyboard state for one key, because posting WM_KEYDOWN does not
    // change that state; it is cleared afterwards so later keys arrive plain.
    const auto withCtrl = [&](WPARAM vk) {
        keys[VK_CONTROL] = 0x80;
        SetKeyboardState(keys);
        key(vk);
        keys[VK_CONTROL] = 0;
        SetKeyboardState(keys);
    };
    const auto selected = [&] { return window->Form().selectedPage(*window->Find("PagConf")); };
    // Starting on the page holding EdtUser, the expected pages are TabServer after Ctrl+Tab,
    // TabSetup after Ctrl+PageDown and TabServer again after Ctrl+PageUp.
    withCtrl(VK_TAB);
    EXPECT_EQ(selected(), window->Find("TabServer"));
    withCtrl(VK_NEXT);
    EXPECT_EQ(selected(), window->Find("TabSetup"));
    withCtrl(VK_PRIOR);
    EXPECT_EQ(selected(), window->Find("TabServer"));
}

// Esc and the title bar's close both only hide the frame, which showWindow() brings back. Enter
// after a changed user name hides it and writes UserName=taro with a CRLF line end to Kondral.ini.
TEST_F(DialogTest, EscAndTheTitleBarHideEnterSaves) {
    SetFocus(hwnd("EdtUser"));
    key(VK_ESCAPE);
    EXPECT_FALSE(IsWindowVisible(frame()));

    window->showWindow();
    platform::processMessages();
    // SC_CLOSE is sent directly, as a click on the title bar's close button sends it.
    SendMessageW(frame(), WM_SYSCOMMAND, SC_CLOSE, 0);
    platform::processMessages();
    EXPECT_FALSE(IsWindowVisible(frame()));

    window->showWindow();
    platform::processMessages();
    SetFocus(hwnd("EdtUser"));
    SetWindowTextW(hwnd("EdtUser"), L"taro");
    key(VK_RETURN);
    EXPECT_FALSE(IsWindowVisible(frame()));
    std::ifstream in(dir.path() / "Kondral.ini", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("UserName=taro\r\n"), std::string::npos);
}

// A PNG of 8-bit RGB rows.
void writePng(const std::string& path, int width, int height,
              const std::vector<unsigned char>& rgb) {
    // Appends v as four bytes, most significant first, which is how PNG stores its integers.
    auto be32 = [](std::string& out, unsigned long v) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            out += static_cast<char>((v >> shift) & 0xFF);
        }
    };
    // A chunk is the data length, then the 4-byte type and the data, then a CRC-32 over type and
    // data but not over the length.
    auto chunk = [&](std::string& out, const char* type, const std::string& data) {
        be32(out, data.size());
        std::string body = std::string(type, 4) + data;
        out += body;
        be32(out, crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
    };
    std::string raw;
    // Each row starts with filter byte 0 (no filter) before its width*3 RGB bytes; a 2x2 image
    // gives 2*(1+6) = 14 raw bytes.
    for (int y = 0; y < height; ++y) {
        raw += '\0';
        raw.append(reinterpret_cast<const char*>(&rgb[static_cast<std::size_t>(y) * width * 3]),
                   static_cast<std::size_t>(width) * 3);
    }
    // compressBound is the largest output zlib can produce for raw, so compress2 at level 9 has
    // room; size then becomes the bytes actually written.
    uLongf size = compressBound(raw.size());
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
              reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9);
    packed.resize(size);
    std::string header;
    be32(header, width);
    be32(header, height);
    header += std::string("\x08\x02\x00\x00\x00", 5);
    // The PNG signature, followed by IHDR, a single IDAT chunk and an empty IEND.
    std::string png = "\x89PNG\r\n\x1a\n";
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", "");
    // The temporary stream is flushed and closed at the end of the statement.
    std::ofstream(test::u8(path), std::ios::binary) << png;
}

// What the screen shows in `r` (screen coordinates).
void captureRect(const RECT& r, const std::string& path) {
    // Copies screen pixels into a 32-bit DIB section; a negative biHeight makes it top-down, so
    // row 0 is the top row, as PNG expects.
    const int width = r.right - r.left, height = r.bottom - r.top;
    const HDC screen = GetDC(nullptr);
    const HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    const HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    const HGDIOBJ old = SelectObject(memory, bitmap);
    // GdiFlush makes sure the BitBlt has finished writing into bits before they are read.
    BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
    GdiFlush();
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
    const auto* pixels = static_cast<const unsigned char*>(bits);
    // DIB pixels are stored blue, green, red and an unused byte; bytes 2, 1 and 0 of each become
    // R, G and B, and the fourth is dropped.
    for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
        rgb[i * 3] = pixels[i * 4 + 2];
        rgb[i * 3 + 1] = pixels[i * 4 + 1];
        rgb[i * 3 + 2] = pixels[i * 4];
    }
    // The old bitmap is selected back first, because a bitmap still selected into a DC cannot be
    // deleted.
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    writePng(path, width, height, rgb);
}

void redraw(HWND window) {
    // Invalidates and repaints the window, its frame and all children at once, so a capture reads
    // fresh pixels.
    RedrawWindow(window, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
}

// The window as the screen shows it, frame and caption included.
void capture(HWND window, const std::string& path) {
    // GetWindowRect includes the non-client area; anything lying over the window on screen is
    // captured too.
    redraw(window);
    platform::processMessages();
    RECT r;
    GetWindowRect(window, &r);
    captureRect(r, path);
}

// A message box the window opens, photographed over the window from a timer that runs in the
// box's own message loop, then closed with `answer`.
struct BoxPicture {
    HWND window = nullptr;
    std::string path;
    WPARAM answer = IDOK;
    std::wstring text;  // the box's text, as it was photographed (empty when no box came)
};
// Set only while pictureOfBox runs, because a thread timer's callback has no parameter that could
// carry the picture.
BoxPicture* pendingBox = nullptr;

// Looks among this thread's top-level windows for a visible one titled Kondral, skipping the
// settings frame itself.
BOOL CALLBACK findBox(HWND candidate, LPARAM param) {
    auto& found = *reinterpret_cast<HWND*>(param);
    wchar_t title[32] = {};
    GetWindowTextW(candidate, title, 32);
    if (candidate != pendingBox->window && IsWindowVisible(candidate) &&
        std::wstring(title) == L"Kondral") {
        found = candidate;
        return FALSE;
    }
    return TRUE;
}

// Runs inside the box's modal loop every 200 ms until a box is found. The timer is killed before
// the capture, so each box is photographed once, over the union of the frame's and the box's
// rectangles.
void CALLBACK photographBox(HWND, UINT, UINT_PTR timer, DWORD) {
    HWND box = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), findBox, reinterpret_cast<LPARAM>(&box));
    if (!box || !pendingBox) {
        return;
    }
    KillTimer(nullptr, timer);
    redraw(pendingBox->window);
    redraw(box);
    RECT a, b, both;
    GetWindowRect(pendingBox->window, &a);
    GetWindowRect(box, &b);
    UnionRect(&both, &a, &b);
    captureRect(both, pendingBox->path);
    // The text is in the box's static control; its id is 0xFFFF on Wine and Windows.
    wchar_t text[512] = {};
    GetDlgItemTextW(box, 0xFFFF, text, 512);
    pendingBox->text = text;
    // WM_COMMAND with the answer's id ends the box with that id, as a click on that button would;
    // it is posted, so it is handled after this callback returns.
    PostMessageW(box, WM_COMMAND, pendingBox->answer, 0);
}

// Clicks `button` and photographs the box its click opens.
std::wstring pictureOfBox(HWND window, HWND button, const std::string& path, WPARAM answer) {
    BoxPicture picture{window, path, answer, {}};
    pendingBox = &picture;
    // A thread timer with no window fires from whatever message loop runs on this thread,
    // including the box's own.
    const UINT_PTR timer = SetTimer(nullptr, 0, 200, photographBox);
    // SendMessageW returns only after the click handler and any box it opened have finished, so
    // text is filled in by then; it stays empty when no box came.
    SendMessageW(button, BM_CLICK, 0, 0);
    KillTimer(nullptr, timer);
    pendingBox = nullptr;
    return picture.text;
}

// Run by the screenshot script inside a Wine desktop, which draws the frame and caption.
TEST_F(DialogTest, PicturesOfBothPages) {
    // Only whether KONDRAL_SCREENSHOTS is set matters; its value is not read.
    if (!std::getenv("KONDRAL_SCREENSHOTS")) {
        GTEST_SKIP() << "pictures are taken by the screenshot script";
    }
    const std::string folder = std::string(KONDRAL_BINARY_DIR) + "/screenshots";
    CreateDirectoryW(std::wstring(folder.begin(), folder.end()).c_str(), nullptr);
    SetWindowTextW(hwnd("EdtUser"), L"taro");
    SetWindowTextW(hwnd("EdtPasswd"), L"secret");
    // The status line as the data module writes it after a success, then after a failure.
    const char* const success = "最終同期 12/13 13:14 アップロード完了（変更時）";
    // SetResult puts the status line on the frame before the first capture.
    window->SetResult(success);
    capture(frame(), folder + "/settings-setup.png");
    window->Form().selectPage(*window->Find("TabServer"));
    SetWindowTextW(hwnd("EdtServer"), L"ftp.example.jp");
    SetWindowTextW(hwnd("EdtPath"), L"/addrbook/");
    window->Find("ChkTls")->setChecked(true);
    window->SetResult(
        "12/13 13:20 ダウンロード失敗（定期） サーバ ftp.example.jp がログインを拒否しました"
        "（530 Login incorrect.）。");
    capture(frame(), folder + "/settings-server.png");
    window->SetResult(success);
    // And busy, with the panel over the page.
    window->ShowBusy(settings::kStatusUpload);
    capture(frame(), folder + "/settings-busy.png");
    // JobFinished takes the busy panel away, and the message loop runs before the real boxes
    // below.
    window->JobFinished();
    platform::processMessages();

    // The real boxes from here on: the question before clearing, answered No.
    platform::setMessageBoxInterceptor(nullptr);
    const std::wstring question =
        pictureOfBox(frame(), hwnd("BtnClear"), folder + "/settings-clear.png", IDNO);
    // The captured text must contain a fixed word, so a different box fails here.
    EXPECT_NE(question.find(L"\u30AF\u30EA\u30A2"), std::wstring::npos) << "the clear question";
    // A failure box with its icon: a user name the settings file cannot hold.
    window->Form().selectPage(*window->Find("TabSetup"));
    SetWindowTextW(hwnd("EdtUser"), L"jos\u00E9");
    // Only checks that some box text was captured; the user name is restored afterwards.
    EXPECT_FALSE(
        pictureOfBox(frame(), hwnd("BtnApply"), folder + "/settings-error.png", IDOK).empty());
    SetWindowTextW(hwnd("EdtUser"), L"taro");

    WIN32_FILE_ATTRIBUTE_DATA data;
    // Each of the five pictures must exist as a file; the attribute call fails for a missing path.
    for (const char* name : {"settings-setup.png", "settings-server.png", "settings-busy.png",
                             "settings-clear.png", "settings-error.png"}) {
        const std::string path = folder + "/" + name;
        EXPECT_TRUE(GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) << path;
    }
}

}  // namespace
