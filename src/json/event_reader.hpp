// Reading one complete JSON text as a series of events for a handler, in place of Boost.JSON's
// basic_parser::write_some(false, ...). The handler interface is Boost's, so a handler works with
// either reader, but strings are scanned sixteen bytes at a time and unescaped run by run: Boost 1.81
// copies a string byte by byte once it has met an escape, which made requests full of code (line
// feeds, quotes) read at a third of the speed of plain prose.
//
// Acceptance, the order of events and the offset at which reading stops are those of Boost's parser
// with default options (strict JSON, valid UTF-8, an exponent within the range of int) and max_depth =
// `max_depth`. Each string and key arrives whole, in one on_string/on_key call.
//
// A handler may also take values as the text they were written in, to pass on without re-encoding. If
// it has `bool raw_member_wanted()`, that is asked after each key; on true, once the member's value has
// been read (its events delivered as usual), `on_raw_member(key, value, ec)` gets the key as written,
// quotes included, and the value's bytes from its first to its last. `raw_elements_wanted()`, asked
// once an array has begun, and `on_raw_element(value, ec)` do the same for each element of the array.
//
// A handler that reads only a few members may have `bool value_wanted()`, asked after each key: on false
// the member's value is read through, as strictly, without a single event (no string is unescaped, no
// number converted), and the next event is the next key or the end of the object.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include <boost/json/error.hpp>
#include <boost/json/string_view.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.hpp"
#include "json/syntax.hpp"

namespace vestibar::json {
namespace detail {

#if defined(__SSE2__)
// Bytes that end a plain run of a string: '"', '\\', the controls and (by the signed compare) every
// byte of a multi-byte UTF-8 sequence, which is checked apart.
inline __m128i special_bytes(__m128i v) {
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                        _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
}
#endif

// The first byte at or after `p` that a string cannot simply copy.
inline const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
    for (; end - p >= 16; p += 16) {
        const int mask = _mm_movemask_epi8(special_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
    }
    return p;
}

inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes code point `cp` at `out`; returns the end.
inline char* write_utf8(char* out, std::uint32_t cp) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// What each one-letter escape stands for; 0 for the letters that are not one ('u' included).
inline constexpr std::array<char, 256> kUnescaped = [] {
    std::array<char, 256> t{};
    t['"'] = '"';
    t['\\'] = '\\';
    t['/'] = '/';
    t['b'] = '\b';
    t['f'] = '\f';
    t['n'] = '\n';
    t['r'] = '\r';
    t['t'] = '\t';
    return t;
}();

template <class Handler>
class EventReader {
public:
    EventReader(std::string_view text, Handler& handler, boost::json::error_code& ec, std::size_t max_depth)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), h_(handler), ec_(ec),
          max_depth_(max_depth) {}

    std::size_t run() {
        if (!h_.on_document_begin(ec_)) {
            handler_failed(begin_);
            return stop_;
        }
        skip_whitespace();
        if (!value(0)) return stop_;
        skip_whitespace();
        h_.on_document_end(ec_);  // as in Boost, the end of the document cannot be refused
        return static_cast<std::size_t>(p_ - begin_);
    }

private:
    bool at_end() const { return p_ == end_; }

    void skip_whitespace() {
        while (p_ != end_ && is_blank(*p_)) ++p_;
    }

    bool syntax(const char* at, boost::json::error code = boost::json::error::syntax) {
        ec_ = code;
        stop_ = static_cast<std::size_t>(at - begin_);
        return false;
    }

    // A handler that refused an event stops the reading at `at`, as Boost's parser does.
    bool handler_failed(const char* at) {
        if (!ec_) ec_ = boost::json::error::exception;
        stop_ = static_cast<std::size_t>(at - begin_);
        return false;
    }

    // At the value's first byte (blanks already skipped).
    bool value(std::size_t depth) {
        if (at_end()) return syntax(p_);
        switch (*p_) {
            case '{': return object(depth);
            case '[': return array(depth);
            case '"': return string(false);
            case 't': return literal("true", [&] { return h_.on_bool(true, ec_); });
            case 'f': return literal("false", [&] { return h_.on_bool(false, ec_); });
            case 'n': return literal("null", [&] { return h_.on_null(ec_); });
            default:
                if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number();
                return syntax(p_);
        }
    }

    template <class Event>
    bool literal(std::string_view word, Event event) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
            return syntax(p_);
        if (!quiet_ && !event()) return handler_failed(p_);
        p_ += word.size();
        return true;
    }

    bool object(std::size_t depth) {
        if (depth >= max_depth_) return syntax(p_);
        if (!quiet_ && !h_.on_object_begin(ec_)) return handler_failed(p_);
        ++p_;
        skip_whitespace();
        std::size_t size = 0;
        if (!at_end() && *p_ == '}') return close_object(size);
        for (;;) {
            if (at_end() || *p_ != '"') return syntax(p_);
            const char* const key = p_;
            if (!string(true)) return false;
            const std::string_view raw_key(key, static_cast<std::size_t>(p_ - key));
            skip_whitespace();
            if (at_end() || *p_ != ':') return syntax(p_);
            ++p_;
            skip_whitespace();
            if (!member_value(raw_key, depth + 1)) return false;
            ++size;
            skip_whitespace();
            if (at_end()) return syntax(p_);
            if (*p_ == '}') return close_object(size);
            if (*p_ != ',') return syntax(p_);
            ++p_;
            skip_whitespace();
        }
    }

    bool close_object(std::size_t size) {
        if (!quiet_ && !h_.on_object_end(size, ec_)) return handler_failed(p_);
        ++p_;
        return true;
    }

    bool array(std::size_t depth) {
        if (depth >= max_depth_) return syntax(p_);
        if (!quiet_ && !h_.on_array_begin(ec_)) return handler_failed(p_);
        ++p_;
        skip_whitespace();
        std::size_t size = 0;
        if (!at_end() && *p_ == ']') return close_array(size);
        bool raw = false;
        if constexpr (requires(Handler& h) { h.raw_elements_wanted(); }) raw = !quiet_ && h_.raw_elements_wanted();
        for (;;) {
            if (!(raw ? raw_element(depth + 1) : value(depth + 1))) return false;
            ++size;
            skip_whitespace();
            if (at_end()) return syntax(p_);
            if (*p_ == ']') return close_array(size);
            if (*p_ != ',') return syntax(p_);
            ++p_;
            skip_whitespace();
        }
    }

    bool member_value(std::string_view raw_key, std::size_t depth) {
        if (quiet_) return value(depth);
        if constexpr (requires(Handler& h) { h.value_wanted(); }) {
            if (!h_.value_wanted()) {
                quiet_ = true;
                const bool read = value(depth);
                quiet_ = false;
                return read;
            }
        }
        if constexpr (requires(Handler& h) { h.raw_member_wanted(); }) {
            if (h_.raw_member_wanted()) {
                const char* const start = p_;
                if (!value(depth)) return false;
                if (!h_.on_raw_member(raw_key, std::string_view(start, static_cast<std::size_t>(p_ - start)), ec_))
                    return handler_failed(p_);
                return true;
            }
        }
        return value(depth);
    }

    bool raw_element(std::size_t depth) {
        if constexpr (requires(Handler& h) { h.raw_elements_wanted(); }) {
            const char* const start = p_;
            if (!value(depth)) return false;
            if (!h_.on_raw_element(std::string_view(start, static_cast<std::size_t>(p_ - start)), ec_))
                return handler_failed(p_);
            return true;
        }
        return value(depth);
    }

    bool close_array(std::size_t size) {
        if (!quiet_ && !h_.on_array_end(size, ec_)) return handler_failed(p_);
        ++p_;
        return true;
    }

    // At the opening quote. A string without escapes is handed over where it lies; one with escapes
    // is unescaped into a buffer, sixteen bytes copied per step between escapes.
    bool string(bool is_key) {
        const char* const start = ++p_;
        const char* const plain_end = skip_plain(start, end_);
        if (plain_end != end_ && *plain_end == '"')
            return deliver(is_key, std::string_view(start, static_cast<std::size_t>(plain_end - start)), plain_end);
        return special_string(is_key, start, plain_end);
    }

    // The rest of a string whose plain run stops at `p`, short of its closing quote (an escape, a multi-byte
    // character, a control or the end of the text); out of line, so that plain strings take a short call.
    [[gnu::noinline]] bool special_string(bool is_key, const char* start, const char* p) {
        for (;;) {
            p = skip_plain(p, end_);
            if (p == end_) return syntax(p);
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"') return deliver(is_key, std::string_view(start, static_cast<std::size_t>(p - start)), p);
            if (c == '\\') break;
            if (c < 0x80) return syntax(p);  // a control character
            const std::size_t n = utf8_sequence_length(p, end_);
            if (n == 0) return syntax(p);
            p += n;
        }
        // Unescaped text is never longer than its source, so room for the rest of the input (and one
        // step's overshoot) is enough for the whole string.
        const auto prefix = static_cast<std::size_t>(p - start);
        char* const text = text_buffer(prefix + static_cast<std::size_t>(end_ - p) + 16);
        std::memcpy(text, start, prefix);
        char* out = text + prefix;
        for (;;) {
#if defined(__SSE2__)
            if (end_ - p >= 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
                const int mask = _mm_movemask_epi8(special_bytes(v));
                if (mask == 0) {
                    p += 16;
                    out += 16;
                    continue;
                }
                const int k = __builtin_ctz(static_cast<unsigned>(mask));
                p += k;
                out += k;
            } else
#endif
            {
                const char* stop = skip_plain(p, end_);
                std::memcpy(out, p, static_cast<std::size_t>(stop - p));
                out += stop - p;
                p = stop;
                if (p == end_) return syntax(p);
            }
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"') break;
            if (c == '\\') {
                if (end_ - p >= 2) {
                    if (const char e = kUnescaped[static_cast<unsigned char>(p[1])]) {
                        *out++ = e;
                        p += 2;
                        continue;
                    }
                }
                if (!unescape_unicode(p, out)) return false;
                continue;
            }
            if (c < 0x80) return syntax(p);
            const std::size_t n = utf8_sequence_length(p, end_);
            if (n == 0) return syntax(p);
            std::memcpy(out, p, n);
            out += n;
            p += n;
        }
        return deliver(is_key, std::string_view(text, static_cast<std::size_t>(out - text)), p);
    }

    // At the closing quote.
    bool deliver(bool is_key, std::string_view s, const char* quote) {
        const boost::json::string_view bs(s.data(), s.size());
        if (!quiet_ && !(is_key ? h_.on_key(bs, s.size(), ec_) : h_.on_string(bs, s.size(), ec_)))
            return handler_failed(quote);
        p_ = quote + 1;
        return true;
    }

    // Room for `size` bytes: on the stack for the short strings of a small text.
    char* text_buffer(std::size_t size) {
        if (size <= short_text_.size()) return short_text_.data();
        if (size > long_text_size_) {
            long_text_.reset(new char[size]);
            long_text_size_ = size;
        }
        return long_text_.get();
    }

    // At the backslash of an escape other than a one-letter one: "\\u" and four hex digits, a surrogate
    // in a pair of such escapes.
    bool unescape_unicode(const char*& p, char*& out) {
        ++p;
        if (p == end_ || *p != 'u') return syntax(p);
        ++p;
        std::uint32_t high = 0;
        if (!hex4(p, high)) return false;
        if (high >= 0xDC00 && high <= 0xDFFF) return syntax(p);
        if (high < 0xD800 || high > 0xDFFF) {
            out = write_utf8(out, high);
            return true;
        }
        if (end_ - p < 2 || p[0] != '\\' || p[1] != 'u') return syntax(p);
        p += 2;
        std::uint32_t low = 0;
        if (!hex4(p, low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return syntax(p);
        out = write_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
        return true;
    }

    bool hex4(const char*& p, std::uint32_t& unit) {
        for (int k = 0; k < 4; ++k, ++p) {
            const int d = p == end_ ? -1 : hex_digit(*p);
            if (d < 0) return syntax(p);
            unit = unit * 16 + static_cast<std::uint32_t>(d);
        }
        return true;
    }

    // Integers that fit 64 bits arrive as on_int64 (preferred) or on_uint64; every other number, with
    // its text, as on_double.
    bool number() {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (at_end() || *p_ < '0' || *p_ > '9') return syntax(p_);
        std::uint64_t magnitude = 0;
        bool fits = true;
        if (*p_ == '0') {
            ++p_;
        } else {
            constexpr std::uint64_t kLastSafe = std::numeric_limits<std::uint64_t>::max() / 10;
            constexpr std::uint64_t kLastDigit = std::numeric_limits<std::uint64_t>::max() % 10;
            for (; !at_end() && *p_ >= '0' && *p_ <= '9'; ++p_) {
                const auto digit = static_cast<std::uint64_t>(*p_ - '0');
                if (magnitude > kLastSafe || (magnitude == kLastSafe && digit > kLastDigit)) fits = false;
                else magnitude = magnitude * 10 + digit;
            }
        }
        bool integer = true;
        if (!at_end() && *p_ == '.') {
            integer = false;
            ++p_;
            if (!digits()) return false;
        }
        if (!at_end() && (*p_ == 'e' || *p_ == 'E')) {
            integer = false;
            ++p_;
            if (!at_end() && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!exponent()) return false;
        }
        if (quiet_) return true;
        const std::string_view text(start, static_cast<std::size_t>(p_ - start));
        const boost::json::string_view btext(text.data(), text.size());
        constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        bool ok;
        if (integer && fits && negative && magnitude <= kInt64Max + 1)
            ok = h_.on_int64(static_cast<std::int64_t>(0 - magnitude), btext, ec_);
        else if (integer && fits && !negative && magnitude <= kInt64Max)
            ok = h_.on_int64(static_cast<std::int64_t>(magnitude), btext, ec_);
        else if (integer && fits && !negative)
            ok = h_.on_uint64(magnitude, btext, ec_);
        else
            ok = h_.on_double(number_value(text).value_or(negative ? -HUGE_VAL : HUGE_VAL), btext, ec_);
        return ok ? true : handler_failed(p_);
    }

    // One or more digits.
    bool digits() {
        const char* first = p_;
        while (!at_end() && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ != first ? true : syntax(p_);
    }

    // One or more digits, their value at most INT_MAX (Boost's own fault and wording past that, which
    // the record readers show as they are: the syntax re-reading takes such a number for zero).
    bool exponent() {
        const char* first = p_;
        std::int64_t value = 0;
        for (; !at_end() && *p_ >= '0' && *p_ <= '9'; ++p_) {
            value = value * 10 + (*p_ - '0');
            if (value > std::numeric_limits<int>::max()) return syntax(p_, boost::json::error::exponent_overflow);
        }
        return p_ != first ? true : syntax(p_);
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    Handler& h_;
    boost::json::error_code& ec_;
    std::size_t max_depth_;
    std::size_t stop_ = 0;
    bool quiet_ = false;  // reading through a value the handler does not want
    // the unescaped text of the string being read
    std::array<char, 512> short_text_;
    std::unique_ptr<char[]> long_text_;
    std::size_t long_text_size_ = 0;
};

}  // namespace detail

// Reads `text` as one JSON value followed by blanks, passing each event to `handler`. Returns the
// bytes read: all of `text` on success; less when `ec` is set (a syntax fault, or a handler that
// returned false) or when something other than blanks follows the value.
template <class Handler>
std::size_t read_events(std::string_view text, Handler& handler, boost::json::error_code& ec,
                        std::size_t max_depth = kMaxNesting) {
    return detail::EventReader<Handler>(text, handler, ec, max_depth).run();
}

}  // namespace vestibar::json
