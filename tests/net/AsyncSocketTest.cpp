// The socket component against loopback peers; the same tests run on both backends.
#include "net/AsyncSocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "net/AsyncSocketNames.h"
#include "net/SocketTestSupport.h"

using namespace kondral;
using namespace kondral::net;
using namespace kondral::net::test;

namespace {

std::string pattern(std::size_t size, unsigned seed = 1) {
    std::string data(size, '\0');
    unsigned x = seed;
    for (auto& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return data;
}

// Records every event of a socket, in order.
struct Recorder {
    std::vector<std::string> events;
    std::string received;

    void attach(TAsyncSocket& s) {
        const auto note = [this](const char* name) {
            return [this, name](TAsyncSocket&, std::uint16_t err) {
                events.push_back(std::string(name) + ":" + std::to_string(err));
            };
        };
        s.OnDnsLookupDone = note("dns");
        s.OnSessionConnected = note("connected");
        s.OnSessionAvailable = note("available");
        s.OnDataSent = note("sent");
        s.OnSessionClosed = note("closed");
        s.OnDataAvailable = [this](TAsyncSocket& socket, std::uint16_t) {
            char buffer[8192];
            const int n = socket.Receive(buffer, sizeof buffer);
            if (n > 0) {
                received.append(buffer, static_cast<std::size_t>(n));
            }
        };
    }
    int count(const std::string& event) const {
        int n = 0;
        for (const auto& e : events) {
            n += e == event;
        }
        return n;
    }
    bool has(const std::string& event) const { return count(event) > 0; }
};

std::string exceptionText(const std::function<void()>& f) {
    try {
        f();
    } catch (const ESocketException& e) {
        return e.what();
    }
    return "(nothing raised)";
}

// Connects `client` to 127.0.0.1:`port` and pumps until the outcome.
void connectTo(TAsyncSocket& client, Recorder& r, const std::string& port) {
    client.SetAddr("127.0.0.1");
    client.SetPort(port);
    client.Connect();
    ASSERT_TRUE(pumpUntil([&] { return r.has("connected:0") || r.has("closed:10061"); }));
}

}  // namespace

TEST(SendBufferTest, ChunkWritesPeeksAndStartsOverOnceRead) {
    TBuffer chunk(4);
    EXPECT_EQ(TBuffer(0).Size(), 1514);
    EXPECT_EQ(chunk.Write("abcdef", 6), 4);  // never wraps: what fits
    EXPECT_EQ(chunk.Write("x", 1), 0);
    const char* data = nullptr;
    chunk.Remove(1);
    ASSERT_EQ(chunk.Peek(&data), 3);
    EXPECT_EQ(std::string(data, 3), "bcd");
    EXPECT_EQ(chunk.Write("x", 1), 0);  // the read part is not reused before all is read
    chunk.Remove(10);
    EXPECT_EQ(chunk.Count(), 0);
    EXPECT_EQ(chunk.Write("xyz", 3), 3);  // starts over
    ASSERT_EQ(chunk.Peek(&data), 3);
    EXPECT_EQ(std::string(data, 3), "xyz");
}

TEST(SocketErrorTextTest, TableTextsAndForms) {
    const struct {
        int code;
        const char* text;
    } cases[] = {{0, "No Error"},
                 {10035, "Operation would block"},
                 {10047, "Address family not supported by protocol family"},
                 {10054, "Connection reset by peer"},
                 {10061, "Connection refused"},
                 {10093, "WinSock not initialized"},
                 {11001, "Host not found"},
                 {11004, "No Data"},
                 {10072, "Not a WinSock error"},
                 {-1, "Not a WinSock error"}};
    for (const auto& c : cases) {
        EXPECT_EQ(WSocketErrorDesc(c.code), c.text) << c.code;
    }
    EXPECT_EQ(WSocketErrorText(10061), "Connection refused (#10061)");
}

TEST(SocketNamesTest, DottedAddressesPortsAndProtocols) {
    for (const char* yes : {"192.168.1.2", " 10.0.0.1 ", "0.0.0.0", "255.255.255.255"}) {
        EXPECT_TRUE(detail::isDottedAddress(yes)) << yes;
    }
    for (const char* no : {".1.2.3.4", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4x", "a.b.c.d",
                           "1..2.3", "0001.2.3.4", ""}) {
        EXPECT_FALSE(detail::isDottedAddress(no)) << no;
    }
    sock::LibraryUser user;
    EXPECT_EQ(sock::netToHost16(detail::resolvePort("21", "tcp")), 21);
    EXPECT_EQ(sock::netToHost16(detail::resolvePort("ftp", "tcp")), 21);  // service database
    EXPECT_EQ(sock::netToHost16(detail::resolvePort("65535", "tcp")), 65535);
    const struct {
        const char* port;
        const char* proto;
        const char* error;
    } bad[] = {
        {"65536", "tcp", "Winsock Resolve Port: Invalid Port."},
        {"", "tcp", "Winsock Resolve Port: Invalid Port."},
        {"21", "", "Winsock Resolve Port: Invalid Proto."},
        {"nosuchservice", "tcp", "Winsock Resolve Port: Cannot convert port 'nosuchservice' - "}};
    for (const auto& b : bad) {
        const std::string text = exceptionText([&] { detail::resolvePort(b.port, b.proto); });
        EXPECT_EQ(text.rfind(b.error, 0), 0u) << b.port << " -> " << text;
    }
    EXPECT_EQ(detail::resolveProto(" TCP "), 6);
    EXPECT_EQ(detail::resolveProto("udp"), 17);
    EXPECT_EQ(detail::resolveProto("17"), 17);
    EXPECT_EQ(exceptionText([] { detail::resolveProto(""); }),
              "Winsock Resolve Proto: Invalid Protocol.");
    const auto loopbackAddresses = detail::resolveHost("127.0.0.1");
    ASSERT_EQ(loopbackAddresses.size(), 1u);
    EXPECT_EQ(loopbackAddresses[0].ipv4(), sock::inetAddr("127.0.0.1"));
    EXPECT_EQ(exceptionText([] { detail::resolveHost("1.2.3.999"); }),
              "Winsock Resolve Host: '1.2.3.999' Invalid IP address.");
    EXPECT_EQ(exceptionText([] { detail::resolveHost(""); }),
              "Winsock Resolve Host: '' Invalid Hostname.");
}

TEST(SocketNamesTest, Ipv6AddressesReadAndWrittenInTheirShortestForm) {
    const struct {
        const char* text;
        const char* shortest;
    } cases[] = {{"::1", "::1"},
                 {" ::1 ", "::1"},
                 {"::", "::"},
                 {"0:0:0:0:0:0:0:1", "::1"},
                 {"FE80::0001%3", "fe80::1%3"},
                 {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first longest run
                 {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero stays
                 {"1::", "1::"},
                 {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
                 {"::ffff:7f00:1", "::ffff:127.0.0.1"},
                 {"127.0.0.1", "127.0.0.1"}};
    for (const auto& c : cases) {
        sock::SockAddr a;
        ASSERT_TRUE(detail::parseAddress(c.text, &a)) << c.text;
        EXPECT_EQ(detail::addressText(a), c.shortest) << c.text;
    }
    for (const char* no : {"", ":", ":::", "1:2", ":1::", "1::2::3", "1:2:3:4:5:6:7:8:9",
                           "1:2:3:4:5:6:7:8::", "12345::", "g::1", "::1%", "::1%eth0",
                           "1:", "::1.2.3", "1.2.3.4::", "[::1]", "localhost"}) {
        sock::SockAddr a;
        EXPECT_FALSE(detail::parseAddress(no, &a)) << no;
    }
    const auto literal = detail::resolveHost("::1");
    ASSERT_EQ(literal.size(), 1u);
    EXPECT_EQ(literal[0].family, sock::kAfInet6);
}

TEST(SocketResolverTest, NamesResolveToBothFamilies) {
    sock::LibraryUser user;
    // A literal passed to the system's resolver comes back as itself, on both backends and
    // through both calls.
    std::vector<sock::SockAddr> found;
    ASSERT_EQ(sock::getHostByName("::1", &found), 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(detail::addressText(found[0]), "::1");
    std::atomic<int> answered{-1};
    platform::MessageWindow receiver(
        [&](unsigned, std::uintptr_t, std::intptr_t lParam) -> std::intptr_t {
            answered = sock::selectError(lParam);
            return 0;
        });
    const auto request =
        sock::asyncGetHostByName(receiver.nativeHandle(), platform::kUserMessage + 9, "::1");
    ASSERT_NE(request, 0u);
    ASSERT_TRUE(pumpUntil([&] { return answered >= 0; }));
    EXPECT_EQ(answered, 0);
    const auto taken = sock::takeHostResult(request);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].family, sock::kAfInet6);
    // A name with addresses of both families gives both, each once. Where the system's name
    // for this machine's loopback has only one, there is nothing to see.
    found.clear();
    ASSERT_EQ(sock::getHostByName("localhost", &found), 0);
    bool v4 = false, v6 = false;
    for (const auto& a : found) {
        v4 = v4 || a.family == sock::kAfInet;
        v6 = v6 || a.family == sock::kAfInet6;
    }
    if (!(v4 && v6)) {
        GTEST_SKIP() << "\"localhost\" has no addresses of both families here";
    }
    TAsyncSocket s;
    Recorder r;
    r.attach(s);
    s.DnsLookup("localhost");
    ASSERT_TRUE(pumpUntil([&] { return !r.events.empty(); }));
    EXPECT_EQ(r.events, std::vector<std::string>{"dns:0"});
    const auto& list = s.DnsResultList();
    EXPECT_NE(std::find(list.begin(), list.end(), "::1"), list.end());
    EXPECT_NE(std::find(list.begin(), list.end(), "127.0.0.1"), list.end());
}

TEST(AsyncSocketDnsTest, DottedAddressIsDoneBeforeLookupReturns) {
    TAsyncSocket s;
    Recorder r;
    r.attach(s);
    s.DnsLookup(" 192.168.1.2 ");
    EXPECT_EQ(r.events, std::vector<std::string>{"dns:0"});
    EXPECT_EQ(s.DnsResult(), "192.168.1.2");
    EXPECT_EQ(s.DnsResultList(), std::vector<std::string>{"192.168.1.2"});
    s.DnsLookup("0::1");  // an IPv6 address too
    EXPECT_EQ(r.events, (std::vector<std::string>{"dns:0", "dns:0"}));
    EXPECT_EQ(s.DnsResultList(), std::vector<std::string>{"::1"});
}

TEST(AsyncSocketDnsTest, NamesAreResolvedLaterFromTheLoop) {
    const struct {
        const char* name;
        const char* event;
    } cases[] = {{"localhost", "dns:0"}, {"nosuchhost.invalid", "dns:11001"}};
    for (const auto& c : cases) {
        TAsyncSocket s;
        Recorder r;
        r.attach(s);
        s.DnsLookup(c.name);
        EXPECT_TRUE(r.events.empty()) << c.name;  // never before returning
        ASSERT_TRUE(pumpUntil([&] { return !r.events.empty(); })) << c.name;
        EXPECT_EQ(r.events, std::vector<std::string>{c.event});
        if (std::string(c.event) == "dns:0") {
            EXPECT_EQ(s.DnsResult(), "127.0.0.1");
        } else {
            EXPECT_EQ(s.DnsResult(), "");
        }
    }
}

TEST(AsyncSocketDnsTest, CancelTellsInterruptedAndNothingLater) {
    TAsyncSocket s;
    Recorder r;
    r.attach(s);
    s.DnsLookup("localhost");
    s.CancelDnsLookup();
    EXPECT_EQ(r.events, std::vector<std::string>{"dns:10004"});
    // A second look-up's answer comes alone: the cancelled one's is dropped.
    s.DnsLookup("localhost");
    ASSERT_TRUE(pumpUntil([&] { return r.events.size() == 2; }));
    EXPECT_EQ(r.events[1], "dns:0");
    EXPECT_EQ(r.events.size(), 2u);
    EXPECT_EQ(exceptionText([&] { s.DnsLookup(""); }), "DNS lookup: invalid host name.");
}

TEST(AsyncSocketTest, RefusalsBeforeConnecting) {
    TAsyncSocket s;
    EXPECT_EQ(exceptionText([&] { s.Connect(); }), "Connect: No Port Specified");
    s.SetPort("21");
    EXPECT_EQ(exceptionText([&] { s.Connect(); }), "Connect: No IP Address Specified");
    s.SetAddr("127.0.0.1");
    s.SetPort("70000");
    EXPECT_EQ(exceptionText([&] { s.Connect(); }), "connect: Winsock Resolve Port: Invalid Port.");
    EXPECT_EQ(s.State(), wsClosed);
    EXPECT_EQ(exceptionText([&] { s.Listen(); }), "Listen: Winsock Resolve Port: Invalid Port.");
    // Send while closed: -1 and the error path with the call's name, or OnError instead.
    EXPECT_EQ(exceptionText([&] { s.Send("x", 1); }), "Socket is not connected (#10057 in Send)");
    int errors = 0;
    s.OnError = [&](TAsyncSocket&) { ++errors; };
    EXPECT_EQ(s.Send("x", 1), -1);
    EXPECT_EQ(s.LastError(), 10057);
    EXPECT_EQ(errors, 1);
}

TEST(AsyncSocketTest, RefusedConnectionTellsConnectedWithErrorThenOneClose) {
    const std::string port = unusedPort();
    TAsyncSocket s;
    Recorder r;
    r.attach(s);
    s.SetAddr("127.0.0.1");
    s.SetPort(port);
    s.Connect();
    ASSERT_TRUE(pumpUntil([&] { return r.has("closed:10061"); }));
    EXPECT_EQ(r.events, (std::vector<std::string>{"connected:10061", "closed:10061"}));
    EXPECT_EQ(s.State(), wsClosed);
    EXPECT_EQ(s.HSocket(), INVALID_SOCKET);
}

// Each address in turn: one that refuses (or that the system cannot reach: ::1 without IPv6)
// gives way to the next, unheard; only the outcome of the whole is told.
TEST(AsyncSocketTest, ConnectTriesEachAddressUntilOneAnswers) {
    const bool v6 = ipv6LoopbackWorks();
    const struct {
        std::vector<std::string> addresses;
        bool listenOnV6;
        bool needsV6;
    } cases[] = {{{"::1", "127.0.0.1"}, false, false},
                 {{"127.0.0.1", "::1"}, true, true},
                 {{"127.0.0.1", "127.0.0.1", "::1"}, true, true}};
    for (const auto& c : cases) {
        if (c.needsV6 && !v6) {
            continue;
        }
        TAsyncSocket server;
        server.SetAddr(c.listenOnV6 ? "::1" : "127.0.0.1");
        server.SetPort("0");
        server.Listen();
        TAsyncSocket s;
        Recorder r;
        r.attach(s);
        s.SetAddrList(c.addresses);
        s.SetPort(server.GetXPort());
        s.Connect();
        ASSERT_TRUE(pumpUntil([&] { return !r.events.empty(); }));
        // The failed attempts are not heard: the first event is the success.
        EXPECT_EQ(r.events.front(), "connected:0") << c.addresses.size();
        EXPECT_EQ(r.events.size(), static_cast<std::size_t>(1 + r.count("sent:0")));
        EXPECT_EQ(s.GetPeerAddr(), c.listenOnV6 ? "::1" : "127.0.0.1");
        EXPECT_EQ(s.State(), wsConnected);
    }
    if (!v6) {
        GTEST_SKIP() << "no IPv6 loopback: only the IPv4 listener was tried";
    }
}

// An address that never answers gives way to the next once its own limit has passed, long
// before the client's time-out would end the whole connect.
TEST(AsyncSocketTest, ASilentAddressGivesWayToTheNextAfterItsLimit) {
    PlainListener silent(0);
    PlainSocket queued(sock::socket(sock::kAfInet, sock::kSockStream, sock::kIpProtoTcp));
    ASSERT_EQ(sock::connect(queued.get(),
                            sock::SockAddr::ipv4(loopback(), sock::hostToNet16(silent.port()))),
              0);
    TAsyncSocket server;  // the same port on another loopback address
    server.SetAddr("127.0.0.2");
    server.SetPort(silent.portText());
    server.Listen();
    TAsyncSocket s;
    Recorder r;
    r.attach(s);
    s.AttemptLimitMs = 200;
    s.SetAddrList({"127.0.0.1", "127.0.0.2"});
    s.SetPort(silent.portText());
    s.Connect();
    ASSERT_TRUE(pumpUntil([&] { return !r.events.empty(); }));
    EXPECT_EQ(r.events.front(), "connected:0");
    EXPECT_EQ(s.GetPeerAddr(), "127.0.0.2");
}

TEST(AsyncSocketTest, ConnectWhereEveryAddressRefusesTellsTheLastFailureOnce) {
    const std::string port = unusedPort();
    TAsyncSocket s;
    Recorder r;
    r.attach(s);
    s.SetAddrList({"127.0.0.1", "::1", "127.0.0.1"});
    s.SetPort(port);
    s.Connect();
    ASSERT_TRUE(pumpUntil([&] { return r.has("closed:10061"); }));
    EXPECT_EQ(r.events, (std::vector<std::string>{"connected:10061", "closed:10061"}));
    EXPECT_EQ(s.State(), wsClosed);
    // Closed, the list is forgotten with Addr: one address is one attempt again.
    s.SetAddr("127.0.0.1");
    s.SetPort(port);
    s.Connect();
    ASSERT_TRUE(pumpUntil([&] { return r.events.size() == 4; }));
    EXPECT_EQ(r.events[2], "connected:10061");
}

TEST(AsyncSocketTest, PropertiesWhileConnectedAndAfterClose) {
    PlainListener listener;
    TAsyncSocket s;
    Recorder r;
    r.attach(s);
    s.SetLocalAddr("");
    EXPECT_EQ(s.LocalAddr(), "0.0.0.0");
    connectTo(s, r, listener.portText());
    ASSERT_EQ(s.State(), wsConnected);
    s.SetAddr("127.0.0.1");  // the same text: accepted
    s.SetPort(listener.portText());
    EXPECT_EQ(exceptionText([&] { s.SetAddr("127.0.0.2"); }), "Cannot change Addr if not closed");
    EXPECT_EQ(exceptionText([&] { s.SetPort("1"); }), "Cannot change Port if not closed");
    EXPECT_EQ(exceptionText([&] { s.SetLocalPort("1"); }), "Cannot change LocalPort if not closed");
    EXPECT_EQ(exceptionText([&] { s.Connect(); }), "Connect: Socket already in use");
    s.Close();
    EXPECT_EQ(r.count("closed:0"), 1);
    EXPECT_EQ(s.State(), wsClosed);
    EXPECT_EQ(s.Addr(), "127.0.0.1");
    EXPECT_EQ(s.Port(), listener.portText());
    EXPECT_EQ(s.LocalAddr(), "0.0.0.0");
    EXPECT_EQ(s.Proto(), "tcp");
    EXPECT_EQ(exceptionText([&] { s.Connect(); }), "Connect: No Port Specified");
    // Setting the same texts again is enough to reuse the component.
    s.SetPort(listener.portText());
    s.SetAddr("127.0.0.1");
    r.events.clear();
    s.Connect();
    ASSERT_TRUE(pumpUntil([&] { return r.has("connected:0"); }));
    // Nothing of the first connection reaches the second one.
    platform::processMessages();
    for (const auto& e : r.events) {
        EXPECT_EQ(e.rfind("closed:", 0), std::string::npos) << e;
    }
}

TEST(AsyncSocketTest, LargeSendQueuesChunksAndTellsDataSentOnceFromTheLoop) {
    PlainListener listener;
    const std::string data = pattern(100 * 1024);
    std::string got;
    PeerThread peer([&] {
        PlainSocket c = listener.accept();
        got = c.readAll();
    });
    TAsyncSocket s;
    Recorder r;
    r.attach(s);
    connectTo(s, r, listener.portText());
    // The write notification that follows a connect tells "all sent" once on its own.
    ASSERT_TRUE(pumpUntil([&] { return r.has("sent:0"); }));
    r.events.clear();
    bool inSend = false;
    int sentInsideSend = 0;
    s.OnDataSent = [&](TAsyncSocket&, std::uint16_t err) {
        sentInsideSend += inSend;
        r.events.push_back("sent:" + std::to_string(err));
    };
    inSend = true;
    EXPECT_EQ(s.Send(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    inSend = false;
    ASSERT_TRUE(pumpUntil([&] { return r.has("sent:0"); }));
    EXPECT_EQ(sentInsideSend, 0);
    EXPECT_EQ(s.BufferedByteCount(), 0);
    s.ShutDown(1);
    peer.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    pumpUntil([&] { return r.has("closed:0"); });
    EXPECT_EQ(r.count("sent:0"), 1);
}

// An echo peer returns everything; 10 MB go out and come back byte-identical.
TEST(AsyncSocketStreamTest, TenMegabytesEchoedByteIdentical) {
    PlainListener listener;
    PeerThread peer([&] {
        PlainSocket c = listener.accept();
        char buffer[65536];
        while (true) {
            const int n = sock::recv(c.get(), buffer, sizeof buffer, 0);
            if (n <= 0 || !c.sendAll(buffer, static_cast<std::size_t>(n))) {
                break;
            }
        }
    });
    const std::string data = pattern(10 * 1024 * 1024, 7);
    TAsyncSocket s;
    Recorder r;
    r.attach(s);
    connectTo(s, r, listener.portText());
    // Sent in 64 KB pieces, each after the previous one has gone out, as the clients do.
    std::size_t offset = 0;
    const auto sendNext = [&](TAsyncSocket& socket, std::uint16_t) {
        if (offset < data.size()) {
            const std::size_t n = std::min<std::size_t>(65536, data.size() - offset);
            socket.Send(data.data() + offset, static_cast<int>(n));
            offset += n;
        }
    };
    s.OnDataSent = sendNext;
    sendNext(s, 0);
    ASSERT_TRUE(pumpUntil([&] { return r.received.size() >= data.size(); }, 120s));
    EXPECT_EQ(r.received.size(), data.size());
    EXPECT_TRUE(r.received == data);
    EXPECT_EQ(s.ReadCount(), data.size());
    s.Close();
}

TEST(AsyncSocketStreamTest, PeerClosesFirstAfterSendingEverything) {
    PlainListener listener;
    const std::string data = pattern(3 * 1024 * 1024, 3);
    PeerThread peer([&] {
        PlainSocket c = listener.accept();
        c.sendAll(data.data(), data.size());
        sock::shutdown(c.get(), sock::kSdSend);
        c.readAll();  // until the component closes too
    });
    TAsyncSocket s;
    Recorder r;
    r.attach(s);
    connectTo(s, r, listener.portText());
    ASSERT_TRUE(pumpUntil([&] { return r.has("closed:0"); }, 60s));
    EXPECT_TRUE(r.received == data);  // every byte offered before the close
    EXPECT_EQ(r.count("closed:0"), 1);
    EXPECT_EQ(r.events.back(), "closed:0");
    EXPECT_EQ(s.State(), wsClosed);
}

TEST(AsyncSocketStreamTest, LocalCloseEndsThePeersStreamAndIsToldOnce) {
    PlainListener listener;
    std::string got = "unset";
    PeerThread peer([&] {
        PlainSocket c = listener.accept();
        got = c.readAll();
    });
    TAsyncSocket s;
    Recorder r;
    r.attach(s);
    s.SetLingerOnOff(wsLingerOff);  // an orderly end rather than the default reset
    connectTo(s, r, listener.portText());
    s.SendStr("hello");
    ASSERT_TRUE(pumpUntil([&] { return r.has("sent:0"); }));
    s.Close();
    EXPECT_EQ(r.count("closed:0"), 1);
    peer.join();
    EXPECT_EQ(got, "hello");
    platform::processMessages();
    EXPECT_EQ(r.count("closed:0"), 1);
    EXPECT_EQ(s.LingerOnOff(), wsLingerOn);  // defaults restored by the close
}

// A peer that writes faster than the handler reads: one read notification offers a bounded
// number of reads, so the owner's other messages still get their turn during the flood.
TEST(AsyncSocketStreamTest, FloodingPeerDoesNotStarveTheOwnersMessages) {
    PlainListener listener;
    std::atomic<bool> stop{false};
    PeerThread peer([&] {
        PlainSocket c = listener.accept();
        const std::string block = pattern(65536);
        while (!stop && c.sendAll(block.data(), block.size())) {
        }
    });
    TAsyncSocket s;
    Recorder r;
    r.attach(s);
    int reads = 0;
    int readsBeforeTurn = -1;
    s.OnDataAvailable = [&](TAsyncSocket& socket, std::uint16_t) {
        char buffer[16];  // far slower than the peer writes
        socket.Receive(buffer, sizeof buffer);
        if (++reads == 100000) {
            socket.Abort();  // starved: end the flood rather than hang
        }
    };
    connectTo(s, r, listener.portText());
    // Once data is flowing, another message is posted behind the read notifications.
    ASSERT_TRUE(pumpUntil([&] { return reads > 0; }));
    platform::MessageWindow other([&](unsigned, std::uintptr_t, std::intptr_t) -> std::intptr_t {
        readsBeforeTurn = reads;
        return 0;
    });
    other.post(platform::kUserMessage);
    ASSERT_TRUE(pumpUntil([&] { return readsBeforeTurn >= 0; }));
    EXPECT_LT(readsBeforeTurn, 100000);
    EXPECT_EQ(s.State(), wsConnected);
    stop = true;
    s.Abort();
}

TEST(AsyncSocketStreamTest, ResetByPeerDuringSendIsOneCloseWithTheError) {
    PlainListener listener;
    PeerThread peer([&] {
        PlainSocket c = listener.accept();
        char buffer[1024];
        sock::recv(c.get(), buffer, sizeof buffer, 0);
        sock::setLinger(c.get(), true, 0);  // close resets
    });
    TAsyncSocket s;
    Recorder r;
    r.attach(s);
    s.OnDataAvailable = nullptr;
    connectTo(s, r, listener.portText());
    const std::string block = pattern(65536);
    s.OnDataSent = [&](TAsyncSocket& socket, std::uint16_t) {
        if (socket.State() == wsConnected) {
            socket.Send(block.data(), static_cast<int>(block.size()));
        }
    };
    s.Send(block.data(), static_cast<int>(block.size()));
    ASSERT_TRUE(pumpUntil([&] { return s.State() == wsClosed; }, 60s));
    int closes = 0;
    for (const auto& e : r.events) {
        closes += e.rfind("closed:", 0) == 0;
    }
    EXPECT_EQ(closes, 1);
#ifdef _WIN32
    // Wine often reports the close of a reset connection without its error (most runs when the
    // test repeats in one process): the error is the system's to give, the single close is ours.
    EXPECT_TRUE(r.has("closed:10054") || r.has("closed:10053") || r.has("closed:0"))
        << r.events.back();
#else
    EXPECT_TRUE(r.has("closed:10054") || r.has("closed:10053")) << r.events.back();
#endif
}

TEST(AsyncSocketServerTest, ListenAcceptDupAndTalk) {
    TAsyncSocket server;
    TAsyncSocket accepted;
    Recorder rs;
    Recorder ra;
    rs.attach(server);
    ra.attach(accepted);
    server.SetAddr("127.0.0.1");
    server.SetPort("0");
    server.Listen();
    ASSERT_EQ(server.State(), wsListening);
    const std::string port = server.GetXPort();
    server.OnSessionAvailable = [&](TAsyncSocket& listening, std::uint16_t err) {
        rs.events.push_back("available:" + std::to_string(err));
        accepted.Dup(listening.Accept());
    };
    TAsyncSocket client;
    Recorder rc;
    rc.attach(client);
    connectTo(client, rc, port);
    ASSERT_TRUE(pumpUntil([&] { return accepted.State() == wsConnected; }));
    EXPECT_EQ(accepted.GetPeerPort(), client.GetXPort());
    client.SendStr("ping");
    ASSERT_TRUE(pumpUntil([&] { return ra.received == "ping"; }));
    accepted.SendStr("pong");
    ASSERT_TRUE(pumpUntil([&] { return rc.received == "pong"; }));
    EXPECT_EQ(exceptionText([&] { client.Accept(); }),
              "Invalid argument (#10022 in not a listening socket)");
    client.Close();  // the default linger: a reset may follow the end of the stream
    ASSERT_TRUE(pumpUntil([&] { return ra.has("closed:0") || ra.has("closed:10054"); }))
        << ::testing::PrintToString(ra.events) << accepted.State();
    EXPECT_EQ(accepted.State(), wsClosed);
    EXPECT_EQ(server.State(), wsListening);
    // A second listener on the same port fails in the bind and is left closed.
    TAsyncSocket second;
    second.SetAddr("127.0.0.1");
    second.SetPort(port);
    EXPECT_EQ(exceptionText([&] { second.Listen(); }), "Address already in use (#10048 in Bind)");
    EXPECT_EQ(second.State(), wsClosed);
}

TEST(AsyncSocketLifetimeTest, HandlerMayDestroyTheSocket) {
    PlainListener listener;
    PeerThread peer([&] {
        PlainSocket c = listener.accept();
        c.sendAll("data", 4);
        c.readAll();
    });
    auto s = std::make_unique<TAsyncSocket>();
    int after = 0;
    bool destroyed = false;
    s->OnSessionClosed = [&](TAsyncSocket&, std::uint16_t) { ++after; };
    s->OnDataAvailable = [&](TAsyncSocket&, std::uint16_t) {
        s.reset();  // the socket goes away inside its own event
        destroyed = true;
    };
    s->SetAddr("127.0.0.1");
    s->SetPort(listener.portText());
    s->Connect();
    ASSERT_TRUE(pumpUntil([&] { return destroyed; }));
    platform::processMessages();
    EXPECT_EQ(after, 0);  // a destroyed socket tells nothing
}

TEST(AsyncSocketLifetimeTest, CloseDelayedAndCloseInsideEvents) {
    PlainListener listener;
    PeerThread peer([&] {
        PlainSocket c = listener.accept();
        c.sendAll("data", 4);
        c.readAll();
    });
    TAsyncSocket s;
    Recorder r;
    r.attach(s);
    s.OnDataAvailable = [&](TAsyncSocket& socket, std::uint16_t) {
        char buffer[16];
        socket.Receive(buffer, sizeof buffer);
        socket.CloseDelayed();
        EXPECT_EQ(socket.State(), wsConnected);  // not yet
    };
    connectTo(s, r, listener.portText());
    ASSERT_TRUE(pumpUntil([&] { return s.State() == wsClosed; }));
    EXPECT_EQ(r.count("closed:0"), 1);
    platform::processMessages();
    EXPECT_EQ(r.count("closed:0"), 1);
}

TEST(AsyncSocketLifetimeTest, HandlerExceptionGoesToBgExceptionAndAborts) {
    PlainListener listener;
    PeerThread peer([&] {
        PlainSocket c = listener.accept();
        c.sendAll("data", 4);
        c.readAll();
    });
    TAsyncSocket s;
    Recorder r;
    r.attach(s);
    std::string caught;
    s.OnBgException = [&](TAsyncSocket&, const std::exception& e, bool& canClose) {
        caught = e.what();
        EXPECT_TRUE(canClose);
    };
    s.OnDataAvailable = [](TAsyncSocket&, std::uint16_t) {
        throw ESocketException("handler failed");
    };
    connectTo(s, r, listener.portText());
    ASSERT_TRUE(pumpUntil([&] { return s.State() == wsClosed; }));
    EXPECT_EQ(caught, "handler failed");
}

// Open connections with unread data, a half-closed one and a listener: while nothing new
// happens the notifying thread sleeps (a level-triggered readiness it cannot post would wake it
// again and again).
TEST(AsyncSocketLifetimeTest, NothingWakesWhileNothingHappens) {
    TAsyncSocket server;
    Recorder rs;
    rs.attach(server);
    server.SetAddr("127.0.0.1");
    server.SetPort("0");
    server.Listen();
    PlainListener listener;
    std::vector<PlainSocket> peers;
    std::vector<std::unique_ptr<TAsyncSocket>> sockets;
    std::vector<std::unique_ptr<Recorder>> recorders;
    for (int i = 0; i < 3; ++i) {
        sockets.push_back(std::make_unique<TAsyncSocket>());
        recorders.push_back(std::make_unique<Recorder>());
        recorders.back()->attach(*sockets.back());
        if (i < 2) {
            sockets.back()->OnDataAvailable = [](TAsyncSocket&, std::uint16_t) {};  // reads nothing
        }
        connectTo(*sockets.back(), *recorders.back(), listener.portText());
        peers.push_back(listener.accept());
        peers.back().sendAll("unread", 6);
    }
    // One peer has finished; that socket reads, closes and is gone. (Winsock tells the close
    // only once the data before it has been read.)
    sock::shutdown(peers.back().get(), sock::kSdSend);
    ASSERT_TRUE(pumpUntil([&] { return recorders.back()->has("closed:0"); }));
    // Every event of the setup has been told; from here on nothing should stir.
    platform::processMessages();
    const auto before = sock::notifierWakeups();
    const auto end = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < end) {
        platform::waitMessage(50);
        platform::processMessages();
    }
    EXPECT_LE(sock::notifierWakeups() - before, 5u);
    EXPECT_EQ(sockets[0]->State(), wsConnected);
}

TEST(AsyncSocketLifetimeTest, PauseHoldsEventsUntilResume) {
    PlainListener listener;
    const platform::ThreadId owner = platform::currentThreadId();
    PeerThread peer([&] {
        PlainSocket c = listener.accept();
        char go;
        sock::recv(c.get(), &go, 1, 0);  // the component is paused now
        c.sendAll("held", 4);
        platform::wakeThread(owner);
        c.readAll();
    });
    TAsyncSocket s;
    Recorder r;
    r.attach(s);
    connectTo(s, r, listener.portText());
    s.Pause();
    s.SendStr("g");
    // The bytes are waiting at the socket, but no event tells them while paused.
    unsigned long waiting = 0;
    ASSERT_TRUE(
        pumpUntil([&] { return sock::bytesReadable(s.HSocket(), &waiting) == 0 && waiting == 4; }));
    platform::processMessages();
    EXPECT_EQ(r.received, "");
    s.Resume();
    ASSERT_TRUE(pumpUntil([&] { return r.received == "held"; }));
    s.Close();
}

TEST(AsyncSocketLibraryTest, LastSocketReleasesTheLibraryAndTheNextLoadsIt) {
    ASSERT_FALSE(sock::libraryLoaded()) << "another user is still alive";
    const std::string port = unusedPort();
    for (int round = 0; round < 2; ++round) {
        {
            TAsyncSocket s;
            Recorder r;
            r.attach(s);
            s.SetAddr("127.0.0.1");
            s.SetPort(port);
            s.Connect();
            EXPECT_TRUE(sock::libraryLoaded());
            // The version asked for at start-up is fixed while the library is loaded.
            const std::string refused = exceptionText([&] { s.SetReqVerLow(2); });
            EXPECT_NE(refused.find(" in SetReqVerLow: WinSock version can't be changed now)"),
                      std::string::npos)
                << refused;
            EXPECT_EQ(s.ReqVerLow(), 1);
            ASSERT_TRUE(pumpUntil([&] { return r.has("closed:10061"); }));
        }
        EXPECT_FALSE(sock::libraryLoaded()) << round;
    }
}

// A cancelled look-up may still be running inside the system when its socket, the last one,
// releases the library: its code must stay mapped (under Wine this crashed the process).
TEST(AsyncSocketLibraryTest, CancelledLookUpsOutliveTheLibrarysRelease) {
    for (int round = 0; round < 100; ++round) {
        TAsyncSocket s;
        s.DnsLookup("localhost");
        s.CancelDnsLookup();
    }
    EXPECT_FALSE(sock::libraryLoaded());
    // Give the cancelled ones the time of a full look-up, in which a crash would come.
    TAsyncSocket s;
    Recorder r;
    r.attach(s);
    s.DnsLookup("localhost");
    ASSERT_TRUE(pumpUntil([&] { return r.events.size() == 1; }));
    EXPECT_EQ(r.events[0], "dns:0");
}
namespace {

// A handler told of a failed connect may connect again at once; the new connection may get the
// failed one's handle number, and is still a connection of its own, not closed with the failure.
TEST(AsyncSocketLifetimeTest, AHandlerThatConnectsAgainAfterAFailureKeepsTheNewConnection) {
    const std::string refused = unusedPort();
    TAsyncSocket server;
    server.SetAddr("127.0.0.1");
    server.SetPort("0");
    server.Listen();
    for (const std::vector<std::string>& addresses :
         {std::vector<std::string>{"127.0.0.1"},
          std::vector<std::string>{"127.0.0.1", "127.0.0.2"}}) {
        SCOPED_TRACE(addresses.size());
        TAsyncSocket s;
        Recorder r;
        r.attach(s);
        s.OnSessionConnected = [&](TAsyncSocket& socket, std::uint16_t err) {
            r.events.push_back("connected:" + std::to_string(err));
            if (err != 0) {
                socket.Close();
                socket.SetAddr("127.0.0.1");
                socket.SetPort(server.GetXPort());
                socket.Connect();
            }
        };
        s.SetAddrList(addresses);
        s.SetPort(refused);
        s.Connect();
        ASSERT_TRUE(pumpUntil([&] { return r.has("connected:0") || r.count("closed:10061") > 0; }));
        EXPECT_TRUE(r.has("connected:0")) << ::testing::PrintToString(r.events);
        EXPECT_FALSE(r.has("closed:10061")) << ::testing::PrintToString(r.events);
        EXPECT_EQ(s.State(), wsConnected);
    }
}

}  // namespace
