// Wording and position of JSON syntax faults, and exact number conversion, for the record readers.
// The fast reader only learns that a text is malformed; this unit re-reads it to say how and where,
// in the words clients of OpenAI-compatible servers already see ("expected value at line 1 column 2").
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vestibar::json {

// The four blanks JSON allows between tokens.
inline constexpr bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Containers may nest this deep; one more level is a fault ("recursion limit exceeded").
inline constexpr std::size_t kMaxNesting = 127;

struct SyntaxFault {
    std::string_view message;  // "expected value", "EOF while parsing an object", ...
    std::size_t consumed = 0;  // bytes read when the fault was found (see position_after)
    bool in_value = false;     // inside a member's or element's value, not between the tokens around it
};

// The first syntax fault of `text`, or nothing when it is one well-formed JSON value.
std::optional<SyntaxFault> find_syntax_fault(std::string_view text);

struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 0;
};

// Line (1-based) and column after `consumed` bytes: the column of the last byte read, 0 just after
// a line feed.
TextPosition position_after(std::string_view text, std::size_t consumed);

// The JSON number `text` as the nearest double; nothing when it is too large for one (underflow
// gives zero). The caller has checked the grammar.
std::optional<double> number_value(std::string_view text);

}  // namespace vestibar::json
