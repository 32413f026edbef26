// TDmB2, the data module DmB2: the periodic-download timer TimB2, the watch of the
// address-book folder NotifyB2, the archive component ZipB2 and the clients HttpB2 and FtpB2,
// made once by the first BKC_OnStart, before the settings window. It also keeps what decides
// whether a job may start: every job starter, the job-finished procedure, the start-up
// download and the upload at exit are here.
//
// Threads: everything below runs on the host's main thread, unless it says otherwise; the
// jobs run on a worker (TB2Thread) and reach the clients only through their synchronous calls,
// which hand the work to this thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "archive/ZipArchive.h"
#include "net/FtpClient.h"
#include "net/HttpClient.h"
#include "platform/MessageLoop.h"
#include "runtime/PluginContext.h"
#include "runtime/PluginParts.h"
#include "sync/JobWindow.h"
#include "sync/KondralThread.h"
#include "watch/DirNotifier.h"

namespace kondral::sync {

enum class TJobKind { Upload, Download, Clear, Test };

// The waits the system defines. Tests and support may shorten them through the environment
// (KONDRAL_STARTUP_DELAY_MS, KONDRAL_TIMER_INTERVAL_MS, KONDRAL_FTP_TIMEOUT_S,
// KONDRAL_HTTP_TIMEOUT_S), read at BKC_OnStart; never through the settings file.
struct TJobTimings {
    unsigned startupDelayMs = 60000;
    unsigned timerIntervalMs = 600000;
    int ftpTimeoutS = 15;
    int httpTimeoutS = 15;
    static TJobTimings FromEnvironment();
};

class TDmB2 final : public runtime::DataModule {
  public:
    explicit TDmB2(runtime::PluginContext& context,
                   TJobTimings timings = TJobTimings::FromEnvironment());
    ~TDmB2() override;

    // The components, in creation order.
    std::unique_ptr<platform::WindowTimer> TimB2;
    std::unique_ptr<watch::TDirNotifier> NotifyB2;
    std::unique_ptr<TZipArchive> ZipB2;
    std::unique_ptr<net::THttpClient> HttpB2;
    std::unique_ptr<net::TFtpClient> FtpB2;

    // The event handlers.
    void TimB2Timer();
    void NotifyB2DirectoryChanged(watch::TDirNotifier& sender);

    // The settings window, from its creation (after it loaded its settings) to its end:
    // points the watch at the address-book folder, starts or stops it from ChkUpload, and
    // makes the plug-in idle.
    void AttachWindow(TJobWindow& window);
    void DetachWindow();
    // BtnUploadClick, BtnDownloadClick, BtnClearClick.
    void ButtonClick(TJobKind kind);
    // The progress panels' Cancel: the running job (or the start-up download still waiting
    // for its delay) is asked to stop. It ends without a box, a download applies nothing, and
    // the job-finished procedure returns the window to idle.
    void CancelJob();
    // After OK or Apply saved the settings: the timer follows ChkAuto, the watch ChkUpload.
    void SettingsSaved();
    // The same steps one by one, as the window's load and save call them.
    void PointWatch();                 // NotifyB2 at the address-book folder
    void SetWatchActive(bool active);  // started (a dead watch restarts) or stopped
    void SetTimerEnabled(bool enabled);

    // Any thread: no job runs, none is waiting for its start-up delay.
    bool Idle() const;

    // The shell's hooks (BKC_OnStart, BKC_OnExit).
    void started() override;
    void exitUpload() override;

    // Worker thread, during a download's unpacking: the watch's events that the unpacking
    // raises are the plug-in's own and start no upload. End() drops whatever of them is still
    // on its way, by restarting the watch.
    void BeginOwnChanges();
    void EndOwnChanges();

    // Any thread (a job). A merge left the book holding what the server lacks: an upload
    // follows the job when upload on change is on.
    void RequestUpload() { uploadRequested_ = true; }
    // Any thread (a job). True the first time an automatic upload is refused by a guard since
    // the last upload that went through: the refusal is said once, not at every trigger.
    bool FirstGuardReport() { return !guardReported_.exchange(true); }
    void UploadRecorded() { guardReported_ = false; }
    // Any thread (a job). Whether a failure box with `text` is due: always for a button's
    // job; for an automatic one unless it repeats the box last shown since a job succeeded
    // (a failing periodic download while offline says so once, then in the status line).
    bool FailureBoxDue(const TJobContext& job, const std::string& text);
    void FailureBoxShown(const TJobContext& job, const std::string& text);
    // Any thread (a button job). The certificate the user chose to trust for the server: into
    // the settings file and the live settings, on the main thread.
    void StoreTlsPin(const std::string& fingerprint);

    const TJobTimings& Timings() const { return timings_; }

  private:
    // The job starter of the buttons, the timer, the change watch and the start-up delay.
    void StartJob(TJobKind kind, TJobTrigger trigger);
    bool LaunchWorker(int code, TJobTrigger trigger);
    void Execute(runtime::StopSignal& stop, int code, TJobTrigger trigger);
    // The start-up delay, counted down in the status line while the window stays usable;
    // any job started meanwhile replaces the download it ends with.
    void StartupTick();
    void DropStartupDownload();
    // The status line after a job: when, what, what started it and how it ended.
    void ShowResult(int code, const TJobContext& job, bool cancelled);
    // The exit: stops a running job (or its start-up delay) and waits for its end step.
    void StopRunningJob();
    bool BookChanged() const;
    // The job-finished procedure.
    void JobFinished();
    void PresentIdle();
    void FollowWatchSetting(bool upload);

    runtime::PluginContext& context_;
    const TJobTimings timings_;
    std::unique_ptr<platform::WindowTimer> DelayB2;  // the start-up delay's countdown
    std::chrono::steady_clock::time_point startupDue_;
    std::mutex failureLock_;
    std::string shownFailure_;  // the automatic jobs' failure box last shown
    TJobWindow* window_ = nullptr;
    bool exiting_ = false;        // from the exit's first step: no trigger starts a job
    bool pendingUpload_ = false;  // the user changed the book while a job ran
    std::atomic<bool> cancelled_{false};  // the running job was stopped by the panels' Cancel
    std::atomic<bool> ownChanges_{false};
    std::atomic<bool> uploadRequested_{false};
    std::atomic<bool> guardReported_{false};
    std::atomic<runtime::StopSignal*> runningStop_{nullptr};
    std::atomic<bool> stopRequested_{false};  // by the exit, for a worker not yet running
};

}  // namespace kondral::sync
