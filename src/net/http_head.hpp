// The text of an HTTP/1.1 head, written one way for the requests sent upstream and the replies sent to
// clients: start line, "name: value" fields, blank line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vestibar {

class HeadWriter {
public:
    // Appends to `out`.
    explicit HeadWriter(std::string& out) : out_(out) {}

    // "POST /v1/chat/completions HTTP/1.1"
    void request_line(std::string_view method, std::string_view target);
    // "HTTP/1.1 503 Service Unavailable"
    void status_line(unsigned status);
    void field(std::string_view name, std::string_view value);
    void field(std::string_view name, std::uint64_t value);
    // The blank line that ends the head.
    void end();

private:
    void field_value(std::uint64_t value);
    std::string& out_;
};

// The line that opens a chunk of `size` bytes in a chunked body ("1a2\r\n"), written into `out`, which
// holds the longest; returns its length.
constexpr std::size_t kChunkSizeLineMax = 18;
std::size_t chunk_size_line(std::uint64_t size, char (&out)[kChunkSizeLineMax]);

// The standard reason phrase of a status ("Service Unavailable"), or "<unknown-status>".
std::string_view reason_phrase(unsigned status);

}  // namespace vestibar
