// Replacing the server's copy over FTP whole or not at all. The archive is stored under a
// temporary name in the same folder (D2IzeVuve.zip.part-<8 hex>), its size on the server is
// checked against the local file (a cut upload looks complete to the server), the server's
// copy is looked at once more (still the one the archive was merged with, or someone else's
// upload is merged first), and only then is it renamed over D2IzeVuve.zip: a reader never
// sees half a file, a cut upload leaves the previous copy in place, and what someone else
// uploads is overwritten only within the milliseconds between that look and the rename.
// Servers that will not rename over an existing file get the old copy deleted first (it was
// just seen to be the one merged with); servers that will not rename at all get a plain STOR
// in place, and are remembered for the rest of the process.
//
// The temporary names this installation used are listed in its data folder
// (D2IzeVuve.zip.parts), so that those left behind by a lost connection are deleted later
// (after a day), and never anybody else's.
//
// Threads: the job's; the client's synchronous calls do the rest on its owner thread.
#pragma once

#include <cstdint>
#include <string>

#include "sync/ServerCopy.h"

namespace kondral::net {
class TFtpClient;
}

namespace kondral::sync {

struct TFtpReplace {
    std::string dataFolder;    // where the list of temporary names is kept
    std::string serverKey;     // user, host, port and folder: whose names, whose refusals
    std::string localArchive;  // the archive to send
    TServerCopy merged;        // the server's copy the archive was merged with
    std::string scratchPath;   // a local file for a second look at the server's copy
};

enum class TReplaceResult {
    Replaced,       // the server holds the archive under D2IzeVuve.zip
    ServerChanged,  // someone else replaced the copy meanwhile; nothing was replaced
};

// On a session that is logged in, in the folder, in binary type. Raises Exception(kPutFailed)
// (or the local file's error) when the archive could not be put in place; the server's copy
// is then as it was, except on a server that can only be written in place.
TReplaceResult ReplaceFtpCopy(net::TFtpClient& ftp, const TFtpReplace& r);

// Deletes this installation's temporary files on this server that are older than a day
// (`now` in seconds since 1970) and forgets them; a name the server no longer has is
// forgotten too. Failures are left for the next time.
void RemoveStaleParts(net::TFtpClient& ftp, const std::string& dataFolder,
                      const std::string& serverKey, std::int64_t now);
// The same, now.
void RemoveStaleParts(net::TFtpClient& ftp, const std::string& dataFolder,
                      const std::string& serverKey);

// The list of temporary names in `dataFolder`.
std::string partListPath(const std::string& dataFolder);

// Forgets which servers refused to rename (tests).
void ForgetRenameRefusals();

}  // namespace kondral::sync
