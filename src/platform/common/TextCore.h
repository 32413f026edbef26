// The part of the code page 932 conversion that both backends share: the byte structure of
// Shift-JIS and UTF-8. Each backend converts only single double-byte characters, so that both
// agree on everything the structure decides (ASCII, half-width katakana, invalid bytes).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kondral::platform::detail {

// Backend: the code point of one double-byte character (lead, trail), or nullopt if code page
// 932 does not define it.
std::optional<char32_t> decodeDoubleByte(unsigned char lead, unsigned char trail);

// Backend: the double-byte character for `cp`, or nullopt if code page 932 has none. Only
// asked for code points above U+007F outside the half-width katakana.
std::optional<std::array<unsigned char, 2>> encodeDoubleByte(char32_t cp);

// The code points of well-formed UTF-8, or nullopt.
std::optional<std::u32string> decodeUtf8(std::string_view utf8);

// Appends `cp` to `out` as UTF-8.
void appendUtf8(std::string& out, char32_t cp);

}  // namespace kondral::platform::detail
