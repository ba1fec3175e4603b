// Full Unicode case mapping (one code point may become several: "ß" -> "SS", "İ" -> "i̇").
#pragma once

#include <string>
#include <string_view>

namespace vestibar::unicode {

std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);

// Without the code points of the Unicode White_Space property at either end; a malformed
// sequence stops the trim.
std::string_view trim_white_space(std::string_view utf8);

}  // namespace vestibar::unicode
