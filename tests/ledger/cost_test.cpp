/*
 * Checks the arithmetic that turns token counts, or a number of removed bytes, into dollars at a
 * price per million tokens. One table goes through all four formulas at a price whose parts
 * differ, and a second test uses a price that states only input and output.
 */
#include <gtest/gtest.h>

#include "ledger/cost.hpp"

namespace vestibar {
namespace {

// A price with every part distinct, so that a count multiplied by the wrong price shows.
ModelPrice sample_price() {
    ModelPrice p;
    p.input = 2.0;
    p.cached_input = 0.5;
    p.cache_write = 3.0;
    p.output = 10.0;
    return p;
}

TEST(Cost, FormulasAgainstATable) {
    struct Case {
        const char* name;
        // Filled in the order input, cached, cache write, output.
        TokenCounts tokens;
        std::uint64_t removed_bytes;
        double cost, cache, local, compression;
    };
    // cost = ((in - cached - write) * 2 + cached * 0.5 + write * 3 + out * 10) / 1e6
    const Case cases[] = {
        {"nothing", {}, 0, 0, 0, 0, 0},
        {"plain input and output", {1'000'000, 0, 0, 500'000}, 0, 2.0 + 5.0, 0, 7.0, 0},
        {"cached input", {1'000'000, 400'000, 0, 0}, 0, 600'000 * 2e-6 + 400'000 * 0.5e-6, 400'000 * 1.5e-6,
         600'000 * 2e-6 + 400'000 * 0.5e-6, 0},
        {"cache writes", {1'000'000, 0, 250'000, 0}, 0, 750'000 * 2e-6 + 250'000 * 3e-6, 0,
         750'000 * 2e-6 + 250'000 * 3e-6, 0},
        {"all of it", {2'000'000, 500'000, 500'000, 100'000}, 0, 1'000'000 * 2e-6 + 500'000 * 0.5e-6 +
         500'000 * 3e-6 + 100'000 * 10e-6, 500'000 * 1.5e-6, 2.0 + 0.25 + 1.5 + 1.0, 0},
        {"counts that do not add up charge no negative input", {100, 300, 0, 0}, 0, 300 * 0.5e-6, 300 * 1.5e-6,
         300 * 0.5e-6, 0},
        {"compression: four bytes a token at the input price", {}, 4'000'000, 0, 0, 0, 2.0},
    };
    const auto price = sample_price();
    for (const auto& c : cases) {
        EXPECT_NEAR(cost_usd(c.tokens, price), c.cost, 1e-12) << c.name;
        // A cached token saves the input price less the cached one, here 2 - 0.5 = 1.5 per
        // million.
        EXPECT_NEAR(cache_savings_usd(c.tokens, price), c.cache, 1e-12) << c.name;
        // The local saving equals the cost the same tokens would have had, so both columns agree
        // in each row.
        EXPECT_NEAR(local_savings_usd(c.tokens, price), c.local, 1e-12) << c.name;
        EXPECT_NEAR(compression_savings_usd(c.removed_bytes, price), c.compression, 1e-12) << c.name;
    }
}

TEST(Cost, PartsLeftOutOfAPriceCostTheInputPrice) {
    ModelPrice p;
    p.input = 4.0;
    p.output = 8.0;
    const TokenCounts tokens{1'000'000, 300'000, 200'000, 0};
    // Cached and written tokens fall back to the input price: (500,000 + 300,000 + 200,000) * 4 /
    // 1e6 = 4.
    EXPECT_DOUBLE_EQ(cost_usd(tokens, p), 4.0);
    EXPECT_DOUBLE_EQ(cache_savings_usd(tokens, p), 0.0);  // no discount that the list does not state
}

}  // namespace
}  // namespace vestibar
