// The body of "/dashboard/data", the JSON the dashboard page polls: cumulative counts that the page turns
// into rates, the added-time histogram, the local model's health and the last requests.
#pragma once

#include <string>

#include "metrics/metrics.hpp"

namespace vestibar {

std::string dashboard_data_body(const MetricsSnapshot& snapshot);

}  // namespace vestibar
