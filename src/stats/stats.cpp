/*
 * Adds up request and token counts in the fields of Stats and renders them as the JSON body of
 * /stats. Requests and tokens are recorded by separate calls, so a request can be counted first
 * and its usage added once it is known. Calls that take a model add the same amounts to the
 * overall totals and to that model's entry, which model_entry finds or creates. stats_body then
 * walks the counters through the write helpers, which emit members in byte order and compute the
 * sums on the way out. Nothing here locks, so callers must keep writers and readers apart.
 */
#include "stats/stats.hpp"

#include <algorithm>
#include <vector>

#include "json/writer.hpp"

namespace vestibar {

// Existing names are looked up first, so a model that has its own entry keeps it after the limit
// is reached. With 9,998 entries a new name still gets its own, the 9,999th; the next new name is
// turned into kOtherModels, which takes the 10,000th and last place. A client that sends that very
// name shares the entry.
ModelStats& Stats::model_entry(std::string_view model) {
    if (auto it = per_model.find(model); it != per_model.end()) return it->second;
    if (per_model.size() + 1 >= kMaxModelEntries) model = kOtherModels;
    return per_model.try_emplace(std::string(model)).first->second;
}

// The model's requests include bypassed ones, while the overall count goes to bypass_requests and
// leaves remote_requests alone.
void Stats::record_bypass(std::string_view model) {
    bypass_requests += 1;
    model_entry(model).requests += 1;
}

// Tokens passed here are added at once, so the same usage must not also go through add_tokens, or
// it counts twice.
void Stats::record_remote(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens) {
    remote_requests += 1;
    remote_input_tokens += input_tokens;
    remote_output_tokens += output_tokens;
    ModelStats& entry = model_entry(model);
    entry.requests += 1;
    entry.input_tokens += input_tokens;
    entry.output_tokens += output_tokens;
}

void Stats::record_stream(std::string_view model) {
    stream_requests += 1;
    model_entry(model).stream_requests += 1;
}

void Stats::record_local_answer(std::uint64_t input_tokens_estimated) {
    local_requests += 1;
    local_input_tokens_estimated += input_tokens_estimated;
}

void Stats::add_bypass_usage(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens) {
    remote_input_tokens += input_tokens;
    remote_output_tokens += output_tokens;
    ModelStats& entry = model_entry(model);
    entry.input_tokens += input_tokens;
    entry.output_tokens += output_tokens;
}

// Only the overall totals keep stream tokens apart; in the model's entry they join those of its
// other requests.
void Stats::add_stream_usage(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens) {
    stream_input_tokens += input_tokens;
    stream_output_tokens += output_tokens;
    ModelStats& entry = model_entry(model);
    entry.input_tokens += input_tokens;
    entry.output_tokens += output_tokens;
}

// Exactly one set of totals receives the tokens. For local_model the name is dropped and no
// per-model entry is created.
void Stats::add_tokens(TokenTotals totals, std::string_view model, std::uint64_t input_tokens,
                       std::uint64_t output_tokens) {
    switch (totals) {
        case TokenTotals::remote: add_bypass_usage(model, input_tokens, output_tokens); return;
        case TokenTotals::stream: add_stream_usage(model, input_tokens, output_tokens); return;
        case TokenTotals::local_model: add_local_model_usage(input_tokens, output_tokens); return;
    }
}

void Stats::add_local_model_usage(std::uint64_t input_tokens, std::uint64_t output_tokens) {
    local_model_input_tokens += input_tokens;
    local_model_output_tokens += output_tokens;
}

namespace {

void write_member(json::Writer& w, std::string_view name, std::uint64_t n) {
    w.key(name);
    w.uint(n);
}

// Members are written in the byte order of their names; the order of the calls below is that order.
void write_model(json::Writer& w, const ModelStats& m) {
    w.begin_object();
    write_member(w, "input_tokens", m.input_tokens);
    write_member(w, "output_tokens", m.output_tokens);
    write_member(w, "requests", m.requests);
    write_member(w, "stream_requests", m.stream_requests);
    write_member(w, "total_tokens", m.input_tokens + m.output_tokens);
    w.end_object();
}

void write_per_model(json::Writer& w, const Stats& s) {
    // The views and pointers refer into the map, so sorting moves no entry, and the map must not
    // change until the loop below ends.
    std::vector<std::pair<std::string_view, const ModelStats*>> models;
    models.reserve(s.per_model.size());
    for (const auto& [name, m] : s.per_model) models.emplace_back(name, &m);
    // string_view compares as unsigned bytes, which is the order the reply promises.
    std::sort(models.begin(), models.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    w.begin_object();
    for (const auto& [name, m] : models) {
        w.key(name);
        write_model(w, *m);
    }
    w.end_object();
}

void write_local(json::Writer& w, const Stats& s, bool model_answers) {
    w.begin_object();
    write_member(w, "input_tokens_estimated", s.local_input_tokens_estimated);
    if (model_answers) {
        write_member(w, "model_input_tokens", s.local_model_input_tokens);
        write_member(w, "model_output_tokens", s.local_model_output_tokens);
    }
    write_member(w, "requests", s.local_requests);
    // Tested a second time because "requests" sorts between the model's token members and this
    // one.
    if (model_answers) write_member(w, "upstream_fallbacks", s.local_fallbacks);
    w.end_object();
}

void write_remote(json::Writer& w, const Stats& s) {
    // The remote token counters exclude streams, so 100 remote and 40 stream input tokens give a
    // total_input_tokens of 140.
    const std::uint64_t total_input = s.remote_input_tokens + s.stream_input_tokens;
    const std::uint64_t total_output = s.remote_output_tokens + s.stream_output_tokens;
    w.begin_object();
    write_member(w, "bypass_requests", s.bypass_requests);
    write_member(w, "input_tokens", s.remote_input_tokens);
    write_member(w, "output_tokens", s.remote_output_tokens);
    write_member(w, "requests", s.remote_requests);
    write_member(w, "stream_input_tokens", s.stream_input_tokens);
    write_member(w, "stream_output_tokens", s.stream_output_tokens);
    write_member(w, "stream_requests", s.stream_requests);
    write_member(w, "total_input_tokens", total_input);
    write_member(w, "total_output_tokens", total_output);
    write_member(w, "total_tokens", total_input + total_output);
    w.end_object();
}

}  // namespace

std::string stats_body(const Stats& stats, std::uint64_t requests_processed, const Config& config) {
    std::string out;
    // Only a size estimate to limit reallocations: 10 models reserve 1,792 bytes, and longer names
    // simply make the string grow.
    out.reserve(512 + stats.per_model.size() * 128);
    json::Writer w(out);
    w.begin_object();
    w.key("image_pipeline_enabled");
    w.boolean(config.image_pipeline.enabled);
    w.key("local");
    write_local(w, stats, config.routing.local_answer == LocalAnswer::model);
    w.key("local_llm");
    w.string(config.llm.endpoint);
    w.key("per_model");
    write_per_model(w, stats);
    w.key("remote");
    write_remote(w, stats);
    // Stands after "remote" and before "tool_execution_enabled" to keep the byte order; a new
    // member has to be slotted in the same way.
    write_member(w, "requests_processed", requests_processed);
    w.key("tool_execution_enabled");
    w.boolean(config.tool_execution.enabled);
    w.key("upstream");
    w.string(config.server.upstream_url);
    w.end_object();
    return out;
}

}  // namespace vestibar
