// The response parser, the request header and URLs, without a socket. Every response is fed
// whole, byte by byte and split at every place in two: the result must not change.
#include <gtest/gtest.h>

#include <string>

#include "net/HttpParser.h"
#include "net/HttpRequest.h"
#include "net/HttpUrl.h"

namespace kondral::net {
namespace {

// The observable result of one parse run; `runEverySplit` compares these across splits, and
// `phase` has no default because `run` always sets it.
struct Outcome {
    THttpResponseParser::Phase phase;
    int status = 0;
    std::string reason;
    std::string body;
    std::string error;
    bool closeAfter = false;
    bool closedEmpty = false;
};

// Feeds `pieces`, then tells of the close when `closed`.
Outcome run(const std::vector<std::string>& pieces, bool closed, const char* ver = "1.0",
            bool head = false) {
    // A fresh parser for every run, so no state from one split can leak into the next.
    THttpResponseParser p;
    Outcome o;
    // The arguments are the request version, whether the request was HEAD, and a body sink.
    // Appending each delivered piece in order makes the collected body independent of how the
    // input was cut.
    p.reset(ver, head, [&o](const char* d, std::size_t n) { o.body.append(d, n); });
    for (const auto& piece : pieces)
        p.feed(piece.data(), piece.size());
    // `finish` reports the end of the stream. Without it, a body framed by the close is left
    // pending and a cut-off response cannot fail.
    if (closed)
        p.finish();
    // Everything is read only after all pieces and the optional close have been handled.
    o.phase = p.phase();
    o.status = p.response().statusCode;
    o.reason = p.response().reasonPhrase;
    o.error = p.error();
    o.closeAfter = p.response().closeAfterResponse;
    o.closedEmpty = p.closedBeforeResponse();
    return o;
}

// `closedEmpty` is left out of the comparison, so a split that changes only that flag would go
// unnoticed.
bool same(const Outcome& a, const Outcome& b) {
    return a.phase == b.phase && a.status == b.status && a.reason == b.reason && a.body == b.body &&
           a.error == b.error && a.closeAfter == b.closeAfter;
}

// Runs `raw` whole, byte by byte and in two at every place; returns the whole run.
Outcome runEverySplit(const std::string& raw, bool closed, const char* ver = "1.0") {
    // The single-piece run is the reference that every other split must match, and it is what the
    // caller checks against its expectations. `head` is not forwarded, so these runs are always
    // non-HEAD.
    Outcome whole = run({raw}, closed, ver);
    std::vector<std::string> bytes;
    // One-character strings, so each byte is a separate `feed` call.
    for (char c : raw)
        bytes.emplace_back(1, c);
    EXPECT_TRUE(same(whole, run(bytes, closed, ver))) << "byte by byte: " << raw;
    // Starting at 1 and stopping before `raw.size()` keeps both halves non-empty. For the 10-byte
    // "HTTP/1.0 2" that is nine two-piece runs besides the byte-by-byte one.
    for (std::size_t i = 1; i < raw.size(); ++i) {
        EXPECT_TRUE(same(whole, run({raw.substr(0, i), raw.substr(i)}, closed, ver)))
            << "split at " << i << ": " << raw;
    }
    return whole;
}

using Phase = THttpResponseParser::Phase;

// One row of the framing table; `error` defaults to empty, so successful rows need not name it.
struct Case {
    const char* name;
    std::string raw;
    bool closed;  // the server closes after sending `raw`
    Phase phase;
    // Zero where no status line was accepted: a malformed one, none at all, or a header-less body.
    int status;
    std::string body;
    std::string error = "";
};

TEST(HttpParser, ReadsBodiesByLengthChunksAndClose) {
    // Every row goes through `runEverySplit`, so each expectation must hold for every cut. Failed
    // rows still carry 200 when the status line was accepted, and may carry a partial body already
    // delivered. Interim 1xx answers are skipped, so the final status counts; if only an interim
    // answer arrives, the status stays 0.
    const Case cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, Phase::Done, 200,
         "hello"},
        {"length, extra bytes ignored", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhello", true,
         Phase::Done, 200, "he"},
        {"LF only", "HTTP/1.0 200 OK\nContent-Length: 3\n\nabc", false, Phase::Done, 200, "abc"},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5;x=y\r\nhello\r\n"
         "1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: 1\r\n\r\n",
         false, Phase::Done, 200, "helloabcdefghijklmnopqrstuvwxyz"},
        {"chunked, close after last chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n0\r\n",
         true, Phase::Done, 200, "abc"},
        {"until close", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nto the end\r\n", true,
         Phase::Done, 200, "to the end\r\n"},
        {"empty body", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false, Phase::Done, 200, ""},
        {"401 with a declared body", "HTTP/1.0 401 Unauthorized\r\nContent-Length: 4\r\n\r\ndeny",
         false, Phase::Done, 401, "deny"},
        {"302 without length has no body", "HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\n", false,
         Phase::Done, 302, ""},
        {"204 never has a body", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", false,
         Phase::Done, 204, ""},
        {"100 Continue from 1.1",
         "HTTP/1.1 100 Continue\r\nX: y\r\n\r\nHTTP/1.1 201 Created\r\n"
         "Content-Length: 2\r\n\r\nok",
         false, Phase::Done, 201, "ok"},
        {"103 Early Hints, then the answer",
         "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.0 100 Continue\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         false, Phase::Done, 200, "ok"},
        {"100 and then nothing", "HTTP/1.0 100 Continue\r\n\r\n", true, Phase::Failed, 0, "",
         "Connection closed in the middle of the response header"},
        {"the same length twice",
         "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", false, Phase::Done,
         200, "ok"},
        {"two lengths that differ",
         "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\nContent-Length: 102400\r\n\r\nab", true,
         Phase::Failed, 200, "", "Conflicting Content-Length values"},
        {"a coding before chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", false,
         Phase::Failed, 200, "", "Unsupported transfer coding: gzip, chunked"},
        {"chunked twice",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         false, Phase::Failed, 200, "", "Unsupported transfer coding: chunked, chunked"},
        {"four-digit status", "HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nok", false,
         Phase::Failed, 0, "", "Malformed status line: HTTP/1.1 2000 OK"},
        {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", false, Phase::Failed, 0, "",
         "Malformed status line: HTTP/1.1 20 OK"},
        {"status glued to the version", "HTTP/1.1200 OK\r\n\r\n", false, Phase::Failed, 0, "",
         "Malformed status line: HTTP/1.1200 OK"},
        {"status below 100", "HTTP/1.1 099 Continue\r\n\r\n", false, Phase::Failed, 0, "",
         "Malformed status line: HTTP/1.1 099 Continue"},
        {"no status line", "Content-Length: 5\r\n\r\nhello", false, Phase::Failed, 0, "",
         "Response without a status line"},
        {"status without a reason", "HTTP/1.0 200\r\nContent-Length: 1\r\n\r\nx", false,
         Phase::Done, 200, "x"},
        {"header-less HTML", "<HTML><body>hi</body>\r\n</HTML>", true, Phase::Done, 0,
         "<HTML><body>hi</body>\r\n</HTML>"},
        {"header-less doctype", "<!doctype html>\nx", true, Phase::Done, 0, "<!doctype html>\nx"},
        // Failures: never a short body taken as whole, never a hang on a closed connection.
        {"short body", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhello", true, Phase::Failed,
         200, "hello", "Connection closed before the whole body arrived"},
        {"chunked without last chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n",
         true, Phase::Failed, 200, "abc", "Connection closed before the last chunk"},
        {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true,
         Phase::Failed, 200, "ab", "Connection closed before the last chunk"},
        {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
         Phase::Failed, 200, "", "Invalid chunk size"},
        {"chunk size empty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", false,
         Phase::Failed, 200, "", "Invalid chunk size"},
        {"chunk size overflows",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "1000000000000000000000001\r\n",
         false, Phase::Failed, 200, "", "Invalid chunk size"},
        {"chunk size beyond 2^31",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "80000000\r\n",
         false, Phase::Failed, 200, "", "Invalid chunk size"},
        {"chunk longer than its size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\nabc\r\n",
         false, Phase::Failed, 200, "ab", "Chunk longer than its size"},
        {"negative length", "HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n", false, Phase::Failed,
         200, "", "Invalid Content-Length: -1"},
        {"length beyond 2^31", "HTTP/1.0 200 OK\r\nContent-Length: 2147483648\r\n\r\n", false,
         Phase::Failed, 200, "", "Invalid Content-Length: 2147483648"},
        {"length not a number reads to the close", "HTTP/1.0 200 OK\r\nContent-Length: x\r\n\r\nab",
         true, Phase::Done, 200, "ab"},
        {"closed mid-header", "HTTP/1.0 200 OK\r\nContent-Le", true, Phase::Failed, 200, "",
         "Connection closed in the middle of the response header"},
        {"closed in the status line", "HTTP/1.0 2", true, Phase::Failed, 0, "",
         "Connection closed in the middle of the response header"},
    };
    // The trace tags every failure inside `runEverySplit`, including its per-split checks, with
    // the row name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The close flag comes from the row; the request version stays at the default "1.0".
        Outcome o = runEverySplit(c.raw, c.closed);
        EXPECT_EQ(o.phase, c.phase);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.body, c.body);
        EXPECT_EQ(o.error, c.error);
    }
}

// A body past the limit fails before a byte beyond it is stored, whether it is declared,
// chunked or read until the close; the bytes under the limit do not depend on the split.
TEST(HttpParser, BodyLimitStopsTheDownload) {
    // One 11-byte body, "hello world", framed three ways: a declared length, chunks of 6 and 5,
    // and reading to the close. Each is one byte past the limit of 10 set below.
    const std::string cases[] = {
        "HTTP/1.0 200 OK\r\nContent-Length: 11\r\n\r\nhello world",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello "
        "\r\n5\r\nworld\r\n0\r\n\r\n",
        "HTTP/1.0 200 OK\r\n\r\nhello world",
    };
    for (const std::string& raw : cases) {
        SCOPED_TRACE(raw);
        // Two piece sizes: the whole response at once, and one byte at a time.
        for (std::size_t piece : {raw.size(), std::size_t(1)}) {
            THttpResponseParser p;
            std::string body;
            p.reset("1.0", false, [&](const char* d, std::size_t n) { body.append(d, n); });
            // The limit is set after `reset` and before any byte is fed.
            p.setBodyLimit(10);
            for (std::size_t at = 0; at < raw.size(); at += piece)
                p.feed(raw.data() + at, std::min(piece, raw.size() - at));
            // `finish` is called even when the parse has already failed; the error is expected to
            // stay the limit error.
            p.finish();
            EXPECT_EQ(p.phase(), Phase::Failed);
            EXPECT_EQ(p.error(), "Download larger than 10 bytes refused");
            // No more than 10 bytes may reach the sink, so the limit is enforced before bytes are
            // handed over, not afterwards.
            EXPECT_LE(body.size(), 10u);
        }
    }
    // The boundary case: with a limit of 11, a body of exactly 11 bytes completes, so the limit is
    // inclusive.
    THttpResponseParser p;
    // A null sink is accepted; the body is then only counted.
    p.reset("1.0", false, nullptr);
    p.setBodyLimit(11);
    const std::string fits = "HTTP/1.0 200 OK\r\nContent-Length: 11\r\n\r\nhello world";
    p.feed(fits.data(), fits.size());
    // No `finish` is needed because the declared length completes the response.
    EXPECT_EQ(p.phase(), Phase::Done);
}

TEST(HttpParser, ReadsStatusLineAndFields) {
    THttpResponseParser p;
    p.reset("1.0", false, nullptr);
    // Two authenticate fields differ in name case and spacing, the content type is mixed case, and
    // one line has no colon at all.
    std::string raw =
        "HTTP/1.1 401 Unauthorized access\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
        "www-authenticate:   NTLM\r\nContent-Type: Text/HTML\r\nLocation: /next\r\n"
        "Connection: Keep-Alive\r\nno colon here\r\nContent-Length: 3\r\n\r\nabc";
    // The test expects this line without a colon not to stop the parse, since the phase below is
    // Done.
    p.feed(raw.data(), raw.size());
    const THttpResponse& r = p.response();
    EXPECT_EQ(p.phase(), Phase::Done);
    EXPECT_EQ(r.serverVersion, "1.1");
    EXPECT_EQ(r.statusCode, 401);
    EXPECT_EQ(r.reasonPhrase, "Unauthorized access");
    // Both authenticate values are kept in arrival order, matched regardless of the name's case,
    // with the leading spaces trimmed.
    EXPECT_EQ(r.authenticate, (std::vector<std::string>{"Basic realm=\"x\"", "NTLM"}));
    // The content type value is lowercased.
    EXPECT_EQ(r.contentType, "text/html");
    EXPECT_TRUE(r.hasLocation);
    EXPECT_EQ(r.location, "/next");
    // A 1.1 server answering a 1.0 request would otherwise close, but "Keep-Alive" in the
    // Connection field keeps it open; this is matched case-insensitively.
    EXPECT_FALSE(r.closeAfterResponse);
    EXPECT_EQ(r.contentLength, 3);
    EXPECT_EQ(r.headerLines.size(), 8u);
    // Body bytes are counted even though the sink is null.
    EXPECT_EQ(p.bodyBytes(), 3);
}

TEST(HttpParser, KnowsWhenTheConnectionEnds) {
    // Request version, server version and Connection field decide together.
    struct {
        const char* requestVer;
        std::string raw;
        bool closeAfter;
    } cases[] = {
        {"1.0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
        {"1.0", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", false},
        {"1.1", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
        {"1.1", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", true},
        {"1.1", "HTTP/1.1 200 OK\r\nConnection:  close \r\nContent-Length: 0\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        // No close is signalled, so the decision must come from the header alone.
        Outcome o = run({c.raw}, false, c.requestVer);
        EXPECT_EQ(o.closeAfter, c.closeAfter) << c.requestVer << " " << c.raw;
    }
}

TEST(HttpParser, BoundsLinesAndTheHeader) {
    // "X: " plus 8200 bytes is well past the 8192-byte line limit.
    std::string longLine = "HTTP/1.0 200 OK\r\nX: " + std::string(8200, 'a') + "\r\n\r\n";
    // The error is the same for every split, so the limit applies to the assembled line, not to
    // each piece.
    EXPECT_EQ(runEverySplit(longLine, false).error, "Header line longer than 8192 bytes");
    std::string longChunkLine =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(9000, '0') + "1\r\n";
    EXPECT_EQ(run({longChunkLine}, false).error, "Header line longer than 8192 bytes");
    // A line of exactly the buffer's size is fine.
    std::string fits = "HTTP/1.0 200 OK\r\nX: " + std::string(8192 - 3, 'a') + "\r\n\r\n";
    EXPECT_EQ(run({fits}, true).phase, Phase::Done);
    // Endless interim answers or fields end too.
    std::string interim;
    // Each interim answer is 19 bytes. The loop stops only once the total exceeds `kHeaderLimit`,
    // so the limit covers all interim headers together, not each one.
    while (interim.size() <= THttpResponseParser::kHeaderLimit)
        interim += "HTTP/1.1 100 Go\r\n\r\n";
    EXPECT_EQ(run({interim}, false, "1.1").error, "Response header too large");
    // So do endless trailer fields after the last chunk.
    std::string trailers = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
    // Each trailer line is 11 + 100 + 2 = 113 bytes, repeated past `kHeaderLimit`. Trailers after
    // the last chunk count against the header limit too.
    while (trailers.size() <= THttpResponseParser::kHeaderLimit + 100)
        trailers += "X-Trailer: " + std::string(100, 't') + "\r\n";
    EXPECT_EQ(run({trailers}, false, "1.1").error, "Response header too large");
}

TEST(HttpParser, ClosedBeforeAnyByteIsAnEmptyAnswer) {
    // No bytes at all, then a close. This is Done with `closedBeforeResponse` set, unlike a close
    // inside the status line, which fails.
    Outcome o = run({}, true);
    EXPECT_EQ(o.phase, Phase::Done);
    EXPECT_TRUE(o.closedEmpty);
    EXPECT_EQ(o.status, 0);
}

TEST(HttpParser, HeadHasNoBody) {
    // A HEAD request, so the declared 100 bytes are never awaited and the parse finishes without
    // `finish`.
    Outcome o = run({"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n"}, false, "1.0", true);
    EXPECT_EQ(o.phase, Phase::Done);
}

TEST(HttpRequest, ComposesLinesInTheirOrder) {
    // Port 8080 appears in the Host line. `hasBody` with a zero length still yields a
    // Content-Length line.
    THttpRequestHeader h;
    h.method = "PUT";
    h.path = "/a/D2IzeVuve.zip";
    h.version = "1.0";
    h.accept = "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";
    h.contentType = "application/x-www-form-urlencoded";
    h.agent = "Mozilla/4.0 (compatible; Kondral)";
    h.host = "example.org";
    h.port = "8080";
    h.hasBody = true;
    h.contentLength = 0;
    h.authorization = "Basic dTpw";
    // The expected order is request line, Accept, Content-Type, User-Agent, Host, Content-Length,
    // Authorization, then the blank line.
    EXPECT_EQ(composeRequestHeader(h),
              "PUT /a/D2IzeVuve.zip HTTP/1.0\r\n"
              "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n"
              "User-Agent: Mozilla/4.0 (compatible; Kondral)\r\n"
              "Host: example.org:8080\r\n"
              "Content-Length: 0\r\n"
              "Authorization: Basic dTpw\r\n"
              "\r\n");
    // A copy with every optional field set. The expected output has no Content-Type line although
    // `contentType` is still set, so with `hasBody` false both body fields are left out.
    THttpRequestHeader all = h;
    all.method = "GET";
    all.hasBody = false;
    // Port "80" is dropped from the Host line.
    all.port = "80";
    all.sender = "s";
    all.reference = "r";
    all.connection = "Keep-alive";
    all.acceptLanguage = "ja";
    all.noCache = true;
    all.proxyConnection = "p";
    all.cookie = "c=1";
    // `rangeEnd` alone gives the suffix form "bytes=-9".
    all.rangeEnd = "9";
    EXPECT_EQ(composeRequestHeader(all),
              "GET /a/D2IzeVuve.zip HTTP/1.0\r\nFrom: s\r\n"
              "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
              "Referer: r\r\nConnection: Keep-alive\r\nAccept-Language: ja\r\n"
              "User-Agent: Mozilla/4.0 (compatible; Kondral)\r\nHost: example.org\r\n"
              "Pragma: no-cache\r\nProxy-Connection: p\r\nAuthorization: Basic dTpw\r\n"
              "Cookie: c=1\r\nRange: bytes=-9\r\n\r\n");
    // An IPv6 address goes into the Host header in brackets, with or without the port.
    THttpRequestHeader v6 = h;
    // An address containing colons is wrapped in brackets in the Host line.
    v6.host = "::1";
    EXPECT_NE(composeRequestHeader(v6).find("\r\nHost: [::1]:8080\r\n"), std::string::npos);
    v6.port = "80";
    EXPECT_NE(composeRequestHeader(v6).find("\r\nHost: [::1]\r\n"), std::string::npos);
}

TEST(HttpUrl, SplitsUrls) {
    // The rows expect the scheme lowercased, the default port chosen by scheme (80 or 443), and a
    // missing scheme read as http. An empty path becomes "/", and a query right after the host
    // gets a "/" in front.
    struct {
        const char* url;
        const char* scheme;
        const char* user;
        const char* password;
        const char* host;
        const char* port;
        const char* path;
    } cases[] = {
        {"http://host/a/b.zip", "http", "", "", "host", "80", "/a/b.zip"},
        {"HTTP://host:8080", "http", "", "", "host", "8080", "/"},
        {"http://u:p:q@x@host:81/p?q=1", "http", "u", "p:q@x", "host", "81", "/p?q=1"},
        {"https://host/x", "https", "", "", "host", "443", "/x"},
        {"host?x=1", "http", "", "", "host", "80", "/?x=1"},
        {"/only/path", "http", "", "", "", "80", "/only/path"},
        {"http://[::1]:8080/path", "http", "", "", "::1", "8080", "/path"},
        {"http://u:p@[fe80::1%2]/x", "http", "u", "p", "fe80::1%2", "80", "/x"},
        {"http://[::1]?q", "http", "", "", "::1", "80", "/?q"},
        {"http://[::1/x", "http", "", "", "[::1", "80", "/x"},  // an open bracket: no address
    };
    for (const auto& c : cases) {
        THttpUrl u = splitUrl(c.url);
        EXPECT_EQ(u.scheme, c.scheme) << c.url;
        EXPECT_EQ(u.user, c.user) << c.url;
        EXPECT_EQ(u.password, c.password) << c.url;
        EXPECT_EQ(u.host, c.host) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
        EXPECT_EQ(u.path, c.path) << c.url;
    }
}

TEST(HttpUrl, ResolvesRelocationTargets) {
    // The base URL has credentials, port 81, and a query containing "/b".
    THttpUrl cur = splitUrl("http://u:p@host:81/dir/sub/file.zip?a=/b");
    struct {
        const char* location;
        const char* host;
        const char* port;
        const char* path;
        bool sameOrigin;
    } cases[] = {
        {"/root.zip", "host", "81", "/root.zip", true},
        {"other.zip", "host", "81", "/dir/sub/other.zip", true},
        {"../up.zip#frag", "host", "81", "/dir/sub/../up.zip", true},
        {"http://127.0.0.1/x", "127.0.0.1", "80", "/x", false},
        {"HTTP://host:81/y#z", "host", "81", "/y", true},
        {"https://host:81/y", "host", "81", "/y", false},
    };
    for (const auto& c : cases) {
        THttpUrl t = resolveLocation(cur, c.location);
        EXPECT_EQ(t.host, c.host) << c.location;
        EXPECT_EQ(t.port, c.port) << c.location;
        EXPECT_EQ(t.path, c.path) << c.location;
        EXPECT_EQ(sameOrigin(t, cur), c.sameOrigin) << c.location;
    }
    // A relative target keeps the current credentials.
    EXPECT_EQ(resolveLocation(cur, "other").user, "u");
    THttpUrl withOwn = resolveLocation(cur, "http://v:w@127.0.0.1/");
    EXPECT_TRUE(withOwn.hasCredentials);
    EXPECT_EQ(withOwn.user, "v");
    EXPECT_EQ(withOwn.password, "w");
    // An absolute target carries only its own credentials; the current ones are not copied into
    // it.
    EXPECT_FALSE(resolveLocation(cur, "http://127.0.0.1/").hasCredentials);
}

TEST(HttpUrl, EncodesPathsAndFindsControlCharacters) {
    // The space and the non-ASCII bytes become uppercase percent escapes. The existing "%20" in
    // the query is not encoded twice, and "/" and "?" are kept.
    EXPECT_EQ(encodePath("/a b/\xe3\x81\x82?x=%20"), "/a%20b/%E3%81%82?x=%20");
    // CR, LF, tab and DEL all count as control characters.
    for (const char* bad : {"/a\rb", "/a\nb", "/a\tb", "/a\x7f"}) {
        EXPECT_TRUE(hasControlCharacter(bad)) << bad;
    }
    // The explicit length keeps the embedded NUL, which a plain C string would end at.
    EXPECT_TRUE(hasControlCharacter(std::string("/a\0b", 4)));
    // A space, a percent escape and the reserved punctuation are not control characters.
    EXPECT_FALSE(hasControlCharacter("http://h/a b/%41~!$&'()*+,;=:@"));
}

}  // namespace
}  // namespace kondral::net
