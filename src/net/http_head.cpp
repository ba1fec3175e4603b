/*
 * Builds head text by appending to a string the caller owns, so the pieces land in call order: a
 * start line, then the fields, then `end` once. Numbers are formatted in small stack buffers sized
 * for the largest 64-bit value.
 */
#include "net/http_head.hpp"

#include <charconv>
#include <ostream>  // Beast's status header needs it and does not include it

#include <boost/beast/http/status.hpp>

namespace vestibar {

void HeadWriter::request_line(std::string_view method, std::string_view target) {
    out_ += method;
    out_ += ' ';
    out_ += target;
    out_ += " HTTP/1.1\r\n";
}

void HeadWriter::status_line(unsigned status) {
    out_ += "HTTP/1.1 ";
    field_value(status);
    out_ += ' ';
    out_ += reason_phrase(status);
    out_ += "\r\n";
}

void HeadWriter::field(std::string_view name, std::string_view value) {
    out_ += name;
    out_ += ": ";
    out_ += value;
    out_ += "\r\n";
}

void HeadWriter::field(std::string_view name, std::uint64_t value) {
    out_ += name;
    out_ += ": ";
    field_value(value);
    out_ += "\r\n";
}

void HeadWriter::end() { out_ += "\r\n"; }

void HeadWriter::field_value(std::uint64_t value) {
    // The largest 64-bit value has 20 decimal digits, so the conversion always fits and `ec` needs
    // no check.
    char digits[20];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out_.append(digits, end);
}

std::size_t chunk_size_line(std::uint64_t size, char (&out)[kChunkSizeLineMax]) {
    // Sixteen hex digits at most, with two bytes held back for the line end: 418 becomes "1a2" and
    // returns 5, 0 returns 3.
    auto [end, ec] = std::to_chars(out, out + kChunkSizeLineMax - 2, size, 16);
    *end++ = '\r';
    *end++ = '\n';
    return static_cast<std::size_t>(end - out);
}

std::string_view reason_phrase(unsigned status) {
    const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    return {reason.data(), reason.size()};
}

}  // namespace vestibar
