// The TLS engine on SSPI/Schannel: one security context between the bytes fed and the records
// taken. Schannel is told to leave the certificate alone (under Wine it accepts any on its own);
// it is judged here from the chain and the SSL policy, so that each refusal keeps its reason
// and a pin can stand in for the issuer's trust.
// windows.h first, and SECURITY_WIN32 before the SSPI headers; SCH_CREDENTIALS (the only way
// to TLS 1.3) needs SCHANNEL_USE_BLACKLISTS and UNICODE_STRING.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <security.h>
#include <subauth.h>
#define SCHANNEL_USE_BLACKLISTS
#include <schannel.h>
// clang-format on

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/Files.h"
#include "platform/Tls.h"
#include "platform/common/TlsEngineBase.h"
#include "platform/common/TlsNames.h"
#include "platform/win32/Wide.h"

#ifndef SECURITY_FLAG_IGNORE_UNKNOWN_CA
#define SECURITY_FLAG_IGNORE_UNKNOWN_CA 0x00000100
#endif
#ifndef SECURITY_FLAG_IGNORE_CERT_DATE_INVALID
#define SECURITY_FLAG_IGNORE_CERT_DATE_INVALID 0x00002000
#endif

namespace kondral::platform::tls {
namespace {

constexpr ULONG kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                           ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                           ISC_REQ_EXTENDED_ERROR | ISC_REQ_MANUAL_CRED_VALIDATION;
constexpr unsigned char kAlertRecord = 0x15;

std::string codeText(const char* call, long code) {
    char text[96];
    std::snprintf(text, sizeof text, "%s: 0x%08lX", call, static_cast<unsigned long>(code));
    return text;
}

// As OpenSSL names them, so that both builds show the same.
const char* versionName(DWORD protocol) {
    if ((protocol & SP_PROT_TLS1_3) != 0) {
        return "TLSv1.3";
    }
    if ((protocol & SP_PROT_TLS1_2) != 0) {
        return "TLSv1.2";
    }
    if ((protocol & SP_PROT_TLS1_1) != 0) {
        return "TLSv1.1";
    }
    if ((protocol & SP_PROT_TLS1_0) != 0) {
        return "TLSv1";
    }
    return (protocol & SP_PROT_SSL3) != 0 ? "SSLv3" : "unknown";
}

// Whether every record header in `bytes` (which start at a record) could be TLS, as far as it
// has come. Schannel waits for the length a header names even when the header is nonsense
// (an FTP reply read as a record would wait for 12 KB that never come): such bytes fail here.
bool recordsLookLikeTls(const std::string& bytes) {
    constexpr std::size_t kLargest = 16384 + 2048;  // a record's largest ciphertext
    for (std::size_t at = 0; at < bytes.size();) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
        const std::size_t left = bytes.size() - at;
        if (byte(0) < 0x14 || byte(0) > 0x18 || (left > 1 && byte(1) != 3) ||
            (left > 2 && byte(2) > 4)) {
            return false;
        }
        if (left < 5) {
            return true;
        }
        const std::size_t length = static_cast<std::size_t>(byte(3)) << 8 | byte(4);
        if (length > kLargest) {
            return false;
        }
        at += 5 + length;
    }
    return true;
}

std::string der(PCCERT_CONTEXT cert) {
    return {reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded};
}

// The certificates of a PEM file, DER-encoded; empty when it cannot be read, holds none, or
// holds one that does not decode (trusting part of a file would be trusting less than asked).
std::vector<std::string> readPemCertificates(const std::string& path) {
    File file;
    if (file.open(path, FileAccess::Read, FileDisposition::OpenExisting, FileShare::Read) !=
        FileStatus::Ok) {
        return {};
    }
    const std::int64_t size = file.size();
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size <= 0 || file.read(text.data(), text.size()) != size) {
        return {};
    }
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    std::vector<std::string> certificates;
    for (std::size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
        at += kBegin.size();
        const std::size_t end = text.find(kEnd, at);
        if (end == std::string::npos) {
            return {};
        }
        const std::string base64 = text.substr(at, end - at);
        DWORD length = 0;
        if (!CryptStringToBinaryA(base64.c_str(), static_cast<DWORD>(base64.size()),
                                  CRYPT_STRING_BASE64, nullptr, &length, nullptr, nullptr) ||
            length == 0) {
            return {};
        }
        std::string bytes(length, '\0');
        if (!CryptStringToBinaryA(base64.c_str(), static_cast<DWORD>(base64.size()),
                                  CRYPT_STRING_BASE64, reinterpret_cast<BYTE*>(bytes.data()),
                                  &length, nullptr, nullptr)) {
            return {};
        }
        bytes.resize(length);
        certificates.push_back(std::move(bytes));
        at = end + kEnd.size();
    }
    return certificates;
}

class SchannelContext final : public Context {
  public:
    explicit SchannelContext(const ContextOptions& options) : pin_(options.pin) {
        if (options.caFile.empty()) {
            return;
        }
        // Never trust less (or more) than asked: a CA file that is not wholly usable stops it all.
        failure_ = "CA file " + options.caFile + ": no certificate could be read";
        caStore_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
        caCertificates_ = readPemCertificates(options.caFile);
        for (const std::string& bytes : caCertificates_) {
            if (caStore_ == nullptr ||
                !CertAddEncodedCertificateToStore(caStore_, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                  reinterpret_cast<const BYTE*>(bytes.data()),
                                                  static_cast<DWORD>(bytes.size()),
                                                  CERT_STORE_ADD_ALWAYS, nullptr)) {
                failure_ = "CA file " + options.caFile + ": a certificate could not be decoded";
                return;
            }
        }
        if (!caCertificates_.empty()) {
            failure_.clear();
        }
    }
    ~SchannelContext() override {
        if (haveCredentials_) {
            FreeCredentialsHandle(&credentials_);
        }
        if (caStore_ != nullptr) {
            CertCloseStore(caStore_, 0);
        }
    }
    SchannelContext(const SchannelContext&) = delete;
    SchannelContext& operator=(const SchannelContext&) = delete;

    // The credential handle every engine of this context shares: Schannel resumes a session
    // for the same handle and target name. Acquired on the first call; null (and `failure`
    // set) when Schannel cannot start.
    CredHandle* credentials(std::string& failure) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_.empty()) {
            failure = failure_;
            return nullptr;
        }
        if (!haveCredentials_) {
            acquire();
            if (!haveCredentials_) {
                failure = failure_;
                return nullptr;
            }
        }
        return &credentials_;
    }

    bool isCaFileCertificate(PCCERT_CONTEXT cert) const {
        const std::string bytes = der(cert);
        for (const std::string& ca : caCertificates_) {
            if (ca == bytes) {
                return true;
            }
        }
        return false;
    }

    HCERTSTORE caStore_ = nullptr;  // the CA file's certificates (null without one)
    const std::string pin_;

  private:
    void acquire() {
        constexpr DWORD kFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
        constexpr DWORD kModern = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
        // TLS 1.3 is offered only through SCH_CREDENTIALS, which names what is disabled; the
        // systems before it (Wine among them) ignore or refuse it, and are asked the old way:
        // for 1.2 and 1.3, and for 1.2 alone where 1.3 is refused.
        SECURITY_STATUS status = SEC_E_UNSUPPORTED_FUNCTION;
        if (systemHasTls13()) {
            TLS_PARAMETERS parameters{};
            parameters.grbitDisabledProtocols = ~kModern;
            SCH_CREDENTIALS cred{};
            cred.dwVersion = SCH_CREDENTIALS_VERSION;
            cred.dwFlags = kFlags;
            cred.cTlsParameters = 1;
            cred.pTlsParameters = &parameters;
            status = acquireWith(&cred);
        }
        for (const DWORD protocols : {kModern, DWORD{SP_PROT_TLS1_2_CLIENT}}) {
            if (haveCredentials_) {
                return;
            }
            SCHANNEL_CRED cred{};
            cred.dwVersion = SCHANNEL_CRED_VERSION;
            cred.grbitEnabledProtocols = protocols;
            cred.dwFlags = kFlags;
            status = acquireWith(&cred);
        }
        if (!haveCredentials_) {
            failure_ = codeText("AcquireCredentialsHandle", status);
        }
    }

    SECURITY_STATUS acquireWith(void* cred) {
        TimeStamp expiry{};
        wchar_t package[] = UNISP_NAME_W;
        const SECURITY_STATUS status =
            AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, cred,
                                      nullptr, nullptr, &credentials_, &expiry);
        haveCredentials_ = status == SEC_E_OK;
        return status;
    }

    // Schannel speaks TLS 1.3 from Windows 11 and Server 2022 (build 20348) on. The version is
    // asked of ntdll, which, unlike GetVersionEx, does not depend on the host's manifest.
    static bool systemHasTls13() {
        using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        const auto rtlGetVersion =
            ntdll != nullptr ? reinterpret_cast<RtlGetVersionFunction>(
                                   reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                             : nullptr;
        OSVERSIONINFOW version{};
        version.dwOSVersionInfoSize = sizeof version;
        return rtlGetVersion != nullptr && rtlGetVersion(&version) == 0 &&
               (version.dwMajorVersion > 10 ||
                (version.dwMajorVersion == 10 && version.dwBuildNumber >= 20348));
    }

    std::mutex mutex_;  // engines on several threads may start at once
    CredHandle credentials_{};
    bool haveCredentials_ = false;
    std::string failure_;  // why engines cannot start ("" when they can)
    std::vector<std::string> caCertificates_;
};

// A certificate chain, freed with its owner.
struct Chain {
    PCCERT_CHAIN_CONTEXT context = nullptr;
    ~Chain() {
        if (context != nullptr) {
            CertFreeCertificateChain(context);
        }
    }
};

class SchannelEngine final : public EngineBase {
  public:
    SchannelEngine(std::shared_ptr<Context> context, const std::string& serverName)
        : context_(std::static_pointer_cast<SchannelContext>(std::move(context))),
          target_(detail::toWide(bareHost(serverName))) {
        std::string failure;
        credentials_ = context_->credentials(failure);
        if (credentials_ == nullptr) {
            fail(Problem::Unavailable, failure);
            return;
        }
        handshake();
    }
    ~SchannelEngine() override {
        if (haveContext_) {
            DeleteSecurityContext(&security_);
        }
    }
    SchannelEngine(const SchannelEngine&) = delete;
    SchannelEngine& operator=(const SchannelEngine&) = delete;

    void feed(const char* data, std::size_t size) override {
        if (size == 0 || state_ == State::Failed || (state_ == State::Closed && peerClosed_)) {
            return;
        }
        incoming_.append(data, size);
        if (!recordsLookLikeTls(incoming_)) {
            fail(Problem::Protocol, "the server's bytes are not TLS records");
            return;
        }
        if (state_ == State::Handshaking || renegotiating_) {
            handshake();
        }
        decrypt();
    }

    void takeOutgoing(std::string& out) override {
        if (out.empty()) {
            out.swap(outgoing_);
        } else {
            out += outgoing_;
        }
        outgoing_.clear();
    }

    void write(const char* data, std::size_t size) override {
        if (state_ != State::Open || size == 0) {
            return;
        }
        if (renegotiating_) {
            held_.append(data, size);  // sent once the context is ready again
            return;
        }
        encrypt(data, size);
    }

    void close() override {
        if (state_ == State::Open || (state_ == State::Closed && !sentClose_)) {
            sendCloseNotify();
        }
        if (state_ == State::Open) {
            state_ = State::Closed;
        }
    }

  private:
    void fail(Problem problem, const std::string& detail) {
        if (EngineBase::fail(problem, detail)) {
            incoming_.clear();
            held_.clear();
            renegotiating_ = false;
        }
    }

    // Appends the tokens Schannel allocated to the records to send, and frees them.
    void takeTokens(SecBuffer* buffers, unsigned count, bool send) {
        for (unsigned i = 0; i < count; ++i) {
            if (buffers[i].pvBuffer != nullptr) {
                if (send && buffers[i].BufferType == SECBUFFER_TOKEN) {
                    outgoing_.append(static_cast<const char*>(buffers[i].pvBuffer),
                                     buffers[i].cbBuffer);
                }
                FreeContextBuffer(buffers[i].pvBuffer);
            }
        }
    }

    // One call of InitializeSecurityContext on what has arrived.
    SECURITY_STATUS handshakeStep() {
        SecBuffer in[2] = {
            {static_cast<ULONG>(incoming_.size()), SECBUFFER_TOKEN, incoming_.data()},
            {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
        SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 2, out};
        ULONG attributes = 0;
        const SECURITY_STATUS status = InitializeSecurityContextW(
            credentials_, haveContext_ ? &security_ : nullptr, target_.data(), request_, 0, 0,
            haveContext_ ? &inDesc : nullptr, 0, haveContext_ ? nullptr : &security_, &outDesc,
            &attributes, nullptr);
        if (!haveContext_ && status != SEC_E_INCOMPLETE_MESSAGE && SUCCEEDED(status)) {
            haveContext_ = true;
        }
        // A failure may leave an alert for the server (extended errors).
        takeTokens(out, 2, true);
        if (status == SEC_E_INCOMPLETE_MESSAGE || status == SEC_I_INCOMPLETE_CREDENTIALS) {
            return status;  // the rest of the record is still on its way, or the same input again
        }
        // Bytes beyond the handshake's messages stay for the next call (or are application data).
        const ULONG extra = in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
        incoming_.erase(0, incoming_.size() - std::min<std::size_t>(extra, incoming_.size()));
        return status;
    }

    // Runs the handshake (or a renegotiation) as far as the bytes fed allow.
    void handshake() {
        bool force = renegotiating_ || !haveContext_;  // these calls need no new input
        while (state_ == State::Handshaking || renegotiating_) {
            if (incoming_.empty() && !force) {
                return;
            }
            force = false;
            const SECURITY_STATUS status = handshakeStep();
            if (status == SEC_E_INCOMPLETE_MESSAGE) {
                return;
            }
            if (status == SEC_I_CONTINUE_NEEDED) {
                continue;
            }
            // A server asking for a client certificate is told there is none, once.
            if (status == SEC_I_INCOMPLETE_CREDENTIALS &&
                (request_ & ISC_REQ_USE_SUPPLIED_CREDS) == 0) {
                request_ |= ISC_REQ_USE_SUPPLIED_CREDS;
                force = true;
                continue;
            }
            if (status == SEC_E_OK) {
                established();
                return;
            }
            fail(Problem::Protocol, codeText("InitializeSecurityContext", status));
        }
    }

    // The handshake is done: the version, the certificate and the record sizes.
    void established() {
        const bool first = !renegotiating_;
        renegotiating_ = false;
        SecPkgContext_ConnectionInfo connection{};
        SECURITY_STATUS status =
            QueryContextAttributesW(&security_, SECPKG_ATTR_CONNECTION_INFO, &connection);
        if (status != SEC_E_OK) {
            fail(Problem::Protocol, codeText("QueryContextAttributes(connection)", status));
            return;
        }
        peer_.version = versionName(connection.dwProtocol);
        PCCERT_CONTEXT cert = nullptr;
        status = QueryContextAttributesW(&security_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
        if (status != SEC_E_OK || cert == nullptr) {
            fail(Problem::Protocol, codeText("QueryContextAttributes(certificate)", status));
            return;
        }
        // The peer is described even when refused (for the user to decide on a pin). A
        // renegotiation that kept the certificate (TLS 1.3 tickets) is not judged again.
        const bool changed = first || der(cert) != judged_;
        if (changed) {
            judged_ = der(cert);
            describe(cert);
        }
        bool ok = true;
        if ((connection.dwProtocol & (SP_PROT_TLS1_3 | SP_PROT_TLS1_2)) == 0) {
            fail(Problem::Protocol, codeText("negotiated protocol", connection.dwProtocol));
            ok = false;
        } else if (changed && !judge(cert)) {
            sendCertificateAlert();
            ok = false;
        }
        CertFreeCertificateContext(cert);
        if (!ok) {
            return;
        }
        status = QueryContextAttributesW(&security_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
        if (status != SEC_E_OK || sizes_.cbMaximumMessage == 0) {
            fail(Problem::Protocol, codeText("QueryContextAttributes(stream sizes)", status));
            return;
        }
        if (state_ == State::Handshaking) {
            state_ = State::Open;
        }
        if (!held_.empty()) {
            std::string held;
            held.swap(held_);
            encrypt(held.data(), held.size());
        }
    }

    void describe(PCCERT_CONTEXT cert) {
        BYTE digest[32];
        DWORD size = sizeof digest;
        if (CertGetCertificateContextProperty(cert, CERT_SHA256_HASH_PROP_ID, digest, &size) ||
            (size = sizeof digest, CryptHashCertificate2(L"SHA256", 0, nullptr, cert->pbCertEncoded,
                                                         cert->cbCertEncoded, digest, &size))) {
            peer_.fingerprint = fingerprintText(digest, size);
        } else {
            peer_.fingerprint.clear();
        }
        const DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
        const DWORD length =
            CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject, type, nullptr, 0);
        std::wstring subject(length, L'\0');
        if (length > 1 && CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject, type,
                                         subject.data(), length) > 1) {
            subject.resize(length - 1);
            peer_.subject = detail::fromWide(subject);
        } else {
            peer_.subject.clear();
        }
    }

    // The SSL policy on the chain with the server's name; 0 or a CERT_E_ code.
    long policy(PCCERT_CHAIN_CONTEXT chain, DWORD checks, DWORD flags) {
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
        ssl.cbSize = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        ssl.fdwChecks = checks;
        ssl.pwszServerName = target_.data();
        CERT_CHAIN_POLICY_PARA para{};
        para.cbSize = sizeof para;
        para.dwFlags = flags;
        para.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &para, &status)) {
            return static_cast<long>(GetLastError() != 0 ? GetLastError() : E_FAIL);
        }
        return status.dwError;
    }

    // The checks in the order of Problem: the name, the dates, then the pin or the issuer.
    bool judge(PCCERT_CONTEXT cert) {
        // The server's own certificates, and the CA file's, may complete the chain.
        HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
        if (extra != nullptr) {
            if (cert->hCertStore != nullptr) {
                CertAddStoreToCollection(extra, cert->hCertStore, 0, 0);
            }
            if (context_->caStore_ != nullptr) {
                CertAddStoreToCollection(extra, context_->caStore_, 0, 0);
            }
        }
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
        LPSTR usages[] = {serverAuth};
        para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
        para.RequestedUsage.Usage.cUsageIdentifier = 1;
        para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
        Chain chain;
        const BOOL built = CertGetCertificateChain(nullptr, cert, nullptr, extra, &para, 0, nullptr,
                                                   &chain.context);
        const DWORD builtError = GetLastError();
        if (extra != nullptr) {
            CertCloseStore(extra, 0);
        }
        if (!built || chain.context == nullptr || chain.context->cChain == 0) {
            fail(Problem::UntrustedIssuer, codeText("CertGetCertificateChain", builtError));
            return false;
        }

        // The name alone: the policy told to pass what the next checks judge.
        const long name = policy(
            chain.context, SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID,
            CERT_CHAIN_POLICY_IGNORE_ALL_NOT_TIME_VALID_FLAGS |
                CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG);
        if (name == CERT_E_CN_NO_MATCH) {
            fail(Problem::NameMismatch, codeText("certificate name (SSL policy)", name));
            return false;
        }

        // The dates: the certificate's own under a pin, the whole chain's otherwise.
        const bool pinned = !context_->pin_.empty();
        const CERT_SIMPLE_CHAIN* simple = chain.context->rgpChain[0];
        const DWORD dates = pinned && simple->cElement > 0
                                ? simple->rgpElement[0]->TrustStatus.dwErrorStatus
                                : chain.context->TrustStatus.dwErrorStatus;
        if ((dates & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
            fail(Problem::Expired, codeText("certificate dates (chain status)", dates));
            return false;
        }

        if (pinned) {
            if (peer_.fingerprint != context_->pin_) {
                fail(Problem::PinMismatch, "certificate not the pinned one: " + peer_.fingerprint);
                return false;
            }
            // Nothing after this looks at the name: a policy that stopped short of it (another
            // system's stricter reading of the flags) leaves it unconfirmed, which refuses.
            if (name != 0) {
                fail(Problem::NameMismatch,
                     codeText("certificate name not confirmed (SSL policy)", name));
                return false;
            }
            return true;
        }

        // The issuer: the chain's own status (the policy alone passes an unknown CA under
        // Wine), where an untrusted root is accepted only when it is one of the CA file's.
        DWORD chainErrors =
            chain.context->TrustStatus.dwErrorStatus &
            ~(CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_NOT_TIME_NESTED |
              CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
        const CERT_SIMPLE_CHAIN* last = chain.context->rgpChain[chain.context->cChain - 1];
        const bool caFileRoot =
            last->cElement > 0 &&
            context_->isCaFileCertificate(last->rgpElement[last->cElement - 1]->pCertContext);
        if (caFileRoot) {
            chainErrors &= ~CERT_TRUST_IS_UNTRUSTED_ROOT;
        }
        if (chainErrors != 0) {
            fail(Problem::UntrustedIssuer,
                 codeText("certificate issuer (chain status)", chainErrors));
            return false;
        }
        const long verdict =
            policy(chain.context, caFileRoot ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0, 0);
        if (verdict == CERT_E_CN_NO_MATCH) {
            fail(Problem::NameMismatch, codeText("certificate name (SSL policy)", verdict));
            return false;
        }
        if (verdict == CERT_E_EXPIRED) {
            fail(Problem::Expired, codeText("certificate dates (SSL policy)", verdict));
            return false;
        }
        if (verdict != 0) {
            fail(Problem::UntrustedIssuer, codeText("certificate issuer (SSL policy)", verdict));
            return false;
        }
        return true;
    }

    // Decrypts the whole records that have arrived, one at a time.
    void decrypt() {
        std::size_t used = 0;
        while ((state_ == State::Open || (state_ == State::Closed && !peerClosed_)) &&
               !renegotiating_ && used < incoming_.size()) {
            char* record = incoming_.data() + used;
            const std::size_t size = incoming_.size() - used;
            const unsigned char type = static_cast<unsigned char>(record[0]);
            SecBuffer buffers[4] = {{static_cast<ULONG>(size), SECBUFFER_DATA, record},
                                    {0, SECBUFFER_EMPTY, nullptr},
                                    {0, SECBUFFER_EMPTY, nullptr},
                                    {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
            const SECURITY_STATUS status = DecryptMessage(&security_, &desc, 0, nullptr);
            if (status == SEC_E_INCOMPLETE_MESSAGE) {
                break;
            }
            if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE &&
                status != SEC_I_CONTEXT_EXPIRED) {
                fail(Problem::Protocol, codeText("DecryptMessage", status));
                return;
            }
            std::size_t extra = 0;
            bool data = false;
            for (const SecBuffer& b : buffers) {
                if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
                    received(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
                    data = true;
                } else if (b.BufferType == SECBUFFER_EXTRA) {
                    extra = b.cbBuffer;
                }
            }
            used += size - std::min(extra, size);
            // Real Windows reports close_notify as an expired context; Wine decrypts its alert
            // record to nothing.
            if (status == SEC_I_CONTEXT_EXPIRED || (!data && type == kAlertRecord)) {
                peerClosed_ = true;
                state_ = State::Closed;
                if (!sentClose_) {
                    sendCloseNotify();
                }
                break;
            }
            if (status == SEC_I_RENEGOTIATE) {
                // TLS 1.3 tickets and key updates (and a TLS 1.2 renegotiation) go through
                // InitializeSecurityContext with the bytes that follow.
                incoming_.erase(0, used);
                used = 0;
                renegotiating_ = true;
                handshake();
            }
        }
        if (state_ == State::Failed) {
            return;
        }
        incoming_.erase(0, std::min(used, incoming_.size()));
    }

    // Encrypts plaintext into records no larger than the context allows.
    void encrypt(const char* data, std::size_t size) {
        while (size > 0 && state_ == State::Open) {
            const std::size_t chunk = std::min<std::size_t>(size, sizes_.cbMaximumMessage);
            const std::size_t at = outgoing_.size();
            outgoing_.resize(at + sizes_.cbHeader + chunk + sizes_.cbTrailer);
            char* base = outgoing_.data() + at;
            std::memcpy(base + sizes_.cbHeader, data, chunk);
            SecBuffer buffers[4] = {
                {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, base},
                {static_cast<ULONG>(chunk), SECBUFFER_DATA, base + sizes_.cbHeader},
                {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, base + sizes_.cbHeader + chunk},
                {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
            const SECURITY_STATUS status = EncryptMessage(&security_, 0, &desc, 0);
            if (status != SEC_E_OK) {
                outgoing_.resize(at);
                fail(Problem::Protocol, codeText("EncryptMessage", status));
                return;
            }
            outgoing_.resize(at + buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
            data += chunk;
            size -= chunk;
        }
    }

    void sendCloseNotify() {
        sentClose_ = true;
        DWORD type = SCHANNEL_SHUTDOWN;
        sendControl(&type, sizeof type);
    }

    // A refused certificate is answered with the alert that says why, where Schannel makes one.
    void sendCertificateAlert() {
        SCHANNEL_ALERT_TOKEN alert{};
        alert.dwTokenType = SCHANNEL_ALERT;
        alert.dwAlertType = TLS1_ALERT_FATAL;
        alert.dwAlertNumber = problem_ == Problem::Expired ? TLS1_ALERT_CERTIFICATE_EXPIRED
                              : problem_ == Problem::UntrustedIssuer ? TLS1_ALERT_UNKNOWN_CA
                                                                     : TLS1_ALERT_BAD_CERTIFICATE;
        sendControl(&alert, sizeof alert);
    }

    // The records of a control token (shutdown, alert), as the next outgoing ones.
    void sendControl(void* control, ULONG size) {
        SecBuffer token{size, SECBUFFER_TOKEN, control};
        SecBufferDesc tokenDesc{SECBUFFER_VERSION, 1, &token};
        if (!haveContext_ || ApplyControlToken(&security_, &tokenDesc) != SEC_E_OK) {
            return;
        }
        SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
        ULONG attributes = 0;
        const SECURITY_STATUS status =
            InitializeSecurityContextW(credentials_, &security_, target_.data(), request_, 0, 0,
                                       nullptr, 0, nullptr, &outDesc, &attributes, nullptr);
        takeTokens(&out, 1, status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED);
    }

    std::shared_ptr<SchannelContext> context_;
    std::wstring target_;  // the server's name, for SNI, the session cache and the check
    CredHandle* credentials_ = nullptr;
    ULONG request_ = kRequest;
    CtxtHandle security_{};
    bool haveContext_ = false;
    SecPkgContext_StreamSizes sizes_{};
    std::string judged_;    // the certificate judged, DER
    std::string incoming_;  // network bytes not yet used
    std::string outgoing_;  // records to send
    std::string held_;      // plaintext written during a renegotiation
    bool renegotiating_ = false;
    bool sentClose_ = false;
};

}  // namespace

std::shared_ptr<Context> Context::create(const ContextOptions& options) {
    return std::make_shared<SchannelContext>(options);
}

std::unique_ptr<Engine> Engine::client(std::shared_ptr<Context> context,
                                       const std::string& serverName) {
    return std::make_unique<SchannelEngine>(std::move(context), serverName);
}

}  // namespace kondral::platform::tls
