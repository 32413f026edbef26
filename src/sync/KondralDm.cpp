#include "sync/KondralDm.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/Files.h"

#include "sync/AddrBookArchive.h"
#include "sync/BookMerge.h"
#include "sync/KondralThread.h"
#include "sync/SyncBase.h"

namespace kondral::sync {

namespace {

// A positive number from the environment, or the fallback.
long long fromEnvironment(const char* name, long long fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) {
        return fallback;
    }
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return (*end == '\0' && value > 0 && value < 0x7FFFFFFF) ? value : fallback;
}

int uploadCode(const TJobSettings& s) {
    return s.http ? jobHttpUpload : s.ftp ? jobFtpUpload : jobNone;
}

int jobCode(TJobKind kind, const TJobSettings& s) {
    // HTTP wins when both report checked.
    switch (kind) {
        case TJobKind::Upload:
            return uploadCode(s);
        case TJobKind::Download:
            return s.http ? jobHttpDownload : s.ftp ? jobFtpDownload : jobNone;
        case TJobKind::Clear:
            return s.http ? jobHttpClear : s.ftp ? jobFtpClear : jobNone;
        case TJobKind::Test:
            return s.http ? jobHttpTest : s.ftp ? jobFtpTest : jobNone;
    }
    return jobNone;
}

const char* statusText(TJobKind kind) {
    switch (kind) {
        case TJobKind::Upload:
            return kStatusUpload;
        case TJobKind::Download:
            return kStatusDownload;
        case TJobKind::Clear:
            return kStatusClear;
        case TJobKind::Test:
            return kStatusTest;
    }
    return "";
}

// How long a worker that was asked to stop waits for the main thread to take its end step.
constexpr std::chrono::milliseconds kFinishLimit{5000};

const char* kindText(int code) {
    switch (code) {
        case jobFtpUpload:
        case jobHttpUpload:
            return "アップロード";
        case jobFtpDownload:
        case jobHttpDownload:
            return "ダウンロード";
        case jobFtpTest:
        case jobHttpTest:
            return "接続テスト";
        default:
            return "クリア";
    }
}

const char* triggerText(TJobTrigger trigger) {
    switch (trigger) {
        case TJobTrigger::Button:
            return "手動";
        case TJobTrigger::Change:
            return "変更時";
        case TJobTrigger::Startup:
            return "起動時";
        case TJobTrigger::Periodic:
            return "定期";
        case TJobTrigger::Exit:
            return "終了時";
    }
    return "";
}

std::string nowText() {
    const platform::LocalTime t = platform::currentLocalTime();
    char text[32];
    std::snprintf(text, sizeof text, "%02d/%02d %02d:%02d", t.month, t.day, t.hour, t.minute);
    return text;
}

}  // namespace

TJobTimings TJobTimings::FromEnvironment() {
    TJobTimings t;
    t.startupDelayMs =
        static_cast<unsigned>(fromEnvironment("KONDRAL_STARTUP_DELAY_MS", t.startupDelayMs));
    t.timerIntervalMs =
        static_cast<unsigned>(fromEnvironment("KONDRAL_TIMER_INTERVAL_MS", t.timerIntervalMs));
    t.ftpTimeoutS = static_cast<int>(fromEnvironment("KONDRAL_FTP_TIMEOUT_S", t.ftpTimeoutS));
    t.httpTimeoutS = static_cast<int>(fromEnvironment("KONDRAL_HTTP_TIMEOUT_S", t.httpTimeoutS));
    return t;
}

TDmB2::TDmB2(runtime::PluginContext& context, TJobTimings timings)
    : context_(context), timings_(timings) {
    TimB2 = std::make_unique<platform::WindowTimer>([this] { TimB2Timer(); });
    TimB2->setInterval(timings_.timerIntervalMs);
    NotifyB2 = std::make_unique<watch::TDirNotifier>();
    NotifyB2->Subtree = true;
    NotifyB2->NotificationType =
        watch::NotifyOptions({watch::noFilename, watch::noDirname, watch::noSize,
                              watch::noLastWrite, watch::noCreation});
    NotifyB2->OnDirectoryChanged = [this](watch::TDirNotifier& sender) {
        NotifyB2DirectoryChanged(sender);
    };
    ZipB2 = std::make_unique<TZipArchive>();
    HttpB2 = std::make_unique<net::THttpClient>("HttpB2");
    HttpB2->Timeout = timings_.httpTimeoutS;
    FtpB2 = std::make_unique<net::TFtpClient>();
    FtpB2->Timeout = timings_.ftpTimeoutS;
    DelayB2 = std::make_unique<platform::WindowTimer>([this] { StartupTick(); });
    DelayB2->setInterval(std::min(1000u, std::max(1u, timings_.startupDelayMs)));
}

TDmB2::~TDmB2() {
    DelayB2->setEnabled(false);
    TimB2->setEnabled(false);
    NotifyB2->StopWatch();
}

bool TDmB2::Idle() const {
    return context_.state().settled();
}

void TDmB2::AttachWindow(TJobWindow& window) {
    window_ = &window;
    PointWatch();
    FollowWatchSetting(window.JobSettings().upload);
    context_.state().idle = true;
}

void TDmB2::PointWatch() {
    NotifyB2->Directory = context_.state().addrBookFolder();
}

void TDmB2::SetWatchActive(bool active) {
    FollowWatchSetting(active);
}

void TDmB2::SetTimerEnabled(bool enabled) {
    TimB2->setEnabled(enabled);
}

void TDmB2::DetachWindow() {
    window_ = nullptr;
}

void TDmB2::FollowWatchSetting(bool upload) {
    if (upload) {
        NotifyB2->StartWatch();  // also restarts a watch that died
    } else {
        NotifyB2->StopWatch();
    }
}

void TDmB2::SettingsSaved() {
    if (!window_) {
        return;
    }
    const TJobSettings s = window_->JobSettings();
    TimB2->setEnabled(s.autoDownload);
    FollowWatchSetting(s.upload);
}

void TDmB2::ButtonClick(TJobKind kind) {
    StartJob(kind, TJobTrigger::Button);
}

bool TDmB2::BookChanged() const {
    const std::string location = window_ ? ServerLocation(window_->JobSettings()) : std::string();
    return BookDiffersFromBase(context_.state().dataFolder(), location);
}

void TDmB2::CancelJob() {
    if (runtime::StopSignal* stop = runningStop_.load()) {
        cancelled_ = true;
        stop->requestStop();
    }
}

void TDmB2::TimB2Timer() {
    StartJob(TJobKind::Download, TJobTrigger::Periodic);
}

bool TDmB2::FailureBoxDue(const TJobContext& job, const std::string& text) {
    if (job.trigger == TJobTrigger::Button) {
        return true;
    }
    std::lock_guard<std::mutex> guard(failureLock_);
    return text != shownFailure_;
}

void TDmB2::StoreTlsPin(const std::string& fingerprint) {
    context_.sync().synchronize([this, &fingerprint] {
        if (window_) {
            window_->StoreTlsPin(fingerprint);
        }
    });
}

void TDmB2::FailureBoxShown(const TJobContext& job, const std::string& text) {
    if (job.trigger != TJobTrigger::Button) {
        std::lock_guard<std::mutex> guard(failureLock_);
        shownFailure_ = text;
    }
}

void TDmB2::NotifyB2DirectoryChanged(watch::TDirNotifier&) {
    if (exiting_ || !window_) {
        return;
    }
    if (!context_.state().idle || ownChanges_) {
        // Not lost: when the running job ends, an upload follows if the book then differs
        // from the last synced one (the apply's own changes do not make it differ).
        pendingUpload_ = true;
        return;
    }
    // Touched but not changed (a same-content rewrite, the host saving unchanged files):
    // nothing to send.
    if (!BookChanged()) {
        return;
    }
    StartJob(TJobKind::Upload, TJobTrigger::Change);
}

void TDmB2::StartJob(TJobKind kind, TJobTrigger trigger) {
    if (!window_ || exiting_) {
        return;
    }
    if (trigger != TJobTrigger::Startup && context_.state().startupDelay) {
        DropStartupDownload();  // this job goes now; the server copy is looked at by it
    }
    window_->EnableControls(false);
    window_->ShowPanels(true);
    runtime::PluginState& state = context_.state();
    if (!state.idle) {
        return;  // dropped; the running job's end restores the window
    }
    const int code = jobCode(kind, window_->JobSettings());
    if (code == jobNone) {
        PresentIdle();
        return;
    }
    if (kind == TJobKind::Upload) {
        pendingUpload_ = false;  // this upload takes every change made so far
    }
    window_->SetStatus(statusText(kind));
    state.jobCode = code;
    state.idle = false;
    if (!LaunchWorker(code, trigger)) {
        state.idle = true;
        PresentIdle();
    }
}

void TDmB2::StartupTick() {
    runtime::PluginState& state = context_.state();
    if (!state.startupDelay || !window_ || exiting_) {
        DelayB2->setEnabled(false);
        return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        startupDue_ - std::chrono::steady_clock::now());
    if (left.count() > 0) {
        const long long seconds = (left.count() + 999) / 1000;
        window_->SetCountdown("起動時のダウンロードまであと " + std::to_string(seconds) + " 秒");
        return;
    }
    DelayB2->setEnabled(false);
    state.startupDelay = false;
    window_->SetCountdown("");
    StartJob(TJobKind::Download, TJobTrigger::Startup);
}

void TDmB2::DropStartupDownload() {
    DelayB2->setEnabled(false);
    context_.state().startupDelay = false;
    if (window_) {
        window_->SetCountdown("");
    }
}

void TDmB2::ShowResult(int code, const TJobContext& job, bool cancelled) {
    if (!window_) {
        return;
    }
    const std::string when = nowText();
    const std::string kind = kindText(code);
    const std::string by = std::string("（") + triggerText(job.trigger) + "）";
    std::string text;
    if (cancelled) {
        text = when + " " + kind + "を中止しました" + by;
    } else if (!job.failure.empty()) {
        text = when + " " + kind + "失敗" + by + " " + job.failure;
    } else if (job.noServerCopy) {
        text = when + " サーバにアドレス帳がありません" + by;
    } else if (code == jobFtpClear || code == jobHttpClear) {
        text = when + " サーバ上のアドレス帳をクリアしました" + by;
    } else if (code == jobFtpTest || code == jobHttpTest) {
        text = when + " 接続テスト成功" + by;
    } else {
        text = "最終同期 " + when + " " + kind + "完了" + by;
    }
    window_->SetResult(text);
}

void TDmB2::started() {
    exiting_ = false;
    stopRequested_ = false;
    if (!window_) {
        return;
    }
    const TJobSettings s = window_->JobSettings();
    TimB2->setEnabled(s.autoDownload);
    runtime::PluginState& state = context_.state();
    if (!s.start || !state.idle) {
        return;
    }
    if (jobCode(TJobKind::Download, s) == jobNone) {
        return;
    }
    // The download at start-up waits; the window stays usable meanwhile, and a job started
    // before the time replaces it.
    state.startupDelay = true;
    startupDue_ =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timings_.startupDelayMs);
    DelayB2->setEnabled(true);
    StartupTick();
}

bool TDmB2::LaunchWorker(int code, TJobTrigger trigger) {
    try {
        context_.threads().start("TB2Thread", [this, code, trigger](runtime::StopSignal& stop) {
            Execute(stop, code, trigger);
        });
        return true;
    } catch (...) {
        return false;
    }
}

// TB2Thread's Execute, on the worker thread.
void TDmB2::Execute(runtime::StopSignal& stop, int code, TJobTrigger trigger) {
    runtime::SyncQueue& sync = context_.sync();
    cancelled_ = false;
    runningStop_ = &stop;
    // An exit that came before this thread ran could not reach its stop signal.
    if (stopRequested_) {
        stop.requestStop();
    }
    TJobContext job;
    job.dm = this;
    job.stop = &stop;
    job.trigger = trigger;
    bool ran = false;
    try {
        if (!stop.stopRequested()) {
            // The window's controls are read on their own thread, now that the job begins.
            bool haveWindow = false;
            sync.synchronize([&] {
                job.dataFolder = context_.state().dataFolder();
                haveWindow = window_ != nullptr;
                if (haveWindow) {
                    job.settings = window_->JobSettings();
                }
                HttpB2->StopEvent = &stop.event();
                FtpB2->StopEvent = &stop.event();
            });
            if (haveWindow) {
                ran = true;
                RunJob(code, job);
            }
        }
    } catch (...) {
        // The job reported its own failures; the end step runs in any case.
    }
    const auto finished = [this, &job, code, ran] {
        runningStop_ = nullptr;
        const bool stopped = job.stop->stopRequested();
        if (ran && (!stopped || cancelled_)) {
            if (!stopped && job.failure.empty()) {
                std::lock_guard<std::mutex> guard(failureLock_);
                shownFailure_.clear();  // a success: the next failure shows its box again
            }
            ShowResult(code, job, stopped);
        }
        JobFinished();
    };
    // A cancelled job's end step must run: the window waits for it. The exit's stop bounds
    // the wait, since the host may not serve its messages once it closes.
    if (stop.stopRequested() && !cancelled_) {
        sync.synchronize(finished, kFinishLimit);
    } else {
        sync.synchronize(finished);
    }
}

void TDmB2::PresentIdle() {
    if (window_) {
        window_->EnableControls(true);
        window_->ShowPanels(false);
    }
}

void TDmB2::JobFinished() {
    HttpB2->StopEvent = nullptr;
    FtpB2->StopEvent = nullptr;
    context_.state().idle = true;
    PresentIdle();
    if (!window_ || exiting_) {
        return;
    }
    const TJobSettings s = window_->JobSettings();
    const bool pending = pendingUpload_ || uploadRequested_.exchange(false);
    pendingUpload_ = false;
    if (s.upload) {
        NotifyB2->StartWatch();  // a watch that died (no folder yet, say) starts again
        if (pending && BookChanged()) {
            StartJob(TJobKind::Upload, TJobTrigger::Change);
        }
    }
}

void TDmB2::BeginOwnChanges() {
    context_.sync().synchronize([this] { ownChanges_ = true; });
}

void TDmB2::EndOwnChanges() {
    context_.sync().synchronize([this] {
        // Events of the unpacking may still be on their way to this thread; a new watcher
        // leaves them behind.
        if (NotifyB2->Watching()) {
            NotifyB2->StopWatch();
            NotifyB2->StartWatch();
        }
        ownChanges_ = false;
    });
}

void TDmB2::StopRunningJob() {
    runtime::PluginState& state = context_.state();
    stopRequested_ = true;
    if (runtime::StopSignal* stop = runningStop_.load()) {
        stop->requestStop();
    }
    // Its end step comes to this thread through the synchroniser.
    const auto deadline = std::chrono::steady_clock::now() + kFinishLimit * 2;
    while (!state.idle && std::chrono::steady_clock::now() < deadline) {
        platform::processMessages();
        if (!state.idle) {
            platform::waitMessage(50);
        }
    }
}

void TDmB2::exitUpload() {
    exiting_ = true;  // from here on no trigger starts a job
    TimB2->setEnabled(false);
    DropStartupDownload();
    runtime::PluginState& state = context_.state();
    // Whenever the book differs from the last synced one: also during the start-up delay and
    // after a job that the exit stops (the upload merges first, so nothing is overwritten).
    // When it does not, nothing is sent and the host closes at once.
    if (window_ && window_->JobSettings().close && BookChanged()) {
        if (!state.idle) {
            StopRunningJob();
        }
    }
    if (window_ && state.idle) {
        const TJobSettings s = window_->JobSettings();
        if (s.close && BookChanged()) {
            // Busy while the upload pumps messages: nothing else may use the clients.
            state.idle = false;
            TJobContext job;
            job.dm = this;
            job.dataFolder = state.dataFolder();
            job.settings = s;
            job.trigger = TJobTrigger::Exit;
            const int code = uploadCode(s);
            try {
                if (s.ftp) {
                    RunJob(jobFtpUpload, job);
                }
                if (s.http) {
                    RunJob(jobHttpUpload, job);
                }
            } catch (...) {
            }
            ShowResult(code, job, false);
            state.idle = true;
        }
    }
    NotifyB2->StopWatch();
}

}  // namespace kondral::sync
