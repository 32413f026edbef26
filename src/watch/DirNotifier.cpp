#include "watch/DirNotifier.h"

#include <atomic>
#include <thread>

#include "platform/ChangeNotification.h"
#include "platform/Event.h"

namespace kondral::watch {

namespace {
constexpr unsigned kDelayMs = 10;
}

class TDirNotifier::TDirThread {
  public:
    // The notification is asked for here, on the owner's thread, so that every change made
    // after StartWatch returns is seen.
    TDirThread(const std::string& folder, bool subtree, std::uint32_t filter, void* window,
               std::uintptr_t generation)
        : change_(std::make_unique<platform::ChangeNotification>(folder, subtree, filter)),
          ended_(!change_->valid()),
          thread_([this, window, generation] { Execute(window, generation); }) {}

    ~TDirThread() {
        stop_.set();
        thread_.join();
    }

    bool Ended() const { return ended_; }

  private:
    // Only waits and reports: the owner's window arms the timer on the owner's thread.
    void Execute(void* window, std::uintptr_t generation) {
        try {
            platform::ChangeNotification& change = *change_;
            while (change.valid()) {
                if (platform::waitAny({&stop_, &change}, platform::kWaitForever) != 1) {
                    break;
                }
                if (change.changed()) {
                    platform::postMessage(window, WM_DIR_CHANGED, generation);
                }
                if (!change.next()) {
                    break;
                }
            }
        } catch (...) {
            // A watch that fails ends silently; StartWatch can begin a new one.
        }
        ended_ = true;
    }

    platform::Event stop_{platform::Event::Reset::Auto};
    std::unique_ptr<platform::ChangeNotification> change_;
    std::atomic<bool> ended_;  // a folder that cannot be watched ends the watch at once
    std::thread thread_;       // last: starts once the members above exist
};

TDirNotifier::TDirNotifier()
    : window_(std::make_unique<platform::MessageWindow>(
          [this](unsigned msg, std::uintptr_t wParam, std::intptr_t) -> std::intptr_t {
              if (msg == WM_DIR_CHANGED) {
                  DirChanged(wParam);
              }
              return 0;
          })),
      timer_(std::make_unique<platform::WindowTimer>([this] { TimerTimer(); })) {
    timer_->setInterval(kDelayMs);
}

TDirNotifier::~TDirNotifier() {
    StopWatch();
}

void TDirNotifier::StartWatch() {
    if (thread_ && !thread_->Ended()) {
        return;
    }
    thread_.reset();
    std::uint32_t filter = 0;
    for (unsigned bit = 0; bit <= noCreation; ++bit) {
        filter |= NotificationType & (1u << bit);
    }
    thread_ = std::make_unique<TDirThread>(Directory, Subtree, filter, window_->nativeHandle(),
                                           ++generation_);
}

void TDirNotifier::StopWatch() {
    if (!thread_) {
        return;
    }
    thread_.reset();
    ++generation_;
    timer_->setEnabled(false);
}

bool TDirNotifier::Alive() const {
    return thread_ && !thread_->Ended();
}

unsigned TDirNotifier::Delay() const {
    return kDelayMs;
}

void TDirNotifier::DirChanged(std::uintptr_t generation) {
    if (generation == generation_ && thread_) {
        timer_->setEnabled(true);  // enabling an enabled timer does not restart it
    }
}

void TDirNotifier::TimerTimer() {
    timer_->setEnabled(false);
    if (OnDirectoryChanged) {
        OnDirectoryChanged(*this);
    }
}

}  // namespace kondral::watch
