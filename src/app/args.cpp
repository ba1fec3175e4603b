/*
 * Declares the options and the usage subcommand with CLI11, parses once, then copies what was
 * found into Args. CLI11 writes into local strings that the options are bound to, so these must
 * outlive the parse. Help, version and parse errors arrive as exceptions and become an ArgsExit,
 * leaving the printing and the exit to the caller.
 */
#include "app/args.hpp"

#include <sstream>

#include <CLI/CLI.hpp>

namespace vestibar {
namespace {

constexpr const char* program = "vestibar";
constexpr const char* version = "0.1.0";
constexpr const char* description =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs";

// The usage text is that of the top-level app, also when the fault lies in an option of the
// subcommand.
std::string error_text(const CLI::App& app, const CLI::Error& error) {
    return std::string(error.what()) + "\n\n" + CLI::Formatter().make_usage(&app, program) +
           "\nFor more information, try '--help'.\n";
}

}  // namespace

Result<Args, ArgsExit> parse_args(int argc, const char* const argv[]) {
    CLI::App app(description, program);
    app.set_version_flag("-V,--version", std::string(program) + " " + version);

    Args args;
    // Starts out as the default path, so capture_default_str can show it in the help and it stands
    // when -c is not given.
    std::string config = args.config.string();
    std::string log_level;
    app.add_option("-c,--config", config, "Configuration file path")->type_name("CONFIG")->capture_default_str();
    auto* level_option = app.add_option("-l,--log-level", log_level, "Log level (trace, debug, info, warn, error)")
                             ->type_name("LOG_LEVEL");

    UsageArgs usage_args;
    std::string since, until, by;
    auto* usage = app.add_subcommand("usage", "Print what the usage ledger holds: requests, tokens, cost and savings "
                                              "(asked of the running service, else read from its file)");
    // -c and -l may come after the word too.
    usage->fallthrough();
    auto* since_option = usage->add_option("--since", since, "Start: a date (2026-12-01), an RFC 3339 time or an "
                                                             "age (7d, 24h); default 30 days before --until")
                             ->type_name("WHEN");
    auto* until_option =
        usage->add_option("--until", until, "End: a date (its end), an RFC 3339 time or an age; default now")
            ->type_name("WHEN");
    auto* by_option =
        usage->add_option("--by", by, "Comma list of day, model, client, route, endpoint; default model")
            ->type_name("KEYS");
    std::string timezone, ledger;
    auto* timezone_option =
        usage->add_option("--timezone", timezone, "IANA time zone of days and dates (Europe/Paris); default this "
                                                  "machine's, else UTC")
            ->type_name("ZONE");
    auto* ledger_option = usage->add_option("--ledger", ledger, "Read this ledger file instead of asking the "
                                                                "running service at server.bind")
                              ->type_name("PATH");
    // Bound straight to the field, as it has a default and needs no absent state; the check
    // refuses other words while parsing, so later code may rely on these three.
    usage->add_option("--format", usage_args.format, "table, csv or json (what GET /usage answers)")
        ->check(CLI::IsMember({"table", "csv", "json"}))
        ->capture_default_str();

    // Help and version requests derive from ParseError in CLI11, so their handlers must come
    // first; otherwise "--help" would end with status 2 on stderr.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return fail(ArgsExit{0, usage->parsed() ? usage->help() : app.help(), {}});
    } catch (const CLI::CallForVersion& version_text) {
        return fail(ArgsExit{0, std::string(version_text.what()) + "\n", {}});
    } catch (const CLI::ParseError& error) {
        return fail(ArgsExit{2, {}, error_text(app, error)});
    }

    args.config = config;
    // The count, not the text, decides whether an option was given: an explicit empty value is
    // passed on, while an option left out stays absent and lets the default apply.
    if (level_option->count() > 0) args.log_level = log_level;
    // An engaged args.usage is what makes the program print a report instead of serving, so it is
    // set only when the word was on the command line.
    if (usage->parsed()) {
        if (since_option->count() > 0) usage_args.since = since;
        if (until_option->count() > 0) usage_args.until = until;
        if (by_option->count() > 0) usage_args.by = by;
        if (timezone_option->count() > 0) usage_args.timezone = timezone;
        if (ledger_option->count() > 0) usage_args.ledger = ledger;
        args.usage = std::move(usage_args);
    }
    return args;
}

}  // namespace vestibar
