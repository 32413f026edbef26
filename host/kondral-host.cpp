// kondral-host: a stand-in for the mail client. It loads the plug-in the way the client does,
// calls BKC_OnStart and BKC_OnMenuInit, serves its main thread's messages, and runs the steps
// of a small script from its command line; at the end it calls BKC_OnExit and unloads the
// plug-in, as the client does when it closes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HostApi.h"
#include "platform/CommandLine.h"
#include "platform/FormAutomation.h"
#include "platform/HostSupport.h"
#include "platform/MessageBox.h"
#include "platform/MessageLoop.h"
#include "platform/Module.h"
#include "platform/Text.h"

namespace kondral::host {
namespace {

using platform::MenuHandle;

// The process's exit codes. 1 covers a failed step, a missing BKC_OnStart or BKC_OnMenuInit, and
// an exception that reaches main. 2 covers bad command-line use and a data folder that cannot be
// converted. 3 and 4 cover the two ways loading the plug-in can fail.
constexpr int kExitOk = 0;
constexpr int kExitStepFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitRefused = 3;
constexpr int kExitCannotLoad = 4;

// The text ends at "steps:"; printUsage appends one line for each entry of stepKinds after it.
constexpr const char* kUsage =
    "usage: kondral-host --plugin PATH --data DIR [--boxes auto|hold] [--script FILE|-]\n"
    "                    [STEP...]\n"
    "Loads the plug-in at PATH as the mail client does, with DIR as the data folder, calls\n"
    "BKC_OnStart and BKC_OnMenuInit, runs the steps in order (serving the main thread's\n"
    "messages between them and during them), then calls BKC_OnExit and unloads the plug-in.\n"
    "--boxes auto (default) prints each message box as it opens and closes it at once;\n"
    "--boxes hold keeps them open until the step dismiss or answer.\n"
    "--script reads further steps from FILE (- for standard input), one a line, the rest of\n"
    "the line after the step's name being its argument, and prints ok or error: TEXT after\n"
    "each.\n"
    "steps:\n";

// The settings window's name for the automation.
constexpr const char* kSettingsForm = "FrmKondral";

using OnStartProc = int(KONDRAL_STDCALL*)();
using OnMenuInitProc = int(KONDRAL_STDCALL*)(void* window, void* menu, int menuType);
using OnPlugInSetupProc = int(KONDRAL_STDCALL*)(void* window);
using OnPlugInInfoProc = int(KONDRAL_STDCALL*)(void* record);

// Holds the loaded module handle and the menu the plug-in sees. Order of use: construction builds
// the menu, start calls BKC_OnStart and then BKC_OnMenuInit, and finish calls BKC_OnExit and
// unloads. finish may run more than once, from the steps, from run and from the destructor; its
// later runs do nothing.
class Host {
  public:
    explicit Host(std::uintptr_t module) : module_(module) { buildMenu(); }
    ~Host() {
        finish();
        // The menu is destroyed only after finish has unloaded the module, so the plug-in never
        // stays loaded past the menu it was given.
        platform::destroyMenu(mainMenu_);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The address is cast to the caller's type without any check, so Proc must match the export's
    // real signature. A missing export gives null and a note on stderr, and every caller tests for
    // null.
    template <typename Proc>
    Proc plugInExport(const char* name) const {
        auto proc = reinterpret_cast<Proc>(platform::findExport(module_, name));
        if (proc == nullptr) {
            std::fprintf(stderr, "kondral-host: the plug-in does not export %s\n", name);
        }
        return proc;
    }

    bool start() {
        // Both exports are looked up before either one is called, so a plug-in lacking either gets
        // neither call. BKC_OnMenuInit gets a null window, the main menu and menu type 0.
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
        // exited_ is set before the lookup, so a missing BKC_OnExit is reported only once; every
        // later call returns true without calling. Once unloaded (module_ 0), nothing is called
        // either.
        if (exited_ || module_ == 0) {
            return true;
        }
        exited_ = true;
        // BKC_OnExit has the same shape as BKC_OnStart, no arguments and an int result, so
        // OnStartProc serves for both.
        auto onExit = plugInExport<OnStartProc>("BKC_OnExit");
        if (!onExit) {
            return false;
        }
        onExit();
        return true;
    }

    void unload() {
        if (module_ != 0) {
            // Zeroing module_ is what loaded() reads. runNext then refuses every step but menu,
            // and exitPlugIn returns at once.
            platform::unloadPluginLibrary(module_);
            module_ = 0;
        }
    }

    void finish() {
        // The order matters: BKC_OnExit must run while the module is still loaded.
        exitPlugIn();
        unload();
    }

    bool loaded() const { return module_ != 0; }
    MenuHandle mainMenu() const { return mainMenu_; }

  private:
    // The client's main menu as far as the plug-in sees it: the fifth menu holds, third, the
    // sub-menu that plug-ins add their commands to.
    void buildMenu() {
        // Of the six top-level popups, only Tools (the fifth) gets items. These are two plain
        // commands with ids 101 and 102, then a Plug-ins popup that starts empty for
        // BKC_OnMenuInit to fill.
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

    // 0 once unload has run; loaded() and exitPlugIn test for that.
    std::uintptr_t module_;
    MenuHandle mainMenu_ = nullptr;
    bool exited_ = false;
};

// Walks the menu depth first, indenting two spaces per level. For example, "Tools" prints at depth
// 0, followed by "  Options... [101]" and "  Plug-ins", with the plug-in's items four spaces in.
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

// Waits: the main thread keeps serving its messages until `done` holds or `ms` pass. A
// condition that another thread may change without a message for this thread (a worker's
// box) is looked at again every `recheckMs`.
bool pumpUntil(const std::function<bool()>& done, unsigned long ms, unsigned recheckMs = 0) {
    // Messages are processed and done is tested before any wait. A condition that already holds
    // returns true at once, and with ms 0 a false one returns false after a single pass.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        platform::processMessages();
        if (done && done()) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        // The remainder is rounded up, so 3.2 ms left waits 4 ms rather than 3 and then spinning
        // on a zero wait. With recheckMs 20 and 1000 ms left, each wait lasts at most 20 ms before
        // done is tested again.
        auto left = static_cast<unsigned>(
            std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
        if (recheckMs != 0 && left > recheckMs) {
            left = recheckMs;
        }
        platform::waitMessage(left);
    }
}

// The whole text must be consumed, so "12ms" fails. A leading minus is refused explicitly, since
// strtoul would accept "-5" and wrap it to a huge value.
bool parseNumber(const std::string& text, unsigned long& value) {
    char* end = nullptr;
    value = std::strtoul(text.c_str(), &end, 10);
    return !text.empty() && *end == 0 && text[0] != '-';
}

// A text on one line: each CR LF (and a lone CR or LF) as the two characters \n.
std::string oneLine(const std::string& text) {
    // For example, "a\r\nb\rc" becomes a\nb\nc with a literal backslash and n in place of each
    // break, and CR LF counts as one break.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            out += "\\n";
        } else {
            out += text[i];
        }
    }
    return out;
}

// A control's text inside double quotes: quotes and backslashes escaped, line ends as \n.
std::string quoted(const std::string& text) {
    // Each double quote becomes a backslash and a quote. For example, say "hi" on two lines
    // becomes "say \"hi\"\n...", all on one output line.
    std::string out = "\"";
    for (char c : oneLine(text)) {
        if (c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Set once from --boxes, before the plug-in is loaded. In hold mode printNewBoxes prints nothing,
// and boxes are left for the boxes, dismiss and answer steps.
bool holdBoxes = false;

// In the default mode every box is printed as it is seen.
void printNewBoxes() {
    if (holdBoxes) {
        return;
    }
    for (const auto& text : platform::automation::takeNewBoxes()) {
        std::printf("box: %s\n", oneLine(text).c_str());
    }
    // The flush lets a program that reads stdout see each box line before the step's ok or error
    // reply.
    std::fflush(stdout);
}

// One step of the script: its argument count on the command line, and what it does (false:
// the step failed, with the reason in `error`).
using StepArgs = std::vector<std::string>;
// arguments is 0, 1 or 2. Both the command-line parser and parseScriptLine fill StepArgs with
// exactly that many strings, so each run may index args without checking its size.
struct StepKind {
    int arguments;
    const char* argumentHelp;
    const char* help;
    std::function<bool(Host&, const StepArgs&, std::string& error)> run;
};

// Built on first use. Because a std::map keeps its keys in order, printUsage lists the steps
// alphabetically.
const std::map<std::string, StepKind>& stepKinds() {
    static const std::map<std::string, StepKind> kinds = {
        {"info",
         {0, "", "print the plug-in's information record, one field a line",
          [](Host& host, const StepArgs&, std::string& error) {
              auto proc = host.plugInExport<OnPlugInInfoProc>("BKC_OnPlugInInfo");
              if (!proc) {
                  error = "the plug-in does not export BKC_OnPlugInInfo";
                  return false;
              }
              // The record is read as four fields of 80 bytes each. strnlen keeps a field that
              // fills all 80 bytes with no terminator from running into the next, and each field
              // is converted from code page 932 to UTF-8 for printing.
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
         {0, "", "print the main menu with its sub-menus, command items with their identifier",
          [](Host& host, const StepArgs&, std::string&) {
              printMenu(host.mainMenu(), 0);
              return true;
          }}},
        {"command",
         {0, "", "pick the menu item the plug-in registered",
          [](Host&, const StepArgs&, std::string& error) {
              // Only the first registered command is ever run, with 0 as both its window and its
              // param.
              if (registeredCommands().empty()) {
                  error = "the plug-in registered no command";
                  return false;
              }
              registeredCommands().front().proc(0, 0);
              return true;
          }}},
        {"setup",
         {0, "", "call BKC_OnPlugInSetup, as the client's plug-in settings do",
          [](Host& host, const StepArgs&, std::string& error) {
              auto proc = host.plugInExport<OnPlugInSetupProc>("BKC_OnPlugInSetup");
              if (!proc) {
                  error = "the plug-in does not export BKC_OnPlugInSetup";
                  return false;
              }
              // A null window is given as the settings' parent.
              proc(nullptr);
              return true;
          }}},
        {"pump",
         {1, "MS", "serve the main thread's messages for MS milliseconds",
          [](Host&, const StepArgs& args, std::string& error) {
              unsigned long ms = 0;
              if (!parseNumber(args[0], ms)) {
                  error = "pump wants milliseconds, not " + args[0];
                  return false;
              }
              // The condition never holds, so pump always lasts the full MS and returns true. The
              // condition only serves to print boxes as they appear during the wait.
              pumpUntil([] {
                  printNewBoxes();
                  return false;
              }, ms);
              return true;
          }}},
        {"set",
         {2, "NAME TEXT", "set the text of the settings window's edit box NAME",
          [](Host&, const StepArgs& args, std::string& error) {
              // set and click both return the automation's own result, and that call fills error.
              return platform::automation::setControlText(kSettingsForm, args[0], args[1],
                                                          error);
          }}},
        {"click",
         {1, "NAME", "click the settings window's button, check box or radio button NAME",
          [](Host&, const StepArgs& args, std::string& error) {
              // The click is queued as a real one is, ahead of the next step; when its
              // handler opens a box, the next steps run inside the box's loop.
              return platform::automation::clickControl(kSettingsForm, args[0], error);
          }}},
        {"get",
         {1, "NAME", "print NAME text=\"...\" checked=0|1 enabled=0|1 visible=0|1",
          [](Host&, const StepArgs& args, std::string& error) {
              platform::automation::ControlState state;
              if (!platform::automation::readControl(kSettingsForm, args[0], state, error)) {
                  return false;
              }
              // The text is quoted and kept on one line, so a text with spaces or line breaks
              // cannot break the line's key=value layout.
              std::printf("%s text=%s checked=%d enabled=%d visible=%d\n", args[0].c_str(),
                          quoted(state.text).c_str(), state.checked ? 1 : 0,
                          state.enabled ? 1 : 0, state.visible ? 1 : 0);
              return true;
          }}},
        {"boxes",
         {0, "", "print every open message box, one a line, as box: TEXT",
          [](Host&, const StepArgs&, std::string&) {
              for (const auto& text : platform::automation::openBoxTexts()) {
                  std::printf("box: %s\n", oneLine(text).c_str());
              }
              return true;
          }}},
        {"dismiss",
         {0, "", "close the oldest open message box",
          [](Host&, const StepArgs&, std::string& error) {
              if (!platform::automation::dismissOldestBox()) {
                  error = "no message box is open";
                  return false;
              }
              return true;
          }}},
        {"answer",
         {1, "BUTTON", "close the oldest open message box with BUTTON: yes, no, ok or cancel",
          [](Host&, const StepArgs& args, std::string& error) {
              static const std::pair<const char*, int> kButtons[] = {
                  {"yes", platform::kIdYes},
                  {"no", platform::kIdNo},
                  {"ok", platform::kIdOk},
                  {"cancel", platform::kIdCancel},
              };
              // Names must match exactly, so "Yes" is an unknown button. The name is checked
              // before any box is touched, so an unknown name leaves the box open.
              for (const auto& [name, id] : kButtons) {
                  if (args[0] == name) {
                      if (!platform::automation::answerOldestBox(id)) {
                          error = "no message box is open";
                          return false;
                      }
                      return true;
                  }
              }
              error = "unknown button: " + args[0] + " (yes, no, ok or cancel)";
              return false;
          }}},
        {"wait-box",
         {1, "SECONDS", "wait until a message box is open (fails when the time passes)",
          [](Host&, const StepArgs& args, std::string& error) {
              unsigned long seconds = 0;
              if (!parseNumber(args[0], seconds)) {
                  error = "wait-box wants seconds, not " + args[0];
                  return false;
              }
              // Boxes of other threads come without a message for this one: looked for
              // every 20 ms as well.
              const bool seen = pumpUntil(
                  [] {
                      // In hold mode boxes stay open and are only looked at. In auto mode new
                      // boxes are printed here rather than by printNewBoxes, and any new box ends
                      // the wait.
                      if (holdBoxes) {
                          return !platform::automation::openBoxTexts().empty();
                      }
                      const auto texts = platform::automation::takeNewBoxes();
                      for (const auto& text : texts) {
                          std::printf("box: %s\n", oneLine(text).c_str());
                      }
                      return !texts.empty();
                  },
                  seconds * 1000, 20);
              if (!seen) {
                  error = "no message box within " + args[0] + " s";
              }
              return seen;
          }}},
        {"wait-idle",
         {1, "SECONDS", "wait until no job runs (fails when the time passes)",
          [](Host&, const StepArgs& args, std::string& error) {
              unsigned long seconds = 0;
              if (!parseNumber(args[0], seconds)) {
                  error = "wait-idle wants seconds, not " + args[0];
                  return false;
              }
              // formIdle is empty when there is no settings window. Checking once before the wait
              // makes that case fail at once rather than after SECONDS.
              if (!platform::automation::formIdle(kSettingsForm)) {
                  error = "no settings window";
                  return false;
              }
              // The idle flag changes only on this thread, in a message's handler.
              const bool idle = pumpUntil(
                  [] {
                      printNewBoxes();
                      // value_or(true) counts a window that closes during the wait as idle, so the
                      // wait ends.
                      return platform::automation::formIdle(kSettingsForm).value_or(true);
                  },
                  seconds * 1000);
              if (!idle) {
                  error = "a job still runs after " + args[0] + " s";
              }
              return idle;
          }}},
        {"exit",
         {0, "", "call BKC_OnExit (otherwise done at the end)",
          [](Host& host, const StepArgs&, std::string& error) {
              // A second exit succeeds without calling BKC_OnExit again, because exitPlugIn
              // returns true once exited_ is set.
              if (!host.exitPlugIn()) {
                  error = "the plug-in does not export BKC_OnExit";
                  return false;
              }
              return true;
          }}},
        {"unload",
         {0, "", "call BKC_OnExit if not yet done, then unload the plug-in",
          [](Host& host, const StepArgs&, std::string&) {
              // This always succeeds. Afterwards every step but menu fails in runNext with "after
              // unload".
              host.finish();
              return true;
          }}},
    };
    return kinds;
}

struct Step {
    std::string name;
    StepArgs arguments;
};

// Both the name and its argument help are padded to 10 columns, for example "  pump      MS
// serve the main...".
void printUsage(std::FILE* out) {
    std::fputs(kUsage, out);
    for (const auto& [name, kind] : stepKinds()) {
        std::fprintf(out, "  %-10s%-10s%s\n", name.c_str(), kind.argumentHelp, kind.help);
    }
}

// A script line: the step's name, then the rest of the line as its argument (for set, the
// name of the control and then the rest as the text).
bool parseScriptLine(std::string line, Step& step, std::string& error) {
    // Removing a trailing CR lets scripts with CR LF line ends parse the same as those with LF.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    // For example, "set Name John Smith" gives name "set", then arguments "Name" and "John Smith".
    // "pump 500" keeps everything after the first space as one argument, and a line with no space
    // gives an empty argument, which pump and the waits then refuse as not a number.
    const auto space = line.find(' ');
    step.name = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    const auto kind = stepKinds().find(step.name);
    if (kind == stepKinds().end()) {
        error = "unknown step: " + step.name;
        return false;
    }
    step.arguments.clear();
    if (kind->second.arguments == 1) {
        step.arguments.push_back(rest);
    } else if (kind->second.arguments == 2) {
        const auto split = rest.find(' ');
        step.arguments.push_back(rest.substr(0, split));
        step.arguments.push_back(split == std::string::npos ? "" : rest.substr(split + 1));
    } else if (!rest.empty()) {
        error = step.name + " takes no argument";
        return false;
    }
    return true;
}

// Runs the steps one by one from the main thread's queue, so that a step whose action opens
// a message box (a click on OK) lets the next steps run inside the box's own loop, where
// they can read and dismiss it. The next step is queued only when one ends, behind whatever
// that step queued itself (a click).
class StepRunner {
  public:
    // window_ runs the next step each time kRunNext reaches the main thread. Its handler captures
    // this, so the runner must outlive every message posted to it.
    StepRunner(Host& host, bool scriptReplies)
        : host_(host),
          scriptReplies_(scriptReplies),
          window_([this](unsigned msg, std::uintptr_t, std::intptr_t) -> std::intptr_t {
              if (msg == kRunNext) {
                  runNext();
              }
              return 0;
          }) {}
    ~StepRunner() {
        if (reader_.joinable()) {
            // Joining would block for as long as getline waits on input that may never come.
            reader_.detach();  // blocked in a read of standard input; the process ends
        }
    }

    void add(Step step) {
        // The lock is needed because steps_ shares mutex_ with the reader thread.
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
    }
    // Steps read from a file or standard input on a thread of their own, so that the main
    // thread serves its messages while the next line is awaited.
    void readScript(const std::string& path) {
        // scripted_ is set before the thread starts. Otherwise runNext could find both queues
        // empty and finish before the first line arrives.
        scripted_ = true;
        reader_ = std::thread([this, path] {
            std::ifstream file;
            std::istream* in = &std::cin;
            if (path != "-") {
                file.open(path, std::ios::binary);
                in = &file;
                // A file that cannot be opened becomes a single readError line, which runNext
                // reports as that step's error. The read loop below then stops at once, since the
                // stream is in a failed state.
                if (!file) {
                    std::lock_guard lock(mutex_);
                    lines_.push_back({true, "cannot read the script " + path});
                }
            }
            std::string line;
            while (*in && std::getline(*in, line)) {
                std::lock_guard lock(mutex_);
                lines_.push_back({false, line});
                // kRunNext is posted only when runNext paused on an empty queue. Posting for every
                // line would start a second chain of steps next to the one already running.
                if (waiting_) {
                    waiting_ = false;
                    window_.post(kRunNext);
                }
            }
            std::lock_guard lock(mutex_);
            // readerDone_ and waiting_ change under the same lock. So runNext either sees the
            // reader done, or has set waiting_ and is woken here, and no wake-up is lost.
            readerDone_ = true;
            if (waiting_) {
                waiting_ = false;
                window_.post(kRunNext);
            }
        });
    }

    // Main thread: runs everything; the exit code.
    int run() {
        // One kRunNext starts the chain, and each runNext posts the next, so at most one is
        // pending. Testing finished_ before the wait keeps the loop from blocking after finish.
        window_.post(kRunNext);
        while (!finished_) {
            platform::processMessages();
            printNewBoxes();
            if (!finished_) {
                platform::waitMessage(platform::kInfinite);
            }
        }
        return exitCode_;
    }

  private:
    // A private message number above kUserMessage, so it does not clash with the platform's own
    // messages.
    static constexpr unsigned kRunNext = platform::kUserMessage + 1;

    struct Line {
        bool readError;
        std::string text;
    };

    // Command-line steps run first, then script lines. The lock is held only while the next step
    // is chosen, because running a step can serve messages and so enter runNext again inside a
    // box's loop.
    void runNext() {
        Step step;
        bool fromScript = false;
        std::string parseError;
        {
            std::lock_guard lock(mutex_);
            if (!steps_.empty()) {
                step = std::move(steps_.front());
                steps_.pop_front();
            } else if (!lines_.empty()) {
                Line line = std::move(lines_.front());
                lines_.pop_front();
                fromScript = true;
                if (line.readError) {
                    parseError = line.text;
                } else if (line.text.empty() || line.text == "\r") {
                    // The step is skipped with no ok or error reply.
                    window_.post(kRunNext);  // empty lines are skipped
                    return;
                } else {
                    parseScriptLine(line.text, step, parseError);
                }
            } else if (scripted_ && !readerDone_) {
                // Nothing is posted here, so the chain pauses until the reader posts kRunNext.
                waiting_ = true;
                return;
            } else {
                finish();
                return;
            }
        }
        std::string error = parseError;
        bool ok = error.empty();
        // menu is the only step allowed after unload, since it reads only the host's own menu and
        // not the module.
        if (ok && !host_.loaded() && step.name != "menu") {
            ok = false;
            error = "step " + step.name + " after unload";
        }
        // Refused while any box is open, so the plug-in is not exited or unloaded beneath one of
        // its own boxes.
        if (ok && (step.name == "exit" || step.name == "unload") &&
            !platform::automation::openBoxTexts().empty()) {
            ok = false;
            error = "a message box of the plug-in is open";
        }
        if (ok) {
            ok = stepKinds().at(step.name).run(host_, step.arguments, error);
        }
        printNewBoxes();
        // A script line gets an ok or error reply on stdout, and the run goes on after an error. A
        // command-line step, or any step when scriptReplies_ is false, ends the run on its first
        // failure with exit code 1.
        if (fromScript && scriptReplies_) {
            if (ok) {
                std::printf("ok\n");
            } else {
                std::printf("error: %s\n", oneLine(error).c_str());
            }
        } else if (!ok) {
            std::fprintf(stderr, "kondral-host: %s\n", error.c_str());
            exitCode_ = kExitStepFailed;
            std::fflush(stdout);
            finish();
            return;
        }
        std::fflush(stdout);
        // The next step is posted behind anything the step posted itself, such as a click.
        window_.post(kRunNext);
    }

    // The steps may have ended inside a box's loop (a held box left open): the boxes are
    // closed so that the calls under it return.
    void finish() {
        // finished_ is set first, so run's loop ends once the stack unwinds. Each dismissal lets
        // one box's loop return, and the loop repeats until no box is open.
        finished_ = true;
        for (const auto& text : platform::automation::openBoxTexts()) {
            std::fprintf(stderr, "kondral-host: closing a box left open: %s\n",
                         oneLine(text).c_str());
        }
        while (platform::automation::dismissOldestBox()) {
        }
    }

    Host& host_;
    bool scriptReplies_;
    platform::MessageWindow window_;
    // Guards steps_, lines_, readerDone_ and waiting_, which the reader thread and the main thread
    // share. finished_ and exitCode_ are touched only on the main thread.
    std::mutex mutex_;
    std::deque<Step> steps_;
    std::deque<Line> lines_;
    bool scripted_ = false;
    bool readerDone_ = false;
    // True only while runNext has found nothing to run and the reader is not yet done.
    bool waiting_ = false;
    bool finished_ = false;
    int exitCode_ = kExitOk;
    std::thread reader_;
};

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
    // Installed first, so an exception from a handler is printed for the whole run instead of
    // ending the loop.
    platform::setExceptionHandler(printHandlerError);
    std::string plugin;
    std::string data;
    std::string script;
    std::vector<Step> steps;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            printUsage(stdout);
            return kExitOk;
        }
        // If an option is given twice, the later value wins.
        if (arg == "--plugin" || arg == "--data" || arg == "--script" || arg == "--boxes") {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "kondral-host: %s wants a value\n", arg.c_str());
                return kExitUsage;
            }
            const std::string& value = args[++i];
            if (arg == "--boxes") {
                if (value != "auto" && value != "hold") {
                    std::fprintf(stderr, "kondral-host: --boxes is auto or hold, not %s\n",
                                 value.c_str());
                    return kExitUsage;
                }
                holdBoxes = value == "hold";
            } else {
                (arg == "--plugin" ? plugin : arg == "--data" ? data : script) = value;
            }
            continue;
        }
        // Anything that is not an option must be a step name. Its arguments are the following
        // arguments taken verbatim, so a text that looks like an option is still used as the text.
        const auto kind = stepKinds().find(arg);
        if (kind == stepKinds().end()) {
            std::fprintf(stderr, "kondral-host: unknown step or option: %s\n", arg.c_str());
            printUsage(stderr);
            return kExitUsage;
        }
        Step step{arg, {}};
        // Too few remaining arguments ends with a usage error; the count comes from
        // kind->second.arguments.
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
    // For example, "out" becomes its absolute path plus a separator, then code page 932. A path
    // that code page 932 cannot hold ends with exit code 2.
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
        // The window is declared before host, so it is destroyed after the Host destructor has
        // unloaded the plug-in. It clears the stored pointer before destroying the window.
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

    // Set before Host exists, so boxes opened during BKC_OnStart are already handled in the chosen
    // mode.
    platform::automation::setBoxesHeld(holdBoxes);
    Host host(module);
    if (!host.start()) {
        return kExitStepFailed;
    }
    // true means script lines get ok or error replies and do not end the run.
    StepRunner runner(host, true);
    for (Step& step : steps) {
        runner.add(std::move(step));
    }
    if (!script.empty()) {
        runner.readScript(script);
    }
    const int code = runner.run();
    // Pending messages are served and boxes printed before finish. Boxes are printed again
    // afterwards for any that BKC_OnExit opened, and the exit code comes from the steps only.
    platform::processMessages();
    printNewBoxes();
    host.finish();
    printNewBoxes();
    return code;
}

}  // namespace
}  // namespace kondral::host

int main(int argc, char** argv) {
    try {
        // An exception that reaches here ends the process with exit code 1 after its text is
        // printed.
        return kondral::host::run(kondral::platform::commandLineArguments(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kondral-host: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kondral-host: unknown error\n");
    }
    return kondral::host::kExitStepFailed;
}
