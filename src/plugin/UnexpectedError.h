// The box the plug-in shows for an error that none of its own handlers caught, one that
// reached the message dispatch: the system's box for unexpected errors (the error's message,
// with a full stop, under the library's name, with the stop sign).
#pragma once

#include <exception>

namespace kondral::plugin {

// Main thread; installed as the plug-in's exception handler of the message loop.
void showUnexpectedError(std::exception_ptr error);

}  // namespace kondral::plugin
