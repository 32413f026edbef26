/*
 * Converts bytes to and from Base64 by treating each group of three bytes as a 24-bit value split
 * into four 6-bit alphabet indices. Encoding writes the full groups first, then pads a one- or
 * two-byte tail with "=". Decoding reads four characters at a time through sextet and treats "="
 * as padding only in the final group.
 */
#include "net/Base64.h"

#include <cstdint>

namespace kondral::net {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the character's index in kAlphabet, or -1 for any other character, including "=".
int sextet(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    // Four characters for each started group of three, so 5 bytes give (5+2)/3*4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16 |
                          std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 |
                          std::uint8_t(bytes[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    // For example, the single byte 0x4D gives v = 0x4D0000, which yields indices 19 and 16 and so
    // the text "TQ==".
    if (rest > 0) {
        std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2)
            v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        // An "=" in any earlier group reaches sextet and fails the decode.
        if (last && text[i + 3] == '=')
            pad = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            // Padded positions add zero bits, which keeps the real bytes at the top of v.
            int s = k < 4 - pad ? sextet(text[i + k]) : 0;
            if (s < 0)
                return std::nullopt;
            v = v << 6 | std::uint32_t(s);
        }
        out += char(v >> 16);
        if (pad < 2)
            out += char((v >> 8) & 0xFF);
        if (pad < 1)
            out += char(v & 0xFF);
    }
    return out;
}

}  // namespace kondral::net
