// A host stand-in inside the test process: answers the binding's look-ups from a table, and
// records what the plug-in asked of it. Main thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/BeckyAPI.h"

namespace kondral::runtime::test {

// The host's functions in the order the binding must look them up.
inline const std::vector<std::string>& hostFunctionOrder() {
    // A function-local static, built once and shared by the tests and by every FakeHost's
    // constructor.
    static const std::vector<std::string> order = {
        "BKA_GetVersion",
        "BKA_Command",
        "BKA_GetWindowHandles",
        "BKA_RegisterCommand",
        "BKA_RegisterUICallback",
        "BKA_GetDataFolder",
        "BKA_GetTempFolder",
        "BKA_GetTempFileName",
        "BKA_GetCurrentMailBox",
        "BKA_SetCurrentMailBox",
        "BKA_GetCurrentFolder",
        "BKA_SetCurrentFolder",
        "BKA_GetFolderDisplayName",
        "BKA_SetMessageText",
        "BKA_GetCurrentMail",
        "BKA_SetCurrentMail",
        "BKA_GetNextMail",
        "BKA_SetSel",
        "BKA_AppendMessage",
        "BKA_MoveSelectedMessages",
        "BKA_GetStatus",
        "BKA_ComposeMail",
        "BKA_GetCharSet",
        "BKA_GetSource",
        "BKA_SetSource",
        "BKA_GetHeader",
        "BKA_GetText",
        "BKA_SetText",
        "BKA_GetSpecifiedHeader",
        "BKA_SetSpecifiedHeader",
        "BKA_CompGetCharSet",
        "BKA_CompGetSource",
        "BKA_CompSetSource",
        "BKA_CompGetHeader",
        "BKA_CompGetSpecifiedHeader",
        "BKA_CompSetSpecifiedHeader",
        "BKA_CompGetText",
        "BKA_CompSetText",
        "BKA_CompAttachFile",
        "BKA_Alloc",
        "BKA_ReAlloc",
        "BKA_Free",
        "BKA_ISO_2022_JP",
        "BKA_ISO_2022_KR",
        "BKA_HZ_GB2312",
        "BKA_ISO_8859_2",
        "BKA_EUC_JP",
        "BKA_UTF_7",
        "BKA_UTF_8",
        "BKA_B64Convert",
        "BKA_QPConvert",
        "BKA_MIMEHeader",
        "BKA_SerializeRcpts",
        "BKA_Connect",
        "BKA_SetStatus",
    };
    return order;
}

// One call of the fake BKA_RegisterCommand, kept in call order for commands().
struct RegisteredCommand {
    std::string text;
    int menuType;
    MenuCommandProc proc;
};

// The fake host functions are plain static functions handed out as raw pointers, so they cannot
// carry this; they reach the fake through active(), which each look-up sets, so their calls go to
// the fake whose look-up ran last.
class FakeHost {
  public:
    // The only module handle the look-up answers; any other handle gets null for every name.
    static constexpr std::uintptr_t kModule = 0x400000;
    // What every call of the fake BKA_RegisterCommand returns.
    static constexpr int kCommandId = 40123;

    // Every name in hostFunctionOrder starts out present, so a fresh fake binds; tests take names
    // out with remove().
    explicit FakeHost(std::string version = "2.00.06", std::string dataFolder = "C:\\Becky\\")
        : version_(std::move(version)), dataFolder_(std::move(dataFolder)) {
        const auto& order = hostFunctionOrder();
        present_.insert(order.begin(), order.end());
    }
    ~FakeHost() {
        // Cleared only if it still points here, so destroying an older fake does not cut off a
        // newer one.
        if (active() == this) {
            active() = nullptr;
        }
    }

    // Both act on present_, which the look-up checks on every call, so they change only what later
    // Bind calls find.
    void remove(const std::string& name) { present_.erase(name); }
    void restore(const std::string& name) { present_.insert(name); }

    TBeckyAPI::ExportLookup lookup() {
        return [this](std::uintptr_t module, const char* name) -> void* {
            active() = this;
            // Every name is recorded, including those answered with null, so tests can see where
            // the binding stopped.
            looked_.push_back(name);
            if (module != kModule || present_.count(name) == 0) {
                return nullptr;
            }
            const std::string n(name);
            if (n == "BKA_GetVersion") {
                return reinterpret_cast<void*>(&GetVersion);
            }
            if (n == "BKA_GetDataFolder") {
                return reinterpret_cast<void*>(&GetDataFolder);
            }
            if (n == "BKA_GetWindowHandles") {
                return reinterpret_cast<void*>(&GetWindowHandles);
            }
            if (n == "BKA_RegisterCommand") {
                return reinterpret_cast<void*>(&RegisterCommand);
            }
            // Any present name without its own fake gets this stub, so the binding sees a non-null
            // pointer; the stub returns 0.
            return reinterpret_cast<void*>(&Uncalled);
        };
    }

    std::unique_ptr<TBeckyAPI> makeApi() {
        return std::make_unique<TBeckyAPI>([] { return kModule; }, lookup());
    }

    const std::vector<std::string>& lookedUp() const { return looked_; }
    int versionCalls() const { return versionCalls_; }
    const std::vector<RegisteredCommand>& commands() const { return commands_; }
    void setDataFolder(std::string folder) { dataFolder_ = std::move(folder); }
    // The main window BKA_GetWindowHandles hands out (null by default).
    void setMainWindow(void* window) { mainWindow_ = window; }

  private:
    // One slot shared by all FakeHost objects in the process.
    static FakeHost*& active() {
        static FakeHost* host = nullptr;
        return host;
    }
    // Counts every call for versionCalls(); the returned pointer stays valid while the fake lives
    // and version_ is unchanged.
    static const char* KONDRAL_STDCALL GetVersion() {
        ++active()->versionCalls_;
        return active()->version_.c_str();
    }
    static const char* KONDRAL_STDCALL GetDataFolder() { return active()->dataFolder_.c_str(); }
    static int KONDRAL_STDCALL RegisterCommand(const char* text, int menuType,
                                               MenuCommandProc proc) {
        active()->commands_.push_back({text, menuType, proc});
        return kCommandId;
    }
    // Clears every out-pointer it is given, then fills only the main window, and always reports 1.
    static int KONDRAL_STDCALL GetWindowHandles(void** main, void** tree, void** list,
                                                void** view) {
        for (void** handle : {main, tree, list, view}) {
            if (handle) {
                *handle = nullptr;
            }
        }
        if (main) {
            *main = active()->mainWindow_;
        }
        return 1;
    }
    static std::intptr_t KONDRAL_STDCALL Uncalled() { return 0; }

    std::string version_;
    std::string dataFolder_;
    void* mainWindow_ = nullptr;
    std::set<std::string> present_;
    std::vector<std::string> looked_;
    int versionCalls_ = 0;
    std::vector<RegisteredCommand> commands_;
};

}  // namespace kondral::runtime::test
