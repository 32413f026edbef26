// Reply assembly and parsing without a connection: every split of the input gives the same
// lines, the buffer never overflows, and the 227 parser takes only exact replies.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "net/FtpProtocol.h"

using namespace kondral::net;

namespace {

struct Assembled {
    std::vector<std::string> lines;
    std::vector<bool> overlong;
};

// Feeds `input` in pieces of at most `piece` bytes, taking lines after every piece as the client
// does after every receive.
Assembled assemble(const std::string& input, std::size_t piece, bool acceptLF = true) {
    // A fresh buffer for each call, so nothing held from one split carries into the next.
    FtpReplyBuffer buffer(acceptLF);
    Assembled out;
    std::size_t at = 0;
    while (at < input.size()) {
        // The last piece takes whatever remains. For example, 10 bytes in pieces of 4 are offered
        // as 4, 4 and 2.
        const std::size_t want = std::min(piece, input.size() - at);
        // feed reports how many bytes it took, which can be fewer than offered when the buffer is
        // full. The loop resumes at `at`, so the untaken bytes are offered again after the lines
        // are drained.
        const std::size_t taken = buffer.feed(std::string_view(input).substr(at, want));
        at += taken;
        // Checked after each feed and before any line is taken, the point where the buffer is
        // fullest.
        EXPECT_LE(buffer.held(), FtpReplyBuffer::kCapacity);
        // Every complete line is drained after each feed, as the client does, so the buffer has
        // room for the next piece.
        while (auto line = buffer.nextLine()) {
            out.lines.push_back(line->text);
            out.overlong.push_back(line->overlong);
        }
        // If nothing was taken and no line came out, every later feed would take nothing too.
        // Breaking here turns an endless loop into one failure.
        if (taken == 0 && want > 0) {
            ADD_FAILURE() << "buffer full with no line to take";
            break;
        }
    }
    return out;
}

TEST(FtpReplyBuffer, EverySplitOfAMultiLineReplyGivesTheSameLines) {
    // Mixes CR LF, a bare LF, a line without a status number, and a CR CR LF ending whose extra CR
    // is not kept in the line.
    const std::string input =
        "220-Welcome\r\n"
        "220-second line\n"
        "no number here\r\n"
        "220 ready\r\n"
        "331 Password required\r\r\n";
    const std::vector<std::string> expected = {"220-Welcome", "220-second line", "no number here",
                                               "220 ready", "331 Password required"};
    // Every piece size from 1 to the whole input, so at some size each line end falls split across
    // two feeds.
    for (std::size_t piece = 1; piece <= input.size(); ++piece) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(assemble(input, piece).lines, expected);
    }
}

TEST(FtpReplyBuffer, BareLineFeedEndsALineOnlyWithAcceptLF) {
    // With pieces of 3, the LF after "200 a" arrives in its own feed, so a line end that crosses
    // feeds is tested too.
    EXPECT_EQ(assemble("200 a\n200 b\r\n", 3, true).lines,
              (std::vector<std::string>{"200 a", "200 b"}));
    // Without it the bare LF stays inside the line, which the next CR LF ends.
    EXPECT_EQ(assemble("200 a\n200 b\r\n", 3, false).lines,
              (std::vector<std::string>{"200 a\n200 b"}));
    // A CR LF split across two receives still ends the line.
    EXPECT_EQ(assemble("200 a\r\n", 6, false).lines, (std::vector<std::string>{"200 a"}));
}

TEST(FtpReplyBuffer, ZeroByteIsAnOrdinaryByte) {
    // The length is given as 16 because the literal holds a zero byte: "200 a" (5) + zero (1) +
    // "b" (1) + CR LF (2) + "250 c\r\n" (7).
    const std::string input("200 a\0b\r\n250 c\r\n", 16);
    const auto out = assemble(input, 4);
    ASSERT_EQ(out.lines.size(), 2u);
    // The expected text is built with an explicit length for the same reason, so its zero byte is
    // compared.
    EXPECT_EQ(out.lines[0], std::string("200 a\0b", 7));
    EXPECT_EQ(out.lines[1], "250 c");
}

TEST(FtpReplyBuffer, OverlongLineIsCutAndItsTailDropped) {
    for (bool acceptLF : {true, false}) {
        // Byte by byte, below the capacity and above it, so the cut falls inside a feed and across
        // feeds.
        for (std::size_t piece : {std::size_t{1}, std::size_t{700}, std::size_t{5000}}) {
            SCOPED_TRACE(std::to_string(piece) + (acceptLF ? " LF" : " CRLF"));
            // The first line is 4 + 9000 + 2 bytes, far past kCapacity. Everything after the kept
            // part, up to its line end, must be dropped, not given out as extra lines.
            const std::string input = "250 " + std::string(9000, 'x') + "\r\n226 done\r\n";
            const auto out = assemble(input, piece, acceptLF);
            ASSERT_EQ(out.lines.size(), 2u);
            EXPECT_TRUE(out.overlong[0]);
            // A cut line keeps exactly kCapacity bytes, taken from the start of the line.
            EXPECT_EQ(out.lines[0].size(), FtpReplyBuffer::kCapacity);
            EXPECT_EQ(out.lines[0].substr(0, 5), "250 x");
            EXPECT_FALSE(out.overlong[1]);
            EXPECT_EQ(out.lines[1], "226 done");
        }
    }
    // The CR of the line's CR LF as the buffer's last byte: only that line is cut, the next
    // one is whole.
    for (std::size_t piece : {std::size_t{1}, std::size_t{4095}, std::size_t{4096}}) {
        SCOPED_TRACE(piece);
        // "250-" (4) + kCapacity - 5 x's gives kCapacity - 1 text bytes, so the CR is the buffer's
        // last byte and the LF has to come from a later feed.
        const std::string input =
            "250-" + std::string(FtpReplyBuffer::kCapacity - 5, 'x') + "\r\n226 done\r\n";
        const auto out = assemble(input, piece, false);
        ASSERT_EQ(out.lines.size(), 2u);
        // The line counts as overlong although its text fits, because its line end did not fit.
        EXPECT_TRUE(out.overlong[0]);
        EXPECT_EQ(out.lines[1], "226 done");
    }
    // A line of exactly the capacity without its end is overlong; one byte less is not.
    const auto fits = assemble(std::string(FtpReplyBuffer::kCapacity - 1, 'y') + "\n", 4096);
    ASSERT_EQ(fits.lines.size(), 1u);
    EXPECT_FALSE(fits.overlong[0]);
}

TEST(FtpReplyLines, FinalOrIntermediateAndStatus) {
    struct Case {
        const char* line;
        bool final;
        int status;
    };
    // The status is the signed leading number, with "99999999999999" held at 999999999. No number
    // gives 0. A space, a tab or nothing after the number makes a line final; a dash does not.
    const Case cases[] = {
        {"220 ready", true, 220}, {"220-hello", false, 220}, {"220", true, 220},
        {"  hello", false, 0},    {"Hello 220", false, 0},   {"", false, 0},
        {"421-", false, 421},     {"2201 x", true, 2201},    {"99999999999999 x", true, 999999999},
        {"550\tno", true, 550},   {"-5 x", false, -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(isFinalReplyLine(c.line), c.final);
        EXPECT_EQ(replyStatus(c.line), c.status);
    }
}

TEST(FtpAcceptedReplies, ListedCodesOrBelow500WhenEmpty) {
    // A non-empty list accepts exactly its codes, so 226 and 0 are refused.
    const FtpAcceptedReplies cwd{200, 250, 257};
    EXPECT_TRUE(cwd.accepts(250));
    EXPECT_FALSE(cwd.accepts(226));
    EXPECT_FALSE(cwd.accepts(0));
    // With no codes listed, any status below 500 is accepted.
    const FtpAcceptedReplies any;
    EXPECT_TRUE(any.accepts(499));
    EXPECT_FALSE(any.accepts(500));
    // More than 16 codes: the rest are not kept.
    const FtpAcceptedReplies many{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    EXPECT_TRUE(many.accepts(16));
    EXPECT_FALSE(many.accepts(17));
}

TEST(FtpReplyReader, AMultiLineReplyEndsOnlyAtItsOwnCode) {
    struct Case {
        std::vector<const char*> lines;
        std::vector<bool> final;
    };
    const Case cases[] = {
        {{"230-Welcome", "200 KB quota on this account", "230 Logged in"}, {false, false, true}},
        {{"230-Welcome", "230-more", "230"}, {false, false, true}},
        {{"220-a", "no number", "2201 x", "220x", "220 ready"}, {false, false, false, false, true}},
        {{"150 Opening", "226 Done"}, {true, true}},
        {{"hello", "220 ready"}, {false, true}},
        {{"2201-x", "220 ready"}, {false, true}},
    };
    for (const Case& c : cases) {
        // A new reader for each case, so an open multi-line reply cannot leak into the next case.
        FtpReplyReader reader;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            SCOPED_TRACE(c.lines[i]);
            EXPECT_EQ(reader.isFinal(c.lines[i]), c.final[i]);
        }
        // After each case's last line the reader must have left multi-line mode.
        EXPECT_FALSE(reader.inMultiLine());
    }
}

TEST(FtpPassiveReply, ExtendedPassivePortAndFeatures) {
    // The port is the number between the third and fourth delimiter. The delimiter is whatever
    // character follows "(", as the '!' case shows.
    EXPECT_EQ(parseExtendedPassiveReply("229 Entering Extended Passive Mode (|||6446|)"),
              std::optional<std::uint16_t>(6446));
    EXPECT_EQ(parseExtendedPassiveReply("229 ok (!!!65535!)"), std::optional<std::uint16_t>(65535));
    // Refused: port 0 or above 65535, too few delimiters before the number, no closing delimiter,
    // extra fields, a non-digit, no delimiter at all, an unclosed group and empty input.
    for (const char* bad : {"229 (|||0|)", "229 (|||65536|)", "229 (||6446|)", "229 (|||6446)",
                            "229 (|1|2|3|)", "229 (|||644a|)", "229 (111222|)", "229 (|||", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(parseExtendedPassiveReply(bad), std::nullopt);
    }
    // Feature lines are the space-led lines inside the 211 reply. Each gives its first word,
    // upper-cased, with extra leading spaces skipped, so "REST STREAM" becomes "REST".
    EXPECT_EQ(featureList("211-Features:\r\n MDTM\r\n utf8\r\n REST STREAM\r\n  EPSV\r\n"
                          "211 End\r\n"),
              (std::vector<std::string>{"MDTM", "UTF8", "REST", "EPSV"}));
    // A single-line error reply yields no features.
    EXPECT_TRUE(featureList("502 Command not implemented\r\n").empty());
}

TEST(FtpPassiveReply, AnnouncedSize) {
    // The size is read from a "(N bytes)" group. Earlier parentheses such as "(x)" and "f(1)" do
    // not stop it. A group that is not closed, or a number too big for 64 bits, gives no size.
    EXPECT_EQ(announcedSize("150 Opening BINARY mode data connection for a (102400 bytes)."),
              std::optional<std::int64_t>(102400));
    EXPECT_EQ(announcedSize("150 (x) for f(1).zip (0 bytes)"), std::optional<std::int64_t>(0));
    EXPECT_EQ(announcedSize("150 File status okay. About to open data connection."), std::nullopt);
    EXPECT_EQ(announcedSize("150 (12 bytes"), std::nullopt);
    EXPECT_EQ(announcedSize("150 (99999999999999999999 bytes)"), std::nullopt);
}

TEST(FtpPassiveReply, SixNumbersAreReadWhereverTheyStand) {
    struct Case {
        const char* line;
        const char* addr;  // nullptr: refused
        int port;
    };
    // The six numbers are found with or without parentheses and spaces, and even without ")". The
    // port is high * 256 + low: 195 * 256 + 80 = 50000, 4 * 256 + 1 = 1025. Refused: not exactly
    // six numbers, a value above 255, leading zeros, a sign, an empty field, letters, and port 0.
    const Case cases[] = {
        {"227 Entering Passive Mode (192,168,1,2,195,80)", "192.168.1.2", 50000},
        {"227 Entering Passive Mode (127,0,0,1,4,1).", "127.0.0.1", 1025},
        {"227 =( 10, 0, 0, 1, 0, 21 )", "10.0.0.1", 21},
        {"227 (0,0,0,0,255,255)", "0.0.0.0", 65535},
        {"227 Entering Passive Mode 127,0,0,1,4,1", "127.0.0.1", 1025},
        {"227 Passive=127,0,0,1,4,1", "127.0.0.1", 1025},
        {"227 Entering Passive Mode", nullptr, 0},
        {"227 Mode 2 (127,0,0,1,4,1)", "127.0.0.1", 1025},
        {"227 (127,0,0,1,4)", nullptr, 0},
        {"227 (127,0,0,1,4,1,9)", nullptr, 0},
        {"227 (127,0,0,1,1,0,1,149,0)", nullptr, 0},
        {"227 (127,0,0,256,4,1)", nullptr, 0},
        {"227 (127,0,0,1,4,1000)", nullptr, 0},
        {"227 (127,0,0,0001,4,1)", nullptr, 0},
        {"227 (127,0,0,-1,4,1)", nullptr, 0},
        {"227 (127,0,,1,4,1)", nullptr, 0},
        {"227 (127,0,0,1,4,1", "127.0.0.1", 1025},
        {"227 (127,0,0,1,0,0)", nullptr, 0},
        {"227 (a,b,c,d,e,f)", nullptr, 0},
        {"227 (", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto parsed = parsePassiveReply(c.line);
        if (c.addr == nullptr) {
            EXPECT_FALSE(parsed.has_value());
            continue;
        }
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->addr, c.addr);
        EXPECT_EQ(parsed->port, c.port);
    }
}

TEST(FtpSizeReply, OnlyA213WithDigitsIsASize) {
    // Only "213 " followed by digits, with optional trailing spaces, is a size. Every other form
    // gives -1. 2^53 is read exactly, while 20 digits overflow and are refused.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"213 513496", 513496},
        {"213 0", 0},
        {"213 22  ", 22},
        {"213 9007199254740992", std::int64_t(1) << 53},
        {"213 99999999999999999999", -1},
        {"213 ", -1},
        {"213 12 bytes", -1},
        {"213-12", -1},
        {"213 -12", -1},
        {"550 12", -1},
        {"", -1},
    };
    for (const auto& [line, size] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(sizeReplyValue(line), size);
    }
}

TEST(FtpTexts, PortCommandAndStatistics) {
    // The port is split into bytes: 50000 = 195 * 256 + 80 gives "195,80", and 21 gives "0,21".
    EXPECT_EQ(portCommand("127.0.0.1", 50000), "PORT 127,0,0,1,195,80");
    EXPECT_EQ(portCommand("10.1.2.3", 21), "PORT 10,1,2,3,0,21");
    // Family 2 for an IPv6 address and 1 for IPv4. A zone suffix such as "%3" is left out of the
    // command.
    EXPECT_EQ(extendedPortCommand("::1", 50000), "EPRT |2|::1|50000|");
    EXPECT_EQ(extendedPortCommand("fe80::1%3", 21), "EPRT |2|fe80::1|21|");
    EXPECT_EQ(extendedPortCommand("127.0.0.1", 21), "EPRT |1|127.0.0.1|21|");
    EXPECT_EQ(transferStatistics(0, 0), "! 0 bytes received/sent in 0 milliseconds");
    EXPECT_EQ(transferStatistics(1048576, 4999),
              "! 1048576 bytes received/sent in 4999 milliseconds");
    // 30000 bytes in 6000 ms is shown as 6 seconds at 30000 / 6 = 5000 per second. 20000000 bytes
    // in 7000 ms gives 20000000 / 7000 = 2857 per ms, times 1000 = 2857000, not the 2857142 that a
    // per-second division would give.
    EXPECT_EQ(transferStatistics(30000, 6000),
              "! 30000 bytes received/sent in 6 seconds (5000 Bytes/sec)");
    // Above 32767 bytes the rate is counted per millisecond first, in whole numbers.
    EXPECT_EQ(transferStatistics(20000000, 7000),
              "! 20000000 bytes received/sent in 7 seconds (2857000 Bytes/sec)");
}

TEST(FtpServerText, HostAndPortAsTheSettingsWriteThem) {
    const struct {
        const char* text;
        const char* host;
        const char* port;
    } cases[] = {
        {"ftp.example.org", "ftp.example.org", "ftp"},
        {"host:2121", "host", "2121"},
        {"host:21:x", "host", "21:x"},  // split at the first colon
        {":2121", "", "2121"},
        {"[::1]:2121", "::1", "2121"},
        {"[::1]", "::1", "ftp"},
        {"::1", "::1", "ftp"},  // a bare IPv6 address has no port
        {"fe80::1%3", "fe80::1%3", "ftp"},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1", "ftp"},
        {"[::1]x", "[::1]x", "ftp"},  // not an address: its look-up fails
        {"127.0.0.1:21", "127.0.0.1", "21"},
    };
    for (const auto& c : cases) {
        const FtpServerText parts = splitServerText(c.text);
        EXPECT_EQ(parts.host, c.host) << c.text;
        EXPECT_EQ(parts.port, c.port) << c.text;
    }
}

}  // namespace
