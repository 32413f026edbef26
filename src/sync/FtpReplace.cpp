#include "sync/FtpReplace.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "base/Exception.h"
#include "net/FtpClient.h"
#include "platform/Files.h"
#include "sync/AddrBookArchive.h"
#include "sync/JobSupport.h"

namespace kondral::sync {

namespace {

constexpr std::int64_t kStaleAfter = 24 * 60 * 60;
// Names listed for a server this installation no longer uses are dropped after a month.
constexpr std::int64_t kForgetAfter = 30 * kStaleAfter;

std::mutex refusalsLock;
std::set<std::string>& renameRefusals() {
    static std::set<std::string> servers;
    return servers;
}

bool refusesRename(const std::string& serverKey) {
    std::lock_guard<std::mutex> lock(refusalsLock);
    return renameRefusals().count(serverKey) != 0;
}

void rememberRenameRefusal(const std::string& serverKey) {
    std::lock_guard<std::mutex> lock(refusalsLock);
    renameRefusals().insert(serverKey);
}

std::int64_t secondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string temporaryName() {
    static std::mutex lock;
    static std::mt19937 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(),
                           unsigned(std::chrono::steady_clock::now().time_since_epoch().count())};
        return std::mt19937(seed);
    }();
    std::lock_guard<std::mutex> guard(lock);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", unsigned(generator()));
    return std::string(kArchiveName) + ".part-" + hex;
}

// One line of the list: when the name was used, on which server, the name.
struct PartEntry {
    std::int64_t time = 0;
    std::string serverKey, name;
};

std::vector<PartEntry> readParts(const std::string& dataFolder) {
    std::vector<PartEntry> entries;
    platform::File file;
    if (file.open(partListPath(dataFolder), platform::FileAccess::Read,
                  platform::FileDisposition::OpenExisting,
                  platform::FileShare::Read) != platform::FileStatus::Ok) {
        return entries;
    }
    const std::int64_t size = file.size();
    if (size <= 0 || size > (1 << 20)) {
        return entries;
    }
    std::string text(std::size_t(size), '\0');
    if (file.read(text.data(), text.size()) != size) {
        return entries;
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto tab1 = line.find('\t');
        const auto tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
        if (tab2 == std::string::npos) {
            continue;
        }
        PartEntry e;
        e.time = std::strtoll(line.c_str(), nullptr, 10);
        e.serverKey = line.substr(tab1 + 1, tab2 - tab1 - 1);
        e.name = line.substr(tab2 + 1);
        entries.push_back(e);
    }
    return entries;
}

// Written beside and renamed over: the list is whole, old or new.
bool writeParts(const std::string& dataFolder, const std::vector<PartEntry>& entries) {
    const std::string path = partListPath(dataFolder);
    if (entries.empty()) {
        return platform::deleteFile(path) || !platform::exists(path);
    }
    std::string text;
    for (const PartEntry& e : entries) {
        text += std::to_string(e.time) + "\t" + e.serverKey + "\t" + e.name + "\n";
    }
    const std::string fresh = path + ".new";
    platform::File file;
    if (file.open(fresh, platform::FileAccess::Write, platform::FileDisposition::CreateAlways,
                  platform::FileShare::None) != platform::FileStatus::Ok) {
        return false;
    }
    const bool written = file.write(text.data(), text.size()) && file.close();
    return written && platform::renameFile(fresh, path);
}

void listPart(const std::string& dataFolder, const std::string& serverKey,
              const std::string& name) {
    std::vector<PartEntry> entries = readParts(dataFolder);
    entries.push_back({secondsNow(), serverKey, name});
    writeParts(dataFolder, entries);
}

void unlistPart(const std::string& dataFolder, const std::string& serverKey,
                const std::string& name) {
    std::vector<PartEntry> entries = readParts(dataFolder);
    std::vector<PartEntry> kept;
    for (const PartEntry& e : entries) {
        if (e.serverKey != serverKey || e.name != name) {
            kept.push_back(e);
        }
    }
    if (kept.size() != entries.size()) {
        writeParts(dataFolder, kept);
    }
}

// One upload's use of the session.
class Replace {
  public:
    Replace(net::TFtpClient& ftp, const TFtpReplace& r) : ftp_(ftp), r_(r) {}

    TReplaceResult run() {
        const auto local = platform::fileInfo(r_.localArchive);
        if (!local) {
            throw EFOpenError("Cannot open file " + r_.localArchive);
        }
        localSize_ = std::int64_t(local->size);
        if (refusesRename(r_.serverKey)) {
            storeInPlace();
            return TReplaceResult::Replaced;
        }
        part_ = temporaryName();
        listPart(r_.dataFolder, r_.serverKey, part_);
        try {
            const TReplaceResult result = replace();
            unlistPart(r_.dataFolder, r_.serverKey, part_);
            return result;
        } catch (...) {
            dropPart();
            throw;
        }
    }

  private:
    TReplaceResult replace() {
        if (!put(part_) || !holdsAll(part_)) {
            throw Exception(kPutFailed);
        }
        // Packing and storing took a while since the copy was looked at: looked at again
        // right before the rename, someone else's upload meanwhile is merged, not replaced.
        if (!stillMerged()) {
            return TReplaceResult::ServerChanged;
        }
        ftp_.HostFileName = part_;
        ftp_.RenameToFileName = kArchiveName;
        if (!ftp_.RenFrom()) {
            if (!sessionAlive()) {
                throw Exception(kPutFailed);
            }
            // This server does not rename: the archive goes in place, as it must there.
            dropPart();
            rememberRenameRefusal(r_.serverKey);
            storeInPlace();
            return TReplaceResult::Replaced;
        }
        if (ftp_.RenTo()) {
            return readBack();
        }
        // No rename over an existing file: delete it first, but only the copy the archive
        // was merged with.
        if (!stillMerged()) {
            return TReplaceResult::ServerChanged;
        }
        if (r_.merged.exists) {
            ftp_.HostFileName = kArchiveName;
            if (!ftp_.Dele() && !ftpNoSuchFile(ftp_)) {
                throw Exception(kPutFailed);
            }
        }
        ftp_.HostFileName = part_;
        ftp_.RenameToFileName = kArchiveName;
        if (ftp_.RenFrom() && ftp_.RenTo()) {
            return readBack();
        }
        // The old copy is gone and the rename still fails: the name must not stay empty.
        dropPart();
        storeInPlace();
        return TReplaceResult::Replaced;
    }

    // Whether the server's copy is still the one the archive was merged with; drops the
    // temporary file when it is not.
    bool stillMerged() {
        if (sameCopy(QueryFtpCopy(ftp_, kArchiveName, r_.scratchPath), r_.merged)) {
            return true;
        }
        dropPart();
        return false;
    }

    bool put(const std::string& name) {
        ftp_.HostFileName = name;
        ftp_.LocalFileName = r_.localArchive;
        return ftp_.Put();
    }

    // The server's file has every byte sent. A server without SIZE is taken at its word.
    bool holdsAll(const std::string& name) {
        ftp_.HostFileName = name;
        if (ftp_.Size()) {
            return ftp_.SizeResult() == localSize_;
        }
        const int status = ftp_.StatusCode();
        return (status == 500 || status == 502 || status == 504) && sessionAlive();
    }

    // A refusal is the server's only while the session still answers: a lost connection
    // fails every command too, and must not be taken for what the server does.
    bool sessionAlive() { return ftp_.TypeSet(); }

    // After the rename: the size under the real name says whether it is ours. Someone who
    // replaced it in the moment since has to be merged with.
    TReplaceResult readBack() {
        ftp_.HostFileName = kArchiveName;
        if (ftp_.Size() && ftp_.SizeResult() != localSize_) {
            return TReplaceResult::ServerChanged;
        }
        return TReplaceResult::Replaced;
    }

    void storeInPlace() {
        // A STOR in place cut short would leave a broken copy under the real name: once it
        // has begun, a stop request (Cancel, the exit) waits for its end.
        struct Unstoppable {
            net::TFtpClient& ftp;
            platform::Waitable* const stop = ftp.StopEvent;
            explicit Unstoppable(net::TFtpClient& f) : ftp(f) { ftp.StopEvent = nullptr; }
            ~Unstoppable() { ftp.StopEvent = stop; }
        };
        bool stored = false;
        {
            Unstoppable whole(ftp_);
            stored = put(kArchiveName);
        }
        if (!stored || !holdsAll(kArchiveName)) {
            throw Exception(kPutFailed);
        }
    }

    // Deletes the temporary file if it can; a name it could not delete stays listed.
    void dropPart() {
        if (part_.empty()) {
            return;
        }
        ftp_.HostFileName = part_;
        if (ftp_.Dele() || ftpNoSuchFile(ftp_)) {
            unlistPart(r_.dataFolder, r_.serverKey, part_);
        }
        part_.clear();
    }

    net::TFtpClient& ftp_;
    const TFtpReplace& r_;
    std::int64_t localSize_ = 0;
    std::string part_;
};

}  // namespace

std::string partListPath(const std::string& dataFolder) {
    return archivePath(dataFolder) + ".parts";
}

TReplaceResult ReplaceFtpCopy(net::TFtpClient& ftp, const TFtpReplace& r) {
    return Replace(ftp, r).run();
}

void RemoveStaleParts(net::TFtpClient& ftp, const std::string& dataFolder,
                      const std::string& serverKey, std::int64_t now) {
    const std::vector<PartEntry> entries = readParts(dataFolder);
    std::vector<PartEntry> kept;
    for (const PartEntry& e : entries) {
        if (e.serverKey != serverKey) {
            if (now - e.time < kForgetAfter) {
                kept.push_back(e);
            }
            continue;
        }
        if (now - e.time < kStaleAfter) {
            kept.push_back(e);
            continue;
        }
        ftp.HostFileName = e.name;
        if (!ftp.Dele() && !ftpNoSuchFile(ftp)) {
            kept.push_back(e);
        }
    }
    if (kept.size() != entries.size()) {
        writeParts(dataFolder, kept);
    }
}

void RemoveStaleParts(net::TFtpClient& ftp, const std::string& dataFolder,
                      const std::string& serverKey) {
    RemoveStaleParts(ftp, dataFolder, serverKey, secondsNow());
}

void ForgetRenameRefusals() {
    std::lock_guard<std::mutex> lock(refusalsLock);
    renameRefusals().clear();
}

}  // namespace kondral::sync
