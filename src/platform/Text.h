// Text conversion at the edges: the program works in UTF-8; the host, the INI file and ZIP
// entry names use the ANSI code page 932 (Shift-JIS).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kondral::platform {

// Any thread. Exact conversion: nullopt when `utf8` is not valid UTF-8 or has a character that code
// page 932 cannot hold (no best-fit substitution).
std::optional<std::string> utf8ToCp932(std::string_view utf8);

// Any thread. Bytes that are not valid code page 932 become U+FFFD.
std::string cp932ToUtf8(std::string_view cp932);

// Any thread. True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values
// beyond U+10FFFF).
bool isValidUtf8(std::string_view bytes);

}  // namespace kondral::platform
