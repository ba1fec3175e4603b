// One YAML document read with libfyaml: aliases and merge keys resolved, duplicate keys rejected, and the
// reader's diagnostics returned as text (with line and column) instead of printed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"

struct fy_document;
struct fy_node;

namespace vestibar::yaml {

// Scalar texts the Document decodes itself instead of asking libfyaml, by node.
using DecodedTexts = std::unordered_map<const fy_node*, std::string>;

// 1-based, as editors count.
struct Mark {
    int line = 0;
    int column = 0;
};

// " at line 3 column 17", or nothing when the position is unknown.
std::string at(std::optional<Mark> mark);

// A view of a node inside a Document; valid while the Document lives. A default Node stands for a value
// that is not there at all (a key with nothing after it), which YAML reads as null.
class Node {
public:
    Node() = default;
    explicit Node(fy_node* node, const DecodedTexts* decoded = nullptr) : node_(node), decoded_(decoded) {}

    bool is_mapping() const;
    bool is_sequence() const;
    // Null is a scalar too: empty, "~", "null", "Null" or "NULL" written plain.
    bool is_scalar() const;
    bool is_null() const;
    // The scalar's content with escapes and folding applied; "" when the node is missing.
    std::string_view text() const;
    // True when the core schema decides the scalar's type from its text (a plain scalar, or one tagged as
    // a number, boolean or null); quoted, block and !!str scalars are always text.
    bool resolvable() const;
    std::optional<Mark> mark() const;

    std::vector<std::pair<Node, Node>> entries() const;
    std::vector<Node> items() const;

    // For messages: "a mapping", "a sequence", "null", "`300`", "the string \"123\"".
    std::string describe() const;

private:
    fy_node* node_ = nullptr;
    const DecodedTexts* decoded_ = nullptr;
};

class Document {
public:
    // Text that is not UTF-8 is refused. A stream that holds no document (empty, blanks or comments only)
    // gives a Document without a root. More than one document is an error, as is a document larger than
    // kMaxNodes nodes or deeper than kMaxDepth levels, each alias counted as a copy of its anchor's node.
    static Result<Document, std::string> parse(std::string_view text);

    static constexpr std::size_t kMaxNodes = 100'000;
    static constexpr std::size_t kMaxDepth = 64;

    bool has_root() const;
    Node root() const;

private:
    struct Free {
        void operator()(fy_document* doc) const;
    };
    // The document points into the text it was read from; declared first so that it outlives doc_.
    std::unique_ptr<std::string> text_;
    std::unique_ptr<fy_document, Free> doc_;
    // Single-quoted scalars: libfyaml 0.7 garbles and leaks the text of one with runs of '' escapes.
    std::unique_ptr<DecodedTexts> decoded_ = std::make_unique<DecodedTexts>();
};

}  // namespace vestibar::yaml
