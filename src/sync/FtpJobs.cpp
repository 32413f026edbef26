// The FTP jobs: store the packed address book, retrieve the server's copy and unpack it, and
// delete the server's copy. Every client call goes through FtpStep, which loads the job's
// connection settings into the client right before it.
#include <exception>
#include <functional>
#include <string>

#include "base/Exception.h"
#include "net/FtpClient.h"
#include "net/FtpProtocol.h"
#include "platform/Files.h"
#include "sync/AddrBookArchive.h"
#include "sync/BookMerge.h"
#include "sync/FtpReplace.h"
#include "sync/JobSupport.h"
#include "sync/KondralDm.h"
#include "sync/KondralThread.h"
#include "sync/ServerCopy.h"
#include "sync/UploadRounds.h"

namespace kondral::sync {

namespace {

const char* const kFtpStepSentence =
    "Becky2 plug-in Kondral でFtpエラーが発生しました。\r\n再度やり直してみてください。\r\n";
const char* const kFtpClearSentence =
    "Becky2 plug-in Kondral FtpClear でクリアエラーが発生しました。\r\n"
    "再度やり直してみてください。\r\n";
const char* const kFtpDownloadSentence =
    "Becky2 plug-in Kondral FtpDownload でダウンロードエラーが発生しました。\r\n"
    "再度やり直してみてください。\r\n";
const char* const kFtpUploadSentence =
    "Becky2 plug-in Kondral FtpUpload でアップロードエラーが発生しました。\r\n"
    "再度やり直してみてください。\r\n";

const char* const kDeleFailed = "クリア中にエラーが発生しました。";

constexpr int kNoSuchFile = 550;

using Operation = bool (net::TFtpClient::*)();

// One job's use of the client.
class FtpJob {
  public:
    FtpJob(TJobContext& job, const char* sentence)
        : job_(job), ftp_(*job.dm->FtpB2), sentence_(sentence) {}

    // Loads the settings into the client, runs the operation; an error raised on the way is
    // shown in FtpStep's own box and gives false.
    bool FtpStep(Operation operation, const std::string& localFile) {
        try {
            const std::string& server = job_.settings.server;
            const net::FtpServerText parts = net::splitServerText(server);
            ftp_.HostName = parts.host;
            ftp_.Port = parts.port;
            ftp_.UserName = job_.settings.user;
            ftp_.PassWord = job_.settings.password;
            ftp_.HostDirName = job_.settings.path;
            ftp_.HostFileName = kArchiveName;
            ftp_.LocalFileName = localFile;
            ftp_.SetPassive(job_.settings.passive);
            ftp_.UseTls = job_.settings.tls;
            ftp_.TlsOptions = TlsOptionsFor(job_.settings);
            return (ftp_.*operation)();
        } catch (const std::exception& e) {
            reportJobError(job_, kFtpStepSentence, e);
            return false;
        }
    }

    bool step(Operation operation) { return FtpStep(operation, archivePath(job_.dataFolder)); }

    // Steps 1 to 6 of every job; a failed step raises its sentence.
    void open() {
        // A line break would end a command early and start another: refused before sending.
        const TJobSettings& s = job_.settings;
        if (hasLineBreak(s.server)) {
            throw Exception(kOpenFailed);
        }
        if (hasLineBreak(s.user)) {
            throw Exception(kBadUser);
        }
        if (hasLineBreak(s.password)) {
            throw Exception(kBadPassword);
        }
        if (hasLineBreak(s.path)) {
            throw Exception(kBadPath);
        }
        if (s.user.empty()) {
            throw Exception(kBadUser);  // USER needs a name ("anonymous" for anyone)
        }
        step(&net::TFtpClient::Abort);
        contacted_ = true;
        expect(step(&net::TFtpClient::Open), kOpenFailed);
        expect(step(&net::TFtpClient::User), kBadUser);
        // 230 to USER: logged in without a password; a PASS now would be out of sequence.
        if (ftp_.StatusCode() != 230) {
            expect(step(&net::TFtpClient::Pass), kBadPassword);
        }
        expect(step(&net::TFtpClient::Cwd), kBadPath);
        std::string own = sentence_;
        own.resize(own.size() - 2);  // the job's sentence without its final line break
        expect(step(&net::TFtpClient::TypeSet), own);
    }

    static void expect(bool ok, const std::string& sentence) {
        if (!ok) {
            throw Exception(sentence);
        }
    }

    // What the client heard goes with the box only once the job contacted the server: before,
    // the client's message is an earlier job's.
    void fail(const std::exception& e) {
        reportJobError(
            job_, sentence_, e,
            contacted_ ? TNetFailure{ftp_.ErrorMessage(), ftp_.ErrorSocketCode(),
                                     ftp_.TlsProblem(), ftp_.TlsPeer(), ftp_.FailedCommand()}
                       : TNetFailure{});
    }

    // The closing step, however the job ended.
    ~FtpJob() {
        try {
            ftp_.Abort();
        } catch (...) {
        }
    }

    net::TFtpClient& client() { return ftp_; }

    // The last call failed on the server's own reply `code` to `verb`, not on this side.
    bool serverSays(int code, const char* verb) const {
        return ftp_.ErrorOrigin() == net::ftpErrServer && ftp_.FailedCommand() == verb &&
               ftp_.StatusCode() == code;
    }

  private:
    TJobContext& job_;
    net::TFtpClient& ftp_;
    std::string sentence_;
    bool contacted_ = false;
};

}  // namespace

bool FtpClear(TJobContext& job) {
    FtpJob ftp(job, kFtpClearSentence);
    try {
        ftp.open();
        // No copy on the server is no error for a clear.
        if (!ftp.step(&net::TFtpClient::Dele) && !ftp.serverSays(kNoSuchFile, "DELE")) {
            throw Exception(kDeleFailed);
        }
        ftp.step(&net::TFtpClient::Abort);
        return true;
    } catch (const std::exception& e) {
        ftp.fail(e);
        return false;
    }
}

namespace {

// The server copy into `partial`, a file of its own: true when the server has a copy with
// bytes in it. Only the server's own 550 to RETR means no copy there yet, which is no error; a
// failure of this side (a blocked data port, a full disk) is one the user must see.
bool fetchServerCopy(FtpJob& ftp, const std::string& partial) {
    if (!ftp.FtpStep(&net::TFtpClient::Get, partial)) {
        if (!ftp.serverSays(kNoSuchFile, "RETR")) {
            throw Exception(kGetFailed);  // the box adds the client's reason
        }
        return false;
    }
    const auto info = platform::fileInfo(partial);
    return info && info->size > 0;
}

// The server copy into `partial` unless it is the one last synced, which a look at its size
// and end tells (a few hundred bytes, where a periodic download used to fetch the whole
// archive every ten minutes).
TFetched fetchNewCopy(FtpJob& ftp, const TJobContext& job, const std::string& partial) {
    if (const std::optional<TSyncBase> base = LastSynced(job)) {
        const TServerCopy copy =
            QueryFtpCopy(ftp.client(), kArchiveName, partial, base->server.size);
        if (const std::optional<TFetched> found = FetchedByLook(copy, *base)) {
            return *found;
        }
    }
    return fetchServerCopy(ftp, partial) ? TFetched::Copy : TFetched::None;
}

}  // namespace

bool FtpDownload(TJobContext& job) {
    const std::string partial = downloadPath(job.dataFolder);
    bool received = false;
    {
        FtpJob ftp(job, kFtpDownloadSentence);
        try {
            ftp.open();
            const TFetched fetched = fetchNewCopy(ftp, job, partial);
            received = fetched == TFetched::Copy;
            job.noServerCopy = fetched == TFetched::None;  // said in the status line
            if (fetched == TFetched::Unchanged) {
                RequestUploadIfChanged(job);
            }
            ftp.step(&net::TFtpClient::Abort);
        } catch (const std::exception& e) {
            ftp.fail(e);
        }
    }
    // A stopped download applies nothing, however far its transfer came.
    if (received && !StoppedByExit(job)) {
        bool uploadDue = false;
        if (MergeServerCopy(job, partial, {}, &uploadDue) == TMergeResult::Merged && uploadDue) {
            job.dm->RequestUpload();
        }
    }
    platform::deleteFile(partial);
    return true;
}

namespace {

// The FTP side of an upload, on a session the job has opened.
class FtpUploadTransport final : public TUploadTransport {
  public:
    FtpUploadTransport(TJobContext& job, net::TFtpClient& ftp)
        : job_(job), ftp_(ftp), scratch_(downloadPath(job.dataFolder)) {}

    TServerCopy LookAtCopy(std::int64_t knownSize) override {
        return QueryFtpCopy(ftp_, kArchiveName, scratch_, knownSize);
    }

    std::string FetchWhole(TServerCopy& copy) override {
        if (!copy.wholePath.empty()) {
            return copy.wholePath;
        }
        ftp_.HostFileName = kArchiveName;
        ftp_.LocalFileName = scratch_;
        if (!ftp_.Get()) {
            throw Exception(kGetFailed);
        }
        readCopyEnd(copy, scratch_);
        return scratch_;
    }

    TSendResult Send(const std::string& archive, const TServerCopy& merged,
                     TServerIdentity& sent) override {
        TFtpReplace r;
        r.dataFolder = job_.dataFolder;
        r.serverKey = ServerLocation(job_.settings);
        r.localArchive = archive;
        r.merged = merged;
        r.scratchPath = scratch_;
        if (ReplaceFtpCopy(ftp_, r) == TReplaceResult::ServerChanged) {
            return TSendResult::ServerChanged;
        }
        const auto info = platform::fileInfo(archive);
        sent.size = info ? static_cast<long long>(info->size) : -1;
        return TSendResult::Sent;
    }

  private:
    TJobContext& job_;
    net::TFtpClient& ftp_;
    std::string scratch_;
};

}  // namespace

bool FtpUpload(TJobContext& job) {
    if (!UploadIsDue(job)) {
        return true;
    }
    bool done = false;
    {
        FtpJob ftp(job, kFtpUploadSentence);
        try {
            ftp.open();
            RemoveStaleParts(ftp.client(), job.dataFolder, ServerLocation(job.settings));
            FtpUploadTransport transport(job, ftp.client());
            done = UploadMergedBook(job, transport);
            ftp.step(&net::TFtpClient::Abort);
        } catch (const std::exception& e) {
            ftp.fail(e);
        }
    }
    platform::deleteFile(downloadPath(job.dataFolder));
    return done;
}

bool FtpTest(TJobContext& job) {
    FtpJob ftp(job, kTestSentence);
    try {
        ftp.open();
        ftp.step(&net::TFtpClient::Abort);
    } catch (const std::exception& e) {
        ftp.fail(e);  // the step that failed, with what the server answered to it
        return false;
    }
    showJobSuccess("接続テストに成功しました。\r\nサーバ " + job.settings.server +
                   " にログインし、フォルダ " + job.settings.path + " に移動できました。");
    return true;
}

}  // namespace kondral::sync
