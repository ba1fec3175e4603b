/*
 * Gives a RequestParser complete POST heads and checks what the resulting Request reports as
 * method, target and four named fields. Each row supplies only its variable header lines, which
 * the loop wraps in a fixed request line and host field before handing the head over in a single
 * put. The lookups use lower-case names whatever the case on the wire, and a missing field must
 * come back as nullopt.
 */
#include "http/request_head.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vestibar {
namespace {

using Value = std::optional<std::string>;

struct FieldsCase {
    std::string fields;  // header lines of a POST head
    Value content_type, authorization, expect, bypass;
};

// Keeps an absent field (nullopt) distinct from one that is present with an empty value.
Value copy(std::optional<std::string_view> v) { return v ? Value(std::string(*v)) : std::nullopt; }

// Names match in any case, the first of repeated fields wins, and only the exact names count.
TEST(RequestOf, FindsEachFieldsFirstValueInAnyCase) {
    const FieldsCase cases[] = {
        {"Content-Type: application/json\r\nAUTHORIZATION: Bearer a\r\nExpect: 100-continue\r\n"
         "X-Vestibar-Bypass: true\r\n",
         "application/json", "Bearer a", "100-continue", "true"},
        {"authorization: first\r\nauthorization: second\r\nx-vestibar-bypass: false\r\nX-VESTIBAR-BYPASS: true\r\n",
         std::nullopt, "first", std::nullopt, "false"},
        {"x-vestibar-bypassx: true\r\nx-vestibar-bypas: true\r\nx-authorization: b\r\n", std::nullopt, std::nullopt,
         std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Declared before the parser built on it, so it is destroyed after it; both are new for
        // each row, so nothing carries over.
        std::string head_text;
        RequestParser parser(head_text);
        // Each line in fields ends in CRLF, so the last CRLF forms the blank line that ends the
        // head, even when fields is empty.
        const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nhost: h\r\n" + c.fields + "\r\n";
        boost::system::error_code ec;
        parser.put(boost::asio::buffer(head), ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_TRUE(parser.is_header_done());
        const Request found = parser.request();
        EXPECT_EQ(found.method, "POST");
        EXPECT_EQ(found.target, "/v1/chat/completions");
        EXPECT_EQ(copy(found.field("content-type")), c.content_type) << c.fields;
        EXPECT_EQ(copy(found.field("authorization")), c.authorization) << c.fields;
        EXPECT_EQ(copy(found.field("expect")), c.expect) << c.fields;
        EXPECT_EQ(copy(found.field("x-vestibar-bypass")), c.bypass) << c.fields;
    }
}

}  // namespace
}  // namespace vestibar
