// The automation on real windows: forms and controls are found by the names their windows
// carry, driven with window messages; message boxes are the process's dialog windows of the
// system's dialog class, watched by a timer of the main thread while boxes are answered at
// once.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/Controls.h"
#include "platform/FormAutomation.h"
#include "platform/common/NoDestructor.h"
#include "platform/win32/ControlProps.h"
#include "platform/win32/Wide.h"

namespace kondral::platform {

namespace {
// Property names under which each named window keeps its name atom and its kind.
const wchar_t kNameProperty[] = L"Kondral.Name";
const wchar_t kKindProperty[] = L"Kondral.Kind";
}  // namespace

// The name goes into the global atom table and the property holds only the atom. The kind is
// stored plus one, so kind 0 (a form) stays distinct from a window that lacks the property and
// whose GetPropW yields null. For example, kind 0 is stored as 1 and read back by controlKind() as
// 0.
void setControlProps(HWND hwnd, const std::string& name, int kind) {
    const ATOM atom = GlobalAddAtomW(detail::toWide(name).c_str());
    SetPropW(hwnd, kNameProperty, reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(atom)));
    SetPropW(hwnd, kKindProperty, reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(kind + 1)));
}

// Undoes setControlProps(): the atom taken from the removed property is released once, and a
// window that never had a name skips the release.
void clearControlProps(HWND hwnd) {
    const auto atom = static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(RemovePropW(hwnd, kNameProperty)));
    if (atom) {
        GlobalDeleteAtom(atom);
    }
    RemovePropW(hwnd, kKindProperty);
}

// Reads the name back through the atom. A window without the property, or an atom whose lookup
// fails, gives an empty string.
std::string controlName(HWND hwnd) {
    const auto atom = static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(GetPropW(hwnd, kNameProperty)));
    if (!atom) {
        return {};
    }
    wchar_t name[256] = {};
    const UINT length = GlobalGetAtomNameW(atom, name, 256);
    return detail::fromWide(std::wstring_view(name, length));
}

// Minus one undoes the offset stored by setControlProps(), so a window without the property reads
// as -1.
int controlKind(HWND hwnd) {
    return static_cast<int>(reinterpret_cast<std::uintptr_t>(GetPropW(hwnd, kKindProperty))) - 1;
}

// Registered once per process on first use. The same name yields the same message number in every
// module, so the sender and the window's handler agree.
UINT pageSelectMessage() {
    static const UINT message = RegisterWindowMessageW(L"Kondral.PageSelect");
    return message;
}

UINT pageSwitchMessage() {
    static const UINT message = RegisterWindowMessageW(L"Kondral.PageSwitch");
    return message;
}

UINT formIdleMessage() {
    static const UINT message = RegisterWindowMessageW(L"Kondral.FormIdle");
    return message;
}

namespace automation {
namespace {

// State for one enumeration: the name sought goes in, and the first matching window comes out, or
// null if none matches.
struct Search {
    std::string name;
    HWND found = nullptr;
};

// A form must belong to this process, carry kind 0 and have the sought name. Returning FALSE stops
// EnumWindows at the first match.
BOOL CALLBACK findForm(HWND hwnd, LPARAM param) {
    auto& search = *reinterpret_cast<Search*>(param);
    DWORD process = 0;
    GetWindowThreadProcessId(hwnd, &process);
    if (process == GetCurrentProcessId() && controlKind(hwnd) == 0 &&
        controlName(hwnd) == search.name) {
        search.found = hwnd;
        return FALSE;
    }
    return TRUE;
}

// EnumChildWindows also reaches nested descendants. A kind above 0 leaves out forms and unnamed
// windows (-1).
BOOL CALLBACK findChild(HWND hwnd, LPARAM param) {
    auto& search = *reinterpret_cast<Search*>(param);
    if (controlKind(hwnd) > 0 && controlName(hwnd) == search.name) {
        search.found = hwnd;
        return FALSE;
    }
    return TRUE;
}

HWND formWindow(const std::string& form) {
    Search search{form};
    EnumWindows(findForm, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The control is looked up only inside the named form, so equal control names in different forms
// do not clash. On failure, `error` names whichever was missing and null is returned.
HWND controlWindow(const std::string& form, const std::string& control, std::string& error,
                   ControlKind* kind) {
    const HWND frame = formWindow(form);
    if (!frame) {
        error = "no window " + form;
        return nullptr;
    }
    Search search{control};
    EnumChildWindows(frame, findChild, reinterpret_cast<LPARAM>(&search));
    if (!search.found) {
        error = "no control " + control;
        return nullptr;
    }
    if (kind) {
        *kind = static_cast<ControlKind>(controlKind(search.found) - 1);
    }
    return search.found;
}

// The buffer holds the length plus the terminator. The string is then cut to what GetWindowTextW
// actually copied, and a failure gives an empty string.
std::string windowText(HWND hwnd) {
    const int length = GetWindowTextLengthW(hwnd);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int got = GetWindowTextW(hwnd, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    return detail::fromWide(text);
}

}  // namespace

bool setControlText(const std::string& form, const std::string& control, const std::string& text,
                    std::string& error) {
    ControlKind kind{};
    const HWND hwnd = controlWindow(form, control, error, &kind);
    if (!hwnd) {
        return false;
    }
    if (kind != ControlKind::Edit) {
        error = control + " is not an edit box";
        return false;
    }
    if (!IsWindowEnabled(hwnd)) {
        error = control + " is disabled";
        return false;
    }
    // Sent, so the text is in place before this returns.
    SendMessageW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(detail::toWide(text).c_str()));
    return true;
}

bool clickControl(const std::string& form, const std::string& control, std::string& error) {
    ControlKind kind{};
    const HWND hwnd = controlWindow(form, control, error, &kind);
    if (!hwnd) {
        return false;
    }
    if (kind != ControlKind::Button && kind != ControlKind::CheckBox &&
        kind != ControlKind::RadioButton && kind != ControlKind::Page) {
        error = control + " cannot be clicked";
        return false;
    }
    if (!IsWindowEnabled(hwnd)) {
        error = control + " is disabled";
        return false;
    }
    // A page is clicked on its tab.
    const UINT message = kind == ControlKind::Page ? pageSelectMessage() : BM_CLICK;
    // Posted rather than sent, so the call returns before the click's handler runs, and a handler
    // that opens a modal box cannot hold up the caller.
    if (!PostMessageW(hwnd, message, 0, 0)) {
        error = "the window's queue is full";
        return false;
    }
    return true;
}

bool readControl(const std::string& form, const std::string& control, ControlState& state,
                 std::string& error) {
    // A control name equal to the form's reads the form window itself, which never counts as
    // checked.
    if (control == form) {
        const HWND frame = formWindow(form);
        if (!frame) {
            error = "no window " + form;
            return false;
        }
        state = {windowText(frame), false, IsWindowEnabled(frame) != FALSE,
                 IsWindowVisible(frame) != FALSE};
        return true;
    }
    ControlKind kind{};
    const HWND hwnd = controlWindow(form, control, error, &kind);
    if (!hwnd) {
        return false;
    }
    state.text = windowText(hwnd);
    state.checked = (kind == ControlKind::CheckBox || kind == ControlKind::RadioButton) &&
                    SendMessageW(hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED;
    state.enabled = IsWindowEnabled(hwnd) != FALSE;
    // Uses the control's own style bit rather than IsWindowVisible, which also looks at the
    // parents.
    state.visible = (GetWindowLongW(hwnd, GWL_STYLE) & WS_VISIBLE) != 0;
    return true;
}

// Returns empty when the form is not found. Otherwise the form is idle unless it answers the idle
// message with 1.
std::optional<bool> formIdle(const std::string& form) {
    const HWND frame = formWindow(form);
    if (!frame) {
        return std::nullopt;
    }
    return SendMessageW(frame, formIdleMessage(), 0, 0) != 1;
}

// Boxes: the process's visible windows of the dialog class, in the order first seen.
namespace {

// A box as last seen. Its text is read once, when the box is first found. `closing` is set once an
// answer is posted, and the entry stays until the window is gone.
struct SeenBox {
    HWND hwnd;
    std::string text;
    bool closing = false;
};

// `held` keeps new boxes open for a caller to answer; `timer` is the thread timer's id and is zero
// while held.
struct BoxWatch {
    bool held = false;
    UINT_PTR timer = 0;
    std::vector<SeenBox> seen;       // open as far as we know
    std::vector<std::string> fresh;  // not yet taken
};

BoxWatch& watch() {
    static detail::NoDestructor<BoxWatch> instance;
    return instance.get();
}

// Collects visible dialog windows of this process that carry no kind property, so this layer's own
// named windows are left out.
BOOL CALLBACK collectBox(HWND hwnd, LPARAM param) {
    DWORD process = 0;
    GetWindowThreadProcessId(hwnd, &process);
    wchar_t className[16] = {};
    GetClassNameW(hwnd, className, 16);
    if (process == GetCurrentProcessId() && lstrcmpW(className, L"#32770") == 0 &&
        IsWindowVisible(hwnd) && controlKind(hwnd) < 0) {
        reinterpret_cast<std::vector<HWND>*>(param)->push_back(hwnd);
    }
    return TRUE;
}

// `button` 0: the box's default button (a Yes/No box has neither OK nor Cancel).
void closeBox(SeenBox& box, int button = 0) {
    WPARAM id = static_cast<WPARAM>(button);
    if (id == 0) {
        // DM_GETDEFID puts DC_HASDEFID in the high word when the box has a default button, whose
        // id is the low word. Otherwise the answer is OK if the box has that button, else Cancel.
        const LRESULT def = SendMessageW(box.hwnd, DM_GETDEFID, 0, 0);
        if (HIWORD(def) == DC_HASDEFID) {
            id = LOWORD(def);
        } else {
            id = GetDlgItem(box.hwnd, IDOK) ? IDOK : IDCANCEL;
        }
    }
    // Posted, so this does not wait for the box to close.
    PostMessageW(box.hwnd, WM_COMMAND, id, 0);
    box.closing = true;
}

// Example: with `seen` holding A and B and the scan finding B and C, `seen` becomes B, C. C's text
// is added to `fresh`, and C is answered at once unless boxes are held.
void scanBoxes() {
    auto& w = watch();
    std::vector<HWND> now;
    EnumWindows(collectBox, reinterpret_cast<LPARAM>(&now));
    // Gone ones out, new ones in at the end.
    w.seen.erase(std::remove_if(w.seen.begin(), w.seen.end(),
                                [&](const SeenBox& box) {
                                    return std::find(now.begin(), now.end(), box.hwnd) ==
                                           now.end();
                                }),
                 w.seen.end());
    for (HWND hwnd : now) {
        const bool known = std::any_of(w.seen.begin(), w.seen.end(),
                                       [&](const SeenBox& box) { return box.hwnd == hwnd; });
        if (known) {
            continue;
        }
        wchar_t text[4096] = {};
        GetDlgItemTextW(hwnd, 0xFFFF, text, 4096);  // the box's text
        w.seen.push_back({hwnd, detail::fromWide(text)});
        w.fresh.push_back(w.seen.back().text);
        if (!w.held) {
            closeBox(w.seen.back());
        }
    }
}

void CALLBACK boxTimer(HWND, UINT, UINT_PTR, DWORD) {
    scanBoxes();
}

}  // namespace

// The timer has no window, so its ticks reach boxTimer only while the calling thread dispatches
// messages. Boxes seen while held are not closed when the hold is lifted; only boxes first seen
// afterwards are.
void setBoxesHeld(bool held) {
    auto& w = watch();
    w.held = held;
    if (!held && w.timer == 0) {
        // Boxes of any thread are caught within a twentieth of a second.
        w.timer = SetTimer(nullptr, 0, 50, boxTimer);
    } else if (held && w.timer != 0) {
        KillTimer(nullptr, w.timer);
        w.timer = 0;
    }
}

// Boxes already answered are left out, though their windows may still exist.
std::vector<std::string> openBoxTexts() {
    scanBoxes();
    std::vector<std::string> texts;
    for (const auto& box : watch().seen) {
        if (!box.closing) {
            texts.push_back(box.text);
        }
    }
    return texts;
}

bool dismissOldestBox() {
    return answerOldestBox(0);
}

// Answers the oldest box not yet closing, or returns false when there is none; a `button` of 0
// picks the default button.
bool answerOldestBox(int button) {
    scanBoxes();
    for (auto& box : watch().seen) {
        if (!box.closing) {
            closeBox(box, button);
            return true;
        }
    }
    return false;
}

// Swapping empties `fresh`, so each text is returned once, including texts of boxes the timer
// already answered.
std::vector<std::string> takeNewBoxes() {
    scanBoxes();
    auto& w = watch();
    std::vector<std::string> texts;
    texts.swap(w.fresh);
    return texts;
}

}  // namespace automation
}  // namespace kondral::platform
