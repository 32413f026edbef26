// What both TLS engines keep alike: the state and its reason, the peer, and the plaintext
// received until it is read.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/Tls.h"

namespace kondral::platform::tls {

class EngineBase : public Engine {
  public:
    std::size_t read(char* buffer, std::size_t size) override {
        const std::size_t n = std::min(size, inbox_.size() - taken_);
        std::memcpy(buffer, inbox_.data() + taken_, n);
        taken_ += n;
        if (taken_ == inbox_.size()) {
            inbox_.clear();
            taken_ = 0;
        }
        return n;
    }
    std::size_t pending() const override { return inbox_.size() - taken_; }

    State state() const override { return state_; }
    bool peerClosed() const override { return peerClosed_; }
    Problem problem() const override { return problem_; }
    std::string detail() const override { return detail_; }
    PeerInfo peer() const override { return peer_; }

  protected:
    // The first failure is the one kept; nothing received stays readable after it. False when
    // the engine had failed already.
    bool fail(Problem problem, const std::string& detail) {
        if (state_ == State::Failed) {
            return false;
        }
        state_ = State::Failed;
        problem_ = problem;
        detail_ = detail;
        inbox_.clear();
        taken_ = 0;
        return true;
    }

    // Plaintext decrypted, for read().
    void received(const char* data, std::size_t size) {
        if (taken_ > 0 && taken_ >= inbox_.size() / 2) {
            inbox_.erase(0, taken_);
            taken_ = 0;
        }
        inbox_.append(data, size);
    }

    State state_ = State::Handshaking;
    Problem problem_ = Problem::None;
    std::string detail_;
    PeerInfo peer_;
    bool peerClosed_ = false;

  private:
    std::string inbox_;  // plaintext received, read from taken_ on
    std::size_t taken_ = 0;
};

}  // namespace kondral::platform::tls
