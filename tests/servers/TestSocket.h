// Plain blocking TCP sockets on loopback for the scripted servers of the tests (not the product's
// socket layer, which is what the tests exercise). Every wait is bounded and gives up early when
// the owner's stop flag is set. One backend per system, chosen by CMake.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kondral::test {

class TestSocket {
  public:
    TestSocket() = default;
    ~TestSocket();
    TestSocket(TestSocket&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
    TestSocket& operator=(TestSocket&& other) noexcept;
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;

    // Listens on `addr`:`port` (0 = any free port). Invalid on failure.
    static TestSocket listen(const std::string& addr, std::uint16_t port);
    // Connects to `addr`:`port`, bound to `fromAddr` first when it is not empty.
    static TestSocket connect(const std::string& addr, std::uint16_t port,
                              const std::string& fromAddr = "");

    bool valid() const { return handle_ != -1; }
    std::uint16_t localPort() const;
    std::string peerAddr() const;

    // Waits until a connection arrives, `ms` pass or `stop` is set.
    TestSocket accept(int ms, const std::atomic<bool>& stop);
    // Waits until the socket is readable (data or end), `ms` pass or `stop` is set.
    bool waitReadable(int ms, const std::atomic<bool>& stop);
    // Bytes received, 0 at the end, -1 on error.
    long recv(char* buffer, std::size_t size);
    bool sendAll(const std::string& data);
    void setNoDelay();
    void shutdownSend();
    void close();
    // Closes with a reset instead of an orderly end.
    void reset();

  private:
    explicit TestSocket(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;
};

}  // namespace kondral::test
