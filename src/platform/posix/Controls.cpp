// Headless controls: the state a real control keeps, and its click behaviour, with the forms
// registered by name for the automation interface.
#include <algorithm>
#include <cassert>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/Controls.h"
#include "platform/FormAutomation.h"
#include "platform/MessageBox.h"
#include "platform/MessageLoop.h"
#include "platform/common/NoDestructor.h"
#include "platform/posix/Automation.h"

namespace kondral::platform {

// form points at the Form::Impl whose controls vector owns this control. Radio groups and pages
// are grouped by parent. index is the position in that vector and is sent as the click message's
// wParam.
struct Control::Impl {
    Form::Impl* form = nullptr;
    Control* parent = nullptr;
    std::string name;
    ControlKind kind = ControlKind::Label;
    std::string text;
    bool checked = false;
    bool enabled = true;
    bool visible = true;
    ControlOptions options;
    Control* selectedPage = nullptr;  // page controls
    std::size_t index = 0;            // in the form's list
};

// form points back at the public Form, so queued clicks and automation can reach selectPage, find
// and idleQuery from the Impl alone. The clicks posted by clickControl arrive through window.
struct Form::Impl {
    FormOptions options;
    ThreadId owner = currentThreadId();
    std::vector<std::unique_ptr<Control>> controls;
    bool visible = false;
    Form* form = nullptr;
    std::unique_ptr<MessageWindow> window;  // queued clicks
};

namespace {

// Posted by clickControl; its wParam is the index of the clicked control in Form::Impl::controls.
constexpr unsigned kClickMessage = kUserMessage + 1;

// Lets automation find a live form by name from any thread. The mutex guards the map only, not the
// forms it points at.
struct Registry {
    std::mutex mutex;
    std::map<std::string, Form::Impl*> forms;
};

Registry& registry() {
    static detail::NoDestructor<Registry> instance;
    return instance.get();
}

// The check exists only in debug builds; the void cast keeps the parameter used when assert
// compiles to nothing.
void assertOwner(const Form::Impl& form) {
    assert(currentThreadId() == form.owner);
    (void)form;
}

// What a click does to the control before its handler runs.
void performClick(Control& control) {
    auto& c = control.impl();
    // Enabled is checked when the queued message runs, so a click posted before the control was
    // disabled does nothing.
    if (!c.enabled) {
        return;
    }
    // A page selects itself and does not run onClick.
    if (c.kind == ControlKind::Page) {
        c.form->form->selectPage(control);  // a click on its tab
        return;
    }
    if (c.kind == ControlKind::CheckBox) {
        // The state changes before onClick, so the handler already sees the new state; a radio
        // button also clears its siblings through setChecked.
        c.checked = !c.checked;
    } else if (c.kind == ControlKind::RadioButton) {
        control.setChecked(true);
    }
    if (control.onClick) {
        control.onClick();
    }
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
    assertOwner(*impl_->form);
    return impl_->text;
}

void Control::setText(const std::string& text) {
    assertOwner(*impl_->form);
    impl_->text = text;
}

bool Control::checked() const {
    return impl_->checked;
}

// Checking a radio button clears every other radio button with the same parent anywhere in the
// form, top-level ones included when parent is null. Unchecking touches no sibling.
void Control::setChecked(bool checked) {
    assertOwner(*impl_->form);
    impl_->checked = checked;
    if (checked && impl_->kind == ControlKind::RadioButton) {
        for (auto& other : impl_->form->controls) {
            auto& o = other->impl();
            if (other.get() != this && o.kind == ControlKind::RadioButton &&
                o.parent == impl_->parent) {
                o.checked = false;
            }
        }
    }
}

bool Control::enabled() const {
    return impl_->enabled;
}

void Control::setEnabled(bool enabled) {
    assertOwner(*impl_->form);
    impl_->enabled = enabled;
}

bool Control::visible() const {
    return impl_->visible;
}

void Control::setVisible(bool visible) {
    assertOwner(*impl_->form);
    impl_->visible = visible;
}

Form::Form(const FormOptions& options) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    impl_->form = this;
    // The handler keeps a raw Impl pointer; ~Form destroys the window in its body, before impl_ is
    // destroyed, so self is alive for as long as the window can deliver messages.
    Impl* self = impl_.get();
    impl_->window = std::make_unique<MessageWindow>(
        [self](unsigned msg, std::uintptr_t wParam, std::intptr_t) -> std::intptr_t {
            // A wParam outside the controls list is ignored.
            if (msg == kClickMessage && wParam < self->controls.size()) {
                performClick(*self->controls[wParam]);
            }
            return 0;
        });
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Form names are unique among live forms; constructing a second form named like a live one
    // throws here.
    if (!r.forms.emplace(options.name, impl_.get()).second) {
        throw std::logic_error("a form named " + options.name + " exists already");
    }
}

// Unregistering comes first, so automation stops finding the form before its window goes.
Form::~Form() {
    auto& r = registry();
    {
        std::lock_guard lock(r.mutex);
        r.forms.erase(impl_->options.name);
    }
    impl_->window.reset();
}

// The rectangle is unnamed and unused: no geometry is kept. A duplicate name throws; the index is
// the list size before the push, so the third control added gets index 2.
Control& Form::add(ControlKind kind, const std::string& name, Control* parent,
                   const std::string& text, Rect, ControlOptions options) {
    assertOwner(*impl_);
    if (find(name)) {
        throw std::logic_error("a control named " + name + " exists already");
    }
    auto impl = std::make_unique<Control::Impl>();
    impl->form = impl_.get();
    impl->parent = parent;
    impl->name = name;
    impl->kind = kind;
    impl->text = text;
    impl->options = options;
    impl->index = impl_->controls.size();
    impl_->controls.push_back(std::make_unique<Control>(std::move(impl)));
    Control& control = *impl_->controls.back();
    // With pages A then B added under one page control, A becomes its selected page and stays
    // visible, and B starts hidden.
    if (kind == ControlKind::Page && parent) {
        // A page is visible while it is selected; the first one starts selected.
        control.impl().visible = parent->impl().selectedPage == nullptr;
        if (!parent->impl().selectedPage) {
            parent->impl().selectedPage = &control;
        }
    }
    return control;
}

// Linear search in the order controls were added; the first match wins. There is no owner
// assertion here.
Control* Form::find(const std::string& name) {
    for (auto& control : impl_->controls) {
        if (control->name() == name) {
            return control.get();
        }
    }
    return nullptr;
}

// onShow runs while visible() is still false, onActivate after it turns true; calling show on a
// visible form runs neither.
void Form::show() {
    assertOwner(*impl_);
    if (impl_->visible) {
        return;  // brought to the front: it is the active window already
    }
    if (onShow) {
        onShow();
    }
    impl_->visible = true;
    if (onActivate) {
        onActivate();
    }
}

// Hiding runs no callback.
void Form::hide() {
    assertOwner(*impl_);
    impl_->visible = false;
}

bool Form::visible() const {
    return impl_->visible;
}

// A page without a parent control is ignored. Otherwise the page becomes its parent's selected
// page, and among that parent's pages only it is visible.
void Form::selectPage(Control& page) {
    assertOwner(*impl_);
    Control* pageControl = page.impl().parent;
    if (!pageControl) {
        return;
    }
    pageControl->impl().selectedPage = &page;
    for (auto& other : impl_->controls) {
        if (other->impl().kind == ControlKind::Page && other->impl().parent == pageControl) {
            other->impl().visible = other.get() == &page;
        }
    }
}

Control* Form::selectedPage(Control& pageControl) {
    return pageControl.impl().selectedPage;
}

// The form's window handle is passed as the box's owner window. After the box returns, onActivate
// runs again only while the form is visible.
int Form::messageBox(const std::string& text, const std::string& caption, unsigned flags) {
    const int result = platform::messageBox(text, caption, flags, nativeHandle());
    // The owner is active again once its box is gone.
    if (impl_->visible && onActivate) {
        onActivate();
    }
    return result;
}

void* Form::nativeHandle() const {
    return impl_->window->nativeHandle();
}

namespace automation {

namespace {

// The lock covers the lookup only; null for a name that is not registered.
Form::Impl* findForm(const std::string& name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto found = r.forms.find(name);
    return found == r.forms.end() ? nullptr : found->second;
}

// When both the form and the control are missing, the error names the form.
Control* findControl(const std::string& form, const std::string& control, std::string& error) {
    Form::Impl* f = findForm(form);
    if (!f) {
        error = "no window " + form;
        return nullptr;
    }
    Control* c = f->form->find(control);
    if (!c) {
        error = "no control " + control;
    }
    return c;
}

}  // namespace

// Only enabled edit boxes take text. setText runs on the calling thread and asserts the form's
// owner thread, unlike clickControl, which queues its click.
bool setControlText(const std::string& form, const std::string& control, const std::string& text,
                    std::string& error) {
    Control* c = findControl(form, control, error);
    if (!c) {
        return false;
    }
    if (c->kind() != ControlKind::Edit) {
        error = control + " is not an edit box";
        return false;
    }
    if (!c->enabled()) {
        error = control + " is disabled";
        return false;
    }
    c->setText(text);
    return true;
}

// The click is posted to the form's window and runs later on the owner thread, so true means
// queued, not handled; enabled is checked here and again when the click runs.
bool clickControl(const std::string& form, const std::string& control, std::string& error) {
    Control* c = findControl(form, control, error);
    if (!c) {
        return false;
    }
    const auto kind = c->kind();
    if (kind != ControlKind::Button && kind != ControlKind::CheckBox &&
        kind != ControlKind::RadioButton && kind != ControlKind::Page) {
        error = control + " cannot be clicked";
        return false;
    }
    if (!c->enabled()) {
        error = control + " is disabled";
        return false;
    }
    if (!c->impl().form->window->post(kClickMessage, c->impl().index)) {
        error = "the window's queue is full";
        return false;
    }
    return true;
}

bool readControl(const std::string& form, const std::string& control, ControlState& state,
                 std::string& error) {
    // A control name equal to the form's name reads the form: its caption as text, checked false,
    // enabled true, and whether it is shown.
    if (control == form) {
        // The form itself: its caption and whether it is shown.
        Form::Impl* f = findForm(form);
        if (!f) {
            error = "no window " + form;
            return false;
        }
        state = {f->options.caption, false, true, f->visible};
        return true;
    }
    Control* c = findControl(form, control, error);
    if (!c) {
        return false;
    }
    // text() asserts the form's owner thread.
    state.text = c->text();
    state.checked = c->checked();
    state.enabled = c->enabled();
    state.visible = c->visible();
    return true;
}

// Nullopt for an unknown form; a form without an idleQuery counts as idle.
std::optional<bool> formIdle(const std::string& form) {
    Form::Impl* f = findForm(form);
    if (!f) {
        return std::nullopt;
    }
    return f->form->idleQuery ? f->form->idleQuery() : true;
}

namespace {
std::mutex boxesSeenMutex;
// The largest box id that takeNewBoxes has returned, shared by all callers under boxesSeenMutex.
std::uint64_t lastBoxSeen = 0;
}  // namespace

void setBoxesHeld(bool held) {
    setBoxMode(held ? BoxMode::Hold : BoxMode::DismissAtOnce);
}

std::vector<std::string> openBoxTexts() {
    std::vector<std::string> texts;
    for (const auto& box : openBoxes()) {
        texts.push_back(box.text);
    }
    return texts;
}

bool dismissOldestBox() {
    return answerOldestBox(0);
}

// A button of 0 stands for the box's default button, worked out from its flags; the oldest open
// box is the one answered.
bool answerOldestBox(int button) {
    const auto open = openBoxes();
    if (open.empty()) {
        return false;
    }
    return dismissBox(open.front().id, button != 0 ? button : defaultButtonOf(open.front().flags));
}

// Returns the texts of shown boxes whose id exceeds the mark and raises the mark to each one
// taken; clearShownBoxes does not reset the mark.
std::vector<std::string> takeNewBoxes() {
    std::lock_guard lock(boxesSeenMutex);
    std::vector<std::string> texts;
    for (const auto& box : shownBoxes()) {
        if (box.id > lastBoxSeen) {
            texts.push_back(box.text);
            lastBoxSeen = box.id;
        }
    }
    return texts;
}

}  // namespace automation
}  // namespace kondral::platform
