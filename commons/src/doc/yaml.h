#pragma once
// YAML text to a node tree and back, over libyaml. The tree keeps for every node its kind, the
// style of a scalar, its tag and its position, follows aliases (shared, not copied), and
// refuses a second document and nesting deeper than 128 levels.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "doc/value.h"
#include "util/error.h"

namespace installer_commons::doc::yaml {

inline constexpr std::size_t max_depth = 128;

struct Mark {
    std::uint32_t line = 0;  // 1-based; 0 when unknown
    std::uint32_t column = 0;
};

enum class Style : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct Node;
// A parsed document: the root owns every node of its document (nodes are stored together and
// released together when the last pointer to the root goes).
using NodePtr = std::shared_ptr<const Node>;

// A node inside a document, valid while the document is held.
class NodeRef {
public:
    NodeRef(const Node* node = nullptr) : node_(node) {}
    const Node* get() const { return node_; }
    const Node& operator*() const { return *node_; }
    const Node* operator->() const { return node_; }
    explicit operator bool() const { return node_ != nullptr; }

private:
    const Node* node_;
};

// The children of a node, stored with its document.
template <typename T>
class NodeList {
public:
    NodeList() = default;
    NodeList(const T* data, std::size_t size) : data_(data), size_(size) {}
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    const T& front() const { return data_[0]; }
    const T& back() const { return data_[size_ - 1]; }

private:
    const T* data_ = nullptr;
    std::size_t size_ = 0;
};

struct Node {
    enum class Kind : std::uint8_t { Scalar, Sequence, Mapping };
    // (The small members first: a node is 112 bytes.)
    Kind kind = Kind::Scalar;
    Style style = Style::Plain;
    Mark mark;
    // "" when the node has no tag; "!name" for a local tag; "tag:yaml.org,2002:str" for "!!str".
    std::string tag;
    std::string text;  // scalars only
    NodeList<NodeRef> items;                       // sequences
    NodeList<std::pair<NodeRef, NodeRef>> entries;  // mappings, in document order

    bool is_scalar() const { return kind == Kind::Scalar; }
    bool is_plain() const { return kind == Kind::Scalar && style == Style::Plain; }
    // A plain scalar with nothing in it (nothing after a colon) and no tag.
    bool is_empty_plain() const { return is_plain() && text.empty() && tag.empty(); }
    // Null in the reading rules: an untagged plain "", "~", "null", "Null", "NULL", or a value
    // tagged as null.
    bool is_null() const;
};

// Parses one YAML document. An empty stream (nothing, or only comments) gives a null pointer.
util::Result<NodePtr> parse(std::string_view text);
// Parses every document of a stream, in order (an empty document is a null scalar).
util::Result<std::vector<NodePtr>> parse_documents(std::string_view text);

// The core-schema (YAML 1.2) reading of a plain scalar: null, boolean, integer, floating
// point, or the text itself.
Value resolve_plain(std::string_view text);
// Whether resolve_plain reads the text as a text (without building the value).
bool plain_is_text(std::string_view text);

// The reading of a scalar node by the core schema: plain scalars resolved, quoted and block
// scalars texts, standard tags applied ("!!str" 1 is a text).
Value resolve_scalar(const Node& node);

// Converts a node tree to a free value (core schema, tags kept, mapping order kept). Fails on
// a duplicate mapping key with the "duplicate entry ..." messages.
util::Result<Value> to_value(const Node& node);

// Writes a value as block YAML. Texts are written so that they read back as the same text.
util::Result<std::string> emit(const Value& value);

}  // namespace installer_commons::doc::yaml
