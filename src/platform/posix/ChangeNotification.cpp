// Change notifications over inotify. inotify watches one folder per watch and reports what
// happened to which name, so the tree is watched folder by folder (new folders get a watch as
// they appear) and the events are filtered here the way the Win32 filter bits select them.
// A write is a size change only if the size differs from the one last seen: a rewrite of the
// same length is not reported under kChangeSize, as on Windows.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "platform/ChangeNotification.h"
#include "platform/Files.h"

namespace kondral::platform {

namespace {

std::string nativeFolder(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

std::uint32_t inotifyMask(std::uint32_t filter, bool subtree) {
    std::uint32_t mask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (filter & (kChangeFileName | kChangeDirName | kChangeCreation)) {
        mask |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    }
    if (subtree) {
        mask |= IN_CREATE | IN_MOVED_TO;  // new folders need watches of their own
    }
    if (filter & (kChangeSize | kChangeLastWrite)) {
        mask |= IN_MODIFY | IN_CLOSE_WRITE;
    }
    if (filter & kChangeAttributes) {
        mask |= IN_ATTRIB;
    }
    if (filter & kChangeLastAccess) {
        mask |= IN_ACCESS;
    }
    return mask;
}

}  // namespace

struct ChangeNotification::Impl {
    int fd = -1;
    int rootWatch = -1;
    bool ended = false;
    bool subtree = false;
    std::uint32_t filter = 0;
    std::uint32_t mask = 0;
    std::map<int, std::string> folders;          // watch -> folder path
    std::map<std::string, std::uint64_t> sizes;  // file path -> size last seen

    void watchTree(const std::string& folder, bool recurse) {
        const int wd = inotify_add_watch(fd, folder.c_str(), mask);
        if (wd < 0) {
            return;
        }
        folders[wd] = folder;
        std::vector<FileInfo> entries;
        if (!listFolder(folder, entries)) {
            return;
        }
        for (const FileInfo& entry : entries) {
            const std::string path = folder + "/" + entry.name;
            if (entry.isFolder()) {
                if (recurse && (entry.attributes & faReparsePoint) == 0) {
                    watchTree(path, true);
                }
            } else {
                sizes[path] = entry.size;
            }
        }
    }

    // Whether the file's size differs from the one last seen; remembers the new one.
    bool sizeChanged(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return false;
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const auto it = sizes.find(path);
        if (it != sizes.end() && it->second == size) {
            return false;
        }
        sizes[path] = size;
        return true;
    }

    bool relevant(const inotify_event& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            return true;  // events were lost: something changed
        }
        if (event.wd == rootWatch && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))) {
            ended = true;  // the watched folder itself is gone: the watch ends with a report
            return true;
        }
        if (event.mask & IN_IGNORED) {
            folders.erase(event.wd);
            return false;
        }
        const auto folder = folders.find(event.wd);
        if (folder == folders.end() || event.len == 0) {
            return false;
        }
        const std::string path = folder->second + "/" + event.name;
        const bool isDir = (event.mask & IN_ISDIR) != 0;
        const std::uint32_t names = isDir ? kChangeDirName : kChangeFileName;
        if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
            if (isDir && subtree) {
                watchTree(path, true);
            } else if (!isDir) {
                struct stat st {};
                sizes[path] = ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
            }
            return (filter & names) || (!isDir && (filter & kChangeCreation));
        }
        if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
            sizes.erase(path);
            return (filter & names) != 0;
        }
        if (event.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
            if (isDir) {
                return false;
            }
            const bool sized = sizeChanged(path);
            return (filter & kChangeLastWrite) || ((filter & kChangeSize) && sized);
        }
        if (event.mask & IN_ATTRIB) {
            return (filter & kChangeAttributes) != 0;
        }
        if (event.mask & IN_ACCESS) {
            return (filter & kChangeLastAccess) != 0;
        }
        return false;
    }
};

ChangeNotification::ChangeNotification(const std::string& folder, bool subtree,
                                       std::uint32_t filter)
    : impl_(std::make_unique<Impl>()) {
    if (folder.empty()) {
        return;
    }
    impl_->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl_->fd < 0) {
        return;
    }
    impl_->subtree = subtree;
    impl_->filter = filter;
    impl_->mask = inotifyMask(filter, subtree);
    const std::string root = nativeFolder(folder);
    impl_->watchTree(root, subtree);
    const auto first = std::find_if(impl_->folders.begin(), impl_->folders.end(),
                                    [&](const auto& f) { return f.second == root; });
    if (first == impl_->folders.end()) {
        ::close(impl_->fd);
        impl_->fd = -1;
        return;
    }
    impl_->rootWatch = first->first;
}

ChangeNotification::~ChangeNotification() {
    if (impl_->fd >= 0) {
        ::close(impl_->fd);
    }
}

bool ChangeNotification::valid() const {
    return impl_->fd >= 0;
}

bool ChangeNotification::changed() {
    return true;  // claimSignal() has filtered the events already
}

bool ChangeNotification::next() {
    return valid() && !impl_->ended;
}

std::intptr_t ChangeNotification::waitHandle() const {
    return impl_->fd;
}

bool ChangeNotification::claimSignal() {
    if (impl_->fd < 0 || impl_->ended) {
        return false;
    }
    // Everything queued is taken at once: a burst is one signal, as on Windows.
    bool signalled = false;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(impl_->fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (impl_->relevant(*event)) {
                signalled = true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return signalled;
}

}  // namespace kondral::platform
