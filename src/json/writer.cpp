#include "json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <boost/json/value.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vestibar::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

template <typename F>
std::string format_float(F f) {
    if (!std::isfinite(f)) return "null";  // JSON has no NaN or infinity
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    std::string s(buf, end);
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

#if defined(__SSE2__)
// Bytes that need an escape: '"', '\\' and the controls.
int escape_mask(__m128i v) {
    const __m128i control = _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xE0))), _mm_setzero_si128());
    return _mm_movemask_epi8(_mm_or_si128(
        control, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))));
}
#endif

bool needs_escape(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == '"' || u == '\\';
}

// The letter of the two-byte escape for each byte that has one (a table: a switch here mispredicts on
// text full of escapes).
constexpr std::array<char, 0x60> kShortEscape = [] {
    std::array<char, 0x60> t{};
    t['"'] = '"';
    t['\\'] = '\\';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    t['\b'] = 'b';
    t['\f'] = 'f';
    return t;
}();

// Writes the escape for `c` (one that needs an escape) at `p`; returns its length (at most 6).
std::size_t write_escape(char* p, unsigned char c) {
    p[0] = '\\';
    if (const char letter = kShortEscape[c]) {
        p[1] = letter;
        return 2;
    }
    std::memcpy(p + 1, "u00", 3);
    p[4] = kHex[c >> 4];
    p[5] = kHex[c & 15];
    return 6;
}

// Bytes of `s` before the first one that needs an escape.
std::size_t clean_prefix(std::string_view s) {
    const char* p = s.data();
    const char* const end = p + s.size();
#if defined(__SSE2__)
    for (; end - p >= 16; p += 16) {
        const int mask = escape_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        if (mask != 0) return static_cast<std::size_t>(p - s.data() + __builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    while (p < end && !needs_escape(*p)) ++p;
    return static_cast<std::size_t>(p - s.data());
}

}  // namespace

// Text mostly needs no escapes: a string without any is appended whole (keys, names, prose); from the
// first escape on, sixteen bytes are copied per step up to the next one, into room made up front
// (grown only when escapes need more).
void append_escaped(std::string& out, std::string_view s) {
    const std::size_t clean = clean_prefix(s);
    out += '"';
    out.append(s.data(), clean);
    if (clean == s.size()) {
        out += '"';
        return;
    }
    s.remove_prefix(clean);
    // One step writes at most sixteen bytes, or a run of up to fifteen and a six-byte escape.
    constexpr std::size_t kStepRoom = 24;
    std::size_t at = out.size();
    out.resize(at + s.size() + s.size() / 8 + kStepRoom + 1);
    const char* in = s.data();
    const char* const end = in + s.size();
    for (;;) {
        if (out.size() - at < kStepRoom)
            out.resize(std::max(out.size() * 2, at + static_cast<std::size_t>(end - in) + kStepRoom + 1));
        char* o = out.data() + at;
#if defined(__SSE2__)
        if (end - in >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
            const int mask = escape_mask(v);
            if (mask == 0) {
                in += 16;
                at += 16;
                continue;
            }
            const int k = __builtin_ctz(static_cast<unsigned>(mask));
            in += k;
            at += static_cast<std::size_t>(k);
        } else
#endif
        {
            const char* run = in;
            while (in < end && !needs_escape(*in) && in - run < 16) ++in;
            std::memcpy(o, run, static_cast<std::size_t>(in - run));
            at += static_cast<std::size_t>(in - run);
            if (in == end) break;
            if (!needs_escape(*in)) continue;
        }
        at += write_escape(out.data() + at, static_cast<unsigned char>(*in++));
    }
    out[at++] = '"';
    out.resize(at);
}

std::string format_f32(float f) { return format_float(f); }
std::string format_f64(double d) { return format_float(d); }

void Writer::separate() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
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
