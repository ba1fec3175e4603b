/*
 * Checks how a text of comma-separated directives is turned into a log level for each target.
 * Every accepted text is one parameter of a single test, which parses it and asks the filter about
 * several targets. Texts that must be refused have a test of their own, since parsing then yields
 * no filter to ask.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "log/log_filter.hpp"

namespace vestibar::logging {
namespace {

using Level = spdlog::level::level_enum;

// One directive text with the level that each listed target must get from it.
struct FilterCase {
    std::string text;
    std::vector<std::pair<std::string, Level>> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FilterCase. Without it, a failing case would be shown as raw bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class LogFilterTest : public testing::TestWithParam<FilterCase> {};

TEST_P(LogFilterTest, GivesEachTargetItsLevel) {
    const auto& c = GetParam();
    auto filter = LogFilter::parse(c.text);
    ASSERT_TRUE(filter.has_value()) << c.text;
    for (const auto& [target, level] : c.expected)
        EXPECT_EQ(filter->level_for(target), level) << '"' << c.text << "\" for " << target;
}

// A level without a target is the default for targets that no other directive matches. In
// "vestibar=trace,info", other gets info; in "vestibar=debug", which has no default, x is off.
INSTANTIATE_TEST_SUITE_P(
    Directives, LogFilterTest,
    testing::Values(
        FilterCase{"info", {{"vestibar", Level::info}, {"vestibar::server", Level::info}, {"other", Level::info}}},
        FilterCase{"TRACE", {{"vestibar::llm", Level::trace}}},
        FilterCase{"Warn", {{"vestibar", Level::warn}}},
        FilterCase{"error", {{"vestibar", Level::err}}},
        FilterCase{"off", {{"vestibar", Level::off}}},
        // A bare target shows that target at every level and hides everything else.
        FilterCase{"vestibar::server",
                   {{"vestibar::server", Level::trace}, {"vestibar", Level::off}, {"vestibar::llm", Level::off}}},
        FilterCase{"verbose", {{"vestibar", Level::off}, {"vestibar::server", Level::off}, {"verbose", Level::trace}}},
        FilterCase{"vestibar=debug", {{"vestibar", Level::debug}, {"vestibar::intent", Level::debug}, {"x", Level::off}}},
        FilterCase{"vestibar=DEBUG", {{"vestibar::pipeline", Level::debug}}},
        FilterCase{"vestibar=trace,info",
                   {{"vestibar", Level::trace}, {"vestibar::server", Level::trace}, {"other", Level::info}}},
        // The longest matching target decides, whatever the order.
        FilterCase{"vestibar::server=error,vestibar=debug",
                   {{"vestibar::server", Level::err}, {"vestibar::llm", Level::debug}, {"vestibar", Level::debug}}},
        FilterCase{"vestibar=debug,vestibar::server=off", {{"vestibar::server", Level::off}, {"vestibar", Level::debug}}},
        // Prefixes count only at "::" boundaries.
        FilterCase{"vestibar=debug", {{"vestibarx", Level::off}, {"vestibar::serverx", Level::debug}}},
        FilterCase{"vestibar::serv=debug", {{"vestibar::server", Level::off}}},
        // The later of two equal settings wins.
        FilterCase{"warn,debug", {{"vestibar", Level::debug}}},
        FilterCase{"vestibar=warn,vestibar=trace", {{"vestibar", Level::trace}}},
        FilterCase{"info,,vestibar::llm=trace,", {{"vestibar::llm", Level::trace}, {"vestibar", Level::info}}},
        FilterCase{" vestibar = debug , warn ", {{"vestibar", Level::debug}, {"other", Level::warn}}},
        FilterCase{"", {{"vestibar", Level::off}}}));

// One bad directive rejects the whole list, as with "vestibar=info,x=verbose". The word verbose is
// accepted as a bare target, but after "=" a known level is required.
TEST(LogFilterParse, RejectsTextThatIsNotADirectiveList) {
    for (const char* text : {"vestibar=loud", "=info", "a=b=c", "vestibar=", "info=", "two words", "vestibar[span]=info",
                             "vestibar=info,x=verbose"})
        EXPECT_FALSE(LogFilter::parse(text).has_value()) << text;
}

}  // namespace
}  // namespace vestibar::logging
