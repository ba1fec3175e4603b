/*
 * Checks the bytes written for HTTP/1.1 heads and chunk size lines. HeadWriter appends to the
 * caller's string: start line first, then the fields, then end() for the blank line that closes
 * the head.
 */
#include "net/http_head.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace vestibar {
namespace {

TEST(HeadWriter, WritesRequestAndReplyHeadsTheSameWay) {
    std::string request;
    HeadWriter r(request);
    r.request_line("POST", "/v1/chat/completions?x=1");
    r.field("host", "127.0.0.1:9");
    r.field("content-length", std::uint64_t{42});
    r.end();
    EXPECT_EQ(request, "POST /v1/chat/completions?x=1 HTTP/1.1\r\nhost: 127.0.0.1:9\r\ncontent-length: 42\r\n\r\n");

    std::string reply;
    HeadWriter w(reply);
    w.status_line(503);
    w.field("content-length", std::uint64_t{0});
    w.end();
    EXPECT_EQ(reply, "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\n\r\n");
    EXPECT_EQ(reason_phrase(429), "Too Many Requests");
}

TEST(ChunkSizeLine, IsLowerCaseHexUpToTheLargestSize) {
    const std::pair<std::uint64_t, std::string_view> cases[] = {
        {0, "0\r\n"}, {1, "1\r\n"}, {0x1a2, "1a2\r\n"}, {UINT64_MAX, "ffffffffffffffff\r\n"}};
    for (const auto& [size, line] : cases) {
        // The line is delimited by the returned length, not by a NUL. UINT64_MAX needs the most
        // room: 16 digits plus CRLF, 18 bytes.
        char out[kChunkSizeLineMax];
        EXPECT_EQ(std::string_view(out, chunk_size_line(size, out)), line);
    }
}

}  // namespace
}  // namespace vestibar
