// UTF-8 inside, UTF-16 only at the Win32 calls: the backend's one converter between them.
// Any thread. Nothing is dropped: what cannot be converted becomes U+FFFD; a caller for whom
// that would be wrong (a path) checks its input first.
#pragma once

#include <string>
#include <string_view>

namespace kondral::platform::detail {

std::wstring toWide(std::string_view utf8);    // invalid sequences become U+FFFD
std::string fromWide(std::wstring_view wide);  // lone surrogates become U+FFFD

}  // namespace kondral::platform::detail
