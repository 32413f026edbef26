// The TLS engine of this build against the line-echo servers of tls_servers.py: the handshake,
// each refusal with its reason, a pin, data larger than a record, and close_notify. The engine
// is driven over a plain blocking socket, so that only the engine is under test.
#include <gtest/gtest.h>

#include <cstdlib>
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

// One connection to a case's server, driven to the end of the handshake.
struct Connection {
    test::TestSocket socket;
    std::unique_ptr<Engine> engine;
    std::atomic<bool> stop{false};

    bool flush() {
        std::string out;
        engine->takeOutgoing(out);
        return out.empty() || socket.sendAll(out);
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
        engine->feed(buffer, static_cast<std::size_t>(n));
        return flush();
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

std::unique_ptr<Connection> open(const std::string& caseName, ContextOptions options,
                                 const std::string& serverName = "localhost") {
    auto c = std::make_unique<Connection>();
    const std::string port = entry("KONDRAL_TLS_SERVERS", caseName);
    if (port.empty()) {
        return nullptr;
    }
    c->socket = test::TestSocket::connect("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)));
    EXPECT_TRUE(c->socket.valid());
    c->engine = Engine::client(Context::create(options), serverName);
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
    for (const char* name : {"good", "tls12"}) {
        SCOPED_TRACE(name);
        auto c = open(name, {caFile(), ""});
        ASSERT_EQ(c->engine->state(), State::Open) << c->engine->detail();
        const PeerInfo peer = c->engine->peer();
        EXPECT_NE(peer.subject.find("localhost"), std::string::npos) << peer.subject;
        EXPECT_TRUE(std::regex_match(peer.fingerprint, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")))
            << peer.fingerprint;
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

TEST(TlsEngine, EachRefusalHasItsReason) {
    REQUIRE_SERVERS();
    struct Case {
        const char* server;
        std::string ca;
        Problem problem;
    };
    for (const Case& k : {Case{"other", caFile(), Problem::NameMismatch},
                          Case{"expired", caFile(), Problem::Expired},
                          Case{"rogue", caFile(), Problem::UntrustedIssuer},
                          Case{"good", "", Problem::UntrustedIssuer},
                          Case{"tls10", caFile(), Problem::Protocol}}) {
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

TEST(TlsEngine, AMissingCaFileFailsRatherThanTrustingLess) {
    REQUIRE_SERVERS();
    auto c = open("good", {"/nonexistent/ca.pem", ""});
    EXPECT_EQ(c->engine->state(), State::Failed);
    EXPECT_EQ(c->engine->problem(), Problem::Unavailable);
}

}  // namespace
}  // namespace kondral::platform::tls
