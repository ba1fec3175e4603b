// What requests cost and what Vestibar saved on them, in US dollars, from their token counts and the
// requested model's list prices (per million tokens).
#pragma once

#include <cstdint>

#include "config/config.hpp"

namespace vestibar {

// Token counts of one request or of many added up.
struct TokenCounts {
    std::uint64_t input = 0;  // cached and cache-write ones included
    std::uint64_t cached_input = 0;
    std::uint64_t cache_write = 0;
    std::uint64_t output = 0;
};

struct Savings {
    double cache = 0;
    double local = 0;
    double compression = 0;
    Savings& operator+=(const Savings& other) {
        cache += other.cache, local += other.local, compression += other.compression;
        return *this;
    }
};

double cached_input_price(const ModelPrice& price);
double cache_write_price(const ModelPrice& price);

// Uncached input at the input price, cached input and cache writes at theirs, output at the output price.
// Counts that do not add up (more cached than input) charge no negative uncached input.
double cost_usd(const TokenCounts& tokens, const ModelPrice& price);
// The cached input at the input price less what it was charged.
double cache_savings_usd(const TokenCounts& tokens, const ModelPrice& price);
// Tokens the local model handled, at what the requested model would have charged for them.
double local_savings_usd(const TokenCounts& local_tokens, const ModelPrice& price);
// Bytes removed from the messages, about four to a token, at the input price.
double compression_savings_usd(std::uint64_t removed_bytes, const ModelPrice& price);

}  // namespace vestibar
