// The configuration model: eight sections, every key with its default.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "config/config_error.hpp"

namespace vestibar {

// A path prefix whose requests are relayed to an upstream as they are ("/v1/" and a path), written as the
// path alone or as a mapping that also names the upstream.
struct RelayPath {
    RelayPath(std::string path, std::optional<std::string> upstream_url = std::nullopt)
        : path(std::move(path)), upstream_url(std::move(upstream_url)) {}
    RelayPath(const char* path) : path(path) {}

    std::string path;
    // Base URL of the upstream for this prefix alone, as server.upstream-url is for the rest; none: that one.
    std::optional<std::string> upstream_url;
    bool operator==(const RelayPath&) const = default;
};

std::string default_bind();
std::string default_upstream_url();
std::vector<RelayPath> default_relay_paths();
std::string default_llm_endpoint();
std::string default_model();
std::string default_ocr_engine();
std::vector<std::string> default_allowed_extensions();
std::vector<std::string> default_ignored_directories();
std::vector<std::string> default_allowed_commands();
std::string default_cache_dir();
std::string default_log_level();
std::string default_log_format();

struct ServerConfig {
    std::string bind = default_bind();
    std::string upstream_url = default_upstream_url();
    std::uint64_t upstream_timeout_secs = 120;
    bool sanitize_tools = false;
    // How long requests and streams in flight may go on after SIGTERM or SIGINT.
    std::uint64_t shutdown_grace_secs = 10;
    // How long a client may take with a request head, between two pieces of a body, and idle between
    // requests.
    std::uint64_t client_header_timeout_secs = 60;
    std::uint64_t client_body_timeout_secs = 60;
    std::uint64_t client_idle_timeout_secs = 75;
    // Members of a request the records do not model, and the client's other end-to-end headers, go
    // upstream; false sends the records alone, with only "authorization".
    bool forward_unknown_members = true;
    // Path prefixes whose requests are relayed to the upstream as they are.
    std::vector<RelayPath> relay_paths = default_relay_paths();
    // Names a request's Host may give besides the loopback names and addresses, while bound to a loopback
    // address (bound elsewhere, every Host is answered).
    std::vector<std::string> allowed_hosts;
    // Origins ("scheme://host[:port]") of other web pages that may read the server's own pages (its figures,
    // the ledger, the dashboard), besides the server's own origin.
    std::vector<std::string> allowed_origins;
    bool operator==(const ServerConfig&) const = default;
};

struct LlmConfig {
    std::string endpoint = default_llm_endpoint();
    std::string model = default_model();
    std::uint64_t max_context = 8192;
    float temperature = 0.1f;
    float top_p = 0.9f;
    std::uint32_t top_k = 40;
    float repeat_penalty = 1.1f;
    std::uint64_t timeout_secs = 30;
    bool operator==(const LlmConfig&) const = default;
};

// How a request routed local_only is answered: with the fixed reply, or by the local model (and upstream
// when the local model cannot answer). Written "fixed" and "model" in the configuration.
enum class LocalAnswer { fixed, model };

// The section default (below) holds the two lists; a present section without the keys holds empty lists.
// Where the requests for a model go without asking the classifier (routing.model-routes).
enum class ModelRouteTarget : std::uint8_t { local_only, remote_only };

struct ModelRoute {
    std::string model;  // the pattern: exact, with `*` for any run of characters
    ModelRouteTarget route = ModelRouteTarget::remote_only;
    bool operator==(const ModelRoute&) const = default;
};

// The route of the first entry whose pattern matches `model` whole, or nothing.
std::optional<ModelRouteTarget> route_for_model(const std::vector<ModelRoute>& routes, std::string_view model);

struct RoutingConfig {
    std::vector<std::string> local_only_intents{"SHELL", "META"};
    std::vector<std::string> remote_only_intents{"ARCHITECTURE", "EXPLORATION"};
    float confidence_threshold = 0.8f;
    bool uncertain_fallback_to_remote = true;
    LocalAnswer local_answer = LocalAnswer::fixed;
    // Streaming requests go through the pipeline too (classified, routed, compressed) instead of straight
    // upstream.
    bool classify_streams = false;
    // POST /v1/messages and /v1/responses take the same steps (classified, routed, answered locally).
    bool classify_relayed = false;
    std::vector<ModelRoute> model_routes;
    bool operator==(const RoutingConfig&) const = default;
};

struct TextCompressionConfig {
    std::uint64_t max_files_in_listing = 20;
    std::uint64_t max_lines_per_file = 50;
    std::uint64_t max_diff_hunks = 10;
    bool include_file_sizes = true;
    bool include_timestamps = false;
    bool operator==(const TextCompressionConfig&) const = default;
};

struct ImagePipelineConfig {
    bool enabled = true;
    std::uint32_t max_dimension = 1024;
    std::uint8_t jpeg_quality = 75;
    bool strip_metadata = true;
    std::string ocr_engine = default_ocr_engine();
    float ocr_fallback_threshold = 0.3f;
    std::uint32_t vision_caption_max_tokens = 128;
    bool drop_decorative = true;
    std::vector<std::string> allowed_extensions = default_allowed_extensions();
    std::vector<std::string> ignored_directories = default_ignored_directories();
    bool operator==(const ImagePipelineConfig&) const = default;
};

// The section default holds "rm" in require_confirmation_for; a present section without the key, nothing.
struct ToolExecutionConfig {
    bool enabled = true;
    std::vector<std::string> allowed_commands = default_allowed_commands();
    std::uint64_t command_timeout_sec = 30;
    std::uint64_t max_output_bytes = 65536;
    std::vector<std::string> require_confirmation_for{"rm"};
    bool operator==(const ToolExecutionConfig&) const = default;
};

struct CacheConfig {
    bool enabled = true;
    std::uint64_t ttl_minutes = 60;
    float similarity_threshold = 0.92f;
    bool image_hash_cache = true;
    std::string cache_dir = default_cache_dir();
    bool operator==(const CacheConfig&) const = default;
};

struct LoggingConfig {
    std::string level = default_log_level();
    std::string format = default_log_format();
    std::optional<std::string> file;
    bool include_request_id = true;
    bool operator==(const LoggingConfig&) const = default;
};

// The longest time limit a *-secs setting may give: ten years, no limit in practice. A limit becomes
// milliseconds and then a deadline on the clock (nanoseconds since boot); from this far below the clock's
// range neither can overflow into a short or negative limit. Validation refuses a larger value.
inline constexpr std::uint64_t kMaxTimeLimitSecs = 10ull * 365 * 24 * 60 * 60;

// A time limit of the configuration as a duration; at most kMaxTimeLimitSecs even for a configuration
// made in code, which validation has not seen.
std::chrono::milliseconds configured_seconds(std::uint64_t secs);

// A model's list prices in US dollars per million tokens. Cached input and cache writes cost the input
// price when not given: no discount is assumed that the price list does not state.
struct ModelPrice {
    double input = 0;
    double output = 0;
    std::optional<double> cached_input;
    std::optional<double> cache_write;
    std::string taken;  // when the prices were read from the list, as written ("2025-08-07"); may be empty
    bool operator==(const ModelPrice&) const = default;
};
using PriceTable = std::map<std::string, ModelPrice, std::less<>>;

// The usage ledger: one row per answered request in an SQLite file, and the prices its cost is read with.
struct LedgerConfig {
    bool enabled = true;
    // Absent: $XDG_STATE_HOME/vestibar/ledger.sqlite3, else ~/.local/state/vestibar/ledger.sqlite3.
    std::optional<std::string> path;
    std::uint64_t retain_days = 400;
    PriceTable prices;  // win over the price file's entries
    // Absent: the price file shipped with Vestibar; "": none.
    std::optional<std::string> prices_file;
    bool operator==(const LedgerConfig&) const = default;
};

// Where the Debian package installs the configuration the system service reads.
inline constexpr const char* kSystemConfigFile = "/etc/vestibar/config.yaml";

struct Config {
    ServerConfig server;
    LlmConfig llm;
    RoutingConfig routing;
    TextCompressionConfig text_compression;
    ImagePipelineConfig image_pipeline;
    ToolExecutionConfig tool_execution;
    CacheConfig cache;
    LoggingConfig logging;
    LedgerConfig ledger;
    bool operator==(const Config&) const = default;

    // Finds the file (the given path, then config/default.yaml, then the per-user file, then the system
    // file), reads, parses and validates it. Tests name another system file; the program never does.
    static Result<Config, ConfigError> load(const std::filesystem::path& path,
                                            const std::filesystem::path& system_file = kSystemConfigFile);
    // Reads, parses and validates one named file.
    static Result<Config, ConfigError> load_from_file(const std::filesystem::path& path);
    // Parses YAML text into a Config by the defaulting rules, without validation.
    static Result<Config, ConfigError> from_yaml(std::string_view text);
    // The checks in order; the first failure.
    static std::optional<ConfigError> validate(const Config& config);
};

// The price file shipped with Vestibar, where the Debian package installs it.
inline constexpr const char* kSystemPriceFile = "/usr/share/vestibar/prices.yaml";

// The ledger file of the configuration: ledger.path, or the default under the user's state directory
// (none when no home directory can be found).
std::optional<std::filesystem::path> ledger_file(const LedgerConfig& ledger);
// Parses the text of a price file (below), without reading it.
Result<PriceTable, ConfigError> price_table_from_yaml(std::string_view text);
// Reads a price file: a mapping "prices" from model name to its prices, as ledger.prices takes them.
Result<PriceTable, ConfigError> read_price_file(const std::filesystem::path& path);
// The prices in force: those of the price file (ledger.prices-file; when absent, config/prices.yaml in the
// working directory if there is one, else `shipped`, each skipped when missing), then ledger.prices over them.
// A named file that cannot be read or parsed is an error; a missing shipped one is not.
Result<PriceTable, ConfigError> prices_in_force(const LedgerConfig& ledger,
                                                const std::filesystem::path& shipped = kSystemPriceFile);

}  // namespace vestibar
