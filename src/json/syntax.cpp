/*
 * Finds the first place where a text stops being JSON and converts number tokens to doubles. A
 * single cursor moves forward through the text, with an explicit stack of open containers in place
 * of recursion; scalars are consumed whole, while brackets only push an entry that a loop then
 * works through step by step. Failures travel as a false return, with the details left in one
 * shared fault record. Number conversion also serves the scan, which needs it to reject values too
 * large for a double. Turning a byte count into line and column is a separate pass over the text.
 */
#include "json/syntax.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/utf8.hpp"

namespace vestibar::json {
namespace {

// SyntaxFault holds a view of its message, so these point at string literals, which outlive the
// Scanner that reports them.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is not a hex digit, which hex4 relies on to spot a bad escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the text the way the common reader does, token by token, so that the first fault, its
// wording and the byte count at which it is reported match. A fault is "found" either after reading
// the offending byte (`fault`) or while only looking at it (`peek_fault`).
class Scanner {
public:
    explicit Scanner(std::string_view text) : s_(text) {}

    // For `[1]`, value() pushes the bracket, one array_step reads the 1, and a second sees `]` and
    // pops, which empties the stack and ends the loop. A top-level scalar never enters the loop.
    std::optional<SyntaxFault> run() {
        if (!value()) return fault_;
        while (!stack_.empty()) {
            const bool ok = stack_.back().kind == '[' ? array_step() : object_step();
            if (!ok) return fault_;
        }
        skip_whitespace();
        if (!at_end()) {
            peek_fault(kTrailingCharacters, false);
            return fault_;
        }
        return std::nullopt;
    }

private:
    struct Open {
        char kind;
        // True until the first element or member has been started; it decides whether a comma is
        // due.
        bool first;
    };

    bool at_end() const { return i_ >= s_.size(); }

    void skip_whitespace() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (!is_blank(c)) return;
            ++i_;
        }
    }

    // Callers must have advanced past the offending byte already, since i_ itself becomes the
    // count.
    bool fault(std::string_view message, bool in_value) {
        fault_ = SyntaxFault{message, i_, in_value};
        return false;
    }

    bool peek_fault(std::string_view message, bool in_value) {
        // The byte being looked at is counted as read, but at the end of the text there is none,
        // so the count stays at the text's size.
        fault_ = SyntaxFault{message, std::min(i_ + 1, s_.size()), in_value};
        return false;
    }

    // One element of an open array: its separator, then its value (or the closing bracket).
    bool array_step() {
        skip_whitespace();
        if (at_end()) return peek_fault(kEofList, false);
        // This reference must not be used after value(), which may push onto stack_ and reallocate
        // it. That is why `first` is cleared before the call.
        Open& open = stack_.back();
        const char c = s_[i_];
        if (c == ']') {
            ++i_;
            stack_.pop_back();
            return true;
        }
        if (open.first) {
            // No comma is consumed here, so `[,1]` goes on to value() and is reported as an
            // expected value.
            open.first = false;
        } else if (c == ',') {
            ++i_;
            skip_whitespace();
            if (at_end()) return peek_fault(kEofValue, false);
            // Has to be caught here: value() would call the bracket an expected value, and the
            // next step would accept it as a normal close.
            if (s_[i_] == ']') return peek_fault(kTrailingComma, false);
        } else {
            return peek_fault(kExpectedListCommaOrEnd, false);
        }
        return value();
    }

    // One member of an open object: separator, key, colon and value (or the closing brace).
    bool object_step() {
        skip_whitespace();
        if (at_end()) return peek_fault(kEofObject, false);
        Open& open = stack_.back();
        char c = s_[i_];
        if (c == '}') {
            ++i_;
            stack_.pop_back();
            return true;
        }
        if (open.first) {
            open.first = false;
            if (c != '"') return peek_fault(kKeyMustBeString, false);
        } else if (c == ',') {
            ++i_;
            skip_whitespace();
            if (at_end()) return peek_fault(kEofValue, false);
            c = s_[i_];
            if (c == '}') return peek_fault(kTrailingComma, false);
            if (c != '"') return peek_fault(kKeyMustBeString, false);
        } else {
            return peek_fault(kExpectedObjectCommaOrEnd, false);
        }
        ++i_;
        // The key is not part of a member's value, hence false; the value after the colon reports
        // its own faults with true.
        if (!string(false)) return false;
        skip_whitespace();
        if (at_end()) return peek_fault(kEofObject, false);
        if (s_[i_] != ':') return peek_fault(kExpectedColon, false);
        ++i_;
        return value();
    }

    // A scalar is read whole; a container is only opened (its content is read by the steps).
    bool value() {
        skip_whitespace();
        if (at_end()) return peek_fault(kEofValue, true);
        const std::size_t start = i_;
        switch (s_[i_]) {
            case 'n': ++i_; return ident("ull");
            case 't': ++i_; return ident("rue");
            case 'f': ++i_; return ident("alse");
            case '-': ++i_; return number(start);
            case '"': ++i_; return string(true);
            case '[':
            case '{':
                // The check comes before the push, so with 127 containers open the next bracket is
                // refused while still unread.
                if (stack_.size() >= kMaxNesting) return peek_fault(kRecursionLimit, true);
                stack_.push_back(Open{s_[i_], true});
                ++i_;
                return true;
            default:
                if (is_digit(s_[i_])) return number(start);
                return peek_fault(kExpectedValue, true);
        }
    }

    // The caller has consumed the first letter. `nux` fails with three bytes read, whereas `nul`
    // runs out of text and gets the EOF wording. What follows the word is left to the next step,
    // so `nullx` ends as trailing characters.
    bool ident(std::string_view rest) {
        for (const char expected : rest) {
            if (at_end()) return fault(kEofValue, true);
            if (s_[i_++] != expected) return fault(kExpectedIdent, true);
        }
        return true;
    }

    // `start` is where the token begins, sign included. i_ is either still there or just past a
    // minus, so the next byte must be the first digit in both cases.
    bool number(std::size_t start) {
        if (at_end()) return fault(kEofValue, true);
        const char first = s_[i_++];
        if (first == '0') {
            // A leading zero must stand alone: `01` is refused at the 1, with two bytes counted.
            if (!at_end() && is_digit(s_[i_])) return peek_fault(kInvalidNumber, true);
        } else if (is_digit(first)) {
            while (!at_end() && is_digit(s_[i_])) ++i_;
        } else {
            return fault(kInvalidNumber, true);
        }
        if (!at_end() && s_[i_] == '.') {
            ++i_;
            const std::size_t digits = i_;
            while (!at_end() && is_digit(s_[i_])) ++i_;
            // At least one digit must follow the point: `1.` is an EOF fault, `1.x` an invalid
            // number.
            if (i_ == digits) return peek_fault(at_end() ? kEofValue : kInvalidNumber, true);
        }
        if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (at_end()) return fault(kEofValue, true);
            if (!is_digit(s_[i_++])) return fault(kInvalidNumber, true);
            while (!at_end() && is_digit(s_[i_])) ++i_;
        }
        // Conversion waits until the grammar has been checked, as number_value requires. `1e400`
        // is well formed but fails here, with all five bytes counted.
        if (!number_value(s_.substr(start, i_ - start))) return fault(kNumberOutOfRange, true);
        return true;
    }

    // After the opening quote. Invalid UTF-8 is reported at the closing quote, after any other
    // fault of the string.
    bool string(bool in_value) {
        bool bad_utf8 = false;
        // Start of the current stretch without escapes. It is moved past each escape, so UTF-8 is
        // checked only on the literal bytes in between.
        std::size_t run = i_;
        for (;;) {
            while (i_ < s_.size()) {
                // Unsigned, so that bytes from 0x80 up are not taken for control characters where
                // char is signed.
                const unsigned char c = static_cast<unsigned char>(s_[i_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++i_;
            }
            if (at_end()) return fault(kEofString, in_value);
            // The stretch ends at an ASCII byte or the end of the text, so a valid multi-byte
            // sequence is never cut in two.
            if (!valid_utf8(s_.substr(run, i_ - run))) bad_utf8 = true;
            const char c = s_[i_++];
            if (c == '"') return bad_utf8 ? fault(kInvalidUnicode, in_value) : true;
            if (c != '\\') return fault(kControlCharacter, in_value);
            if (!escape(in_value)) return false;
            run = i_;
        }
    }

    bool escape(bool in_value) {
        if (at_end()) return fault(kEofString, in_value);
        switch (s_[i_++]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                return true;
            case 'u': break;
            default: return fault(kInvalidEscape, in_value);
        }
        unsigned unit = 0;
        if (!hex4(unit, in_value)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fault(kLoneSurrogate, in_value);
        if (unit < 0xD800 || unit > 0xDBFF) return true;
        for (const char expected : {'\\', 'u'}) {
            if (at_end()) return fault(kEofString, in_value);
            if (s_[i_++] != expected) return fault(kEndOfHexEscape, in_value);
        }
        if (!hex4(unit, in_value)) return false;
        if (unit < 0xDC00 || unit > 0xDFFF) return fault(kLoneSurrogate, in_value);
        return true;
    }

    bool hex4(unsigned& unit, bool in_value) {
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            return fault(kEofString, in_value);
        }
        unit = 0;
        bool ok = true;
        // All four digits are read before judging, so a bad one is reported after the whole group,
        // not at its own place.
        for (int k = 0; k < 4; ++k) {
            const int h = hex_value(s_[i_ + k]);
            if (h < 0) ok = false;
            unit = unit * 16 + static_cast<unsigned>(h < 0 ? 0 : h);
        }
        i_ += 4;
        return ok ? true : fault(kInvalidEscape, in_value);
    }

    // Only a view: the text must stay alive while the scan runs.
    std::string_view s_;
    // Next unread byte; never greater than s_.size().
    std::size_t i_ = 0;
    std::vector<Open> stack_;
    // Meaningful only once a method has returned false.
    SyntaxFault fault_;
};

}  // namespace

std::optional<SyntaxFault> find_syntax_fault(std::string_view text) { return Scanner(text).run(); }

TextPosition position_after(std::string_view text, std::size_t consumed) {
    const std::string_view read = text.substr(0, std::min(consumed, text.size()));
    const std::size_t last_feed = read.rfind('\n');
    const std::size_t line_start = last_feed == std::string_view::npos ? 0 : last_feed + 1;
    TextPosition at;
    at.line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.begin() + line_start, '\n'));
    at.column = consumed - line_start;
    return at;
}

std::optional<double> number_value(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also accepts words such as "inf" and "nan"; the finite test turns them away.
    if (ec == std::errc()) return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
    if (ec != std::errc::result_out_of_range) return std::nullopt;
    // Out of range either way: too large when the leading digit stands at a positive power of ten.
    std::size_t i = text.empty() || text[0] != '-' ? 0 : 1;
    // Power of ten that puts the first nonzero digit right after the point: 123.4 gives 3
    // (0.1234e3), 0.0012 gives -2 (0.12e-2). Leading zeros before the point do not count.
    long long magnitude = 0;
    bool leading = true;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        if (text[i] != '0') leading = false;
        if (!leading) ++magnitude;
    }
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && is_digit(text[i]); ++i) {
            // Once a nonzero digit has been seen, later fraction digits cannot change the scale;
            // they are only skipped to reach the exponent.
            if (!leading) continue;
            if (text[i] != '0') leading = false;
            else --magnitude;
        }
    }
    // With no nonzero digit the value is zero whatever the exponent says.
    if (leading) return text[0] == '-' ? -0.0 : 0.0;
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        const bool negative = i < text.size() && text[i] == '-';
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        // The cap keeps a very long exponent from overflowing the multiplication.
        for (; i < text.size() && is_digit(text[i]); ++i)
            exponent = std::min<long long>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
        if (negative) exponent = -exponent;
    }
    // Only the sign is needed, as the value is already known to be out of range: `1e400` gives 1 +
    // 400 and is too large, `1e-400` gives 1 - 400 and becomes zero. A minus sign survives as
    // -0.0.
    if (magnitude + exponent > 0) return std::nullopt;
    return text[0] == '-' ? -0.0 : 0.0;
}

}  // namespace vestibar::json
