// Where the network tools take the password from. On the command line it is in the process
// list for every local user to read, so it may also come from the environment or standard
// input instead.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

namespace kondral::tools {

// The help lines that say so.
inline const char* const kPasswordHelp =
    "The password may instead come from the environment variable KONDRAL_PASSWORD, or from\n"
    "the first line of standard input with --password - ; either keeps it out of the\n"
    "process list, where --password P shows it to every local user.\n";

// A network tool's usage, then those lines: to standard output when asked for (--help), to
// standard error after a bad command line.
inline void printUsage(const char* usage, bool asked) {
    std::fputs(usage, asked ? stdout : stderr);
    std::fputs(kPasswordHelp, asked ? stdout : stderr);
}

// The value of --password: "-" reads the first line of standard input (without its line end).
inline std::string passwordArgument(const std::string& value) {
    if (value != "-")
        return value;
    std::string line;
    std::getline(std::cin, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    return line;
}

// KONDRAL_PASSWORD, when no --password was given.
inline std::optional<std::string> passwordFromEnvironment() {
    const char* value = std::getenv("KONDRAL_PASSWORD");
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

}  // namespace kondral::tools
