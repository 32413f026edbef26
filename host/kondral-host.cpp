// kondral-host: a stand-in for the mail client. It loads the plug-in the way the client does,
// calls BKC_OnStart and BKC_OnMenuInit, serves its main thread's messages, and runs the steps
// of a small script from its command line; at the end it calls BKC_OnExit and unloads the
// plug-in, as the client does when it closes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "HostApi.h"
#include "platform/CommandLine.h"
#include "platform/HostSupport.h"
#include "platform/MessageLoop.h"
#include "platform/Module.h"
#include "platform/Text.h"

namespace kondral::host {
namespace {

using platform::MenuHandle;

constexpr int kExitOk = 0;
constexpr int kExitStepFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitRefused = 3;
constexpr int kExitCannotLoad = 4;

constexpr const char* kUsage =
    "usage: kondral-host --plugin PATH --data DIR [STEP...]\n"
    "Loads the plug-in at PATH as the mail client does, with DIR as the data folder, calls\n"
    "BKC_OnStart and BKC_OnMenuInit, runs the steps in order (serving the main thread's\n"
    "messages between them), then calls BKC_OnExit and unloads the plug-in.\n"
    "steps:\n";

using OnStartProc = int(KONDRAL_STDCALL*)();
using OnMenuInitProc = int(KONDRAL_STDCALL*)(void* window, void* menu, int menuType);
using OnPlugInSetupProc = int(KONDRAL_STDCALL*)(void* window);
using OnPlugInInfoProc = int(KONDRAL_STDCALL*)(void* record);

class Host {
  public:
    explicit Host(std::uintptr_t module) : module_(module) { buildMenu(); }
    ~Host() {
        finish();
        platform::destroyMenu(mainMenu_);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    template <typename Proc>
    Proc plugInExport(const char* name) const {
        auto proc = reinterpret_cast<Proc>(platform::findExport(module_, name));
        if (proc == nullptr) {
            std::fprintf(stderr, "kondral-host: the plug-in does not export %s\n", name);
        }
        return proc;
    }

    bool start() {
        auto onStart = plugInExport<OnStartProc>("BKC_OnStart");
        auto onMenuInit = plugInExport<OnMenuInitProc>("BKC_OnMenuInit");
        if (!onStart || !onMenuInit) {
            return false;
        }
        onStart();
        onMenuInit(nullptr, mainMenu_, 0);
        return true;
    }

    // The client's closing: BKC_OnExit once, then the unload.
    bool exitPlugIn() {
        if (exited_ || module_ == 0) {
            return true;
        }
        exited_ = true;
        auto onExit = plugInExport<OnStartProc>("BKC_OnExit");
        if (!onExit) {
            return false;
        }
        onExit();
        return true;
    }

    void unload() {
        if (module_ != 0) {
            platform::unloadPluginLibrary(module_);
            module_ = 0;
        }
    }

    void finish() {
        exitPlugIn();
        unload();
    }

    bool loaded() const { return module_ != 0; }
    MenuHandle mainMenu() const { return mainMenu_; }

  private:
    // The client's main menu as far as the plug-in sees it: the fifth menu holds, third, the
    // sub-menu that plug-ins add their commands to.
    void buildMenu() {
        mainMenu_ = platform::createMenu();
        const char* top[] = {"File", "Edit", "View", "Message", "Tools", "Help"};
        for (const char* name : top) {
            MenuHandle popup = platform::createMenu();
            if (std::strcmp(name, "Tools") == 0) {
                platform::appendMenuItem(popup, platform::kMfString, 101, "Options...");
                platform::appendMenuItem(popup, platform::kMfString, 102, "Address Book");
                platform::appendMenuItem(popup, platform::kMfPopup,
                                         reinterpret_cast<std::uintptr_t>(platform::createMenu()),
                                         "Plug-ins");
            }
            platform::appendMenuItem(mainMenu_, platform::kMfPopup,
                                     reinterpret_cast<std::uintptr_t>(popup), name);
        }
    }

    std::uintptr_t module_;
    MenuHandle mainMenu_ = nullptr;
    bool exited_ = false;
};

void printMenu(MenuHandle menu, int depth) {
    for (const auto& item : platform::menuItems(menu)) {
        const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
        if (item.separator) {
            std::printf("%s-\n", indent.c_str());
        } else if (item.subMenu) {
            std::printf("%s%s\n", indent.c_str(), item.text.c_str());
            printMenu(item.subMenu, depth + 1);
        } else {
            std::printf("%s%s [%u]\n", indent.c_str(), item.text.c_str(),
                        static_cast<unsigned>(item.id));
        }
    }
}

// One step of the script: its argument count and what it does (false: the step failed).
struct StepKind {
    int arguments;
    const char* help;
    std::function<bool(Host&, const std::vector<std::string>&)> run;
};

const std::map<std::string, StepKind>& stepKinds() {
    static const std::map<std::string, StepKind> kinds = {
        {"info",
         {0, "print the plug-in's information record, one field a line",
          [](Host& host, const std::vector<std::string>&) {
              auto proc = host.plugInExport<OnPlugInInfoProc>("BKC_OnPlugInInfo");
              if (!proc) {
                  return false;
              }
              char record[320] = {};
              proc(record);
              for (int field = 0; field < 4; ++field) {
                  const char* text = record + field * 80;
                  std::printf("%s\n",
                              platform::cp932ToUtf8(std::string(text, strnlen(text, 80))).c_str());
              }
              return true;
          }}},
        {"menu",
         {0, "print the main menu with its sub-menus, command items with their identifier",
          [](Host& host, const std::vector<std::string>&) {
              printMenu(host.mainMenu(), 0);
              return true;
          }}},
        {"command",
         {0, "pick the menu item the plug-in registered",
          [](Host&, const std::vector<std::string>&) {
              if (registeredCommands().empty()) {
                  std::fprintf(stderr, "kondral-host: the plug-in registered no command\n");
                  return false;
              }
              registeredCommands().front().proc(0, 0);
              return true;
          }}},
        {"setup",
         {0, "call BKC_OnPlugInSetup, as the client's plug-in settings do",
          [](Host& host, const std::vector<std::string>&) {
              auto proc = host.plugInExport<OnPlugInSetupProc>("BKC_OnPlugInSetup");
              return proc != nullptr && (proc(nullptr), true);
          }}},
        {"pump",
         {1, "serve the main thread's messages for MS milliseconds",
          [](Host&, const std::vector<std::string>& args) {
              char* end = nullptr;
              const unsigned long ms = std::strtoul(args[0].c_str(), &end, 10);
              if (args[0].empty() || *end != 0) {
                  std::fprintf(stderr, "kondral-host: pump wants milliseconds, not %s\n",
                               args[0].c_str());
                  return false;
              }
              // Bounded by the clock, not by the number of messages.
              const auto deadline =
                  std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
              for (;;) {
                  platform::processMessages();
                  const auto now = std::chrono::steady_clock::now();
                  if (now >= deadline) {
                      return true;
                  }
                  platform::waitMessage(static_cast<unsigned>(
                      std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()));
              }
          }}},
        {"exit",
         {0, "call BKC_OnExit (otherwise done at the end)",
          [](Host& host, const std::vector<std::string>&) { return host.exitPlugIn(); }}},
        {"unload",
         {0, "call BKC_OnExit if not yet done, then unload the plug-in",
          [](Host& host, const std::vector<std::string>&) {
              host.finish();
              return true;
          }}},
    };
    return kinds;
}

struct Step {
    std::string name;
    std::vector<std::string> arguments;
};

void printUsage(std::FILE* out) {
    std::fputs(kUsage, out);
    for (const auto& [name, kind] : stepKinds()) {
        std::fprintf(out, "  %-8s%s %s\n", name.c_str(), kind.arguments ? " MS" : "   ", kind.help);
    }
}

// An error that one of the host's own handlers let out: printed, and the loop goes on. The
// plug-in's errors stay in the plug-in, which shows them itself.
void printHandlerError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kondral-host: error in a handler: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kondral-host: unknown error in a handler\n");
    }
}

int run(const std::vector<std::string>& args) {
    platform::setExceptionHandler(printHandlerError);
    std::string plugin;
    std::string data;
    std::vector<Step> steps;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            printUsage(stdout);
            return kExitOk;
        }
        if (arg == "--plugin" || arg == "--data") {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "kondral-host: %s wants a value\n", arg.c_str());
                return kExitUsage;
            }
            (arg == "--plugin" ? plugin : data) = args[++i];
            continue;
        }
        const auto kind = stepKinds().find(arg);
        if (kind == stepKinds().end()) {
            std::fprintf(stderr, "kondral-host: unknown step or option: %s\n", arg.c_str());
            printUsage(stderr);
            return kExitUsage;
        }
        Step step{arg, {}};
        for (int n = 0; n < kind->second.arguments; ++n) {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "kondral-host: step %s wants %d argument(s)\n", arg.c_str(),
                             kind->second.arguments);
                return kExitUsage;
            }
            step.arguments.push_back(args[++i]);
        }
        steps.push_back(std::move(step));
    }
    if (plugin.empty() || data.empty()) {
        std::fprintf(stderr, "kondral-host: --plugin and --data are required\n");
        printUsage(stderr);
        return kExitUsage;
    }

    // The client hands its data folder over in its own code page, ending with a separator.
    std::string folder = platform::absolutePath(data);
    if (!folder.empty() && folder.back() != platform::pathSeparator()) {
        folder += platform::pathSeparator();
    }
    const auto folderCp932 = platform::utf8ToCp932(folder);
    if (folder.empty() || !folderCp932) {
        std::fprintf(stderr, "kondral-host: the data folder %s cannot be handed to a plug-in\n",
                     data.c_str());
        return kExitUsage;
    }
    setDataFolder(*folderCp932);

    // The client's main window exists before any plug-in is loaded; the plug-in's boxes are
    // modal to it.
    struct MainWindow {
        void* handle = platform::createHostMainWindow();
        ~MainWindow() {
            setMainWindow(nullptr);
            platform::destroyHostMainWindow(handle);
        }
    } mainWindow;
    setMainWindow(mainWindow.handle);

    std::uintptr_t module = 0;
    std::string error;
    switch (platform::loadPluginLibrary(plugin, module, error)) {
        case platform::LoadResult::Loaded:
            break;
        case platform::LoadResult::Refused:
            std::fprintf(stderr, "kondral-host: load refused: %s (%s)\n", plugin.c_str(),
                         error.c_str());
            return kExitRefused;
        case platform::LoadResult::NotFound:
            std::fprintf(stderr, "kondral-host: cannot load %s: %s\n", plugin.c_str(),
                         error.c_str());
            return kExitCannotLoad;
    }

    Host host(module);
    if (!host.start()) {
        return kExitStepFailed;
    }
    for (const Step& step : steps) {
        platform::processMessages();
        if (!host.loaded() && step.name != "menu") {
            std::fprintf(stderr, "kondral-host: step %s after unload\n", step.name.c_str());
            return kExitStepFailed;
        }
        if (!stepKinds().at(step.name).run(host, step.arguments)) {
            return kExitStepFailed;
        }
        std::fflush(stdout);
    }
    platform::processMessages();
    host.finish();
    return kExitOk;
}

}  // namespace
}  // namespace kondral::host

int main(int argc, char** argv) {
    try {
        return kondral::host::run(kondral::platform::commandLineArguments(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kondral-host: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kondral-host: unknown error\n");
    }
    return kondral::host::kExitStepFailed;
}
