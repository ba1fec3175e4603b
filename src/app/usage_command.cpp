/*
 * Prints a usage report, asking the running service first and falling back to the ledger file. The
 * parameters are checked here before either source is tried. A reply recognised as Vestibar's is
 * final, even when it is an error; no answer, or one from something else, leads on to the file. A
 * ledger file named on the command line skips the service altogether. Output and exit status
 * travel back in a CommandOutput, with reports in its out text and errors and notes in err.
 */
#include "app/usage_command.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "base/quote.hpp"
#include "http/socket_address.hpp"
#include "ledger/usage_report.hpp"
#include "upstream/http_client.hpp"

namespace vestibar {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The service is on this machine: it accepts at once or not at all, and answers a long ledger in well under
// a second.
constexpr auto kConnectTimeout = 1s;
constexpr auto kAnswerTimeout = 10s;

// What the service at server.bind answered.
struct Served {
    unsigned status = 0;
    std::string body;
};

// "http://127.0.0.1:8080" for the bind address; a wildcard address is reached through the loopback.
std::optional<std::string> service_url(const std::string& bind) {
    // A bind address that does not parse gives no URL, and the caller goes on to the ledger file.
    auto address = parse_socket_address(bind);
    if (!address) return std::nullopt;
    auto ip = address->endpoint.address();
    if (ip.is_unspecified())
        ip = ip.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                        : asio::ip::address(asio::ip::address_v4::loopback());
    const auto host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
    return fmt::format("http://{}:{}", host, address->endpoint.port());
}

// Builds what usage_params takes apart. Values are encoded down to the unreserved characters: by
// "day,model" and tz "Europe/Paris" give "/usage?by=day%2Cmodel&tz=Europe%2FParis". A "+" goes out
// as "%2B" and "&" as "%26", so neither can be mistaken for query syntax.
std::string usage_target(const UsageParams& params) {
    std::string target = "/usage";
    // Same order as kUsageParamNames, whose index names the value.
    const std::optional<std::string>* values[] = {&params.since, &params.until, &params.by, &params.tz};
    char separator = '?';
    for (std::size_t i = 0; i < kUsageParamNames.size(); ++i) {
        if (!*values[i]) continue;
        target += separator;
        target += kUsageParamNames[i];
        target += '=';
        target += boost::urls::encode(**values[i], boost::urls::unreserved_chars);
        separator = '&';
    }
    return target;
}

// GET `target` from the service; nothing when none answers (refused, or silent past the time limit).
std::optional<Served> ask_service(const std::string& url, const std::string& target) {
    upstream::ClientSettings settings;
    settings.connect_timeout = kConnectTimeout;
    settings.total_timeout = kAnswerTimeout;
    auto client = upstream::Client::create(settings);
    if (!client) return std::nullopt;
    upstream::Request request;
    request.url = url;
    request.method = "GET";
    request.target = target;
    request.content_type = "";
    std::optional<Served> served;
    asio::io_context loop;
    // The coroutine refers to this function's locals; that holds because loop.run() below blocks
    // here until the coroutine stops the loop. A failed call leaves served empty.
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            auto reply = co_await (*client)->post(std::move(request));
            if (reply) served = Served{reply->head.status, std::move(reply->body)};
            // The connection's idle timer would keep the loop going.
            loop.stop();
        },
        asio::detached);
    loop.run();
    return served;
}

// The message of a Vestibar error reply ({"error": {"message": ...}}), if it is one.
std::optional<std::string> error_message(const std::string& body) {
    boost::system::error_code ec;
    const auto value = boost::json::parse(body, ec);
    const auto* top = ec ? nullptr : value.if_object();
    const auto* error = top ? top->if_contains("error") : nullptr;
    const auto* object = error ? error->if_object() : nullptr;
    const auto* message = object ? object->if_contains("message") : nullptr;
    if (!message || !message->is_string()) return std::nullopt;
    return std::string(message->get_string());
}

CommandOutput printed(const UsageReport& report, const std::string& format) {
    if (format == "json") return {0, usage_json(report) + "\n", {}};
    if (format == "csv") return {0, usage_csv(report), {}};
    return {0, usage_table(report), {}};
}

// What the service answered, printed; nothing when what answers there is not Vestibar's "/usage".
std::optional<CommandOutput> from_service(const Served& served, const std::string& where, const std::string& format) {
    if (served.status == 200) {
        auto report = usage_report_from_json(served.body);
        // A 200 alone proves little, as another program may hold the port; the body must also read
        // as a usage report.
        if (!report) return std::nullopt;
        // JSON as the service wrote it: exactly what GET /usage answers.
        if (format == "json") return CommandOutput{0, served.body + "\n", {}};
        return printed(*report, format);
    }
    const auto message = error_message(served.body);
    if (!message) return std::nullopt;
    // A 400 blames the parameters and exits with 2, as a parameter refused locally does; other
    // error replies exit with 1.
    const int status = served.status == 400 ? 2 : 1;
    return CommandOutput{
        status, {}, fmt::format("Error: the service at {} answered: {}\n", where, escape_controls(*message))};
}

CommandOutput from_file(const std::filesystem::path& path, const UsageQuery& query, const PriceTable& prices,
                        const std::string& format) {
    auto report = read_usage(path, query, prices);
    if (!report) return {1, {}, fmt::format("Error: ledger {}: {}\n", debug_quote(path.string()), report.error())};
    return printed(*report, format);
}

}  // namespace

CommandOutput usage_command(const Config& config, const UsageArgs& args) {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The zone is always filled in, from this machine if not given, so the service groups days by
    // the caller's zone and not by its own default.
    const UsageParams params{args.since, args.until, args.by, args.timezone.value_or(local_zone_name())};
    auto query = usage_query(params, now_ms);
    if (!query) {
        auto message = std::move(query.error().message);
        // The parameter is called tz but the option is --timezone. With the "--" added below, a
        // message "tz: ..." comes out as "--timezone: ...".
        if (message.starts_with("tz:")) message.replace(0, 3, "timezone:");
        return {2, {}, fmt::format("Error: --{}\n", message)};
    }
    // Looked up only when a file is to be read: a price table that fails to load does not stop an
    // answer from the service.
    const auto prices = [&]() { return prices_in_force(config.ledger); };
    if (args.ledger) {
        auto in_force = prices();
        if (!in_force) return {1, {}, fmt::format("Error: {}\n", in_force.error().display())};
        return from_file(*args.ledger, *query, *in_force, args.format);
    }

    std::string note;
    if (const auto url = service_url(config.server.bind)) {
        if (const auto served = ask_service(*url, usage_target(params))) {
            // Error replies are returned here as well, so a service whose ledger is off is
            // reported and the file is not read behind its back.
            if (auto out = from_service(*served, config.server.bind, args.format)) return std::move(*out);
            note = fmt::format("Note: what answers at {} is not Vestibar's /usage (status {}); reading the ledger "
                               "file\n",
                               config.server.bind, served->status);
        }
    }
    auto path = ledger_file(config.ledger);
    if (!path) return {1, {}, note + "Error: no ledger.path is set and no home directory was found\n"};
    auto in_force = prices();
    if (!in_force) return {1, {}, note + fmt::format("Error: {}\n", in_force.error().display())};
    auto out = from_file(*path, *query, *in_force, args.format);
    // The note goes ahead of any error and into err, keeping csv and json output parseable.
    out.err = note + out.err;
    return out;
}

}  // namespace vestibar
