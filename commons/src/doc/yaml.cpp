/*
 * Turns YAML text into a tree of nodes, the tree into typed values, and values back into text,
 * with libyaml doing the scanning and the layout. On reading, parse_stream feeds libyaml's events
 * to a Builder, which stacks the open containers and moves finished child lists into a NodeStore
 * shared by the whole stream. to_value then walks a tree, while resolve_scalar and resolve_plain
 * decide what each scalar means. On writing, emit sends a value as events through an Emitter,
 * which asks plain_is_text which texts need quotes. A change to resolve_plain therefore affects
 * both directions.
 */
#include "doc/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <memory_resource>
#include <optional>
#include <type_traits>

#include "util/log.h"

namespace installer_commons::doc::yaml {
QV_LOG_TARGET("installer_commons::doc::yaml")

namespace {

// libyaml delivers "!!int" already expanded to this prefix plus "int"; resolve_scalar cuts the
// prefix off to get the short name.
constexpr std::string_view core_tag_prefix = "tag:yaml.org,2002:";
// Aliases share their anchored node; this bounds the size a document may reach when every
// alias is counted as a copy, so that a small text cannot stand for a huge tree.
constexpr std::size_t max_expanded_nodes = 1'000'000;

// libyaml counts lines and columns from 0, Mark and the messages from 1.
Mark mark_of(const yaml_mark_t& m) {
    return Mark{static_cast<std::uint32_t>(m.line + 1), static_cast<std::uint32_t>(m.column + 1)};
}

std::string at(const Mark& m) {
    return " at line " + std::to_string(m.line) + " column " + std::to_string(m.column);
}

// Where a document's nodes live: nodes in chunks of growing size (their addresses never move),
// child lists in one monotonic buffer. Everything goes at once with the store, so that reading
// a large document costs a few large allocations instead of several per node. A chunk stays
// below malloc's mmap threshold (128 KiB unless the environment changes it): a chunk mapped
// on its own would be unmapped again when the store goes, every page of it faulted in afresh
// at the next read.
class NodeStore {
public:
    NodeStore() = default;
    NodeStore(const NodeStore&) = delete;
    NodeStore& operator=(const NodeStore&) = delete;
    // Nodes hold strings, so their destructors must run before the memory goes back. Only the
    // first `used` slots of a chunk hold a node; the rest is raw memory.
    ~NodeStore() {
        for (auto& chunk : chunks_) {
            std::destroy_n(chunk.nodes, chunk.used);
            std::allocator<Node>().deallocate(chunk.nodes, chunk.capacity);
        }
    }

    // A node constructed in place as it is needed (the chunks are not cleared beforehand;
    // every member of a node has its initialiser).
    Node* make() {
        // Each full chunk is followed by one twice as large, up to the limit. With nodes of 112
        // bytes the capacities run 32, 64, 128, 256, 512 and then 585 each time.
        if (chunks_.empty() || chunks_.back().used == chunks_.back().capacity) {
            const std::size_t capacity =
                chunks_.empty() ? 32 : std::min<std::size_t>(chunks_.back().capacity * 2, max_chunk_nodes);
            chunks_.push_back({std::allocator<Node>().allocate(capacity), 0, capacity});
        }
        Chunk& chunk = chunks_.back();
        return ::new (static_cast<void*>(chunk.nodes + chunk.used++)) Node;
    }

    // Copies a finished run of children out of the Builder's working vectors into memory that
    // lives as long as the nodes do.
    template <typename T>
    NodeList<T> list(const T* first, std::size_t count) {
        if (count == 0) return {};
        // The buffer never runs destructors.
        static_assert(std::is_trivially_destructible_v<T>);
        auto* out = static_cast<T*>(lists_.allocate(count * sizeof(T), alignof(T)));
        std::uninitialized_copy_n(first, count, out);
        return {out, count};
    }

private:
    static constexpr std::size_t max_chunk_nodes = 64 * 1024 / sizeof(Node);
    // When chunks_ grows, only these small records move; the nodes stay put, so pointers handed
    // out earlier remain valid.
    struct Chunk {
        Node* nodes;
        std::size_t used;
        std::size_t capacity;
    };
    std::vector<Chunk> chunks_;
    std::pmr::monotonic_buffer_resource lists_;
};

// Builds one document at a time. Each finished node goes through add, which hangs it under the
// innermost open container or makes it the root. Children wait in `items` or `entries`, which all
// open containers share, until close cuts off the tail belonging to its own container.
struct Builder {
    struct Frame {
        Node* node;
        // In "[a, [b, c], d]" the outer sequence starts at 0 and the inner one at 1. Closing the
        // inner one takes b and c from places 1 and 2, and the inner sequence itself then lands at
        // place 1, behind a.
        std::size_t first_child;  // where its children start in `items` or `entries`
        NodeRef pending_key;
        std::string anchor;
        // Nodes in this container with aliases counted as copies; the 1 is the container itself.
        std::size_t size = 1;
    };
    NodeStore* store = nullptr;
    std::vector<Frame> stack;
    // The children of the open containers, innermost last.
    std::vector<NodeRef> items;
    std::vector<std::pair<NodeRef, NodeRef>> entries;
    // Keeps the expanded size beside the node, so that an alias is charged in full without walking
    // the tree again. std::less<> allows the lookup by string_view.
    std::map<std::string, std::pair<NodeRef, std::size_t>, std::less<>> anchors;
    std::size_t expanded = 0;
    NodeRef root;

    // `size` is 1 for a scalar and the whole expanded subtree for a container or an alias. When an
    // alias breaks the limit, the message gives the position of the anchored node, not of the
    // alias.
    util::Status add(NodeRef node, std::size_t size, std::string_view anchor) {
        expanded += size;
        if (expanded > max_expanded_nodes) return util::fail("repetition limit exceeded" + at(node->mark));
        // A name used again replaces the earlier anchor; aliases met before that keep the node
        // they already got.
        if (!anchor.empty()) anchors.insert_or_assign(std::string(anchor), std::pair{node, size});
        if (stack.empty()) {
            root = node;
            return {};
        }
        Frame& top = stack.back();
        // Only the innermost container is charged here. The outer ones receive the sum when close
        // passes the finished container to add.
        top.size += size;
        if (top.node->kind == Node::Kind::Sequence) {
            items.push_back(node);
        } else if (!top.pending_key) {
            // In a mapping the nodes arrive as key, value, key, value: the first is parked here
            // and the next completes the pair. A key that reads as null is still a node, so it is
            // parked like any other.
            top.pending_key = node;
        } else {
            entries.emplace_back(top.pending_key, node);
            top.pending_key = NodeRef();
        }
        return {};
    }

    // Neither the parent nor `anchors` learns of the container before close. An alias inside it
    // therefore cannot reach the container itself, and the tree cannot contain a cycle.
    void open(Node* node, std::string_view anchor) {
        const bool seq = node->kind == Node::Kind::Sequence;
        stack.push_back({node, seq ? items.size() : entries.size(), NodeRef(), std::string(anchor), 1});
    }

    // Closes the innermost container: its children move into the store.
    util::Status close() {
        // The frame comes off the stack first, so that add below sees the parent on top and not
        // the container being closed.
        Frame frame = std::move(stack.back());
        stack.pop_back();
        Node* node = frame.node;
        if (node->kind == Node::Kind::Sequence) {
            node->items = store->list(items.data() + frame.first_child, items.size() - frame.first_child);
            items.resize(frame.first_child);
        } else {
            node->entries = store->list(entries.data() + frame.first_child, entries.size() - frame.first_child);
            entries.resize(frame.first_child);
        }
        // The container's own size was not counted yet; its children were.
        expanded -= frame.size - 1;
        // For a sequence of three scalars, `expanded` has grown by 3 and frame.size is 4: 3 is
        // taken off above and add puts 4 back. The net gain is 1, while the parent and the anchor
        // get the full 4.
        return add(node, frame.size, frame.anchor);
    }
};

// A null pointer (no tag, no anchor) becomes an empty view. The view borrows the event's memory,
// so whatever is kept must be copied before the event is deleted.
std::string_view view_of(const yaml_char_t* p) {
    return p ? std::string_view(reinterpret_cast<const char*>(p)) : std::string_view();
}


std::string parser_error(const yaml_parser_t& parser) {
    std::string problem = parser.problem ? parser.problem : "invalid YAML";
    std::string text = problem;
    if (parser.context) text = std::string(parser.context) + ", " + problem;
    return text + at(mark_of(parser.problem_mark));
}

bool all_of(std::string_view s, bool (*pred)(char)) {
    // An empty text has no digits, so a lone "+" or "-" is not taken for a number.
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_bin(char c) { return c == '0' || c == '1'; }

// Decimal digits with a leading zero ("0123", "-007") are a text in the core schema, not a
// number (octal is written "0o").
bool leading_zero_digits(std::string_view t) {
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
    return t.size() > 1 && t[0] == '0' && all_of(t.substr(1), is_dec);
}

// An optional sign, then "0x" hexadecimal, "0o" octal, "0b" binary or decimal digits.
std::optional<Value> parse_integer(std::string_view t) {
    bool negative = false;
    std::string_view digits = t;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    int base = 10;
    bool (*digit)(char) = is_dec;
    // At least one digit must follow the prefix, hence more than 2 characters: "0x" alone ends as
    // a text. The sign is already off, so "-0x10" gives -16.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o' || digits[1] == 'b')) {
        base = digits[1] == 'x' ? 16 : digits[1] == 'o' ? 8 : 2;
        digit = digits[1] == 'x' ? is_hex : digits[1] == 'o' ? is_oct : is_bin;
        digits.remove_prefix(2);
    } else if (leading_zero_digits(digits)) {
        return std::nullopt;
    }
    if (!all_of(digits, digit)) return std::nullopt;
    // The magnitude is read unsigned and the sign applied afterwards, so that both the full
    // unsigned range and the lowest signed number can be told apart below.
    std::uint64_t magnitude = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (res.ec == std::errc::result_out_of_range) {
        // Too large for 64 bits: read as a floating-point number.
        double d = 0;
        if (base == 10) {
            // One correctly rounded conversion, not a digit-by-digit sum.
            d = std::strtod(std::string(digits).c_str(), nullptr);
        } else {
            // c | 0x20 folds upper case to lower, so "F" and "f" both count 15.
            for (char c : digits) d = d * base + (is_dec(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return Value::floating(negative ? -d : d);
    }
    if (!negative) {
        // 9223372036854775807 is the last signed result; from there up to 18446744073709551615 the
        // value is unsigned.
        if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) return Value::integer(static_cast<std::int64_t>(magnitude));
        return Value::unsigned_integer(magnitude);
    }
    if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) return Value::integer(-static_cast<std::int64_t>(magnitude));
    // -9223372036854775808 has no positive counterpart in 64 signed bits, so it cannot be made by
    // negation as above. One lower becomes a floating-point number.
    if (magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1) return Value::integer(INT64_MIN);
    return Value::floating(-static_cast<double>(magnitude));
}

// The shape is checked by hand before strtod runs, because strtod alone would also take "inf",
// "nan" and "0x1p3". ".5", "5." and "1e3" pass; "." and "1e" do not.
std::optional<Value> parse_float(std::string_view t) {
    std::string_view s = t;
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s = s.substr(1);
    }
    if (s == ".inf" || s == ".Inf" || s == ".INF") return Value::floating(negative ? -INFINITY : INFINITY);
    // Compared with the whole text, sign included: "-.inf" is a number, but "-.nan" stays a text.
    if (t == ".nan" || t == ".NaN" || t == ".NAN") return Value::floating(NAN);
    // [0-9]* ( \. [0-9]* )? ( [eE] [-+]? [0-9]+ )? with at least one digit before the exponent
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_dec(s[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_dec(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    // Leftover characters, as in "1.2.3" or "10ms", make it a text.
    if (i != s.size()) return std::nullopt;
    std::string copy(t);
    if (copy[0] == '+') copy.erase(0, 1);
    double d = std::strtod(copy.c_str(), nullptr);
    return Value::floating(d);
}

}  // namespace

// The null tag decides by itself, before text and quoting are looked at; any other tag rules null
// out.
bool Node::is_null() const {
    if (kind != Kind::Scalar) return false;
    if (tag == "tag:yaml.org,2002:null") return true;
    if (!tag.empty() || style != Style::Plain) return false;
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

namespace {

// Reads the stream; `documents` gets the root of each document. With
// `single`, a second document is refused.
util::Status parse_stream(std::string_view text, bool single, std::vector<NodePtr>& documents) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return util::fail("cannot initialise the YAML reader");
    // Declared only once the parser is initialised; from here on each return releases it.
    struct ParserGuard {
        yaml_parser_t* p;
        ~ParserGuard() { yaml_parser_delete(p); }
    } parser_guard{&parser};
    // libyaml keeps a pointer to the text and does not copy it, so the text must outlive the
    // parser. Nodes take their own copies.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());

    auto store = std::make_shared<NodeStore>();
    Builder b;
    b.store = store.get();
    for (;;) {
        yaml_event_t event;
        // A failed call leaves no event to release, which is why the guard comes after this check.
        if (!yaml_parser_parse(&parser, &event)) return util::fail(parser_error(parser));
        struct EventGuard {
            yaml_event_t* e;
            ~EventGuard() { yaml_event_delete(e); }
        } event_guard{&event};
        Mark mark = mark_of(event.start_mark);
        switch (event.type) {
            case YAML_STREAM_END_EVENT: return {};
            case YAML_DOCUMENT_START_EVENT:
                if (single && !documents.empty())
                    return util::fail("deserializing from YAML containing more than one document is not supported");
                // The slot is made at the start of a document, so the check above sees earlier
                // ones; it is filled at the document's end.
                documents.emplace_back();
                {
                    // Anchors belong to their document; the repetition limit counts the stream.
                    const std::size_t expanded = b.expanded;
                    b = Builder{};
                    b.store = store.get();
                    b.expanded = expanded;
                }
                break;
            case YAML_DOCUMENT_END_EVENT:
                // This pointer points at the root but shares ownership of the store, so holding
                // one document keeps the nodes of the whole stream alive.
                if (b.root) documents.back() = NodePtr(store, b.root.get());
                break;
            case YAML_SCALAR_EVENT: {
                Node* node = b.store->make();
                node->kind = Node::Kind::Scalar;
                node->mark = mark;
                // The length comes from the event, since an escape such as "\0" can put a zero
                // byte inside a scalar and a C string would end there.
                node->text.assign(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
                node->tag = view_of(event.data.scalar.tag);
                switch (event.data.scalar.style) {
                    case YAML_SINGLE_QUOTED_SCALAR_STYLE: node->style = Style::SingleQuoted; break;
                    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: node->style = Style::DoubleQuoted; break;
                    case YAML_LITERAL_SCALAR_STYLE: node->style = Style::Literal; break;
                    case YAML_FOLDED_SCALAR_STYLE: node->style = Style::Folded; break;
                    default: node->style = Style::Plain; break;
                }
                // "!" alone is the non-specific tag: the scalar is a text.
                if (node->tag == "!") {
                    node->tag = "tag:yaml.org,2002:str";
                }
                QV_TRY_VOID(b.add(node, 1, view_of(event.data.scalar.anchor)));
                break;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                // Checked before the new container is pushed: 128 may be open at once and the
                // 129th fails. An alias opens nothing, so depth gained through aliases is first
                // noticed in to_value_at.
                if (b.stack.size() >= max_depth) return util::fail("recursion limit exceeded" + at(mark));
                Node* node = b.store->make();
                bool seq = event.type == YAML_SEQUENCE_START_EVENT;
                node->kind = seq ? Node::Kind::Sequence : Node::Kind::Mapping;
                node->mark = mark;
                node->tag = view_of(seq ? event.data.sequence_start.tag : event.data.mapping_start.tag);
                if (node->tag == "!") node->tag.clear();
                b.open(node, view_of(seq ? event.data.sequence_start.anchor : event.data.mapping_start.anchor));
                break;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: QV_TRY_VOID(b.close()); break;
            case YAML_ALIAS_EVENT: {
                // Finds only nodes already finished in the same document.
                auto it = b.anchors.find(view_of(event.data.alias.anchor));
                if (it == b.anchors.end()) return util::fail("unknown anchor" + at(mark));
                // Hangs the same node in a second place and charges its full size again: ten
                // aliases to a list of 1,000 nodes add 10,000.
                QV_TRY_VOID(b.add(it->second.first, it->second.second, ""));
                break;
            }
            default: break;
        }
    }
}

}  // namespace

util::Result<NodePtr> parse(std::string_view text) {
    std::vector<NodePtr> documents;
    QV_TRY_VOID(parse_stream(text, true, documents));
    // Without any document the result is a null pointer; a document with no content still yields a
    // node.
    return documents.empty() ? NodePtr() : documents.front();
}

util::Result<std::vector<NodePtr>> parse_documents(std::string_view text) {
    std::vector<NodePtr> documents;
    QV_TRY_VOID(parse_stream(text, false, documents));
    return documents;
}

namespace {
// Whether the core schema can read the plain text as anything but a text: every null,
// boolean and number form starts with one of these (an empty text is null).
bool may_be_non_text(std::string_view t) {
    if (t.empty()) return true;
    // Must cover the first character of every form resolve_plain knows. A form added there with
    // another first character would never be reached, since resolve_plain and plain_is_text both
    // stop at this test.
    switch (t[0]) {
        case '~': case 'n': case 'N': case 't': case 'T': case 'f': case 'F':
        case '+': case '-': case '.':
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
            return true;
        default: return false;
    }
}
}  // namespace

// "nightly" passes the first-character test because of its "n", and only the full resolution shows
// it to be a text.
bool plain_is_text(std::string_view t) { return !may_be_non_text(t) || resolve_plain(t).kind() == Value::Kind::String; }

Value resolve_plain(std::string_view t) {
    if (!may_be_non_text(t)) return Value::string(std::string(t));
    if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") return Value::null();
    if (t == "true" || t == "True" || t == "TRUE") return Value::boolean(true);
    if (t == "false" || t == "False" || t == "FALSE") return Value::boolean(false);
    if (auto i = parse_integer(t)) return *i;
    // Must stand between the two number readers: parse_integer refuses "0123", but parse_float
    // would turn it into 123.0. "01.5" is not digits alone, so it goes on and becomes 1.5.
    if (leading_zero_digits(t)) return Value::string(std::string(t));
    if (auto f = parse_float(t)) return *f;
    return Value::string(std::string(t));
}

Value resolve_scalar(const Node& node) {
    if (node.tag.empty()) {
        if (node.style == Style::Plain) return resolve_plain(node.text);
        return Value::string(node.text);
    }
    if (node.tag.starts_with(core_tag_prefix)) {
        std::string_view name = std::string_view(node.tag).substr(core_tag_prefix.size());
        if (name == "str") return Value::string(node.text);
        // Quoting does not count under a standard tag: !!int "12" gives the number 12. Content
        // that does not fit its tag, as in !!int abc, falls through to a text instead of failing.
        Value v = resolve_plain(node.text);
        if (name == "null" && v.is_null()) return v;
        if (name == "bool" && v.kind() == Value::Kind::Bool) return v;
        if (name == "int" && (v.kind() == Value::Kind::Int || v.kind() == Value::Kind::UInt)) return v;
        if (name == "float") {
            if (v.kind() == Value::Kind::Float) return v;
            // "!!float 3" gives 3.0.
            if (v.kind() == Value::Kind::Int) return Value::floating(static_cast<double>(v.as_int()));
        }
        return Value::string(node.text);
    }
    // Any other tag wraps the reading the scalar has without it: "!port 80" becomes the tag "port"
    // around the number 80. The copy keeps the style, so a quoted "80" stays a text, and the
    // cleared tag ends the recursion after one step.
    Node untagged = node;
    untagged.tag.clear();
    std::string tag = node.tag.starts_with("!") ? node.tag.substr(1) : node.tag;
    return Value::tagged(std::move(tag), resolve_scalar(untagged));
}

namespace {

std::string describe_key(const Value& key) {
    switch (key.kind()) {
        case Value::Kind::String: return "with key \"" + key.as_string() + "\"";
        case Value::Kind::Null: return "with null key";
        case Value::Kind::Bool: return std::string("with key `") + (key.as_bool() ? "true" : "false") + "`";
        case Value::Kind::Int: return "with key " + std::to_string(key.as_int());
        case Value::Kind::UInt: return "with key " + std::to_string(key.as_uint());
        case Value::Kind::Float: return "with key " + format_float(key.as_float());
        // Containers and tagged values have no short form to print.
        default: return "in YAML map";
    }
}

// The root is level 1 and scalars count as a level too. A shared node is converted afresh wherever
// it is aliased, so the value can be far larger than the tree; the repetition limit in
// Builder::add is what bounds it.
util::Result<Value> to_value_at(const Node& node, std::size_t depth) {
    if (depth > max_depth) return util::fail("recursion limit exceeded" + at(node.mark));
    Value out;
    switch (node.kind) {
        // Returns at once because resolve_scalar has already applied the tag; the wrapping at the
        // end is for containers.
        case Node::Kind::Scalar: return resolve_scalar(node);
        case Node::Kind::Sequence: {
            Sequence items;
            items.reserve(node.items.size());
            for (const auto& item : node.items) items.push_back(QV_TRY(to_value_at(*item, depth + 1)));
            out = Value::sequence(std::move(items));
            break;
        }
        case Node::Kind::Mapping: {
            Mapping entries;
            for (const auto& [k, v] : node.entries) {
                Value key = QV_TRY(to_value_at(*k, depth + 1));
                // Keys are compared as resolved values, so 16 and 0x10 collide. The scan keeps
                // document order but takes time quadratic in the number of entries.
                for (const auto& existing : entries) {
                    if (existing.first == key) return util::fail("duplicate entry " + describe_key(key) + at(k->mark));
                }
                entries.emplace_back(std::move(key), QV_TRY(to_value_at(*v, depth + 1)));
            }
            out = Value::mapping(std::move(entries));
            break;
        }
    }
    if (!node.tag.empty() && !node.tag.starts_with(core_tag_prefix)) {
        // The leading "!" is cut off here and put back by Emitter::value. Standard tags on
        // containers, such as "!!map", are dropped.
        return Value::tagged(node.tag.starts_with("!") ? node.tag.substr(1) : node.tag, std::move(out));
    }
    return out;
}

// Sends a value to libyaml event by event, collecting the text in `out` and a failure's reason in
// `error`. Each method returns false on failure, and its caller stops there.
struct Emitter {
    yaml_emitter_t emitter;
    std::string out;
    std::string error;

    static int write(void* data, unsigned char* buffer, size_t size) {
        // libyaml calls this whenever its buffer is flushed, so the text arrives in pieces;
        // returning 1 reports success.
        static_cast<Emitter*>(data)->out.append(reinterpret_cast<const char*>(buffer), size);
        return 1;
    }

    bool emit(yaml_event_t& event) {
        // libyaml takes over the event and frees it even when the call fails, so no event is
        // deleted on the writing side.
        if (!yaml_emitter_emit(&emitter, &event)) {
            error = emitter.problem ? emitter.problem : "cannot write YAML";
            return false;
        }
        return true;
    }

    bool scalar(const std::string& text, yaml_scalar_style_t style, const std::string& tag = {}) {
        yaml_event_t event;
        // libyaml needs a tag or permission to leave it out. Without a tag both flags are set;
        // with one both are cleared, so that the tag is written.
        bool implicit = tag.empty();
        yaml_scalar_event_initialize(&event, nullptr,
                                     tag.empty() ? nullptr : reinterpret_cast<const yaml_char_t*>(tag.c_str()),
                                     reinterpret_cast<const yaml_char_t*>(text.data()), static_cast<int>(text.size()),
                                     implicit, implicit, style);
        return emit(event);
    }

    bool text(const std::string& s, const std::string& tag = {}) {
        // Plain is only a request: libyaml changes to quotes by itself where the text cannot stand
        // plain, as with "a: b".
        yaml_scalar_style_t style = YAML_PLAIN_SCALAR_STYLE;
        // Digits with a leading zero are texts here but numbers to YAML 1.1 readers: quoted too.
        if (!plain_is_text(s) || leading_zero_digits(s)) style = YAML_SINGLE_QUOTED_SCALAR_STYLE;
        else if (s.find('\n') != std::string::npos) style = YAML_LITERAL_SCALAR_STYLE;
        return scalar(s, style, tag);
    }

    // `tag` applies to this value alone; children are written without it.
    bool value(const Value& v, const std::string& tag = {}) {
        switch (v.kind()) {
            // Under a tag, null is written as nothing at all after the tag, and resolve_plain
            // reads an empty text as null again.
            case Value::Kind::Null: return scalar(tag.empty() ? "null" : "", YAML_PLAIN_SCALAR_STYLE, tag);
            case Value::Kind::Bool: return scalar(v.as_bool() ? "true" : "false", YAML_PLAIN_SCALAR_STYLE, tag);
            case Value::Kind::Int: return scalar(std::to_string(v.as_int()), YAML_PLAIN_SCALAR_STYLE, tag);
            case Value::Kind::UInt: return scalar(std::to_string(v.as_uint()), YAML_PLAIN_SCALAR_STYLE, tag);
            case Value::Kind::Float: {
                double d = v.as_float();
                std::string t = std::isnan(d) ? ".nan" : std::isinf(d) ? (d < 0 ? "-.inf" : ".inf") : format_float(d);
                return scalar(t, YAML_PLAIN_SCALAR_STYLE, tag);
            }
            case Value::Kind::String: return text(v.as_string(), tag);
            case Value::Kind::Sequence: {
                yaml_event_t event;
                const auto& items = v.as_sequence();
                // Block style has no way to write an empty container, so that one becomes "[]",
                // and an empty mapping "{}".
                yaml_sequence_start_event_initialize(
                    &event, nullptr, tag.empty() ? nullptr : reinterpret_cast<const yaml_char_t*>(tag.c_str()),
                    tag.empty(), items.empty() ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE);
                if (!emit(event)) return false;
                for (const auto& item : items)
                    if (!value(item)) return false;
                yaml_sequence_end_event_initialize(&event);
                return emit(event);
            }
            case Value::Kind::Mapping: {
                yaml_event_t event;
                const auto& entries = v.as_mapping();
                yaml_mapping_start_event_initialize(
                    &event, nullptr, tag.empty() ? nullptr : reinterpret_cast<const yaml_char_t*>(tag.c_str()),
                    tag.empty(), entries.empty() ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE);
                if (!emit(event)) return false;
                for (const auto& [k, val] : entries)
                    if (!value(k) || !value(val)) return false;
                yaml_mapping_end_event_initialize(&event);
                return emit(event);
            }
            case Value::Kind::Tagged: {
                const auto& t = v.as_tagged();
                return value(*t.value, "!" + t.tag);
            }
        }
        return false;
    }
};

}  // namespace

util::Result<Value> to_value(const Node& node) { return to_value_at(node, 1); }

util::Result<std::string> emit(const Value& value) {
    Emitter e;
    if (!yaml_emitter_initialize(&e.emitter)) return util::fail("cannot initialise the YAML writer");
    struct Guard {
        yaml_emitter_t* p;
        ~Guard() { yaml_emitter_delete(p); }
    } guard{&e.emitter};
    // libyaml stores the address of `e`, so the object must stay where it is until the emitter is
    // deleted.
    yaml_emitter_set_output(&e.emitter, &Emitter::write, &e);
    yaml_emitter_set_unicode(&e.emitter, 1);
    // A width of -1 turns line wrapping off, so long texts are not folded.
    yaml_emitter_set_width(&e.emitter, -1);
    yaml_emitter_set_indent(&e.emitter, 2);

    yaml_event_t event;
    // libyaml insists on this order: stream start, document start, one root value, document end,
    // stream end. It may look a few events ahead, so a problem can surface at a later event than
    // the one that caused it.
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    if (!e.emit(event)) return util::fail(e.error);
    // The last argument marks the start as implicit, so no "---" is written.
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    if (!e.emit(event)) return util::fail(e.error);
    if (!e.value(value)) return util::fail(e.error);
    yaml_document_end_event_initialize(&event, 1);
    if (!e.emit(event)) return util::fail(e.error);
    yaml_stream_end_event_initialize(&event);
    if (!e.emit(event)) return util::fail(e.error);
    // Read only after the closing events, since libyaml holds text in its own buffer until it
    // flushes.
    return e.out;
}

}  // namespace installer_commons::doc::yaml
