// Placeholder until the Schannel engine lands: every engine fails as unavailable.
#include "platform/Tls.h"

namespace kondral::platform::tls {
namespace {

class Unavailable final : public Engine {
  public:
    void feed(const char*, std::size_t) override {}
    void takeOutgoing(std::string&) override {}
    void write(const char*, std::size_t) override {}
    std::size_t read(char*, std::size_t) override { return 0; }
    std::size_t pending() const override { return 0; }
    void close() override {}
    State state() const override { return State::Failed; }
    bool peerClosed() const override { return false; }
    Problem problem() const override { return Problem::Unavailable; }
    std::string detail() const override { return "no TLS engine in this build"; }
    PeerInfo peer() const override { return {}; }
};

class NoContext final : public Context {};

}  // namespace

std::shared_ptr<Context> Context::create(const ContextOptions&) {
    return std::make_shared<NoContext>();
}

std::unique_ptr<Engine> Engine::client(std::shared_ptr<Context>, const std::string&) {
    return std::make_unique<Unavailable>();
}

}  // namespace kondral::platform::tls
