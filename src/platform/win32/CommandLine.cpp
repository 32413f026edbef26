#include "platform/CommandLine.h"

// windows.h must come first: shellapi.h relies on its types.
#include <windows.h>

#include <shellapi.h>

#include <memory>

#include "platform/win32/Wide.h"

namespace kondral::platform {
namespace {

struct LocalFreer {
    void operator()(wchar_t** p) const { LocalFree(p); }
};

}  // namespace

std::vector<std::string> commandLineArguments(int argc, char** argv) {
    int count = 0;
    std::unique_ptr<wchar_t*, LocalFreer> wide(CommandLineToArgvW(GetCommandLineW(), &count));
    std::vector<std::string> args;
    if (!wide) {
        // Fall back on the ANSI arguments rather than losing them.
        for (int i = 1; i < argc; ++i) {
            args.emplace_back(argv[i]);
        }
        return args;
    }
    for (int i = 1; i < count; ++i) {
        args.push_back(detail::fromWide(wide.get()[i]));
    }
    return args;
}

}  // namespace kondral::platform
