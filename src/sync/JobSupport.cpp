/*
 * Builds the error texts that the FTP and HTTP jobs share. failureReason turns an exception and
 * the client's failure details into one Japanese sentence by testing in a fixed order, where the
 * first match wins: login refusal by HTTP status, TLS problem, a refused TLS command, socket
 * error, other HTTP status, the step sentences the jobs raise, local file errors, and finally a
 * generic fallback. reportJobError puts the server's first reply line inside that sentence, stores
 * the sentence on the job for the status line, and then either offers to pin an untrusted
 * certificate or shows the failure box.
 */
#include "sync/JobSupport.h"

#include "base/Exception.h"
#include "net/FtpProtocol.h"
#include "platform/MessageBox.h"
#include "platform/Socket.h"
#include "runtime/HostWindow.h"
#include "sync/AddrBookArchive.h"
#include "sync/KondralDm.h"

namespace kondral::sync {

// failureReason matches these by exact text (e.what() == kOpenFailed), so a job must raise with
// these very constants for its cause to be named.
const char* const kOpenFailed = "Ftpサーバのオープンに失敗しました。";
const char* const kBadUser = "設定されたユーザが不正です。";
const char* const kBadPassword = "設定されたパスワードが不正です。";
const char* const kBadPath = "設定されたパスが不正です。";
const char* const kPutFailed = "アップロード中にエラーが発生しました。";
const char* const kGetFailed = "ダウンロード中にエラーが発生しました。";
const char* const kTestSentence = "Becky2 plug-in Kondral 接続テストでエラーが発生しました。\r\n";

bool hasLineBreak(const std::string& text) {
    // A lone CR or a lone LF is enough to count.
    return text.find_first_of("\r\n") != std::string::npos;
}

std::string failureReason(const TJobSettings& s, const std::exception& e,
                          const TNetFailure& net) {
    namespace sock = platform::sock;
    const std::string host = net::splitServerText(s.server).host;
    const std::string server = "サーバ " + s.server;
    // HTTP jobs name the archive's URL; FTP jobs name only the server.
    const std::string where = s.http ? "http://" + s.server + s.path + kArchiveName : server;
    const auto* http = dynamic_cast<const EHttpException*>(&e);
    const int status = http ? http->errorCode() : 0;
    const std::string statusText = http ? std::to_string(status) + " " + http->message() : "";
    // Tested first, because 401/407 also reaches here whenever a TLS or socket field happens to be
    // set.
    if (status == 401 || status == 407) {
        return where + " がログインを拒否しました（" + statusText + "）。";
    }
    using platform::tls::Problem;
    // Every TLS problem other than None returns here; None falls through to the later tests.
    switch (net.tls) {
        case Problem::None:
            break;
        case Problem::NameMismatch:
            return server + " の証明書は " + host + " のものではありません（名前が一致しません）。";
        case Problem::Expired:
            return server + " の証明書は有効期限が切れています（または、まだ有効ではありません）。";
        case Problem::UntrustedIssuer:
            return server + " の証明書の発行者は信頼されていません。";
        case Problem::PinMismatch:
            return server + " の証明書が、信頼すると登録した証明書と異なります。";
        case Problem::Protocol:
            return server + " と TLS 1.2 以上で接続できませんでした。";
        case Problem::Unavailable:
            return "この PC では TLS を使用できません。";
    }
    // These are the FTP verbs that negotiate TLS, so a refusal here means the server rejected
    // encryption itself.
    if (net.command == "AUTH" || net.command == "PBSZ" || net.command == "PROT") {
        return server + " が TLS を受け付けませんでした（暗号化せずには何も送っていません）。";
    }
    switch (net.socketError) {
        case sock::kWsaHostNotFound:
        case sock::kWsaNoData:
            return "サーバ名 " + host + " が見つかりません。";
        case sock::kWsaEconnrefused:
            return server + " が接続を拒否しました。";
        case sock::kWsaEtimedout:
            return server + " から時間内に応答がありません。";
        default:
            break;
    }
    // The HTTP client answers its own failures (no connection, a refused body) with 404.
    if (status >= 400 && status != 404) {
        return where + " が " + statusText + " を返しました。";
    }
    const std::string what = e.what();
    if (what == kOpenFailed) {
        return server + " に接続できません。";
    }
    if (what == kBadUser || what == kBadPassword) {
        // Checked in a set order: a line break first, then an empty user, then an empty password,
        // and only then the server's refusal.
        if (hasLineBreak(s.user) || hasLineBreak(s.password)) {
            return "ユーザ名かパスワードに改行が含まれています（何も送っていません）。";
        }
        if (s.user.empty()) {
            return "ユーザ名が設定されていません（何も送っていません）。";
        }
        if (s.password.empty()) {
            return server + " がパスワードを求めましたが、設定されていません。";
        }
        return server + " がログインを拒否しました。";
    }
    if (what == kBadPath) {
        if (hasLineBreak(s.path)) {
            return "パスに改行が含まれています（何も送っていません）。";
        }
        return server + " にフォルダ " + s.path + " がありません。";
    }
    if (what == kPutFailed) {
        return server + " がファイルの保存を拒否しました。";
    }
    if (dynamic_cast<const EFCreateError*>(&e) || dynamic_cast<const EFOpenError*>(&e)) {
        return "この PC のファイルを読み書きできません。";
    }
    // The server's own 404; one that stands for a broken connection is said as such below.
    if (http && net.socketError == 0) {
        return where + " が見つかりません（" + statusText + "）。";
    }
    return where + " との通信でエラーが発生しました。";
}

namespace {

// A job's failure box, with the error icon, shown unless an automatic job repeats the failure
// last shown since a job succeeded.
void showJobFailure(const TJobContext& job, const std::string& text) {
    // Without a data module the box is always shown and no bookkeeping is done.
    if (job.dm && !job.dm->FailureBoxDue(job, text)) {
        return;
    }
    runtime::messageBox(text, kMessageCaption, platform::kMbOk | platform::kMbIconError);
    if (job.dm) {
        job.dm->FailureBoxShown(job, text);
    }
}

}  // namespace

void reportJobError(const TJobContext& job, const std::string& sentence, const std::exception& e,
                    const TNetFailure& net) {
    // Returns before job.failure is set, so a job stopped by the host's closing leaves the status
    // line untouched.
    if (StoppedByExit(job)) {
        return;
    }
    // The job's sentence, what to check in Japanese (with the server's last reply), and the
    // error as it came.
    std::string reason = failureReason(job.settings, e, net);
    const std::string reply = firstLine(net.reply);
    const std::string stop = "。";
    // A reason "X。" with reply R becomes "X（R）。". A reason that does not end in "。", or an empty
    // reply, is left as it is.
    if (!reply.empty() && reason.size() > stop.size() &&
        reason.compare(reason.size() - stop.size(), stop.size(), stop) == 0) {
        reason = reason.substr(0, reason.size() - stop.size()) + "（" + reply + "）" + stop;
    }
    job.failure = reason;  // the status line's one sentence
    // Offered only for a button job with a known fingerprint and no pin yet; any other job falls
    // through to the ordinary failure box.
    if (net.tls == platform::tls::Problem::UntrustedIssuer && job.trigger == TJobTrigger::Button &&
        job.dm != nullptr && !net.peer.fingerprint.empty() && job.settings.tlsPin.empty()) {
        const std::string question =
            sentence + reason + "\r\n\r\n証明書: " + net.peer.subject +
            "\r\nSHA-256: " + net.peer.fingerprint +
            "\r\n\r\nこのサーバについて、この証明書を信頼しますか？\r\n"
            "（はい: 以後このサーバではこの証明書だけを受け入れます。）";
        // kMbDefButton2 makes No the default answer.
        if (runtime::messageBox(question, kMessageCaption,
                                platform::kMbYesNo | platform::kMbDefButton2 |
                                    platform::kMbIconWarning) == platform::kIdYes) {
            job.dm->StoreTlsPin(net.peer.fingerprint);
            job.pinStored = net.peer.fingerprint;
        }
        // The question takes the place of the failure box, so answering No shows nothing more and
        // FailureBoxShown is not called.
        return;
    }
    showJobFailure(job, sentence + reason + "\r\n" + e.what());
}

void showJobSuccess(const std::string& text) {
    runtime::messageBox(text, kMessageCaption, platform::kMbOk | platform::kMbIconInformation);
}

std::string firstLine(const std::string& text) {
    // With no line break, find_first_of returns npos and substr keeps the whole text.
    return text.substr(0, text.find_first_of("\r\n"));
}

}  // namespace kondral::sync
