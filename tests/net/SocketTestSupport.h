// Helpers of the socket tests: pumping until something happened, and a plain blocking peer on
// loopback that runs on a thread of its own (the platform's sockets, without notifications).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/MessageLoop.h"
#include "platform/Socket.h"

namespace kondral::net::test {

namespace sock = platform::sock;
using namespace std::chrono_literals;

constexpr auto kGenerous = std::chrono::seconds(30);

// Pumps the calling thread until `done` holds or the generous limit passes.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = kGenerous) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        platform::waitMessage(static_cast<unsigned>(left.count()) + 1);
        platform::processMessages();
    }
    return true;
}

inline std::uint32_t loopback() {
    return sock::inetAddr("127.0.0.1");
}

// A blocking socket closed on scope exit.
class PlainSocket {
  public:
    PlainSocket() = default;
    explicit PlainSocket(sock::Socket s) : s_(s) {}
    ~PlainSocket() { reset(); }
    PlainSocket(PlainSocket&& other) noexcept : s_(other.release()) {}
    PlainSocket& operator=(PlainSocket&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    sock::Socket get() const { return s_; }
    sock::Socket release() {
        const auto s = s_;
        s_ = sock::kInvalidSocket;
        return s;
    }
    void reset(sock::Socket s = sock::kInvalidSocket) {
        if (s_ != sock::kInvalidSocket) {
            sock::closesocket(s_);
        }
        s_ = s;
    }

    // Sends everything; false on error.
    bool sendAll(const void* data, std::size_t length) {
        const char* p = static_cast<const char*>(data);
        while (length > 0) {
            const int n =
                sock::send(s_, p, static_cast<int>(std::min<std::size_t>(length, 65536)), 0);
            if (n <= 0) {
                return false;
            }
            p += n;
            length -= static_cast<std::size_t>(n);
        }
        return true;
    }
    // Reads until the peer closes (or `limit` bytes); the bytes read.
    std::string readAll(std::size_t limit = std::string::npos) {
        std::string out;
        char buffer[65536];
        while (out.size() < limit) {
            const int n = sock::recv(
                s_, buffer,
                static_cast<int>(std::min<std::size_t>(sizeof buffer, limit - out.size())), 0);
            if (n <= 0) {
                break;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    sock::Socket s_ = sock::kInvalidSocket;
};

// A listening socket on 127.0.0.1 and a free port.
class PlainListener {
  public:
    // A backlog of 0 holds one handshake: the ones after it go unanswered (a silent address).
    explicit PlainListener(int backlog = 5) {
        s_.reset(sock::socket(sock::kAfInet, sock::kSockStream, sock::kIpProtoTcp));
        sock::SockAddr address = sock::SockAddr::ipv4(loopback());
        EXPECT_EQ(sock::bind(s_.get(), address), 0);
        EXPECT_EQ(sock::listen(s_.get(), backlog), 0);
        EXPECT_EQ(sock::getsockname(s_.get(), &address), 0);
        port_ = sock::netToHost16(address.port);
    }
    std::uint16_t port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }
    PlainSocket accept() { return PlainSocket(sock::accept(s_.get(), nullptr)); }
    void close() { s_.reset(); }

  private:
    sock::LibraryUser user_;
    PlainSocket s_;
    std::uint16_t port_ = 0;
};

// Whether this machine can listen on the IPv6 loopback address (a container may have no
// IPv6 at all): the IPv6 tests skip where it cannot.
inline bool ipv6LoopbackWorks() {
    sock::LibraryUser user;
    sock::SockAddr address;
    address.family = sock::kAfInet6;
    address.bytes[15] = 1;  // ::1
    PlainSocket s(sock::socket(sock::kAfInet6, sock::kSockStream, sock::kIpProtoTcp));
    return s.get() != sock::kInvalidSocket && sock::bind(s.get(), address) == 0 &&
           sock::listen(s.get(), 1) == 0;
}

// A port on which nothing listens (bound, then released).
inline std::string unusedPort() {
    PlainListener probe;
    const std::string port = probe.portText();
    return port;
}

// Runs `body` on a thread of its own; joined on scope exit.
class PeerThread {
  public:
    explicit PeerThread(std::function<void()> body) : thread_(std::move(body)) {}
    ~PeerThread() { join(); }
    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    sock::LibraryUser user_;
    std::thread thread_;
};

}  // namespace kondral::net::test
