// The host functions. The plug-in calls only BKA_GetVersion, BKA_GetDataFolder,
// BKA_GetWindowHandles and BKA_RegisterCommand; the others exist so that binding finds them, and
// answer 0. Which of them the executable exports is decided at link time (the variants leave some
// out), and the version text at compile time.
#include "HostApi.h"

#ifndef KONDRAL_HOST_VERSION
// Used only when the build defines no KONDRAL_HOST_VERSION; hostVersion and BKA_GetVersion return
// this literal unchanged.
#define KONDRAL_HOST_VERSION "2.00.06"
#endif

namespace kondral::host {

namespace {

// Empty until setDataFolder runs, so an earlier BKA_GetDataFolder gets "". The pointer that call
// returns stays valid only until setDataFolder replaces this string.
std::string dataFolder;
// Null until setMainWindow runs; BKA_GetWindowHandles reports whatever is stored here at the time
// of the call.
void* mainWindow = nullptr;
// Each BKA_RegisterCommand appends one entry and nothing removes any, so an entry's index equals
// its id minus kFirstCommandId.
std::vector<RegisteredCommand> commands;

}  // namespace

void setDataFolder(std::string cp932Folder) {
    dataFolder = std::move(cp932Folder);
}

void setMainWindow(void* window) {
    mainWindow = window;
}

// A reference to the live vector: a later registration may reallocate it, which invalidates
// pointers or references to elements held across that call.
const std::vector<RegisteredCommand>& registeredCommands() {
    return commands;
}

const char* hostVersion() {
    return KONDRAL_HOST_VERSION;
}

}  // namespace kondral::host

using kondral::host::CommandProc;

// The literal has static storage, so the pointer stays valid for the life of the program.
KONDRAL_API const char* KONDRAL_STDCALL BKA_GetVersion() {
    return kondral::host::hostVersion();
}

KONDRAL_API const char* KONDRAL_STDCALL BKA_GetDataFolder() {
    return kondral::host::dataFolder.c_str();
}

// The host's windows, main window first; this host has no folder tree, list or view.
KONDRAL_API int KONDRAL_STDCALL BKA_GetWindowHandles(void** main, void** tree, void** list,
                                                     void** view) {
    // Each of the three outputs this host lacks is written only when the caller passed somewhere
    // to write; null pointers are skipped.
    for (void** handle : {tree, list, view}) {
        if (handle != nullptr) {
            *handle = nullptr;
        }
    }
    if (main != nullptr) {
        *main = kondral::host::mainWindow;
    }
    // Reports 1 in every case, including when main is null.
    return 1;
}

KONDRAL_API int KONDRAL_STDCALL BKA_RegisterCommand(const char* text, int menuType,
                                                    CommandProc proc) {
    auto& commands = kondral::host::commands;
    kondral::host::RegisteredCommand command;
    command.text = text ? text : "";
    command.menuType = menuType;
    command.proc = proc;
    // The first registration gets 40001 and the third 40003. A null text is stored as an empty
    // string, and the same text registered twice gets two entries with two ids.
    command.id = kondral::host::kFirstCommandId + static_cast<int>(commands.size());
    commands.push_back(command);
    return command.id;
}

// Bound by the plug-in, never called by it.
#define KONDRAL_UNCALLED(name)                         \
    KONDRAL_API std::intptr_t KONDRAL_STDCALL name() { \
        return 0;                                      \
    }

// Each line below expands to one exported function of that name that takes no parameters and
// returns 0 as a std::intptr_t.
KONDRAL_UNCALLED(BKA_Command)
KONDRAL_UNCALLED(BKA_RegisterUICallback)
KONDRAL_UNCALLED(BKA_GetTempFolder)
KONDRAL_UNCALLED(BKA_GetTempFileName)
KONDRAL_UNCALLED(BKA_GetCurrentMailBox)
KONDRAL_UNCALLED(BKA_SetCurrentMailBox)
KONDRAL_UNCALLED(BKA_GetCurrentFolder)
KONDRAL_UNCALLED(BKA_SetCurrentFolder)
KONDRAL_UNCALLED(BKA_GetFolderDisplayName)
KONDRAL_UNCALLED(BKA_SetMessageText)
KONDRAL_UNCALLED(BKA_GetCurrentMail)
KONDRAL_UNCALLED(BKA_SetCurrentMail)
KONDRAL_UNCALLED(BKA_GetNextMail)
KONDRAL_UNCALLED(BKA_SetSel)
KONDRAL_UNCALLED(BKA_AppendMessage)
KONDRAL_UNCALLED(BKA_MoveSelectedMessages)
KONDRAL_UNCALLED(BKA_GetStatus)
KONDRAL_UNCALLED(BKA_SetStatus)
KONDRAL_UNCALLED(BKA_ComposeMail)
KONDRAL_UNCALLED(BKA_GetCharSet)
KONDRAL_UNCALLED(BKA_GetSource)
KONDRAL_UNCALLED(BKA_SetSource)
KONDRAL_UNCALLED(BKA_GetHeader)
KONDRAL_UNCALLED(BKA_GetText)
KONDRAL_UNCALLED(BKA_SetText)
KONDRAL_UNCALLED(BKA_GetSpecifiedHeader)
KONDRAL_UNCALLED(BKA_SetSpecifiedHeader)
KONDRAL_UNCALLED(BKA_CompGetCharSet)
KONDRAL_UNCALLED(BKA_CompGetSource)
KONDRAL_UNCALLED(BKA_CompSetSource)
KONDRAL_UNCALLED(BKA_CompGetHeader)
KONDRAL_UNCALLED(BKA_CompGetSpecifiedHeader)
KONDRAL_UNCALLED(BKA_CompSetSpecifiedHeader)
KONDRAL_UNCALLED(BKA_CompGetText)
KONDRAL_UNCALLED(BKA_CompSetText)
KONDRAL_UNCALLED(BKA_CompAttachFile)
KONDRAL_UNCALLED(BKA_Alloc)
KONDRAL_UNCALLED(BKA_ReAlloc)
KONDRAL_UNCALLED(BKA_Free)
KONDRAL_UNCALLED(BKA_ISO_2022_JP)
KONDRAL_UNCALLED(BKA_ISO_2022_KR)
KONDRAL_UNCALLED(BKA_HZ_GB2312)
KONDRAL_UNCALLED(BKA_ISO_8859_2)
KONDRAL_UNCALLED(BKA_EUC_JP)
KONDRAL_UNCALLED(BKA_UTF_7)
KONDRAL_UNCALLED(BKA_UTF_8)
KONDRAL_UNCALLED(BKA_B64Convert)
KONDRAL_UNCALLED(BKA_QPConvert)
KONDRAL_UNCALLED(BKA_MIMEHeader)
KONDRAL_UNCALLED(BKA_SerializeRcpts)
KONDRAL_UNCALLED(BKA_Connect)
