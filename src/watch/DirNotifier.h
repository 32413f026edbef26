// TDirNotifier: watches one folder (and optionally every folder below it) and raises
// OnDirectoryChanged on its owner thread shortly after something there changed. A watcher
// thread, TDirThread, waits on the system's change notification together with its stop
// event; each change it sees is posted to the notifier's window, whose handler arms a 10 ms
// one-shot timer, so that all changes of one burst give one event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/MessageLoop.h"

namespace kondral::watch {

// Each member's ordinal is the bit number of the change filter flag it stands for.
enum TNotifyOption : unsigned {
    noFilename,
    noDirname,
    noAttributes,
    noSize,
    noLastWrite,
    noLastAccess,
    noCreation,
};
using TNotifyOptions = unsigned;  // bit n set for the member of ordinal n

constexpr TNotifyOptions NotifyOptions(std::initializer_list<TNotifyOption> members) {
    TNotifyOptions set = 0;
    for (TNotifyOption member : members) {
        set |= 1u << member;
    }
    return set;
}

class TDirNotifier {
  public:
    static constexpr unsigned WM_DIR_CHANGED = platform::kUserMessage + 1;

    // The calling thread becomes the owner; every member below is for the owner thread.
    TDirNotifier();
    ~TDirNotifier();  // stops the watch
    TDirNotifier(const TDirNotifier&) = delete;
    TDirNotifier& operator=(const TDirNotifier&) = delete;

    // Read when the watch starts; changing them while watching takes effect at the next start.
    std::string Directory;
    bool Subtree = false;
    TNotifyOptions NotificationType = NotifyOptions({noLastWrite});
    std::function<void(TDirNotifier& sender)> OnDirectoryChanged;

    // Starts a watcher unless one is watching. A watcher that has ended (the folder was
    // missing or went away, re-arming failed) is released and a new one started, so calling
    // this again once the folder exists begins watching.
    void StartWatch();
    // Stops and joins the watcher; nothing is reported after it returns. Nothing when stopped.
    void StopWatch();
    // True between StartWatch and StopWatch (also while a watcher that ended is kept).
    bool Watching() const { return thread_ != nullptr; }
    // True while a watcher is actually waiting on the folder.
    bool Alive() const;

    // The coalescing delay (10 ms); tests keep it.
    unsigned Delay() const;

  private:
    class TDirThread;

    void DirChanged(std::uintptr_t generation);
    void TimerTimer();

    std::unique_ptr<platform::MessageWindow> window_;
    std::unique_ptr<platform::WindowTimer> timer_;
    std::unique_ptr<TDirThread> thread_;
    std::uintptr_t generation_ = 0;  // ends reports posted by a watcher already stopped
};

}  // namespace kondral::watch
