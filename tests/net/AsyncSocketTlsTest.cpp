// The socket component with TLS under it, against the line-echo servers of tls_servers.py:
// the handlers see plaintext events as without TLS, a refused certificate ends in OnTlsDone
// with its reason, and the end of a session tells close_notify from a cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "net/AsyncSocket.h"
#include "net/SocketTestSupport.h"

namespace kondral::net::test {
namespace {

std::string serverPort(const std::string& name) {
    const char* list = std::getenv("KONDRAL_TLS_SERVERS");
    std::stringstream all(list != nullptr ? list : "");
    std::string item;
    while (std::getline(all, item, ';')) {
        if (item.rfind(name + "=", 0) == 0) {
            return item.substr(name.size() + 1);
        }
    }
    return {};
}

struct Session {
    TAsyncSocket socket;
    int tlsDone = -1;
    int closed = -1;
    std::string received;
    bool take = true;          // false: the handler reads nothing
    bool takeOnce = false;     // the handler reads on one offer only
    std::size_t chunk = 4096;  // the most it reads an offer
    int offers = 0;

    explicit Session(const std::string& server, TAsyncSocketOptions options = 0) {
        socket.OnSessionConnected = [this](TAsyncSocket& s, std::uint16_t error) {
            if (error == 0) {
                const char* ca = std::getenv("KONDRAL_TLS_CA");
                s.StartTls(platform::tls::Context::create({ca != nullptr ? ca : "", ""}),
                           "localhost");
            }
        };
        socket.OnTlsDone = [this](TAsyncSocket&, std::uint16_t error) { tlsDone = error; };
        socket.OnDataAvailable = [this](TAsyncSocket& s, std::uint16_t) {
            ++offers;
            if (!take) {
                return;
            }
            char buffer[4096];
            const int n = s.Receive(buffer, int(std::min(chunk, sizeof buffer)));
            if (n > 0) {
                received.append(buffer, std::size_t(n));
                take = !takeOnce;
            }
        };
        socket.OnSessionClosed = [this](TAsyncSocket&, std::uint16_t error) { closed = error; };
        socket.SetComponentOptions(options);
        socket.SetAddr("127.0.0.1");
        socket.SetPort(serverPort(server));
        socket.Connect();
    }
};

#define REQUIRE_SERVERS()                                                           \
    if (std::getenv("KONDRAL_TLS_SERVERS") == nullptr) {                            \
        GTEST_SKIP() << "run through tests/servers/tls_servers.py for the servers"; \
    }

TEST(AsyncSocketTls, PlaintextEventsBothWaysThenCloseNotifyEndsCleanly) {
    REQUIRE_SERVERS();
    Session s("good");
    // Sent before the handshake has ended: held, then sent encrypted.
    ASSERT_TRUE(pumpUntil([&] { return s.socket.State() == wsConnected; }));
    s.socket.SendStr("early\n");
    ASSERT_TRUE(pumpUntil([&] { return s.tlsDone >= 0; }));
    ASSERT_EQ(s.tlsDone, 0) << s.socket.TlsDetail();
    EXPECT_NE(s.socket.TlsPeer().subject.find("localhost"), std::string::npos);
    const std::string big(200000, 'x');
    s.socket.SendStr(big + "\n");
    ASSERT_TRUE(pumpUntil([&] { return s.received.size() >= 6 + big.size() + 1; }));
    EXPECT_EQ(s.received, "early\n" + big + "\n");
    EXPECT_EQ(s.socket.ReadCount(), s.received.size());  // plaintext, not records
    s.socket.SendStr("bye\n");
    ASSERT_TRUE(pumpUntil([&] { return s.closed >= 0; }));
    EXPECT_EQ(s.closed, 0);
}

// Plaintext that a handler leaves in the engine is offered again once something reads part of
// it (or the socket resumes), as the system does with bytes left in a socket; never again and
// again to a handler that takes nothing.
TEST(AsyncSocketTls, PlaintextLeftInTheEngineIsOfferedAgainOnlyAfterARead) {
    REQUIRE_SERVERS();
    for (const TAsyncSocketOptions options : {0u, unsigned(wsoNoReceiveLoop)}) {
        SCOPED_TRACE(options);
        Session s("good", options);
        ASSERT_TRUE(pumpUntil([&] { return s.tlsDone >= 0; }));
        ASSERT_EQ(s.tlsDone, 0) << s.socket.TlsDetail();
        // The handler takes part, then nothing: the rest waits in the engine.
        s.chunk = 3;
        s.takeOnce = true;
        s.socket.SendStr("abcdef\n");
        ASSERT_TRUE(pumpUntil([&] { return s.received == "abc"; }));
        EXPECT_FALSE(pumpUntil([&] { return s.offers > 20; }, std::chrono::milliseconds(500)))
            << "offered " << s.offers << " times to a handler that takes nothing";
        // Part of it read outside the handler: the rest is announced.
        char part[2];
        ASSERT_EQ(s.socket.Receive(part, sizeof part), 2);
        EXPECT_EQ(std::string(part, 2), "de");
        s.chunk = 4096;
        s.takeOnce = false;
        s.take = true;
        ASSERT_TRUE(pumpUntil([&] { return s.received == "abcf\n"; })) << s.received;

        // Plaintext left in the engine across a pause is announced at the resume.
        s.chunk = 2;
        s.takeOnce = true;
        s.socket.SendStr("ghi\n");
        ASSERT_TRUE(pumpUntil([&] { return s.received == "abcf\ngh"; })) << s.received;
        s.socket.Pause();
        s.chunk = 4096;
        s.takeOnce = false;
        s.take = true;
        s.socket.Resume();
        ASSERT_TRUE(pumpUntil([&] { return s.received == "abcf\nghi\n"; })) << s.received;
    }
}

// A server that said close_notify but keeps the connection open: what the handler sends after
// it is lost, and the session's end says so instead of passing for a clean end.
TEST(AsyncSocketTls, WhatIsSentAfterThePeersCloseNotifyEndsTheSessionInError) {
    REQUIRE_SERVERS();
    Session s("good");
    ASSERT_TRUE(pumpUntil([&] { return s.tlsDone >= 0; }));
    ASSERT_EQ(s.tlsDone, 0) << s.socket.TlsDetail();
    s.socket.SendStr("half\n");
    int end = -1;
    s.socket.OnDataAvailable = [&](TAsyncSocket& socket, std::uint16_t) {
        char buffer[64];
        end = socket.Receive(buffer, sizeof buffer);
    };
    ASSERT_TRUE(pumpUntil([&] { return end == 0; }));  // close_notify: the end of its data
    EXPECT_EQ(s.socket.SendStr("the rest of the file\n"), 21);
    s.socket.ShutDown(1);
    ASSERT_TRUE(pumpUntil([&] { return s.closed >= 0; }));
    EXPECT_EQ(s.closed, sock::kWsaEconnreset);
}

TEST(AsyncSocketTls, AnEndWithoutCloseNotifyIsACut) {
    REQUIRE_SERVERS();
    Session s("good");
    ASSERT_TRUE(pumpUntil([&] { return s.tlsDone >= 0; }));
    ASSERT_EQ(s.tlsDone, 0) << s.socket.TlsDetail();
    s.socket.SendStr("cut\n");
    ASSERT_TRUE(pumpUntil([&] { return s.closed >= 0; }));
    EXPECT_EQ(s.closed, sock::kWsaEconnreset);
}

TEST(AsyncSocketTls, ARefusedCertificateEndsTheHandshakeWithItsReason) {
    REQUIRE_SERVERS();
    Session s("expired");
    ASSERT_TRUE(pumpUntil([&] { return s.socket.State() == wsConnected; }));
    s.socket.SendStr("secret\n");  // held: never sent in clear, never sent at all
    ASSERT_TRUE(pumpUntil([&] { return s.tlsDone >= 0; }));
    EXPECT_EQ(s.tlsDone, kTlsFailed);
    EXPECT_EQ(s.socket.TlsProblem(), platform::tls::Problem::Expired);
    EXPECT_EQ(s.received, "");
    EXPECT_THROW(s.socket.SendStr("more\n"), ESocketException);
}

}  // namespace
}  // namespace kondral::net::test
