// TFtpClient against pyftpdlib and vsftpd (started on loopback by ftp_servers.py, which passes
// their addresses in KONDRAL_FTP_SERVERS) and against the scripted server of tests/servers/
// for what real servers will not do. The jobs' calls run on a worker thread while this (the
// owner) thread pumps, and on the owner thread itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/FtpClient.h"
#include "platform/Event.h"
#include "platform/MessageLoop.h"
#include "platform/Text.h"
#include "servers/FtpServers.h"
#include "servers/ScriptedFtpServer.h"
#include "sync/TestTree.h"

namespace kondral::net {
namespace {

using test::FtpScript;
using test::ScriptedFtpServer;
using test::TempDir;

const char* const kRemote = "D2IzeVuve.zip";

// The whole file at once (a stream iterator is far too slow for 20 MB under the sanitizers).
std::string slurp(const std::string& path) {
    std::ifstream in(test::u8(path), std::ios::binary | std::ios::ate);
    std::string bytes(std::size_t(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), std::streamsize(bytes.size()));
    return bytes;
}

using test::patterned;
using RealServer = test::RealFtpServer;

std::string caFile() {
    const char* ca = std::getenv("KONDRAL_TLS_CA");
    return ca != nullptr ? ca : "";
}

// "127.0.0.1:port" as "localhost:port": the name the test certificates carry.
std::string byName(const std::string& address) {
    return "localhost:" + address.substr(address.rfind(':') + 1);
}

// The vsftpd of ftp_servers.py --tls, when it runs.
std::vector<RealServer> tlsServers() {
    std::vector<RealServer> servers = test::realFtpServers("KONDRAL_FTPS_SERVER");
    for (RealServer& s : servers) {
        s.address = byName(s.address);
        s.tls = true;
    }
    return servers;
}

class FtpClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ftp.Timeout = 20;
        ftp.HostFileName = kRemote;
        ftp.LocalFileName = local("D2IzeVuve.zip");
        ftp.OnDisplay = [this](TFtpClient&, const std::string& line) { lines.push_back(line); };
    }

    std::string local(const std::string& name) const { return (dir.path() / name).u8string(); }

    // Runs `call` on a worker thread while this (the owner) thread pumps, as the jobs do.
    void onWorker(const std::function<void()>& call) {
        std::atomic<bool> finished{false};
        const platform::ThreadId owner = platform::currentThreadId();
        std::thread worker([&] {
            call();
            finished = true;
            platform::wakeThread(owner);
        });
        while (!finished) {
            platform::processMessages();
            if (!finished) {
                platform::waitMessage(1000);
            }
        }
        worker.join();
    }

    // `call` on the worker or on this thread.
    void run(bool worker, const std::function<void()>& call) {
        if (worker) {
            onWorker(call);
        } else {
            call();
        }
    }

    void target(const std::string& server, const std::string& user, const std::string& password,
                const std::string& folder) {
        test::ftpTarget(ftp, server, user, password, folder);
    }

    std::string opening() { return test::ftpOpening(ftp); }

    // Opening sequence, the transfer, Abort: what a job does. The failing step or "".
    std::string job(bool (TFtpClient::*transfer)()) {
        std::string failed = opening();
        if (failed.empty() && !(ftp.*transfer)()) {
            failed = "transfer";
        }
        ftp.Abort();
        return failed;
    }

    // The OnDisplay lines so far, for failure messages.
    std::string shownLines() const {
        std::string all;
        for (const auto& line : lines)
            all += line + "\n";
        return all;
    }

    bool shown(const std::string& prefix) const {
        for (const auto& line : lines) {
            if (line.rfind(prefix, 0) == 0)
                return true;
        }
        return false;
    }

    TempDir dir;
    TFtpClient ftp;
    std::vector<std::string> lines;
};

// ---- Real servers.

class FtpRealServerTest : public FtpClientTest {
  protected:
    void SetUp() override {
        FtpClientTest::SetUp();
        servers = test::realFtpServers();
        if (servers.empty())
            GTEST_SKIP() << "run through ftp_servers.py";
    }
    void use(const RealServer& s) {
        target(s.address, s.user, s.password, s.folder);
        ftp.UseTls = s.tls;
        ftp.TlsOptions.caFile = caFile();
    }
    std::vector<RealServer> servers;
};

// Also over TLS (an empty file is a data connection with nothing but the handshake and
// close_notify).
TEST_F(FtpRealServerTest, PutThenGetIsByteIdenticalInBothModesAtEverySize) {
    const std::size_t sizes[] = {0, 1, std::size_t(1) << 20, std::size_t(20) << 20};
    for (const RealServer& s : tlsServers()) {
        servers.push_back(s);
    }
    for (const RealServer& s : servers) {
        for (bool passive : {true, false}) {
            for (std::size_t size : sizes) {
                SCOPED_TRACE(s.name + (s.tls ? " TLS" : "") + (passive ? " passive " : " active ") +
                             std::to_string(size));
                use(s);
                ftp.SetPassive(passive);
                const std::string data = patterned(size, unsigned(size) + passive);
                test::writeFile(ftp.LocalFileName, data);
                lines.clear();
                std::string failed;
                onWorker([&] { failed = job(&TFtpClient::Put); });  // as the upload job
                ASSERT_EQ(failed, "") << ftp.ErrorMessage() << "\n" << shownLines();
                test::writeFile(ftp.LocalFileName, "stale");
                failed = job(&TFtpClient::Get);  // on the owner thread, as the exit would
                ASSERT_EQ(failed, "") << ftp.ErrorMessage() << "\n" << shownLines();
                EXPECT_TRUE(slurp(ftp.LocalFileName) == data);
                EXPECT_EQ(ftp.State(), ftpReady);
            }
        }
    }
}

// Over IPv6 neither a 227 nor PORT can name an address: passive mode asks EPSV (a refusal is
// the failure, there is no PASV to fall back on) and active mode sends EPRT.
TEST_F(FtpClientTest, Ipv6ServerTransfersThroughEpsvAndEprt) {
    const RealServer s = test::ipv6FtpServer();
    if (s.name.empty())
        GTEST_SKIP() << "no pyftpdlib on ::1 (run through ftp_servers.py on a machine with IPv6)";
    const struct {
        bool passive;
        const char* command;
    } modes[] = {{true, "> EPSV"}, {false, "> EPRT |2|::1|"}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.command);
        target(s.address, s.user, s.password, s.folder);
        ftp.SetPassive(mode.passive);
        const std::string data = patterned(300000, mode.passive);
        test::writeFile(ftp.LocalFileName, data);
        lines.clear();
        std::string failed;
        onWorker([&] { failed = job(&TFtpClient::Put); });
        ASSERT_EQ(failed, "") << ftp.ErrorMessage() << "\n" << shownLines();
        test::writeFile(ftp.LocalFileName, "stale");
        onWorker([&] { failed = job(&TFtpClient::Get); });
        ASSERT_EQ(failed, "") << ftp.ErrorMessage() << "\n" << shownLines();
        EXPECT_TRUE(slurp(ftp.LocalFileName) == data);
        EXPECT_TRUE(shown(mode.command)) << shownLines();
        EXPECT_FALSE(shown("> PASV") || shown("> PORT")) << shownLines();
    }
    // A server that refuses EPSV: its reply is the failure, in passive mode only.
    target(s.address, "no-epsv", s.password, s.folder);
    ftp.SetPassive(true);
    lines.clear();
    std::string failed;
    onWorker([&] { failed = job(&TFtpClient::Put); });
    EXPECT_EQ(failed, "transfer");
    EXPECT_EQ(ftp.ErrorMessage().rfind("502 EPSV not offered here", 0), 0u) << ftp.ErrorMessage();
    EXPECT_FALSE(shown("> PASV")) << shownLines();
    ftp.SetPassive(false);
    onWorker([&] { failed = job(&TFtpClient::Put); });
    EXPECT_EQ(failed, "") << ftp.ErrorMessage() << "\n" << shownLines();
}

TEST_F(FtpRealServerTest, FailingRepliesReturnFalseWithTheServersLine) {
    for (const RealServer& s : servers) {
        for (bool worker : {true, false}) {
            SCOPED_TRACE(s.name + (worker ? " worker" : " owner"));
            use(s);
            // Dele of a missing file: false, no exception, the session stays usable.
            ftp.HostFileName = "missing.zip";
            run(worker, [&] {
                ASSERT_EQ(opening(), "");
                EXPECT_FALSE(ftp.Dele());
                EXPECT_EQ(ftp.ErrorMessage().substr(0, 3), "550");
                EXPECT_TRUE(ftp.TypeSet());
                ftp.Abort();
            });
            ftp.HostFileName = kRemote;
            // Cwd to a missing folder: the server's 550 line.
            ftp.HostDirName = s.folder + "/no-such-folder";
            run(worker, [&] { EXPECT_EQ(opening(), "Cwd"); });
            EXPECT_EQ(ftp.ErrorMessage().substr(0, 4), "550 ");
            EXPECT_TRUE(ftp.Connected());
            run(worker, [&] { ftp.Abort(); });
            EXPECT_FALSE(ftp.Connected());
            // A wrong password: false at Pass.
            use(s);
            ftp.PassWord = s.wrongPassword;
            run(worker, [&] { EXPECT_EQ(opening(), "Pass"); });
            EXPECT_EQ(ftp.ErrorMessage().substr(0, 1), "5") << ftp.ErrorMessage();
            run(worker, [&] { ftp.Abort(); });
        }
    }
}

// What replacing the server's copy whole takes: SIZE of what was stored, the last bytes by
// REST + RETR (and from 0, all of them), RNFR/RNTO over the existing file, DELE of any name.
TEST_F(FtpRealServerTest, SizeTailRenameOverAndDeleteOfANamedFile) {
    for (const RealServer& s : servers) {
        for (bool passive : {true, false}) {
            SCOPED_TRACE(s.name + (passive ? " passive" : " active"));
            use(s);
            ftp.SetPassive(passive);
            const std::string old = patterned(3000, 1), fresh = patterned(5000, 2);
            const std::string part = std::string(kRemote) + ".part-0a1b2c3d";
            onWorker([&] {
                ASSERT_EQ(opening(), "") << ftp.ErrorMessage();
                test::writeFile(ftp.LocalFileName, old);
                ftp.HostFileName = kRemote;
                ASSERT_TRUE(ftp.Put()) << ftp.ErrorMessage();
                test::writeFile(ftp.LocalFileName, fresh);
                ftp.HostFileName = part;
                ASSERT_TRUE(ftp.Put()) << ftp.ErrorMessage();
                ASSERT_TRUE(ftp.Size()) << ftp.ErrorMessage();
                EXPECT_EQ(ftp.SizeResult(), 5000);
                ftp.RenameToFileName = kRemote;
                ASSERT_TRUE(ftp.RenFrom()) << ftp.ErrorMessage();
                ASSERT_TRUE(ftp.RenTo()) << ftp.ErrorMessage();
                EXPECT_FALSE(ftp.Size());  // the temporary name is gone
                EXPECT_EQ(ftp.SizeResult(), -1);
                EXPECT_EQ(ftp.ErrorMessage().substr(0, 3), "550");
                ftp.HostFileName = kRemote;
                ftp.LocalFileName = local("tail");
                ftp.ResumeAt = 5000 - 100;
                ASSERT_TRUE(ftp.RestGet()) << ftp.ErrorMessage();
                EXPECT_TRUE(slurp(ftp.LocalFileName) == fresh.substr(4900));
                ftp.ResumeAt = 0;
                ASSERT_TRUE(ftp.RestGet()) << ftp.ErrorMessage();
                EXPECT_TRUE(slurp(ftp.LocalFileName) == fresh);
                ftp.HostFileName = part;
                EXPECT_FALSE(ftp.Dele());
                ftp.HostFileName = kRemote;
                EXPECT_TRUE(ftp.Dele()) << ftp.ErrorMessage();
                EXPECT_FALSE(ftp.Size());
                ftp.Abort();
            });
            ftp.LocalFileName = local(kRemote);
        }
    }
}

// ---- Scripted server: what real servers will not do.

class FtpScriptedTest : public FtpClientTest {
  protected:
    void against(const ScriptedFtpServer& server) {
        target(server.server(), "user", "pass", "/dir");
    }
    bool startsWith(const std::string& text, const std::string& prefix) {
        return text.rfind(prefix, 0) == 0;
    }
};

struct ScriptCase {
    const char* name;
    std::function<void(FtpScript&)> script;
    bool passive;
    bool (TFtpClient::*transfer)();
    const char* failedStep;  // "" when the job succeeds
    const char* error;       // prefix of ErrorMessage when it fails ("": any text)
};

TEST_F(FtpScriptedTest, JobsAgainstScriptedRepliesOnBothCallPaths) {
    const std::string overlong = "250 " + std::string(5000, 'x') + "\r\n";
    const ScriptCase cases[] = {
        {"multi-line greeting",
         [](FtpScript& s) {
             s.greeting = "220-Welcome\r\n220-to the\r\nno number\r\n220 ready\r\n";
         },
         true, &TFtpClient::Get, "", ""},
        {"421 greeting", [](FtpScript& s) { s.greeting = "421 Too many connections\r\n"; }, true,
         &TFtpClient::Get, "Open", "421 Too many connections"},
        {"bare LF replies",
         [](FtpScript& s) {
             s.greeting = "220 ready\n";
             s.replies = {{"USER", "331 ok\n"},
                          {"PASS", "230 in\n"},
                          {"CWD", "250 ok\n"},
                          {"TYPE", "200 ok\n"}};
         },
         true, &TFtpClient::Get, "", ""},
        {"replies dribbled byte by byte", [](FtpScript& s) { s.piece = 1; }, false,
         &TFtpClient::Get, "", ""},
        {"data closed before the 226",
         [](FtpScript& s) { s.retrEnd = FtpScript::DataEnd::CloseThenReply; }, true,
         &TFtpClient::Get, "", ""},
        {"226 before the data close",
         [](FtpScript& s) { s.retrEnd = FtpScript::DataEnd::ReplyThenClose; }, false,
         &TFtpClient::Get, "", ""},
        {"data reset after the 226",
         [](FtpScript& s) { s.retrEnd = FtpScript::DataEnd::ReplyThenReset; }, true,
         &TFtpClient::Get, "transfer", "Data connection closed - Connection reset by peer"},
        // The reset may come before the connect is told (a failed data connection) or after.
        {"data reset before any data",
         [](FtpScript& s) { s.retrEnd = FtpScript::DataEnd::CloseBeforeData; }, true,
         &TFtpClient::Get, "transfer", ""},
        {"550 to RETR",
         [](FtpScript& s) {
             s.replies = {{"RETR", "550 No such file\r\n"}};
         },
         false, &TFtpClient::Get, "transfer", "550 No such file"},
        {"553 to STOR",
         [](FtpScript& s) {
             s.replies = {{"STOR", "553 Not allowed\r\n"}};
         },
         true, &TFtpClient::Put, "transfer", "553 Not allowed"},
        {"overlong reply line",
         [&](FtpScript& s) {
             s.replies = {{"CWD", overlong}};
         },
         true, &TFtpClient::Get, "Cwd", "500 Reply line longer than 4095 bytes"},
        {"control connection closed instead of a reply",
         [](FtpScript& s) {
             s.replies = {{"CWD", "<close>"}};
         },
         true, &TFtpClient::Get, "Cwd", "500 Control connection closed"},
        {"227 naming another host (ignored)", [](FtpScript& s) { s.pasvAnnounce = "127,0,0,2"; },
         true, &TFtpClient::Get, "", ""},
        {"port thief (refused)", [](FtpScript& s) { s.portThiefAddr = "127.0.0.2"; }, false,
         &TFtpClient::Get, "", ""},
        {"multi-line reply with an inner line that begins with another code",
         [](FtpScript& s) {
             s.replies = {{"PASS",
                           "230-Welcome\r\n200 KB quota on this account\r\n"
                           "230-\r\n230 Logged in\r\n"}};
         },
         true, &TFtpClient::Get, "", ""},
        {"227 without parentheses",
         [](FtpScript& s) { s.pasvFormat = "227 Entering Passive Mode {}\r\n"; }, true,
         &TFtpClient::Get, "", ""},
        {"227 with =", [](FtpScript& s) { s.pasvFormat = "227 OK ={}\r\n"; }, true,
         &TFtpClient::Put, "", ""},
        {"150 announcing the size that comes",
         [](FtpScript& s) {
             s.retrPreliminary = "150 Opening BINARY mode data connection (100000 bytes)\r\n";
         },
         false, &TFtpClient::Get, "", ""},
        {"data closed early, then 226",
         [](FtpScript& s) {
             s.retrPreliminary =
                 "150 Opening BINARY mode data connection for D2IzeVuve.zip "
                 "(102400 bytes).\r\n";
         },
         true, &TFtpClient::Get, "transfer",
         "426 Data connection closed after 100000 of 102400 bytes"},
        {"EPSV-only server",
         [](FtpScript& s) {
             s.replies = {{"FEAT", "211-Features:\r\n EPSV\r\n211 End\r\n"},
                          {"PASV", "502 Use EPSV\r\n"}};
         },
         true, &TFtpClient::Get, "", ""},
        {"EPSV-only server, upload",
         [](FtpScript& s) {
             s.replies = {{"FEAT", "211-Features:\r\n EPSV\r\n211 End\r\n"},
                          {"PASV", "502 Use EPSV\r\n"}};
         },
         true, &TFtpClient::Put, "", ""},
        {"EPSV listed but refused: PASV after all",
         [](FtpScript& s) {
             s.replies = {{"FEAT", "211-Features:\r\n EPSV\r\n211 End\r\n"},
                          {"EPSV", "500 Not today\r\n"}};
         },
         true, &TFtpClient::Get, "", ""},
        {"EPSV answered 421: that is the failure, not a reason for PASV",
         [](FtpScript& s) {
             s.replies = {{"FEAT", "211-Features:\r\n EPSV\r\n211 End\r\n"},
                          {"EPSV", "421 Service closing\r\n"}};
         },
         true, &TFtpClient::Get, "transfer", "421 Service closing"},
        {"DELE refused",
         [](FtpScript& s) {
             s.replies = {{"DELE", "550 No such file\r\n"}};
         },
         true, &TFtpClient::Dele, "transfer", "550 No such file"},
    };
    for (const ScriptCase& c : cases) {
#ifdef _WIN32
        // Wine reports a reset that follows the last byte as an orderly close (Windows itself
        // gives the reset's error); the case is covered by the native run.
        if (std::string(c.name) == "data reset after the 226") {
            continue;
        }
#endif
        for (bool worker : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (worker ? " (worker)" : " (owner)"));
            FtpScript script;
            script.retrContent = patterned(100000, 7);
            c.script(script);
            ScriptedFtpServer server(script);
            against(server);
            ftp.SetPassive(c.passive);
            test::writeFile(ftp.LocalFileName, "old");
            lines.clear();
            std::string failed;
            run(worker, [&] { failed = job(c.transfer); });
            EXPECT_EQ(failed, c.failedStep) << ftp.ErrorMessage() << "\n" << shownLines();
            if (*c.failedStep == '\0') {
                if (c.transfer == &TFtpClient::Get) {
                    EXPECT_TRUE(slurp(ftp.LocalFileName) == script.retrContent);
                }
                if (c.transfer == &TFtpClient::Put) {
                    EXPECT_EQ(server.stored(), "old");
                }
            } else {
                EXPECT_TRUE(startsWith(ftp.ErrorMessage(), c.error)) << ftp.ErrorMessage();
                EXPECT_NE(ftp.ErrorMessage(), "");
            }
            if (!script.portThiefAddr.empty()) {
                EXPECT_TRUE(server.thiefRefused());
            }
            EXPECT_EQ(ftp.State(), ftpReady);
            EXPECT_FALSE(ftp.Connected());
        }
    }
}

// Only a reply of the server is the server's word: the download job takes a 550 to RETR as "no
// copy there", and everything this side failed at as an error to show.
TEST_F(FtpScriptedTest, FailureOriginTellsTheServersRefusalFromThisSide) {
    unsigned short closedPort;
    {
        test::TestSocket probe = test::TestSocket::listen("127.0.0.1", 0);
        closedPort = probe.localPort();
    }
    struct Case {
        const char* name;
        std::function<void(FtpScript&)> script;
        bool passive;
        std::string localFile;  // "": the default
        TFtpErrorOrigin origin;
        const char* command;
        int status;      // -1: either of two, as the reset races the connect
        int socketCode;  // ErrorSocketCode
    };
    const Case cases[] = {
        {"550 to RETR",
         [](FtpScript& s) {
             s.replies = {{"RETR", "550 No such file\r\n"}};
         },
         true, "", ftpErrServer, "RETR", 550, 0},
        {"550 to CWD",
         [](FtpScript& s) {
             s.replies = {{"CWD", "550 No such folder\r\n"}};
         },
         true, "", ftpErrServer, "CWD", 550, 0},
        {"data port refused", [&](FtpScript& s) { s.pasvPortOverride = closedPort; }, true, "",
         ftpErrLocal, "", 550, 10061},
        {"local file cannot be created", [](FtpScript&) {}, false,
         local("no-such-folder/D2IzeVuve.zip"), ftpErrLocal, "", 550, 0},
        {"unreadable 227", [](FtpScript& s) { s.pasvFormat = "227 Entering Passive Mode\r\n"; },
         true, "", ftpErrLocal, "", 550, 0},
        // The server never takes the data connection: its listener's close resets it.
        {"data connection reset, then 150 and 226",
         [](FtpScript& s) {
             s.replies = {{"RETR", "150 Opening\r\n226 Done\r\n"}};
         },
         true, "", ftpErrLocal, "", -1, 10054},
    };
    for (const Case& c : cases) {
#ifdef _WIN32
        // Wine reports the reset of a connection nothing was sent on as an orderly close
        // (Windows itself gives the reset's error); the case is covered by the native run.
        if (c.status == -1) {
            continue;
        }
#endif
        SCOPED_TRACE(c.name);
        FtpScript script;
        c.script(script);
        ScriptedFtpServer server(script);
        against(server);
        ftp.SetPassive(c.passive);
        ftp.LocalFileName = c.localFile.empty() ? local("D2IzeVuve.zip") : c.localFile;
        EXPECT_NE(job(&TFtpClient::Get), "");
        EXPECT_EQ(ftp.ErrorOrigin(), c.origin) << ftp.ErrorMessage();
        EXPECT_EQ(ftp.FailedCommand(), c.command);
        if (c.status != -1) {
            EXPECT_EQ(ftp.StatusCode(), c.status) << ftp.ErrorMessage();
        }
        EXPECT_EQ(ftp.ErrorSocketCode(), c.socketCode) << ftp.ErrorMessage();
    }
    // A success leaves no origin behind.
    FtpScript script;
    ScriptedFtpServer server(script);
    against(server);
    ftp.LocalFileName = local("D2IzeVuve.zip");
    EXPECT_EQ(job(&TFtpClient::Get), "");
    EXPECT_EQ(ftp.ErrorOrigin(), ftpErrNone);
}

// Replies behind the 234 to AUTH TLS came in clear: read after the handshake they would pass
// for the encrypted server's. The client stops there, whether they came with the 234 or a
// piece at a time, and sends nothing more.
TEST_F(FtpScriptedTest, RepliesInClearBehindAuthTlsEndTheSession) {
    for (std::size_t piece : {std::size_t(0), std::size_t(1)}) {
        SCOPED_TRACE(piece);
        FtpScript script;
        script.replies = {{"AUTH", "234 go ahead\r\n200 PBSZ=0\r\n200 PROT P\r\n"}};
        script.piece = piece;
        ScriptedFtpServer server(script);
        against(server);
        ftp.UseTls = true;
        EXPECT_FALSE(ftp.Open());
        const std::vector<std::string> t = server.transcript();
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(t[0], "AUTH TLS");
        if (piece == 0) {
            EXPECT_EQ(ftp.ErrorMessage(), "500 TLS: the server sent more in clear after 234");
            EXPECT_EQ(t.size(), 1u);
        } else {
            // Too late to be read in clear: the handshake takes them, and fails on them.
            EXPECT_EQ(ftp.TlsProblem(), platform::tls::Problem::Protocol) << ftp.ErrorMessage();
        }
        for (const std::string& command : t) {
            EXPECT_TRUE(command.rfind("PBSZ", 0) != 0 && command.rfind("USER", 0) != 0);
        }
        ftp.Abort();
    }
}

// A server that takes AUTH TLS and then never answers the handshake: the time-out ends it.
TEST_F(FtpScriptedTest, AControlHandshakeNeverAnsweredEndsOnTheTimeout) {
    FtpScript script;
    script.replies = {{"AUTH", "234 go ahead\r\n<deaf>"}};
    ScriptedFtpServer server(script);
    against(server);
    ftp.UseTls = true;
    ftp.Timeout = 1;
    EXPECT_FALSE(ftp.Open());
    EXPECT_EQ(ftp.ErrorMessage(), "426 Timeout");
    EXPECT_EQ(server.transcript(), std::vector<std::string>{"AUTH TLS"});
    EXPECT_TRUE(server.waitSessionEnd(30000));
}

TEST_F(FtpScriptedTest, TranscriptOfAPassiveDownloadAndAnActiveUpload) {
    FtpScript script;
    ScriptedFtpServer server(script);
    against(server);
    ftp.SetPassive(true);
    std::string failed;
    onWorker([&] { failed = job(&TFtpClient::Get); });
    ASSERT_EQ(failed, "") << ftp.ErrorMessage();
    EXPECT_EQ(slurp(ftp.LocalFileName), script.retrContent);
    ftp.SetPassive(false);
    const std::string upload = patterned(5000, 3);
    test::writeFile(ftp.LocalFileName, upload);
    lines.clear();
    ASSERT_EQ(job(&TFtpClient::Put), "") << ftp.ErrorMessage();
    EXPECT_TRUE(server.stored() == upload);
    std::vector<std::string> t = server.transcript();
    ASSERT_EQ(t.size(), 14u);  // no QUIT: each session ends with Abort
    const std::vector<std::string> opening = {"FEAT", "USER user", "PASS pass", "CWD /dir",
                                              "TYPE I"};
    EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + 5), opening);
    EXPECT_EQ(t[5], "PASV");
    EXPECT_EQ(t[6], "RETR D2IzeVuve.zip");
    EXPECT_EQ(std::vector<std::string>(t.begin() + 7, t.begin() + 12), opening);
    EXPECT_TRUE(startsWith(t[12], "PORT 127,0,0,1,")) << t[12];
    EXPECT_EQ(t[13], "STOR D2IzeVuve.zip");
    EXPECT_TRUE(shown("> TYPE I"));
    EXPECT_TRUE(shown("< 200 Type set"));
    EXPECT_TRUE(shown("! Upload Size 5000"));
    EXPECT_TRUE(shown("! 5000 bytes received/sent in "));
}

// Only 350 opens a rename (a server that answers RNFR otherwise has not taken it as a pair);
// a refused REST fails before the local file is touched; a 213 without a count is no size.
TEST_F(FtpScriptedTest, RenameRestAndSizeTakeOnlyTheirReplies) {
    FtpScript script;
    script.replies = {{"RNFR", "250 Renamed already?\r\n"},
                      {"RNTO", "553 Not allowed\r\n"},
                      {"REST", "502 REST not implemented\r\n"},
                      {"SIZE", "213 lots\r\n"}};
    ScriptedFtpServer server(script);
    against(server);
    ftp.SetPassive(true);
    test::writeFile(ftp.LocalFileName, "kept");
    ftp.RenameToFileName = "new.zip";
    ftp.ResumeAt = 1234;
    onWorker([&] {
        ASSERT_EQ(opening(), "") << ftp.ErrorMessage();
        EXPECT_FALSE(ftp.RenFrom());
        EXPECT_EQ(ftp.ErrorMessage(), "250 Renamed already?");
        EXPECT_FALSE(ftp.RenTo());
        EXPECT_EQ(ftp.ErrorMessage(), "553 Not allowed");
        EXPECT_FALSE(ftp.RestGet());
        EXPECT_EQ(ftp.ErrorMessage(), "502 REST not implemented");
        EXPECT_FALSE(ftp.Size());
        EXPECT_EQ(ftp.SizeResult(), -1);
        EXPECT_TRUE(ftp.TypeSet());  // the session goes on
        ftp.ResumeAt = -1;
        EXPECT_FALSE(ftp.RestGet());
        EXPECT_EQ(ftp.ErrorMessage(), "ResumeAt must not be negative");
        ftp.Abort();
    });
    EXPECT_EQ(slurp(ftp.LocalFileName), "kept");
    const std::vector<std::string> t = server.transcript();
    const std::vector<std::string> tail(t.begin() + 5, t.end());  // after FEAT and the opening
    EXPECT_EQ(tail, (std::vector<std::string>{"RNFR D2IzeVuve.zip", "RNTO new.zip", "PASV",
                                              "REST 1234", "SIZE D2IzeVuve.zip", "TYPE I"}));
}

TEST_F(FtpScriptedTest, SilentServerTimesOutOnBothCallPaths) {
    FtpScript script;
    script.replies = {{"CWD", "<hang>"}};
    ScriptedFtpServer server(script);
    for (bool worker : {true, false}) {
        SCOPED_TRACE(worker ? "worker" : "owner");
        against(server);
        ftp.Timeout = 1;
        std::string failed;
        run(worker, [&] { failed = job(&TFtpClient::Get); });
        EXPECT_EQ(failed, "Cwd");
        EXPECT_EQ(ftp.ErrorMessage(), "426 Timeout");
        EXPECT_EQ(ftp.State(), ftpReady);
        EXPECT_FALSE(ftp.Connected());
        EXPECT_TRUE(server.waitSessionEnd(30000));  // the time-out dropped the connection
    }
}

// The time-out is for each reply: a request whose replies each come within it succeeds, however
// long all of them take together.
TEST_F(FtpScriptedTest, EachReplyHasTheWholeTimeout) {
    FtpScript script;
    script.slowVerbs = {{"PASV", 1300}, {"RETR", 1300}};
    ScriptedFtpServer server(script);
    against(server);
    ftp.SetPassive(true);
    ftp.Timeout = 2;
    EXPECT_EQ(job(&TFtpClient::Get), "") << ftp.ErrorMessage();
    EXPECT_EQ(slurp(ftp.LocalFileName), script.retrContent);
}

// Every wait is bounded: a trickle that re-arms the silence time-out with each byte fails on
// the low-speed limit, an endless download on the size limit, and an upload the server cut
// short says so instead of blaming the file it was reading.
TEST_F(FtpScriptedTest, TrickleEndlessDownloadAndCutUploadFailWithTheirReason) {
    {
        SCOPED_TRACE("trickle");
        FtpScript script;
        script.retrContent = std::string(600, 't');
        script.retrPiece = 1;
        script.retrPauseMs = 10;  // 100 bytes a second: would take 6 s
        ScriptedFtpServer server(script);
        against(server);
        ftp.SetPassive(true);
        ftp.LowSpeedTime = 1;
        EXPECT_EQ(job(&TFtpClient::Get), "transfer");
        EXPECT_EQ(ftp.ErrorMessage(), "426 Transfer too slow: fewer than 1024 bytes in 1 seconds");
        EXPECT_EQ(ftp.ErrorOrigin(), ftpErrLocal);
        ftp.LowSpeedTime = 60;
    }
    {
        SCOPED_TRACE("endless");
        FtpScript script;
        script.retrContent = patterned(100000, 5);
        ScriptedFtpServer server(script);
        against(server);
        ftp.SetPassive(false);
        ftp.DownloadLimit = 50000;
        EXPECT_EQ(job(&TFtpClient::Get), "transfer");
        EXPECT_EQ(ftp.ErrorMessage(), "550 Download larger than 50000 bytes refused");
        EXPECT_LE(slurp(ftp.LocalFileName).size(), 50000u);
        ftp.DownloadLimit = std::int64_t(256) << 20;
    }
    for (bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "upload cut short, passive" : "upload cut short, active");
        FtpScript script;
        script.storLimit = 1000;
        ScriptedFtpServer server(script);
        against(server);
        ftp.SetPassive(passive);
        const std::string upload = patterned(std::size_t(8) << 20, 9);
        test::writeFile(ftp.LocalFileName, upload);
        EXPECT_EQ(job(&TFtpClient::Put), "transfer");
        EXPECT_EQ(ftp.ErrorMessage().find("local file"), std::string::npos) << ftp.ErrorMessage();
        EXPECT_EQ(ftp.ErrorOrigin(), ftpErrLocal);
        EXPECT_TRUE(slurp(ftp.LocalFileName) == upload);
    }
}

TEST_F(FtpScriptedTest, RefusalsSendNothingAndSayWhy) {
    FtpScript script;
    ScriptedFtpServer server(script);
    against(server);
    EXPECT_FALSE(ftp.User());  // before Open
    EXPECT_EQ(ftp.ErrorMessage(), "FTP component not connected");
    ASSERT_TRUE(ftp.Open());
    ftp.UserName.clear();
    EXPECT_FALSE(ftp.User());
    EXPECT_EQ(ftp.ErrorMessage(), "UserName empty");
    ftp.PassWord.clear();
    EXPECT_FALSE(ftp.Pass());
    EXPECT_EQ(ftp.ErrorMessage(), "Password empty");
    ftp.HostDirName.clear();
    EXPECT_FALSE(ftp.Cwd());
    EXPECT_EQ(ftp.ErrorMessage(), "HostDirName empty");
    ftp.HostDirName = "/dir\r\nDELE D2IzeVuve.zip";
    EXPECT_FALSE(ftp.Cwd());
    EXPECT_EQ(ftp.ErrorMessage(), "FTP command with a line break refused");
    // The same holds for the transfers' commands, before their data connection is asked for.
    ftp.HostFileName = "D2IzeVuve.zip\r\nDELE D2IzeVuve.zip";
    ftp.LocalFileName = local("refused.zip");
    EXPECT_FALSE(ftp.Get());
    EXPECT_EQ(ftp.ErrorMessage(), "FTP command with a line break refused");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "refused.zip"));
    EXPECT_FALSE(ftp.Open());
    EXPECT_EQ(ftp.ErrorMessage(), "FTP component already connected");
    // A command while one is running.
    ftp.TypeSetAsync();
    EXPECT_THROW(ftp.TypeSetAsync(), FtpException);
    ftp.Abort();
    EXPECT_TRUE(server.transcript() == std::vector<std::string>{"FEAT"} ||
                server.transcript() == (std::vector<std::string>{"FEAT", "TYPE I"}));
    // Abort on an idle, unconnected client returns at once and leaves it ready.
    ftp.Abort();
    EXPECT_EQ(ftp.State(), ftpReady);
    EXPECT_THROW(ftp.SetDataPortRangeEnd(65536), FtpException);
}

// Names go out as the server stores them: UTF-8 after OPTS UTF8 ON where FEAT lists UTF8,
// code page 932 otherwise (a server that does not know FEAT among them); a name code page 932
// cannot hold is refused, not sent with a stand-in.
TEST_F(FtpScriptedTest, NamesGoOutInUtf8OrCodePage932AsTheServerSays) {
    const std::string folder = "/\xe4\xbd\x8f\xe6\x89\x80\xe9\x8c\xb2";  // 住所録
    const auto cp932 = platform::utf8ToCp932(folder);
    ASSERT_TRUE(cp932.has_value());
    struct Case {
        const char* name;
        std::map<std::string, std::string> replies;
        std::vector<std::string> commands;
    };
    const Case cases[] = {
        {"UTF8 listed",
         {{"FEAT", "211-Features:\r\n MDTM\r\n utf8\r\n SIZE\r\n211 End\r\n"},
          {"OPTS", "200 UTF8 set to on\r\n"}},
         {"FEAT", "OPTS UTF8 ON", "USER user", "PASS pass", "CWD " + folder}},
        {"no UTF8 listed",
         {{"FEAT", "211-Features:\r\n UTF8X\r\n MDTM\r\n211 End\r\n"}},
         {"FEAT", "USER user", "PASS pass", "CWD " + *cp932}},
        {"FEAT unknown", {}, {"FEAT", "USER user", "PASS pass", "CWD " + *cp932}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FtpScript script;
        script.replies = c.replies;
        ScriptedFtpServer server(script);
        against(server);
        ftp.HostDirName = folder;
        ftp.Abort();
        ASSERT_TRUE(ftp.Open()) << ftp.ErrorMessage();
        EXPECT_TRUE(ftp.User() && ftp.Pass() && ftp.Cwd()) << ftp.ErrorMessage();
        EXPECT_EQ(ftp.Utf8Names(), c.commands[1] == "OPTS UTF8 ON");
        ftp.Abort();
        EXPECT_EQ(server.transcript(), c.commands);
    }
    FtpScript script;
    ScriptedFtpServer server(script);
    against(server);
    ftp.HostDirName = "/caf\xc3\xa9";  // é: no code page 932 character
    EXPECT_EQ(opening(), "Cwd");
    EXPECT_EQ(ftp.ErrorMessage(), "500 CWD: name cannot be written in code page 932");
    ftp.Abort();
    EXPECT_EQ(server.transcript(), (std::vector<std::string>{"FEAT", "USER user", "PASS pass"}));
}

TEST_F(FtpScriptedTest, ConnectionRefusedFailsOpen) {
    unsigned short port;
    {
        FtpScript script;
        ScriptedFtpServer probe(script);
        port = probe.port();
    }
    target("127.0.0.1:" + std::to_string(port), "user", "pass", "/dir");
    onWorker([&] { EXPECT_FALSE(ftp.Open()); });
    EXPECT_EQ(ftp.ErrorMessage(), "500 Connect error - Connection refused (#10061)");
    EXPECT_EQ(ftp.ErrorSocketCode(), 10061);
    EXPECT_EQ(ftp.State(), ftpReady);
    // An attempt that cannot start at all (the local address is of the other family) keeps its
    // socket error too; the refusal's code is not left over from the failure before.
    ftp.HostName = "::1";
    ftp.LocalAddr = "127.0.0.1";
    EXPECT_FALSE(ftp.Open());
    EXPECT_EQ(ftp.ErrorMessage().rfind("500 ESocketException: Bind socket failed", 0), 0u)
        << ftp.ErrorMessage();
    EXPECT_EQ(ftp.ErrorSocketCode(), 10047);
    EXPECT_EQ(ftp.State(), ftpReady);
    ftp.HostName = "127.0.0.1";
    ftp.Port = "70000";
    ftp.LocalAddr = "0.0.0.0";
    EXPECT_FALSE(ftp.Open());
    EXPECT_EQ(ftp.ErrorSocketCode(), 0) << ftp.ErrorMessage();
}

// The range 5000..5002 with 5000 taken: the listen moves on to 5001, the next transfer starts
// at 5002, and the one after wraps to 5000 (taken) and takes 5001.
TEST_F(FtpScriptedTest, ActivePortRangeSkipsATakenPortAndWraps) {
    test::TestSocket taken = test::TestSocket::listen("127.0.0.1", 5000);
    if (!taken.valid()) {
        GTEST_SKIP() << "port 5000 is in use here";
    }
    FtpScript script;
    ScriptedFtpServer server(script);
    against(server);
    ftp.SetDataPortRangeStart(5000);
    ftp.SetDataPortRangeEnd(5002);
    ASSERT_EQ(opening(), "") << ftp.ErrorMessage();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(ftp.Get()) << ftp.ErrorMessage();
    }
    ftp.Abort();
    std::vector<std::string> ports;
    for (const std::string& line : server.transcript()) {
        if (startsWith(line, "PORT "))
            ports.push_back(line);
    }
    EXPECT_EQ(ports, (std::vector<std::string>{"PORT 127,0,0,1,19,137", "PORT 127,0,0,1,19,138",
                                               "PORT 127,0,0,1,19,137"}));
    // With the end below the start the transfer is refused at once.
    ftp.SetDataPortRangeEnd(4000);
    ASSERT_EQ(opening(), "");
    EXPECT_FALSE(ftp.Get());
    EXPECT_EQ(ftp.ErrorMessage(), "DataPortRangeEnd must be greater than DataPortRangeStart");
    ftp.Abort();
}

// A request started while another runs is refused, whatever the state reads between two of the
// running one's commands, and the refusal leaves the running request to end as it would have.
TEST_F(FtpScriptedTest, ARequestStartedWhileOneRunsIsRefusedAndChangesNothing) {
    FtpScript script;
    script.replies = {{"RETR", "550 No such file\r\n"}};
    ScriptedFtpServer server(script);
    against(server);
    ASSERT_EQ(opening(), "");
    // A passive upload waits for its data connection with the passive reply read.
    ftp.SetPassive(true);
    test::writeFile(ftp.LocalFileName, "upload");
    int refusals = 0;
    ftp.OnStateChange = [&](TFtpClient& c) {
        if (c.State() == ftpPassiveReady) {
            EXPECT_THROW(c.TypeSetAsync(), FtpException);
            ++refusals;
        }
    };
    EXPECT_TRUE(ftp.Put()) << ftp.ErrorMessage();
    ftp.OnStateChange = nullptr;
    EXPECT_EQ(refusals, 1);
    EXPECT_EQ(server.stored(), "upload");
    // Refused on the owner while a request runs: the running one still ends on its own reply,
    // with its own failure.
    platform::processMessages();  // the upload's own completion event
    std::vector<int> done;
    ftp.OnRequestDone = [&](TFtpClient&, TFtpRequest, int code) { done.push_back(code); };
    ftp.GetAsync();
    EXPECT_FALSE(ftp.TypeSet());
    EXPECT_EQ(ftp.ErrorMessage(), "FTP component not ready");
    for (int i = 0; i < 200 && done.empty(); ++i) {
        platform::processMessages();
        platform::waitMessage(100);
    }
    EXPECT_EQ(done, std::vector<int>{550});
    EXPECT_EQ(ftp.ErrorMessage(), "550 No such file");
    EXPECT_EQ(ftp.ErrorOrigin(), ftpErrServer);
    EXPECT_EQ(ftp.FailedCommand(), "RETR");
    ftp.Abort();
    const std::vector<std::string> t = server.transcript();
    EXPECT_EQ(std::count(t.begin(), t.end(), "TYPE I"), 1) << ::testing::PrintToString(t);
}

}  // namespace
}  // namespace kondral::net

namespace kondral::net {
namespace {

// ---- TLS ----------------------------------------------------------------------------------
// Against ftp_servers.py --tls: a vsftpd that requires TLS for the login and the data (and,
// natively, the data connections to resume the control connection's session), and pyftpdlib
// with TLS offering certificates that must be refused. Servers are named "localhost": the
// certificate is checked against that name.

std::string certServer(const std::string& name) {
    const char* list = std::getenv("KONDRAL_FTPS_CERTS");
    std::stringstream all(list != nullptr ? list : "");
    std::string item;
    while (std::getline(all, item, ';')) {
        if (item.rfind(name + "=", 0) == 0)
            return "localhost:" + item.substr(name.size() + 1);
    }
    return {};
}

#define REQUIRE_TLS_SERVERS()                                                 \
    if (std::getenv("KONDRAL_FTPS_SERVER") == nullptr) {                      \
        GTEST_SKIP() << "run through ftp_servers.py --tls for the TLS servers"; \
    }

// Several transfers on one session, in both modes: each data connection resumes the control
// connection's session (the vsftpd natively requires it), not only the first.
TEST_F(FtpClientTest, TlsSessionCarriesSeveralTransfersAndTheLoginComesAfterAuth) {
    REQUIRE_TLS_SERVERS();
    const RealServer s = tlsServers().at(0);
    target(s.address, s.user, s.password, s.folder);
    ftp.UseTls = true;
    ftp.TlsOptions.caFile = caFile();
    const std::string data = patterned(300000, 5);
    test::writeFile(ftp.LocalFileName, data);
    std::string failed;
    onWorker([&] {
        failed = opening();
        for (bool passive : {true, false, true, false}) {
            ftp.SetPassive(passive);
            if (failed.empty() && !(passive ? ftp.Put() : ftp.Get()))
                failed = passive ? "Put" : "Get";
        }
        ftp.Abort();
    });
    ASSERT_EQ(failed, "") << ftp.ErrorMessage() << "\n" << shownLines();
    EXPECT_TRUE(slurp(ftp.LocalFileName) == data);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "> AUTH TLS") << shownLines();  // right after the greeting
    EXPECT_TRUE(shown("> PBSZ 0") && shown("> PROT P")) << shownLines();
    EXPECT_EQ(ftp.TlsPeer().fingerprint.size(), 95u);
}

TEST_F(FtpClientTest, TlsRefusalsFailOpenWithTheirReasonAndSendNoLogin) {
    REQUIRE_TLS_SERVERS();
    const std::string plain = test::realFtpServers().at(0).address;  // refuses AUTH TLS
    const struct {
        std::string server;
        std::string ca;
        platform::tls::Problem problem;
        const char* message;
    } cases[] = {
        {certServer("other"), caFile(), platform::tls::Problem::NameMismatch,
         "500 TLS: the certificate is for another name"},
        {certServer("expired"), caFile(), platform::tls::Problem::Expired,
         "500 TLS: the certificate has expired"},
        {certServer("rogue"), caFile(), platform::tls::Problem::UntrustedIssuer,
         "500 TLS: the certificate's issuer is not trusted"},
        {byName(test::realFtpServers("KONDRAL_FTPS_SERVER").at(0).address), "",
         platform::tls::Problem::UntrustedIssuer, "500 TLS: the certificate's issuer"},
        {byName(plain), caFile(), platform::tls::Problem::None, "5"},  // the server's refusal
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        target(c.server, "kondral", "s3cret pass", "/abook");
        ftp.UseTls = true;
        ftp.TlsOptions.caFile = c.ca;
        lines.clear();
        std::string failed;
        onWorker([&] { failed = opening(); });
        EXPECT_EQ(failed, "Open");
        EXPECT_EQ(ftp.ErrorMessage().rfind(c.message, 0), 0u) << ftp.ErrorMessage();
        EXPECT_EQ(ftp.TlsProblem(), c.problem);
        if (c.problem == platform::tls::Problem::None) {
            EXPECT_EQ(ftp.FailedCommand(), "AUTH");
            EXPECT_EQ(ftp.ErrorOrigin(), ftpErrServer);
        }
        EXPECT_FALSE(shown("> USER") || shown("> PASS")) << shownLines();
        ftp.Abort();
    }
}

TEST_F(FtpClientTest, APinnedCertificateIsTakenInPlaceOfTheIssuersTrust) {
    REQUIRE_TLS_SERVERS();
    target(certServer("rogue"), "kondral", "s3cret pass", "/abook");
    ftp.UseTls = true;
    ftp.TlsOptions.caFile = caFile();
    std::string failed;
    onWorker([&] { failed = opening(); });
    ASSERT_EQ(ftp.TlsProblem(), platform::tls::Problem::UntrustedIssuer);
    const std::string pin = ftp.TlsPeer().fingerprint;
    ftp.TlsOptions.pin = pin;
    const std::string data = patterned(100000, 7);
    test::writeFile(ftp.LocalFileName, data);
    onWorker([&] { failed = job(&TFtpClient::Put); });
    EXPECT_EQ(failed, "") << ftp.ErrorMessage() << "\n" << shownLines();
    // The pin is that certificate's: the other server's, valid as it is, is refused under it.
    target(certServer("expired"), "kondral", "s3cret pass", "/abook");
    onWorker([&] { failed = opening(); });
    EXPECT_EQ(failed, "Open");
    EXPECT_NE(ftp.TlsProblem(), platform::tls::Problem::None);
    ftp.Abort();
}

}  // namespace
}  // namespace kondral::net
