/*
 * Checks how a model name is held against star patterns and which route it then gets, all through
 * route_for_model. One test runs single patterns over a table, one sets a very long name against
 * many stars, and one uses lists of several entries, where order decides. Each test builds its own
 * routes, so nothing is shared and the order of the tests does not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"

namespace vestibar {
namespace {

using enum ModelRouteTarget;

// Whether one pattern matches one name, asked through the one entry it would be.
bool matches(const std::string& pattern, std::string_view name) {
    // The target is only a filler: an empty result means that no entry matched.
    return route_for_model({{pattern, local_only}}, name).has_value();
}

TEST(ModelRoutes, APatternMatchesTheWholeNameWithStarsForAnyRun) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // A star may stand for an empty run, so "claude-*" takes "claude-" but not "claude", and
    // letter case counts. In "a*b*c" against "abbbcbc" the last c has to end the name, so the c
    // before it falls to a star.
    const Case cases[] = {
        {"gpt-4o", "gpt-4o", true},
        {"gpt-4o", "gpt-4o-mini", false},
        {"gpt-4o", "xgpt-4o", false},
        {"gpt-4o", "GPT-4o", false},
        {"gpt-4o", "", false},
        {"*", "", true},
        {"*", "anything at all", true},
        {"**", "", true},
        {"claude-*", "claude-", true},
        {"claude-*", "claude-sonnet-4-5", true},
        {"claude-*", "claude", false},
        {"*-mini", "gpt-4o-mini", true},
        {"*-mini", "gpt-4o-mini-2024", false},
        {"*haiku*", "claude-3-5-haiku-latest", true},
        {"*haiku*", "haiku", true},
        {"*haiku*", "claude-sonnet", false},
        {"claude-*haiku*", "claude-haiku-4-5-20251001", true},
        {"claude-*haiku*", "claude-3-5-haiku", true},
        {"claude-*haiku*", "anthropic/claude-haiku", false},
        {"a*b", "ab", true},
        {"a*b", "axxb", true},
        {"a*b", "axxbx", false},
        {"a*b*c", "abc", true},
        {"a*b*c", "abbbcbc", true},
        {"a*b*c", "acb", false},
        // The tail must not reuse what a middle segment took, nor the head overlap the tail.
        {"a*bc*c", "abc", false},
        {"a*bc*c", "abcc", true},
        {"ab*ba", "aba", false},
        {"ab*ba", "abba", true},
        {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", true},
        {"gpt-*-*", "gpt-4o-mini", true},
        {"gpt-*-*", "gpt-4o", false},
    };
    for (const auto& c : cases) EXPECT_EQ(matches(c.pattern, c.name), c.matches) << c.pattern << " ~ " << c.name;
}

// A name of a million characters against many stars answers at once: no backtracking over the name.
TEST(ModelRoutes, ALongNameAgainstManyStarsIsNoWorseThanOnePass) {
    const std::string name(1 << 20, 'a');
    // Only the final b fails, after every a has found a place. No time is measured: a matcher that
    // retried star lengths would show as a test that hardly ends.
    EXPECT_FALSE(matches("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", name));
    EXPECT_TRUE(matches("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a", name));
}

TEST(ModelRoutes, TheFirstMatchingEntryDecides) {
    const std::vector<ModelRoute> routes = {
        {"claude-*haiku*", local_only}, {"claude-*", remote_only}, {"*", local_only}};
    EXPECT_EQ(route_for_model(routes, "claude-haiku-4-5"), local_only);
    // This name fits the second and third entries, so a rule where the last match wins would give
    // local_only here.
    EXPECT_EQ(route_for_model(routes, "claude-sonnet-4-5"), remote_only);
    EXPECT_EQ(route_for_model(routes, "qwen"), local_only);
    EXPECT_EQ(route_for_model(routes, ""), local_only);
    // Without a "*" entry there is no default target: the caller gets nullopt and has to handle
    // it.
    EXPECT_EQ(route_for_model({{"claude-*", remote_only}}, "gpt-4o"), std::nullopt);
    EXPECT_EQ(route_for_model({}, "gpt-4o"), std::nullopt);
}

}  // namespace
}  // namespace vestibar
