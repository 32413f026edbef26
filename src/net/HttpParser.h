// The HTTP response as it arrives: status line, header fields, and the body by length, by
// chunks or until the connection closes. Fed bytes in pieces of any size; the result does not
// depend on how the bytes were split. No socket: the client feeds it what it receives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kondral::net {

struct THttpResponse {
    std::vector<std::string> headerLines;  // every non-empty header line, status line first
    int statusCode = 0;                    // 0 until a status line is read
    std::string reasonPhrase;
    std::string serverVersion;        // "1.0", "1.1" or empty
    std::int64_t contentLength = -1;  // -1 when absent or not a number
    std::string transferEncoding;     // lower-case
    std::string contentType;          // lower-case
    std::string contentEncoding, contentRange, acceptRanges;
    std::string etag;                       // as the server wrote it, a weak one with its "W/"
    std::vector<std::string> authenticate;  // WWW-Authenticate and Proxy-Authenticate values
    bool hasLocation = false;
    std::string location;
    bool closeAfterResponse = false;  // the connection ends with this response
};

// One response. Owner: whoever feeds it; not shared between threads.
class THttpResponseParser {
  public:
    enum class Phase { Header, Body, Done, Failed };
    // The receive buffer's size: no header line or chunk-size line may be longer.
    static constexpr std::size_t kLineLimit = 8192;
    // The whole header, interim 100 responses included, is bounded too.
    static constexpr std::size_t kHeaderLimit = 1 << 20;

    using BodySink = std::function<void(const char* data, std::size_t size)>;

    // Starts a response to a request of HTTP version `requestVer` ("1.0" or "1.1"); a HEAD
    // request's response has no body. Body bytes go to `sink`.
    void reset(std::string_view requestVer, bool headRequest, BodySink sink);

    // The most body bytes taken; a response that declares or sends more fails before the
    // first byte past it reaches the sink. Kept across reset.
    void setBodyLimit(std::int64_t limit) { bodyLimit_ = limit; }

    // Takes all of `data`. Bytes after the end of the response are ignored.
    void feed(const char* data, std::size_t size);
    // The connection has closed: a body read until the close is complete; a response cut
    // short fails.
    void finish();

    Phase phase() const { return phase_; }
    // True when the connection closed before a single byte of the response arrived.
    bool closedBeforeResponse() const { return closedEmpty_; }
    // True once any byte of the response has arrived.
    bool receivedAny() const { return anyByte_; }
    // Why the response failed (phase Failed).
    const std::string& error() const { return error_; }
    const THttpResponse& response() const { return response_; }
    std::int64_t bodyBytes() const { return bodyBytes_; }

  private:
    enum class Body { None, Length, UntilClose, ChunkSize, ChunkData, ChunkEnd, Trailer };

    bool tooLarge(std::int64_t more) const;
    std::string tooLargeText() const;
    void headerLine(std::string_view line);
    void firstLine(std::string_view line);
    void field(std::string_view line);
    void endOfHeader();
    void bodyLine(std::string_view line);
    void deliver(const char* data, std::size_t size);
    void fail(std::string message);
    void done() { phase_ = Phase::Done; }

    Phase phase_ = Phase::Done;
    Body body_ = Body::None;
    THttpResponse response_;
    std::string requestVer_;
    bool head_ = false;
    BodySink sink_;
    std::string line_;  // the line being assembled
    bool firstLinePending_ = true;
    bool anyByte_ = false;
    bool closedEmpty_ = false;
    std::size_t headerBytes_ = 0;
    std::int64_t remaining_ = 0;  // of the body (Length) or of the chunk (ChunkData)
    std::int64_t bodyBytes_ = 0;
    std::int64_t bodyLimit_ = std::int64_t(1) << 62;
    bool lengthSeen_ = false;
    std::string error_;
};

}  // namespace kondral::net
