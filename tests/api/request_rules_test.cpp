/*
 * Calls the header rules directly with literal values, without a server or a socket. Most tests
 * walk a table of values with the expected answers and stream the value into the failure message,
 * so a failing row names itself. The upstream test builds a whole Request instead and compares the
 * resulting list, where order, repeats and the spelling of names count. The tests share no state,
 * so rows and tests can be added in whatever order suits.
 */
#include "api/request_rules.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vestibar {
namespace {

// Tab and the printable ASCII range from space to "~" pass, and so does an empty value; other
// control bytes, 0x7f and bytes above it fail. The NUL row gives its length because a string_view
// made from the bare literal would stop at "a", which passes.
TEST(HeaderRules, ValueCharacterCheck) {
    struct Case {
        std::string_view value;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"Bearer sk-abc123", true},   {"", true},          {"a\tb", true},
        {" ~!@#$%^&*()_+{}|:<>?", true}, {"caf\xc3\xa9", false}, {"a\x7f", false},
        {"a\x1f", false},             {"a\nb", false},      {std::string_view("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(header_value_ok(c.value), c.ok) << c.value;
}

// The value is neither trimmed nor parsed: the double space, the trailing tab and a scheme other
// than Bearer come back unchanged. An empty value stays present, distinct from an absent one, and
// one failing byte withholds the whole value.
TEST(HeaderRules, AuthorizationPassesVerbatimOrNotAtAll) {
    EXPECT_EQ(authorization_value(std::nullopt), std::nullopt);
    EXPECT_EQ(authorization_value("Bearer  sk-1\t"), std::optional<std::string>("Bearer  sk-1\t"));
    EXPECT_EQ(authorization_value("Basic dXNlcg=="), std::optional<std::string>("Basic dXNlcg=="));
    EXPECT_EQ(authorization_value(""), std::optional<std::string>(""));
    EXPECT_EQ(authorization_value("Bearer s\xc3\xa9"), std::nullopt);
}

// The client's fields that go upstream: every end-to-end one, in order, but hop-by-hop ones (the fixed
// set and those "connection" names), those Vestibar sets or reads itself, its own, and values that could
// break the head. Switched off, "authorization" alone, as it has always been read.
TEST(HeaderRules, UpstreamGetsTheClientsEndToEndFields) {
    Request request;
    request.fields = {
        {"Host", "localhost:8080"},
        {"Authorization", "Bearer sk-1"},
        {"OpenAI-Project", "proj_1"},
        {"Connection", "keep-alive, X-Hop ,, "},
        {"content-type", "application/json"},
        {"Content-Length", "2"},
        {"x-hop", "1"},
        {"User-Agent", "agent/1.0"},
        {"Keep-Alive", "timeout=5"},
        {"TE", "trailers"},
        {"Trailer", "x"},
        {"Transfer-Encoding", "chunked"},
        {"Upgrade", "h2c"},
        {"Proxy-Authorization", "Basic abc"},
        {"Proxy-Authenticate", "Basic"},
        {"Expect", "100-continue"},
        {"Accept-Encoding", "gzip"},
        {"X-Vestibar-Bypass", "true"},
        {"x-vestibar-anything", "1"},
        {"x-title", "Caf\xc3\xa9"},
        {"x-broken", "a\x01b"},
        {"x-deleted", "a\x7f"},
        {"openai-beta", "a"},
        {"openai-beta", "b"},
        {"authorization", "Bearer second"},
        {"x-vestibar", "not ours: no dash"},
    };
    // "Authorization" comes out in lower case while other names keep the client's spelling, and
    // only its first occurrence is sent; "openai-beta" keeps both. "x-hop" goes because "X-Hop" in
    // the Connection list matches regardless of case, empty list items being skipped. The UTF-8
    // title passes here, although the same bytes would fail in an authorization value.
    const HeaderList all = {
        {"authorization", "Bearer sk-1"}, {"OpenAI-Project", "proj_1"}, {"User-Agent", "agent/1.0"},
        {"x-title", "Caf\xc3\xa9"},       {"openai-beta", "a"},         {"openai-beta", "b"},
        {"x-vestibar", "not ours: no dash"},
    };
    EXPECT_EQ(upstream_headers(request, true), all);
    EXPECT_EQ(upstream_headers(request, false), (HeaderList{{"authorization", "Bearer sk-1"}}));

    // An authorization value that fails the check is not sent, nor any later one.
    request.fields = {{"authorization", "Bearer s\xc3\xa9"}, {"authorization", "Bearer sk-2"}, {"x-a", "1"}};
    EXPECT_EQ(upstream_headers(request, true), (HeaderList{{"x-a", "1"}}));
    EXPECT_EQ(upstream_headers(request, false), HeaderList{});
}

TEST(HeaderRules, BypassIsTrueInAnyAsciiCaseOnly) {
    struct Case {
        std::optional<std::string_view> value;
        bool bypass;
    };
    const std::vector<Case> cases = {
        {"true", true},    {"TRUE", true},   {"True", true},   {"tRuE", true},   {std::nullopt, false},
        {"", false},       {" true", false}, {"true ", false}, {"true\t", false}, {"1", false},
        {"yes", false},    {"false", false}, {"truee", false}, {"tru", false},
        // Non-ASCII look-alikes fail the character check rather than matching by case folding.
        {"tru\xc3\x89", false}, {"\xe1\xb9\xaarue", false},
    };
    // An absent value must be tested before it is dereferenced, even just to print it.
    for (const auto& c : cases) EXPECT_EQ(bypass_requested(c.value), c.bypass) << (c.value ? *c.value : "<absent>");
}

// Case and outer blanks are ignored, and a "+json" suffix counts only under "application/" with
// something before it, so "application/+json" fails. The suffix must belong to the type itself,
// not to a parameter such as "boundary=x+json". A parameter needs a name and a value with its
// quotes closed, but a bare trailing semicolon is accepted.
TEST(HeaderRules, JsonContentTypes) {
    struct Case {
        std::string_view value;
        bool json;
    };
    const std::vector<Case> cases = {
        {"application/json", true},
        {"Application/JSON", true},
        {"application/json; charset=utf-8", true},
        {"application/json;charset=\"utf-8\"", true},
        {"application/json ; charset=UTF-8 ; q=1", true},
        {"application/json;", true},
        {"  application/json\t", true},
        {"application/vnd.api+json", true},
        {"application/problem+JSON; charset=utf-8", true},
        {"", false},
        {"text/plain", false},
        {"text/json", false},
        {"application/jsonx", false},
        {"application/json-patch", false},
        {"application/+json", false},
        {"application/x-json+xml", false},
        {"application", false},
        {"application/", false},
        {"/json", false},
        {"application /json", false},
        {"application/json charset=utf-8", false},
        {"application/json; charset", false},
        {"application/json; charset=", false},
        {"application/json; charset=\"utf-8", false},
        {"application/json, text/plain", false},
        {"multipart/form-data; boundary=x+json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
}

// Case, outer blanks and parameters are tolerated as for JSON, but a word after the type without a
// semicolon fails.
TEST(ContentTypeRules, EventStream) {
    for (std::string_view yes : {"text/event-stream", "Text/Event-Stream; charset=utf-8", " text/event-stream "})
        EXPECT_TRUE(is_event_stream(yes)) << yes;
    for (std::string_view no : {"", "text/event-streams", "application/json", "text/event-stream x", "text/"})
        EXPECT_FALSE(is_event_stream(no)) << no;
}

}  // namespace
}  // namespace vestibar
