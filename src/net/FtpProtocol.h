// The socket-free half of the FTP client: control-reply assembly in a fixed buffer, status and
// reply-kind parsing, the accepted-reply check, the strict 227 parser, the PORT argument and the
// transfer statistics line. Pure functions and one small class, so they can be fed bytes in
// any split (tests, fuzzing) without a connection.
// Any thread; an FtpReplyBuffer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kondral::net {

// Assembles reply lines from control-connection bytes received in pieces. The buffer is fixed:
// 4096 bytes of which at most 4095 hold data (the receive call is given what is left).
// A line longer than that never overflows it: the bytes held are handed out as one line marked
// overlong, and the rest of that line is dropped up to its end.
class FtpReplyBuffer {
  public:
    static constexpr std::size_t kSize = 4096;
    static constexpr std::size_t kCapacity = kSize - 1;

    // `acceptLF`: a bare LF ends a line; otherwise only CR LF does.
    explicit FtpReplyBuffer(bool acceptLF = true) : acceptLF_(acceptLF) {}

    void setAcceptLF(bool acceptLF) { acceptLF_ = acceptLF; }
    void clear();

    // Where received bytes go and how many may go there (0 only while a complete line or an
    // overlong one is waiting to be taken).
    char* space() { return buffer_ + fill_; }
    std::size_t spaceLeft() const { return kCapacity - fill_; }
    void commit(std::size_t count);
    // Copies as much of `data` as fits; returns the count taken (tests and fuzzing).
    std::size_t feed(std::string_view data);

    struct Line {
        std::string text;  // without its line end and without trailing CR and LF
        bool overlong = false;
    };
    // The next complete line, if any. Call until it returns nothing before receiving again.
    std::optional<Line> nextLine();

    std::size_t held() const { return fill_; }

  private:
    void consume(std::size_t count);

    char buffer_[kSize] = {};
    std::size_t fill_ = 0;
    bool acceptLF_;
    bool skipping_ = false;  // dropping the rest of an overlong line
};

// How a reply line reads: a final line begins with a digit and its number is not followed by
// "-"; every other line is an intermediate (or unnumbered) line.
bool isFinalReplyLine(std::string_view line);
// The leading status number: spaces, tabs, CR and LF skipped, an optional sign, decimal digits
// (capped so that no text overflows it). 0 when there is none.
int replyStatus(std::string_view line);

// The accepted final replies of one command: up to 16 codes, ended by 0.
class FtpAcceptedReplies {
  public:
    static constexpr std::size_t kMax = 16;
    FtpAcceptedReplies() = default;
    FtpAcceptedReplies(std::initializer_list<int> codes);
    // An empty list accepts every code below 500.
    bool accepts(int code) const;

  private:
    int codes_[kMax + 1] = {};
};

// A 227 reply's address and port: "(h1,h2,h3,h4,p1,p2)" with six decimal numbers of at most
// three digits, each 0..255 (spaces around them allowed), and a non-zero port. Anything else
// is refused: the caller never connects on a reply it could not read exactly.
struct FtpPassiveAddress {
    std::string addr;  // dotted
    std::uint16_t port = 0;
};
std::optional<FtpPassiveAddress> parsePassiveReply(std::string_view line);

// The byte count of a 213 reply to SIZE: "213" and one blank, then decimal digits to the end
// of the line (trailing blanks allowed). -1 for anything else, or a count beyond 2^53.
std::int64_t sizeReplyValue(std::string_view line);

// "PORT a,b,c,d,hi,lo" for a dotted IPv4 address and a port.
std::string portCommand(std::string_view dottedAddr, std::uint16_t port);

// "! N bytes received/sent in ..." for a transfer of `bytes` that took `elapsedMs`.
std::string transferStatistics(std::uint64_t bytes, std::uint32_t elapsedMs);

}  // namespace kondral::net
