/*
 * Checks how the ledger section is read from YAML, how its prices combine with those of a price
 * file, and where the ledger file ends up. Prices pass through Config::from_yaml or
 * read_price_file, and prices_in_force joins the two sources. Texts and files are made inside each
 * test, except for the shipped price file, which is read from the source tree. The last test
 * changes the process environment and relies on Environment to restore it.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/scratch_dir.hpp"

namespace vestibar {
namespace {

using test::ScratchDir;

TEST(LedgerConfig, PricesAreReadWithTheirOptionalParts) {
    auto config = Config::from_yaml(
        "ledger:\n  enabled: false\n  path: /tmp/x.sqlite3\n  retain-days: 30\n  prices-file: \"\"\n  prices:\n"
        "    gpt-4o: {input: 2.5, cached-input: 1.25, output: 10, taken: 2025-08}\n"
        "    plain: {input: 1, output: 2}\n");
    ASSERT_TRUE(config.ok()) << config.error().detail;
    const auto& ledger = config->ledger;
    EXPECT_FALSE(ledger.enabled);
    EXPECT_EQ(ledger.path, "/tmp/x.sqlite3");
    EXPECT_EQ(ledger.retain_days, 30u);
    EXPECT_EQ(ledger.prices_file, "");
    // ModelPrice is filled by position: input, output, then cached input, which is not the order
    // of the YAML above. Optional prices that are not given stay without a value instead of
    // becoming zero, and `taken` keeps 2025-08 as text.
    EXPECT_EQ(ledger.prices.at("gpt-4o"), (ModelPrice{2.5, 10, 1.25, std::nullopt, "2025-08"}));
    EXPECT_EQ(ledger.prices.at("plain"), (ModelPrice{1, 2, std::nullopt, std::nullopt, ""}));
}

TEST(LedgerConfig, BadPricesNameTheModelAndTheKey) {
    // The message leads from the section to the model and then to the key. Input and output are
    // both required, and a price must be a finite number not below zero.
    const std::pair<const char*, const char*> cases[] = {
        {"ledger:\n  prices:\n    gpt-4o: {input: -1, output: 2}\n",
         "ledger.prices: gpt-4o.input: invalid value: `-1` is below zero at line 3"},
        {"ledger:\n  prices:\n    gpt-4o: {input: cheap, output: 2}\n", "ledger.prices: gpt-4o.input: invalid type"},
        {"ledger:\n  prices:\n    gpt-4o: {output: 2}\n", "ledger.prices: gpt-4o: missing field `input` at line 3"},
        {"ledger:\n  prices:\n    gpt-4o: {input: 1}\n", "ledger.prices: gpt-4o: missing field `output`"},
        {"ledger:\n  prices:\n    gpt-4o: 2.5\n", "ledger.prices: gpt-4o: invalid type: expected a mapping of prices"},
        {"ledger:\n  prices: [gpt-4o]\n", "ledger.prices: invalid type: expected a mapping from model name"},
        {"ledger:\n  prices:\n    gpt-4o: {input: .inf, output: 2}\n", "gpt-4o.input: invalid value: `.inf` is not a"},
        {"ledger:\n  retain-days: many\n", "ledger.retain-days: invalid type"},
    };
    for (const auto& [text, message] : cases) {
        auto config = Config::from_yaml(text);
        ASSERT_FALSE(config.ok()) << text;
        EXPECT_NE(config.error().detail.find(message), std::string::npos) << config.error().detail;
    }
    // This limit is checked by Config::validate on a finished Config, so the message uses the
    // field name with an underscore, not the YAML key with a hyphen.
    Config zero;
    zero.ledger.retain_days = 0;
    EXPECT_EQ(Config::validate(zero)->detail, "ledger.retain_days must be greater than 0");
}

TEST(LedgerConfig, ConfiguredPricesWinOverThePriceFile) {
    ScratchDir dir;
    const auto file = dir.write("prices.yaml", "prices:\n  a: {input: 1, output: 2}\n  b: {input: 3, output: 4}\n");
    LedgerConfig ledger;
    ledger.prices_file = file.string();
    ledger.prices["b"] = ModelPrice{5, 6, std::nullopt, std::nullopt, ""};
    // The second argument names a file that was never written. The call still succeeds because
    // prices_file is set and is read instead.
    auto prices = prices_in_force(ledger, dir.path() / "none.yaml");
    ASSERT_TRUE(prices.ok()) << prices.error().detail;
    EXPECT_EQ(prices->at("a").input, 1);
    // Model b costs 3 in the file and 5 in the configuration, and the configured entry wins. Model
    // a is only in the file and comes through unchanged.
    EXPECT_EQ(prices->at("b").input, 5);

    ledger.prices_file = "";  // none at all
    EXPECT_EQ(prices_in_force(ledger, file)->size(), 1u);

    ledger.prices_file = (dir.path() / "missing.yaml").string();
    // A price file that is named but absent is an error. There is no fallback to the second
    // argument, although that file exists and reads well.
    auto missing = prices_in_force(ledger, file);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().detail.find("price file"), std::string::npos) << missing.error().detail;

    const auto broken = dir.write("broken.yaml", "prices:\n  a: {input: 1}\n");
    ledger.prices_file = broken.string();
    auto bad = prices_in_force(ledger, file);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().detail.find("prices: a: missing field `output`"), std::string::npos) << bad.error().detail;
}

TEST(LedgerConfig, TheShippedPriceFileReadsAndDatesEveryEntry) {
    auto prices = read_price_file(std::filesystem::path(VESTIBAR_SOURCE_DIR) / "config/prices.yaml");
    ASSERT_TRUE(prices.ok()) << prices.error().detail;
    EXPECT_FALSE(prices->empty());
    // Rules for whoever edits the shipped file: each entry needs a date, an input price above zero
    // and an output price no lower than the input price. A free model would fail here.
    for (const auto& [model, price] : *prices) {
        EXPECT_FALSE(price.taken.empty()) << model;
        EXPECT_GT(price.input, 0) << model;
        EXPECT_GE(price.output, price.input) << model;
    }
}

// Sets environment variables for one test and puts them back afterwards.
class Environment {
public:
    // A variable that had a value is set again, and one that was unset is removed. As a destructor
    // this also runs when an ASSERT leaves the test early.
    ~Environment() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    // Call this before changing the variable, once per name, as entries are restored in the order
    // they were saved. The value is copied because a later setenv may invalidate the pointer from
    // getenv.
    void save(const char* name) {
        const char* value = std::getenv(name);
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }

private:
    // No value means the variable was not set, which is kept apart from being set to an empty
    // string.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(LedgerConfig, TheDefaultFileFollowsTheXdgStateRule) {
    Environment env;
    env.save("XDG_STATE_HOME");
    env.save("HOME");
    LedgerConfig ledger;
    ::setenv("XDG_STATE_HOME", "/xdg/state", 1);
    EXPECT_EQ(ledger_file(ledger), std::filesystem::path("/xdg/state/vestibar/ledger.sqlite3"));
    ::setenv("XDG_STATE_HOME", "relative", 1);
    ::setenv("HOME", "/home/dev", 1);
    // A relative XDG_STATE_HOME is ignored, and the path is built from HOME instead.
    EXPECT_EQ(ledger_file(ledger), std::filesystem::path("/home/dev/.local/state/vestibar/ledger.sqlite3"));
    ::unsetenv("XDG_STATE_HOME");
    // A configured path is used as it is, ahead of the directory that HOME would give.
    ledger.path = "/var/lib/vestibar/ledger.sqlite3";
    EXPECT_EQ(ledger_file(ledger), std::filesystem::path("/var/lib/vestibar/ledger.sqlite3"));
}

}  // namespace
}  // namespace vestibar
