// Shows the five counts by name when a test's expectation on them fails.
#pragma once

#include <ostream>

#include "stats/usage.hpp"

namespace vestibar {

inline void PrintTo(const TokenUsage& t, std::ostream* out) {
    *out << "{input " << t.input << ", cached_input " << t.cached_input << ", cache_write " << t.cache_write
         << ", output " << t.output << ", reasoning " << t.reasoning << "}";
}

}  // namespace vestibar
