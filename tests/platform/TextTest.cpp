// Code page 932 conversion; the same table runs on both backends so that they agree.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/Text.h"

using namespace kondral::platform;

namespace {

struct RoundTrip {
    const char* utf8;
    const char* cp932;
};

// Exact bytes; several double-byte characters end in 0x5C, the backslash.
const RoundTrip kRoundTrips[] = {
    {"", ""},
    {"AddrBook\\abc~", "AddrBook\\abc~"},
    {"ソ", "\x83\x5C"},
    {"表", "\x95\x5C"},
    {"能", "\x94\x5C"},
    {"十", "\x8F\x5C"},
    {"アドレス帳", "\x83\x41\x83\x68\x83\x8C\x83\x58\x92\xA0"},
    {"ｱﾄﾞﾚｽ｡ﾟ", "\xB1\xC4\xDE\xDA\xBD\xA1\xDF"},
    {"＼～ー", "\x81\x5F\x81\x60\x81\x5B"},
    {"①ⅰ髙￢∵", "\x87\x40\xFA\x40\xFB\xFC\x81\xCA\x81\xE6"},
    {"ソフト\\表.txt", "\x83\x5C\x83\x74\x83\x67\\\x95\x5C.txt"},
    {"このプラグインはアドレス帳をFTP、HTTPサーバ上に保存し共有します。",
     "\x82\xB1\x82\xCC\x83\x76\x83\x89\x83\x4F\x83\x43\x83\x93\x82\xCD\x83\x41\x83\x68\x83"
     "\x8C\x83\x58\x92\xA0\x82\xF0\x46\x54\x50\x81\x41\x48\x54\x54\x50\x83\x54\x81\x5B\x83"
     "\x6F\x8F\xE3\x82\xC9\x95\xDB\x91\xB6\x82\xB5\x8B\xA4\x97\x4C\x82\xB5\x82\xDC\x82\xB7"
     "\x81\x42"},
};

TEST(Cp932, ConvertsBothWaysExactly) {
    for (const auto& c : kRoundTrips) {
        const auto encoded = utf8ToCp932(c.utf8);
        ASSERT_TRUE(encoded.has_value()) << c.utf8;
        EXPECT_EQ(*encoded, c.cp932) << c.utf8;
        EXPECT_EQ(cp932ToUtf8(c.cp932), c.utf8) << c.utf8;
    }
}

TEST(Cp932, RefusesWhatItCannotHoldInsteadOfSubstituting) {
    const char* cases[] = {
        "€",                  // not in the code page
        "é",                  // Latin-1
        "¬",                  // NOT SIGN: only a best fit for the full-width one
        "¥",                  // one-way to 0x5C in some converters; would become a path separator
        "〜",                 // wave dash: 0x8160 reads back as the full-width tilde
        "😀",                  // beyond the BMP
        "abc表\xE2\x82\xAC",  // one bad character spoils the whole text
    };
    for (const char* c : cases) {
        EXPECT_FALSE(utf8ToCp932(c).has_value()) << c;
    }
}

TEST(Cp932, RefusesInvalidUtf8) {
    const std::string cases[] = {
        "\xC3",              // truncated
        "\x80",              // lone continuation byte
        "\xC0\xAF",          // overlong '/'
        "\xE0\x80\xAF",      // overlong '/'
        "\xED\xA0\x80",      // surrogate
        "\xF4\x90\x80\x80",  // beyond U+10FFFF
        "\xFF",
        "ok\xE3\x81",  // truncated at the end
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(isValidUtf8(c)) << c;
        EXPECT_FALSE(utf8ToCp932(c).has_value()) << c;
    }
    EXPECT_TRUE(isValidUtf8(std::string("nul\0inside", 10)));
    EXPECT_TRUE(isValidUtf8("\xF4\x8F\xBF\xBF"));  // U+10FFFF
    EXPECT_TRUE(isValidUtf8("表ｱ"));
}

TEST(Cp932, InvalidBytesBecomeReplacementCharacters) {
    struct Case {
        std::string cp932;
        std::string utf8;
    } cases[] = {
        {"\x83", "\xEF\xBF\xBD"},      // lead byte at the end
        {"\x83 A", "\xEF\xBF\xBD A"},  // lead byte before a byte that cannot follow it
        {"\x80|\xA0|\xFD|\xFF", "\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD"},
        {"\x85\x40\\", "\xEF\xBF\xBD\\"},  // well-formed but undefined pair: one character
        {"\x81\x7F", "\xEF\xBF\xBD\x7F"},  // 0x7F never trails
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cp932ToUtf8(c.cp932), c.utf8);
    }
}

// Every defined double-byte character reads back to itself through the encoder (possibly as
// another pair of the same character, as the duplicated NEC and IBM rows do), and a digest of
// the whole table is the same on both backends.
TEST(Cp932, WholeDoubleByteTableIsConsistentAndAgreed) {
    std::uint64_t digest = 1469598103934665603ull;
    const auto mix = [&digest](std::uint32_t v) {
        for (int k = 0; k < 4; ++k) {
            digest = (digest ^ ((v >> (8 * k)) & 0xFF)) * 1099511628211ull;
        }
    };
    int defined = 0;
    for (int lead = 0x81; lead <= 0xFC; ++lead) {
        if (lead >= 0xA0 && lead <= 0xDF) {
            continue;
        }
        for (int trail = 0x40; trail <= 0xFC; ++trail) {
            if (trail == 0x7F) {
                continue;
            }
            const std::string pair{static_cast<char>(lead), static_cast<char>(trail)};
            const std::string utf8 = cp932ToUtf8(pair);
            if (utf8 == "\xEF\xBF\xBD") {
                continue;
            }
            ++defined;
            mix(static_cast<std::uint32_t>(lead << 8 | trail));
            for (const char ch : utf8) {
                mix(static_cast<unsigned char>(ch));
            }
            const auto back = utf8ToCp932(utf8);
            ASSERT_TRUE(back.has_value()) << std::hex << lead << trail;
            ASSERT_EQ(back->size(), 2u);
            EXPECT_EQ(cp932ToUtf8(*back), utf8);
        }
    }
    RecordProperty("defined", defined);
    EXPECT_EQ(defined, 9604);
    EXPECT_EQ(digest, 0x696d31fa0f9e9f45ull) << std::hex << digest;
}

}  // namespace
