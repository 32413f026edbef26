/*
 * Binds the host's exported BKA_* functions and decides whether the host can be used. Bind asks
 * the injected module query for a handle and resolves each required name through the injected
 * lookup into the matching member pointer. It then probes the optional BKA_SetStatus and passes
 * the host's version text to hostVersionAccepted, which compares it with compareTextAscii. The
 * default constructor wires in the platform's executable-module and export lookups, and the other
 * lets callers supply their own.
 */
#include "runtime/BeckyAPI.h"

#include <cstring>
#include <type_traits>

#include "platform/Module.h"

namespace kondral::runtime {

// Orders two strings case-insensitively for ASCII only: just a to z are folded to upper case, and
// other bytes compare by unsigned value. A string that is a prefix of the other sorts first. For
// example, "abc" against "ABD" gives -1 at the third byte, "ab" against "AB" gives 0, and "ab"
// against "abc" gives -1.
int compareTextAscii(std::string_view a, std::string_view b) {
    const auto upper = [](unsigned char c) -> unsigned {
        return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
    };
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < common; ++i) {
        const unsigned ca = upper(static_cast<unsigned char>(a[i]));
        const unsigned cb = upper(static_cast<unsigned char>(b[i]));
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

// A host that exports BKA_SetStatus is accepted whatever its version. Otherwise the version text
// must exist, be at most seven bytes, and sort strictly below kSetStatusVersion.
bool hostVersionAccepted(const char* version, bool hasSetStatus) {
    if (hasSetStatus) {
        return true;
    }
    // A null version with no BKA_SetStatus is refused rather than read.
    if (version == nullptr) {
        return false;
    }
    const std::string_view text(version, std::strlen(version));
    return text.size() <= 7 && compareTextAscii(text, kSetStatusVersion) < 0;
}

TBeckyAPI::TBeckyAPI() : TBeckyAPI(platform::executableModule, platform::findExport) {}

TBeckyAPI::TBeckyAPI(ModuleQuery moduleQuery, ExportLookup lookup)
    : moduleQuery_(std::move(moduleQuery)), lookup_(std::move(lookup)) {}

// Once a handle is kept, every later call returns true without querying the module again.
bool TBeckyAPI::Bind() {
    if (hostModule_ != 0) {
        return true;
    }
    // The handle is kept only once everything succeeded, so that a failure or an error of
    // a query leaves the object unbound.
    const std::uintptr_t module = moduleQuery_();
    // A handle value below 32 counts as failure.
    if (module < 32) {
        return false;
    }
    // Casts the looked-up address to the entry's own function-pointer type and stores it even when
    // null. A missing name therefore leaves that entry null, while entries found before it keep
    // their pointers although the object stays unbound.
    const auto find = [&](const char* name, auto& entry) {
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(lookup_(module, name));
        return entry != nullptr;
    };
    // The order is the host's; && stops at the first name the host lacks.
    const bool required =
        find("BKA_GetVersion", BKA_GetVersion) && find("BKA_Command", BKA_Command) &&
        find("BKA_GetWindowHandles", BKA_GetWindowHandles) &&
        find("BKA_RegisterCommand", BKA_RegisterCommand) &&
        find("BKA_RegisterUICallback", BKA_RegisterUICallback) &&
        find("BKA_GetDataFolder", BKA_GetDataFolder) &&
        find("BKA_GetTempFolder", BKA_GetTempFolder) &&
        find("BKA_GetTempFileName", BKA_GetTempFileName) &&
        find("BKA_GetCurrentMailBox", BKA_GetCurrentMailBox) &&
        find("BKA_SetCurrentMailBox", BKA_SetCurrentMailBox) &&
        find("BKA_GetCurrentFolder", BKA_GetCurrentFolder) &&
        find("BKA_SetCurrentFolder", BKA_SetCurrentFolder) &&
        find("BKA_GetFolderDisplayName", BKA_GetFolderDisplayName) &&
        find("BKA_SetMessageText", BKA_SetMessageText) &&
        find("BKA_GetCurrentMail", BKA_GetCurrentMail) &&
        find("BKA_SetCurrentMail", BKA_SetCurrentMail) &&
        find("BKA_GetNextMail", BKA_GetNextMail) && find("BKA_SetSel", BKA_SetSel) &&
        find("BKA_AppendMessage", BKA_AppendMessage) &&
        find("BKA_MoveSelectedMessages", BKA_MoveSelectedMessages) &&
        find("BKA_GetStatus", BKA_GetStatus) && find("BKA_ComposeMail", BKA_ComposeMail) &&
        find("BKA_GetCharSet", BKA_GetCharSet) && find("BKA_GetSource", BKA_GetSource) &&
        find("BKA_SetSource", BKA_SetSource) && find("BKA_GetHeader", BKA_GetHeader) &&
        find("BKA_GetText", BKA_GetText) && find("BKA_SetText", BKA_SetText) &&
        find("BKA_GetSpecifiedHeader", BKA_GetSpecifiedHeader) &&
        find("BKA_SetSpecifiedHeader", BKA_SetSpecifiedHeader) &&
        find("BKA_CompGetCharSet", BKA_CompGetCharSet) &&
        find("BKA_CompGetSource", BKA_CompGetSource) &&
        find("BKA_CompSetSource", BKA_CompSetSource) &&
        find("BKA_CompGetHeader", BKA_CompGetHeader) &&
        find("BKA_CompGetSpecifiedHeader", BKA_CompGetSpecifiedHeader) &&
        find("BKA_CompSetSpecifiedHeader", BKA_CompSetSpecifiedHeader) &&
        find("BKA_CompGetText", BKA_CompGetText) && find("BKA_CompSetText", BKA_CompSetText) &&
        find("BKA_CompAttachFile", BKA_CompAttachFile) && find("BKA_Alloc", BKA_Alloc) &&
        find("BKA_ReAlloc", BKA_ReAlloc) && find("BKA_Free", BKA_Free) &&
        find("BKA_ISO_2022_JP", BKA_ISO_2022_JP) && find("BKA_ISO_2022_KR", BKA_ISO_2022_KR) &&
        find("BKA_HZ_GB2312", BKA_HZ_GB2312) && find("BKA_ISO_8859_2", BKA_ISO_8859_2) &&
        find("BKA_EUC_JP", BKA_EUC_JP) && find("BKA_UTF_7", BKA_UTF_7) &&
        find("BKA_UTF_8", BKA_UTF_8) && find("BKA_B64Convert", BKA_B64Convert) &&
        find("BKA_QPConvert", BKA_QPConvert) && find("BKA_MIMEHeader", BKA_MIMEHeader) &&
        find("BKA_SerializeRcpts", BKA_SerializeRcpts) && find("BKA_Connect", BKA_Connect);
    // Any missing required name fails the bind before the optional probe or the version check
    // runs.
    if (!required) {
        return false;
    }
    // BKA_SetStatus is optional: its absence does not fail the bind, but it narrows which versions
    // are accepted.
    const bool hasSetStatus = find("BKA_SetStatus", BKA_SetStatus);
    // BKA_GetVersion is non-null here, because the required chain above succeeded.
    if (!hostVersionAccepted(BKA_GetVersion(), hasSetStatus)) {
        return false;
    }
    hostModule_ = module;
    return true;
}

}  // namespace kondral::runtime
