/*
 * Runs a job by its code through the matching FTP or HTTP routine, and gives a button job one more
 * run when its routine stored a certificate the user chose to trust. It also holds the panels'
 * status texts, the download's temporary path and the test of whether a worker's stop was
 * requested.
 */
#include "sync/KondralThread.h"


#include "sync/AddrBookArchive.h"

namespace kondral::sync {

const char* const kStatusUpload = "アドレス帳のアップロード";
const char* const kStatusDownload = "アドレス帳のダウンロード";
const char* const kStatusClear = "アドレス帳のクリア";
const char* const kStatusTest = "接続テスト";

std::string downloadPath(const std::string& dataFolder) {
    // The temporary file sits beside the archive, with the same path plus the suffix.
    return archivePath(dataFolder) + ".download";
}

bool StoppedByExit(const TJobContext& job) {
    // A job without a stop signal, such as the upload at exit on the main thread, never counts as
    // stopped.
    return job.stop != nullptr && job.stop->stopRequested();
}

platform::tls::ContextOptions TlsOptionsFor(const TJobSettings& settings) {
    return {platform::tls::environmentCaFile(), settings.tlsPin};
}

namespace {

bool RunJobOnce(int code, TJobContext& job) {
    switch (code) {
        case jobFtpUpload:
            return FtpUpload(job);
        case jobFtpDownload:
            return FtpDownload(job);
        case jobFtpClear:
            return FtpClear(job);
        case jobHttpUpload:
            return HttpUpload(job);
        case jobHttpDownload:
            return HttpDownload(job);
        case jobHttpClear:
            return HttpClear(job);
        case jobFtpTest:
            return FtpTest(job);
        case jobHttpTest:
            return HttpTest(job);
        default:
            return false;
    }
}

}  // namespace

// There is at most one second run: it calls RunJobOnce directly, not RunJob, so a pin stored again
// cannot cause a third run.
bool RunJob(int code, TJobContext& job) {
    const bool done = RunJobOnce(code, job);
    if (done || job.pinStored.empty()) {
        return done;
    }
    job.settings.tlsPin = job.pinStored;
    job.pinStored.clear();
    // The second run starts with no failure text, so the status line shows only that run's result.
    job.failure.clear();
    return RunJobOnce(code, job);
}

}  // namespace kondral::sync
