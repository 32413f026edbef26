// NTLM messages and Base64, checked against published values.
#include <gtest/gtest.h>

#include <string>

#include "net/Base64.h"
#include "net/Ntlm.h"

namespace kondral::net {
namespace {

// Writes each byte as two lowercase hex digits, high half first, so a failed comparison prints
// readable text. Reading through unsigned char keeps bytes of 0x80 and up from giving a negative
// index. For example, byte 0xA5 gives "a5".
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Builds a two-byte little-endian field with the low byte first. For example, le16(0x8207) gives
// the bytes 07 82.
std::string le16(unsigned v) {
    return {char(v & 0xFF), char(v >> 8)};
}
// Builds a four-byte little-endian field from two le16 halves, low half first. For example,
// le32(3) gives 03 00 00 00.
std::string le32(unsigned v) {
    return le16(v & 0xFFFF) + le16(v >> 16);
}
// Builds an eight-byte buffer descriptor: the length twice, then the 32-bit offset counted from
// the start of the message.
std::string buffer(unsigned length, unsigned offset) {
    return le16(length) + le16(length) + le32(offset);
}

// The server challenge of the published NTLMv1 example.
const ntlm::Challenge kChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// Inputs of length 0 to 6 cover every padding case: two '=', one '=' or none. Each pair is checked
// in both directions.
TEST(Base64, EncodesAndDecodesTheRfcVectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(plain), encoded);
        // base64Decode returns an optional, so the expected plain text is wrapped in one to
        // compare.
        EXPECT_EQ(base64Decode(encoded), std::optional<std::string>(plain));
    }
    // All 256 byte values round-trip, including bytes above 0x7F, which are negative as char.
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += char(i);
    EXPECT_EQ(base64Decode(base64Encode(all)), all);
    EXPECT_EQ(base64Encode("Aladdin:open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

// These inputs have a length that is not a multiple of four, too much padding, padding before the
// end, or characters outside the alphabet. Each one must give an empty optional, not a partial
// result.
TEST(Base64, RefusesWhatIsNotBase64) {
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zg==Zg==", "Zm9*", "Zm 9", "=Zm9", "Zm=v"}) {
        EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
    }
}

// The message is 8 signature bytes, type 1, flags, then 16 zero bytes: 8+4+4+16 = 32. Since 32 mod
// 3 = 2, the Base64 text ends in one '='.
TEST(Ntlm, NegotiateIsTheFixed32Bytes) {
    EXPECT_EQ(ntlm::negotiateMessage(),
              std::string("NTLMSSP\0", 8) + le32(1) + le32(0x8207) + std::string(16, '\0'));
    EXPECT_EQ(base64Encode(ntlm::negotiateMessage()),
              "TlRMTVNTUAABAAAAB4IAAAAAAAAAAAAAAAAAAAAAAAA=");
}

TEST(Ntlm, ResponsesMatchThePublishedExample) {
    EXPECT_EQ(hex(ntlm::lmResponse("Password", kChallenge)),
              "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    // Each response is 24 bytes, which is 48 hex digits.
    EXPECT_EQ(hex(ntlm::ntResponse("Password", kChallenge)),
              "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    // LM takes the password case-blind and only its first 14 characters.
    EXPECT_EQ(ntlm::lmResponse("password", kChallenge), ntlm::lmResponse("PASSWORD", kChallenge));
    EXPECT_EQ(ntlm::lmResponse("abcdefghijklmnXYZ", kChallenge),
              ntlm::lmResponse("ABCDEFGHIJKLMN", kChallenge));
    EXPECT_NE(ntlm::ntResponse("password", kChallenge), ntlm::ntResponse("Password", kChallenge));
}

TEST(Ntlm, NonAsciiPasswordIsHashedAsUtf16) {
    // U+00E9 in UTF-8 and the lone byte 0xE9 (not UTF-8, widened as it stands) are the same
    // UTF-16 unit; widening the UTF-8 bytes one by one would give another hash.
    EXPECT_EQ(ntlm::ntResponse("\xc3\xa9", kChallenge), ntlm::ntResponse("\xe9", kChallenge));
    // A lone 0xC3 byte is not UTF-8, so it is widened to its own UTF-16 unit. That unit differs
    // from the one the two-byte sequence decodes to.
    EXPECT_NE(ntlm::ntResponse("\xc3\xa9", kChallenge), ntlm::ntResponse("\xc3", kChallenge));
    // A user name goes out as UTF-16LE too.
    std::string m = ntlm::authenticateMessage("\xe3\x83\x91", "", "", kChallenge);
    // The domain is empty, so the user name starts the payload at offset 64. These two bytes are
    // its first UTF-16LE unit, low byte first.
    EXPECT_EQ(m.substr(64, 2), "\xd1\x30");
}

// The header is 8 + 4 + 6×8 + 4 = 64 bytes. The payload follows as user (64, 8 bytes), host (72,
// 16), LM (88, 24) and NT (112, 24). The empty domain points at 64, and the session key descriptor
// is all zeros.
TEST(Ntlm, AuthenticateLaysOutHeaderAndPayload) {
    std::string m = ntlm::authenticateMessage("User", "COMPUTER", "Password", kChallenge);
    std::string user = std::string("U\0s\0e\0r\0", 8);
    std::string host = std::string("C\0O\0M\0P\0U\0T\0E\0R\0", 16);
    std::string lm = ntlm::lmResponse("Password", kChallenge);
    std::string nt = ntlm::ntResponse("Password", kChallenge);
    std::string expected = std::string("NTLMSSP\0", 8) + le32(3) +
                           buffer(24, 64 + 8 + 16) +       // LM response
                           buffer(24, 64 + 8 + 16 + 24) +  // NT response
                           buffer(0, 64) +                 // domain
                           buffer(8, 64) +                 // user
                           buffer(16, 64 + 8) +            // host
                           std::string(8, '\0') +          // session key
                           le32(0x8205) + user + host + lm + nt;
    // Comparing hex text rather than raw bytes makes a mismatch readable in the failure output.
    EXPECT_EQ(hex(m), hex(expected));
}

// Builds a minimal 32-byte type-2 message: signature, type, empty target-name descriptor, flags
// and the eight kChallenge bytes (8+4+8+4+8). `tail` is appended after these bytes.
std::string challengeMessage(unsigned flags, const std::string& tail = "") {
    return std::string("NTLMSSP\0", 8) + le32(2) + buffer(0, 0) + le32(flags) +
           std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8) + tail;
}

TEST(Ntlm, ReadsTheServerChallenge) {
    // A minimal message, and one with a target name and target information inside it.
    EXPECT_EQ(ntlm::readChallenge(challengeMessage(0x8201)), kChallenge);
    // After the 32 fixed bytes come 8 zero bytes, the target-info descriptor and 8 more zero
    // bytes, which ends at 56. The 12-byte name then fills 56–68 and the 4-byte info fills 68–72,
    // the end of the message.
    std::string full = std::string("NTLMSSP\0", 8) + le32(2) + buffer(12, 56) + le32(0x00828201) +
                       std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8) + std::string(8, '\0') +
                       buffer(4, 68) + std::string(8, '\0') +
                       std::string("D\0o\0m\0a\0i\0n\0", 12) + std::string(4, '\0');
    EXPECT_EQ(ntlm::readChallenge(full), kChallenge);
}

TEST(Ntlm, RefusesBrokenChallenges) {
    std::string good = challengeMessage(0x8201);
    std::string withInfo =
        challengeMessage(0x00808201, std::string(8, '\0') + buffer(4, 100) + std::string(8, '\0'));
    std::string nameOutside = good;
    // Bytes 12–19 hold the target-name descriptor. Length 10 at offset 30 reaches byte 40, past
    // the 32-byte message.
    nameOutside.replace(12, 8, buffer(10, 30));
    std::string hugeOffset = good;
    // Offset 0xFFFFFFFF plus length 1 wraps to 0 in 32-bit arithmetic. This case checks that the
    // sum is still refused.
    hugeOffset.replace(12, 8, buffer(1, 0xFFFFFFFF));
    // The "short" case is 31 bytes, one under the minimum. In withInfo, the target-info descriptor
    // points 4 bytes at offset 100 of a 56-byte message.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"short", good.substr(0, 31)},
        {"wrong signature", "NTLMSSX" + good.substr(7)},
        {"wrong type", good.substr(0, 8) + le32(3) + good.substr(12)},
        {"target name outside", nameOutside},
        {"offset overflows", hugeOffset},
        {"target info outside", withInfo},
    };
    for (const auto& [name, message] : cases) {
        EXPECT_FALSE(ntlm::readChallenge(message).has_value()) << name;
    }
}

}  // namespace
}  // namespace kondral::net
