// The worker's jobs: the job codes, what a job is handed when it begins, and the job routines
// (FTP and HTTP upload, download and clear). A job runs on a worker thread (TB2Thread, started
// by TDmB2), or on the host's main thread for the upload at exit; every client call it makes
// runs on the main thread, through the clients' synchronous calls.
#pragma once

#include <string>

#include "platform/Tls.h"
#include "runtime/PluginThreads.h"
#include "sync/JobWindow.h"

namespace kondral::sync {

class TDmB2;

enum TJobCode : int {
    jobNone = 0,
    jobFtpUpload = 1,
    jobFtpDownload = 2,
    jobFtpClear = 3,
    jobHttpUpload = 4,
    jobHttpDownload = 5,
    jobHttpClear = 6,
    // The connection test: logs in and changes to the folder, or asks for the archive's URL;
    // changes nothing on the server.
    jobFtpTest = 7,
    jobHttpTest = 8,
};

// What started a job: the user's button, or an automatic trigger (change watch, start-up,
// timer, exit), which never asks and says a refusal only once.
enum class TJobTrigger { Button, Change, Startup, Periodic, Exit };

// What a job works with, taken on the main thread when it begins.
struct TJobContext {
    TDmB2* dm = nullptr;
    std::string dataFolder;  // ends with the host's separator
    TJobSettings settings;
    runtime::StopSignal* stop = nullptr;  // the worker's: the exit's stop request
    TJobTrigger trigger = TJobTrigger::Periodic;
    // What the job found, for the status line: the first line of its failure box (shown or
    // not), and whether a download found no copy on the server.
    mutable std::string failure;
    mutable bool noServerCopy = false;
    // A button job refused only for the certificate's issuer, whose user chose to trust that
    // certificate for this server: it has been stored, and the job runs once more with it.
    mutable std::string pinStored;
};

// The TLS options of a job: one more CA from KONDRAL_CA_FILE, and the certificate the user
// chose to trust for this server.
platform::tls::ContextOptions TlsOptionsFor(const TJobSettings& settings);

// A job on a worker that the host's closing or the user's Cancel stopped: its failure is the
// stop's own, and it shows no box (a box would hold up the exit, and the user asked for it).
bool StoppedByExit(const TJobContext& job);

// The status texts of the progress panels.
extern const char* const kStatusUpload;    // "アドレス帳のアップロード"
extern const char* const kStatusDownload;  // "アドレス帳のダウンロード"
extern const char* const kStatusClear;     // "アドレス帳のクリア"
extern const char* const kStatusTest;      // "接続テスト"

// Runs the job of `code` (1 to 8; any other runs none). Each routine shows its own failures
// in a box and returns true when the job reached its end.
bool RunJob(int code, TJobContext& job);

bool FtpUpload(TJobContext& job);
bool FtpDownload(TJobContext& job);
bool FtpClear(TJobContext& job);
bool HttpUpload(TJobContext& job);
bool HttpDownload(TJobContext& job);
bool HttpClear(TJobContext& job);
bool FtpTest(TJobContext& job);
bool HttpTest(TJobContext& job);

// The temporary file a download is written to, in the data folder; moved over the archive
// only when the whole transfer succeeded.
std::string downloadPath(const std::string& dataFolder);

}  // namespace kondral::sync
