/*
 * Counts requests, tokens and times in a Prometheus registry and reads them back in two ways: as
 * exposition text for a scrape and as a MetricsSnapshot for the dashboard. Recording goes through
 * arrays of atomic pointers indexed by route, status class, model or outcome, and a series is
 * created when its slot is first used. A snapshot peeks at those slots and creates nothing, while
 * a scrape creates the registry if need be. Model health, the in-flight count and the callbacks
 * for connections and ledger live outside the registry and are read when asked for. Endpoints and
 * callbacks are stored without a lock, so they must be set before other threads record or read.
 */
#include "metrics/metrics.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <iterator>
#include <mutex>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "metrics/model_labels.hpp"
#include "metrics/process_stats.hpp"

namespace vestibar {
namespace {

namespace prom = prometheus;
using Clock = std::chrono::steady_clock;
using Buckets = prom::Histogram::BucketBoundaries;

// Own time is tens of microseconds; the upstream's and the model's are milliseconds to minutes.
const Buckets kAddedBuckets{0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1};
// Shared by the upstream head, last-byte and first-event histograms. A wait above 120 seconds
// still counts, in the implicit +Inf bucket.
const Buckets kWaitBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};
const Buckets kClassificationBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

constexpr std::size_t kStatusClasses = 5;
constexpr std::size_t kOutcomes = 6;
constexpr std::string_view kStatusClassNames[kStatusClasses] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
constexpr std::string_view kChatPath = "/v1/chat/completions";

// Gives an index into kStatusClassNames that is in range for any input: 404 gives 4 - 1 = 3, a
// status below 100 gives 0 and one of 600 or more gives 4.
std::size_t status_class(unsigned status) {
    const unsigned c = status / 100;
    return c < 1 ? 0 : c > 5 ? 4 : c - 1;
}

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// Wall-clock time, because these stamps are shown as moments; uptime uses the steady clock, which
// clock changes do not move.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A series made the first time it is used. Family::Add returns the same series for the same labels, so
// two threads that make it at once get one series, and neither waits on a lock of ours.
template <typename T>
class Lazy {
public:
    // `labels` is a callable so that the label strings are built on the first use alone; later
    // calls cost one atomic load. For the same reason a slot must be used with the same family,
    // labels and buckets each time, as later ones are ignored.
    template <typename MakeLabels, typename... Args>
    T& get(prom::Family<T>& family, MakeLabels&& labels, const Args&... args) {
        T* series = series_.load(std::memory_order_acquire);
        if (!series) {
            series = &family.Add(labels(), args...);
            // Release pairs with the acquire loads, so a thread that sees the pointer also sees
            // the finished series. The family owns the series, which is why this class has no
            // destructor that deletes it.
            series_.store(series, std::memory_order_release);
        }
        return *series;
    }
    // Null until the first get(); lets readers skip unused series instead of creating them.
    const T* peek() const { return series_.load(std::memory_order_acquire); }

private:
    std::atomic<T*> series_{nullptr};
};

// A block made when first used, so that an idle server does not hold it. Two threads that make it at once
// keep one, and neither waits.
template <typename T>
class OnFirstUse {
public:
    OnFirstUse() = default;
    OnFirstUse(const OnFirstUse&) = delete;
    OnFirstUse& operator=(const OnFirstUse&) = delete;
    // Deleting null is harmless when the block was never made. No other thread may still be using
    // the block by now.
    ~OnFirstUse() { delete made_.load(); }

    template <typename... Args>
    T& get(const Args&... args) {
        T* made = made_.load(std::memory_order_acquire);
        if (made) return *made;
        // Two threads may both build a T here and one copy is thrown away, so T's constructor must
        // not have effects outside the object.
        auto fresh = std::make_unique<T>(args...);
        // On success the atomic takes over ownership, hence release(). On failure the exchange
        // loads the winner's pointer into `made`, and `fresh` deletes the losing copy on return.
        if (made_.compare_exchange_strong(made, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
        return *made;  // the other thread's
    }
    const T* peek() const { return made_.load(std::memory_order_acquire); }

private:
    std::atomic<T*> made_{nullptr};
};

// The directions of the token series; input and output come first, as the dashboard reads them.
constexpr std::size_t kDirections = 5;
// The order must match the counts array in record_request, and add_series reads slots 0 and 1 as
// input and output.
constexpr std::string_view kDirectionNames[kDirections] = {"input", "output", "cached_input", "cache_write",
                                                           "reasoning"};

// The token series of one model label, by route and direction.
struct ModelSeries {
    std::array<std::array<Lazy<prom::Counter>, kDirections>, kRequestRoutes> tokens;
};

// The extra slot beyond max_models leaves room for the shared `other` label. A slot costs one
// pointer until its model reports tokens.
struct ModelTable {
    ModelLabels labels;
    std::array<OnFirstUse<ModelSeries>, ModelLabels::max_models + 1> series;  // by label index
};

// Builds a family with a single unlabelled value, for figures read at scrape time instead of kept
// in the registry. A type other than Counter is stored as a gauge, so pass just those two.
prom::MetricFamily scrape_family(std::string name, std::string help, prom::MetricType type, double value) {
    prom::ClientMetric m;
    if (type == prom::MetricType::Counter) m.counter.value = value;
    else m.gauge.value = value;
    return prom::MetricFamily{std::move(name), std::move(help), type, {std::move(m)}};
}

// Every series, in the client library's registry. Made at the first request or scrape: an idle server
// runs none of the library's code.
struct Series {
    explicit Series(std::string_view version)
        : requests(prom::BuildCounter()
                       .Name("vestibar_requests_total")
                       .Help("Requests answered, by endpoint, route (chat completions and relayed paths; none "
                             "elsewhere) and status class")
                       .Register(registry)),
          tokens(prom::BuildCounter()
                     .Name("vestibar_tokens_total")
                     .Help("Tokens by route, model and direction (input, cached_input and cache_write of it, output, "
                           "reasoning of it), as the upstream reported them (local_only: as the local model "
                           "reported them, or the prompt estimate of the fixed reply); streams when they end")
                     .Register(registry)),
          added(prom::BuildHistogram()
                    .Name("vestibar_added_seconds")
                    .Help("Vestibar's own time per chat completion or relayed request: the total less the waits on "
                          "the upstream and the local model")
                    .Register(registry)),
          upstream_head(prom::BuildHistogram()
                            .Name("vestibar_upstream_head_seconds")
                            .Help("From sending to the upstream until its reply head arrived")
                            .Register(registry)),
          upstream_last_byte(prom::BuildHistogram()
                                 .Name("vestibar_upstream_last_byte_seconds")
                                 .Help("From sending to the upstream until the last byte of its reply arrived")
                                 .Register(registry)),
          first_event(prom::BuildHistogram()
                          .Name("vestibar_stream_first_event_seconds")
                          .Help("Streams: from the request until the upstream's first piece of the event stream")
                          .Register(registry)),
          classification(prom::BuildHistogram()
                             .Name("vestibar_classification_seconds")
                             .Help("Classification time by outcome: the local model's answer, or the reason the "
                                   "keywords answered")
                             .Register(registry)) {
        // The value is a constant 1; the information is in the version label. Nothing updates it
        // later, so no reference to it is kept.
        prom::BuildGauge()
            .Name("vestibar_build_info")
            .Help("The running version")
            .Register(registry)
            .Add({{"version", std::string(version)}})
            .Set(1);
    }

    // Must stay above the family references: members are initialised in declaration order, and the
    // constructor registers the families in this registry, which owns them.
    prom::Registry registry;
    prom::Family<prom::Counter>& requests;
    prom::Family<prom::Counter>& tokens;
    prom::Family<prom::Histogram>& added;
    prom::Family<prom::Histogram>& upstream_head;
    prom::Family<prom::Histogram>& upstream_last_byte;
    prom::Family<prom::Histogram>& first_event;
    prom::Family<prom::Histogram>& classification;

    // Requests recorded without an endpoint handle. Those with one are counted in that handle's
    // own slots, though in the same `requests` family.
    std::array<std::array<Lazy<prom::Counter>, kStatusClasses>, kRequestRoutes> chat_requests;
    std::array<Lazy<prom::Histogram>, kRequestRoutes> added_by_route;
    std::array<Lazy<prom::Histogram>, kRequestRoutes> head_by_route;
    std::array<Lazy<prom::Histogram>, kRequestRoutes> last_byte_by_route;
    Lazy<prom::Histogram> first_event_series;
    std::array<Lazy<prom::Histogram>, kOutcomes> classification_by_outcome;

    OnFirstUse<ModelTable> models;
    OnFirstUse<RecentRequests> recent;
};

// The figures of the series that exist, added to `s`.
void add_series(const Series& m, MetricsSnapshot& s) {
    // Sums the status classes of a route. Slots never used are skipped, so this loop creates no
    // series.
    for (std::size_t route = 0; route < kRequestRoutes; ++route)
        for (const auto& series : m.chat_requests[route])
            if (const auto* c = series.peek()) s.requests_by_route[route] += static_cast<std::uint64_t>(c->Value());

    const ModelTable* models = m.models.peek();
    const auto add_tokens = [&](std::size_t index, std::string_view name) {
        const ModelSeries* series = models->series[index].peek();
        // A name can already have its index while its series is not made yet, because
        // record_request takes these steps one after the other.
        if (!series) return;
        MetricsSnapshot::ModelTokens t{std::string(name), 0, 0};
        // Adds up the routes, using input and output alone: the cached and cache-write counts are
        // part of input, and reasoning is part of output, so adding them would count tokens twice.
        for (const auto& by_direction : series->tokens) {
            if (const auto* c = by_direction[0].peek()) t.input += static_cast<std::uint64_t>(c->Value());
            if (const auto* c = by_direction[1].peek()) t.output += static_cast<std::uint64_t>(c->Value());
        }
        s.tokens.push_back(std::move(t));
    };
    // Null until a request with tokens is recorded. The position in names() is the model's index
    // in the table; `other` has no place there and is added last.
    if (models) {
        const auto names = models->labels.names();
        for (std::size_t i = 0; i < names.size(); ++i) add_tokens(i, names[i]);
        add_tokens(ModelLabels::other, ModelLabels::other_name);
    }

    for (const auto& series : m.added_by_route) {
        const auto* h = series.peek();
        if (!h) continue;
        const auto collected = h->Collect().histogram;
        // The routes share the same bounds, so their cumulative counts can be added place by
        // place: 3, 5 and 1, 4 give 4, 9. The second limit keeps the loop inside the vector that
        // snapshot() sized beforehand.
        for (std::size_t i = 0; i < collected.bucket.size() && i < s.added_cumulative.size(); ++i)
            s.added_cumulative[i] += collected.bucket[i].cumulative_count;
        s.added_sum_seconds += collected.sample_sum;
    }
    if (const auto* recent = m.recent.peek()) s.recent = recent->snapshot();
}

// Declared early because Impl holds pointers to it, while its own methods need the complete Impl.
class EndpointSeries;

}  // namespace

struct Metrics::Impl {
    explicit Impl(std::string_view v) : version(v), started(Clock::now()) {}

    // Creates the registry on first use, so a caller that must not do so uses made.peek() instead.
    Series& series() { return made.get(version); }

    const std::string version;
    const Clock::time_point started;
    OnFirstUse<Series> made;

    // The state is kept as its integer value and cast back by the readers. It is separate from the
    // checked time, so a reader may briefly see a new state with the previous time.
    std::atomic<int> model_state{static_cast<int>(LocalModelHealth::State::unknown)};
    std::atomic<std::int64_t> model_checked_ms{0};
    mutable std::mutex model_error_mutex;  // taken when the model fails, and to read the error
    std::string model_error;
    std::int64_t model_error_ms = 0;

    // The objects are allocated one by one, so the references endpoint() returns stay valid as the
    // list grows.
    std::deque<std::unique_ptr<EndpointSeries>> endpoints;
    std::function<std::uint64_t()> open_connections;
    std::function<LedgerFigures()> ledger;
};

Metrics::Metrics(std::string_view version) : impl_(std::make_unique<Impl>(version)) {}

Metrics::~Metrics() = default;

// Counts the request once, under its endpoint or as a chat completion, then adds tokens, times and
// the recent entry in either case. The route is used as an array index and must be below
// kRequestRoutes.
void Metrics::record_request(const RequestRecord& r, EndpointRequests* requests) {
    auto& m = impl_->series();
    const auto route = static_cast<std::size_t>(r.route);
    const auto route_name = to_string(r.route);
    const std::size_t status = status_class(r.status);
    if (requests) {
        requests->count(r.status);
    } else {
        m.chat_requests[route][status]
            .get(m.requests, [&] {
                return prom::Labels{{"endpoint", std::string(kChatPath)},
                                    {"route", std::string(route_name)},
                                    {"status", std::string(kStatusClassNames[status])}};
            })
            .Increment();
    }

    const std::uint64_t counts[kDirections] = {r.input_tokens, r.output_tokens, r.cached_input_tokens,
                                               r.cache_write_tokens, r.reasoning_tokens};
    // A request without tokens stops here, so its model name does not take up one of the limited
    // labels.
    if (std::any_of(std::begin(counts), std::end(counts), [](std::uint64_t n) { return n > 0; })) {
        auto& models = m.models.get();
        const std::size_t index = models.labels.index_of(r.model);
        auto& series = models.series[index].get();
        // A model that index_of places under `other` must carry the shared name, since the slot's
        // labels are fixed by whoever uses it first.
        const std::string_view label = index == ModelLabels::other ? ModelLabels::other_name : r.model;
        for (std::size_t direction = 0; direction < kDirections; ++direction) {
            // A direction that has had no tokens gets no series and is absent from the scrape,
            // rather than shown as zero.
            if (counts[direction] == 0) continue;
            series.tokens[route][direction]
                .get(m.tokens, [&] {
                    return prom::Labels{{"route", std::string(route_name)},
                                        {"model", std::string(label)},
                                        {"direction", std::string(kDirectionNames[direction])}};
                })
                .Increment(static_cast<double>(counts[direction]));
        }
    }

    const auto route_labels = [&] { return prom::Labels{{"route", std::string(route_name)}}; };
    // Own time is recorded for each request; the three waits below are optional, and an absent one
    // is left out, since observing 0 would pull the histogram down.
    m.added_by_route[route].get(m.added, route_labels, kAddedBuckets).Observe(seconds(r.added));
    if (r.upstream_head)
        m.head_by_route[route].get(m.upstream_head, route_labels, kWaitBuckets).Observe(seconds(*r.upstream_head));
    if (r.upstream_last_byte)
        m.last_byte_by_route[route]
            .get(m.upstream_last_byte, route_labels, kWaitBuckets)
            .Observe(seconds(*r.upstream_last_byte));
    if (r.first_event)
        m.first_event_series.get(m.first_event, [] { return prom::Labels{}; }, kWaitBuckets)
            .Observe(seconds(*r.first_event));

    // Stamped with the time of recording, that is, the request's end rather than its start.
    m.recent.get().add(now_ms(), r);
}

// Records the time under its outcome first, then updates the model's health if the outcome says
// anything about it.
void Metrics::record_classification(const ClassificationReport& report) {
    auto& m = *impl_;
    auto& series = m.series();
    const auto outcome = static_cast<std::size_t>(report.outcome);
    series.classification_by_outcome[outcome]
        .get(series.classification, [&] { return prom::Labels{{"outcome", std::string(to_string(report.outcome))}}; },
             kClassificationBuckets)
        .Observe(seconds(report.elapsed));
    // This outcome says nothing about the model, so its last known state and checked time stay as
    // they were.
    if (report.outcome == ClassificationOutcome::no_user_message) return;

    // A reply that is not a classification still came from a model that answers.
    const bool up = report.outcome == ClassificationOutcome::model ||
                    report.outcome == ClassificationOutcome::bad_classification;
    const std::int64_t now = now_ms();
    m.model_state.store(static_cast<int>(up ? LocalModelHealth::State::up : LocalModelHealth::State::down),
                        std::memory_order_relaxed);
    m.model_checked_ms.store(now, std::memory_order_relaxed);
    // Without a new error text the old one stays, so a success does not erase the last failure.
    if (report.model_error.empty()) return;
    // Text and time change under one lock, so a snapshot cannot pair one failure's text with
    // another's time.
    std::lock_guard lock(m.model_error_mutex);
    m.model_error = report.model_error;
    m.model_error_ms = now;
}

namespace {

// The request counters of one endpoint, a slot per status class. It reaches the registry through
// Impl at the first count, so registering an endpoint at start-up does not create the registry.
class EndpointSeries final : public Metrics::EndpointRequests {
public:
    EndpointSeries(Metrics::Impl& metrics, std::string path, std::optional<RequestRoute> route)
        : metrics_(metrics), path_(std::move(path)), route_(route) {}

    void count(unsigned status) override {
        const std::size_t c = status_class(status);
        by_class_[c]
            .get(metrics_.series().requests, [&] {
                return prom::Labels{{"endpoint", path_},
                                    {"route", std::string(route_ ? to_string(*route_) : "none")},
                                    {"status", std::string(kStatusClassNames[c])}};
            })
            .Increment();
    }

    // A relayed path's requests count with their route on the dashboard.
    void add_to(MetricsSnapshot& s) const {
        // An endpoint without a route has no place in the per-route totals. The others do not
        // overlap with chat_requests, because record_request counts a request in one place or the
        // other.
        if (!route_) return;
        for (const auto& series : by_class_)
            if (const auto* c = series.peek())
                s.requests_by_route[static_cast<std::size_t>(*route_)] += static_cast<std::uint64_t>(c->Value());
    }

private:
    Metrics::Impl& metrics_;
    std::string path_;
    std::optional<RequestRoute> route_;
    std::array<Lazy<prom::Counter>, kStatusClasses> by_class_;
};

}  // namespace

// The list has no lock and snapshot() walks it, so adding an endpoint while snapshots are taken
// would be a data race.
Metrics::EndpointRequests& Metrics::endpoint(std::string path, std::optional<RequestRoute> route) {
    return *impl_->endpoints.emplace_back(std::make_unique<EndpointSeries>(*impl_, std::move(path), route));
}

void Metrics::watch_connections(std::function<std::uint64_t()> open_connections) {
    // Called by both exposition() and snapshot(), on the thread that asks, so the callback must be
    // usable from those threads and stay valid as long as this object is read.
    impl_->open_connections = std::move(open_connections);
}

void Metrics::watch_ledger(std::function<LedgerFigures()> ledger) { impl_->ledger = std::move(ledger); }

namespace {

void add_ledger_families(std::vector<prom::MetricFamily>& families, const LedgerFigures& figures) {
    families.push_back(scrape_family("vestibar_ledger_dropped_rows_total",
                                     "Rows of answered requests the usage ledger could not keep", prom::MetricType::Counter,
                                     static_cast<double>(figures.dropped_rows)));
    // Dropped rows are reported even at zero, but a cost family with no models would have no
    // values, so it is left out.
    if (figures.cost_usd_by_model.empty()) return;
    prom::MetricFamily cost{"vestibar_cost_usd_total",
                            "What requests sent upstream cost at list prices since start, US dollars, by model",
                            prom::MetricType::Counter, {}};
    for (const auto& [model, usd] : figures.cost_usd_by_model) {
        prom::ClientMetric m;
        // The name comes straight from the ledger's figures and does not pass through ModelLabels,
        // so it is not folded into `other` here.
        m.label = {prom::ClientMetric::Label{"model", model}};
        m.counter.value = usd;
        cost.metric.push_back(std::move(m));
    }
    families.push_back(std::move(cost));
}

}  // namespace

// Takes the registry's families, then appends the figures that are read now. Through series() the
// first scrape creates the registry, so build info appears even before a request.
std::string Metrics::exposition() const {
    auto& m = *impl_;
    auto families = m.series().registry.Collect();
    using prom::MetricType;
    families.push_back(scrape_family("vestibar_in_flight_requests",
                                     "Chat completions and relayed requests being answered (streams until their "
                                     "relay ends)",
                                     MetricType::Gauge, static_cast<double>(in_flight_.load())));
    const double open = m.open_connections ? static_cast<double>(m.open_connections()) : 0.0;
    families.push_back(scrape_family("vestibar_open_connections", "Client connections open", MetricType::Gauge, open));
    if (m.ledger) add_ledger_families(families, m.ledger());
    const auto state = static_cast<LocalModelHealth::State>(m.model_state.load());
    // Before the first classification call there is no answer to report, and a 0 would read as a
    // model that is down.
    if (state != LocalModelHealth::State::unknown)
        families.push_back(scrape_family("vestibar_local_model_up",
                                         "Whether the local model answered the last classification call",
                                         MetricType::Gauge, state == LocalModelHealth::State::up ? 1 : 0));
    // If the process figures cannot be read, all six are left out and the rest of the scrape still
    // succeeds.
    if (const auto p = read_process_stats()) {
        families.push_back(scrape_family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds",
                                         MetricType::Counter, p->cpu_seconds));
        families.push_back(scrape_family("process_resident_memory_bytes", "Resident memory size in bytes",
                                         MetricType::Gauge, static_cast<double>(p->resident_bytes)));
        families.push_back(scrape_family("process_virtual_memory_bytes", "Virtual memory size in bytes",
                                         MetricType::Gauge, static_cast<double>(p->virtual_bytes)));
        families.push_back(scrape_family("process_open_fds", "Number of open file descriptors", MetricType::Gauge,
                                         static_cast<double>(p->open_fds)));
        families.push_back(scrape_family("process_max_fds", "Maximum number of open file descriptors",
                                         MetricType::Gauge, static_cast<double>(p->max_fds)));
        families.push_back(scrape_family("process_start_time_seconds",
                                         "Start time of the process since unix epoch in seconds", MetricType::Gauge,
                                         p->start_time_seconds));
    }
    return prom::TextSerializer().Serialize(families);
}

// Gathers the figures without creating a series. The sources are read one after another while
// requests go on, so totals may differ by requests that finish in between.
MetricsSnapshot Metrics::snapshot() const {
    const auto& m = *impl_;
    MetricsSnapshot s;
    s.added_bounds = kAddedBuckets;
    // Sized before add_series, which adds only into places that exist: 13 bounds plus one for the
    // total make 14. With no requests yet they remain zero.
    s.added_cumulative.assign(kAddedBuckets.size() + 1, 0);
    if (const Series* made = m.made.peek()) add_series(*made, s);
    // Adds to the per-route totals that add_series began, so relayed paths and chat completions
    // end up in one sum.
    for (const auto& endpoint : m.endpoints) endpoint->add_to(s);

    s.in_flight = in_flight_.load();
    s.open_connections = m.open_connections ? m.open_connections() : 0;
    s.local_model.state = static_cast<LocalModelHealth::State>(m.model_state.load());
    s.local_model.checked_ms = m.model_checked_ms.load();
    {
        std::lock_guard lock(m.model_error_mutex);
        s.local_model.last_error = m.model_error;
        s.local_model.last_error_ms = m.model_error_ms;
    }
    s.uptime_seconds = seconds(Clock::now() - m.started);
    return s;
}

}  // namespace vestibar
