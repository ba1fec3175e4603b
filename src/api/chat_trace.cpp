/*
 * Adds up where one request's time went and passes the result on when it ends. The calls for the
 * classification, the upstream and the local model put their waits into waits_, and a request's
 * own time is the total since start_ less those waits. The same figures feed the Server-Timing
 * header and finish(), which gives the record to /stats, the metrics and the ledger in that order.
 * A null metrics_ marks a trace that was finished or moved from, so a request is recorded once.
 */
#include "api/chat_trace.hpp"

#include <charconv>
#include <utility>

#include "ledger/client_name.hpp"

namespace vestibar {
namespace {

// "12.34": milliseconds, rounded to hundredths.
void append_ms(std::string& out, Duration d) {
    // Adding half a unit before the division rounds to the nearest hundredth: 1'925'000 ns + 5'000
    // = 1'930'000, / 10'000 = 193, written as "1.93".
    const auto hundredths = (std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() + 5'000) / 10'000;
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, hundredths / 100);
    out.append(digits, end);
    // Both digits are written even when the first is zero: 205 hundredths give "2.05", not "2.5".
    const auto fraction = hundredths % 100;
    out.push_back('.');
    out.push_back(static_cast<char>('0' + fraction / 10));
    out.push_back(static_cast<char>('0' + fraction % 10));
}

void append_metric(std::string& out, std::string_view name, Duration d) {
    if (!out.empty()) out.append(", ");
    out.append(name);
    out.append(";dur=");
    append_ms(out, d);
}

std::int64_t micros(Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

// Takes the record's texts: the trace is finished with it.
LedgerRow ledger_row(RequestRecord&& record) {
    LedgerRow row;
    // Wall-clock time since the epoch; the trace's own Clock is steady and gives only differences.
    row.time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    row.endpoint = std::move(record.endpoint);
    row.route = to_string(record.route);
    row.model = std::move(record.model);
    row.client = std::move(record.client);
    row.status = record.status;
    row.input_tokens = record.input_tokens;
    row.cached_input_tokens = record.cached_input_tokens;
    row.cache_write_tokens = record.cache_write_tokens;
    row.output_tokens = record.output_tokens;
    row.reasoning_tokens = record.reasoning_tokens;
    row.own_us = micros(record.added);
    // The time to the last byte wins; a call that got a head but no noted end falls back to the
    // time to the head. With neither, upstream_us keeps its default.
    if (const auto upstream = record.upstream_last_byte ? record.upstream_last_byte : record.upstream_head)
        row.upstream_us = micros(*upstream);
    row.local_fallback = record.route == RequestRoute::local_fallback;
    row.compressed_bytes = record.compressed_bytes;
    return row;
}

}  // namespace

Duration own_time(Duration total, Duration waits) { return total > waits ? total - waits : Duration::zero(); }

std::string server_timing_value(Duration own, std::optional<Duration> classify, std::optional<Duration> upstream,
                                std::optional<Duration> local) {
    std::string out;
    out.reserve(64);
    append_metric(out, "vestibar", own);
    if (classify) append_metric(out, "classify", *classify);
    if (local) append_metric(out, "local", *local);
    if (upstream) append_metric(out, "upstream", *upstream);
    return out;
}

ChatTrace::ChatTrace(Metrics& metrics, Clock::time_point start, Metrics::EndpointRequests* requests)
    : metrics_(&metrics), requests_(requests), in_flight_(metrics.start_request()), start_(start) {}

// Without a ledger in the state the pointer is null and finish() skips that step. The ledger is
// not owned here and must outlive the trace.
ChatTrace::ChatTrace(const AppState& state, Clock::time_point start, const Request& request, std::string endpoint,
                     Metrics::EndpointRequests* requests)
    : ChatTrace(*state.metrics, start, requests) {
    ledger_ = state.ledger.get();
    endpoint_ = std::move(endpoint);
    client_ = client_name(request.field("user-agent"));
}

// Taking metrics_ out of the other trace is what makes its finish() return at once; a plain copy
// of the pointer would record the request twice. A new member must be added to this list too, or
// it is lost when a stream takes the trace along.
ChatTrace::ChatTrace(ChatTrace&& other) noexcept
    : metrics_(std::exchange(other.metrics_, nullptr)),
      requests_(other.requests_),
      in_flight_(std::move(other.in_flight_)),
      start_(other.start_),
      waits_(other.waits_),
      classify_(other.classify_),
      upstream_(other.upstream_),
      local_(other.local_),
      upstream_sent_(other.upstream_sent_),
      head_own_(other.head_own_),
      relay_own_(other.relay_own_),
      record_(other.record_),
      model_(std::move(other.model_)),
      local_model_(std::move(other.local_model_)),
      stats_(other.stats_),
      totals_(other.totals_),
      ledger_(other.ledger_),
      endpoint_(std::move(other.endpoint_)),
      client_(std::move(other.client_)) {}

void ChatTrace::set_usage(const TokenUsage& usage) {
    record_.input_tokens = usage.input;
    record_.output_tokens = usage.output;
    record_.cached_input_tokens = usage.cached_input;
    record_.cache_write_tokens = usage.cache_write;
    record_.reasoning_tokens = usage.reasoning;
}

// Uses metrics_ without a check, so it must come before finish() or a move. The header shows the
// whole elapsed time, but only the model wait leaves the own time: with 5 ms elapsed and 4 ms of
// wait, classify reads 5.00 and waits_ grows by 4 ms.
void ChatTrace::classified(const ClassificationReport& report) {
    metrics_->record_classification(report);
    classify_ = report.elapsed;
    waits_ += report.model_wait;
}

// Sent at 10 ms, head at 40 ms, done at 50 ms and complete: the head took 30 ms, the last byte 40
// ms, and 40 ms go to waits_. A failed call still counts as a wait.
void ChatTrace::upstream_call(Clock::time_point sent, std::optional<Clock::time_point> head_at, Clock::time_point done,
                              bool complete) {
    upstream_sent_ = sent;
    waits_ += done - sent;
    upstream_ = done - sent;
    if (head_at) record_.upstream_head = *head_at - sent;
    if (complete) record_.upstream_last_byte = done - sent;
}

void ChatTrace::local_model_call(Clock::time_point sent, Clock::time_point done) {
    waits_ += done - sent;
    local_ = done - sent;
}

std::string ChatTrace::server_timing(Clock::time_point now) const {
    return server_timing_value(own(now), classify_, upstream_, local_);
}

// From here on the time between a stream's pieces no longer adds to the own time; only
// add_relay_time() does.
void ChatTrace::head_sent(Clock::time_point now) { head_own_ = own(now); }

// Counted from the start of the request, unlike the upstream times, which count from when the call
// was sent.
void ChatTrace::first_event(Clock::time_point now) { record_.first_event = now - start_; }

// A stream without an upstream call, such as the local model's, has no sending time and leaves the
// field unset.
void ChatTrace::stream_complete(Clock::time_point now) {
    if (upstream_sent_) record_.upstream_last_byte = now - *upstream_sent_;
}

void ChatTrace::finish(Clock::time_point now) {
    if (!metrics_) return;
    // A stream with 2 ms own time at its head and 0.5 ms of relay work records 2.5 ms, even if it
    // ran for 10 s.
    record_.added = head_own_ ? *head_own_ + relay_own_ : own(now);
    // A reference to one of the two members, so it must be used before the moves below empty them.
    const std::string& shown_model = local_model_.empty() ? model_ : local_model_;
    if (stats_ && (record_.input_tokens > 0 || record_.output_tokens > 0))
        stats_->update([&](Stats& s) { s.add_tokens(totals_, shown_model, record_.input_tokens, record_.output_tokens); });
    // The trace ends here: its texts move on instead of being copied.
    const bool local = !local_model_.empty();
    // The metrics get the name of the model that answered. Only that string is moved, so model_ is
    // still whole for the ledger when the answer was local.
    record_.model = std::move(local ? local_model_ : model_);
    record_.endpoint = std::move(endpoint_);
    record_.client = std::move(client_);
    metrics_->record_request(record_, requests_);
    // Swaps in the model the client asked for. This has to follow record_request and precede
    // ledger_row, which takes the record's texts away.
    if (local) record_.model = std::move(model_);
    if (ledger_) ledger_->record(ledger_row(std::move(record_)));
    metrics_ = nullptr;
}

// One instant serves both the header and the record, so the two agree on the own time. The status
// is set first because finish() hands the record over.
Reply timed(ChatTrace& trace, Reply reply) {
    const auto now = Clock::now();
    reply.headers.emplace_back("server-timing", trace.server_timing(now));
    trace.record().status = reply.status;
    trace.finish(now);
    return reply;
}

}  // namespace vestibar
