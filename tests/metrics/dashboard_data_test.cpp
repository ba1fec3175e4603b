// The body of /dashboard/data as the metrics give it: each request is counted under the route it took.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "metrics/dashboard_data.hpp"
#include "metrics/metrics.hpp"

namespace vestibar::test {
namespace {

TEST(DashboardData, CountsEachRequestUnderItsRoute) {
    Metrics metrics("0.0.0");
    for (std::size_t route = 0; route < kRequestRoutes; ++route) {
        RequestRecord record;
        record.route = static_cast<RequestRoute>(route);
        record.status = 200;
        record.model = "m";
        // Route i is recorded i + 1 times, so that a count landing under another route shows.
        for (std::size_t n = 0; n <= route; ++n) metrics.record_request(record);
    }
    const auto body = boost::json::parse(dashboard_data_body(metrics.snapshot()));
    const auto& by_route = body.at("requests_by_route").as_object();
    EXPECT_EQ(by_route.size(), kRequestRoutes);
    for (std::size_t route = 0; route < kRequestRoutes; ++route) {
        const auto name = to_string(static_cast<RequestRoute>(route));
        SCOPED_TRACE(name);
        ASSERT_TRUE(by_route.contains(name));
        EXPECT_EQ(by_route.at(name).as_int64(), static_cast<std::int64_t>(route + 1));
    }
}

}  // namespace
}  // namespace vestibar::test
