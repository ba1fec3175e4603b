// Compact JSON output: records write their members in declaration order, generic objects in
// ascending byte order of their keys, 32-bit floats in shortest round-trip form ("1.0", "0.7").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace boost::json {
class value;
}

namespace vestibar::json {

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);
    void string(std::string_view s);
    void boolean(bool b);
    void null();
    void uint(std::uint64_t n);
    void sint(std::int64_t n);
    void f32(float f);
    void f64(double d);
    // A generic value, objects sorted by key at every level.
    void value(const boost::json::value& v);

private:
    void separate();
    std::string& out_;
    std::vector<bool> first_;  // one entry per open container: nothing written in it yet
    bool after_key_ = false;
};

void append_escaped(std::string& out, std::string_view s);
// Shortest text that reads back as the same float, with ".0" for whole numbers.
std::string format_f32(float f);
std::string format_f64(double d);
// A generic value written compactly with sorted keys.
std::string to_string(const boost::json::value& v);

}  // namespace vestibar::json
