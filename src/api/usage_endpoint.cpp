/*
 * Answers a usage request in steps: the query string is split and decoded into UsageParams,
 * usage_query turns those into a query relative to the current time, and read_usage builds the
 * report that goes out as JSON. Parameter faults end the request before the ledger is looked at.
 * The read itself is handed to the endpoint's own thread pool while the coroutine waits, and
 * ledger trouble comes back in a body with its own error code.
 */
#include "api/usage_endpoint.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/quote.hpp"
#include "error/error.hpp"
#include "json/writer.hpp"
#include "ledger/usage_report.hpp"

namespace vestibar {
namespace {

namespace asio = boost::asio;

// Gives -1 for a character that is no hex digit, which percent_decoded takes as malformed input.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "+" stays "+": in a query it is the sign of a time's offset ("+01:00") far more often than a blank, and no
// parameter here holds a blank.
std::optional<std::string> percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 fails it, while
            // "%41" passes and gives 4 * 16 + 1 = 65, "A".
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

Reply bad_parameter(std::string message) {
    return error_reply(Error::text(Error::Kind::InvalidRequest, std::move(message)));
}

// The status tells a ledger that is off (503) from one that failed to read (500); the code is the
// same for both. The usage command reads error.message from this shape, so the two must change
// together.
Reply ledger_unavailable(unsigned status, std::string message) {
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("error");
    w.begin_object();
    w.key("code"), w.string("LEDGER_UNAVAILABLE");
    w.key("message"), w.string(message);
    w.end_object();
    w.end_object();
    return json_reply(status, std::move(body));
}

// An unknown parameter's name is shown this far: it is the client's text.
constexpr std::size_t kNameShown = 64;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Result<UsageParams, std::string> usage_params(std::string_view target) {
    UsageParams params;
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return params;
    // The slots stand in the order of kUsageParamNames, since a name's index there picks its slot.
    // The assertion compares only the counts, so a reordering on one side would still compile and
    // file values under the wrong name.
    std::optional<std::string>* slots[] = {&params.since, &params.until, &params.by, &params.tz};
    static_assert(std::size(slots) == kUsageParamNames.size());
    std::string_view query = target.substr(mark + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Skips the empty pieces that "a=1&&b=2" or a leading "&" leaves.
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        const auto name = pair.substr(0, eq);
        const auto known = std::find(kUsageParamNames.begin(), kUsageParamNames.end(), name);
        if (known == kUsageParamNames.end())
            return fail(fmt::format("{}: unknown parameter (/usage takes since, until, by and tz)",
                                    escape_controls(name.substr(0, kNameShown))));
        auto& slot = *slots[known - kUsageParamNames.begin()];
        // A slot counts as taken even when its value is empty, so "by=&by=model" is refused too.
        if (slot) return fail(std::string(name) + ": given more than once");
        // A name without "=" gets an empty value, which is present and so differs from a parameter
        // left out.
        auto value = percent_decoded(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (!value) return fail(std::string(name) + ": malformed percent-encoding");
        slot = std::move(*value);
    }
    return params;
}

UsageEndpoint::UsageEndpoint(std::shared_ptr<const AppState> state) : state_(std::move(state)) {}

// Waits for reads still queued or running before the members they use are destroyed.
UsageEndpoint::~UsageEndpoint() { readers_.join(); }

asio::awaitable<Answer> UsageEndpoint::answer(Request request) const {
    auto params = usage_params(request.target);
    if (!params) co_return bad_parameter(std::move(params.error()));
    auto query = usage_query(*params, now_ms());
    if (!query) co_return bad_parameter(std::move(query.error().message));
    const Ledger& ledger = *state_->ledger;
    if (!ledger.on()) co_return ledger_unavailable(503, "ledger off: " + ledger.off_reason());

    // co_spawn hands back a default-constructible value: the body, or the error when there is none.
    struct Outcome {
        std::optional<std::string> body;
        std::string error;
    };
    // Captures by reference: the query lives in this coroutine's frame and the ledger is held
    // through state_, and the frame stays suspended at the co_await below while the pool works.
    auto read = [&]() -> asio::awaitable<Outcome> {
        auto report = read_usage(ledger.path(), *query, ledger.prices());
        if (!report) co_return Outcome{std::nullopt, std::move(report.error())};
        co_return Outcome{usage_json(*report), {}};
    };
    // The pool has one thread, so simultaneous requests are read one after another.
    auto outcome = co_await asio::co_spawn(readers_, read, asio::use_awaitable);
    if (!outcome.body) co_return ledger_unavailable(500, "ledger cannot be read: " + outcome.error);
    auto reply = json_reply(200, std::move(*outcome.body));
    reply.headers.emplace_back("cache-control", "no-store");
    co_return reply;
}

}  // namespace vestibar
