/*
 * Checks how a RouteTable maps request targets to endpoints and how it recognises its own pages.
 * Endpoints are told apart by address alone: find returns a raw pointer, which is compared with
 * the one registered, or with nullptr where no route applies. Own pages are a separate question
 * with a yes or no answer, asked of a table that has no endpoints at all.
 */
#include "http/routes.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vestibar {
namespace {

class Named final : public Endpoint {
public:
    boost::asio::awaitable<Answer> answer(Request) const override { co_return empty_reply(200); }
};

// Exact paths first, then the longest prefix that the path equals or continues after a "/".
TEST(RouteTable, ExactPathsWinThenTheLongestPrefix) {
    // These shared pointers live to the end of the test, so the raw pointers in the cases stay
    // valid.
    const auto chat = std::make_shared<Named>();
    const auto responses = std::make_shared<Named>();
    const auto inputs = std::make_shared<Named>();
    const auto wide = std::make_shared<Named>();
    RouteTable routes;
    // This prefix also covers the exact path added next, so registration order cannot be what
    // makes the exact path win.
    routes.add_prefix("/v1/chat", wide);
    routes.add("/v1/chat/completions", chat);
    routes.add_prefix("/v1/responses", responses);
    routes.add_prefix("/v1/responses/resp_1/input_items", inputs);

    struct Case {
        std::string_view target;
        const Endpoint* expected;
    };
    const std::vector<Case> cases = {
        {"/v1/chat/completions", chat.get()},
        {"/v1/chat/completions?x=1", chat.get()},
        {"/v1/chat/completions/cmpl_1", wide.get()},
        {"/v1/responses", responses.get()},
        {"/v1/responses?stream=true", responses.get()},
        {"/v1/responses/", responses.get()},
        {"/v1/responses/resp_1", responses.get()},
        {"/v1/responses/resp_1/input_items?limit=2", inputs.get()},
        {"/v1/responses/resp_1/input_itemsx", responses.get()},
        {"/v1/responsesx", nullptr},
        {"/v1/Responses", nullptr},
        {"/v1/respons", nullptr},
        {"http://host/v1/responses", nullptr},
        {"/v1/embeddings", nullptr},
    };
    // The query plays no part in matching: "/v1/responses?stream=true" finds the same endpoint as
    // "/v1/responses". A partial last segment does not count, so "input_itemsx" drops back to the
    // shorter "/v1/responses" prefix.
    for (const auto& c : cases) EXPECT_EQ(routes.find(c.target), c.expected) << c.target;
}

// Own pages are marked by prefix, as prefixes route: a path under one is own whether an endpoint serves it or not.
TEST(RouteTable, OwnPagesAreTheirPrefixesAndThePathsBelowThem) {
    RouteTable routes;
    routes.add_own_pages("/usage");
    routes.add_own_pages("/dashboard");
    struct Case {
        std::string_view target;
        bool own;
    };
    const std::vector<Case> cases = {
        {"/usage", true},          {"/usage?by=model&since=7d", true}, {"/usage/", true},
        {"/dashboard", true},      {"/dashboard/data", true},          {"/dashboard/a/b?c", true},
        {"/usagex", false},        {"/dashboardx/data", false},        {"/v1/usage", false},
        {"/Usage", false},         {"/stats", false},                  {"/", false},
    };
    // Matching is case-sensitive and anchored at the start of the path, so "/Usage" and
    // "/v1/usage" are not own pages.
    for (const auto& c : cases) EXPECT_EQ(routes.own_page(c.target), c.own) << c.target;
}

}  // namespace
}  // namespace vestibar
