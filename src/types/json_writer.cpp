/*
 * Writes JSON text by appending to a string. Writer's methods each call separate() before a value
 * or key, which decides on the comma from a stack holding one flag for each open array or object.
 * Begin and end calls must therefore pair up, and in an object each key must be followed by
 * exactly one value. Strings and keys go through append_escaped(), and value() walks a parsed tree
 * by calling these same methods.
 */
#include "types/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <boost/json/value.hpp>

namespace vestibar::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

template <typename F>
std::string format_float(F f) {
    if (!std::isfinite(f)) return "null";  // JSON has no NaN or infinity
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    std::string s(buf, end);
    // Keeps a whole number recognisable as floating point: 3 becomes "3.0", while 1e+20 already
    // has an exponent and is left alone.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

// Whether any of the eight bytes in `w` is a control character, '"' or '\\'.
bool needs_escape(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // A zero byte borrows and gets its high bit set: 0x00 - 1 gives 0xff. The xor below turns the
    // wanted character into such a zero. A borrow can falsely mark a higher byte, but only above a
    // real hit, so the test against 0 stays exact.
    const auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    // 0x1f - 0x20 sets the high bit, 0x41 - 0x20 does not. The ~w drops bytes from 0x80 up, so
    // UTF-8 text passes unescaped.
    const std::uint64_t control = (w - ones * 0x20) & ~w & highs;
    return (control | zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\'))) != 0;
}

bool needs_escape(char c) {
    // Where char is signed, UTF-8 bytes are negative and would count as below 0x20 without the
    // cast.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == '"' || u == '\\';
}

// Writes the escape for `c` at `p`; returns its length (at most 6).
std::size_t write_escape(char* p, unsigned char c) {
    char short_form = 0;
    switch (c) {
        case '"': short_form = '"'; break;
        case '\\': short_form = '\\'; break;
        case '\n': short_form = 'n'; break;
        case '\r': short_form = 'r'; break;
        case '\t': short_form = 't'; break;
        case '\b': short_form = 'b'; break;
        case '\f': short_form = 'f'; break;
        default: break;
    }
    p[0] = '\\';
    if (short_form) {
        p[1] = short_form;
        return 2;
    }
    std::memcpy(p + 1, "u00", 3);
    p[4] = kHex[c >> 4];
    p[5] = kHex[c & 15];
    return 6;
}

}  // namespace

// Text mostly needs no escapes: runs are found eight bytes at a time and copied whole, into room
// made up front (grown only when escapes need more).
void append_escaped(std::string& out, std::string_view s) {
    std::size_t at = out.size();
    // The string is made longer than needed and at marks the real end until the last resize trims
    // it. Growing may move the buffer, so s must not point into out.
    out.resize(at + s.size() + s.size() / 8 + 16);
    const auto make_room = [&](std::size_t need) {
        if (out.size() - at < need) out.resize(std::max(out.size() * 2, at + need));
    };
    out[at++] = '"';
    const char* in = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    // Each round copies a clean run and then one escape. For a"b the first round copies a and
    // writes \", the second copies b and stops at the end.
    for (;;) {
        std::size_t run = i;
        // Stops at the first block with a hit or when fewer than eight bytes are left; the byte
        // loop after it finds the exact place.
        for (std::uint64_t w; run + 8 <= n; run += 8) {
            std::memcpy(&w, in + run, 8);
            if (needs_escape(w)) break;
        }
        while (run < n && !needs_escape(in[run])) ++run;
        make_room(run - i + 6);  // the run, then an escape or the closing quote
        if (run > i) std::memcpy(out.data() + at, in + i, run - i);
        at += run - i;
        if (run == n) break;
        at += write_escape(out.data() + at, static_cast<unsigned char>(in[run]));
        i = run + 1;
    }
    out[at++] = '"';
    out.resize(at);
}

std::string format_f32(float f) { return format_float(f); }
std::string format_f64(double d) { return format_float(d); }

void Writer::separate() {
    // A value right after its key takes no comma and leaves the flag alone, because the key has
    // already used it.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // A value outside any container has nothing to be separated from.
    if (first_.empty()) return;
    if (first_.back()) first_.back() = false;
    else out_ += ',';
}

void Writer::begin_object() { separate(); out_ += '{'; first_.push_back(true); }
void Writer::end_object() { out_ += '}'; first_.pop_back(); }
void Writer::begin_array() { separate(); out_ += '['; first_.push_back(true); }
void Writer::end_array() { out_ += ']'; first_.pop_back(); }

void Writer::key(std::string_view k) {
    separate();
    append_escaped(out_, k);
    out_ += ':';
    after_key_ = true;
}

void Writer::string(std::string_view s) { separate(); append_escaped(out_, s); }
void Writer::boolean(bool b) { separate(); out_ += b ? "true" : "false"; }
void Writer::null() { separate(); out_ += "null"; }

void Writer::uint(std::uint64_t n) {
    separate();
    // Both 64-bit types need at most 20 characters, sign included, so the conversion cannot run
    // out of room.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, end);
}

void Writer::sint(std::int64_t n) {
    separate();
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, end);
}

void Writer::f32(float f) { separate(); out_ += format_float(f); }
void Writer::f64(double d) { separate(); out_ += format_float(d); }

void Writer::value(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: null(); break;
        case boost::json::kind::bool_: boolean(v.get_bool()); break;
        case boost::json::kind::int64: sint(v.get_int64()); break;
        case boost::json::kind::uint64: uint(v.get_uint64()); break;
        case boost::json::kind::double_: f64(v.get_double()); break;
        case boost::json::kind::string: string(v.get_string()); break;
        case boost::json::kind::array:
            begin_array();
            for (const auto& e : v.get_array()) value(e);
            end_array();
            break;
        case boost::json::kind::object: {
            const auto& obj = v.get_object();
            // Sorting pointers leaves the value untouched and copies no members. Equal objects
            // then give the same text whatever order their members were added in.
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(obj.size());
            for (const auto& kv : obj) members.push_back(&kv);
            std::sort(members.begin(), members.end(),
                      [](auto* a, auto* b) { return a->key() < b->key(); });
            begin_object();
            for (auto* kv : members) {
                key(kv->key());
                value(kv->value());
            }
            end_object();
            break;
        }
    }
}

std::string to_string(const boost::json::value& v) {
    std::string out;
    Writer w(out);
    w.value(v);
    return out;
}

}  // namespace vestibar::json
