// UTF-8 and the byte structure of code page 932; the backends map double-byte characters.
#include "platform/Text.h"
#include "platform/common/TextCore.h"

namespace kondral::platform {
namespace detail {

// Decodes the whole string or returns nullopt at the first malformed sequence, so a partly valid
// string yields nothing. Reserving utf8.size() is an upper bound because every code point takes at
// least one byte.
std::optional<std::u32string> decodeUtf8(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    const std::size_t n = utf8.size();
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(utf8[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        int extra;
        char32_t cp;
        char32_t minimum;
        // C0 and C1 are left out because they could only start overlong two-byte forms; leads from
        // F5 up would give values beyond U+10FFFF.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            extra = 1, cp = b0 & 0x1F, minimum = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            extra = 2, cp = b0 & 0x0F, minimum = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            extra = 3, cp = b0 & 0x07, minimum = 0x10000;
        } else {
            return std::nullopt;  // continuation byte, C0/C1 overlong lead, or beyond F4
        }
        // The lead needs `extra` more bytes, so the check also keeps the loop from reading past
        // the end: "\xE3\x81" at the end gives n - i = 2 with extra = 2, which is refused.
        if (n - i <= static_cast<std::size_t>(extra)) {
            return std::nullopt;
        }
        for (int k = 1; k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(utf8[i + k]);
            if ((b & 0xC0) != 0x80) {
                return std::nullopt;
            }
            cp = (cp << 6) | (b & 0x3F);
        }
        // The minimum refuses overlong three- and four-byte forms: E0 80 80 decodes to 0, below
        // 0x800.
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return std::nullopt;
        }
        out.push_back(cp);
        i += extra + 1;
    }
    return out;
}

// Writes the shortest form without validating `cp`: for example U+FF61 becomes EF BD A1.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace detail

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kHalfWidthFirst = 0xFF61;  // U+FF61..U+FF9F are the bytes A1..DF
constexpr char32_t kHalfWidthLast = 0xFF9F;

// 0xA0 to 0xDF are not lead bytes, because A1 to DF stand alone as half-width katakana.
bool isLeadByte(unsigned char b) {
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}
bool isTrailByte(unsigned char b) {
    return b >= 0x40 && b <= 0xFC && b != 0x7F;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
    return detail::decodeUtf8(bytes).has_value();
}

// ASCII passes through unchanged, and half-width katakana map by arithmetic, for example U+FF71 to
// 0xA1 + 0x10 = 0xB1. Every other character needs a double-byte pair. Reserving twice the count is
// an upper bound, since no character takes more than two bytes.
std::optional<std::string> utf8ToCp932(std::string_view utf8) {
    const auto codePoints = detail::decodeUtf8(utf8);
    if (!codePoints) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(codePoints->size() * 2);
    for (const char32_t cp : *codePoints) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp >= kHalfWidthFirst && cp <= kHalfWidthLast) {
            out.push_back(static_cast<char>(0xA1 + (cp - kHalfWidthFirst)));
        } else {
            // One-way (best-fit) mappings are refused: the pair must decode to the same
            // character, so that nothing changes on the way back.
            const auto pair = detail::encodeDoubleByte(cp);
            // The range checks also make sure that cp932ToUtf8 reads the two bytes back as one
            // pair.
            if (!pair || !isLeadByte((*pair)[0]) || !isTrailByte((*pair)[1]) ||
                detail::decodeDoubleByte((*pair)[0], (*pair)[1]) != cp) {
                return std::nullopt;
            }
            out.push_back(static_cast<char>((*pair)[0]));
            out.push_back(static_cast<char>((*pair)[1]));
        }
    }
    return out;
}

std::string cp932ToUtf8(std::string_view cp932) {
    std::string out;
    // Only an estimate: a pair can grow to three UTF-8 bytes.
    out.reserve(cp932.size() * 3 / 2);
    std::size_t i = 0;
    while (i < cp932.size()) {
        const auto b = static_cast<unsigned char>(cp932[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
        } else if (b >= 0xA1 && b <= 0xDF) {
            detail::appendUtf8(out, kHalfWidthFirst + (b - 0xA1));
            ++i;
        } else if (isLeadByte(b) && i + 1 < cp932.size() &&
                   isTrailByte(static_cast<unsigned char>(cp932[i + 1]))) {
            // A well-formed pair is one character even when it is undefined, so its trail byte
            // (0x5C in "ソ", "表", "能") is never taken for a backslash.
            const auto cp = detail::decodeDoubleByte(b, static_cast<unsigned char>(cp932[i + 1]));
            // An undefined pair still takes both bytes and becomes a single U+FFFD.
            detail::appendUtf8(out, cp.value_or(kReplacement));
            i += 2;
        } else {
            // A lead byte at the end, a lead byte followed by a non-trail byte, 0x80, 0xA0 and
            // 0xFD to 0xFF each become one U+FFFD. Only that one byte is consumed, so the next
            // byte starts afresh.
            detail::appendUtf8(out, kReplacement);
            ++i;
        }
    }
    return out;
}

}  // namespace kondral::platform
