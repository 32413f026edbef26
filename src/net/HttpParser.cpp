/*
 * Parses an HTTP/1.x response that arrives in pieces of any size. feed splits the bytes into
 * header lines, which fill a THttpResponse, and body bytes, which go to the sink given to reset.
 * reset must come before each response, and finish is called when the connection closes. phase_
 * moves from Header to Body, and ends either in done() or in fail(), which keeps error_. After
 * either end, feed ignores further bytes. endOfHeader picks the body framing from the header: a
 * declared length, a lone chunked coding, or reading until the server closes.
 */
#include "net/HttpParser.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kondral::net {

namespace {

// The largest length or chunk size accepted. The parsing loops stop growing a number once it
// passes this, so the int64 never overflows.
constexpr std::int64_t kLargestLength = 0x7FFFFFFF;

// The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Trims only spaces and tabs; feed has already removed the CR.
std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Only s is lowered, so prefix must already be lowercase.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == prefix;
}

}  // namespace

// closeAfterResponse starts true for a 1.0 request, so a response that never reaches its status
// line still ends in a close. headRequest makes endOfHeader skip the body, whatever length is
// declared.
void THttpResponseParser::reset(std::string_view requestVer, bool headRequest, BodySink sink) {
    phase_ = Phase::Header;
    body_ = Body::None;
    response_ = THttpResponse{};
    requestVer_ = std::string(requestVer);
    response_.closeAfterResponse = requestVer_ == "1.0";
    head_ = headRequest;
    sink_ = std::move(sink);
    line_.clear();
    firstLinePending_ = true;
    anyByte_ = false;
    closedEmpty_ = false;
    headerBytes_ = 0;
    remaining_ = 0;
    bodyBytes_ = 0;
    lengthSeen_ = false;
    error_.clear();
}

void THttpResponseParser::feed(const char* data, std::size_t size) {
    std::size_t i = 0;
    if (size > 0 && phase_ == Phase::Header)
        anyByte_ = true;
    while (i < size && (phase_ == Phase::Header || phase_ == Phase::Body)) {
        if (phase_ == Phase::Body &&
            (body_ == Body::Length || body_ == Body::UntilClose || body_ == Body::ChunkData)) {
            // Length and ChunkData take at most remaining_, and UntilClose takes everything. For
            // example, with remaining_ at 10 in ChunkData and 25 bytes fed, 10 are delivered and
            // the other 15 go on in line mode.
            std::size_t take = size - i;
            if (body_ != Body::UntilClose)
                take = std::size_t(std::min<std::int64_t>(take, remaining_));
            // The part that fits goes out first. With a limit of 100, 90 bytes stored and 30
            // arriving, 10 are delivered and then the parse fails.
            if (tooLarge(std::int64_t(take))) {
                // What fits goes first, so the result does not depend on how bytes were split.
                deliver(data + i, std::size_t(std::max<std::int64_t>(0, bodyLimit_ - bodyBytes_)));
                fail(tooLargeText());
                return;
            }
            deliver(data + i, take);
            i += take;
            if (body_ == Body::UntilClose)
                continue;
            remaining_ -= std::int64_t(take);
            if (remaining_ == 0) {
                if (body_ == Body::Length) {
                    done();
                } else {
                    // The CRLF that follows the chunk data must come next, as an empty line.
                    body_ = Body::ChunkEnd;
                }
            }
            continue;
        }
        // Line mode: the header, chunk-size lines, chunk ends and trailers.
        const void* lf = std::memchr(data + i, '\n', size - i);
        // Without an LF, the partial line waits in line_ for the next feed.
        std::size_t end = lf ? std::size_t(static_cast<const char*>(lf) - data) : size;
        // This check comes before the append, so a line with no LF fails as soon as it is too long
        // instead of growing line_ without end.
        if (line_.size() + (end - i) > kLineLimit + 1) {  // + 1: the CR before the LF
            fail("Header line longer than 8192 bytes");
            return;
        }
        // Header and trailer bytes, their LFs included, count together against kHeaderLimit;
        // chunk-size lines do not count.
        if (phase_ == Phase::Header || body_ == Body::Trailer) {
            headerBytes_ += end - i + (lf ? 1 : 0);
            if (headerBytes_ > kHeaderLimit) {
                fail("Response header too large");
                return;
            }
        }
        line_.append(data + i, end - i);
        i = end;
        if (!lf)
            break;
        ++i;
        std::string line;
        line.swap(line_);
        bool hadCr = !line.empty() && line.back() == '\r';
        if (hadCr)
            line.pop_back();
        // Checked again once the CR is gone: a line one byte over the limit passed the first check
        // only if that last byte was the CR.
        if (line.size() > kLineLimit) {
            fail("Header line longer than 8192 bytes");
            return;
        }
        if (phase_ == Phase::Body) {
            bodyLine(line);
            continue;
        }
        // A response that opens with an HTML tag instead of a status line is read as a bare body.
        // The line ending is put back because it belongs to that body.
        if (firstLinePending_ && !line.empty() && line[0] == '<' &&
            (startsWithNoCase(line, "<html>") || startsWithNoCase(line, "<!doctype"))) {
            // A body without a header: it runs until the server closes.
            if (response_.contentType.empty())
                response_.contentType = "text/html";
            phase_ = Phase::Body;
            body_ = Body::UntilClose;
            line += hadCr ? "\r\n" : "\n";
            if (tooLarge(std::int64_t(line.size()))) {
                deliver(line.data(),
                        std::size_t(std::max<std::int64_t>(0, bodyLimit_ - bodyBytes_)));
                fail(tooLargeText());
                return;
            }
            deliver(line.data(), line.size());
            continue;
        }
        headerLine(line);
    }
}

void THttpResponseParser::headerLine(std::string_view line) {
    if (line.empty()) {
        endOfHeader();
        return;
    }
    // Every line is kept as it came, the status line included.
    response_.headerLines.emplace_back(line);
    if (firstLinePending_) {
        firstLinePending_ = false;
        firstLine(line);
    } else {
        field(line);
    }
}

// "HTTP/1.x" and a status of exactly three digits, or no response this client can read.
void THttpResponseParser::firstLine(std::string_view line) {
    // For example, "HTTP/1.1 200 OK" gives serverVersion "1.1", status 200 and reason "OK".
    if (line.substr(0, 8) != "HTTP/1.0" && line.substr(0, 8) != "HTTP/1.1") {
        fail("Response without a status line");
        return;
    }
    response_.serverVersion = std::string(line.substr(5, 3));
    // Keep-alive is the default only when both sides speak 1.1; a later Connection field can still
    // change it.
    response_.closeAfterResponse =
        requestVer_ == "1.0" || (requestVer_ == "1.1" && response_.serverVersion == "1.0");
    std::size_t at = 8;
    while (at < line.size() && isBlank(line[at]))
        ++at;
    const auto digit = [&](std::size_t k) {
        return k < line.size() && std::isdigit(static_cast<unsigned char>(line[k]));
    };
    // Three digits, the first of them a class (1 to 9): "099" is no status.
    if (at == 8 || !digit(at) || line[at] == '0' || !digit(at + 1) || !digit(at + 2) ||
        digit(at + 3) || (at + 3 < line.size() && !isBlank(line[at + 3]))) {
        fail("Malformed status line: " + std::string(line.substr(0, 64)));
        return;
    }
    response_.statusCode =
        (line[at] - '0') * 100 + (line[at + 1] - '0') * 10 + (line[at + 2] - '0');
    at += 3;
    // Skips one separator; the reason phrase may be empty.
    if (at < line.size())
        ++at;
    response_.reasonPhrase = std::string(line.substr(std::min(at, line.size())));
}

void THttpResponseParser::field(std::string_view line) {
    std::size_t colon = line.find(':');
    // Lines without a colon are skipped. Names are compared lowercased, and values lose only their
    // leading blanks unless trimmed below.
    if (colon == std::string_view::npos)
        return;
    std::string name = lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && isBlank(value.front()))
        value.remove_prefix(1);

    if (name == "location") {
        response_.hasLocation = true;
        response_.location = std::string(value);
    } else if (name == "content-length") {
        std::string_view digits = trim(value);
        bool negative = !digits.empty() && digits[0] == '-';
        if (negative)
            digits.remove_prefix(1);
        bool number = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        });
        // An unreadable value such as "abc" marks the length unknown rather than failing. A
        // negative value, or one such as "5000000000", fails instead.
        if (!number) {
            response_.contentLength = -1;
            return;
        }
        std::int64_t n = 0;
        for (char c : digits) {
            n = n * 10 + (c - '0');
            if (n > kLargestLength)
                break;
        }
        if (negative || n > kLargestLength) {
            fail("Invalid Content-Length: " + std::string(trim(value)));
            return;
        }
        // Two lengths that differ leave no way to know where the body ends.
        if (lengthSeen_ && response_.contentLength != n) {
            fail("Conflicting Content-Length values");
            return;
        }
        lengthSeen_ = true;
        response_.contentLength = n;
    } else if (name == "transfer-encoding") {
        std::string codings = lower(trim(value));
        if (!response_.transferEncoding.empty())
            codings = response_.transferEncoding + ", " + codings;
        response_.transferEncoding = codings;
    } else if (name == "content-type") {
        response_.contentType = lower(value);
    } else if (name == "content-encoding") {
        response_.contentEncoding = std::string(value);
    } else if (name == "content-range") {
        response_.contentRange = std::string(value);
    } else if (name == "accept-ranges") {
        response_.acceptRanges = std::string(value);
    } else if (name == "etag") {
        response_.etag = std::string(trim(value));
    } else if (name == "www-authenticate" || name == "proxy-authenticate") {
        response_.authenticate.emplace_back(value);
    } else if (name == "connection" || name == "proxy-connection") {
        // Only exactly "close" or "keep-alive" has an effect, and the last such field wins.
        std::string v = lower(trim(value));
        if (v == "close")
            response_.closeAfterResponse = true;
        if (v == "keep-alive")
            response_.closeAfterResponse = false;
    }
}

void THttpResponseParser::endOfHeader() {
    const int interim = response_.statusCode;
    // Clearing response_ drops the interim lines too, so the result holds only the final response.
    if (interim >= 100 && interim < 200 && interim != 101) {
        // An interim answer (100 Continue, 103 Early Hints): the real one follows.
        response_ = THttpResponse{};
        response_.closeAfterResponse = requestVer_ == "1.0";
        firstLinePending_ = true;
        lengthSeen_ = false;
        return;
    }
    if (interim == 101) {
        fail("Unexpected 101 Switching Protocols");
        return;
    }
    const THttpResponse& r = response_;
    // Nothing here asks for a transfer coding but chunked, and a body framed by one it cannot
    // undo would be stored as it came: only a lone "chunked" is read.
    bool chunked = r.transferEncoding == "chunked";
    if (!r.transferEncoding.empty() && !chunked) {
        fail("Unsupported transfer coding: " + r.transferEncoding);
        return;
    }
    int status = r.statusCode;
    bool noBody = head_ || r.contentLength == 0;
    // With a length of -1 and no chunking, these statuses count as bodiless instead of being read
    // until the close.
    if (r.contentLength == -1 && !chunked &&
        (status < 200 || status == 204 || status == 301 || status == 302 || status == 304 ||
         status == 401 || status == 407)) {
        noBody = true;
    }
    // These never carry a body, whatever length they declare.
    if ((status >= 100 && status < 200) || status == 204 || status == 304)
        noBody = true;
    if (noBody) {
        done();
        return;
    }
    // A declared length over the limit fails before any body byte is delivered; chunked and
    // until-close bodies are checked as their bytes arrive.
    if (!chunked && r.contentLength > 0 && tooLarge(r.contentLength)) {
        fail(tooLargeText());
        return;
    }
    phase_ = Phase::Body;
    if (chunked) {
        body_ = Body::ChunkSize;
    } else if (r.contentLength > 0) {
        body_ = Body::Length;
        remaining_ = r.contentLength;
    } else {
        body_ = Body::UntilClose;
    }
}

void THttpResponseParser::bodyLine(std::string_view line) {
    switch (body_) {
        case Body::ChunkSize: {
            // Chunk extensions after ';' are dropped. Testing n before each multiply keeps the hex
            // value from overflowing, and the sum with bodyBytes_ is capped as well.
            std::string_view size = trim(line.substr(0, line.find(';')));
            if (size.empty()) {
                fail("Invalid chunk size");
                return;
            }
            std::int64_t n = 0;
            for (char c : size) {
                int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                        : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                    : -1;
                if (d < 0 || n > kLargestLength) {
                    fail("Invalid chunk size");
                    return;
                }
                n = n * 16 + d;
            }
            if (n > kLargestLength || bodyBytes_ + n > kLargestLength) {
                fail("Invalid chunk size");
                return;
            }
            // Size 0 marks the last chunk. Trailer lines follow until an empty line, counted like
            // header bytes.
            if (n == 0) {
                body_ = Body::Trailer;
            } else {
                body_ = Body::ChunkData;
                remaining_ = n;
            }
            return;
        }
        case Body::ChunkEnd:
            if (!line.empty()) {
                fail("Chunk longer than its size");
                return;
            }
            body_ = Body::ChunkSize;
            return;
        case Body::Trailer:
            if (line.empty())
                done();
            return;
        default:
            return;
    }
}

// Called when the connection closes. A close before any byte sets closedEmpty_ and counts as done.
// A close while reading until close, or during the trailer, completes the response. Any other
// close in the body is a failure. A parse that has already ended is left as it is.
void THttpResponseParser::finish() {
    if (phase_ == Phase::Header) {
        if (!anyByte_) {
            closedEmpty_ = true;
            done();
        } else {
            fail("Connection closed in the middle of the response header");
        }
    } else if (phase_ == Phase::Body) {
        if (body_ == Body::UntilClose || body_ == Body::Trailer) {
            done();
        } else if (body_ == Body::Length) {
            fail("Connection closed before the whole body arrived");
        } else {
            fail("Connection closed before the last chunk");
        }
    }
}

bool THttpResponseParser::tooLarge(std::int64_t more) const {
    // bodyLimit_ bounds the total delivered, so tooLarge(0) holds only when already past it.
    return bodyBytes_ + more > bodyLimit_;
}

std::string THttpResponseParser::tooLargeText() const {
    return "Download larger than " + std::to_string(bodyLimit_) + " bytes refused";
}

// Empty pieces are skipped. Bytes are counted even when there is no sink, so the limit applies to
// dropped bodies too.
void THttpResponseParser::deliver(const char* data, std::size_t size) {
    if (size == 0)
        return;
    bodyBytes_ += std::int64_t(size);
    if (sink_)
        sink_(data, size);
}

// Phase::Failed ends the feed loop, so later bytes are ignored.
void THttpResponseParser::fail(std::string message) {
    phase_ = Phase::Failed;
    error_ = std::move(message);
}

}  // namespace kondral::net
