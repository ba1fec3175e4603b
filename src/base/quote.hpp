// Text shown inside a message, a debug rendering or a table: quotes, backslashes and control characters
// escaped, so that whatever a client or a file holds stays on one line and cannot drive a terminal.
#pragma once

#include <string>
#include <string_view>

namespace vestibar {

// "a\nb" -> "\"a\\nb\"": \" \\ \n \r \t \0 as such, other C0 and C1 controls and DEL as \u{1b}.
std::string debug_quote(std::string_view text);

// The same escapes without the surrounding quotes, and quotes left as they are: "a\x1bb" -> "a\\u{1b}b".
std::string escape_controls(std::string_view text);

}  // namespace vestibar
