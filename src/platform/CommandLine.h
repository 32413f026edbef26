// The program's command-line arguments as UTF-8, whatever the system's ANSI code page.
// Win32: taken from the wide command line. POSIX: argv as given (UTF-8 file names).
#pragma once

#include <string>
#include <vector>

namespace kondral::platform {

// Main thread, from main(). The arguments after the program name.
std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace kondral::platform
