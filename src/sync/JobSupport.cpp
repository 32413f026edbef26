#include "sync/JobSupport.h"

#include "base/Exception.h"
#include "platform/MessageBox.h"
#include "runtime/HostWindow.h"
#include "sync/AddrBookArchive.h"
#include "sync/KondralDm.h"

namespace kondral::sync {

const char* const kBadUser = "設定されたユーザが不正です。";
const char* const kBadPassword = "設定されたパスワードが不正です。";
const char* const kBadPath = "設定されたパスが不正です。";
const char* const kPutFailed = "アップロード中にエラーが発生しました。";
const char* const kGetFailed = "ダウンロード中にエラーが発生しました。";

bool hasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

void reportJobError(const TJobContext& job, const std::string& sentence, const std::exception& e) {
    if (StoppedByExit(job)) {
        return;
    }
    showJobFailure(job, sentence + describeError(e));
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
