/*
 * Turns an error that escaped the plug-in into one error box: the exception's message, or a fixed
 * text when it is not a std::exception, ended with a full stop.
 */
#include "plugin/UnexpectedError.h"

#include <string>

#include "platform/MessageBox.h"
#include "runtime/HostWindow.h"

namespace kondral::plugin {

void showUnexpectedError(std::exception_ptr error) {
    std::string text;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        text = "Unknown error";
    }
    // An empty message stays empty; "Failed" becomes "Failed." while "Done." is left unchanged.
    if (!text.empty() && text.back() != '.') {
        text += '.';
    }
    runtime::messageBox(text, "Kondral", platform::kMbOk | platform::kMbIconError);
}

}  // namespace kondral::plugin
