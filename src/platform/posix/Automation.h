// Automation of the headless platform, for the stand-in host and the tests (POSIX only): what
// a person would do with the message boxes on screen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/MessageLoop.h"

namespace kondral::platform::automation {

enum class BoxMode {
    DismissAtOnce,  // every box is answered with its default button as soon as it opens
    Hold,           // boxes stay open until dismissBox()
};

// Any thread. The default is DismissAtOnce. Switching to DismissAtOnce does not close boxes
// that are already open.
void setBoxMode(BoxMode mode);
BoxMode boxMode();

struct BoxInfo {
    std::uint64_t id = 0;  // unique for the process
    std::string caption;   // UTF-8
    std::string text;      // UTF-8
    unsigned flags = 0;
    ThreadId owner = 0;            // the thread blocked in the box
    void* ownerWindow = nullptr;   // the window it is modal to; null: task-modal
    int result = 0;      // the button that closed it; 0 while open
};

// Any thread. The boxes open now, oldest first.
std::vector<BoxInfo> openBoxes();

// Any thread. The button a box with `flags` answers with when dismissed without a choice.
int defaultButtonOf(unsigned flags);
// Any thread. Closes box `id` with `result` (kIdOk...). False if no such box is open.
bool dismissBox(std::uint64_t id, int result);

// Any thread. The oldest open box, once there is one; nullopt if none opens within `ms`.
std::optional<BoxInfo> waitForBox(unsigned ms);

// Any thread. Every box shown since the start or the last clearShownBoxes(), in order, closed
// ones with their result. Clearing forgets the closed ones only.
std::vector<BoxInfo> shownBoxes();
void clearShownBoxes();

}  // namespace kondral::platform::automation
