#include "stats/usage.hpp"

#include <cstring>
#include <limits>
#include <optional>

#include <boost/json/basic_parser_impl.hpp>

#include "json/event_reader.hpp"
#include "json/syntax.hpp"

namespace vestibar {
namespace {

// The names a count is read under; the details' counts each have their own.
enum Field : std::uint8_t {
    prompt_tokens,
    completion_tokens,
    prompt_cached,         // prompt_tokens_details.cached_tokens
    completion_reasoning,  // completion_tokens_details.reasoning_tokens
    input_tokens,
    output_tokens,
    input_cached,      // input_tokens_details.cached_tokens
    output_reasoning,  // output_tokens_details.reasoning_tokens
    cache_read_input_tokens,
    cache_creation_input_tokens,
    kFieldCount
};

constexpr std::uint16_t bit(Field f) { return static_cast<std::uint16_t>(1u << f); }

// The counts one JSON text holds.
struct Counts {
    std::array<std::uint64_t, kFieldCount> value{};
    std::uint16_t seen = 0;

    void set(Field f, std::optional<std::uint64_t> n) {
        if (n) {
            value[f] = *n;
            seen |= bit(f);
        } else {
            seen &= static_cast<std::uint16_t>(~bit(f));
        }
    }
};

// Reads the usage counts where `UsageShapes` says while the parser validates the whole text; nothing is
// built. A repeated member replaces the earlier one, as it would in a parsed object.
class UsageHandler {
public:
    explicit UsageHandler(UsageShapes shapes) : any_(shapes == UsageShapes::any) {}

    const Counts& counts() const { return counts_; }

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }

    bool on_object_begin(boost::json::error_code&) {
        const Pending opened = pending_;
        on_value(std::nullopt);
        ++depth_;
        switch (opened.kind) {
            case Kind::usage: usage_depth_ = depth_; break;
            case Kind::wrapper: wrapper_depth_ = depth_; break;
            case Kind::details:
                details_depth_ = depth_;
                details_field_ = opened.field;
                break;
            case Kind::other:
            case Kind::count: break;
        }
        return true;
    }
    bool on_object_end(std::size_t, boost::json::error_code&) { return close(); }
    bool on_array_begin(boost::json::error_code&) {
        on_value(std::nullopt);
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, boost::json::error_code&) { return close(); }

    bool on_key_part(boost::json::string_view part, std::size_t total, boost::json::error_code&) {
        collect_key(part, total);
        return true;
    }
    bool on_key(boost::json::string_view part, std::size_t total, boost::json::error_code&) {
        pending_ = {};
        if (!may_be_ours()) return true;
        if (total == part.size()) {  // read whole: no copy needed
            pending_ = classify_key(std::string_view(part.data(), part.size()));
        } else if (total <= kLongestKey) {
            collect_key(part, total);
            pending_ = classify_key(std::string_view(key_, total));
        }
        return true;
    }
    // Nothing inside a value of no kind of ours can be ours (a key counts only at the places
    // `may_be_ours` names, each inside a value of ours): the reader passes over it without events.
    bool value_wanted() const { return pending_.kind != Kind::other; }

    bool on_string_part(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
    bool on_string(boost::json::string_view, std::size_t, boost::json::error_code&) { return on_value(std::nullopt); }
    bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_int64(std::int64_t n, boost::json::string_view, boost::json::error_code&) {
        return on_value(n >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(n)) : std::nullopt);
    }
    bool on_uint64(std::uint64_t n, boost::json::string_view, boost::json::error_code&) { return on_value(n); }
    // Fractions, exponents and integers beyond 64 bits all arrive here; none of them is a count.
    bool on_double(double, boost::json::string_view, boost::json::error_code&) { return on_value(std::nullopt); }
    bool on_bool(bool, boost::json::error_code&) { return on_value(std::nullopt); }
    bool on_null(boost::json::error_code&) { return on_value(std::nullopt); }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

private:
    // What the value after the current key is: the usage object, an object that holds one ("response",
    // "message"), a count, a details object of counts, or nothing of ours.
    enum class Kind : std::uint8_t { other, usage, wrapper, count, details };
    struct Pending {
        Kind kind = Kind::other;
        Field field = kFieldCount;  // a count's field, or the one count a details object holds
    };
    static constexpr std::size_t kLongestKey = 27;  // "cache_creation_input_tokens"

    // Every value, scalar or container, passes here once, before a container's depth is entered.
    bool on_value(std::optional<std::uint64_t> count) {
        switch (pending_.kind) {
            case Kind::usage: counts_.seen = 0; break;  // a new "usage" member replaces what an earlier one held
            case Kind::count: counts_.set(pending_.field, count); break;
            case Kind::details: counts_.set(pending_.field, std::nullopt); break;  // so does a new details member
            case Kind::other:
            case Kind::wrapper: break;
        }
        pending_ = {};
        return true;
    }

    bool close() {
        if (depth_ == usage_depth_) usage_depth_ = 0;
        if (depth_ == wrapper_depth_) wrapper_depth_ = 0;
        if (depth_ == details_depth_) details_depth_ = 0;
        --depth_;
        return true;
    }

    // Keys arrive unescaped, possibly in parts; `total` is the length so far.
    void collect_key(boost::json::string_view part, std::size_t total) {
        if (total > kLongestKey) return;
        std::memcpy(key_ + (total - part.size()), part.data(), part.size());
    }

    static Pending count(Field f) { return {Kind::count, f}; }
    static Pending details(Field f) { return {Kind::details, f}; }

    Pending usage_member(std::string_view key) const {
        if (key == "prompt_tokens") return count(prompt_tokens);
        if (key == "completion_tokens") return count(completion_tokens);
        if (key == "prompt_tokens_details") return details(prompt_cached);
        if (key == "completion_tokens_details") return details(completion_reasoning);
        if (!any_) return {};
        if (key == "input_tokens") return count(input_tokens);
        if (key == "output_tokens") return count(output_tokens);
        if (key == "cache_read_input_tokens") return count(cache_read_input_tokens);
        if (key == "cache_creation_input_tokens") return count(cache_creation_input_tokens);
        if (key == "input_tokens_details") return details(input_cached);
        if (key == "output_tokens_details") return details(output_reasoning);
        return {};
    }

    // A details object holds one count of ours: the cached prompt tokens or the reasoning tokens.
    Pending details_member(std::string_view key) const {
        const bool cached = details_field_ == prompt_cached || details_field_ == input_cached;
        return key == (cached ? "cached_tokens" : "reasoning_tokens") ? count(details_field_) : Pending{};
    }

    // A key means something only where the usage object can be: at the top, in the top-level "response"
    // or "message", directly inside the usage object, or directly inside one of its details objects.
    bool may_be_ours() const {
        return depth_ == 1 || depth_ == usage_depth_ || depth_ == details_depth_ ||
               (depth_ == 2 && wrapper_depth_ == 2);
    }

    // Out of line: most keys are elsewhere, and the reader's loop stays small enough to be inlined whole.
    [[gnu::noinline]] Pending classify_key(std::string_view key) const {
        if (key.size() > kLongestKey) return {};
        if (depth_ == details_depth_) return details_member(key);
        if (depth_ == usage_depth_) return usage_member(key);
        if (depth_ == 1) {
            if (key == "usage") return {Kind::usage};
            if (any_ && (key == "response" || key == "message")) return {Kind::wrapper};
            return {};
        }
        if (depth_ == 2 && wrapper_depth_ == 2 && key == "usage") return {Kind::usage};
        return {};
    }

    bool any_;                        // the Responses and Messages APIs' forms too
    std::size_t depth_ = 0;           // containers open around the current position
    std::size_t usage_depth_ = 0;     // the depth of the usage object's members; 0 outside it
    std::size_t wrapper_depth_ = 0;   // 2 inside the top-level "response" or "message", else 0
    std::size_t details_depth_ = 0;   // the depth of a details object's members; 0 outside one
    Field details_field_ = kFieldCount;
    Pending pending_;
    char key_[kLongestKey] = {};
    Counts counts_;
};

// A key can only be "usage" (or a count) if the text spells it literally or uses a \u escape somewhere
// (JSON has no other way to write a letter), so stream events without them, such as the chunks that
// carry "usage":null, are passed over without parsing. Every count's name ends in "_tokens".
// The names are looked for without their opening quote: a search is led by its first byte, and quotes
// are everywhere in JSON.
bool may_hold_usage(std::string_view text) {
    constexpr auto npos = std::string_view::npos;
    if (text.find("\\u") != npos) return true;
    return text.find("_tokens\"") != npos && text.find("usage\"") != npos;
}

// The handler as Boost's parser wants it, for texts read in pieces: it reads every value, the ones of no
// kind of ours included, to the same counts.
struct PieceHandler : UsageHandler {
    using UsageHandler::UsageHandler;
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
};

// The same nesting limit as the reader of whole texts, so a text counts the same whichever reads it.
boost::json::parse_options piece_options() {
    boost::json::parse_options options;
    options.max_depth = json::kMaxNesting;
    return options;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Each count read replaces the one read before; a count the text lacks keeps its earlier value.
template <std::size_t N>
void take_counts(const Counts& read, std::array<std::uint64_t, N>& values, std::uint16_t& seen) {
    static_assert(N == kFieldCount);
    for (unsigned bits = read.seen; bits != 0; bits &= bits - 1) {
        const auto f = static_cast<std::size_t>(__builtin_ctz(bits));
        values[f] = read.value[f];
    }
    seen |= read.seen;
}

}  // namespace

struct UsageReading::Pieces {
    explicit Pieces(UsageShapes shapes) : parser(piece_options(), shapes) {}
    boost::json::basic_parser<PieceHandler> parser;
    Text state = Text::unfinished;
};

UsageReading::UsageReading(UsageShapes shapes) : shapes_(shapes) {}
UsageReading::~UsageReading() = default;
UsageReading::UsageReading(UsageReading&&) noexcept = default;
UsageReading& UsageReading::operator=(UsageReading&&) noexcept = default;

bool UsageReading::scan(std::string_view text) {
    UsageHandler handler(shapes_);
    boost::json::error_code ec;
    const std::size_t used = json::read_events(text, handler, ec);
    if (ec || used != text.size()) return false;
    take_counts(handler.counts(), values_, seen_);
    return true;
}

bool UsageReading::read_reply(std::string_view body) { return scan(body); }

bool UsageReading::read_event(std::string_view payload) { return may_hold_usage(payload) && scan(payload); }

// One parser serves every text of the stream: a text begun anew reuses its memory.
void UsageReading::begin_text() {
    if (!pieces_) {
        pieces_ = std::make_unique<Pieces>(shapes_);
        return;
    }
    pieces_->parser.reset();
    pieces_->parser.handler() = PieceHandler(shapes_);
    pieces_->state = Text::unfinished;
}

// Boost's parser, told that more may follow, stops short of the bytes after a whole value (without an
// error); past an error it reads nothing more.
UsageReading::Text UsageReading::read_piece(std::string_view piece) {
    if (pieces_->state == Text::broken || piece.empty()) return pieces_->state;
    boost::json::error_code ec;
    const std::size_t used = pieces_->parser.write_some(true, piece.data(), piece.size(), ec);
    if (ec || used != piece.size()) pieces_->state = Text::broken;
    else pieces_->state = pieces_->parser.done() ? Text::whole : Text::unfinished;
    return pieces_->state;
}

void UsageReading::take_text() {
    if (pieces_->state == Text::whole) take_counts(pieces_->parser.handler().counts(), values_, seen_);
    pieces_->state = Text::broken;
}

// The Messages API leaves the cache's tokens out of "input_tokens"; the other APIs count them in it.
TokenUsage UsageReading::tokens() const {
    const auto has = [&](Field f) { return (seen_ & bit(f)) != 0; };
    const auto get = [&](Field f) { return has(f) ? values_[f] : 0; };
    const auto first = [&](std::initializer_list<Field> fields) -> std::uint64_t {
        for (const Field f : fields)
            if (has(f)) return values_[f];
        return 0;
    };
    TokenUsage t;
    t.input = has(prompt_tokens) ? values_[prompt_tokens]
                                 : saturating_add(get(input_tokens), saturating_add(get(cache_read_input_tokens),
                                                                                    get(cache_creation_input_tokens)));
    t.cached_input = first({prompt_cached, input_cached, cache_read_input_tokens});
    t.cache_write = get(cache_creation_input_tokens);
    t.output = has(completion_tokens) ? values_[completion_tokens] : get(output_tokens);
    t.reasoning = first({completion_reasoning, output_reasoning});
    return t;
}

ReplyUsage usage_from_reply(std::string_view body, UsageShapes shapes) {
    UsageReading reading(shapes);
    const bool is_json = reading.read_reply(body);
    return ReplyUsage{reading.tokens(), is_json};
}

}  // namespace vestibar
