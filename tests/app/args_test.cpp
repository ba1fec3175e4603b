/*
 * Runs command lines through parse_args and checks both outcomes: the parsed options, or an exit
 * with a status and the text for stdout and stderr. The parse helper puts the program name in
 * front, so the tests list only the words a user would type. Help and version also come back on
 * the error side, with status 0, while bad input gives status 2. The later test covers the usage
 * subcommand, whose options are held in an optional part of the result.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/args.hpp"

namespace vestibar {
namespace {

Result<Args, ArgsExit> parse(std::vector<const char*> words) {
    // Takes the place of argv[0], so an empty list still gives an argument count of 1.
    words.insert(words.begin(), "vestibar");
    return parse_args(static_cast<int>(words.size()), words.data());
}

TEST(Args, DefaultsWithoutOptions) {
    auto args = parse({});
    ASSERT_TRUE(args.ok());
    EXPECT_EQ(args->config, "vestibar.yaml");
    EXPECT_FALSE(args->log_level.has_value());
}

// In the last row only the first '=' parts the name from the value:
// --log-level=vestibar=trace,info must give "vestibar=trace,info".
TEST(Args, ShortAndLongFormsReadTheirValues) {
    for (const auto& words : std::vector<std::vector<const char*>>{
             {"-c", "my.yaml", "-l", "vestibar=trace,info"},
             {"--config", "my.yaml", "--log-level", "vestibar=trace,info"},
             {"--config=my.yaml", "--log-level=vestibar=trace,info"}}) {
        auto args = parse(words);
        ASSERT_TRUE(args.ok()) << args.error().err;
        EXPECT_EQ(args->config, "my.yaml");
        EXPECT_EQ(args->log_level, "vestibar=trace,info");
    }
}

// An unset optional does not equal "", so this tells an option given empty from one left out.
TEST(Args, AnEmptyLogLevelIsStillGiven) {
    auto args = parse({"-l", ""});
    ASSERT_TRUE(args.ok());
    EXPECT_EQ(args->log_level, "");
}

// ok() is false here although nothing went wrong: the program has to print and stop, not start.
TEST(Args, HelpAndVersionGoToStdoutWithStatusZero) {
    for (const char* flag : {"-V", "--version"}) {
        auto args = parse({flag});
        ASSERT_FALSE(args.ok());
        EXPECT_EQ(args.error().status, 0);
        EXPECT_EQ(args.error().out, "vestibar 0.1.0\n");
        EXPECT_EQ(args.error().err, "");
    }
    for (const char* flag : {"-h", "--help"}) {
        auto args = parse({flag});
        ASSERT_FALSE(args.ok());
        EXPECT_EQ(args.error().status, 0);
        const auto& out = args.error().out;
        EXPECT_NE(out.find("Local LLM preprocessor - guards the boundary between workspace and remote inference APIs"),
                  std::string::npos);
        for (const char* text : {"Usage: vestibar", "-c,--config CONFIG", "Configuration file path",
                                 "-l,--log-level LOG_LEVEL", "Log level (trace, debug, info, warn, error)"})
            EXPECT_NE(out.find(text), std::string::npos) << text;
        EXPECT_EQ(args.error().err, "");
    }
}

// The rows are an unknown option, two options without their value, a stray word, and an option
// given twice, which is refused instead of letting the last one win.
TEST(Args, ParseErrorsGiveStatusTwoWithMessageAndUsageOnStderr) {
    for (const auto& words : std::vector<std::vector<const char*>>{
             {"--bogus"}, {"-c"}, {"--log-level"}, {"extra"}, {"-c", "a.yaml", "-c", "b.yaml"}}) {
        auto args = parse(words);
        ASSERT_FALSE(args.ok()) << words[0];
        EXPECT_EQ(args.error().status, 2);
        EXPECT_EQ(args.error().out, "");
        EXPECT_NE(args.error().err.find("Usage: vestibar [OPTIONS]"), std::string::npos) << args.error().err;
    }
    // The message must also name the word that was not understood.
    EXPECT_NE(parse({"--bogus"}).error().err.find("--bogus"), std::string::npos);
}

}  // namespace
}  // namespace vestibar

namespace vestibar {
namespace {

// The second row puts -c after the subcommand, where it must still set the global config path.
TEST(Args, UsageTakesItsOptionsAndTheGlobalOnesOnEitherSide) {
    for (const auto& words : std::vector<std::vector<const char*>>{
             {"-c", "my.yaml", "usage", "--since", "7d", "--by", "day,model", "--format", "csv", "--timezone",
              "Asia/Kolkata", "--ledger", "/var/lib/vestibar/ledger.sqlite3"},
             {"usage", "--since=7d", "--by", "day,model", "-c", "my.yaml", "--format=csv", "--timezone=Asia/Kolkata",
              "--ledger=/var/lib/vestibar/ledger.sqlite3"}}) {
        auto args = parse(words);
        ASSERT_TRUE(args.ok()) << args.error().err;
        EXPECT_EQ(args->config, "my.yaml");
        ASSERT_TRUE(args->usage.has_value());
        EXPECT_EQ(args->usage->since, "7d");
        // Neither row gives --until, so it must stay unset.
        EXPECT_FALSE(args->usage->until.has_value());
        EXPECT_EQ(args->usage->by, "day,model");
        EXPECT_EQ(args->usage->format, "csv");
        EXPECT_EQ(args->usage->timezone, "Asia/Kolkata");
        EXPECT_EQ(args->usage->ledger, std::filesystem::path("/var/lib/vestibar/ledger.sqlite3"));
    }
    // The format has a default, while the time zone and the ledger stay unset, so it can be seen
    // that the user named none.
    auto plain = parse({"usage"});
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->usage->format, "table");
    EXPECT_FALSE(plain->usage->timezone.has_value());
    EXPECT_FALSE(plain->usage->ledger.has_value());
    // Without the subcommand the whole usage part is absent, which is how the two ways of running
    // are told apart.
    EXPECT_FALSE(parse({}).value().usage.has_value());
    // The format comes from a fixed set, so an unknown one is refused at parsing with the status
    // of other bad input.
    auto bad = parse({"usage", "--format", "xml"});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().status, 2);
    // Help after the subcommand must list the subcommand's own options.
    auto help = parse({"usage", "--help"});
    ASSERT_FALSE(help.ok());
    EXPECT_NE(help.error().out.find("--format"), std::string::npos) << help.error().out;
}

}  // namespace
}  // namespace vestibar
