// The settings window as the jobs see it: the controls that are the live configuration and
// the busy presentation (the control set, the progress panels, the status labels).
// TFrmKondral implements it; the data module holds it from the window's creation on.
#pragma once

#include <string>

namespace kondral::sync {

// The controls' current contents, read on the main thread when a job begins and handed to
// the job: the worker never reads a control itself.
struct TJobSettings {
    std::string server;         // EdtServer
    std::string user;           // EdtUser
    std::string password;       // EdtPasswd
    std::string path;           // EdtPath
    bool passive = false;       // ChkPassive
    bool ftp = false;           // RdoFtp
    bool http = false;          // RdoHttp
    bool upload = false;        // ChkUpload: upload on change
    bool start = false;         // ChkStart: download at start-up
    bool autoDownload = false;  // ChkAuto: periodic download
    bool close = false;         // ChkClose: upload at exit
    bool tls = false;           // ChkTls
    std::string tlsPin;         // TlsPin in [Server]: the SHA-256 fingerprint trusted there

    bool operator==(const TJobSettings& o) const {
        return server == o.server && user == o.user && password == o.password && path == o.path &&
               passive == o.passive && ftp == o.ftp && http == o.http && upload == o.upload &&
               start == o.start && autoDownload == o.autoDownload && close == o.close &&
               tls == o.tls && tlsPin == o.tlsPin;
    }
    bool operator!=(const TJobSettings& o) const { return !(*this == o); }
};

// Main thread only, every member.
class TJobWindow {
  public:
    virtual ~TJobWindow() = default;
    virtual TJobSettings JobSettings() = 0;
    // The window's control set, enabled or disabled as a whole.
    virtual void EnableControls(bool enabled) = 0;
    // PnlSyori1 and PnlSyori2.
    virtual void ShowPanels(bool visible) = 0;
    // LblStatus1 and LblStatus2.
    virtual void SetStatus(const std::string& text) = 0;
    // LblResult, the status line: the last job's outcome, kept across restarts.
    virtual void SetResult(const std::string& text) = 0;
    // A passing note in the status line (the start-up delay's countdown); empty puts the
    // last outcome back.
    virtual void SetCountdown(const std::string& text) = 0;
    // A certificate's SHA-256 fingerprint ("AB:CD:...") to trust for the saved server from now
    // on: stored in the settings file at once and used by the next job.
    virtual void StoreTlsPin(const std::string& fingerprint) = 0;
};

}  // namespace kondral::sync
