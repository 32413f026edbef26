// kondral-http: support and benchmark tool over the plug-in's HTTP client. Runs the same calls
// as the HTTP jobs (Abort, the request, Abort) and takes any final status outside 2xx as a
// failure. `get` writes FILE only when the whole body has arrived, and replaces it at once.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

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
    "usage: kondral-http [--user U --password P] [--timeout S] [-v] get URL FILE\n"
    "       kondral-http [--user U --password P] [--timeout S] [-v] put URL FILE\n"
    "       kondral-http [--user U --password P] [--timeout S] [-v] clear URL\n"
    "Exit status 0 on a 2xx answer; otherwise 1, with the status and reason on stderr.\n";

bool readFile(const std::string& path, TMemoryStream& into) {
    platform::File f;
    if (f.open(path, platform::FileAccess::Read, platform::FileDisposition::OpenExisting,
               platform::FileShare::Read) != platform::FileStatus::Ok) {
        return false;
    }
    std::vector<char> buffer(1 << 20);
    for (;;) {
        std::int64_t n = f.read(buffer.data(), buffer.size());
        if (n < 0)
            return false;
        if (n == 0)
            break;
        into.Write(buffer.data(), std::size_t(n));
    }
    into.SetPosition(0);
    return true;
}

// Written beside the target and renamed over it, so FILE is either the old or the whole new.
bool writeFile(const std::string& path, const TMemoryStream& from) {
    std::string temporary = path + ".part";
    platform::File f;
    if (f.open(temporary, platform::FileAccess::Write, platform::FileDisposition::CreateAlways,
               platform::FileShare::None) != platform::FileStatus::Ok) {
        return false;
    }
    bool ok = f.write(from.Bytes().data(), from.Bytes().size());
    ok = f.close() && ok;
    if (!ok || !platform::renameFile(temporary, path)) {
        platform::deleteFile(temporary);
        return false;
    }
    return true;
}

int run(const std::vector<std::string>& args) {
    THttpClient http("kondral-http");
    bool verbose = false;
    std::size_t i = 0;
    for (; i < args.size() && args[i].rfind("-", 0) == 0; ++i) {
        const std::string& a = args[i];
        if (a == "-v") {
            verbose = true;
        } else if ((a == "--user" || a == "--password" || a == "--timeout") &&
                   i + 1 < args.size()) {
            const std::string& value = args[++i];
            if (a == "--user")
                http.Username = value;
            if (a == "--password")
                http.Password = value;
            if (a == "--timeout") {
                // Seconds, 0 for none; anything else is refused rather than read as 0.
                if (value.empty() || value.size() > 6 ||
                    value.find_first_not_of("0123456789") != std::string::npos) {
                    std::fputs(kUsage, stderr);
                    return 1;
                }
                http.Timeout = std::atoi(value.c_str());
            }
        } else {
            std::fputs(kUsage, stderr);
            return 1;
        }
    }
    std::vector<std::string> rest(args.begin() + std::ptrdiff_t(i), args.end());
    bool get = rest.size() == 3 && rest[0] == "get";
    bool put = rest.size() == 3 && rest[0] == "put";
    bool clear = rest.size() == 2 && rest[0] == "clear";
    if (!get && !put && !clear) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    http.URL = rest[1];
    TMemoryStream body;
    if (put && !readFile(rest[2], body)) {
        std::fprintf(stderr, "kondral-http: cannot read %s\n", rest[2].c_str());
        return 1;
    }
    if (get) {
        http.RcvdStream = &body;
    } else {
        http.SendStream = &body;
    }
    int status = 0;
    std::string reason;
    try {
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
        status = e.errorCode();
        reason = e.what();
    }
    if (verbose) {
        for (const std::string& line : http.RcvdHeader())
            std::fprintf(stderr, "< %s\n", line.c_str());
        std::fprintf(stderr, "%d %s (%lld bytes)\n", status, reason.c_str(),
                     (long long)body.Size());
    }
    if (status < 200 || status > 299) {
        std::fprintf(stderr, "%d %s\n", status, reason.c_str());
        return 1;
    }
    if (get && !writeFile(rest[2], body)) {
        std::fprintf(stderr, "kondral-http: cannot write %s\n", rest[2].c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(platform::commandLineArguments(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kondral-http: %s\n", e.what());
        return 1;
    }
}
