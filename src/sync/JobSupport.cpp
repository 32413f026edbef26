#include "sync/JobSupport.h"

#include "base/Exception.h"
#include "platform/MessageBox.h"
#include "runtime/HostWindow.h"
#include "sync/AddrBookArchive.h"
#include "sync/KondralDm.h"

namespace kondral::sync {

const char* const kOpenFailed = "Ftpサーバのオープンに失敗しました。";
const char* const kBadUser = "設定されたユーザが不正です。";
const char* const kBadPassword = "設定されたパスワードが不正です。";
const char* const kBadPath = "設定されたパスが不正です。";
const char* const kPutFailed = "アップロード中にエラーが発生しました。";
const char* const kGetFailed = "ダウンロード中にエラーが発生しました。";
const char* const kTestSentence = "Becky2 plug-in Kondral 接続テストでエラーが発生しました。\r\n";

bool hasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

namespace {

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

std::string failureReason(const TJobSettings& s, const std::exception& e,
                          const std::string& detail) {
    const std::string message = std::string(e.what()) + "\n" + detail;
    const std::string host = s.server.substr(0, s.server.rfind(':'));
    const std::string server = "サーバ " + s.server;
    const std::string where = s.http ? "http://" + s.server + s.path + kArchiveName : server;
    if (const auto* http = dynamic_cast<const EHttpException*>(&e)) {
        const int code = http->errorCode();
        const std::string status = std::to_string(code) + " " + http->message();
        if (code == 401 || code == 407) {
            return where + " がログインを拒否しました（" + status + "）。";
        }
        if (contains(message, "Timeout") || contains(message, "too slow")) {
            return server + " から時間内に応答がありません。";
        }
        if (code >= 400 && code != 404) {
            return where + " が " + status + " を返しました。";
        }
    }
    if (contains(message, "Host not found") || contains(message, "host not found")) {
        return "サーバ名 " + host + " が見つかりません。";
    }
    if (contains(message, "Connection refused")) {
        return server + " が接続を拒否しました。";
    }
    if (contains(message, "timed out") || contains(message, "Timeout") ||
        contains(message, "too slow")) {
        return server + " から時間内に応答がありません。";
    }
    const std::string what = e.what();
    if (what == kOpenFailed) {
        return server + " に接続できません。";
    }
    if (what == kBadUser || what == kBadPassword) {
        if (hasLineBreak(s.user) || hasLineBreak(s.password)) {
            return "ユーザ名かパスワードに改行が含まれています（何も送っていません）。";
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
    if (const auto* http = dynamic_cast<const EHttpException*>(&e)) {
        return where + " が見つかりません（" + std::to_string(http->errorCode()) + " " +
               http->message() + "）。";
    }
    return where + " との通信でエラーが発生しました。";
}

void reportJobError(const TJobContext& job, const std::string& sentence, const std::exception& e,
                    const std::string& detail) {
    if (StoppedByExit(job)) {
        return;
    }
    // The job's sentence, what to check in Japanese (with the server's last reply), and the
    // error as it came.
    std::string reason = failureReason(job.settings, e, detail);
    const std::string reply = firstLine(detail);
    const std::string stop = "。";
    if (!reply.empty() && reason.size() > stop.size() &&
        reason.compare(reason.size() - stop.size(), stop.size(), stop) == 0) {
        reason = reason.substr(0, reason.size() - stop.size()) + "（" + reply + "）" + stop;
    }
    showJobFailure(job, sentence + reason + "\r\n" + e.what());
    job.failure = reason;  // the status line's one sentence
}

void showJobSuccess(const std::string& text) {
    runtime::messageBox(text, kMessageCaption, platform::kMbOk | platform::kMbIconInformation);
}

std::string firstLine(const std::string& text) {
    return text.substr(0, text.find_first_of("\r\n"));
}

void showJobFailure(const TJobContext& job, const std::string& text) {
    job.failure = firstLine(text);
    if (job.dm && !job.dm->FailureBoxDue(job, text)) {
        return;
    }
    runtime::messageBox(text, kMessageCaption, platform::kMbOk | platform::kMbIconError);
    if (job.dm) {
        job.dm->FailureBoxShown(job, text);
    }
}

}  // namespace kondral::sync
