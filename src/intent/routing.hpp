// Where a classified request is answered: the explicit intent lists, then the confidence threshold.
#pragma once

#include "config/config.hpp"
#include "types/intent.hpp"

namespace vestibar {

// Never fails and never gives `cached`. Logs one DEBUG line on vestibar::intent with the reason.
Route make_routing_decision(const RoutingConfig& routing, const IntentClassification& classification);

}  // namespace vestibar
