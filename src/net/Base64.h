// Base64 with the standard alphabet and "=" padding (RFC 4648).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kondral::net {

// Any thread.
std::string base64Encode(std::string_view bytes);

// Any thread. Nothing when the text is not Base64: a character outside the alphabet, a
// length that is not a multiple of four, or padding anywhere but at the end.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace kondral::net
