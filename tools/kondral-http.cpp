// kondral-http: support and benchmark tool over the plug-in's HTTP client. Runs the same calls
// as the HTTP jobs (Abort, the request, Abort) and takes any final status outside 2xx as a
// failure. `get` writes FILE only when the whole body has arrived, and replaces it at once.
// Bodies stream from and to the files rather than through memory.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "ToolPassword.h"
#include "base/Exception.h"
#include "base/Stream.h"
#include "net/HttpClient.h"
#include "platform/CommandLine.h"
#include "platform/Files.h"

namespace {

using kondral::TMemoryStream;
using kondral::net::THttpClient;
namespace platform = kondral::platform;

const char* const kUsage =
    "usage: kondral-http [--user U [--password P|-]] [--ca-file FILE] [--timeout S] [-v] get URL FILE\n"
    "       kondral-http [--user U [--password P|-]] [--ca-file FILE] [--timeout S] [-v] put URL FILE\n"
    "       kondral-http [--user U [--password P|-]] [--ca-file FILE] [--timeout S] [-v] clear URL\n"
    "Exit status 0 on a 2xx answer; otherwise 1, with the status and reason on stderr.\n"
    "An https:// URL's certificate must be valid for its host; --ca-file (or KONDRAL_CA_FILE)\n"
    "trusts one more CA, in PEM. -v shows the answer's header lines, and for https the TLS\n"
    "version and the certificate's subject and SHA-256.\n";

void usage(bool asked) {
    kondral::tools::printUsage(kUsage, asked);
}

// The body straight from or to a file, as curl does it: a 20 MB transfer never sits in
// memory. Failures raise, which ends the request.
class FileStream : public kondral::TStream {
  public:
    // The size is read once when the stream is made and then kept in size_. A negative size from
    // the file means it could not be read, and the constructor throws.
    explicit FileStream(platform::File file) : file_(std::move(file)) {
        size_ = file_.size();
        if (size_ < 0)
            fail("size");
    }
    platform::File& file() { return file_; }
    std::int64_t Size() const override { return size_; }
    std::int64_t Position() const override { return position_; }
    void SetPosition(std::int64_t position) override {
        // The position stays within the file. For example, with size 100, a request for 150 gives
        // 100 and a request for -5 gives 0.
        position_ = std::clamp<std::int64_t>(position, 0, size_);
    }
    std::size_t Read(void* buffer, std::size_t count) override {
        // The read happens at position_ through readAt, so reading does not depend on the file's
        // own seek pointer. Only the returned count advances the position.
        std::int64_t n = file_.readAt(std::uint64_t(position_), buffer, count);
        if (n < 0)
            fail("read");
        position_ += n;
        return std::size_t(n);
    }
    void Write(const void* data, std::size_t count) override {
        // Writing seeks to position_ first, because Read does not move the file's pointer. A write
        // past the end grows size_: at size 10 and position 8, writing 5 bytes gives position 13
        // and size 13.
        if (!file_.seek(std::uint64_t(position_)) || !file_.write(data, count))
            fail("write");
        position_ += std::int64_t(count);
        size_ = std::max(size_, position_);
    }
    void SetSize(std::int64_t size) override {
        // The file is cut by seeking to the new size and truncating there. The position is pulled
        // back if it lay beyond the new end.
        if (!file_.seek(std::uint64_t(size)) || !file_.truncate())
            fail("cut");
        size_ = size;
        position_ = std::min(position_, size_);
    }

  private:
    [[noreturn]] static void fail(const char* what) {
        throw kondral::Exception(std::string("kondral-http: cannot ") + what + " the file");
    }
    platform::File file_;
    std::int64_t size_ = 0, position_ = 0;
};

// For writing, the file is created or emptied and shared with no one. For reading, it must already
// exist and others may still read it. A failed open returns nullptr, and the caller reports it.
std::unique_ptr<FileStream> openFile(const std::string& path, bool forWriting) {
    platform::File f;
    auto status = forWriting
                      ? f.open(path, platform::FileAccess::ReadWrite,
                               platform::FileDisposition::CreateAlways, platform::FileShare::None)
                      : f.open(path, platform::FileAccess::Read,
                               platform::FileDisposition::OpenExisting, platform::FileShare::Read);
    if (status != platform::FileStatus::Ok)
        return nullptr;
    return std::make_unique<FileStream>(std::move(f));
}

int run(const std::vector<std::string>& args) {
    THttpClient http("kondral-http");
    bool verbose = false;
    bool passwordGiven = false;
    std::size_t i = 0;
    for (; i < args.size() && args[i].rfind("-", 0) == 0; ++i) {
        const std::string& a = args[i];
        if (a == "--help") {
            usage(true);
            return 0;
        }
        if (a == "-v") {
            verbose = true;
        } else if (a == "--ca-file" && i + 1 < args.size()) {
            http.TlsOptions.caFile = args[++i];
        } else if ((a == "--user" || a == "--password" || a == "--timeout") &&
                   i + 1 < args.size()) {
            const std::string& value = args[++i];
            if (a == "--user")
                http.Username = value;
            if (a == "--password") {
                http.Password = kondral::tools::passwordArgument(value);
                passwordGiven = true;
            }
            if (a == "--timeout") {
                // Seconds, 0 for none; anything else is refused rather than read as 0.
                if (value.empty() || value.size() > 6 ||
                    value.find_first_not_of("0123456789") != std::string::npos) {
                    usage(false);
                    // A usage error exits with status 1 here, the same status as a failed request.
                    return 1;
                }
                http.Timeout = std::atoi(value.c_str());
            }
        } else {
            usage(false);
            return 1;
        }
    }
    if (http.TlsOptions.caFile.empty()) {
        http.TlsOptions.caFile = kondral::platform::tls::environmentCaFile();
    }
    if (!passwordGiven) {
        if (auto fromEnvironment = kondral::tools::passwordFromEnvironment())
            http.Password = *fromEnvironment;
    }
    std::vector<std::string> rest(args.begin() + std::ptrdiff_t(i), args.end());
    // get and put need a URL and a FILE; clear needs only a URL. Any other shape is a usage error,
    // so rest[1] always exists below.
    bool get = rest.size() == 3 && rest[0] == "get";
    bool put = rest.size() == 3 && rest[0] == "put";
    bool clear = rest.size() == 2 && rest[0] == "clear";
    if (!get && !put && !clear) {
        usage(false);
        return 1;
    }
    http.URL = rest[1];
    // get: into FILE.part, renamed over FILE only when the whole body has arrived.
    const std::string file = rest.size() == 3 ? rest[2] : "";
    const std::string partial = file + ".part";
    TMemoryStream empty;
    std::unique_ptr<FileStream> stream;
    if (put || get) {
        // get writes into FILE.part, and put reads FILE.
        stream = openFile(get ? partial : file, get);
        if (!stream) {
            std::fprintf(stderr, "kondral-http: cannot %s %s\n", get ? "create" : "read",
                         (get ? partial : file).c_str());
            return 1;
        }
    }
    if (get) {
        http.RcvdStream = stream.get();
    } else {
        // clear is a Put whose body is the empty memory stream, so it sends a zero-length body.
        http.SendStream = put ? static_cast<kondral::TStream*>(stream.get()) : &empty;
    }
    int status = 0;
    std::string reason;
    try {
        // Abort runs before the request and, when no EHttpException is thrown, after it too.
        http.Abort();
        if (get) {
            http.Get();
        } else {
            http.Put();
        }
        status = http.StatusCode();
        reason = http.ReasonPhrase();
        http.Abort();
    } catch (const kondral::EHttpException& e) {
        // An EHttpException supplies both the status and the reason. Its code then goes through
        // the same 2xx test as a real answer.
        status = e.errorCode();
        reason = e.what();
    }
    if (verbose) {
        const auto& peer = http.TlsPeer();
        // An empty fingerprint means no certificate was recorded, so no TLS line is printed.
        if (!peer.fingerprint.empty()) {
            std::fprintf(stderr, "! TLS %s, %s, SHA-256 %s\n", peer.version.c_str(),
                         peer.subject.c_str(), peer.fingerprint.c_str());
        }
        for (const std::string& line : http.RcvdHeader())
            std::fprintf(stderr, "< %s\n", line.c_str());
        std::fprintf(stderr, "%d %s (%lld bytes)\n", status, reason.c_str(),
                     (long long)(stream ? stream->Size() : 0));
    }
    bool ok = status >= 200 && status <= 299;
    if (!ok)
        std::fprintf(stderr, "%d %s\n", status, reason.c_str());
    if (get) {
        // The file is closed before the rename, and a failed close counts like a failed download.
        // In both cases the partial file is removed and FILE is left untouched. "cannot write" is
        // printed only when the status was a success, since a failed status has already been
        // printed.
        bool written = stream->file().close() && ok;
        if (!written || !platform::renameFile(partial, file)) {
            platform::deleteFile(partial);
            if (ok)
                std::fprintf(stderr, "kondral-http: cannot write %s\n", file.c_str());
            return 1;
        }
    }
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Errors thrown by FileStream and by the client, when they derive from std::exception, end
        // up here with exit status 1.
        return run(platform::commandLineArguments(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kondral-http: %s\n", e.what());
        return 1;
    }
}
