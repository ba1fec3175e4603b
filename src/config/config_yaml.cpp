// Filling Config from a YAML document: known keys converted to their field types by the YAML 1.2 core
// schema, unknown keys skipped, missing keys and sections defaulted.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <concepts>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/yaml_document.hpp"

namespace vestibar {
namespace {

using yaml::Node;

// A conversion failure without its key path and position, which the caller adds.
using Status = std::optional<std::string>;

// The shared wording for a value of the wrong kind. It names neither key nor position, because the
// converters do not know where their value sits. Whoever holds the key adds both.
std::string mismatch(const Node& value, std::string_view expected) {
    return fmt::format("invalid type: expected {}, found {}", expected, value.describe());
}

// Where an error about a value points: the value, or its key when the value is not written.
std::optional<yaml::Mark> where(const Node& value, const Node& key) {
    auto mark = value.mark();
    return mark ? mark : key.mark();
}

// A plain scalar that the core schema reads as something other than text.
bool typed_scalar(const Node& value) { return value.is_scalar() && !value.is_null() && value.resolvable(); }

// An integer as written, before it is fitted to a target type. The sign is kept apart from the
// magnitude so that "-0" can still pass as an unsigned value while "-1" is refused.
struct CoreInteger {
    bool negative = false;
    bool overflow = false;
    std::uint64_t magnitude = 0;
};

// Core schema integers: decimal with an optional sign, "0x" hexadecimal, "0o" octal.
std::optional<CoreInteger> core_integer(std::string_view text) {
    CoreInteger out;
    int base = 10;
    // The prefixes are tested before the sign, so a sign goes with decimal digits alone: "-0x10"
    // takes the sign branch, is read in base 10, stops at the "x" and is no integer.
    if (text.starts_with("0x")) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.starts_with("0o")) {
        base = 8;
        text.remove_prefix(2);
    } else if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        out.negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // A bare "0x", "0o", "-" or "+" ends here.
    if (text.empty()) return std::nullopt;
    const char* end = text.data() + text.size();
    // For an unsigned target std::from_chars takes no sign of its own, so a second one, as in
    // "+-5", stops the parse at once and the text is refused below.
    auto [ptr, ec] = std::from_chars(text.data(), end, out.magnitude, base);
    // This test comes before the one for overflow. std::from_chars consumes all the digits even
    // when the number is too large, so 99999999999999999999 reaches the end and is marked as
    // overflow, while the same digits followed by "x" are not an integer at all. After an overflow
    // the magnitude is still 0, so callers must look at the flag first.
    if (ptr != end) return std::nullopt;
    if (ec == std::errc::result_out_of_range) out.overflow = true;
    else if (ec != std::errc{}) return std::nullopt;
    return out;
}

// Core schema float syntax: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool core_float_syntax(std::string_view t) {
    // One cursor, moved by the two helpers below. The text matches if the cursor stands at its end
    // after the optional parts.
    std::size_t i = 0;
    auto sign = [&] {
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    };
    auto digits = [&] {
        std::size_t start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return i - start;
    };
    sign();
    // Digits on both sides of the point are counted together, so "5." and ".5" pass with one digit
    // each, while "." and "-" have none and fail.
    std::size_t mantissa = digits();
    if (i < t.size() && t[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        sign();
        // An exponent needs at least one digit: "1e3" and "1.e+3" match, "1e" and "1e+" do not.
        if (digits() == 0) return false;
    }
    return i == t.size();
}

// Finds the infinities and NaN in the three spellings listed, after dropping a sign. Without this
// test ".inf" would fail both as a float and as an integer and be reported as a wrong type, not as
// a number that is not finite.
bool core_non_finite(std::string_view t) {
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
    return t == ".inf" || t == ".Inf" || t == ".INF" || t == ".nan" || t == ".NaN" || t == ".NAN";
}

// Reads an unsigned integer of any width. bool is shut out because std::unsigned_integral holds
// for it too, and it has its own converter below. The target is written after the checks have
// passed, so a refused value leaves it as it was.
template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
Status convert(const Node& value, T& out) {
    const auto expected = fmt::format("an unsigned {}-bit integer", std::numeric_limits<T>::digits);
    auto n = typed_scalar(value) ? core_integer(value.text()) : std::nullopt;
    if (!n) return mismatch(value, expected);
    // Overflow needs its own test, as the magnitude is then 0 and would pass the other two. For an
    // 8-bit target 255 and "-0" are accepted, 256 and "-1" are out of range.
    if (n->overflow || (n->negative && n->magnitude != 0) || n->magnitude > std::numeric_limits<T>::max())
        return fmt::format("invalid value: {} is out of range for {}", value.describe(), expected);
    out = static_cast<T>(n->magnitude);
    return std::nullopt;
}

// Integers are accepted as floats. Infinities and NaN are refused: none of these settings can use one,
// and the ones sent to the local model would not survive as JSON.
template <std::floating_point F>
Status convert(const Node& value, F& out) {
    const std::string_view expected = sizeof(F) == 4 ? "a 32-bit float" : "a 64-bit float";
    if (!typed_scalar(value)) return mismatch(value, expected);
    auto text = value.text();
    auto out_of_range = [&] {
        return fmt::format("invalid value: {} is out of range for {}", value.describe(), expected);
    };
    if (core_non_finite(text)) return fmt::format("invalid value: {} is not a finite number", value.describe());
    // Decimal integers, signed or not, already have float syntax. What can still be a number here
    // is hexadecimal or octal, such as 0x1F for 31. These have no sign, so the negative flag need
    // not be looked at.
    if (!core_float_syntax(text)) {
        auto n = core_integer(text);
        if (!n) return mismatch(value, expected);
        if (n->overflow) return out_of_range();
        out = static_cast<F>(n->magnitude);
        return std::nullopt;
    }
    // std::from_chars accepts a leading "-" but not a leading "+". The syntax check has already
    // made sure that there is at most one sign.
    if (text.starts_with('+')) text.remove_prefix(1);
    F parsed = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // The range is that of the target type: 1e39 is too large for a 32-bit float but fits a 64-bit
    // one.
    if (ec == std::errc::result_out_of_range || !std::isfinite(parsed)) return out_of_range();
    if (ec != std::errc{} || ptr != text.data() + text.size()) return mismatch(value, expected);
    out = parsed;
    return std::nullopt;
}

// Accepts the three spellings of each word that the core schema knows. Others, such as "yes", "on"
// or "tRue", are a type error. The comma expressions assign first and then return success.
Status convert(const Node& value, bool& out) {
    if (typed_scalar(value)) {
        auto t = value.text();
        if (t == "true" || t == "True" || t == "TRUE") return out = true, std::nullopt;
        if (t == "false" || t == "False" || t == "FALSE") return out = false, std::nullopt;
    }
    return mismatch(value, "a boolean (true or false)");
}

// Any scalar is text as written: a plain 123 or true in a text field is the text "123" or "true", and a
// key with nothing after it is the empty text.
Status convert(const Node& value, std::string& out) {
    if (!value.is_scalar()) return mismatch(value, "text");
    // The text is copied into a string of its own, because the settings outlive the parsed
    // document, which is local to the function that loads them.
    out = std::string(value.text());
    return std::nullopt;
}

// Null means "not set" here, whereas a plain text field takes it as the empty text. The value is
// read into a local first, so an error leaves the target unchanged.
Status convert(const Node& value, std::optional<std::string>& out) {
    if (value.is_null()) {
        out.reset();
        return std::nullopt;
    }
    std::string text;
    if (auto error = convert(value, text)) return error;
    out = std::move(text);
    return std::nullopt;
}

// A null list (a key with nothing after it) is an empty list, as a null section is an empty mapping.
Status convert(const Node& value, std::vector<std::string>& out) {
    if (value.is_null()) {
        out.clear();
        return std::nullopt;
    }
    if (!value.is_sequence()) return mismatch(value, "a sequence of texts");
    // Items are gathered aside and moved in at the end. A list that is given thus replaces the
    // default list and is not appended to it, and a bad item leaves the target untouched.
    std::vector<std::string> items;
    for (const Node& item : value.items()) {
        // The message describes the item, but the position that read_mapping adds later is that of
        // the whole list.
        if (!item.is_scalar()) return mismatch(item, "text as a sequence item");
        items.emplace_back(item.text());
    }
    out = std::move(items);
    return std::nullopt;
}

// A relay-paths entry: the path as text, or a mapping of `path` and `upstream-url`. A key the mapping does
// not know is refused rather than skipped: a misspelt `upstream-url` would send the requests, and the keys
// they carry, to the wrong upstream.
Status relay_path_entry(const Node& item, std::size_t index, RelayPath& out) {
    constexpr std::string_view expected = "a path, or a mapping of `path` and `upstream-url`, as a sequence item";
    if (item.is_scalar()) {
        out = RelayPath(std::string(item.text()));
        return std::nullopt;
    }
    if (!item.is_mapping()) return mismatch(item, expected);
    bool has_path = false;
    for (const auto& [key, value] : item.entries()) {
        // A key that is itself a list or a mapping gets an empty name, which matches neither word
        // below and so ends as an unknown key.
        const auto name = key.is_scalar() ? key.text() : std::string_view();
        // Points at the text inside `out` that this key fills, so that both keys share one
        // conversion and one error message. The optional URL must be given a value first, since
        // there is no text to point at otherwise.
        std::string* field = nullptr;
        if (name == "path") field = &out.path;
        else if (name == "upstream-url") field = &out.upstream_url.emplace();
        else
            return fmt::format("invalid value: entry {} has the unknown key {}, expected `path` or `upstream-url`",
                               index, key.describe());
        if (auto error = convert(value, *field))
            return fmt::format("entry {}: {}: {}", index, name, *error);
        // Records that the key was there, not that its text is usable. An empty path passes here
        // and is refused by Config::validate, which wants it to start with "/v1/".
        has_path = has_path || field == &out.path;
    }
    if (!has_path) return fmt::format("invalid value: entry {} has no `path`", index);
    return std::nullopt;
}

// A null list is an empty list, as for the lists of texts.
Status convert(const Node& value, std::vector<RelayPath>& out) {
    if (value.is_null()) {
        out.clear();
        return std::nullopt;
    }
    if (!value.is_sequence()) return mismatch(value, "a sequence of paths");
    std::vector<RelayPath> entries;
    for (const Node& item : value.items()) {
        // The empty path is a placeholder: relay_path_entry succeeds only after setting a path.
        // The number of entries read so far serves as the index in errors, counted from 0.
        RelayPath entry("");
        if (auto error = relay_path_entry(item, entries.size(), entry)) return error;
        entries.push_back(std::move(entry));
    }
    out = std::move(entries);
    return std::nullopt;
}

// One of a few words, exactly as the documentation writes them ("`fixed` or `model`").
template <typename E, std::size_t N>
Status convert_word(const Node& value, E& out, const std::pair<std::string_view, E> (&words)[N]) {
    // Built from the same table that is searched below, so a word added to a table also appears in
    // the error text.
    std::string expected;
    for (std::size_t i = 0; i < N; ++i) expected += fmt::format("{}`{}`", i == 0 ? "" : " or ", words[i].first);
    // Null is refused although text fields accept it: there is no word to fall back on, and a key
    // without a value should not pass for a choice.
    if (!value.is_scalar() || value.is_null()) return mismatch(value, expected);
    // The comparison is exact, including case: "Fixed" is not `fixed`.
    for (const auto& [word, meaning] : words)
        if (value.text() == word) return out = meaning, std::nullopt;
    return fmt::format("invalid value: {}, expected {}", value.describe(), expected);
}

Status convert(const Node& value, LocalAnswer& out) {
    static constexpr std::pair<std::string_view, LocalAnswer> kWords[] = {{"fixed", LocalAnswer::fixed},
                                                                          {"model", LocalAnswer::model}};
    return convert_word(value, out, kWords);
}

// As the logs write the routes.
Status convert(const Node& value, ModelRouteTarget& out) {
    static constexpr std::pair<std::string_view, ModelRouteTarget> kWords[] = {
        {"local_only", ModelRouteTarget::local_only}, {"remote_only", ModelRouteTarget::remote_only}};
    return convert_word(value, out, kWords);
}

// A model-routes entry: a mapping of `model` and `route`, both required. Another key is refused rather than
// skipped, as in a relay-paths entry: a misspelt `route` would leave the entry routing nowhere it was meant to.
// An error goes after the list's key as the entry's path ("[2].route: ...") and holds its position.
Status model_route_entry(const Node& item, std::size_t index, ModelRoute& out) {
    if (!item.is_mapping())
        return fmt::format("[{}]: {}{}", index, mismatch(item, "a mapping of `model` and `route`"),
                           yaml::at(item.mark()));
    // The flags are needed because a freshly made ModelRoute does not show whether its members
    // were read or still hold their initial values.
    bool has_model = false;
    bool has_route = false;
    for (const auto& [key, value] : item.entries()) {
        const auto name = key.is_scalar() ? key.text() : std::string_view();
        // Each branch below converts the value and then sets its flag, even if the conversion
        // failed. That does no harm, as the error is returned before the flags are looked at.
        Status error;
        if (name == "model") error = convert(value, out.model), has_model = true;
        else if (name == "route") error = convert(value, out.route), has_route = true;
        else
            return fmt::format("[{}]: invalid value: unknown key {}, expected `model` or `route`{}", index,
                               key.describe(), yaml::at(key.mark()));
        if (error) return fmt::format("[{}].{}: {}{}", index, name, *error, yaml::at(where(value, key)));
    }
    if (!has_model) return fmt::format("[{}]: missing field `model`{}", index, yaml::at(item.mark()));
    if (!has_route) return fmt::format("[{}]: missing field `route`{}", index, yaml::at(item.mark()));
    return std::nullopt;
}

// A null list is an empty list. An error holds its position and starts with what follows the key:
// ": invalid type ..." for the list, "[1].route: ..." for an entry.
Status convert(const Node& value, std::vector<ModelRoute>& out) {
    if (value.is_null()) return out.clear(), std::nullopt;
    // Starts with ": " because the caller puts nothing between the key and this text. An entry's
    // error starts with "[" instead, as in "model-routes[1].route: ...".
    if (!value.is_sequence())
        return ": " + mismatch(value, "a sequence of mappings of `model` and `route`") + yaml::at(value.mark());
    std::vector<ModelRoute> routes;
    for (const Node& item : value.items()) {
        ModelRoute route;
        if (auto error = model_route_entry(item, routes.size(), route)) return error;
        routes.push_back(std::move(route));
    }
    out = std::move(routes);
    return std::nullopt;
}

// A price in US dollars per million tokens: a finite number, not below zero.
Status convert_price(const Node& value, double& out) {
    if (auto error = convert(value, out)) return error;
    // The float converter has already refused infinities and NaN, so the sign is all that is left
    // to check. `out` has been written by then, and a caller must drop it on error, as the price
    // table does with the whole entry.
    if (out < 0) return fmt::format("invalid value: {} is below zero", value.describe());
    return std::nullopt;
}

// For the optional prices. Leaving the key out keeps the price unset, but a key with nothing after
// it is an error, since null is not a number. Optional text differs here: it takes null as unset.
Status convert_price(const Node& value, std::optional<double>& out) {
    double price = 0;
    if (auto error = convert_price(value, price)) return error;
    out = price;
    return std::nullopt;
}

// One model's prices: `input` and `output` required, `cached-input`, `cache-write` and `taken` optional.
// An error goes after the model's name ("gpt-4o.input: ...", "gpt-4o: missing field ...") and holds its
// position.
Status convert(const Node& value, ModelPrice& out) {
    if (!value.is_mapping()) return ": " + mismatch(value, "a mapping of prices") + yaml::at(value.mark());
    bool input = false;
    bool output = false;
    for (const auto& [key, item] : value.entries()) {
        // Keys that are not scalars are skipped, and so are names that no branch below knows. This
        // is more lenient than the model routes, where an unknown key is an error.
        if (!key.is_scalar()) continue;
        const auto name = key.text();
        Status error;
        if (name == "input") error = convert_price(item, out.input), input = true;
        else if (name == "output") error = convert_price(item, out.output), output = true;
        else if (name == "cached-input") error = convert_price(item, out.cached_input);
        else if (name == "cache-write") error = convert_price(item, out.cache_write);
        else if (name == "taken") error = convert(item, out.taken);
        if (error) return fmt::format(".{}: {}{}", name, *error, yaml::at(item.mark() ? item.mark() : key.mark()));
    }
    // Checked after the loop, so the keys may come in any order. The position is that of the
    // model's mapping, as a missing key has none.
    if (!input) return fmt::format(": missing field `input`{}", yaml::at(value.mark()));
    if (!output) return fmt::format(": missing field `output`{}", yaml::at(value.mark()));
    return std::nullopt;
}

// Model name to its prices. An error holds its position.
Status convert(const Node& value, PriceTable& out) {
    if (value.is_null()) return out.clear(), std::nullopt;
    if (!value.is_mapping()) return mismatch(value, "a mapping from model name to prices") + yaml::at(value.mark());
    PriceTable table;
    for (const auto& [key, item] : value.entries()) {
        if (!key.is_scalar()) continue;
        ModelPrice price;
        // The model's name goes directly before the error, which brings its own "." or ": ".
        if (auto error = convert(item, price)) return fmt::format("{}{}", key.text(), *error);
        // Should a model name come up twice, the later prices replace the earlier ones.
        table.insert_or_assign(std::string(key.text()), std::move(price));
    }
    out = std::move(table);
    return std::nullopt;
}

// Gives the class that a pointer to a data member belongs to: for &ServerConfig::bind it is
// ServerConfig. The general template has no body, so anything other than a member pointer fails to
// compile.
template <typename M>
struct MemberOf;
template <typename S, typename T>
struct MemberOf<T S::*> {
    using type = S;
};

// One row of a section's table: the key as written in YAML and the function that converts its
// value into the right member of S. A plain function pointer suffices because the member is a
// template argument of that function.
template <typename S>
struct Field {
    std::string_view key;
    Status (*read)(const Node&, S&);
};

// Makes one reader per member. The member's declared type picks the `convert` overload, so
// changing that type changes what the YAML may hold. A converter for a new type must stand above
// this template: lookup by argument type does not look into an unnamed namespace.
template <auto Member>
Status read_into(const Node& value, typename MemberOf<decltype(Member)>::type& record) {
    return convert(value, record.*Member);
}

// YAML keys are written with dashes, members with underscores. A member without a row here cannot
// be set from YAML: its key is skipped as unknown, without an error. The same goes for the tables
// below.
constexpr Field<ServerConfig> kServerFields[] = {
    {"bind", read_into<&ServerConfig::bind>},
    {"upstream-url", read_into<&ServerConfig::upstream_url>},
    {"upstream-timeout-secs", read_into<&ServerConfig::upstream_timeout_secs>},
    {"sanitize-tools", read_into<&ServerConfig::sanitize_tools>},
    {"shutdown-grace-secs", read_into<&ServerConfig::shutdown_grace_secs>},
    {"client-header-timeout-secs", read_into<&ServerConfig::client_header_timeout_secs>},
    {"client-body-timeout-secs", read_into<&ServerConfig::client_body_timeout_secs>},
    {"client-idle-timeout-secs", read_into<&ServerConfig::client_idle_timeout_secs>},
    {"forward-unknown-members", read_into<&ServerConfig::forward_unknown_members>},
    {"relay-paths", read_into<&ServerConfig::relay_paths>},
    {"allowed-hosts", read_into<&ServerConfig::allowed_hosts>},
    {"allowed-origins", read_into<&ServerConfig::allowed_origins>},
};

constexpr Field<LlmConfig> kLlmFields[] = {
    {"endpoint", read_into<&LlmConfig::endpoint>},
    {"model", read_into<&LlmConfig::model>},
    {"max-context", read_into<&LlmConfig::max_context>},
    {"temperature", read_into<&LlmConfig::temperature>},
    {"top-p", read_into<&LlmConfig::top_p>},
    {"top-k", read_into<&LlmConfig::top_k>},
    {"repeat-penalty", read_into<&LlmConfig::repeat_penalty>},
    {"timeout-secs", read_into<&LlmConfig::timeout_secs>},
};

// read_mapping compares the key "model-routes" by name to lay out its errors, so the two must be
// renamed together.
constexpr Field<RoutingConfig> kRoutingFields[] = {
    {"local-only-intents", read_into<&RoutingConfig::local_only_intents>},
    {"remote-only-intents", read_into<&RoutingConfig::remote_only_intents>},
    {"confidence-threshold", read_into<&RoutingConfig::confidence_threshold>},
    {"uncertain-fallback-to-remote", read_into<&RoutingConfig::uncertain_fallback_to_remote>},
    {"local-answer", read_into<&RoutingConfig::local_answer>},
    {"classify-streams", read_into<&RoutingConfig::classify_streams>},
    {"classify-relayed", read_into<&RoutingConfig::classify_relayed>},
    {"model-routes", read_into<&RoutingConfig::model_routes>},
};

constexpr Field<TextCompressionConfig> kTextCompressionFields[] = {
    {"max-files-in-listing", read_into<&TextCompressionConfig::max_files_in_listing>},
    {"max-lines-per-file", read_into<&TextCompressionConfig::max_lines_per_file>},
    {"max-diff-hunks", read_into<&TextCompressionConfig::max_diff_hunks>},
    {"include-file-sizes", read_into<&TextCompressionConfig::include_file_sizes>},
    {"include-timestamps", read_into<&TextCompressionConfig::include_timestamps>},
};

// Only types are checked on reading. Limits such as a JPEG quality of 1 to 100 or a dimension
// above 0 belong to Config::validate.
constexpr Field<ImagePipelineConfig> kImagePipelineFields[] = {
    {"enabled", read_into<&ImagePipelineConfig::enabled>},
    {"max-dimension", read_into<&ImagePipelineConfig::max_dimension>},
    {"jpeg-quality", read_into<&ImagePipelineConfig::jpeg_quality>},
    {"strip-metadata", read_into<&ImagePipelineConfig::strip_metadata>},
    {"ocr-engine", read_into<&ImagePipelineConfig::ocr_engine>},
    {"ocr-fallback-threshold", read_into<&ImagePipelineConfig::ocr_fallback_threshold>},
    {"vision-caption-max-tokens", read_into<&ImagePipelineConfig::vision_caption_max_tokens>},
    {"drop-decorative", read_into<&ImagePipelineConfig::drop_decorative>},
    {"allowed-extensions", read_into<&ImagePipelineConfig::allowed_extensions>},
    {"ignored-directories", read_into<&ImagePipelineConfig::ignored_directories>},
};

constexpr Field<ToolExecutionConfig> kToolExecutionFields[] = {
    {"enabled", read_into<&ToolExecutionConfig::enabled>},
    {"allowed-commands", read_into<&ToolExecutionConfig::allowed_commands>},
    {"command-timeout-sec", read_into<&ToolExecutionConfig::command_timeout_sec>},
    {"max-output-bytes", read_into<&ToolExecutionConfig::max_output_bytes>},
    {"require-confirmation-for", read_into<&ToolExecutionConfig::require_confirmation_for>},
};

constexpr Field<CacheConfig> kCacheFields[] = {
    {"enabled", read_into<&CacheConfig::enabled>},
    {"ttl-minutes", read_into<&CacheConfig::ttl_minutes>},
    {"similarity-threshold", read_into<&CacheConfig::similarity_threshold>},
    {"image-hash-cache", read_into<&CacheConfig::image_hash_cache>},
    {"cache-dir", read_into<&CacheConfig::cache_dir>},
};

constexpr Field<LoggingConfig> kLoggingFields[] = {
    {"level", read_into<&LoggingConfig::level>},
    {"format", read_into<&LoggingConfig::format>},
    {"file", read_into<&LoggingConfig::file>},
    {"include-request-id", read_into<&LoggingConfig::include_request_id>},
};

// The key "prices" is also named in read_mapping, which relies on its errors already holding a
// position.
constexpr Field<LedgerConfig> kLedgerFields[] = {
    {"enabled", read_into<&LedgerConfig::enabled>},
    {"path", read_into<&LedgerConfig::path>},
    {"retain-days", read_into<&LedgerConfig::retain_days>},
    {"prices", read_into<&LedgerConfig::prices>},
    {"prices-file", read_into<&LedgerConfig::prices_file>},
};

// The values a present section starts from: its member defaults, except the lists whose default applies
// only when the whole section is absent.
template <typename S>
S key_defaults() {
    return S{};
}
template <>
RoutingConfig key_defaults<RoutingConfig>() {
    // A document without a `routing` section keeps the default intent lists. Once the section is
    // present, even with nothing in it, a list that it does not name is empty.
    RoutingConfig routing;
    routing.local_only_intents.clear();
    routing.remote_only_intents.clear();
    return routing;
}
template <>
ToolExecutionConfig key_defaults<ToolExecutionConfig>() {
    // The same rule for the commands that need confirmation: a `tool-execution` section that does
    // not list them has none.
    ToolExecutionConfig tools;
    tools.require_confirmation_for.clear();
    return tools;
}

// Walks the entries of one section and hands each known key to its reader. It stops at the first
// error and puts the section and key before it, as in "server.bind: ...", and the position after
// it unless the reader has added one. The template argument S ties the table to the record it
// fills.
template <typename S>
Status read_mapping(std::string_view path, const Node& key, const Node& mapping, std::span<const Field<S>> fields,
                    S& out) {
    // A section with nothing after its key is a valid, empty mapping: `out` keeps the values it
    // came with.
    if (mapping.is_null()) return std::nullopt;
    if (!mapping.is_mapping())
        return fmt::format("{}: {}{}", path, mismatch(mapping, "a mapping"), yaml::at(where(mapping, key)));
    for (const auto& [entry_key, value] : mapping.entries()) {
        if (!entry_key.is_scalar()) continue;
        // A named copy: clang 14 cannot capture a structured binding in a lambda.
        const auto name = entry_key.text();
        auto field = std::find_if(fields.begin(), fields.end(), [&](const Field<S>& f) { return f.key == name; });
        if (field == fields.end()) continue;
        // Three layouts follow. A price error reads "ledger.prices: gpt-4o.input: ...", a route
        // error "routing.model-routes[2].route: ...", and both already end in their position,
        // which must not be added twice. Other errors get the position of the value or, failing
        // that, of its key.
        if (auto error = field->read(value, out)) {
            // A price table's errors point into it themselves, and the model routes' name their entry too.
            const bool placed = std::is_same_v<S, LedgerConfig> && field->key == "prices";
            if (placed) return fmt::format("{}.{}: {}", path, field->key, *error);
            const bool entry_named = std::is_same_v<S, RoutingConfig> && field->key == "model-routes";
            if (entry_named) return fmt::format("{}.{}{}", path, field->key, *error);
            return fmt::format("{}.{}: {}{}", path, field->key, *error, yaml::at(where(value, entry_key)));
        }
    }
    return std::nullopt;
}

// One row of the table of sections. The section's own type is hidden inside the function, so that
// sections of different types can share one array.
struct Section {
    std::string_view key;
    Status (*read)(std::string_view key, const Node& key_node, const Node& value, Config& config);
};

// Reads one section into the member of Config it is made for. The field table is a template
// argument by reference, which needs an object with static storage, such as the constexpr arrays
// above.
template <auto Member, const auto& Fields>
Status read_section(std::string_view key, const Node& key_node, const Node& value, Config& config) {
    using S = std::remove_cvref_t<decltype(config.*Member)>;
    // Work happens on a separate section that replaces the one in `config` as a whole on success.
    // A failed read leaves `config` as it was, and a section that came up twice would not be
    // merged with the first.
    S section = key_defaults<S>();
    if (auto error = read_mapping(key, key_node, value, std::span<const Field<S>>(Fields), section)) return error;
    config.*Member = std::move(section);
    return std::nullopt;
}

// Pairing a section with the wrong field table does not compile, because the span in read_section
// wants rows for exactly that section's type.
constexpr Section kSections[] = {
    {"server", read_section<&Config::server, kServerFields>},
    {"llm", read_section<&Config::llm, kLlmFields>},
    {"routing", read_section<&Config::routing, kRoutingFields>},
    {"text-compression", read_section<&Config::text_compression, kTextCompressionFields>},
    {"image-pipeline", read_section<&Config::image_pipeline, kImagePipelineFields>},
    {"tool-execution", read_section<&Config::tool_execution, kToolExecutionFields>},
    {"cache", read_section<&Config::cache, kCacheFields>},
    {"logging", read_section<&Config::logging, kLoggingFields>},
    {"ledger", read_section<&Config::ledger, kLedgerFields>},
};

}  // namespace

// Reads a price table from a document of its own, with the same format and checks as the ledger's
// `prices`, here under a top-level `prices` key. Other top-level keys are skipped. An empty
// document or one without `prices` gives an empty table, not an error.
Result<PriceTable, ConfigError> price_table_from_yaml(std::string_view text) {
    auto doc = yaml::Document::parse(text);
    if (!doc) return fail(ConfigError::parse(std::move(doc.error())));
    PriceTable table;
    const Node root = doc->root();
    if (!doc->has_root() || root.is_null()) return table;
    if (!root.is_mapping())
        return fail(ConfigError::parse(mismatch(root, "a mapping at the top level") + yaml::at(root.mark())));
    for (const auto& [key, value] : root.entries()) {
        if (!key.is_scalar() || key.text() != "prices") continue;
        // The error already holds its position, so just the key goes before it.
        if (auto error = convert(value, table)) return fail(ConfigError::parse("prices: " + *error));
    }
    return table;
}

// Parses the text, then lets each known top-level section replace its defaults in `config`. The
// first error ends the read, and no partly filled Config is returned. Ranges and relations between
// values are not checked here: that takes a call to Config::validate on the result.
Result<Config, ConfigError> Config::from_yaml(std::string_view text) {
    auto doc = yaml::Document::parse(text);
    if (!doc) return fail(ConfigError::parse(std::move(doc.error())));
    Config config;
    const Node root = doc->root();
    // An empty document is valid and gives the defaults of Config itself, including the lists that
    // a present section would start without.
    if (!doc->has_root() || root.is_null()) return config;
    if (!root.is_mapping())
        return fail(ConfigError::parse(mismatch(root, "a mapping at the top level") + yaml::at(root.mark())));
    for (const auto& [key, value] : root.entries()) {
        if (!key.is_scalar()) continue;
        const auto name = key.text();
        auto section = std::find_if(std::begin(kSections), std::end(kSections),
                                    [&](const Section& s) { return s.key == name; });
        // Unknown sections are skipped without an error, as unknown keys inside a section are.
        if (section == std::end(kSections)) continue;
        if (auto error = section->read(section->key, key, value, config))
            return fail(ConfigError::parse(std::move(*error)));
    }
    return config;
}

}  // namespace vestibar
