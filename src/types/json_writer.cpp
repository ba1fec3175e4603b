#include "types/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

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
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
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
