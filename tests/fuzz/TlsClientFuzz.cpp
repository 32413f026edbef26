// The TLS client engine as a server, or whoever sits between, may answer it: bytes after the
// ClientHello in pieces of any size. Options: [0] piece sizes.
// Checks: the engine never hands out plaintext it has not authenticated (no certificate can
// pass without a CA here, so none at all), a failure stays a failure and reads and writes
// nothing after it, and what it asks to send stays bounded.
#include <string>

#include "FuzzSupport.h"
#include "platform/Tls.h"

using namespace kondral;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::Input input(data, size, 1);
    // The context holds the trust store: made once, as a client makes it once per server.
    static const auto context = platform::tls::Context::create({});
    auto engine = platform::tls::Engine::client(context, "localhost");
    std::string out;
    engine->takeOutgoing(out);
    fuzzCheck(!out.empty());  // the ClientHello
    fuzz::Pieces pieces(input.options[0]);
    std::size_t at = 0;
    bool failed = false;
    while (at < input.payload.size()) {
        const std::size_t n = pieces.next(input.payload.size() - at);
        engine->feed(input.payload.data() + at, n);
        at += n;
        out.clear();
        engine->takeOutgoing(out);
        fuzzCheck(out.size() < 65536);
        char buffer[256];
        fuzzCheck(engine->read(buffer, sizeof buffer) == 0);
        fuzzCheck(engine->state() != platform::tls::State::Open);
        if (failed) {
            fuzzCheck(engine->state() == platform::tls::State::Failed && out.empty());
        }
        failed = engine->state() == platform::tls::State::Failed;
        if (failed) {
            fuzzCheck(engine->problem() != platform::tls::Problem::None);
        }
    }
    return 0;
}
