// The automation of forms and message boxes, used by the stand-in host and the tests: what a
// person does with the window and the boxes on screen. Win32 drives the real windows of the
// calling process with window messages (WM_SETTEXT, BM_CLICK, ...); POSIX drives the headless
// controls and boxes of the platform library.
//
// Form and control calls: the owner thread of the form (the host's main thread). Each returns
// false with a text in `error` when the form or control is missing or refuses the action.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kondral::platform::automation {

struct ControlState {
    std::string text;  // UTF-8
    bool checked = false;
    bool enabled = false;
    bool visible = false;
};

// Sets the text of an edit box.
bool setControlText(const std::string& form, const std::string& control,
                    const std::string& text, std::string& error);
// Clicks a button, check box or radio button, or the tab of a page (which selects it). The click is queued to the owner thread, as a
// real click is: it runs when the thread next pumps, in order with what was posted before.
bool clickControl(const std::string& form, const std::string& control, std::string& error);
// Read with the form's own name as `control`: the caption, and whether the form is shown. A
// page is visible while it is selected.
bool readControl(const std::string& form, const std::string& control, ControlState& state,
                 std::string& error);
// The form's idle query (Form::idleQuery); nullopt when there is no such form.
std::optional<bool> formIdle(const std::string& form);

// Message boxes of the process, on any thread's behalf. With `held` false every box is
// answered with its default button as soon as it opens; with true boxes stay until dismissed.
// Call on the main thread (Win32 watches for boxes with a timer of that thread).
void setBoxesHeld(bool held);
// The texts of the open boxes, oldest first.
std::vector<std::string> openBoxTexts();
// Closes the oldest open box with its default button; false when none is open.
bool dismissOldestBox();
// Closes the oldest open box with `button` (kIdYes, kIdNo, ...; 0: its default button);
// false when none is open.
bool answerOldestBox(int button);
// The texts of boxes that opened since the last call, in order (held or answered at once).
std::vector<std::string> takeNewBoxes();

}  // namespace kondral::platform::automation
