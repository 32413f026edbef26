// The host's BKA_* functions, found in the host's executable when the library loads.
// Binding doubles as the check that the library runs inside a host it understands.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/Abi.h"

namespace kondral::runtime {

// Called by the host on its main thread when the user picks the plug-in's menu item.
using MenuCommandProc = void(KONDRAL_STDCALL*)(std::intptr_t window, std::intptr_t param);

// The entry points the plug-in calls have their real types; the ones it only binds are
// never called and keep a generic one.
using BkaGetTextProc = const char*(KONDRAL_STDCALL*)();
using BkaRegisterCommandProc = int(KONDRAL_STDCALL*)(const char* text, int menuType,
                                                     MenuCommandProc proc);
// The host's windows: main window, folder tree, message list, message view; the plug-in
// uses the first as the owner of its message boxes. A handle the host lacks is left null.
using BkaGetWindowHandlesProc = int(KONDRAL_STDCALL*)(void** main, void** tree, void** list,
                                                      void** view);
using BkaUncalledProc = std::intptr_t(KONDRAL_STDCALL*)();

// The oldest host version text that must also export BKA_SetStatus.
constexpr std::string_view kSetStatusVersion = "2.00.06";

// Text comparison for ASCII without regard to case (a to z compared as upper case, other
// bytes by value, a prefix is the smaller): negative, zero or positive.
int compareTextAscii(std::string_view a, std::string_view b);

// Whether a host with this version text is understood, given whether it exports
// BKA_SetStatus. A null text (a broken host) is accepted only with BKA_SetStatus.
bool hostVersionAccepted(const char* version, bool hasSetStatus);

class TBeckyAPI {
  public:
    // The process's executable module; a value below 32 is a failure.
    using ModuleQuery = std::function<std::uintptr_t()>;
    // An exported function of `module` by name, or nullptr.
    using ExportLookup = std::function<void*(std::uintptr_t module, const char* name)>;

    // Any thread. Unbound; binds against the executable through the platform layer.
    TBeckyAPI();
    // Any thread. Unbound; binds through the given queries (tests stand in for a host).
    TBeckyAPI(ModuleQuery moduleQuery, ExportLookup lookup);
    TBeckyAPI(const TBeckyAPI&) = delete;
    TBeckyAPI& operator=(const TBeckyAPI&) = delete;

    // Loading thread. Looks up every entry point and checks the host's version; true on
    // success, and at once when already bound. On failure the object stays unbound, so a
    // later call tries again. Errors of the queries propagate.
    bool Bind();
    bool bound() const { return hostModule_ != 0; }
    std::uintptr_t hostModule() const { return hostModule_; }

    // One entry point per host function, in the host's own order.
    BkaGetTextProc BKA_GetVersion = nullptr;
    BkaUncalledProc BKA_Command = nullptr;
    BkaGetWindowHandlesProc BKA_GetWindowHandles = nullptr;
    BkaRegisterCommandProc BKA_RegisterCommand = nullptr;
    BkaUncalledProc BKA_RegisterUICallback = nullptr;
    BkaGetTextProc BKA_GetDataFolder = nullptr;
    BkaUncalledProc BKA_GetTempFolder = nullptr;
    BkaUncalledProc BKA_GetTempFileName = nullptr;
    BkaUncalledProc BKA_GetCurrentMailBox = nullptr;
    BkaUncalledProc BKA_SetCurrentMailBox = nullptr;
    BkaUncalledProc BKA_GetCurrentFolder = nullptr;
    BkaUncalledProc BKA_SetCurrentFolder = nullptr;
    BkaUncalledProc BKA_GetFolderDisplayName = nullptr;
    BkaUncalledProc BKA_SetMessageText = nullptr;
    BkaUncalledProc BKA_GetCurrentMail = nullptr;
    BkaUncalledProc BKA_SetCurrentMail = nullptr;
    BkaUncalledProc BKA_GetNextMail = nullptr;
    BkaUncalledProc BKA_SetSel = nullptr;
    BkaUncalledProc BKA_AppendMessage = nullptr;
    BkaUncalledProc BKA_MoveSelectedMessages = nullptr;
    BkaUncalledProc BKA_GetStatus = nullptr;
    BkaUncalledProc BKA_SetStatus = nullptr;  // only hosts from 2.00.06 on have it
    BkaUncalledProc BKA_ComposeMail = nullptr;
    BkaUncalledProc BKA_GetCharSet = nullptr;
    BkaUncalledProc BKA_GetSource = nullptr;
    BkaUncalledProc BKA_SetSource = nullptr;
    BkaUncalledProc BKA_GetHeader = nullptr;
    BkaUncalledProc BKA_GetText = nullptr;
    BkaUncalledProc BKA_SetText = nullptr;
    BkaUncalledProc BKA_GetSpecifiedHeader = nullptr;
    BkaUncalledProc BKA_SetSpecifiedHeader = nullptr;
    BkaUncalledProc BKA_CompGetCharSet = nullptr;
    BkaUncalledProc BKA_CompGetSource = nullptr;
    BkaUncalledProc BKA_CompSetSource = nullptr;
    BkaUncalledProc BKA_CompGetHeader = nullptr;
    BkaUncalledProc BKA_CompGetSpecifiedHeader = nullptr;
    BkaUncalledProc BKA_CompSetSpecifiedHeader = nullptr;
    BkaUncalledProc BKA_CompGetText = nullptr;
    BkaUncalledProc BKA_CompSetText = nullptr;
    BkaUncalledProc BKA_CompAttachFile = nullptr;
    BkaUncalledProc BKA_Alloc = nullptr;
    BkaUncalledProc BKA_ReAlloc = nullptr;
    BkaUncalledProc BKA_Free = nullptr;
    BkaUncalledProc BKA_ISO_2022_JP = nullptr;
    BkaUncalledProc BKA_ISO_2022_KR = nullptr;
    BkaUncalledProc BKA_HZ_GB2312 = nullptr;
    BkaUncalledProc BKA_ISO_8859_2 = nullptr;
    BkaUncalledProc BKA_EUC_JP = nullptr;
    BkaUncalledProc BKA_UTF_7 = nullptr;
    BkaUncalledProc BKA_UTF_8 = nullptr;
    BkaUncalledProc BKA_B64Convert = nullptr;
    BkaUncalledProc BKA_QPConvert = nullptr;
    BkaUncalledProc BKA_MIMEHeader = nullptr;
    BkaUncalledProc BKA_SerializeRcpts = nullptr;
    BkaUncalledProc BKA_Connect = nullptr;

  private:
    ModuleQuery moduleQuery_;
    ExportLookup lookup_;
    std::uintptr_t hostModule_ = 0;
};

}  // namespace kondral::runtime
