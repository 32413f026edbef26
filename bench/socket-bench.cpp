// Loopback throughput of the socket component against a plain blocking copy, and an idle loop
// with open sockets (run under a CPU-time meter by socket-bench.sh).
//   socket-bench async MB    MB through TAsyncSocket to a plain echo peer and back
//   socket-bench plain MB    the same bytes through plain blocking sockets (a send thread)
//   socket-bench idle SECONDS [SOCKETS]
//                            connected sockets, half with unread data waiting, and the
//                            owner's loop pumping for that long
// Prints one line "MODE BYTES SECONDS MB/s" (idle: "idle SOCKETS SECONDS"). Exit 1 when the
// bytes that came back differ from those sent.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/AsyncSocket.h"
#include "platform/MessageLoop.h"
#include "platform/Socket.h"

namespace {

namespace sock = kondral::platform::sock;
using kondral::net::TAsyncSocket;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPiece = 1 << 20;  // what the sender queues at a time
constexpr int kBlock = 1 << 16;          // what a reader asks for at a time

// The bytes sent, repeated every kPiece bytes, so the receiver can check what came back.
const std::vector<char>& pattern() {
    static const std::vector<char> data = [] {
        std::vector<char> d(kPiece);
        unsigned x = 7;
        for (auto& c : d) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 16);
        }
        return d;
    }();
    return data;
}

// Checks received bytes against the pattern at their stream offset.
struct Checker {
    std::uint64_t count = 0;
    bool same = true;
    void take(const char* data, std::size_t n) {
        while (n > 0) {
            const std::size_t at = count % kPiece;
            const std::size_t run = std::min(n, kPiece - at);
            same = same && std::memcmp(data, pattern().data() + at, run) == 0;
            data += run;
            n -= run;
            count += run;
        }
    }
};

bool sendAll(sock::Socket s, const char* data, std::size_t length) {
    while (length > 0) {
        const int n = sock::send(s, data, static_cast<int>(length), 0);
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// A listening socket on 127.0.0.1 and a free port.
struct Listener {
    sock::Socket s = sock::socket(sock::kAfInet, sock::kSockStream, sock::kIpProtoTcp);
    std::uint16_t port = 0;
    Listener() {
        sock::SockAddr address = sock::SockAddr::ipv4(sock::inetAddr("127.0.0.1"));
        if (sock::bind(s, address) != 0 || sock::listen(s, 64) != 0 ||
            sock::getsockname(s, &address) != 0) {
            std::fprintf(stderr, "cannot listen (%d)\n", sock::lastError());
            std::exit(2);
        }
        port = sock::netToHost16(address.port);
    }
    ~Listener() { sock::closesocket(s); }
};

// The plain peer: returns every byte until the other side closes.
void echo(sock::Socket listening) {
    const sock::Socket s = sock::accept(listening, nullptr);
    std::vector<char> buffer(kBlock);
    while (true) {
        const int n = sock::recv(s, buffer.data(), kBlock, 0);
        if (n <= 0 || !sendAll(s, buffer.data(), static_cast<std::size_t>(n))) {
            break;
        }
    }
    sock::closesocket(s);
}

double runAsync(std::uint64_t total, bool* same) {
    Listener listener;
    std::thread peer(echo, listener.s);
    Checker checker;
    std::uint64_t queued = 0;
    bool done = false;
    std::vector<char> buffer(kBlock);
    TAsyncSocket client;
    const auto queueMore = [&](TAsyncSocket& s) {
        if (queued < total) {
            const auto n = std::min<std::uint64_t>(kPiece, total - queued);
            queued += n;
            s.Send(pattern().data(), static_cast<int>(n));
        }
    };
    client.OnSessionConnected = [&](TAsyncSocket& s, std::uint16_t err) {
        if (err != 0) {
            std::fprintf(stderr, "connect failed: %d\n", err);
            std::exit(2);
        }
        queueMore(s);
    };
    client.OnDataSent = [&](TAsyncSocket& s, std::uint16_t) { queueMore(s); };
    client.OnDataAvailable = [&](TAsyncSocket& s, std::uint16_t) {
        const int n = s.Receive(buffer.data(), kBlock);
        if (n > 0) {
            checker.take(buffer.data(), static_cast<std::size_t>(n));
            if (checker.count >= total) {
                s.Close();
            }
        }
    };
    client.OnSessionClosed = [&](TAsyncSocket&, std::uint16_t) { done = true; };
    const auto start = Clock::now();
    client.SetAddr("127.0.0.1");
    client.SetPort(std::to_string(listener.port));
    client.Connect();
    while (!done) {
        kondral::platform::waitMessage(kondral::platform::kInfinite);
        kondral::platform::processMessages();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    peer.join();
    *same = checker.same && checker.count == total;
    return seconds;
}

double runPlain(std::uint64_t total, bool* same) {
    Listener listener;
    std::thread peer(echo, listener.s);
    const auto start = Clock::now();
    const sock::Socket s = sock::socket(sock::kAfInet, sock::kSockStream, sock::kIpProtoTcp);
    sock::SockAddr address = sock::SockAddr::ipv4(sock::inetAddr("127.0.0.1"));
    address.port = sock::hostToNet16(listener.port);
    if (sock::connect(s, address) != 0) {
        std::fprintf(stderr, "connect failed: %d\n", sock::lastError());
        std::exit(2);
    }
    std::thread sender([&] {
        for (std::uint64_t sent = 0; sent < total;) {
            const auto n = std::min<std::uint64_t>(kPiece, total - sent);
            if (!sendAll(s, pattern().data(), n)) {
                return;
            }
            sent += n;
        }
    });
    Checker checker;
    std::vector<char> buffer(kBlock);
    while (checker.count < total) {
        const int n = sock::recv(s, buffer.data(), kBlock, 0);
        if (n <= 0) {
            break;
        }
        checker.take(buffer.data(), static_cast<std::size_t>(n));
    }
    sender.join();
    sock::shutdown(s, sock::kSdSend);
    sock::closesocket(s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    peer.join();
    *same = checker.same && checker.count == total;
    return seconds;
}

// Connected sockets left open while the owner's loop waits; the peer has written to every
// other one, and those bytes stay unread (OnDataAvailable takes nothing).
void runIdle(double seconds, int count) {
    Listener listener;
    std::vector<std::unique_ptr<TAsyncSocket>> sockets;
    std::vector<sock::Socket> peers;
    int connected = 0;
    for (int i = 0; i < count; ++i) {
        auto s = std::make_unique<TAsyncSocket>();
        s->OnSessionConnected = [&](TAsyncSocket&, std::uint16_t err) { connected += err == 0; };
        s->OnDataAvailable = [](TAsyncSocket&, std::uint16_t) {};
        s->SetAddr("127.0.0.1");
        s->SetPort(std::to_string(listener.port));
        s->Connect();
        peers.push_back(sock::accept(listener.s, nullptr));
        if (i % 2 == 0) {
            sendAll(peers.back(), "x", 1);
        }
        sockets.push_back(std::move(s));
    }
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        kondral::platform::waitMessage(static_cast<unsigned>(left.count()) + 1);
        kondral::platform::processMessages();
    }
    std::printf("idle %d %.1f connected=%d\n", count, seconds, connected);
    sockets.clear();
    for (auto p : peers) {
        sock::closesocket(p);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const double amount = argc > 2 ? std::atof(argv[2]) : 100;
    sock::LibraryUser user;
    if (mode == "idle") {
        runIdle(amount, argc > 3 ? std::atoi(argv[3]) : 32);
        return 0;
    }
    if (mode != "async" && mode != "plain") {
        std::fprintf(stderr, "usage: socket-bench async|plain MB | idle SECONDS [SOCKETS]\n");
        return 2;
    }
    const auto total = static_cast<std::uint64_t>(amount * 1024 * 1024);
    bool same = false;
    const double seconds = mode == "async" ? runAsync(total, &same) : runPlain(total, &same);
    std::printf("%s %llu %.4f %.1f\n", mode.c_str(), static_cast<unsigned long long>(total),
                seconds, double(total) / (1024 * 1024) / seconds);
    if (!same) {
        std::fprintf(stderr, "%s: the bytes that came back differ\n", mode.c_str());
        return 1;
    }
    return 0;
}
