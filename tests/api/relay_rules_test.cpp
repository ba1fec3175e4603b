#include "api/relay_rules.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vestibar {
namespace {

// What goes after the upstream's base URL, or nothing when the target could reach elsewhere upstream.
TEST(RelayRules, TargetsThatCannotLeaveThePrefixPassAndTheRestAreRefused) {
    struct Case {
        std::string_view target;
        std::optional<std::string> upstream;
    };
    const std::vector<Case> cases = {
        {"/v1/responses", "/responses"},
        {"/v1/responses?stream=true", "/responses?stream=true"},
        {"/v1/responses/resp_1/input_items?limit=2&include[]=x", "/responses/resp_1/input_items?limit=2&include[]=x"},
        {"/v1/responses/", "/responses/"},
        {"/v1/files/file-1%3Aa/content", "/files/file-1%3Aa/content"},
        {"/v1/responses/a.b/..c/...", "/responses/a.b/..c/..."},
        {"/v1/responses?q=/../x", "/responses?q=/../x"},
        // dot segments however written
        {"/v1/responses/../models", std::nullopt},
        {"/v1/responses/./x", std::nullopt},
        {"/v1/responses/..", std::nullopt},
        {"/v1/responses/%2e%2e/models", std::nullopt},
        {"/v1/responses/.%2E/models", std::nullopt},
        {"/v1/responses/%2e", std::nullopt},
        // separators in disguise, empty segments, broken escapes, bytes a path may not hold
        {"/v1/responses/..%2Fmodels", std::nullopt},
        {"/v1/responses/a%2fb", std::nullopt},
        {"/v1/responses/a%5Cb", std::nullopt},
        {"/v1/responses/a\\..\\b", std::nullopt},
        {"/v1/responses//x", std::nullopt},
        {"/v1/responses/%", std::nullopt},
        {"/v1/responses/%2", std::nullopt},
        {"/v1/responses/%zz", std::nullopt},
        {"/v1/responses/a#b", std::nullopt},
        {"/v1/responses/caf\xc3\xa9", std::nullopt},
        {"/v1/responses/a b", std::nullopt},
        {"/v1/responses?x=a#b", std::nullopt},
        {"/v1/responses?x=caf\xc3\xa9", std::nullopt},
        // not under "/v1/": absolute form, authority form, another root
        {"http://evil.example/v1/responses", std::nullopt},
        {"//evil.example/v1/responses", std::nullopt},
        {"evil.example:443", std::nullopt},
        {"/v1", std::nullopt},
        {"/v10/responses", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(relayed_target(c.target), c.upstream) << c.target;
    EXPECT_EQ(unsafe_target_error().status(), 400u);
}

TEST(RelayRules, ModelIsTheBodysTopLevelStringOrTheFallback) {
    struct Case {
        std::string_view body;
        std::string model;
    };
    const std::vector<Case> cases = {
        {R"({"model":"gpt-4.1","input":"hi"})", "gpt-4.1"},
        {R"({"input":[{"model":"inner"}],"model":"m\u00e9"})", "m\xc3\xa9"},
        {R"({"model":"a","model":"b"})", "b"},
        {R"({"model":"a","model":5})", "/v1/responses"},
        {R"({"model":""})", "/v1/responses"},
        {R"({"model":{"name":"x"}})", "/v1/responses"},
        {R"({"metadata":{"model":"x"}})", "/v1/responses"},
        {R"([{"model":"x"}])", "/v1/responses"},
        {R"({"model":"x"} trailing)", "/v1/responses"},
        {"model=x", "/v1/responses"},
        {"", "/v1/responses"},
    };
    for (const auto& c : cases) EXPECT_EQ(relayed_model(c.body, "/v1/responses"), c.model) << c.body;
}

}  // namespace
}  // namespace vestibar
