// An HTTP response as a server may send it: status line, header fields, a body by length, by
// chunks or until the close, fed in pieces of any size; then the relocation it may ask for.
// Options: [0] bit 0 the request was HTTP/1.0, bit 1 a HEAD request, bit 2 the connection
// stays open after the bytes (no close seen), bit 3 a body limit of 64 bytes; [1] piece sizes.
// Checks: the outcome and the body do not depend on how the bytes were split, a finished body
// has the length the header promised and never passes the limit, a finished response has a
// status of three digits and no transfer coding but a lone chunked, and a relocation the client
// would follow never puts a control character, a blank or a byte of 0x80 and above on the request
// line.
#include <string>

#include "FuzzSupport.h"
#include "net/HttpParser.h"
#include "net/HttpUrl.h"

using namespace kondral;
using Parser = net::THttpResponseParser;

namespace {

struct Outcome {
    Parser::Phase phase;
    net::THttpResponse response;
    std::string body;
    std::string error;
    bool closedBeforeResponse;
};

constexpr std::int64_t kSmallLimit = 64;

Outcome parse(std::string_view bytes, const char* requestVer, bool head, bool closes, bool limited,
              std::uint8_t seed) {
    Outcome out;
    Parser parser;
    parser.reset(requestVer, head,
                 [&out](const char* data, std::size_t size) { out.body.append(data, size); });
    if (limited)
        parser.setBodyLimit(kSmallLimit);
    fuzz::Pieces pieces(seed);
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t count = pieces.next(bytes.size() - at);
        parser.feed(bytes.data() + at, count);
        at += count;
    }
    if (closes)
        parser.finish();
    out.phase = parser.phase();
    out.response = parser.response();
    out.error = parser.error();
    out.closedBeforeResponse = parser.closedBeforeResponse();
    fuzzCheck(parser.bodyBytes() == std::int64_t(out.body.size()));
    fuzzCheck(out.body.size() <= bytes.size());
    fuzzCheck(!limited || std::int64_t(out.body.size()) <= kSmallLimit);
    return out;
}

bool sameResponse(const net::THttpResponse& a, const net::THttpResponse& b) {
    return a.headerLines == b.headerLines && a.statusCode == b.statusCode &&
           a.reasonPhrase == b.reasonPhrase && a.serverVersion == b.serverVersion &&
           a.contentLength == b.contentLength && a.transferEncoding == b.transferEncoding &&
           a.contentType == b.contentType && a.contentEncoding == b.contentEncoding &&
           a.contentRange == b.contentRange && a.acceptRanges == b.acceptRanges &&
           a.authenticate == b.authenticate && a.hasLocation == b.hasLocation &&
           a.location == b.location && a.closeAfterResponse == b.closeAfterResponse;
}

void relocate(const std::string& location) {
    // As the client does: a location with a control character is refused before anything.
    if (net::hasControlCharacter(location))
        return;
    const net::THttpUrl current = net::splitUrl("http://user:pass@127.0.0.1:8080/dav/book.zip?x");
    const net::THttpUrl next = net::resolveLocation(current, location);
    fuzzCheck(!next.scheme.empty() && !next.port.empty() && !next.path.empty());
    fuzzCheck(next.path[0] == '/');
    (void)net::sameOrigin(next, current);
    for (unsigned char c : net::encodePath(next.path))
        fuzzCheck(c > 0x20 && c < 0x7F);
    fuzzCheck(!net::hasControlCharacter(next.host) && !net::hasControlCharacter(next.user) &&
              !net::hasControlCharacter(next.password));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size, 2);
    const char* requestVer = (in.options[0] & 1) ? "1.0" : "1.1";
    const bool head = in.options[0] & 2;
    const bool closes = !(in.options[0] & 4);
    const bool limited = in.options[0] & 8;
    Outcome pieced = parse(in.payload, requestVer, head, closes, limited, in.options[1]);
    Outcome whole = parse(in.payload, requestVer, head, closes, limited, 0);
    fuzzCheck(pieced.phase == whole.phase);
    fuzzCheck(pieced.error == whole.error);
    fuzzCheck(pieced.body == whole.body);
    fuzzCheck(pieced.closedBeforeResponse == whole.closedBeforeResponse);
    fuzzCheck(sameResponse(pieced.response, whole.response));
    const net::THttpResponse& r = whole.response;
    if (whole.phase == Parser::Phase::Failed)
        fuzzCheck(!whole.error.empty());
    if (whole.phase == Parser::Phase::Done && !r.headerLines.empty() && r.statusCode != 0) {
        fuzzCheck(r.statusCode >= 100 && r.statusCode <= 999);
        fuzzCheck(r.transferEncoding.empty() || r.transferEncoding == "chunked");
    }
    if (whole.phase == Parser::Phase::Done && r.contentLength >= 0 &&
        r.transferEncoding != "chunked" && !head && r.statusCode >= 200 && r.statusCode != 204 &&
        r.statusCode != 304)
        fuzzCheck(std::int64_t(whole.body.size()) == r.contentLength);
    if (r.hasLocation)
        relocate(r.location);
    return 0;
}
