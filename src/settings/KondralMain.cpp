#include "settings/KondralMain.h"

#include <exception>
#include <utility>

#include "base/Exception.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"

namespace kondral::settings {

using platform::Control;
using platform::ControlKind;
using platform::ControlOptions;
using platform::Rect;

const char* const kStatusUpload = "アドレス帳のアップロード";
const char* const kStatusDownload = "アドレス帳のダウンロード";
const char* const kStatusClear = "アドレス帳のクリア";

namespace {

// Enabled and disabled together, in this order.
const char* const kControlSet[] = {
    "EdtUser",   "EdtPasswd",   "ChkUpload", "ChkStart",  "ChkAuto",   "ChkClose",
    "RdoFtp",    "RdoHttp",     "ChkTls",    "EdtServer", "EdtPath",   "BtnClear",
    "BtnUpload", "BtnDownload", "BtnTest",   "BtnOk",     "BtnCancel", "BtnApply",
};

constexpr const char* kLoadErrorText = "Becky2 plug-in Kondral でシステムエラーが発生しました。\r\n";
constexpr const char* kSaveErrorText = "Becky2 plug-in Kondral の設定保存中にエラーが発生しました。\r\n";
constexpr const char* kBoxCaption = "Kondral";
// The status line's own section of the settings file.
constexpr const char* kStatusSection = "Status";
constexpr const char* kResultKey = "LastResult";
constexpr const char* kServerSection = "Server";
// Written only while ticked, so that the files of those who never use TLS stay as they were.
constexpr const char* kTlsKey = "ChkTls";
// The fingerprint of the certificate trusted for the saved server.
constexpr const char* kPinKey = "TlsPin";

// The error's class name and message, as the boxes show them.
void describe(std::exception_ptr error, std::string& className, std::string& message) {
    try {
        std::rethrow_exception(error);
    } catch (const Exception& e) {
        className = e.className();
        message = e.message();
    } catch (const std::exception& e) {
        className = "Exception";
        message = e.what();
    } catch (...) {
        className = "Exception";
        message = "Unknown error";
    }
}

const char* bit(bool on) {
    return on ? "1" : "0";
}

// A check box is checked unless its value is exactly "0".
bool checkedFrom(const std::string& value) {
    return value != "0";
}

}  // namespace

TFrmKondral::TFrmKondral(runtime::PluginState& state, std::string iniPath, TKondralLinks links)
    : state_(state), iniPath_(std::move(iniPath)), links_(std::move(links)) {
    build();
    FormCreate();
}

TFrmKondral::~TFrmKondral() {
    if (links_.Destroyed) {
        links_.Destroyed();
    }
}

Control& TFrmKondral::control(const char* name) {
    return *form_->find(name);
}

void TFrmKondral::build() {
    platform::FormOptions options;
    options.name = kFrmKondralName;
    options.caption = kFrmKondralCaption;
    options.clientWidth = 400;
    options.clientHeight = 386;
    options.fontName = "ＭＳ Ｐゴシック";
    options.fontPoints = 9;
    form_ = std::make_unique<platform::Form>(options);
    auto& f = *form_;
    const ControlOptions noTab{0, false};

    Control& pag = f.add(ControlKind::PageControl, "PagConf", nullptr, "", {8, 8, 384, 300});
    Control& tabSetup = f.add(ControlKind::Page, "TabSetup", &pag, "セットアップ", {});
    Control& tabServer = f.add(ControlKind::Page, "TabServer", &pag, "サーバ設定・その他", {});

    Control& grpAccount =
        f.add(ControlKind::Group, "GrpAccount", &tabSetup, "アカウント情報", {8, 8, 360, 80});
    f.add(ControlKind::Label, "LblUser", &grpAccount, "ユーザ名", {16, 26, 72, 16}, noTab);
    f.add(ControlKind::Edit, "EdtUser", &grpAccount, "", {96, 22, 248, 21});
    f.add(ControlKind::Label, "LblPasswd", &grpAccount, "パスワード", {16, 52, 72, 16}, noTab);
    f.add(ControlKind::Edit, "EdtPasswd", &grpAccount, "", {96, 48, 248, 21}, {'*'});
    Control& grpSync =
        f.add(ControlKind::Group, "GroupBox2", &tabSetup, "同期設定", {8, 96, 360, 124});
    f.add(ControlKind::CheckBox, "ChkUpload", &grpSync, "アドレス帳が更新されたらアップロードする",
          {16, 22, 330, 20});
    f.add(ControlKind::CheckBox, "ChkStart", &grpSync, "起動時にダウンロードする",
          {16, 46, 330, 20});
    f.add(ControlKind::CheckBox, "ChkAuto", &grpSync, "定期的（10分ごと）にダウンロードする",
          {16, 70, 330, 20});
    f.add(ControlKind::CheckBox, "ChkClose", &grpSync, "終了時にアップロードする",
          {16, 94, 330, 20});

    Control& grpServer =
        f.add(ControlKind::Group, "GroupBox3", &tabServer, "サーバ設定", {8, 8, 360, 162});
    f.add(ControlKind::Label, "LblType", &grpServer, "タイプ", {16, 26, 60, 16}, noTab);
    f.add(ControlKind::RadioButton, "RdoFtp", &grpServer, "FTP", {84, 24, 60, 20});
    f.add(ControlKind::RadioButton, "RdoHttp", &grpServer, "HTTP", {148, 24, 64, 20}, noTab);
    f.add(ControlKind::CheckBox, "ChkPassive", &grpServer, "Passive Mode", {224, 24, 124, 20},
          noTab);
    // For both types, and reached by Tab (after the type, before the server).
    f.add(ControlKind::CheckBox, "ChkTls", &grpServer, "TLSで暗号化する", {84, 48, 260, 20});
    f.add(ControlKind::Label, "LblServer", &grpServer, "サーバ", {16, 78, 60, 16}, noTab);
    f.add(ControlKind::Edit, "EdtServer", &grpServer, "", {84, 74, 260, 21});
    f.add(ControlKind::Label, "LblPath", &grpServer, "パス", {16, 104, 60, 16}, noTab);
    f.add(ControlKind::Edit, "EdtPath", &grpServer, "", {84, 100, 260, 21});
    f.add(ControlKind::Button, "BtnClear", &grpServer, "サーバ上のアドレス帳をクリアする",
          {84, 128, 260, 24});
    Control& grpMaint =
        f.add(ControlKind::Group, "GroupBox4", &tabServer, "メンテナンス", {8, 178, 360, 92});
    f.add(ControlKind::Button, "BtnUpload", &grpMaint, "今すぐアップロード", {16, 24, 160, 26});
    f.add(ControlKind::Button, "BtnDownload", &grpMaint, "今すぐダウンロード",
          {184, 24, 160, 26});
    f.add(ControlKind::Button, "BtnTest", &grpMaint, "接続テスト", {16, 56, 160, 26});

    // The progress panels, over the middle of each page.
    for (int n = 1; n <= 2; ++n) {
        const std::string i = std::to_string(n);
        Control& page = n == 1 ? tabSetup : tabServer;
        Control& pnl = f.add(ControlKind::Panel, "PnlSyori" + i, &page, "", {48, 64, 280, 136});
        f.add(ControlKind::Animation, "AnmSyori" + i, &pnl, "", {14, 14, 32, 32}, noTab);
        f.add(ControlKind::Label, "LblSyori" + i + "a", &pnl, "ただいまバックグラウンドで",
              {54, 24, 216, 16}, noTab);
        f.add(ControlKind::Label, "LblStatus" + i, &pnl, "", {30, 54, 240, 16}, noTab);
        f.add(ControlKind::Label, "LblSyori" + i + "b", &pnl, "を実行しています。",
              {30, 76, 240, 16}, noTab);
        Control& cancel = f.add(ControlKind::Button, "BtnSyori" + i + "Cancel", &pnl, "Cancel",
                                {100, 100, 80, 24});
        cancel.onClick = [this] { BtnSyori1CancelClick(); };
    }

    // The status line, seen from both pages, then the buttons.
    // Two lines: a failure's reason names the server or the URL.
    ControlOptions statusLine = noTab;
    statusLine.wrap = true;
    f.add(ControlKind::Label, "LblResult", nullptr, "", {10, 314, 382, 30}, statusLine);
    f.add(ControlKind::Button, "BtnOk", nullptr, "OK", {152, 352, 76, 26}, {0, true, true});
    f.add(ControlKind::Button, "BtnCancel", nullptr, "Cancel", {236, 352, 76, 26},
          {0, true, false, true});
    f.add(ControlKind::Button, "BtnApply", nullptr, "適用", {316, 352, 76, 26});

    // Initial state: FTP, passive mode enabled, both panels shown, TabServer selected.
    control("RdoFtp").setChecked(true);
    f.selectPage(tabServer);

    control("BtnOk").onClick = [this] { BtnOkClick(); };
    control("BtnCancel").onClick = [this] { BtnCancelClick(); };
    control("BtnApply").onClick = [this] { BtnApplyClick(); };
    control("RdoFtp").onClick = [this] { RdoFtpClick(); };
    control("RdoHttp").onClick = [this] { RdoHttpClick(); };
    control("BtnUpload").onClick = [this] { StartFromButton(links_.UploadClick); };
    control("BtnDownload").onClick = [this] { StartFromButton(links_.DownloadClick); };
    control("BtnTest").onClick = [this] { StartFromButton(links_.TestClick); };
    control("BtnClear").onClick = [this] { BtnClearClick(); };
    f.onShow = [this] { FormShow(); };
    f.onClose = [this] { BtnCancelClick(); };
    f.onActivate = [this] { FormActivate(); };
    // Scripts wait for the download at start-up too, though the window stays usable then.
    f.idleQuery = [this] { return state_.settled(); };
}

void TFrmKondral::FormCreate() {
    try {
        LoadSettings();
    } catch (...) {
        std::string className, message;
        describe(std::current_exception(), className, message);
        form_->messageBox(kLoadErrorText + className + "\r\n" + message, kBoxCaption,
                          platform::kMbOk | platform::kMbIconError);
    }
    // What the load put into the controls, whole or in part, is what is in effect.
    saved_ = ControlSettings();
}

void TFrmKondral::LoadSettings() {
    // The idle flag and the watch's folder come first and whatever the file does: a file
    // that cannot be read must not keep every job from starting until the host restarts.
    state_.idle = true;
    if (links_.PointWatch) {
        links_.PointWatch();
    }
    IniB2_.UpdateAtOnce = true;
    IniB2_.SetFileName(iniPath_);

    control("EdtUser").setText(IniB2_.ReadString("Setup", "UserName", ""));
    control("EdtPasswd").setText(IniB2_.ReadString("Setup", "Passwd", ""));
    const bool upload = checkedFrom(IniB2_.ReadString("Setup", "ChkUpload", "0"));
    control("ChkUpload").setChecked(upload);
    if (links_.SetWatchActive) {
        links_.SetWatchActive(upload);
    }
    control("ChkClose").setChecked(checkedFrom(IniB2_.ReadString("Setup", "ChkClose", "0")));
    if (IniB2_.ReadString("Server", "Type", "0") == "0") {
        control("RdoFtp").setChecked(true);
        control("ChkPassive").setEnabled(true);
    } else {
        control("RdoHttp").setChecked(true);
        control("ChkPassive").setEnabled(false);
    }
    control("ChkPassive").setChecked(checkedFrom(IniB2_.ReadString("Server", "ChkPassive", "0")));
    control("ChkTls").setChecked(IniB2_.ReadString(kServerSection, kTlsKey, "0") == "1");
    control("EdtServer").setText(IniB2_.ReadString("Server", "ServerName", ""));
    control("EdtPath").setText(IniB2_.ReadString("Server", "Path", ""));
    control("ChkStart").setChecked(checkedFrom(IniB2_.ReadString("Setup", "ChkStart", "0")));
    control("ChkAuto").setChecked(checkedFrom(IniB2_.ReadString("Setup", "ChkAuto", "0")));
    result_ = IniB2_.ReadString(kStatusSection, kResultKey, "");
    control("LblResult").setText(result_);
    // The pin is no control: it goes straight into the live settings, with the server and
    // type it was stored for.
    saved_ = ControlSettings();
    saved_.tlsPin = IniB2_.ReadString(kServerSection, kPinKey, "");
}

void TFrmKondral::SaveSettings() {
    const TKondralSettings shown = ControlSettings();
    IniB2_.WriteString("Setup", "UserName", control("EdtUser").text());
    IniB2_.WriteString("Setup", "Passwd", control("EdtPasswd").text());
    const bool upload = control("ChkUpload").checked();
    IniB2_.WriteString("Setup", "ChkUpload", bit(upload));
    if (links_.SetWatchActive) {
        links_.SetWatchActive(upload);
    }
    const bool autoDownload = control("ChkAuto").checked();
    IniB2_.WriteString("Setup", "ChkAuto", bit(autoDownload));
    if (links_.SetTimerEnabled) {
        links_.SetTimerEnabled(autoDownload);
    }
    IniB2_.WriteString("Setup", "ChkStart", bit(control("ChkStart").checked()));
    IniB2_.WriteString("Setup", "ChkClose", bit(control("ChkClose").checked()));
    IniB2_.WriteString("Server", "Type", control("RdoFtp").checked() ? "0" : "1");
    IniB2_.WriteString("Server", "ChkPassive", bit(control("ChkPassive").checked()));
    if (shown.tls) {
        IniB2_.WriteString(kServerSection, kTlsKey, "1");
    } else {
        IniB2_.DeleteKey(kServerSection, kTlsKey);
    }
    IniB2_.WriteString("Server", "ServerName", control("EdtServer").text());
    IniB2_.WriteString("Server", "Path", control("EdtPath").text());
    if (shown.tlsPin.empty()) {
        IniB2_.DeleteKey(kServerSection, kPinKey);  // another server, or another type
    }
    IniB2_.WriteFile();
    saved_ = shown;
}

void TFrmKondral::ShowSettings(const TKondralSettings& s) {
    control("EdtUser").setText(s.user);
    control("EdtPasswd").setText(s.password);
    control("ChkUpload").setChecked(s.upload);
    control("ChkStart").setChecked(s.start);
    control("ChkAuto").setChecked(s.autoDownload);
    control("ChkClose").setChecked(s.close);
    control(s.ftp ? "RdoFtp" : "RdoHttp").setChecked(true);
    control("ChkPassive").setEnabled(s.ftp);
    control("ChkPassive").setChecked(s.passive);
    control("ChkTls").setChecked(s.tls);
    control("EdtServer").setText(s.server);
    control("EdtPath").setText(s.path);
}

void TFrmKondral::showWindow() {
    form_->show();
}

void TFrmKondral::closeWindow() {
    ShowSettings(saved_);
    form_->hide();
}

void TFrmKondral::FormShow() {
    form_->selectPage(control("TabSetup"));
}

void TFrmKondral::FormActivate() {
    if (Idle()) {
        EnableControls(true);
        ShowPanels(false);
    } else {
        EnableControls(false);
        ShowPanels(true);
    }
}

void TFrmKondral::EnableControls(bool enabled) {
    for (const char* name : kControlSet) {
        control(name).setEnabled(enabled);
    }
}

void TFrmKondral::ShowPanels(bool visible) {
    control("PnlSyori1").setVisible(visible);
    control("PnlSyori2").setVisible(visible);
}

void TFrmKondral::SetStatus(const std::string& text) {
    control("LblStatus1").setText(text);
    control("LblStatus2").setText(text);
}

void TFrmKondral::SetResult(const std::string& text) {
    result_ = text;
    control("LblResult").setText(text);
    try {
        IniB2_.WriteString(kStatusSection, kResultKey, text);
    } catch (...) {
        // A settings file that cannot be written loses only the line's survival of a restart.
    }
}

void TFrmKondral::SetCountdown(const std::string& text) {
    control("LblResult").setText(text.empty() ? result_ : text);
}

void TFrmKondral::ShowBusy(const std::string& statusText) {
    EnableControls(false);
    control("PnlSyori1").setVisible(true);
    control("LblStatus1").setText(statusText);
    control("PnlSyori2").setVisible(true);
    control("LblStatus2").setText(statusText);
}

void TFrmKondral::JobFinished() {
    state_.idle = true;
    EnableControls(true);
    ShowPanels(false);
}

TKondralSettings TFrmKondral::ControlSettings() const {
    auto& self = const_cast<TFrmKondral&>(*this);
    TKondralSettings s;
    s.server = self.control("EdtServer").text();
    s.user = self.control("EdtUser").text();
    s.password = self.control("EdtPasswd").text();
    s.path = self.control("EdtPath").text();
    s.passive = self.control("ChkPassive").checked();
    s.ftp = self.control("RdoFtp").checked();
    s.http = self.control("RdoHttp").checked();
    s.upload = self.control("ChkUpload").checked();
    s.start = self.control("ChkStart").checked();
    s.autoDownload = self.control("ChkAuto").checked();
    s.close = self.control("ChkClose").checked();
    s.tls = self.control("ChkTls").checked();
    // A pin belongs to one server: it stays only while the server text and the type do.
    if (s.server == saved_.server && s.ftp == saved_.ftp) {
        s.tlsPin = saved_.tlsPin;
    }
    return s;
}

bool TFrmKondral::SaveWithBox(bool fromApply) {
    // A text the file's code page cannot hold is named before anything is written.
    static const std::pair<const char*, const char*> kTextFields[] = {
        {"EdtUser", "ユーザ名"},
        {"EdtPasswd", "パスワード"},
        {"EdtServer", "サーバ"},
        {"EdtPath", "パス"},
    };
    for (const auto& [name, label] : kTextFields) {
        if (!platform::utf8ToCp932(control(name).text())) {
            form_->messageBox(std::string("「") + label +
                                  "」に設定ファイルに保存できない文字が含まれています。" +
                                  "\r\nシフトJISで表せる文字だけを使ってください。",
                              kBoxCaption, platform::kMbOk | platform::kMbIconError);
            return false;
        }
    }
    try {
        SaveSettings();
        return true;
    } catch (...) {
        SaveErrorBox(std::current_exception(), fromApply);
        return false;
    }
}

void TFrmKondral::SaveErrorBox(std::exception_ptr error, bool fromApply) {
    std::string className, message;
    describe(error, className, message);
    if (fromApply) {
        // The error's message alone, as an unhandled error in a handler would show it.
        if (!message.empty() && message.back() != '.') {
            message += '.';
        }
        form_->messageBox(message, kBoxCaption, platform::kMbOk | platform::kMbIconError);
    } else {
        form_->messageBox(kSaveErrorText + className + "\r\n" + message, kBoxCaption,
                          platform::kMbOk | platform::kMbIconError);
    }
}

void TFrmKondral::StoreTlsPin(const std::string& fingerprint) {
    // In effect at once, even when the file cannot keep it: the next job uses it.
    saved_.tlsPin = fingerprint;
    try {
        if (fingerprint.empty()) {
            IniB2_.DeleteKey(kServerSection, kPinKey);
        } else {
            IniB2_.WriteString(kServerSection, kPinKey, fingerprint);
        }
    } catch (...) {
        SaveErrorBox(std::current_exception(), false);
    }
}

void TFrmKondral::BtnOkClick() {
    if (SaveWithBox(false)) {
        form_->hide();
    }
}

void TFrmKondral::BtnCancelClick() {
    // Nothing the user typed and then cancelled stays in effect, nor in the boxes.
    ShowSettings(saved_);
    form_->hide();
}

void TFrmKondral::BtnApplyClick() {
    SaveWithBox(true);
}

void TFrmKondral::StartFromButton(const std::function<void(TFrmKondral&)>& starter) {
    // A job button runs with what the window shows; it is saved first (when it differs), so
    // that the job, the file and every later automatic job agree.
    if (starter && (ControlSettings() == saved_ || SaveWithBox(false))) {
        starter(*this);
    }
}

void TFrmKondral::BtnClearClick() {
    // Clearing empties every installation's shared copy at once: only on a clear Yes.
    const TKondralSettings s = ControlSettings();
    const std::string where = "サーバ: " + s.server + "　パス: " + s.path;
    const int answer =
        form_->messageBox("サーバ上のアドレス帳をクリアしますか？\r\n" + where, kBoxCaption,
                          platform::kMbYesNo | platform::kMbIconQuestion | platform::kMbDefButton2);
    if (answer == platform::kIdYes) {
        StartFromButton(links_.ClearClick);
    }
}

void TFrmKondral::RdoFtpClick() {
    control("ChkPassive").setEnabled(true);
}

void TFrmKondral::RdoHttpClick() {
    control("ChkPassive").setEnabled(false);
}

void TFrmKondral::BtnSyori1CancelClick() {
    // The window stays open; the job's end returns it to idle.
    if (links_.CancelClick) {
        links_.CancelClick();
    }
}

std::unique_ptr<TFrmKondral> CreateFrmKondral(runtime::PluginContext& context,
                                              const std::string& libraryPath, TKondralLinks links) {
    return std::make_unique<TFrmKondral>(context.state(), IniPathOf(libraryPath), std::move(links));
}

}  // namespace kondral::settings
