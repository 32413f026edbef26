// Change notifications over FindFirstChangeNotificationW. The system filters; but Wine
// reports every write under the size filter, so for filters that the folder's contents can
// answer (names and sizes) each report is checked against a listing taken at the last one.
#include <windows.h>

#include <map>
#include <utility>
#include <vector>

#include "platform/ChangeNotification.h"
#include "platform/Files.h"
#include "platform/win32/Wide.h"

namespace kondral::platform {

namespace {

// The filters that a listing of names and sizes can answer. A filter with any bit outside this set
// turns the check off, and then every signal counts as a change.
constexpr std::uint32_t kListable =
    kChangeFileName | kChangeDirName | kChangeSize | kChangeCreation;

// Relative path -> (is a folder, size).
using Listing = std::map<std::string, std::pair<bool, std::uint64_t>>;

// Fills `out` with paths relative to the folder first asked for. For example, file b.txt in
// subfolder a becomes "a\b.txt". Recursion happens only for subtree watches and never goes through
// reparse points. A folder that cannot be listed adds nothing and reports no error.
void list(const std::string& folder, const std::string& prefix, bool subtree, Listing& out) {
    std::vector<FileInfo> entries;
    if (!listFolder(folder, entries)) {
        return;
    }
    for (const FileInfo& entry : entries) {
        const std::string name = prefix + entry.name;
        out[name] = {entry.isFolder(), entry.size};
        if (entry.isFolder() && subtree && (entry.attributes & faReparsePoint) == 0) {
            list(folder + "\\" + entry.name, name + "\\", true, out);
        }
    }
}

}  // namespace

struct ChangeNotification::Impl {
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::string folder;
    bool subtree = false;
    std::uint32_t filter = 0;
    // True only when every bit of the filter is listable. `seen` is kept only in that case.
    bool check = false;
    Listing seen;

    Listing take() const {
        Listing now;
        list(folder, "", subtree, now);
        return now;
    }
};

// An empty folder leaves the handle invalid, so valid() is false and changed() answers true.
ChangeNotification::ChangeNotification(const std::string& folder, bool subtree,
                                       std::uint32_t filter)
    : impl_(std::make_unique<Impl>()) {
    if (folder.empty()) {
        return;
    }
    impl_->folder = folder;
    impl_->subtree = subtree;
    impl_->filter = filter;
    // For example, kChangeFileName | kChangeSize gives true. A filter of 0, or one with any
    // further bit, gives false.
    impl_->check = filter != 0 && (filter & ~kListable) == 0;
    impl_->handle = FindFirstChangeNotificationW(detail::toWide(folder).c_str(),
                                                 subtree ? TRUE : FALSE, filter);
    // The baseline is taken at creation, so the first signal has a listing to be compared against.
    if (valid() && impl_->check) {
        impl_->seen = impl_->take();
    }
}

ChangeNotification::~ChangeNotification() {
    if (valid()) {
        FindCloseChangeNotification(impl_->handle);
    }
}

bool ChangeNotification::valid() const {
    return impl_->handle != INVALID_HANDLE_VALUE && impl_->handle != nullptr;
}

// Compares a fresh listing with the one taken at the last call and reports only differences that
// the filter asks for.
bool ChangeNotification::changed() {
    if (!impl_->check) {
        return true;
    }
    Listing now = impl_->take();
    bool differs = false;
    const std::uint32_t f = impl_->filter;
    // Names that came or went, and sizes of files present in both.
    for (const auto& [name, entry] : now) {
        const auto before = impl_->seen.find(name);
        // A new name, or a name that changed between file and folder, counts under kChangeDirName
        // for folders and under kChangeFileName or kChangeCreation for files. A new file under a
        // size-only filter counts as no change.
        if (before == impl_->seen.end() || before->second.first != entry.first) {
            differs = differs ||
                      (f & (entry.first ? kChangeDirName : (kChangeFileName | kChangeCreation)));
        } else if (!entry.first && before->second.second != entry.second) {
            differs = differs || (f & kChangeSize);
        }
    }
    for (const auto& [name, entry] : impl_->seen) {
        if (now.find(name) == now.end()) {
            // Removals count only under the name filters; kChangeCreation alone does not notice a
            // file that went.
            differs = differs || (f & (entry.first ? kChangeDirName : kChangeFileName));
        }
    }
    // The new listing replaces the old even when nothing counted, so an ignored difference is not
    // reported at a later call.
    impl_->seen = std::move(now);
    return differs;
}

bool ChangeNotification::next() {
    // Asks the system for the next signal; until this is called the handle stays signalled.
    return valid() && FindNextChangeNotification(impl_->handle) != FALSE;
}

std::intptr_t ChangeNotification::waitHandle() const {
    return reinterpret_cast<std::intptr_t>(impl_->handle);
}

bool ChangeNotification::claimSignal() {
    // Every signal is taken as this object's own.
    return true;
}

}  // namespace kondral::platform
