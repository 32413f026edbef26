// UTF-8 inside, UTF-16 only at the Win32 calls.
#pragma once

#include <string>
#include <string_view>

namespace kondral::platform::detail {

std::wstring toWide(std::string_view utf8);    // invalid sequences become U+FFFD
std::string fromWide(std::wstring_view wide);  // lone surrogates become U+FFFD

}  // namespace kondral::platform::detail
