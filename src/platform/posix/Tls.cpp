// The TLS engine on OpenSSL: one SSL object between two memory buffers. The certificate is
// judged in the verify callback so that each refusal keeps its reason (and a pin can stand in
// for the issuer's trust); nothing is read or written before the handshake and the checks end.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Tls.h"
#include "platform/common/TlsEngineBase.h"
#include "platform/common/TlsNames.h"

namespace kondral::platform::tls {
namespace {

std::string errorText(const char* call) {
    std::string text = call;
    const unsigned long code = ERR_peek_error();
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += ": ";
        text += buffer;
    }
    ERR_clear_error();
    return text;
}

class OpenSslContext final : public Context {
  public:
    explicit OpenSslContext(const ContextOptions& options) : pin_(options.pin) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (ctx_ == nullptr) {
            failure_ = errorText("SSL_CTX_new");
            return;
        }
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        // The system's store, and one more CA file when asked. The store's folder is read a
        // certificate at a time as a chain needs one, where loading the whole bundle costs
        // more than a transfer of megabytes. SSL_CERT_DIR is honoured, and SSL_CERT_FILE when
        // it is set alone (a choice of that bundle); a system without the folder has its
        // bundle loaded.
        X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
        const char* dir = std::getenv(X509_get_default_cert_dir_env());
        const char* file = std::getenv(X509_get_default_cert_file_env());
        if (dir == nullptr && file == nullptr &&
            access(X509_get_default_cert_dir(), R_OK | X_OK) == 0) {
            dir = X509_get_default_cert_dir();
        }
        if (dir != nullptr) {
            X509_STORE_load_path(store, dir);
        } else {
            X509_STORE_load_file(store, file != nullptr ? file : X509_get_default_cert_file());
        }
        if (!options.caFile.empty() &&
            SSL_CTX_load_verify_locations(ctx_, options.caFile.c_str(), nullptr) != 1) {
            failure_ = errorText(("CA file " + options.caFile).c_str());
        }
        // The newest session is kept for the next connection to the same server.
        SSL_CTX_set_session_cache_mode(ctx_,
                                       SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx_, [](SSL* ssl, SSL_SESSION* session) {
            auto* self = static_cast<OpenSslContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
            if (self->session_ != nullptr) {
                SSL_SESSION_free(self->session_);
            }
            self->session_ = session;
            return 1;  // the reference is ours
        });
        SSL_CTX_set_app_data(ctx_, this);
        ERR_clear_error();
    }
    ~OpenSslContext() override {
        if (session_ != nullptr) {
            SSL_SESSION_free(session_);
        }
        if (ctx_ != nullptr) {
            SSL_CTX_free(ctx_);
        }
    }

    SSL_CTX* ctx_ = nullptr;
    SSL_SESSION* session_ = nullptr;
    std::string pin_;
    std::string failure_;  // why engines cannot start ("" when they can)
};

class OpenSslEngine final : public EngineBase {
  public:
    OpenSslEngine(std::shared_ptr<Context> context, const std::string& serverName)
        : context_(std::static_pointer_cast<OpenSslContext>(std::move(context))) {
        if (!context_->failure_.empty()) {
            fail(Problem::Unavailable, context_->failure_);
            return;
        }
        ssl_ = SSL_new(context_->ctx_);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        if (ssl_ == nullptr || in == nullptr || out == nullptr) {
            BIO_free(in);
            BIO_free(out);
            fail(Problem::Unavailable, errorText("SSL_new"));
            return;
        }
        in_ = in;
        out_ = out;
        SSL_set_bio(ssl_, in, out);
        SSL_set_app_data(ssl_, this);
        SSL_set_connect_state(ssl_);
        const std::string host = bareHost(serverName);
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
        if (isAddressLiteral(host)) {
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl_, host.c_str());
            SSL_set1_host(ssl_, host.c_str());
        }
        SSL_set_verify(ssl_, SSL_VERIFY_PEER, &OpenSslEngine::verify);
        if (context_->session_ != nullptr && SSL_SESSION_is_resumable(context_->session_)) {
            SSL_set_session(ssl_, context_->session_);
        }
        step();
    }
    ~OpenSslEngine() override {
        if (ssl_ != nullptr) {
            SSL_free(ssl_);  // frees both buffers
        }
    }

    void feed(const char* data, std::size_t size) override {
        if (ssl_ == nullptr || state_ == State::Failed || size == 0) {
            return;
        }
        BIO_write(in_, data, static_cast<int>(size));
        step();
    }

    void takeOutgoing(std::string& out) override {
        if (out_ == nullptr) {
            return;
        }
        const std::size_t waiting = BIO_ctrl_pending(out_);
        if (waiting == 0) {
            return;
        }
        const std::size_t at = out.size();
        out.resize(at + waiting);
        const int n = BIO_read(out_, out.data() + at, static_cast<int>(waiting));
        out.resize(at + static_cast<std::size_t>(n > 0 ? n : 0));
    }

    void write(const char* data, std::size_t size) override {
        if (state_ != State::Open || size == 0) {
            return;
        }
        std::size_t written = 0;
        if (SSL_write_ex(ssl_, data, size, &written) != 1 || written != size) {
            fail(Problem::Protocol, errorText("SSL_write"));
        }
    }

    void close() override {
        if (ssl_ != nullptr && (state_ == State::Open || state_ == State::Closed) && !sentClose_) {
            sentClose_ = true;
            SSL_shutdown(ssl_);
            ERR_clear_error();
        }
        if (state_ == State::Open) {
            state_ = State::Closed;
        }
    }

    PeerInfo peer() const override {
        PeerInfo info = peer_;
        if (ssl_ != nullptr && state_ != State::Handshaking) {
            info.version = SSL_get_version(ssl_);
        }
        return info;
    }

  private:
    // Runs the handshake or reads what has arrived, as far as the bytes fed allow.
    void step() {
        if (state_ == State::Handshaking) {
            const int r = SSL_do_handshake(ssl_);
            if (r != 1) {
                const int e = SSL_get_error(ssl_, r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                    return;
                }
                fail(verdict_ != Problem::None ? verdict_ : Problem::Protocol,
                     verdict_ != Problem::None ? verdictText_ : errorText("SSL_do_handshake"));
                return;
            }
            // A resumed session skips the verification callback: its certificate is the
            // session's, judged when the session began.
            notePeer(SSL_get0_peer_certificate(ssl_));
            if (!context_->pin_.empty() && peer_.fingerprint != context_->pin_) {
                fail(Problem::PinMismatch, "fingerprint " + peer_.fingerprint);
                return;
            }
            if (context_->pin_.empty() && SSL_get_verify_result(ssl_) != X509_V_OK) {
                fail(Problem::UntrustedIssuer, "verify result not ok");
                return;
            }
            state_ = State::Open;
        }
        if (state_ != State::Open && !(state_ == State::Closed && !peerClosed_)) {
            return;
        }
        char buffer[16384];
        while (true) {
            std::size_t n = 0;
            const int r = SSL_read_ex(ssl_, buffer, sizeof buffer, &n);
            if (r == 1) {
                received(buffer, n);
                continue;
            }
            const int e = SSL_get_error(ssl_, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                return;
            }
            if (e == SSL_ERROR_ZERO_RETURN) {
                // The peer's close_notify: answered, so that the session stays resumable.
                peerClosed_ = true;
                state_ = State::Closed;
                if (!sentClose_) {
                    sentClose_ = true;
                    SSL_shutdown(ssl_);
                }
                ERR_clear_error();
                return;
            }
            fail(Problem::Protocol, errorText("SSL_read"));
            return;
        }
    }

    // Judges each problem of the chain as OpenSSL finds it: the first refusal is the reason.
    static int verify(int ok, X509_STORE_CTX* store) {
        auto* ssl = static_cast<SSL*>(
            X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* self = static_cast<OpenSslEngine*>(SSL_get_app_data(ssl));
        self->notePeer(X509_STORE_CTX_get0_cert(store));
        if (ok == 1) {
            return 1;
        }
        const int error = X509_STORE_CTX_get_error(store);
        Problem problem = Problem::UntrustedIssuer;
        switch (error) {
            case X509_V_ERR_HOSTNAME_MISMATCH:
            case X509_V_ERR_IP_ADDRESS_MISMATCH:
            case X509_V_ERR_EMAIL_MISMATCH:
                problem = Problem::NameMismatch;
                break;
            case X509_V_ERR_CERT_HAS_EXPIRED:
            case X509_V_ERR_CERT_NOT_YET_VALID:
                problem = Problem::Expired;
                break;
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            case X509_V_ERR_CERT_UNTRUSTED:
                // A pin stands in for the issuer's trust; it is compared once the chain is done.
                if (!self->context_->pin_.empty()) {
                    return 1;
                }
                break;
            default:
                break;
        }
        if (self->verdict_ == Problem::None) {
            self->verdict_ = problem;
            self->verdictText_ = std::string("certificate: ") +
                                 X509_verify_cert_error_string(error);
        }
        return 0;
    }

    void notePeer(X509* cert) {
        if (cert == nullptr || !peer_.fingerprint.empty()) {
            return;
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (X509_digest(cert, EVP_sha256(), digest, &length) == 1) {
            peer_.fingerprint = fingerprintText(digest, length);
        }
        BIO* text = BIO_new(BIO_s_mem());
        if (text != nullptr) {
            X509_NAME_print_ex(text, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
            char* data = nullptr;
            const long size = BIO_get_mem_data(text, &data);
            peer_.subject.assign(data, static_cast<std::size_t>(size > 0 ? size : 0));
            BIO_free(text);
        }
    }

    std::shared_ptr<OpenSslContext> context_;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
    Problem verdict_ = Problem::None;  // the certificate's first refusal
    std::string verdictText_;
    bool sentClose_ = false;
};

}  // namespace

std::shared_ptr<Context> Context::create(const ContextOptions& options) {
    return std::make_shared<OpenSslContext>(options);
}

std::unique_ptr<Engine> Engine::client(std::shared_ptr<Context> context,
                                       const std::string& serverName) {
    return std::make_unique<OpenSslEngine>(std::move(context), serverName);
}

}  // namespace kondral::platform::tls
