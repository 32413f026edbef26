// A change notification on a folder, optionally with every folder below it: a Waitable that
// is signalled when something the filter names changes there. It says only that something
// changed, not what. Wait on it with waitAny() (together with a stop event), then call next()
// to wait for the following change.
// Win32: FindFirstChangeNotification / FindNextChangeNotification.
// POSIX: inotify with one watch per folder of the tree, folders created later included; the
// filter bits are mapped onto inotify's events, and a write counts as a size change only when
// the file's size differs from the size last seen, so both backends report the same changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Event.h"

namespace kondral::platform {

// The filter bits (the system's FILE_NOTIFY_CHANGE_* values).
constexpr std::uint32_t kChangeFileName = 0x01;    // files created, deleted, renamed
constexpr std::uint32_t kChangeDirName = 0x02;     // folders created, deleted, renamed
constexpr std::uint32_t kChangeAttributes = 0x04;  // attribute changes
constexpr std::uint32_t kChangeSize = 0x08;        // file size changes
constexpr std::uint32_t kChangeLastWrite = 0x10;   // last-write time changes
constexpr std::uint32_t kChangeLastAccess = 0x20;  // last-access time changes
constexpr std::uint32_t kChangeCreation = 0x40;    // creation time changes

class ChangeNotification final : public Waitable {
  public:
    // Any thread; the object is then used by one thread at a time. `folder` is UTF-8 ("\" or
    // "/" separators). valid() is false when the folder cannot be watched (missing, empty
    // path, no access); such an object is never signalled.
    ChangeNotification(const std::string& folder, bool subtree, std::uint32_t filter);
    ~ChangeNotification() override;
    ChangeNotification(const ChangeNotification&) = delete;
    ChangeNotification& operator=(const ChangeNotification&) = delete;

    bool valid() const;
    // After a wait returned for this object: whether the change is one the filter selects.
    // Some systems report more than was asked (Wine reports a same-size rewrite as a size
    // change); where the filter can be checked against the folder's contents it is checked.
    bool changed();
    // After a wait returned for this object: re-arms it. False when it cannot be re-armed
    // (the watch has ended, for example because the folder itself was removed).
    bool next();

    std::intptr_t waitHandle() const override;
    bool claimSignal() override;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kondral::platform
