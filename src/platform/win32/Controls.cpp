// The toolkit on real windows: the form is a top-level window of this layer's class with the
// dialog manager's keys, the controls are system controls (tab control, group boxes, statics,
// edits, buttons) subclassed through Window, the pages and panels are containers of the
// layer's class, and the busy animation is drawn here. Each window carries its control's
// name (and kind) as properties, so the automation of another module finds it by name.
#include <windows.h>
#include <commctrl.h>

#include <cassert>
#include <stdexcept>
#include <vector>

#include "platform/Controls.h"
#include "platform/MessageBox.h"
#include "platform/MessageLoop.h"
#include "platform/Window.h"
#include "platform/win32/ControlProps.h"
#include "platform/win32/Wide.h"

namespace kondral::platform {

using detail::fromWide;
using detail::toWide;

// Per-control state, owned by its Control. It points back at the form's state and at the parent
// control.
struct Control::Impl {
    Form::Impl* form = nullptr;
    Control* self = nullptr;
    Control* parent = nullptr;
    std::string name;
    ControlKind kind = ControlKind::Label;
    ControlOptions options;
    // For a page, this is rewritten to the tab control's display area, in the form's client area.
    Rect rect;                       // in the container window's client area
    std::unique_ptr<Window> window;
    // Taken from the form's counter, or replaced by IDOK or IDCANCEL for the default or cancel
    // button.
    UINT id = 0;
    int pageIndex = -1;              // pages: the tab's index
    Control* selectedPage = nullptr; // page controls
    int frame = 0;                   // animations
    HWND hwnd() const { return window ? static_cast<HWND>(window->nativeHandle()) : nullptr; }
};

struct Form::Impl {
    Form* form = nullptr;
    FormOptions options;
    // The thread that made the form; add() and show() assert that they run on it.
    ThreadId owner = currentThreadId();
    // Creation order: a parent always comes before its controls. Radio grouping, lookup and
    // destruction all rely on this order.
    std::vector<std::unique_ptr<Control>> controls;
    std::unique_ptr<Window> frame;
    HFONT font = nullptr;
    bool ownFont = false;
    HBRUSH skyBrush = nullptr;
    HBRUSH faceBrush = nullptr;
    // Starts at 100, clear of IDOK and IDCANCEL, which buttons may take as their ids.
    UINT nextId = 100;
    bool activated = false;  // WM_ACTIVATE seen during show()
    HWND hwnd() const { return static_cast<HWND>(frame->nativeHandle()); }

    ~Impl() {
        if (ownFont && font) {
            DeleteObject(font);
        }
        if (skyBrush) {
            DeleteObject(skyBrush);
        }
        if (faceBrush) {
            DeleteObject(faceBrush);
        }
    }
};

namespace {

// The panels' sky blue.
constexpr COLORREF kSkyBlue = RGB(0xA6, 0xCA, 0xF0);
// Each animation has its own window, so they can all use this one timer id.
constexpr UINT_PTR kAnimationTimer = 1;

// Linear search. When several controls carry IDOK or IDCANCEL, the first one made wins.
Control* byId(Form::Impl& form, UINT id) {
    for (auto& control : form.controls) {
        if (control->impl().id == id) {
            return control.get();
        }
    }
    return nullptr;
}

Control* byHwnd(Form::Impl& form, HWND hwnd) {
    for (auto& control : form.controls) {
        if (control->impl().hwnd() == hwnd) {
            return control.get();
        }
    }
    return nullptr;
}

// The window a control's window lies in, and where: groups are frames drawn on their own
// parent, so their controls lie in the group's container, moved by the group's place.
HWND containerOf(Form::Impl& form, Control* parent, Rect& rect) {
    // Walks up through nested groups and sums their offsets. For example, a control at (5,5) in a
    // group at (10,20) of a panel lies at (15,25) in the panel's window.
    while (parent && parent->kind() == ControlKind::Group) {
        rect.x += parent->impl().rect.x;
        rect.y += parent->impl().rect.y;
        parent = parent->impl().parent;
    }
    return parent ? parent->impl().hwnd() : form.hwnd();
}

void showPage(Form::Impl& form, Control& pageControl, Control& page) {
    // Records the page, moves the tab control's selection to it, and shows it while hiding its
    // sibling pages.
    pageControl.impl().selectedPage = &page;
    SendMessageW(pageControl.impl().hwnd(), TCM_SETCURSEL, page.impl().pageIndex, 0);
    for (auto& c : form.controls) {
        if (c->kind() == ControlKind::Page && c->impl().parent == &pageControl) {
            ShowWindow(c->impl().hwnd(), c.get() == &page ? SW_SHOW : SW_HIDE);
        }
    }
}

// The next (or previous) page of the form's page control, wrapping around.
void switchPage(Form::Impl& form, bool forward) {
    // Acts on the first page control of the form and returns after it.
    for (auto& c : form.controls) {
        if (c->kind() != ControlKind::PageControl) {
            continue;
        }
        std::vector<Control*> pages;
        for (auto& p : form.controls) {
            if (p->kind() == ControlKind::Page && p->impl().parent == c.get()) {
                pages.push_back(p.get());
            }
        }
        if (pages.empty()) {
            return;
        }
        const auto at = std::find(pages.begin(), pages.end(), c->impl().selectedPage);
        // A selection not among the pages is treated as index 0.
        std::size_t index = at == pages.end() ? 0 : std::size_t(at - pages.begin());
        // Adding size-1 steps back without going below zero. For example, with 3 pages, backward
        // from 0 gives (0+2)%3 = 2, the last page.
        index = (index + (forward ? 1 : pages.size() - 1)) % pages.size();
        showPage(form, *c, *pages[index]);
        // The tab control takes the focus, so the keys keep working from the new page.
        SetFocus(c->impl().hwnd());
        return;
    }
}

void onCommand(Form::Impl& form, WPARAM wParam, LPARAM lParam) {
    const UINT code = HIWORD(wParam);
    // Notifications from a control carry its window in lParam. Commands from the dialog manager
    // carry only an id.
    Control* control = lParam ? byHwnd(form, reinterpret_cast<HWND>(lParam)) : nullptr;
    if (!control) {
        control = byId(form, LOWORD(wParam));  // Enter and Esc from the dialog manager
    }
    // Among notifications from control windows, only BN_CLICKED passes (an edit's EN_CHANGE, for
    // instance, does not); id-only commands always pass.
    if (!control || (code != BN_CLICKED && lParam != 0)) {
        return;
    }
    const ControlKind kind = control->kind();
    if (kind != ControlKind::Button && kind != ControlKind::CheckBox &&
        kind != ControlKind::RadioButton) {
        return;
    }
    // Enter sends IDOK even when the default button is disabled, so a disabled control is skipped
    // here.
    if (!IsWindowEnabled(control->impl().hwnd())) {
        return;
    }
    if (kind == ControlKind::RadioButton) {
        // The other radio buttons of the same parent are unchecked.
        control->setChecked(true);  // and the others of its parent off
    }
    if (control->onClick) {
        control->onClick();
    }
}

// Containers hand their controls' notifications to the form, and paint their background.
std::intptr_t containerProc(Form::Impl& form, Control::Impl& self, Window& window, unsigned msg,
                            std::uintptr_t wParam, std::intptr_t lParam) {
    const bool panel = self.kind == ControlKind::Panel;
    switch (msg) {
        case WM_COMMAND:
            onCommand(form, wParam, lParam);
            return 0;
        // Statics and buttons on a panel are drawn on sky blue. The brush returned is the form's
        // and lives as long as the form.
        case WM_CTLCOLORSTATIC:
        case WM_CTLCOLORBTN:
            if (panel) {
                SetBkColor(reinterpret_cast<HDC>(wParam), kSkyBlue);
                return reinterpret_cast<std::intptr_t>(form.skyBrush);
            }
            break;
        // Returning 1 marks the background as erased, so the default handler does not paint over
        // it.
        case WM_ERASEBKGND: {
            RECT r;
            GetClientRect(static_cast<HWND>(window.nativeHandle()), &r);
            const HDC dc = reinterpret_cast<HDC>(wParam);
            FillRect(dc, &r, panel ? form.skyBrush : form.faceBrush);
            if (panel) {
                DrawEdge(dc, &r, EDGE_SUNKEN, BF_RECT);  // a lowered double bevel
            }
            return 1;
        }
        default:
            // Lets another module select a page through a posted message, in the same way a tab
            // click does.
            if (msg == pageSelectMessage() && self.kind == ControlKind::Page && self.parent) {
                showPage(form, *self.parent, *self.self);
                return 0;
            }
            break;
    }
    return window.callDefault(msg, wParam, lParam);
}

// A ring of eight dots, one of them dark, going round.
std::intptr_t animationProc(Control::Impl& self, Window& window, unsigned msg,
                            std::uintptr_t wParam, std::intptr_t lParam) {
    const HWND hwnd = static_cast<HWND>(window.nativeHandle());
    switch (msg) {
        case WM_TIMER:
            // Every 120 ms while visible. A hidden animation keeps its frame until it is shown
            // again.
            if (wParam == kAnimationTimer && IsWindowVisible(hwnd)) {
                self.frame = (self.frame + 1) % 8;
                InvalidateRect(hwnd, nullptr, TRUE);
            }
            return 0;
        case WM_ERASEBKGND: {
            RECT r;
            GetClientRect(hwnd, &r);
            FillRect(reinterpret_cast<HDC>(wParam), &r, self.form->skyBrush);
            return 1;
        }
        case WM_PAINT: {
            PAINTSTRUCT ps;
            const HDC dc = BeginPaint(hwnd, &ps);
            RECT r;
            GetClientRect(hwnd, &r);
            const int cx = r.right / 2, cy = r.bottom / 2;
            // The dot offsets are on a circle of radius 10 and are scaled to this radius. In a
            // 40x40 window, the radius is 15 and the first dot sits at (20,5).
            const int radius = (r.right < r.bottom ? r.right : r.bottom) / 2 - 5;
            static const int dx[8] = {0, 7, 10, 7, 0, -7, -10, -7};
            static const int dy[8] = {-10, -7, 0, 7, 10, 7, 0, -7};
            for (int i = 0; i < 8; ++i) {
                // The dot whose index equals the frame has age 0 and shade 40, giving
                // RGB(20,20,40), the dark one. Age 7 gives shade 222, giving RGB(111,111,222). As
                // the frame advances, the dark dot moves one place round.
                const int age = (self.frame - i + 8) % 8;
                const int shade = 40 + age * 26;
                const HBRUSH brush = CreateSolidBrush(RGB(shade / 2, shade / 2, shade));
                const HGDIOBJ old = SelectObject(dc, brush);
                SelectObject(dc, GetStockObject(NULL_PEN));
                const int x = cx + dx[i] * radius / 10, y = cy + dy[i] * radius / 10;
                // A 7-pixel circle centred on the point.
                Ellipse(dc, x - 3, y - 3, x + 4, y + 4);
                // The old brush is selected back before the new one is deleted, since a brush
                // selected into a DC should not be deleted.
                SelectObject(dc, old);
                DeleteObject(brush);
            }
            EndPaint(hwnd, &ps);
            return 0;
        }
        default:
            break;
    }
    return window.callDefault(msg, wParam, lParam);
}

// GDI maps a missing face to another font without failing. Reading back the face actually selected
// tells whether the one asked for exists.
bool hasFace(HFONT font, const std::wstring& face) {
    const HDC dc = GetDC(nullptr);
    const HGDIOBJ old = SelectObject(dc, font);
    wchar_t name[LF_FACESIZE] = {};
    GetTextFaceW(dc, LF_FACESIZE, name);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    return lstrcmpiW(name, face.c_str()) == 0;
}

// The form's font, else the system's Japanese UI font, else the system's dialog font.
void chooseFont(Form::Impl& form) {
    const HDC dc = GetDC(nullptr);
    // A negative height asks for the character height in pixels. For example, 9 points at 96 dpi
    // gives -MulDiv(9,96,72) = -12.
    const int height = -MulDiv(form.options.fontPoints, GetDeviceCaps(dc, LOGPIXELSY), 72);
    ReleaseDC(nullptr, dc);
    // The form's own face first, then the fixed fallback. An empty form face is skipped.
    for (const std::wstring& face : {toWide(form.options.fontName), std::wstring(L"MS UI Gothic")}) {
        if (face.empty()) {
            continue;
        }
        const HFONT font = CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                                       SHIFTJIS_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                       DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face.c_str());
        if (font && hasFace(font, face)) {
            form.font = font;
            form.ownFont = true;
            return;
        }
        if (font) {
            DeleteObject(font);
        }
    }
    // A stock font: ownFont stays false, so it is never deleted.
    form.font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

}  // namespace

Control::Control(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Control::~Control() = default;

const std::string& Control::name() const {
    return impl_->name;
}

ControlKind Control::kind() const {
    return impl_->kind;
}

std::string Control::text() const {
    const HWND hwnd = impl_->hwnd();
    const int length = GetWindowTextLengthW(hwnd);
    // Room for the terminator that GetWindowTextW writes. The string is then cut to the count
    // actually copied.
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int got = GetWindowTextW(hwnd, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    return fromWide(text);
}

void Control::setText(const std::string& text) {
    SetWindowTextW(impl_->hwnd(), toWide(text).c_str());
    // A page's caption is also its tab's text, found by the index fixed when the page was added.
    if (impl_->kind == ControlKind::Page && impl_->parent) {
        std::wstring caption = toWide(text);
        TCITEMW item = {};
        item.mask = TCIF_TEXT;
        item.pszText = caption.data();
        SendMessageW(impl_->parent->impl().hwnd(), TCM_SETITEMW, impl_->pageIndex,
                     reinterpret_cast<LPARAM>(&item));
    }
}

bool Control::checked() const {
    return SendMessageW(impl_->hwnd(), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void Control::setChecked(bool checked) {
    SendMessageW(impl_->hwnd(), BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
    // Unchecks the other radio buttons with the same parent, whatever their window groups.
    if (checked && impl_->kind == ControlKind::RadioButton) {
        for (auto& other : impl_->form->controls) {
            auto& o = other->impl();
            if (other.get() != this && o.kind == ControlKind::RadioButton &&
                o.parent == impl_->parent) {
                SendMessageW(o.hwnd(), BM_SETCHECK, BST_UNCHECKED, 0);
            }
        }
    }
}

bool Control::enabled() const {
    return IsWindowEnabled(impl_->hwnd()) != FALSE;
}

void Control::setEnabled(bool enabled) {
    EnableWindow(impl_->hwnd(), enabled ? TRUE : FALSE);
}

bool Control::visible() const {
    // Reads only this window's own style, so a control inside a hidden page still counts as
    // visible.
    return (GetWindowLongW(impl_->hwnd(), GWL_STYLE) & WS_VISIBLE) != 0;
}

void Control::setVisible(bool visible) {
    ShowWindow(impl_->hwnd(), visible ? SW_SHOW : SW_HIDE);
}

Form::Form(const FormOptions& options) : impl_(std::make_unique<Impl>()) {
    // Runs once per process, before any window of the tab or standard classes is made.
    static const bool commonControls = [] {
        INITCOMMONCONTROLSEX init = {sizeof init, ICC_TAB_CLASSES | ICC_STANDARD_CLASSES};
        return InitCommonControlsEx(&init) != FALSE;
    }();
    (void)commonControls;
    Impl& form = *impl_;
    form.form = this;
    form.options = options;
    form.skyBrush = CreateSolidBrush(kSkyBlue);
    form.faceBrush = CreateSolidBrush(GetSysColor(COLOR_BTNFACE));
    chooseFont(form);

    // A dialog: no minimise box (the window is hidden, never minimised).
    const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
    // WS_EX_CONTROLPARENT lets the dialog manager's Tab key reach into the pages and panels.
    const DWORD exStyle = WS_EX_CONTROLPARENT | WS_EX_DLGMODALFRAME;
    // The client size is turned into a window size with frame and caption. The window is then
    // centred on the screen.
    RECT r = {0, 0, options.clientWidth, options.clientHeight};
    AdjustWindowRectEx(&r, style, FALSE, exStyle);
    const int width = r.right - r.left, height = r.bottom - r.top;
    Window::Params params;
    params.text = options.caption;
    params.style = style;
    params.exStyle = exStyle;
    params.width = width;
    params.height = height;
    params.x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    params.y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    // The procedure captures `this` and reaches the state through impl_ at each message.
    form.frame = std::make_unique<Window>(
        params, [this](Window& window, unsigned msg, std::uintptr_t w, std::intptr_t l)
                    -> std::intptr_t {
            Impl& f = *impl_;
            switch (msg) {
                // Closing runs onClose when one is set; otherwise the form is only hidden.
                case WM_CLOSE:
                    if (onClose) {
                        onClose();
                    } else {
                        hide();  // closing by the title bar hides
                    }
                    return 0;
                case WM_ACTIVATE:
                    if (LOWORD(w) != WA_INACTIVE) {
                        // Recorded so that show() can tell whether the system activated the form.
                        f.activated = true;
                        if (onActivate) {
                            onActivate();
                        }
                    }
                    break;
                case WM_COMMAND:
                    onCommand(f, w, l);
                    return 0;

                case WM_NOTIFY: {
                    const auto* header = reinterpret_cast<const NMHDR*>(l);
                    // A tab click: the page of the same parent whose index matches the new
                    // selection is shown.
                    if (header->code == TCN_SELCHANGE) {
                        if (Control* tabs = byHwnd(f, header->hwndFrom)) {
                            const auto index = SendMessageW(header->hwndFrom, TCM_GETCURSEL, 0, 0);
                            for (auto& c : f.controls) {
                                if (c->impl().parent == tabs && c->impl().pageIndex == index) {
                                    showPage(f, *tabs, *c);
                                }
                            }
                        }
                    }
                    break;
                }
                case WM_ERASEBKGND: {
                    RECT rc;
                    GetClientRect(static_cast<HWND>(window.nativeHandle()), &rc);
                    FillRect(reinterpret_cast<HDC>(w), &rc, f.faceBrush);
                    return 1;
                }
                default:
                    if (msg == formIdleMessage()) {
                        // Busy (1) only when an idleQuery is set and answers false. A form without
                        // one always counts as idle (2).
                        return idleQuery && !idleQuery() ? 1 : 2;
                    }
                    if (msg == pageSwitchMessage()) {
                        // A wParam other than 0 means forward.
                        switchPage(f, w != 0);
                        return 0;
                    }
                    break;
            }
            return window.callDefault(msg, w, l);
        });
    form.frame->send(WM_SETFONT, reinterpret_cast<WPARAM>(form.font), FALSE);
    // Kind 0 marks a form; controls get their kind + 1.
    setControlProps(form.hwnd(), options.name, 0);
    // Turns on the dialog manager's keys: Tab, Enter for IDOK, and Esc for IDCANCEL.
    form.frame->setDialogKeys(true);
}

Form::~Form() {
    // Controls first, the innermost last made, then the frame.
    while (!impl_->controls.empty()) {
        // Popping from the back destroys the controls in reverse creation order, so each control's
        // window goes before its parent's.
        impl_->controls.pop_back();
    }
    // The properties are cleared while the frame's window still exists.
    clearControlProps(impl_->hwnd());
    impl_->frame.reset();
}

Control& Form::add(ControlKind kind, const std::string& name, Control* parent,
                   const std::string& text, Rect rect, ControlOptions options) {
    // Windows belong to the thread that made them, so controls are added only on the form's
    // thread.
    assert(currentThreadId() == impl_->owner);
    Impl& form = *impl_;
    // Names are unique, the empty one included. The check comes before anything is made, so a
    // throw leaves the form unchanged.
    if (find(name)) {
        throw std::logic_error("a control named " + name + " exists already");
    }
    auto impl = std::make_unique<Control::Impl>();
    Control::Impl& c = *impl;
    c.form = &form;
    c.parent = parent;
    c.name = name;
    c.kind = kind;
    c.options = options;
    c.rect = rect;
    // The counter advances even when the id is replaced by IDOK or IDCANCEL.
    c.id = form.nextId++;
    if (options.isDefault) {
        c.id = IDOK;  // Enter presses it
    } else if (options.isCancel) {
        c.id = IDCANCEL;  // Esc presses it
    }
    // Pushed before its window exists, so `self` is valid and the previous control sits at size-2.
    form.controls.push_back(std::make_unique<Control>(std::move(impl)));
    Control& control = *form.controls.back();
    c.self = &control;

    Window::Params p;
    p.text = text;
    p.style = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS;
    p.id = c.id;
    Rect place = rect;
    if (kind == ControlKind::Page) {
        // A container over the page control's display area, shown while selected.
        Control::Impl& tabs = parent->impl();
        std::wstring caption = toWide(text);
        TCITEMW item = {};
        item.mask = TCIF_TEXT;
        item.pszText = caption.data();
        // The new tab goes at the end, so the first page gets index 0, stays visible and is the
        // selection.
        c.pageIndex = static_cast<int>(SendMessageW(tabs.hwnd(), TCM_GETITEMCOUNT, 0, 0));
        SendMessageW(tabs.hwnd(), TCM_INSERTITEMW, c.pageIndex, reinterpret_cast<LPARAM>(&item));
        RECT area = {0, 0, tabs.rect.width, tabs.rect.height};
        // With FALSE, TCM_ADJUSTRECT shrinks the tab control's rectangle to the display area below
        // the tabs. The page, a child of the form, is placed over that area.
        SendMessageW(tabs.hwnd(), TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
        place = {tabs.rect.x + area.left, tabs.rect.y + area.top, area.right - area.left,
                 area.bottom - area.top};
        c.rect = place;
        p.parent = form.hwnd();
        p.exStyle = WS_EX_CONTROLPARENT;
        if (c.pageIndex != 0) {
            p.style &= ~WS_VISIBLE;
        } else {
            tabs.selectedPage = &control;
        }
    } else {
        p.parent = containerOf(form, parent, place);
    }
    p.x = place.x;
    p.y = place.y;
    p.width = place.width;
    p.height = place.height;
    const DWORD tab = options.tabStop ? WS_TABSTOP : 0;
    // Controls with a system class keep that class's own behaviour.
    Window::Procedure proc = [](Window& w, unsigned msg, std::uintptr_t wp, std::intptr_t lp) {
        return w.callDefault(msg, wp, lp);
    };
    // The radio buttons of a parent form one group: the first starts it, and whatever
    // follows them starts another.
    bool afterRadio = false;
    if (form.controls.size() >= 2) {
        const Control::Impl& previous = form.controls[form.controls.size() - 2]->impl();
        // A radio button after another radio button of the same parent joins its group.
        afterRadio = previous.kind == ControlKind::RadioButton && previous.parent == parent;
    }
    switch (kind) {
        case ControlKind::PageControl:
            p.className = WC_TABCONTROLA;
            // A page control is always a tab stop, whatever options.tabStop says.
            p.style |= WS_TABSTOP | WS_GROUP;
            break;
        case ControlKind::Page:
        case ControlKind::Panel:
            if (kind == ControlKind::Panel) {
                p.exStyle = WS_EX_CONTROLPARENT;
            }
            // The references stay valid because both Impl objects live on the heap for as long as
            // the control does.
            proc = [&form, &c](Window& w, unsigned msg, std::uintptr_t wp, std::intptr_t lp) {
                return containerProc(form, c, w, msg, wp, lp);
            };
            break;
        case ControlKind::Group:
            // A frame under its controls (see below), clipped by them.
            p.className = "BUTTON";
            p.style |= BS_GROUPBOX;
            break;
        case ControlKind::Label:
            // A text too long for its place ends in an ellipsis instead of wrapping out of
            // sight; a wrapping one breaks as an edit box does (inside a long word too). An "&"
            // in a server name is no prefix.
            p.className = "STATIC";
            p.style |= SS_NOPREFIX | (options.wrap ? SS_LEFT | SS_EDITCONTROL
                                                   : SS_LEFTNOWORDWRAP | SS_ENDELLIPSIS);
            break;
        case ControlKind::Edit:
            p.className = "EDIT";
            p.style |= tab | WS_GROUP | ES_AUTOHSCROLL | (options.passwordChar ? ES_PASSWORD : 0);
            p.exStyle = WS_EX_CLIENTEDGE;
            break;
        case ControlKind::CheckBox:
            p.className = "BUTTON";
            p.style |= tab | WS_GROUP | BS_AUTOCHECKBOX;
            break;
        case ControlKind::RadioButton:
            p.className = "BUTTON";
            // Only the first radio button of a run starts a group and takes the Tab stop; the
            // arrow keys move inside the group.
            p.style |= BS_AUTORADIOBUTTON | (afterRadio ? 0 : WS_GROUP | tab);
            break;
        case ControlKind::Button:
            p.className = "BUTTON";
            p.style |= tab | WS_GROUP | (options.isDefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
            break;
        case ControlKind::Animation:
            proc = [&c](Window& w, unsigned msg, std::uintptr_t wp, std::intptr_t lp) {
                return animationProc(c, w, msg, wp, lp);
            };
            break;
    }
    c.window = std::make_unique<Window>(p, std::move(proc));
    const HWND hwnd = c.hwnd();
    // Each control is given the form's font, not the system's default.
    SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(form.font), FALSE);
    if (kind == ControlKind::Edit && options.passwordChar) {
        SendMessageW(hwnd, EM_SETPASSWORDCHAR, static_cast<WPARAM>(options.passwordChar), 0);
    }
    if (kind == ControlKind::Page || kind == ControlKind::Panel) {
        // Pages and panels go to the top, above the tab control that a page lies over.
        SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
    // A group's frame lies under every control of its container, so that it paints none of
    // them over; the others keep their order, which is the Tab key's.
    for (Control* group = parent; group && group->kind() == ControlKind::Group;
         group = group->impl().parent) {
        // Repeated for each enclosing group, so nested frames all stay under the controls they
        // hold.
        SetWindowPos(group->impl().hwnd(), HWND_BOTTOM, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
    if (kind == ControlKind::Animation) {
        // 120 ms a frame: one turn of eight dots takes 960 ms.
        SetTimer(hwnd, kAnimationTimer, 120, nullptr);
    }
    // The +1 keeps 0 for forms.
    setControlProps(hwnd, name, static_cast<int>(kind) + 1);
    return control;
}

Control* Form::find(const std::string& name) {
    for (auto& control : impl_->controls) {
        if (control->name() == name) {
            return control.get();
        }
    }
    return nullptr;
}

void Form::show() {
    assert(currentThreadId() == impl_->owner);
    const HWND hwnd = impl_->hwnd();
    // onShow and the focus setting happen only on the change from hidden to shown. Showing a
    // visible form only raises it.
    const bool wasHidden = !IsWindowVisible(hwnd);
    if (wasHidden && onShow) {
        onShow();
    }
    // Cleared before showing, so any WM_ACTIVATE that the calls below cause is noticed.
    impl_->activated = false;
    ShowWindow(hwnd, SW_SHOW);
    SetForegroundWindow(hwnd);
    BringWindowToTop(hwnd);
    if (wasHidden) {
        // The first field has the focus, so the first keystroke is not lost.
        if (const HWND first = GetNextDlgTabItem(hwnd, nullptr, FALSE)) {
            SetFocus(first);
        }
    }
    // Without a window manager the system may not activate it; it is the active form all
    // the same.
    if (wasHidden && !impl_->activated && onActivate) {
        // onActivate runs only on the change from hidden to shown, and only when the system has
        // not already activated the form.
        onActivate();
    }
}

void Form::hide() {
    ShowWindow(impl_->hwnd(), SW_HIDE);
}

bool Form::visible() const {
    return IsWindowVisible(impl_->hwnd()) != FALSE;
}

void Form::selectPage(Control& page) {
    // A page without a parent is ignored.
    if (page.impl().parent) {
        showPage(*impl_, *page.impl().parent, page);
    }
}

Control* Form::selectedPage(Control& pageControl) {
    // Null until the page control has a page.
    return pageControl.impl().selectedPage;
}

int Form::messageBox(const std::string& text, const std::string& caption, unsigned flags) {
    // The system gives the activation back to the form as the box closes.
    return platform::messageBox(text, caption, flags, nativeHandle());
}

void* Form::nativeHandle() const {
    return impl_->frame->nativeHandle();
}

}  // namespace kondral::platform
