// The TLS engine of this build against the line-echo servers of tls_servers.py: the handshake,
// each refusal with its reason, a pin, data larger than a record, records however the network
// cuts them, and close_notify both ways. The engine is driven over a plain blocking socket, so
// that only the engine is under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "platform/Tls.h"
#include "servers/TestSocket.h"

namespace kondral::platform::tls {
namespace {

std::string entry(const char* variable, const std::string& name) {
    const char* list = std::getenv(variable);
    if (list == nullptr) {
        return {};
    }
    std::stringstream all(list);
    std::string item;
    while (std::getline(all, item, ';')) {
        if (item.rfind(name + "=", 0) == 0) {
            return item.substr(name.size() + 1);
        }
    }
    return {};
}

std::string caFile() {
    const char* ca = std::getenv("KONDRAL_TLS_CA");
    return ca != nullptr ? ca : "";
}

// The whole TLS records at the start of some bytes: their content types, and their length.
struct Records {
    std::string types;
    std::size_t length = 0;
};

Records wholeRecords(const std::string& bytes) {
    Records records;
    while (bytes.size() >= records.length + 5) {
        const auto byte = [&](std::size_t i) {
            return static_cast<std::size_t>(static_cast<unsigned char>(bytes[records.length + i]));
        };
        const std::size_t size = 5 + (byte(3) << 8 | byte(4));
        if (bytes.size() < records.length + size) {
            break;
        }
        records.types += bytes[records.length];
        records.length += size;
    }
    return records;
}

constexpr char kChangeCipherSpec = 0x14;
constexpr char kAlert = 0x15;
constexpr char kApplicationData = 0x17;

// One connection to a case's server, driven to the end of the handshake.
struct Connection {
    test::TestSocket socket;
    std::unique_ptr<Engine> engine;
    std::atomic<bool> stop{false};
    std::size_t cut = 0;  // feeds in pieces of this size (0: as received)

    bool flush() {
        std::string out;
        engine->takeOutgoing(out);
        return out.empty() || socket.sendAll(out);
    }
    void feed(const char* data, std::size_t size) {
        const std::size_t piece = cut == 0 ? size : cut;
        for (std::size_t at = 0; at < size; at += piece) {
            engine->feed(data + at, std::min(piece, size - at));
        }
    }
    // Feeds what the network brings once; false at its end or after 20 s of silence.
    bool pump() {
        if (!flush() || !socket.waitReadable(20000, stop)) {
            return false;
        }
        char buffer[16384];
        const long n = socket.recv(buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        feed(buffer, static_cast<std::size_t>(n));
        return flush();
    }
    // Receives into `raw`, without the engine, until its whole records satisfy `enough`; false
    // at the end of the connection or after 20 s of silence.
    bool receiveUntil(std::string& raw, const std::function<bool(const Records&)>& enough) {
        while (!enough(wholeRecords(raw))) {
            char buffer[4096];
            if (!socket.waitReadable(20000, stop)) {
                return false;
            }
            const long n = socket.recv(buffer, sizeof buffer);
            if (n <= 0) {
                return false;
            }
            raw.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    std::string readLine() {
        std::string line;
        char c = 0;
        while (true) {
            while (engine->read(&c, 1) == 1) {
                line += c;
                if (c == '\n') {
                    return line;
                }
            }
            if (engine->state() != State::Open || !pump()) {
                return line;
            }
        }
    }
};

// A connection whose engine has only made its ClientHello.
std::unique_ptr<Connection> connect(const std::string& caseName, ContextOptions options,
                                    const std::string& serverName = "localhost") {
    auto c = std::make_unique<Connection>();
    const std::string port = entry("KONDRAL_TLS_SERVERS", caseName);
    if (port.empty()) {
        return nullptr;
    }
    c->socket = test::TestSocket::connect("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)));
    EXPECT_TRUE(c->socket.valid());
    c->engine = Engine::client(Context::create(options), serverName);
    return c;
}

std::unique_ptr<Connection> open(const std::string& caseName, ContextOptions options,
                                 const std::string& serverName = "localhost", std::size_t cut = 0) {
    auto c = connect(caseName, std::move(options), serverName);
    c->cut = cut;
    while (c->engine->state() == State::Handshaking && c->pump()) {
    }
    c->flush();  // an alert the failure left
    return c;
}

#define REQUIRE_SERVERS()                                                           \
    if (std::getenv("KONDRAL_TLS_SERVERS") == nullptr) {                            \
        GTEST_SKIP() << "run through tests/servers/tls_servers.py for the servers"; \
    }

TEST(TlsEngine, VerifiedSessionCarriesDataBothWaysAndEndsWithCloseNotify) {
    REQUIRE_SERVERS();
    for (const char* name : {"good", "tls12", "askcert"}) {
        SCOPED_TRACE(name);
        auto c = open(name, {caFile(), ""});
        ASSERT_EQ(c->engine->state(), State::Open) << c->engine->detail();
        const PeerInfo peer = c->engine->peer();
        EXPECT_NE(peer.subject.find("localhost"), std::string::npos) << peer.subject;
        EXPECT_TRUE(std::regex_match(peer.fingerprint, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")))
            << peer.fingerprint;
        // The SHA-256 of the certificate itself, as other tools show it.
        EXPECT_EQ(peer.fingerprint, entry("KONDRAL_TLS_FINGERPRINTS", "good"));
        if (std::string(name) == "tls12") {
            EXPECT_EQ(peer.version, "TLSv1.2");
        } else {
            EXPECT_TRUE(peer.version == "TLSv1.2" || peer.version == "TLSv1.3") << peer.version;
        }
        // Larger than any record, so that it is split and put together again.
        const std::string big = std::string(300000, 'k') + "\n";
        for (const std::string& line : {std::string("hello\n"), big}) {
            c->engine->write(line.data(), line.size());
            EXPECT_EQ(c->readLine(), line);
        }
        c->engine->write("bye\n", 4);
        while (!c->engine->peerClosed() && c->pump()) {
        }
        EXPECT_TRUE(c->engine->peerClosed());
        EXPECT_EQ(c->engine->state(), State::Closed);
    }
}

TEST(TlsEngine, RecordsAreReadHoweverTheNetworkCutsThem) {
    REQUIRE_SERVERS();
    // TLS 1.2, whose record types are in the clear: the server's echoes and its close_notify
    // are collected whole and fed at once, byte by byte, or in pieces that cut their headers
    // (so is the handshake).
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE(cut);
        auto c = open("tls12", {caFile(), ""}, "localhost", cut);
        ASSERT_EQ(c->engine->state(), State::Open) << c->engine->detail();
        const std::string lines = "one\ntwo\nthree\n";
        const std::string sent = lines + "bye\n";
        c->engine->write(sent.data(), sent.size());
        ASSERT_TRUE(c->flush());
        std::string raw;
        ASSERT_TRUE(c->receiveUntil(
            raw, [](const Records& r) { return r.types.find(kAlert) != std::string::npos; }));
        const std::string types = wholeRecords(raw).types;
        ASSERT_GE(std::count(types.begin(), types.end(), kApplicationData), 2)
            << "several records in one piece";
        c->feed(raw.data(), raw.size());
        std::string got(c->engine->pending(), '\0');
        got.resize(c->engine->read(got.data(), got.size()));
        EXPECT_EQ(got, lines);
        EXPECT_TRUE(c->engine->peerClosed());
        EXPECT_EQ(c->engine->state(), State::Closed);
    }
}

TEST(TlsEngine, DataRightBehindTheHandshakeIsKept) {
    REQUIRE_SERVERS();
    // The server's last handshake records (from ChangeCipherSpec on) are held back until its
    // greeting has come too, and fed with it in one piece.
    auto c = connect("greet", {caFile(), ""});
    std::string raw;
    while (c->engine->state() == State::Handshaking) {
        ASSERT_TRUE(c->flush());
        ASSERT_TRUE(c->receiveUntil(raw, [](const Records& r) {
            const std::size_t last = r.types.find(kChangeCipherSpec);
            return !r.types.empty() && (last == std::string::npos ||
                                        r.types.find(kApplicationData, last) != std::string::npos);
        }));
        const std::size_t whole = wholeRecords(raw).length;
        c->engine->feed(raw.data(), whole);
        raw.erase(0, whole);
    }
    ASSERT_EQ(c->engine->state(), State::Open) << c->engine->detail();
    c->engine->feed(raw.data(), raw.size());
    EXPECT_EQ(c->readLine(), "welcome\n");
    c->engine->write("echo\n", 5);
    EXPECT_EQ(c->readLine(), "echo\n");
}

TEST(TlsEngine, CloseSendsCloseNotifyAndTheServersAnswerIsSeen) {
    REQUIRE_SERVERS();
    auto c = open("tls12", {caFile(), ""});
    ASSERT_EQ(c->engine->state(), State::Open) << c->engine->detail();
    c->engine->close();
    EXPECT_EQ(c->engine->state(), State::Closed);
    std::string out;
    c->engine->takeOutgoing(out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], kAlert);
    // Nothing can be written after it.
    c->engine->write("x\n", 2);
    std::string more;
    c->engine->takeOutgoing(more);
    EXPECT_TRUE(more.empty());
    // The server answers a genuine close_notify with its own (an undecryptable alert would
    // only end the connection).
    ASSERT_TRUE(c->socket.sendAll(out));
    while (!c->engine->peerClosed() && c->pump()) {
    }
    EXPECT_TRUE(c->engine->peerClosed());
    EXPECT_EQ(c->engine->state(), State::Closed);
}

TEST(TlsEngine, BytesThatAreNotTlsFailAtOnce) {
    // A server's replies in clear where its handshake was due: read as a record header, the
    // text names a length that never comes, and waiting for it would hang the connection.
    const std::string replies = "200 PBSZ=0\r\n200 PROT P\r\n";
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(cut);
        Connection c;
        c.cut = cut;
        c.engine = Engine::client(Context::create({}), "localhost");
        ASSERT_EQ(c.engine->state(), State::Handshaking) << c.engine->detail();
        c.feed(replies.data(), replies.size());
        EXPECT_EQ(c.engine->state(), State::Failed);
        EXPECT_EQ(c.engine->problem(), Problem::Protocol) << c.engine->detail();
    }
}

TEST(TlsEngine, EachRefusalHasItsReason) {
    REQUIRE_SERVERS();
    struct Case {
        const char* server;
        std::string ca;
        Problem problem;
    };
    for (const Case& k :
         {Case{"other", caFile(), Problem::NameMismatch},
          Case{"expired", caFile(), Problem::Expired},
          Case{"rogue", caFile(), Problem::UntrustedIssuer},
          Case{"rogueroot", caFile(), Problem::UntrustedIssuer},
          Case{"good", "", Problem::UntrustedIssuer}, Case{"tls10", caFile(), Problem::Protocol}}) {
        SCOPED_TRACE(k.server);
        auto c = open(k.server, {k.ca, ""});
        EXPECT_EQ(c->engine->state(), State::Failed);
        EXPECT_EQ(c->engine->problem(), k.problem) << c->engine->detail();
        // Nothing passes once it has failed.
        c->engine->write("x\n", 2);
        char b = 0;
        EXPECT_EQ(c->engine->read(&b, 1), 0u);
    }
}

TEST(TlsEngine, APinAcceptsThatCertificateOnlyAndKeepsTheOtherChecks) {
    REQUIRE_SERVERS();
    auto first = open("rogue", {caFile(), ""});
    ASSERT_EQ(first->engine->problem(), Problem::UntrustedIssuer);
    const std::string pin = first->engine->peer().fingerprint;
    ASSERT_FALSE(pin.empty());

    auto pinned = open("rogue", {caFile(), pin});
    ASSERT_EQ(pinned->engine->state(), State::Open) << pinned->engine->detail();
    pinned->engine->write("pinned\n", 7);
    EXPECT_EQ(pinned->readLine(), "pinned\n");

    // Another certificate, even one the CA vouches for, is refused under that pin.
    EXPECT_EQ(open("good", {caFile(), pin})->engine->problem(), Problem::PinMismatch);
    // The pinned certificate under another name is still refused for the name.
    EXPECT_EQ(open("rogue", {caFile(), pin}, "127.0.0.2")->engine->problem(),
              Problem::NameMismatch);
}

TEST(TlsEngine, AnAddressIsCheckedAgainstTheCertificatesAddresses) {
    REQUIRE_SERVERS();
#ifdef _WIN32
    GTEST_SKIP() << "Wine's SSL policy does not match addresses in a certificate";
#endif
    auto c = open("good", {caFile(), ""}, "127.0.0.1");
    EXPECT_EQ(c->engine->state(), State::Open) << c->engine->detail();
    EXPECT_EQ(open("other", {caFile(), ""}, "127.0.0.1")->engine->problem(),
              Problem::NameMismatch);
}

// A file beside the test CA's, removed at the end of the test.
struct ScratchFile {
    std::string path;
    ScratchFile(const std::string& name, const std::string& text)
        : path(caFile().substr(0, caFile().find_last_of("/\\") + 1) + name) {
        std::ofstream(path, std::ios::binary) << text;
    }
    ~ScratchFile() { std::remove(path.c_str()); }
};

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

#ifndef _WIN32
// The system's store as a folder read a certificate at a time (SSL_CERT_DIR); SSL_CERT_FILE
// set beside it is not loaded whole.
TEST(TlsEngine, TheSystemStoreFolderIsTrusted) {
    REQUIRE_SERVERS();
    const char* store = std::getenv("KONDRAL_TLS_STORE");
    ASSERT_NE(store, nullptr);
    const auto keep = [](const char* name) {
        const char* v = std::getenv(name);
        return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
    };
    const auto dir = keep("SSL_CERT_DIR"), file = keep("SSL_CERT_FILE");
    setenv("SSL_CERT_DIR", store, 1);
    setenv("SSL_CERT_FILE", "/nonexistent/bundle.pem", 1);
    auto c = open("good", {"", ""});
    EXPECT_EQ(c->engine->state(), State::Open) << c->engine->detail();
    EXPECT_EQ(open("rogue", {"", ""})->engine->problem(), Problem::UntrustedIssuer);
    for (const auto& [name, value] : {std::pair{"SSL_CERT_DIR", dir}, {"SSL_CERT_FILE", file}}) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
}
#endif

TEST(TlsEngine, AMissingCaFileFailsRatherThanTrustingLess) {
    REQUIRE_SERVERS();
    const ScratchFile empty("no-certificate.pem", "-----BEGIN CERTIFICATE-----\n");
    // The CA, then a block that does not decode: trusting the CA alone would be less.
    const ScratchFile broken("broken.pem", fileText(caFile()) +
                                               "-----BEGIN CERTIFICATE-----\nno base64 here!\n"
                                               "-----END CERTIFICATE-----\n");
    for (const std::string& path : {std::string("/nonexistent/ca.pem"), empty.path, broken.path}) {
        SCOPED_TRACE(path);
        auto c = open("good", {path, ""});
        EXPECT_EQ(c->engine->state(), State::Failed);
        EXPECT_EQ(c->engine->problem(), Problem::Unavailable);
    }
}

TEST(TlsEngine, EveryCertificateOfTheCaFileCounts) {
    REQUIRE_SERVERS();
    // The test CA after another certificate, with text around them as bundles have.
    const ScratchFile bundle("bundle.pem", "Another one\n" +
                                               fileText(entry("KONDRAL_TLS_CERTS", "other")) +
                                               "\nThe test CA\n" + fileText(caFile()));
    auto c = open("good", {bundle.path, ""});
    EXPECT_EQ(c->engine->state(), State::Open) << c->engine->detail();
}

}  // namespace
}  // namespace kondral::platform::tls
