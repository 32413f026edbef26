/*
 * Runs up to kUploadRounds rounds of look, compare, fetch, prepare and send through the transport,
 * recording the base only after a send the server accepted. Each lost round starts again from the
 * base on disk, and losing every round raises kServerKeepsChanging.
 */
#include "sync/UploadRounds.h"

#include <optional>

#include "base/Exception.h"
#include "sync/AddrBookArchive.h"
#include "sync/BookMerge.h"

namespace kondral::sync {

const char* const kServerKeepsChanging =
    "サーバ上のアドレス帳が更新され続けているため、アップロードできませんでした。";

// Leaves `modified` empty, and gives size -1 when the server has no copy.
TServerIdentity IdentityOf(const TServerCopy& copy) {
    TServerIdentity identity;
    identity.generation = copy.generation;
    identity.size = copy.exists ? copy.size : -1;
    identity.etag = copy.etag;
    return identity;
}

bool UploadMergedBook(TJobContext& job, TUploadTransport& transport) {
    const std::string location = ServerLocation(job.settings);
    for (int round = 0; round < kUploadRounds; ++round) {
        const std::optional<TSyncBase> base = TSyncBase::Load(job.dataFolder, location);
        TServerCopy copy = transport.LookAtCopy(base ? base->server.size : -1);
        // Without a base, any copy the server holds is Different, so it is fetched whole and
        // merged before sending.
        const TServerCopyState state =
            base ? compareWithBase(copy, base->server.generation, base->server.size)
                 : (copy.exists ? TServerCopyState::Different : TServerCopyState::NoCopy);
        std::string fetched;
        if (state == TServerCopyState::Different) {
            fetched = transport.FetchWhole(copy);
        }
        TServerIdentity sent;
        switch (PrepareUpload(job, fetched, IdentityOf(copy), sent.generation)) {
            case TUploadStep::Failed:
                return false;
            case TUploadStep::Skip:
                return true;
            case TUploadStep::Send:
                break;
        }
        // ServerChanged goes on to the next round, which takes a new look.
        if (transport.Send(archivePath(job.dataFolder), copy, sent) == TSendResult::Sent) {
            RecordUpload(job, sent);
            return true;
        }
    }
    throw Exception(kServerKeepsChanging);
}

}  // namespace kondral::sync
