/*
 * Prices token counts in dollars, working in double and dividing by a million last, with the input
 * price standing in for missing cache prices.
 */
#include "ledger/cost.hpp"

namespace vestibar {
namespace {

constexpr double kPerMillion = 1e6;
// The usual rule of thumb for English and code: a token is about four bytes.
constexpr double kBytesPerToken = 4;

double as_double(std::uint64_t n) { return static_cast<double>(n); }

}  // namespace

// With no cached price set, cache_savings_usd comes to 0.
double cached_input_price(const ModelPrice& price) { return price.cached_input.value_or(price.input); }
double cache_write_price(const ModelPrice& price) { return price.cache_write.value_or(price.input); }

double cost_usd(const TokenCounts& tokens, const ModelPrice& price) {
    const std::uint64_t special = tokens.cached_input + tokens.cache_write;
    // Compared before subtracting, as unsigned counts would wrap: input 1000 with 600 cached and
    // 100 written leaves 300, input 500 with 600 cached leaves 0.
    const std::uint64_t uncached = tokens.input > special ? tokens.input - special : 0;
    return (as_double(uncached) * price.input + as_double(tokens.cached_input) * cached_input_price(price) +
            as_double(tokens.cache_write) * cache_write_price(price) + as_double(tokens.output) * price.output) /
           kPerMillion;
}

double cache_savings_usd(const TokenCounts& tokens, const ModelPrice& price) {
    return as_double(tokens.cached_input) * (price.input - cached_input_price(price)) / kPerMillion;
}

double local_savings_usd(const TokenCounts& local_tokens, const ModelPrice& price) { return cost_usd(local_tokens, price); }

double compression_savings_usd(std::uint64_t removed_bytes, const ModelPrice& price) {
    // At an input price of 3, 4,000,000 bytes make 1,000,000 tokens, or 3 dollars.
    return as_double(removed_bytes) / kBytesPerToken * price.input / kPerMillion;
}

}  // namespace vestibar
