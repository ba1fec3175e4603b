/*
 * Turns one MetricsSnapshot into a JSON object through a json::Writer that fills a single string.
 * The helpers write the nested objects and number fields; keys and values must stay paired, and
 * each begin call needs its end call. An absent intent or an empty error text becomes null, so the
 * key is still there for the reader.
 */
#include "metrics/dashboard_data.hpp"

#include "json/writer.hpp"

namespace vestibar {
namespace {

std::string_view state_name(LocalModelHealth::State state) {
    switch (state) {
        case LocalModelHealth::State::up: return "up";
        case LocalModelHealth::State::down: return "down";
        case LocalModelHealth::State::unknown: break;
    }
    // Reached for the unknown state and for a value outside the enum alike.
    return "unknown";
}

void write_uint(json::Writer& w, std::string_view key, std::uint64_t n) {
    w.key(key);
    w.uint(n);
}

void write_local_model(json::Writer& w, const LocalModelHealth& health) {
    w.begin_object();
    w.key("state");
    w.string(state_name(health.state));
    w.key("checked_ms");
    w.sint(health.checked_ms);
    w.key("last_error");
    if (health.last_error.empty()) w.null();
    else w.string(health.last_error);
    w.key("last_error_ms");
    w.sint(health.last_error_ms);
    w.end_object();
}

void write_recent(json::Writer& w, const RecentRequest& r) {
    w.begin_object();
    w.key("time_ms");
    w.sint(r.time_ms);
    w.key("model");
    w.string(r.model);
    w.key("intent");
    if (r.intent) w.string(to_string(*r.intent));
    else w.null();
    w.key("route");
    w.string(to_string(r.route));
    write_uint(w, "status", r.status);
    write_uint(w, "input_tokens", r.input_tokens);
    write_uint(w, "output_tokens", r.output_tokens);
    w.key("added_ms");
    // Nanoseconds to milliseconds with the fraction kept: 1,500,000 becomes 1.5.
    w.f64(static_cast<double>(r.added_ns) / 1e6);
    w.end_object();
}

}  // namespace

std::string dashboard_data_body(const MetricsSnapshot& s) {
    std::string out;
    // A starting size, not a limit: 50 recent requests and 10 models give 4096 + 10000 + 800 =
    // 14896 bytes.
    out.reserve(4096 + s.recent.size() * 200 + s.tokens.size() * 80);
    json::Writer w(out);
    w.begin_object();
    w.key("uptime_seconds");
    w.f64(s.uptime_seconds);
    // A negative count would become a huge number when cast to unsigned, so it is written as 0.
    write_uint(w, "in_flight", static_cast<std::uint64_t>(std::max<std::int64_t>(s.in_flight, 0)));
    write_uint(w, "open_connections", s.open_connections);

    w.key("requests_by_route");
    w.begin_object();
    // The index is cast to a route, so the enum's values must run from 0 to kRequestRoutes - 1.
    for (std::size_t route = 0; route < kRequestRoutes; ++route)
        write_uint(w, to_string(static_cast<RequestRoute>(route)), s.requests_by_route[route]);
    w.end_object();

    w.key("tokens_by_model");
    w.begin_array();
    for (const auto& t : s.tokens) {
        w.begin_object();
        w.key("model");
        w.string(t.model);
        write_uint(w, "input", t.input);
        write_uint(w, "output", t.output);
        w.end_object();
    }
    w.end_array();

    w.key("added_seconds");
    w.begin_object();
    w.key("bounds");
    w.begin_array();
    for (const double b : s.added_bounds) w.f64(b);
    w.end_array();
    w.key("cumulative");
    w.begin_array();
    // One entry longer than the bounds: the last is the total, including times above the highest
    // bound.
    for (const auto n : s.added_cumulative) w.uint(n);
    w.end_array();
    w.key("sum");
    w.f64(s.added_sum_seconds);
    w.end_object();

    w.key("local_model");
    write_local_model(w, s.local_model);

    w.key("recent");
    w.begin_array();
    for (const auto& r : s.recent) write_recent(w, r);
    w.end_array();
    w.end_object();
    return out;
}

}  // namespace vestibar
