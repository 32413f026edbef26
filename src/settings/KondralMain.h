// The settings window FrmKondral: the settings file's editor, the plug-in's live configuration
// (its controls are read by the exports and the jobs) and, while a job runs, the progress
// panels over both pages. Made once by the first BKC_OnStart and kept until unload; hidden,
// never closed. Main thread only, unless a member says otherwise.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "platform/Controls.h"
#include "runtime/PluginContext.h"
#include "runtime/PluginParts.h"
#include "runtime/PluginState.h"
#include "settings/IniFileCompo.h"
#include "sync/JobWindow.h"

namespace kondral::settings {

// The window's name for the automation, and its caption.
constexpr const char* kFrmKondralName = "FrmKondral";
constexpr const char* kFrmKondralCaption = "Becky2! plug-in Kondral Ver2.10";

class TFrmKondral;

// What the window does to the rest of the plug-in: the data module's watch and timer, and the
// three job buttons. Any of them may be empty.
struct TKondralLinks {
    // NotifyB2 pointed at the address-book folder (creation, whatever the load does).
    std::function<void()> PointWatch;
    // NotifyB2 started (true) or stopped: the load, and OK and Apply from ChkUpload.
    std::function<void(bool active)> SetWatchActive;
    // TimB2 enabled or disabled: OK and Apply from ChkAuto.
    std::function<void(bool enabled)> SetTimerEnabled;
    // BtnUploadClick, BtnDownloadClick, BtnClearClick: the job starters.
    std::function<void(TFrmKondral&)> UploadClick;
    std::function<void(TFrmKondral&)> DownloadClick;
    std::function<void(TFrmKondral&)> ClearClick;
    // BtnTest: the connection test.
    std::function<void(TFrmKondral&)> TestClick;
    // The progress panels' Cancel: stop the running job.
    std::function<void()> CancelClick;
    // The window goes away (at unload).
    std::function<void()> Destroyed;
};

// The settings as last loaded or saved, which the jobs and the exports use.
using TKondralSettings = sync::TJobSettings;

// The status texts of the jobs.
extern const char* const kStatusUpload;    // "アドレス帳のアップロード"
extern const char* const kStatusDownload;  // "アドレス帳のダウンロード"
extern const char* const kStatusClear;     // "アドレス帳のクリア"

class TFrmKondral : public runtime::SettingsWindow, public sync::TJobWindow {
  public:
    // FormCreate: builds the controls in their initial state and loads the settings file at
    // `iniPath` (a load error shows the system-error box). Sets the idle flag and points the
    // watch whatever the load does.
    TFrmKondral(runtime::PluginState& state, std::string iniPath, TKondralLinks links);
    ~TFrmKondral() override;

    // Shown by BKC_OnPlugInSetup and the menu command; brought to the front when shown.
    void showWindow() override;
    // BKC_OnExit, and the title bar's close: puts the saved settings back into the controls
    // and hides, as Cancel does.
    void closeWindow() override;

    // The job-facing operations.
    // The control set, enabled or disabled together.
    void EnableControls(bool enabled) override;
    // PnlSyori1 and PnlSyori2 shown or hidden.
    void ShowPanels(bool visible) override;
    // LblStatus1 and LblStatus2.
    void SetStatus(const std::string& text) override;
    // LblResult; the outcome is also written to the settings file's own section.
    void SetResult(const std::string& text) override;
    void SetCountdown(const std::string& text) override;
    // TlsPin in [Server], written at once (a failure shows the save error box; the pin stays
    // in effect all the same), and into the saved settings; an empty one forgets the pin.
    void StoreTlsPin(const std::string& fingerprint) override;
    // A starter's presentation: the control set disabled, the status text set, both panels
    // shown.
    void ShowBusy(const std::string& statusText);
    // The job-finished procedure: the idle flag true, the control set enabled, both panels
    // hidden.
    void JobFinished();
    // The idle flag (true while no job runs). Any thread.
    bool Idle() const { return state_.idle.load(); }
    runtime::PluginState& State() { return state_; }
    // The saved settings (loaded, or saved by OK, Apply or a job button); what the controls
    // hold unsaved is never used.
    TKondralSettings Settings() const { return saved_; }
    // The controls' current contents, with the stored pin while the server text and the type
    // are the saved ones (saving another server drops the pin).
    TKondralSettings ControlSettings() const;
    sync::TJobSettings JobSettings() override { return Settings(); }
    // The window, as owner of the jobs' message boxes.
    void* BoxOwner() const { return form_->nativeHandle(); }

    // The controls by name (null if there is none), for the jobs and the tests.
    platform::Control* Find(const std::string& name) { return form_->find(name); }
    platform::Form& Form() { return *form_; }
    TIniFileCompo& IniB2() { return IniB2_; }

    // The event handlers, as the window's events call them.
    void FormCreate();
    void FormShow();
    void FormActivate();
    void BtnOkClick();
    void BtnCancelClick();
    void BtnApplyClick();
    void RdoFtpClick();
    void RdoHttpClick();
    void BtnSyori1CancelClick();
    void BtnClearClick();

    // The two operations of the settings file. Both raise what the file raises.
    void LoadSettings();
    void SaveSettings();

  private:
    void build();
    platform::Control& control(const char* name);
    // Puts `s` into the controls.
    void ShowSettings(const TKondralSettings& s);
    // OK, Apply and the job buttons: saves, or shows why not and returns false.
    bool SaveWithBox(bool fromApply);
    // The box of a save that failed: from Apply the message alone, else the save error text.
    void SaveErrorBox(std::exception_ptr error, bool fromApply);
    // A job button: what the window shows is saved, then the job starts.
    void StartFromButton(const std::function<void(TFrmKondral&)>& starter);

    runtime::PluginState& state_;
    std::string iniPath_;
    TKondralLinks links_;
    TIniFileCompo IniB2_;
    std::unique_ptr<platform::Form> form_;
    TKondralSettings saved_;
    std::string result_;  // the status line's last outcome
};

// The window of the plug-in that lends `context`, with the settings file beside the library
// at `libraryPath`.
std::unique_ptr<TFrmKondral> CreateFrmKondral(runtime::PluginContext& context,
                                              const std::string& libraryPath,
                                              TKondralLinks links = {});

}  // namespace kondral::settings
