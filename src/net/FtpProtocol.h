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
#include <vector>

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

// Tells which line ends a reply. A line "ddd-" opens a multi-line reply that only a line
// beginning with the same code followed by a space (or the code alone) ends: the lines between
// are text, whatever they begin with ("200 KB quota" inside a 230- reply ends nothing).
// Outside such a reply a line ends one when isFinalReplyLine says so.
class FtpReplyReader {
  public:
    bool isFinal(std::string_view line);
    void clear() { open_ = 0; }
    bool inMultiLine() const { return open_ != 0; }

  private:
    int open_ = 0;  // the code of the multi-line reply being read
};

// A 227 reply's address and port: six decimal numbers "h1,h2,h3,h4,p1,p2" wherever they stand
// after the status (in parentheses, after "=", or bare), each of at most three digits and
// 0..255, spaces around the commas allowed, and a non-zero port. A run of more or fewer
// numbers is not read; without exactly one readable run the reply is refused, and the caller
// never connects on a reply it could not read.
struct FtpPassiveAddress {
    std::string addr;  // dotted
    std::uint16_t port = 0;
};
std::optional<FtpPassiveAddress> parsePassiveReply(std::string_view line);

// The port of a 229 reply: "(" then three times the same delimiter, the port in decimal, the
// delimiter again and ")" (for example "(|||6446|)"); the address is the control
// connection's.
std::optional<std::uint16_t> parseExtendedPassiveReply(std::string_view line);

// The features a FEAT reply lists (its lines, each ended by CR LF): one a line after a
// blank, each taken by its first word, upper-cased ("UTF8", "EPSV", "MDTM").
std::vector<std::string> featureList(std::string_view replyLines);

// The size a 150 or 125 reply announces as "(N bytes)", if any.
std::optional<std::int64_t> announcedSize(std::string_view line);

// The byte count of a 213 reply to SIZE: "213" and one blank, then decimal digits to the end
// of the line (trailing blanks allowed). -1 for anything else, or a count beyond 2^53.
std::int64_t sizeReplyValue(std::string_view line);

// The host and port of a server text as the settings and the tools hold it: "host" or
// "host:port" (split at the first colon), "[address]" or "[address]:port" for an IPv6
// address, or a bare IPv6 address ("::1", which has no port). Without a port: "ftp".
struct FtpServerText {
    std::string host;
    std::string port;
};
FtpServerText splitServerText(std::string_view server);

// "PORT a,b,c,d,hi,lo" for a dotted IPv4 address and a port.
std::string portCommand(std::string_view dottedAddr, std::uint16_t port);
// "EPRT |1|a.b.c.d|port|" or "EPRT |2|ipv6|port|" (without a scope: it means nothing to the
// server) for an address as the socket layer writes it.
std::string extendedPortCommand(std::string_view address, std::uint16_t port);

// "! N bytes received/sent in ..." for a transfer of `bytes` that took `elapsedMs`.
std::string transferStatistics(std::uint64_t bytes, std::uint32_t elapsedMs);

}  // namespace kondral::net
