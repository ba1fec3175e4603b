#include "config/yaml_document.hpp"

#include <libfyaml.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "config/config_error.hpp"

namespace vestibar::yaml {
namespace {

constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kCoreTags[] = {"tag:yaml.org,2002:int", "tag:yaml.org,2002:float",
                                          "tag:yaml.org,2002:bool", kNullTag};
constexpr std::size_t kDescribedTextMax = 40;

std::string_view token_text(fy_token* token) {
    std::size_t len = 0;
    const char* text = token ? fy_token_get_text(token, &len) : nullptr;
    return text ? std::string_view(text, len) : std::string_view();
}

std::optional<Mark> token_mark(fy_token* token) {
    const fy_mark* mark = token ? fy_token_start_mark(token) : nullptr;
    if (!mark) return std::nullopt;
    return Mark{mark->line + 1, mark->column + 1};
}

std::string_view node_tag(fy_node* node) {
    std::size_t len = 0;
    const char* tag = fy_node_get_tag(node, &len);
    return tag ? std::string_view(tag, len) : std::string_view();
}

// Owns the diagnostic object for one parse: errors are collected, everything else goes to a string,
// nothing reaches stderr.
class Diagnostics {
public:
    Diagnostics() {
        fy_diag_cfg cfg;
        fy_diag_cfg_default(&cfg);
        cfg.fp = nullptr;
        cfg.output_fn = [](fy_diag*, void* user, const char* buf, std::size_t len) {
            static_cast<std::string*>(user)->append(buf, len);
        };
        cfg.user = &output_;
        cfg.colorize = false;
        diag_ = fy_diag_create(&cfg);
        if (diag_) fy_diag_set_collect_errors(diag_, true);
    }
    // The document keeps a reference to the diag; after this no more output reaches output_.
    ~Diagnostics() {
        if (diag_) fy_diag_destroy(diag_);
    }
    Diagnostics(const Diagnostics&) = delete;
    Diagnostics& operator=(const Diagnostics&) = delete;

    fy_diag* get() const { return diag_; }

    // The first error the reader reported, with its position.
    std::string first_error() const {
        if (const fy_diag_error* err = first())
            return err->msg + at(err->line > 0 ? std::optional(Mark{err->line, err->column}) : std::nullopt);
        auto text = output_;
        if (auto pos = text.find("]: "); text.starts_with("[") && pos != std::string::npos) text.erase(0, pos + 3);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text.empty() ? "invalid YAML" : text;
    }

    std::optional<Mark> first_mark() const {
        const fy_diag_error* err = first();
        if (!err || err->line <= 0) return std::nullopt;
        return Mark{err->line, err->column};
    }

private:
    const fy_diag_error* first() const {
        void* iter = nullptr;
        while (diag_) {
            const fy_diag_error* err = fy_diag_errors_iterate(diag_, &iter);
            if (!err) break;
            if (err->type >= FYET_ERROR && err->msg) return err;
        }
        return nullptr;
    }

    fy_diag* diag_ = nullptr;
    std::string output_;
};

fy_parse_cfg parse_cfg(fy_diag* diag, unsigned extra_flags) {
    fy_parse_cfg cfg{};
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | extra_flags);
    cfg.diag = diag;
    return cfg;
}

struct Extent {
    std::size_t nodes = 0;
    std::size_t depth = 0;
};

// Measures, from the event stream alone, how large the document becomes once every alias is replaced by a
// copy of its anchor's node. libfyaml's resolution copies eagerly, so a few nested aliases ("billion
// laughs") would otherwise exhaust memory; a large document without aliases is caught the same way before
// any node is built. Also counts the documents in the stream.
class ExpansionGuard {
public:
    // Returns an error text or nothing.
    std::optional<std::string> event(const fy_event& ev) {
        switch (ev.type) {
            case FYET_DOCUMENT_START:
                if (++documents_ > 1)
                    return "expected a single document, found more than one" +
                           at(token_mark(ev.document_start.document_start));
                anchors_.clear();
                return std::nullopt;
            case FYET_SCALAR:
                return add_leaf(ev.scalar.anchor, {1, 1}, ev.scalar.value);
            case FYET_ALIAS: {
                auto it = anchors_.find(std::string(token_text(ev.alias.anchor)));
                return add_leaf(nullptr, it == anchors_.end() ? Extent{1, 1} : it->second, ev.alias.anchor);
            }
            case FYET_MAPPING_START:
                return open(ev.mapping_start.anchor, ev.mapping_start.mapping_start);
            case FYET_SEQUENCE_START:
                return open(ev.sequence_start.anchor, ev.sequence_start.sequence_start);
            case FYET_MAPPING_END:
            case FYET_SEQUENCE_END:
                close();
                return std::nullopt;
            default:
                return std::nullopt;
        }
    }

    std::size_t documents() const { return documents_; }

private:
    // The anchor's name is copied: the event's tokens go when the event is freed.
    struct Open {
        std::optional<std::string> anchor;
        std::size_t nodes_before;
        std::size_t child_depth;
    };

    std::optional<std::string> add_leaf(fy_token* anchor, Extent extent, fy_token* where) {
        nodes_ += extent.nodes;
        if (!stack_.empty()) stack_.back().child_depth = std::max(stack_.back().child_depth, extent.depth);
        if (anchor) anchors_[std::string(token_text(anchor))] = extent;
        return check(stack_.size() + extent.depth, where);
    }

    std::optional<std::string> open(fy_token* anchor, fy_token* where) {
        std::optional<std::string> name;
        if (anchor) name.emplace(token_text(anchor));
        stack_.push_back({std::move(name), nodes_, 0});
        nodes_ += 1;
        return check(stack_.size(), where);
    }

    void close() {
        if (stack_.empty()) return;
        Open done = std::move(stack_.back());
        stack_.pop_back();
        Extent extent{nodes_ - done.nodes_before, done.child_depth + 1};
        if (!stack_.empty()) stack_.back().child_depth = std::max(stack_.back().child_depth, extent.depth);
        if (done.anchor) anchors_[*done.anchor] = extent;
    }

    std::optional<std::string> check(std::size_t depth, fy_token* where) const {
        if (nodes_ > Document::kMaxNodes)
            return fmt::format("document too large: more than {} nodes, an alias counting as a copy of its anchor{}",
                               Document::kMaxNodes, at(token_mark(where)));
        if (depth > Document::kMaxDepth)
            return fmt::format("document too deep: more than {} levels, an alias counting as a copy of its anchor{}",
                               Document::kMaxDepth, at(token_mark(where)));
        return std::nullopt;
    }

    std::size_t documents_ = 0;
    std::size_t nodes_ = 0;
    std::vector<Open> stack_;
    std::map<std::string, Extent> anchors_;
};

// Line and column (in characters) of a byte offset of valid UTF-8 text.
Mark mark_of(std::string_view text, std::size_t offset) {
    Mark mark{1, 1};
    for (std::size_t i = 0; i < offset; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n') {
            ++mark.line;
            mark.column = 1;
        } else if ((byte & 0xC0) != 0x80) {
            ++mark.column;
        }
    }
    return mark;
}

// YAML allows only printable characters in a stream, tab and line breaks aside. libfyaml crashes on some
// of the others (a NUL after a tab in an explicit key), so they are refused before it reads anything.
// `text` is valid UTF-8.
std::optional<std::string> unprintable_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        const bool printable = code == '\t' || code == '\n' || code == '\r' || (code >= 0x20 && code <= 0x7E) ||
                               code == 0x85 || (code >= 0xA0 && code <= 0xFFFD) || code >= 0x10000;
        if (!printable)
            return fmt::format("the text holds U+{:04X}, a character YAML does not allow{}",
                               static_cast<std::uint32_t>(code), at(mark_of(text, i)));
        i += length;
    }
    return std::nullopt;
}

// libfyaml 0.7 corrupts its indentation stack, and crashes when the parser is freed, on a tab between a
// mapping's ":" and one of "-?:|>" inside an explicit key ("? a:\t-"). A document with explicit keys and
// such a tab is refused before it reads anything; neither has a use in a configuration file.
std::optional<std::string> tab_before_indicator(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    bool explicit_key = false;
    for (std::size_t i = 0; i < text.size() && !explicit_key; ++i)
        explicit_key = text[i] == '?' && (i + 1 == text.size() || blank(text[i + 1]) || text[i + 1] == '\n' ||
                                          text[i + 1] == '\r');
    if (!explicit_key) return std::nullopt;
    for (std::size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
        std::size_t next = colon + 1;
        bool tab = false;
        for (; next < text.size() && blank(text[next]); ++next) tab = tab || text[next] == '\t';
        if (tab && next < text.size() && std::string_view("-?:|>").find(text[next]) != std::string_view::npos)
            return fmt::format("a tab before `{}` in a document with explicit keys is not supported{}", text[next],
                               at(mark_of(text, next)));
    }
    return std::nullopt;
}

// A first pass over the events, so that nothing is built from a stream that would be too large.
Result<std::size_t, std::string> measure(std::string_view text) {
    Diagnostics diag;
    auto cfg = parse_cfg(diag.get(), 0);
    std::unique_ptr<fy_parser, decltype(&fy_parser_destroy)> parser(fy_parser_create(&cfg), &fy_parser_destroy);
    if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0)
        return fail(std::string("cannot start the YAML reader"));
    ExpansionGuard guard;
    while (fy_event* ev = fy_parser_parse(parser.get())) {
        auto error = guard.event(*ev);
        fy_parser_event_free(parser.get(), ev);
        if (error) return fail(std::move(*error));
    }
    if (fy_parser_get_stream_error(parser.get())) return fail(diag.first_error());
    return guard.documents();
}

// The content of a single-quoted scalar from its text between the quotes: '' stands for one quote, and
// line breaks fold as in every flow scalar (a single break reads as a space, n breaks as n-1 newlines,
// blanks around them dropped). `nel_breaks`: YAML 1.1 counts U+0085 as a line break too.
std::string single_quoted_text(std::string_view raw, bool nel_breaks) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // Length of the line break at `i`, 0 when there is none.
    const auto break_at = [&](std::size_t i) -> std::size_t {
        if (raw[i] == '\n') return 1;
        if (raw[i] == '\r') return i + 1 < raw.size() && raw[i + 1] == '\n' ? 2 : 1;
        return nel_breaks && raw.substr(i, 2) == "\xC2\x85" ? 2 : 0;
    };
    std::string out;
    out.reserve(raw.size());
    std::size_t kept = 0;  // out's size without the blanks that end the current line
    for (std::size_t i = 0; i < raw.size();) {
        if (break_at(i) == 0) {
            const char c = raw[i];
            out += c;
            i += c == '\'' ? 2 : 1;
            if (!blank(c)) kept = out.size();
            continue;
        }
        out.resize(kept);
        std::size_t breaks = 0;
        while (i < raw.size() && break_at(i) != 0) {
            i += break_at(i);
            ++breaks;
            while (i < raw.size() && blank(raw[i])) ++i;
        }
        if (breaks == 1)
            out += ' ';
        else
            out.append(breaks - 1, '\n');
        kept = out.size();
    }
    return out;
}

// The text between the quotes of a single-quoted scalar, as it stands in the document's text.
std::optional<std::string_view> quoted_source(fy_node* node, std::string_view text) {
    fy_token* token = fy_node_get_scalar_token(node);
    const fy_mark* start = token ? fy_token_start_mark(token) : nullptr;
    const fy_mark* end = token ? fy_token_end_mark(token) : nullptr;
    if (!start || !end) return std::nullopt;
    const std::size_t from = start->input_pos;
    const std::size_t to = end->input_pos;
    if (from == 0 || from > to || to >= text.size() || text[from - 1] != '\'' || text[to] != '\'')
        return std::nullopt;
    return text.substr(from, to - from);
}

// libfyaml 0.7 returns the wrong text for a single-quoted scalar whose '' escapes follow each other or a
// line break ('a''''b' reads as "a'''"), and loses a buffer on long runs of them. Those scalars are
// decoded here from the document's text; every other one is left to libfyaml.
DecodedTexts decode_escaped_quotes(fy_document* doc, std::string_view text) {
    const fy_version* version = fy_document_state_version(fy_document_get_document_state(doc));
    const bool nel_breaks = version && version->major == 1 && version->minor < 2;
    DecodedTexts out;
    std::vector<fy_node*> pending{fy_document_root(doc)};
    while (!pending.empty()) {
        fy_node* node = pending.back();
        pending.pop_back();
        if (!node) continue;
        void* iter = nullptr;
        if (fy_node_is_mapping(node)) {
            while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iter)) {
                pending.push_back(fy_node_pair_key(pair));
                pending.push_back(fy_node_pair_value(pair));
            }
        } else if (fy_node_is_sequence(node)) {
            while (fy_node* item = fy_node_sequence_iterate(node, &iter)) pending.push_back(item);
        } else if (fy_node_is_scalar(node) && fy_node_get_style(node) == FYNS_SINGLE_QUOTED) {
            const auto raw = quoted_source(node, text);
            if (raw && raw->find("''") != std::string_view::npos)
                out.emplace(node, single_quoted_text(*raw, nel_breaks));
        }
    }
    return out;
}

}  // namespace

std::string at(std::optional<Mark> mark) {
    if (!mark) return {};
    return fmt::format(" at line {} column {}", mark->line, mark->column);
}

bool Node::is_mapping() const { return node_ && fy_node_is_mapping(node_); }
bool Node::is_sequence() const { return node_ && fy_node_is_sequence(node_); }
bool Node::is_scalar() const { return !node_ || fy_node_is_scalar(node_); }

bool Node::is_null() const {
    if (!node_) return true;
    if (!fy_node_is_scalar(node_)) return false;
    auto tag = node_tag(node_);
    if (tag == kNullTag) return true;
    if (!tag.empty() || fy_node_get_style(node_) != FYNS_PLAIN) return false;
    auto t = text();
    return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

std::string_view Node::text() const {
    if (!node_ || !fy_node_is_scalar(node_)) return {};
    if (decoded_) {
        if (auto it = decoded_->find(node_); it != decoded_->end()) return it->second;
    }
    std::size_t len = 0;
    const char* text = fy_node_get_scalar(node_, &len);
    return text ? std::string_view(text, len) : std::string_view();
}

bool Node::resolvable() const {
    if (!node_) return true;
    if (!fy_node_is_scalar(node_)) return false;
    auto tag = node_tag(node_);
    if (tag.empty()) return fy_node_get_style(node_) == FYNS_PLAIN;
    return std::find(std::begin(kCoreTags), std::end(kCoreTags), tag) != std::end(kCoreTags);
}

std::optional<Mark> Node::mark() const {
    if (!node_) return std::nullopt;
    if (fy_node_is_scalar(node_)) return token_mark(fy_node_get_scalar_token(node_));
    // libfyaml has no accessor for where a collection starts, but its node report carries the position.
    Diagnostics diag;
    if (!diag.get()) return std::nullopt;
    fy_diag_node_report(diag.get(), node_, FYET_ERROR, "position");
    return diag.first_mark();
}

std::vector<std::pair<Node, Node>> Node::entries() const {
    std::vector<std::pair<Node, Node>> out;
    if (!is_mapping()) return out;
    void* iter = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(node_, &iter))
        out.emplace_back(Node(fy_node_pair_key(pair), decoded_), Node(fy_node_pair_value(pair), decoded_));
    return out;
}

std::vector<Node> Node::items() const {
    std::vector<Node> out;
    if (!is_sequence()) return out;
    void* iter = nullptr;
    while (fy_node* item = fy_node_sequence_iterate(node_, &iter)) out.emplace_back(item, decoded_);
    return out;
}

std::string Node::describe() const {
    if (is_mapping()) return "a mapping";
    if (is_sequence()) return "a sequence";
    if (is_null()) return "null";
    auto t = text();
    std::string shown(t.substr(0, kDescribedTextMax));
    if (t.size() > kDescribedTextMax) shown += "...";
    if (resolvable()) return "`" + shown + "`";
    return "the string " + debug_quote(shown);
}

void Document::Free::operator()(fy_document* doc) const { fy_document_destroy(doc); }

Result<Document, std::string> Document::parse(std::string_view text) {
    // libfyaml expects UTF-8; some malformed sequences (after a "%" directive mark) make its scanner loop.
    if (!valid_utf8(text)) return fail(std::string("the text is not valid UTF-8"));
    if (auto refused = unprintable_character(text)) return fail(std::move(*refused));
    if (auto refused = tab_before_indicator(text)) return fail(std::move(*refused));
    Document out;
    out.text_ = std::make_unique<std::string>(text);
    auto measured = measure(*out.text_);
    if (!measured) return fail(std::move(measured.error()));
    if (*measured == 0) return out;

    Diagnostics diag;
    auto cfg = parse_cfg(diag.get(), FYPCF_RESOLVE_DOCUMENT);
    out.doc_.reset(fy_document_build_from_string(&cfg, out.text_->data(), out.text_->size()));
    if (!out.doc_) return fail(diag.first_error());
    *out.decoded_ = decode_escaped_quotes(out.doc_.get(), *out.text_);
    return out;
}

bool Document::has_root() const { return doc_ && fy_document_root(doc_.get()); }

Node Document::root() const { return Node(doc_ ? fy_document_root(doc_.get()) : nullptr, decoded_.get()); }

}  // namespace vestibar::yaml
