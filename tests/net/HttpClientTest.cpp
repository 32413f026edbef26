// THttpClient against nginx and the scripted server (tests/servers/), both started on
// loopback by with_http_servers.py, which passes their ports in the environment.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "net/Base64.h"
#include "net/HttpClient.h"
#include "net/Ntlm.h"
#include "platform/Event.h"
#include "platform/MessageLoop.h"
#include "platform/Socket.h"

namespace kondral::net {
namespace {

// An unset variable gives an empty string, which SetUp takes as the sign to skip.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string nginx(const std::string& path) {
    return "http://127.0.0.1:" + env("KONDRAL_NGINX_PORT") + path;
}
// nginx's TLS port, by the name "localhost", which its certificate carries.
std::string secure(const std::string& path) {
    return "https://localhost:" + env("KONDRAL_NGINX_TLS_PORT") + path;
}
std::string scripted(const std::string& path) {
    return "http://127.0.0.1:" + env("KONDRAL_SCRIPTED_PORT") + path;
}
// The scripted server's TLS port, by the name its certificate carries.
std::string scriptedTls(const std::string& path) {
    return "https://localhost:" + env("KONDRAL_SCRIPTED_TLS_PORT") + path;
}
// Must match the host and port that scripted() puts in the URL, since transcripts are compared
// byte for byte.
std::string hostLine() {
    return "Host: 127.0.0.1:" + env("KONDRAL_SCRIPTED_PORT") + "\r\n";
}

// Copies all of the stream's bytes, whatever its position.
std::string str(const TMemoryStream& s) {
    return std::string(s.Bytes().begin(), s.Bytes().end());
}

// Rewound after writing, because a request body is sent from the stream's current position.
TMemoryStream streamOf(const std::string& bytes) {
    TMemoryStream s;
    s.Write(bytes.data(), bytes.size());
    s.SetPosition(0);
    return s;
}

// The headers of a plain GET, in the order they must appear in a transcript.
const char* kGetLines =
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
    "User-Agent: Mozilla/4.0 (compatible; Kondral)\r\n";

class HttpClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (env("KONDRAL_NGINX_PORT").empty())
            GTEST_SKIP() << "run through with_http_servers.py";
        // Twenty seconds of silence bound each request. The test CA file lets the TLS servers'
        // certificates pass the check.
        http.Timeout = 20;
        http.TlsOptions.caFile = env("KONDRAL_TLS_CA");
    }

    // Every request the scripted server received for `scenario` since the last call.
    std::string transcript(const std::string& scenario) {
        // A separate client, so the tested client's URL, streams and credentials are left alone.
        // Each call also clears the scenario's record, which is why tests call it even when they
        // do not check the result.
        THttpClient c("Transcript");
        TMemoryStream body;
        c.RcvdStream = &body;
        c.URL = scripted("/__transcript/" + scenario);
        c.Get();
        return str(body);
    }

    // Runs `call` on a worker thread while this (the owner) thread pumps, as the jobs do.
    void onWorker(const std::function<void()>& call) {
        // Atomic because the worker writes it while the owner's loop reads it.
        std::atomic<bool> finished{false};
        std::exception_ptr error;
        // Taken before the worker starts, so the worker knows which thread to wake.
        platform::ThreadId owner = platform::currentThreadId();
        std::thread worker([&] {
            // Exceptions are caught on the worker and rethrown on the owner after join, so
            // failure() and gtest see them on the calling thread.
            try {
                call();
            } catch (...) {
                error = std::current_exception();
            }
            // Set before the wake, so the woken loop finds it true.
            finished = true;
            platform::wakeThread(owner);
        });
        while (!finished) {
            platform::processMessages();
            // Checked again because the worker may have finished during processMessages; the wake
            // ends the 1000 ms wait early otherwise.
            if (!finished)
                platform::waitMessage(1000);
        }
        // Joined before rethrowing, so the thread object is never destroyed while still joinable.
        worker.join();
        if (error)
            std::rethrow_exception(error);
    }

    // The client's failure as (code, message); (0, "") when the call returned.
    std::pair<int, std::string> failure(const std::function<void()>& call) {
        try {
            call();
        } catch (const EHttpException& e) {
            // Only EHttpException becomes a pair; any other exception passes through.
            return {e.errorCode(), e.what()};
        }
        return {0, ""};
    }

    // One client for all requests of a test, so the tests also see what carries over between
    // requests.
    THttpClient http;
    TMemoryStream rcvd;
};

// ---- Real server.

// In clear and over TLS, with the certificate checked.
TEST_F(HttpClientTest, PutThenGetIsByteIdenticalAtEverySize) {
    for (const std::string& url : {nginx("/dav/file.bin"), secure("/dav/file.bin")})
    for (std::size_t size :
         {std::size_t(0), std::size_t(1), std::size_t(1) << 20, std::size_t(20) << 20}) {
        SCOPED_TRACE(url + " " + std::to_string(size));
        // Each byte is derived from its index, so a lost or shifted byte makes the comparison
        // fail. Sizes are 0, 1 byte, 1 MiB and 20 MiB.
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            data[i] = char((i * 7919) >> 5);
        TMemoryStream out = streamOf(data);
        http.SendStream = &out;
        http.URL = url;
        int status = 0;
        onWorker([&] {  // as the upload job does it
            http.Abort();
            http.Put();
            status = http.StatusCode();
            http.Abort();
        });
        // 201 when the file is created and 204 when an earlier size's file is overwritten.
        EXPECT_TRUE(status == 201 || status == 204) << status;
        TMemoryStream in;
        http.RcvdStream = &in;
        http.Get();  // this time on the owner thread itself
        EXPECT_EQ(http.StatusCode(), 200);
        // EXPECT_TRUE instead of EXPECT_EQ, so a mismatch of up to 20 MiB is not printed in full.
        EXPECT_TRUE(str(in) == data);
        // `in` ends with this iteration, so the client must not keep pointing at it.
        http.RcvdStream = nullptr;
    }
}

// An IPv6 address in brackets: nginx on ::1 takes the PUT and gives it back (it refuses a
// Host header whose address is not in brackets).
TEST_F(HttpClientTest, PutAndGetThroughAnIpv6Address) {
    if (env("KONDRAL_NGINX_PORT6").empty())
        GTEST_SKIP() << "no nginx on ::1 (a machine without IPv6)";
    const std::string data(100000, 'v');
    TMemoryStream out = streamOf(data);
    http.SendStream = &out;
    // The IPv6 address is in brackets so the port can follow it.
    http.URL = "http://[::1]:" + env("KONDRAL_NGINX_PORT6") + "/dav/v6.bin";
    onWorker([&] { http.Put(); });
    EXPECT_TRUE(http.StatusCode() == 201 || http.StatusCode() == 204) << http.StatusCode();
    TMemoryStream in;
    http.RcvdStream = &in;
    http.Get();
    EXPECT_EQ(http.StatusCode(), 200);
    EXPECT_TRUE(str(in) == data);
    http.RcvdStream = nullptr;
    // A port where nothing listens on ::1: refused, as over IPv4.
    http.URL = "http://[::1]:1/x";
    // The same code and message as the IPv4 refusal below.
    EXPECT_EQ(failure([&] { http.Get(); }),
              std::make_pair(404, std::string("Connection refused (Error #10061)")));
}

TEST_F(HttpClientTest, RealServerFailuresRaiseWithItsStatus) {
    http.URL = nginx("/dav/missing.zip");
    http.RcvdStream = &rcvd;
    // A server's error status raises with that code, and its reason phrase as the message.
    EXPECT_EQ(failure([&] { http.Get(); }), std::make_pair(404, std::string("Not Found")));
    TMemoryStream out = streamOf("x");
    http.SendStream = &out;
    http.URL = nginx("/no/such/folder/file.zip");
    // Whatever status nginx gives for the missing folder, the raised code and message equal
    // StatusCode() and ReasonPhrase().
    auto [code, message] = failure([&] { http.Put(); });
    EXPECT_GE(code, 400);
    EXPECT_EQ(code, http.StatusCode());
    EXPECT_EQ(message, http.ReasonPhrase());
}

// The last bytes of a file by a suffix range: 206 with the total in Content-Range, and the
// file's entity tag; a range longer than the file gives all of it. The range is for one
// request only.
TEST_F(HttpClientTest, SuffixRangeAndEntityTagAtTheRealServer) {
    std::string data;
    // 100 bytes cycling through A to Z.
    for (int i = 0; i < 100; ++i)
        data += char('A' + i % 26);
    TMemoryStream out = streamOf(data);
    http.SendStream = &out;
    http.URL = nginx("/dav/tail.bin");
    http.Put();
    http.RcvdStream = &rcvd;
    // "10" asks for the last 10 bytes, which are bytes 90 to 99 of 100.
    http.ContentRangeEnd = "10";
    onWorker([&] { http.Get(); });
    EXPECT_EQ(http.StatusCode(), 206);
    EXPECT_EQ(str(rcvd), data.substr(90));
    EXPECT_EQ(http.ContentRange(), "bytes 90-99/100");
    const std::string etag = http.ETag();
    EXPECT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
    // Cleared by the request, so the next Get has no range unless one is set again.
    EXPECT_EQ(http.ContentRangeEnd, "");

    TMemoryStream whole;
    http.RcvdStream = &whole;
    // A suffix longer than the file still gives 206, now covering 0 to 99, and the same entity
    // tag.
    http.ContentRangeEnd = "1000";
    http.Get();
    EXPECT_EQ(http.StatusCode(), 206);
    EXPECT_EQ(http.ContentRange(), "bytes 0-99/100");
    EXPECT_TRUE(str(whole) == data);
    EXPECT_EQ(http.ETag(), etag);

    TMemoryStream plain;
    http.RcvdStream = &plain;
    // No range set: a plain 200 and no Content-Range.
    http.Get();
    EXPECT_EQ(http.StatusCode(), 200);
    EXPECT_EQ(http.ContentRange(), "");
    EXPECT_TRUE(str(plain) == data);
}

TEST_F(HttpClientTest, BasicAuthenticationAtTheRealServer) {
    TMemoryStream out = streamOf("secret data");
    http.SendStream = &out;
    http.URL = nginx("/private/book.zip");
    // A 401 without credentials is returned, not raised, and so is the 401 for a wrong password.
    http.Put();  // no credentials: 401 returns normally
    EXPECT_EQ(http.StatusCode(), 401);
    http.Username = "kondral";
    http.Password = "wrong";
    // Rewound before each Put, because the previous one read the stream to its end.
    out.SetPosition(0);
    http.Put();
    EXPECT_EQ(http.StatusCode(), 401);
    http.Password = "secret";
    out.SetPosition(0);
    onWorker([&] { http.Put(); });
    EXPECT_EQ(http.StatusCode(), 201);
    http.RcvdStream = &rcvd;
    http.Get();
    EXPECT_EQ(str(rcvd), "secret data");
}

TEST_F(HttpClientTest, ConnectionRefusedAndBadUrls) {
    http.URL = "http://127.0.0.1:1/x";
    EXPECT_EQ(failure([&] { http.Get(); }),
              std::make_pair(404, std::string("Connection refused (Error #10061)")));
    // For an out-of-range or non-numeric port, only that the message is not "No Error" is checked.
    http.URL = "http://127.0.0.1:99999/x";
    EXPECT_EQ(failure([&] { http.Get(); }).second.find("can't connect: No Error"),
              std::string::npos);
    http.URL = "http://127.0.0.1:abc/x";
    EXPECT_EQ(failure([&] { http.Get(); }).second.find("No Error"), std::string::npos);
    // An empty host fails before any look-up.
    http.URL = "http:///x";  // no host: the look-up cannot start
    EXPECT_EQ(failure([&] { http.Get(); }),
              std::make_pair(404, std::string("DNS lookup: invalid host name.")));
    // The CR LF inside the URL is refused before any connection; the empty transcript shows that
    // nothing reached the server.
    http.URL = scripted("/s/ok/a\r\nX-Injected: 1");
    EXPECT_EQ(failure([&] { http.Get(); }),
              std::make_pair(404, std::string("URL with a control character refused")));
    EXPECT_EQ(transcript("ok"), "");
    // The space and each byte of the multi-byte character are percent-encoded in upper-case hex.
    // The 40 compared characters are exactly that request line with its CR LF.
    http.URL = scripted("/s/ok/a b/\xe3\x81\x82.zip");
    http.Get();
    EXPECT_EQ(transcript("ok").substr(0, 40), "GET /s/ok/a%20b/%E3%81%82.zip HTTP/1.0\r\n");
}

TEST_F(HttpClientTest, LooksUpHostNames) {
    // "localhost" comes from the hosts file: a real look-up that stays on this machine.
    http.URL = "http://localhost:" + env("KONDRAL_SCRIPTED_PORT") + "/s/ok/f";
    http.RcvdStream = &rcvd;
    onWorker([&] { http.Get(); });
    EXPECT_EQ(str(rcvd), "hello");
    EXPECT_NE(transcript("ok").find("Host: localhost:"), std::string::npos);
}

TEST_F(HttpClientTest, RefusesWhatCannotStart) {
    http.URL = scripted("/s/ok/");
    // A Put with no SendStream is refused with code 2.
    EXPECT_EQ(failure([&] { http.Put(); }),
              std::make_pair(2, std::string("HTTP component has nothing to post or put")));
    // An unsupported version raises code 5 and leaves the version at 1.0.
    EXPECT_EQ(failure([&] { http.SetRequestVer("2.0"); }),
              std::make_pair(5, std::string("Insupported HTTP version")));
    EXPECT_EQ(http.RequestVer(), "1.0");
}

// ---- Scripted server: the requests byte for byte.

TEST_F(HttpClientTest, GetAndPutHeadersInTheirOrder) {
    http.URL = scripted("/s/ok/D2IzeVuve.zip");
    http.RcvdStream = &rcvd;
    http.Get();
    EXPECT_EQ(str(rcvd), "hello");
    // GET order: the request line, Accept, User-Agent, Host, then the blank line.
    EXPECT_EQ(transcript("ok"), "GET /s/ok/D2IzeVuve.zip HTTP/1.0\r\n" + std::string(kGetLines) +
                                    hostLine() + "\r\n");

    TMemoryStream body = streamOf("0123456789");
    body.SetPosition(4);  // the body runs from the stream's position
    http.SendStream = &body;
    http.URL = scripted("/s/put/D2IzeVuve.zip");
    http.Put();
    EXPECT_EQ(http.StatusCode(), 201);
    EXPECT_EQ(http.Location(), "/elsewhere");  // a PUT's Location is kept, not followed
    std::string accept = "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n";
    // PUT order: Accept, Content-Type, User-Agent, Host, Content-Length, and then the 6 bytes from
    // position 4.
    EXPECT_EQ(transcript("put"), "PUT /s/put/D2IzeVuve.zip HTTP/1.0\r\n" + accept +
                                     "Content-Type: application/x-www-form-urlencoded\r\n"
                                     "User-Agent: Mozilla/4.0 (compatible; Kondral)\r\n" +
                                     hostLine() + "Content-Length: 6\r\n\r\n456789");

    TMemoryStream empty;
    // An empty body still sends Content-Length: 0, and nothing follows the blank line.
    http.SendStream = &empty;
    http.Put();
    std::string t = transcript("put");
    EXPECT_NE(t.find("Content-Length: 0\r\n\r\n"), std::string::npos);
    EXPECT_EQ(t.substr(t.size() - 4), "\r\n\r\n");
}

// Range and If-Match go out as the server expects them, for one request each; a 412 raises
// with its code; an entity tag that would break the header is never sent back.
TEST_F(HttpClientTest, SuffixRangeAndConditionalPut) {
    http.URL = scripted("/s/tail/D2IzeVuve.zip");
    http.RcvdStream = &rcvd;
    http.ContentRangeEnd = "10";
    http.Get();
    EXPECT_EQ(http.StatusCode(), 206);
    EXPECT_EQ(str(rcvd), "0123456789");
    EXPECT_EQ(http.ContentRange(), "bytes 90-99/100");
    EXPECT_EQ(http.ETag(), "\"64-5f\"");
    // Range is the last header and asks for a suffix, "bytes=-10".
    EXPECT_EQ(transcript("tail"), "GET /s/tail/D2IzeVuve.zip HTTP/1.0\r\n" +
                                      std::string(kGetLines) + hostLine() +
                                      "Range: bytes=-10\r\n\r\n");

    TMemoryStream body = streamOf("zip");
    http.SendStream = &body;
    http.URL = scripted("/s/precondition/D2IzeVuve.zip");
    // If-Match is taken from the previous answer's entity tag.
    http.IfMatch = http.ETag();
    // failure is called on the worker, so the 412 is caught there and onWorker has nothing to
    // rethrow.
    onWorker([&] {
        EXPECT_EQ(failure([&] { http.Put(); }),
                  std::make_pair(412, std::string("Precondition Failed")));
    });
    std::string t = transcript("precondition");
    // If-Match comes after Content-Length, just before the blank line.
    EXPECT_NE(t.find("Content-Length: 3\r\nIf-Match: \"64-5f\"\r\n\r\nzip"), std::string::npos)
        << t;
    // Cleared after one request, so the Put below sends no If-Match.
    EXPECT_EQ(http.IfMatch, "");
    body.SetPosition(0);
    failure([&] { http.Put(); });
    EXPECT_EQ(transcript("precondition").find("If-Match"), std::string::npos);

    http.URL = scripted("/s/etag-crlf/f");
    http.Get();
    // This scenario's entity tag contains a CR. Sent back, it would break the header, so the Put
    // is refused before it connects, as the empty transcript shows.
    ASSERT_NE(http.ETag().find('\r'), std::string::npos);
    http.IfMatch = http.ETag();
    http.URL = scripted("/s/precondition/f");
    body.SetPosition(0);
    EXPECT_EQ(failure([&] { http.Put(); }),
              std::make_pair(404, std::string("If-Match with a control character refused")));
    EXPECT_EQ(transcript("precondition"), "");
}

TEST_F(HttpClientTest, UnauthorizedReturnsItsBodyAndBasicIsTriedOnce) {
    http.URL = scripted("/s/unauthorized/f");
    http.RcvdStream = &rcvd;
    http.Get();  // no credentials: no second request
    EXPECT_EQ(http.StatusCode(), 401);
    EXPECT_EQ(str(rcvd), "deny");
    // No credentials means no second request, so no Authorization header was sent.
    EXPECT_EQ(transcript("unauthorized").find("Authorization"), std::string::npos);

    http.Username = "user";
    http.Password = "pass";
    // The stream is emptied, so only this request's body is compared.
    rcvd.SetSize(0);
    http.Get();
    EXPECT_EQ(http.StatusCode(), 401);
    EXPECT_EQ(str(rcvd), "deny");  // the first answer's body was cut back
    std::string t = transcript("unauthorized");
    EXPECT_NE(t.find("Authorization: Basic " + base64Encode("user:pass") + "\r\n"),
              std::string::npos);
    // No GET after the Authorization header: Basic is tried once, and the second 401 is final.
    EXPECT_EQ(t.find("GET", t.find("Authorization")), std::string::npos);  // two requests only

    http.URL = scripted("/s/basic/f");
    rcvd.SetSize(0);
    http.Get();
    // This scenario accepts the credentials.
    EXPECT_EQ(http.StatusCode(), 200);
    EXPECT_EQ(str(rcvd), "hello");
}

// A scheme is a whole token, in any case: "BasicX" is not answered with Basic credentials,
// "basic" is.
TEST_F(HttpClientTest, AuthenticationSchemesMatchAsWholeTokens) {
    http.Username = "user";
    http.Password = "pass";
    http.RcvdStream = &rcvd;
    http.URL = scripted("/s/basicx/f");
    http.Get();
    // A "BasicX" challenge gets no answer, so the 401 stands.
    EXPECT_EQ(http.StatusCode(), 401);
    EXPECT_EQ(transcript("basicx").find("Authorization"), std::string::npos);
    http.URL = scripted("/s/basic-lower/f");
    rcvd.SetSize(0);
    http.Get();
    // A lower-case "basic" challenge is answered and accepted.
    EXPECT_EQ(http.StatusCode(), 200);
    EXPECT_NE(transcript("basic-lower").find("Authorization: Basic "), std::string::npos);
}

// A server that refuses a large PUT before its body is through, and resets the connection,
// is reported with its own status, not as a reset.
TEST_F(HttpClientTest, EarlyRefusalOfAPutGivesTheServersStatus) {
    // 8 MiB, large enough that the server refuses before the body is through.
    std::string data(std::size_t(8) << 20, 'b');
    for (const char* scenario : {"early-413", "early-413-body"}) {
        SCOPED_TRACE(scenario);
        TMemoryStream out = streamOf(data);
        http.SendStream = &out;
        http.URL = scripted(std::string("/s/") + scenario + "/f");
        // onWorker rethrows the worker's exception on this thread, where failure catches it.
        EXPECT_EQ(failure([&] { onWorker([&] { http.Put(); }); }),
                  std::make_pair(413, std::string("Request Entity Too Large")));
        // Clears the scenario's record for the next one.
        transcript(scenario);
    }
}

// Splits a transcript into its requests (none of these has a body).
std::vector<std::string> requests(const std::string& t) {
    std::vector<std::string> out;
    // Splits after each blank line, keeping it with its request.
    for (std::size_t at = 0; at < t.size();) {
        std::size_t end = t.find("\r\n\r\n", at);
        out.push_back(t.substr(at, end + 4 - at));
        at = end + 4;
    }
    return out;
}

std::string field(const std::string& request, const std::string& name) {
    // The search starts at a line break, so it never matches the request line. An absent field
    // gives "", which the tests read as "not sent".
    std::size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    // Skips the name plus 4 bytes: the CR LF before it and the ": " after it.
    at += name.size() + 4;
    return request.substr(at, request.find("\r\n", at) - at);
}

TEST_F(HttpClientTest, NtlmIsPreferredAndMatchesThePublishedExample) {
    http.URL = scripted("/s/ntlm/f");
    http.Username = "User";
    http.Password = "Password";
    http.RcvdStream = &rcvd;
    onWorker([&] { http.Get(); });
    EXPECT_EQ(http.StatusCode(), 200);
    EXPECT_EQ(str(rcvd), "hello");
    auto r = requests(transcript("ntlm"));
    // Three requests: without credentials, with the negotiate message, and with the authenticate
    // message.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(field(r[0], "Authorization"), "");
    EXPECT_EQ(field(r[1], "Authorization"), "NTLM " + base64Encode(ntlm::negotiateMessage()));
    // The negotiate request keeps the connection open, because NTLM answers the challenge on the
    // same connection.
    EXPECT_EQ(field(r[1], "Connection"), "Keep-alive");
    // Connection comes right after Accept, Authorization last.
    EXPECT_LT(r[1].find("Connection:"), r[1].find("User-Agent:"));
    std::string auth = field(r[2], "Authorization");
    ASSERT_EQ(auth.substr(0, 5), "NTLM ");
    auto message = base64Decode(auth.substr(5));
    ASSERT_TRUE(message.has_value());
    // The same challenge bytes the scripted server sends, so authenticateMessage can build the
    // expected message here.
    ntlm::Challenge challenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    std::string host;
    // The message carries this machine's name, so the expectation uses the real host name.
    ASSERT_EQ(platform::sock::getHostName(&host), 0);
    ASSERT_FALSE(host.empty());
    EXPECT_EQ(*message, ntlm::authenticateMessage("User", host, "Password", challenge));
    // Each response where its security buffer (length, length, offset) points.
    auto buffer = [&](std::size_t at) {
        auto byte = [&](std::size_t i) { return std::size_t(std::uint8_t((*message)[at + i])); };
        std::size_t offset = byte(4) | byte(5) << 8 | byte(6) << 16 | byte(7) << 24;
        std::string out;
        for (std::size_t i = 0; i < (byte(0) | byte(1) << 8); ++i) {
            unsigned char c = std::uint8_t(message->at(offset + i));
            // Two hex digits per byte, high half first.
            out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
        }
        return out;
    };
    EXPECT_EQ(buffer(12), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    EXPECT_EQ(buffer(20), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    std::string wideHost;
    // Each character followed by a zero byte, as little-endian UTF-16 of an ASCII name. The search
    // starts at offset 64, past the fixed part.
    for (char c : host)
        wideHost += c, wideHost += '\0';
    EXPECT_NE(message->find(wideHost, 64), std::string::npos);
}

TEST_F(HttpClientTest, NtlmRefusedOrUnreadableEndsWith401) {
    http.Username = "User";
    http.Password = "Password";
    http.RcvdStream = &rcvd;
    http.URL = scripted("/s/ntlm-refused/f");
    http.Get();
    EXPECT_EQ(http.StatusCode(), 401);
    EXPECT_EQ(str(rcvd), "nope");
    // A refused answer still ends after three requests, with its 401 body kept.
    EXPECT_EQ(requests(transcript("ntlm-refused")).size(), 3u);
    http.URL = scripted("/s/ntlm-bad-challenge/f");
    http.Get();
    EXPECT_EQ(http.StatusCode(), 401);
    // An unreadable challenge is not answered: two requests only.
    EXPECT_EQ(requests(transcript("ntlm-bad-challenge")).size(), 2u);
}

TEST_F(HttpClientTest, FollowsRelocations) {
    struct {
        const char* scenario;
        const char* secondRequestLine;
    } cases[] = {
        {"reloc-abs", "GET /s/reloc-abs/b HTTP/1.0"},
        {"reloc-root", "GET /s/reloc-root/b HTTP/1.0"},
        {"reloc-rel", "GET /s/reloc-rel/c/d.zip HTTP/1.0"},
        {"reloc-keep", "GET /s/reloc-keep/b HTTP/1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        http.URL = scripted(std::string("/s/") + c.scenario + "/a");
        // Emptied for each case, so only the followed answer's body is compared.
        rcvd.SetSize(0);
        http.RcvdStream = &rcvd;
        http.Get();
        EXPECT_EQ(http.StatusCode(), 200);
        EXPECT_EQ(str(rcvd), "hello");
        auto r = requests(transcript(c.scenario));
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[1].substr(0, r[1].find("\r\n")), c.secondRequestLine);
    }
}

// Also over TLS, where the scripted server drops the connection without close_notify.
TEST_F(HttpClientTest, KeptConnectionDroppedByTheServerIsRetriedOnce) {
    for (const auto& url : {scripted("/s/kept-dropped/f"), scriptedTls("/s/kept-dropped/f")}) {
        SCOPED_TRACE(url);
        http.URL = url;
        http.RcvdStream = &rcvd;
        rcvd.SetSize(0);
        // The first request leaves the connection open for the next one.
        http.Get();
        EXPECT_EQ(str(rcvd), "hi");
        rcvd.SetSize(0);
        http.Get();  // on the kept connection, which the server closes without an answer
        EXPECT_EQ(http.StatusCode(), 200);
        EXPECT_EQ(str(rcvd), "hello");
        // Three requests: the first, the one the server dropped, and the single retry.
        EXPECT_EQ(requests(transcript("kept-dropped")).size(), 3u);
    }
}

// The scripted server ends its TLS connections without close_notify, as a cut does: a body
// that runs to the end of the connection is then no whole answer (its end may be an
// attacker's).
TEST_F(HttpClientTest, OverTlsABodyEndedWithoutCloseNotifyIsACut) {
    http.URL = scriptedTls("/s/until-close/f");
    // Only the code is checked here; the reset code below tells the cut apart from other failures.
    EXPECT_EQ(failure([&] { http.Get(); }).first, 404);
    EXPECT_EQ(http.RequestDoneError(), platform::sock::kWsaEconnreset) << http.ReasonPhrase();
    transcript("until-close");
}

TEST_F(HttpClientTest, RelocationLimitsAndRefusals) {
    // Each relocation on a new connection counts two: the third one ends the request.
    http.URL = scripted("/s/reloc-loop/a");
    http.Get();
    EXPECT_EQ(http.StatusCode(), 302);
    // Three relocations at two each give 6. The last 302 is returned, not raised, and three
    // requests were sent.
    EXPECT_EQ(http.LocationChangeCurCount(), 6);
    EXPECT_EQ(requests(transcript("reloc-loop")).size(), 3u);

    // An https URL at a server that speaks no TLS: the handshake fails on its clear answer.
    http.URL = "https://127.0.0.1:" + env("KONDRAL_NGINX_PORT") + "/x";
    const auto [code, reason] = failure([&] { http.Get(); });
    EXPECT_EQ(code, 404);
    // rfind at position 0 is a starts-with test, since the message may have more after the reason.
    EXPECT_EQ(reason.rfind("TLS: no TLS 1.2 or later with the server", 0), 0u) << reason;
    EXPECT_EQ(http.TlsProblem(), platform::tls::Problem::Protocol);

    http.URL = "ftp://127.0.0.1/x";
    // Any scheme other than http or https raises 501 with its name.
    EXPECT_EQ(failure([&] { http.Get(); }),
              std::make_pair(501, std::string("Protocol \"ftp\" not implemented")));

    http.URL = scripted("/s/reloc-crlf/a");
    EXPECT_EQ(failure([&] { http.Get(); }).first, 404);
    // A Location holding a control character is refused without a second request.
    EXPECT_EQ(requests(transcript("reloc-crlf")).size(), 1u);

    // Credentials stay with the server that asked for them, over TLS too.
    http.Username = "user";
    http.Password = "pass";
    // Relocation to another port, in clear and over TLS. The second request carries credentials
    // after the 401, and the third, to the other port, carries none.
    const struct {
        std::string url, scenario, otherHost;
    } others[] = {
        {scripted("/s/reloc-other-port/a"), "reloc-other-port",
         "127.0.0.1:" + env("KONDRAL_SCRIPTED_PORT2")},
        {scriptedTls("/s/reloc-tls-port/a"), "reloc-tls-port",
         "localhost:" + env("KONDRAL_SCRIPTED_TLS_PORT2")},
    };
    for (const auto& c : others) {
        SCOPED_TRACE(c.url);
        http.URL = c.url;
        http.Get();
        EXPECT_EQ(http.StatusCode(), 200) << http.ReasonPhrase();
        auto r = requests(transcript(c.scenario));
        ASSERT_EQ(r.size(), 3u);
        EXPECT_NE(field(r[1], "Authorization"), "");
        EXPECT_EQ(field(r[2], "Authorization"), "");
        // The relocated request's Host names the new port.
        EXPECT_EQ(field(r[2], "Host"), c.otherHost);
    }
}

TEST_F(HttpClientTest, ReadsBodiesThatArriveAnyWay) {
    std::string chunked;
    // Chunks of lengths 1 to 39, each a letter chosen by n % 26: 780 bytes in all.
    for (int n = 1; n < 40; ++n)
        chunked += std::string(std::size_t(n), char('a' + n % 26));
    struct {
        const char* scenario;
        const char* requestVer;
        int status;
        std::string body;
    } cases[] = {
        {"chunked", "1.0", 200, chunked},
        {"chunked-dribble", "1.0", 200, chunked},
        {"dribble", "1.0", 200, "hello"},
        {"until-close", "1.0", 200, std::string(100000, 'z')},
        {"headerless", "1.0", 0, "<HTML><BODY>old</BODY></HTML>\r\n"},
        {"continue", "1.1", 200, "ok"},
        {"early-hints", "1.0", 200, "ok"},
        {"empty", "1.0", 0, ""},
    };
    http.RcvdStream = &rcvd;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        http.SetRequestVer(c.requestVer);
        http.URL = scripted(std::string("/s/") + c.scenario + "/f");
        rcvd.SetSize(0);
        http.Get();
        EXPECT_EQ(http.StatusCode(), c.status);
        EXPECT_TRUE(str(rcvd) == c.body) << str(rcvd).substr(0, 100);
        // Clears each scenario's record.
        transcript(c.scenario);
    }
}

TEST_F(HttpClientTest, BrokenAnswersFailCleanly) {
    struct {
        const char* scenario;
        std::string reason;
    } cases[] = {
        {"short-body", "Connection closed before the whole body arrived"},
        {"chunked-cut", "Connection closed before the last chunk"},
        {"mid-header", "Connection closed in the middle of the response header"},
        {"long-line", "Header line longer than 8192 bytes"},
        {"bad-chunk", "Invalid chunk size"},
        {"bad-length", "Invalid Content-Length: 99999999999"},
        {"two-lengths", "Conflicting Content-Length values"},
        {"gzip-chunked", "Unsupported transfer coding: gzip, chunked"},
        {"status-4digit", "Malformed status line: HTTP/1.0 2000 OK"},
        {"no-status", "Response without a status line"},
    };
    http.RcvdStream = &rcvd;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        http.URL = scripted(std::string("/s/") + c.scenario + "/f");
        EXPECT_EQ(failure([&] { http.Get(); }), std::make_pair(404, c.reason));
        transcript(c.scenario);
    }
    http.URL = scripted("/s/reset/f");
    // For a reset, only the code is fixed.
    EXPECT_EQ(failure([&] { http.Get(); }).first, 404);
}

TEST_F(HttpClientTest, SilentServerIsAbortedAfterTheTimeout) {
    // One second of silence ends the request. 10060 is the Winsock time-out error.
    http.Timeout = 1;
    for (const char* scenario : {"hang", "hang-body"}) {
        http.URL = scripted(std::string("/s/") + scenario + "/f");
        EXPECT_EQ(failure([&] { onWorker([&] { http.Get(); }); }),
                  std::make_pair(404, std::string("Timeout: the server was silent for 1 seconds")));
        EXPECT_EQ(http.RequestDoneError(), 10060);
    }
}

// A trickle re-arms the silence time-out with every byte; the low-speed limit ends it. An
// endless body ends at the size limit, before a byte past it is stored.
TEST_F(HttpClientTest, TrickleAndEndlessBodiesAreBounded) {
    http.RcvdStream = &rcvd;
    http.URL = scripted("/s/trickle/f");
    // Fewer than 1024 bytes within 1 second ends the trickle, although each byte re-arms the
    // silence time-out.
    http.LowSpeedTime = 1;
    EXPECT_EQ(
        failure([&] { onWorker([&] { http.Get(); }); }),
        std::make_pair(404, std::string("Transfer too slow: fewer than 1024 bytes in 1 seconds")));
    http.LowSpeedTime = 60;
    http.URL = scripted("/s/endless/f");
    // A 1 MiB limit. The endless body stops with at most that much stored, and the declared-huge
    // one is refused before any byte is stored.
    http.DownloadLimit = 1 << 20;
    rcvd.SetSize(0);
    EXPECT_EQ(failure([&] { http.Get(); }),
              std::make_pair(404, std::string("Download larger than 1048576 bytes refused")));
    EXPECT_LE(rcvd.Size(), 1 << 20);
    http.URL = scripted("/s/declared-huge/f");
    rcvd.SetSize(0);
    EXPECT_EQ(failure([&] { http.Get(); }),
              std::make_pair(404, std::string("Download larger than 1048576 bytes refused")));
    EXPECT_EQ(rcvd.Size(), 0);
    transcript("trickle");
    transcript("endless");
    transcript("declared-huge");
}

TEST_F(HttpClientTest, AbortFromTheOwnerEndsAWaitingWorker) {
    http.Timeout = 0;  // only Abort can end it
    http.URL = scripted("/s/hang/f");
    // The owner learns of the end by join, not by this flag.
    std::atomic<bool> finished{false};
    std::pair<int, std::string> result;
    std::thread worker([&] {
        result = failure([&] { http.Get(); });
        finished = true;
    });
    // Pump until the request is on the wire, then abort it from here.
    while (http.State() != httpWaitingHeader) {
        // Short waits, so the loop sees the state change soon.
        platform::processMessages();
        platform::waitMessage(50);
    }
    // A second call while one is running is refused at once with code 1.
    EXPECT_EQ(failure([&] { http.Get(); }),
              std::make_pair(1, std::string("HTTP component HttpB2 is busy")));
    // Abort from the owner makes the worker's call raise "Connection aborted on request".
    http.Abort();
    worker.join();
    EXPECT_EQ(result, std::make_pair(404, std::string("Connection aborted on request")));
    EXPECT_EQ(http.State(), httpReady);
    http.Abort();  // idle: drops nothing, says OK
    EXPECT_EQ(http.StatusCode(), 200);
    EXPECT_EQ(http.ReasonPhrase(), "OK");
}

TEST_F(HttpClientTest, StopRequestEndsAWaitingCall) {
    // A manual-reset event stays set once set, so the client sees it whenever it checks.
    platform::Event stop(platform::Event::Reset::Manual);
    http.StopEvent = &stop;
    http.Timeout = 0;
    http.URL = scripted("/s/hang/f");
    std::atomic<bool> finished{false};
    std::pair<int, std::string> result;
    platform::ThreadId owner = platform::currentThreadId();
    std::thread worker([&] {
        result = failure([&] { http.Get(); });
        finished = true;
        platform::wakeThread(owner);
    });
    while (!finished) {
        // Set only once the request is waiting for its header. Setting it again on later rounds
        // changes nothing.
        if (http.State() == httpWaitingHeader)
            stop.set();
        platform::processMessages();
        if (!finished)
            platform::waitMessage(50);
    }
    worker.join();
    EXPECT_EQ(result, std::make_pair(404, std::string("Connection aborted on request")));
}

}  // namespace
}  // namespace kondral::net

namespace kondral::net {
namespace {

// ---- TLS: nginx's TLS port (with_http_servers.py) and the certificate cases of
// tls_servers.py, by the name "localhost", which the certificates carry.

TEST_F(HttpClientTest, HttpsNamesItsCertificateAndTakesCredentials) {
    http.URL = secure("/dav/none.bin");
    http.RcvdStream = &rcvd;
    // A 404 over TLS still records the peer certificate and no TLS problem.
    EXPECT_EQ(failure([&] { http.Get(); }), std::make_pair(404, std::string("Not Found")));
    EXPECT_NE(http.TlsPeer().subject.find("localhost"), std::string::npos);
    EXPECT_EQ(http.TlsPeer().fingerprint.size(), 95u);
    EXPECT_EQ(http.TlsProblem(), platform::tls::Problem::None);
    // The credentials go to the https server that asks for them.
    http.URL = secure("/private/none.bin");
    http.Username = "kondral";
    http.Password = "secret";
    http.RcvdStream = &rcvd;
    EXPECT_EQ(failure([&] { http.Get(); }), std::make_pair(404, std::string("Not Found")));
}

TEST_F(HttpClientTest, HttpsRefusalsEndTheRequestWithTheirReason) {
    if (env("KONDRAL_TLS_SERVERS").empty())
        GTEST_SKIP() << "run through tls_servers.py too";
    const auto port = [](const std::string& name) {
        // KONDRAL_TLS_SERVERS holds "name=port" entries separated by ';'. The added leading ';'
        // lets the first entry match too, and the + 2 skips the ';' and the '='.
        const std::string all = ";" + env("KONDRAL_TLS_SERVERS");
        const std::size_t at = all.find(";" + name + "=") + name.size() + 2;
        return all.substr(at, all.find(';', at) - at);
    };
    const struct {
        std::string url;
        std::string ca;
        platform::tls::Problem problem;
    } cases[] = {
        {"https://localhost:" + port("other") + "/x", env("KONDRAL_TLS_CA"),
         platform::tls::Problem::NameMismatch},
        {"https://localhost:" + port("expired") + "/x", env("KONDRAL_TLS_CA"),
         platform::tls::Problem::Expired},
        {"https://localhost:" + port("rogue") + "/x", env("KONDRAL_TLS_CA"),
         platform::tls::Problem::UntrustedIssuer},
        {"https://localhost:" + port("tls10") + "/x", env("KONDRAL_TLS_CA"),
         platform::tls::Problem::Protocol},
        {secure("/dav/x"), "", platform::tls::Problem::UntrustedIssuer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        http.URL = c.url;
        http.TlsOptions.caFile = c.ca;
        const auto [code, reason] = failure([&] { http.Get(); });
        EXPECT_EQ(code, 404);
        // The reason starts with "TLS: " and the problem's text.
        EXPECT_EQ(reason.rfind("TLS: " + TlsProblemText(c.problem), 0), 0u) << reason;
        EXPECT_EQ(http.TlsProblem(), c.problem);
        // Every TLS refusal ends with the same done error, kTlsFailed.
        EXPECT_EQ(http.RequestDoneError(), kTlsFailed);
    }
}

TEST_F(HttpClientTest, RelocationToHttpsIsFollowedAndBackToHttpRefused) {
    http.TlsOptions.caFile = env("KONDRAL_TLS_CA");
    const std::string data(5000, 's');
    TMemoryStream out = streamOf(data);
    http.SendStream = &out;
    http.URL = secure("/dav/moved.bin");
    http.Put();
    TMemoryStream in;
    http.RcvdStream = &in;
    // The clear URL under /tls/ relocates to https, which is followed. Location then holds the
    // https URL.
    http.URL = "http://localhost:" + env("KONDRAL_NGINX_PORT") + "/tls/moved.bin";
    http.Get();
    EXPECT_EQ(http.StatusCode(), 200);
    EXPECT_TRUE(str(in) == data);
    EXPECT_EQ(http.Location(), secure("/dav/moved.bin"));
    // Asked in TLS, never answered in clear.
    http.URL = secure("/clear/moved.bin");
    // A relocation from https back to http is refused.
    EXPECT_EQ(failure([&] { http.Get(); }),
              std::make_pair(404, std::string("Relocation from https to http refused")));
    // `in` ends with this test, so the client must not keep pointing at it.
    http.RcvdStream = nullptr;
}

}  // namespace
}  // namespace kondral::net
