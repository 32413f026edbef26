// TLS client engines that never touch a socket: bytes from the network in, records to send
// out, plaintext in and out, a state. The socket component runs one between its socket and its
// users. Linux: OpenSSL with memory buffers. Windows: SSPI/Schannel (the system's TLS and
// trust store).
//
// Verification is always on and done here on both systems: TLS 1.2 or later, the server name
// sent for SNI and checked against the certificate (an address literal against its addresses),
// the chain against the system's trust store plus the context's extra CA file, and the dates.
// A pinned fingerprint replaces only the issuer's trust: the name and the dates still hold,
// and any other certificate is refused.
//
// Threads: an engine and its context are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>

namespace kondral::platform::tls {

enum class State { Handshaking, Open, Closed, Failed };

// Why a handshake failed; the first that applies.
enum class Problem {
    None,
    Unavailable,      // the system's TLS could not be started (library, credentials)
    Protocol,         // no common version or cipher, an alert, a record that is not TLS
    NameMismatch,     // the certificate is not for the name connected to
    Expired,          // outside its dates
    UntrustedIssuer,  // its chain does not end at a trusted root (and no pin matches)
    PinMismatch,      // a pin is set and this is another certificate
};

// The peer's certificate and the session, once known (from the handshake on; also after a
// failed check, so that the user can be shown what was refused).
struct PeerInfo {
    std::string version;      // "TLSv1.2", "TLSv1.3"
    std::string subject;      // "CN=localhost, O=..." as the system writes it
    std::string fingerprint;  // SHA-256 of the certificate, upper-case hex pairs with ':'
};

struct ContextOptions {
    std::string caFile;  // PEM file: one or more CAs trusted beside the system's ("" none)
    std::string pin;     // a fingerprint as PeerInfo writes it ("" none)
};

// What connections to one server share: configuration, the trust store, and the sessions to
// resume (an FTP server's data connections resume its control connection's session).
class Context {
  public:
    virtual ~Context() = default;
    // Never null; a context that cannot work makes engines that fail with Unavailable.
    static std::shared_ptr<Context> create(const ContextOptions& options);
};

// KONDRAL_CA_FILE: one more CA file the user trusts ("" when unset). The plug-in's jobs and the
// network tools read it (the tools' --ca-file takes its place).
inline std::string environmentCaFile() {
    const char* value = std::getenv("KONDRAL_CA_FILE");
    return value != nullptr ? value : "";
}

class Engine {
  public:
    virtual ~Engine() = default;
    // A client for `serverName` (host name or address literal, for SNI and the check). The
    // first records (ClientHello) are waiting in takeOutgoing at once.
    static std::unique_ptr<Engine> client(std::shared_ptr<Context> context,
                                          const std::string& serverName);

    // Bytes as they came from the network, in order; any amount.
    virtual void feed(const char* data, std::size_t size) = 0;
    // Moves the records waiting to be sent to the end of `out`.
    virtual void takeOutgoing(std::string& out) = 0;
    // Plaintext to send (Open only; ignored otherwise): the records follow in takeOutgoing.
    virtual void write(const char* data, std::size_t size) = 0;
    // Plaintext received: at most `size` bytes, 0 when none is waiting.
    virtual std::size_t read(char* buffer, std::size_t size) = 0;
    virtual std::size_t pending() const = 0;  // plaintext bytes waiting to be read
    // Sends close_notify (its record follows in takeOutgoing). Nothing can be written after.
    virtual void close() = 0;

    virtual State state() const = 0;
    // The peer has sent close_notify (the end of its data is genuine, not a cut connection).
    virtual bool peerClosed() const = 0;
    virtual Problem problem() const = 0;
    // The system's own words for a failure (an OpenSSL error string, an SSPI code), for logs.
    virtual std::string detail() const = 0;
    virtual PeerInfo peer() const = 0;
};

}  // namespace kondral::platform::tls
