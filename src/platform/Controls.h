// The control toolkit: one form (a modeless dialog) with its controls, written once and shown
// by either backend. Win32: a real top-level window of real child windows (tab control, group
// boxes, statics, edits, buttons; panels and the busy animation drawn here), with the dialog
// manager's keyboard handling. POSIX: headless controls with the same state and handlers,
// registered in the platform library for the automation interface (FormAutomation.h).
//
// Owner thread only (the thread that made the form), for every call and every handler. A
// handler may hide the form or change any control; it must not destroy the form.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kondral::platform {

enum class ControlKind {
    PageControl,  // holds the pages; one is selected
    Page,         // a page of a page control, with its caption on the tab
    Group,        // a framed group with a caption
    Label,
    Edit,         // one line of text
    CheckBox,
    RadioButton,  // the radio buttons with one parent exclude each other
    Button,
    Panel,        // a sky-blue lowered panel over other controls
    Animation,    // a small looping busy animation, running while visible
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class Form;

class Control {
  public:
    struct Impl;
    explicit Control(std::unique_ptr<Impl> impl);
    ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    const std::string& name() const;
    ControlKind kind() const;

    // UTF-8. The caption of a page, group, label, check box, radio button, button or panel;
    // the contents of an edit box.
    std::string text() const;
    void setText(const std::string& text);
    // Check boxes and radio buttons. Checking a radio button unchecks the others of its
    // parent; setting does not call the click handler.
    bool checked() const;
    void setChecked(bool checked);
    // The control's own state, not its parent's.
    bool enabled() const;
    void setEnabled(bool enabled);
    bool visible() const;
    void setVisible(bool visible);

    // Called when the user (or the automation) clicks the control: after a check box toggled
    // or a radio button became checked. Never for a disabled control.
    std::function<void()> onClick;

    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

struct ControlOptions {
    char passwordChar = 0;  // edit boxes: shown in place of each character
    bool tabStop = true;    // reached by the Tab key (edits, check boxes, radios, buttons)
    bool isDefault = false; // the button Enter presses
    bool isCancel = false;  // the button Esc presses
    bool wrap = false;      // labels: lines break to fit (else one line ending in an ellipsis)
};

struct FormOptions {
    std::string name;       // found by the automation under this name
    std::string caption;    // UTF-8
    int clientWidth = 0;
    int clientHeight = 0;
    std::string fontName;   // UTF-8; the system's Japanese UI font when it is not installed
    int fontPoints = 9;
};

class Form {
  public:
    // Calling thread, which becomes the owner. The form starts hidden, centred on the screen.
    explicit Form(const FormOptions& options);
    ~Form();
    Form(const Form&) = delete;
    Form& operator=(const Form&) = delete;

    // Adds a control; `parent` null puts it on the form itself. A page's parent is its page
    // control; every other control lies on the form, a page, a group or a panel. Names are
    // unique within the form.
    Control& add(ControlKind kind, const std::string& name, Control* parent,
                 const std::string& text, Rect rect, ControlOptions options = {});
    // Null if the form has no control of that name.
    Control* find(const std::string& name);

    // Shows the form, or brings it to the front when it is shown already. onShow runs when it
    // was hidden, before it appears; onActivate once it is the active window.
    void show();
    // Hides the form (its title bar's close button does the same, unless onClose is set).
    void hide();
    bool visible() const;

    // Selects a page of its page control.
    void selectPage(Control& page);
    // The selected page of a page control, null if none.
    Control* selectedPage(Control& pageControl);

    std::function<void()> onShow;
    std::function<void()> onActivate;
    // The title bar's close; unset: the form hides.
    std::function<void()> onClose;
    // What the automation reads as "no job runs" (FormAutomation.h); unset: always true.
    std::function<bool()> idleQuery;

    // A modal message box owned by the form (MessageBox.h). When it closes the form becomes
    // the active window again, so onActivate runs if the form is shown.
    int messageBox(const std::string& text, const std::string& caption, unsigned flags);

    // The native window (HWND on Win32), to own message boxes; a handle of the platform
    // library's registry on POSIX.
    void* nativeHandle() const;

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kondral::platform
