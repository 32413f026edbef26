// What the tests of the server's copy share: the FTP servers (real ones from
// KONDRAL_FTP_SERVERS, refusing ones from KONDRAL_FTP_REFUSALS), nginx and the scripted HTTP
// server (KONDRAL_NGINX_PORT, KONDRAL_SCRIPTED_PORT), archives with a given comment, and a
// session opened as the jobs open it. The clients are driven on the test's thread, their
// owner.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "base/Stream.h"
#include "net/FtpClient.h"
#include "net/HttpClient.h"
#include "servers/FtpServers.h"
#include "sync/TestTree.h"

namespace kondral::test {

inline std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// `data` followed by an end-of-archive record carrying `comment`: what a reader of the last
// bytes sees of an archive (an empty `data` makes a whole, empty archive).
inline std::string archiveWithComment(const std::string& data, const std::string& comment) {
    std::string out = data;
    out += std::string("PK\x05\x06", 4);
    out += std::string(12, '\0');
    const auto offset = std::uint32_t(data.size());
    for (int i = 0; i < 4; ++i) {
        out += char((offset >> (8 * i)) & 0xFF);
    }
    out += char(comment.size() & 0xFF);
    out += char((comment.size() >> 8) & 0xFF);
    return out + comment;
}

struct FtpTarget {
    std::string name, address, user, password, folder;
    std::string refusal;  // "" on a real server
};

class WireFtpTest : public ::testing::Test {
  protected:
    static constexpr const char* kArchive = "D2IzeVuve.zip";

    void SetUp() override {
        if (env("KONDRAL_FTP_SERVERS").empty() || env("KONDRAL_FTP_REFUSALS").empty()) {
            GTEST_SKIP() << "run through ftp_servers.py --refusals";
        }
        ftp.Timeout = 20;
        ftp.SetPassive(true);
    }
    void TearDown() override { ftp.Abort(); }

    // The real servers for "plain", and the refusing server's user for every other name.
    std::vector<FtpTarget> targets(std::initializer_list<const char*> refusals) const {
        std::vector<FtpTarget> out;
        std::stringstream refusing(env("KONDRAL_FTP_REFUSALS"));
        FtpTarget r;
        std::getline(refusing, r.address, '|');
        std::getline(refusing, r.password, '|');
        std::getline(refusing, r.folder, '|');
        for (const std::string refusal : refusals) {
            if (refusal != "plain") {
                FtpTarget t = r;
                t.name = t.user = t.refusal = refusal;
                out.push_back(t);
                continue;
            }
            for (const RealFtpServer& real : realFtpServers()) {
                out.push_back({real.name, real.address, real.user, real.password, real.folder, ""});
            }
        }
        return out;
    }

    // The jobs' opening sequence on `t`; the first step that failed, or "".
    std::string open(const FtpTarget& t) {
        ftpTarget(ftp, t.address, t.user, t.password, t.folder);
        return ftpOpening(ftp);
    }

    std::string local(const std::string& name) const { return (dir.path() / name).u8string(); }
    std::string scratch() const { return local("scratch"); }

    // Puts `bytes` on the server under `name` by a plain STOR.
    void store(const std::string& name, const std::string& bytes) {
        writeFile(u8(local("upload")), bytes);
        ftp.HostFileName = name;
        ftp.LocalFileName = local("upload");
        ASSERT_TRUE(ftp.Put()) << ftp.ErrorMessage();
    }
    // The server's file `name`, or "<none>".
    std::string fetch(const std::string& name) {
        ftp.HostFileName = name;
        ftp.LocalFileName = local("fetched");
        if (!ftp.Get())
            return "<none>";
        return readFile(u8(local("fetched")));
    }
    void remove(const std::string& name) {
        ftp.HostFileName = name;
        ftp.Dele();
    }

    TempDir dir;
    net::TFtpClient ftp;
};

class WireHttpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (env("KONDRAL_NGINX_PORT").empty()) {
            GTEST_SKIP() << "run through with_http_servers.py";
        }
        http.Timeout = 20;
    }

    static std::string nginx(const std::string& path) {
        return "http://127.0.0.1:" + env("KONDRAL_NGINX_PORT") + path;
    }
    static std::string scripted(const std::string& path) {
        return "http://127.0.0.1:" + env("KONDRAL_SCRIPTED_PORT") + path;
    }

    std::string scratch() const { return (dir.path() / "scratch").u8string(); }

    // PUT of `bytes` to the client's URL.
    void put(const std::string& bytes) {
        TMemoryStream body;
        body.Write(bytes.data(), bytes.size());
        body.SetPosition(0);
        http.SendStream = &body;
        http.Put();
        http.SendStream = nullptr;
    }

    TempDir dir;
    net::THttpClient http;
};

}  // namespace kondral::test
