/*
 * Exercises the document layer that turns YAML and JSON text into doc::Value and back, and the
 * config readers on top of it. YAML text is parsed into a node tree, a Cursor walks that tree
 * while recording the path used in error messages, and the resulting Value is compared with a
 * hand-built one or written out again. Error tests match message text, so wording, key spelling
 * and line numbers are part of what is pinned here. The closing fuzz test mostly drops its
 * results, because there the point is that the readers return at all.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "config/config.h"
#include "doc/json.h"
#include "doc/reader.h"
#include "doc/yaml.h"

using namespace installer_commons;
using doc::Value;
using ::testing::HasSubstr;

namespace {

// Runs both stages, parse and then read, and passes a failure of either through the same Result,
// so a caller checking an error does not learn which stage raised it. The double dereference
// unwraps the Result and then the node pointer. The local root is released on return, so callers
// rely on the Value not pointing into the tree.
util::Result<Value> free_value(const std::string& yaml) {
    auto root = doc::yaml::parse(yaml);
    if (!root) return std::unexpected(root.error());
    return doc::read_free_value(doc::Cursor::yaml(**root));
}

}  // namespace

TEST(Yaml, CoreSchemaResolution) {
    // Near misses sit beside the forms they resemble. 0b101 is 5 and -0o10 is -8, but 0b2 has a
    // digit outside its base, 0x has no digits and 010 has a leading zero, so these stay strings.
    // 18446744073709551615 is 2^64-1 and still fits an unsigned integer; 99999999999999999999 does
    // not and becomes the float 1e20.
    struct Case {
        const char* text;
        Value expected;
    } cases[] = {
        {"~", Value::null()},           {"", Value::null()},
        {"True", Value::boolean(true)}, {"yes", Value::string("yes")},
        {"010", Value::string("010")},  {"0x1F", Value::integer(31)},
        {"-007", Value::string("-007")}, {"0", Value::integer(0)},
        {"0b101", Value::integer(5)},   {"+0x10", Value::integer(16)},
        {"-0o10", Value::integer(-8)},  {"0b2", Value::string("0b2")},
        {"0o17", Value::integer(15)},   {"-5", Value::integer(-5)},
        {"1e3", Value::floating(1000)}, {".5", Value::floating(0.5)},
        {"-.inf", Value::floating(-INFINITY)}, {"1.0", Value::floating(1.0)},
        {"18446744073709551615", Value::unsigned_integer(18446744073709551615ull)},
        {"99999999999999999999", Value::floating(1e20)},
        {"0x", Value::string("0x")},    {"1.2.3", Value::string("1.2.3")},
        {"e3", Value::string("e3")},    {"+", Value::string("+")},
        {"NULL", Value::null()},        {"FALSE", Value::boolean(false)},
        {".inf", Value::floating(INFINITY)}, {"~x", Value::string("~x")},
        {"nulls", Value::string("nulls")}, {"Tru", Value::string("Tru")},
        {"platform", Value::string("platform")}, {"-x", Value::string("-x")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(doc::yaml::resolve_plain(c.text), c.expected) << c.text;
        // Holds the two functions in agreement: plain_is_text must be true exactly when
        // resolve_plain yields a string, so a change to one needs the same change in the other.
        EXPECT_EQ(doc::yaml::plain_is_text(c.text), c.expected.kind() == Value::Kind::String) << c.text;
    }
}

TEST(Yaml, FreeValuesKeepTagsOrderAndKinds) {
    // Covers a custom tag, which is kept without its exclamation mark, a sequence used as a key,
    // and two routes to the string "5": the !!str tag, which leaves no Tagged wrapper, and
    // quoting.
    auto v = free_value("z: 1\na: !custom {k: 'v'}\n? [1]\n: x\nq: !!str 5\nn: \"5\"\n");
    // ASSERT rather than EXPECT, since the lines below dereference the result.
    ASSERT_TRUE(v.has_value()) << v.error().message();
    const auto& m = v->as_mapping();
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[0].first, Value::string("z"));
    EXPECT_EQ(m[0].second, Value::integer(1));
    EXPECT_EQ(m[1].second.kind(), Value::Kind::Tagged);
    EXPECT_EQ(m[1].second.as_tagged().tag, "custom");
    EXPECT_EQ(m[2].first.kind(), Value::Kind::Sequence);
    EXPECT_EQ(m[3].second, Value::string("5"));
    EXPECT_EQ(m[4].second, Value::string("5"));

    // The round trip compares values, not text. It would fail if the string "5" were emitted bare,
    // because it would come back as an integer.
    auto yaml = doc::yaml::emit(*v);
    ASSERT_TRUE(yaml.has_value());
    auto back = free_value(*yaml);
    ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << *yaml;
    EXPECT_EQ(*back, *v) << *yaml;

    // The sequence key [1] has no JSON key form, so the write fails as a whole.
    auto json = doc::json::write(*v);
    EXPECT_FALSE(json.has_value());
    EXPECT_EQ(json.error().message(), "key must be a string");
}

TEST(Yaml, StreamsOfDocuments) {
    // Every document in order; an empty one is a null scalar; anchors belong to their document.
    auto documents = doc::yaml::parse_documents("a: &x 1\nb: *x\n---\n---\nc: *x\n");
    ASSERT_FALSE(documents.has_value());
    EXPECT_THAT(documents.error().message(), HasSubstr("unknown anchor at line 5"));

    documents = doc::yaml::parse_documents("a: &x 1\nb: *x\n---\n---\n- 2\n");
    ASSERT_TRUE(documents.has_value()) << documents.error().message();
    ASSERT_EQ(documents->size(), 3u);
    EXPECT_EQ(doc::yaml::to_value(*(*documents)[0]).value(),
              Value::mapping({{Value::string("a"), Value::integer(1)}, {Value::string("b"), Value::integer(1)}}));
    EXPECT_TRUE((*documents)[1]->is_null());
    EXPECT_EQ(doc::yaml::to_value(*(*documents)[2]).value(), Value::sequence({Value::integer(2)}));
    // Empty text holds no documents, unlike the gap between two markers above, which counts as one
    // null document.
    EXPECT_TRUE(doc::yaml::parse_documents("").value().empty());
    // The single-document reader still refuses the second one.
    EXPECT_FALSE(doc::yaml::parse("a: 1\n---\nb: 2\n").has_value());
}

// Keys are compared after resolution, not as written: 1 and 0x1 collide, as do ~ and null. The
// message spells the key by its kind, with a generic wording for a sequence key.
TEST(Yaml, DuplicateEntryMessages) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"a: 1\na: 2\n", "duplicate entry with key \"a\""},
        {"~: 1\nnull: 2\n", "duplicate entry with null key"},
        {"true: 1\nTrue: 2\n", "duplicate entry with key `true`"},
        {"1: a\n0x1: b\n", "duplicate entry with key 1"},
        {"? [1]\n: a\n? [1]\n: b\n", "duplicate entry in YAML map"},
    };
    for (const auto& c : cases) {
        auto v = free_value(c.text);
        ASSERT_FALSE(v.has_value()) << c.text;
        EXPECT_THAT(v.error().message(), HasSubstr(c.message)) << c.text;
    }
}

TEST(Yaml, AliasesAreFollowedAndBombsRefused) {
    auto v = free_value("a: &x [1, 2]\nb: *x\n");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->as_mapping()[1].second, v->as_mapping()[0].second);

    // Each level lists the one before ten times, so a0 holds 10 scalars, a1 stands for 100 and a8
    // for 10^9, from under a kilobyte of text. The refusal must come from parse itself, before a
    // reader walks the aliases.
    std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 9; ++i) {
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int k = 0; k < 10; ++k) bomb += (k ? ", *a" : "*a") + std::to_string(i - 1);
        bomb += "]\n";
    }
    auto refused = doc::yaml::parse(bomb);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().message(), HasSubstr("repetition limit exceeded"));
    EXPECT_FALSE(doc::yaml::parse("a: *nowhere\n").has_value());
}

TEST(Yaml, LargeDocumentNodesStayWithTheRoot) {
    // Thousands of nodes (several storage chunks), read after the text is gone; an alias is the
    // anchored node itself.
    doc::yaml::NodePtr root;
    {
        std::string text = "first: &f {name: anchored}\nitems:\n";
        for (int i = 0; i < 3000; ++i) text += "  - {n: " + std::to_string(i) + ", s: 'a text longer than sixteen'}\n";
        text += "again: *f\n";
        root = doc::yaml::parse(text).value();
    }
    ASSERT_EQ(root->entries.size(), 3u);
    const auto& items = *root->entries[1].second;
    ASSERT_EQ(items.items.size(), 3000u);
    EXPECT_EQ(items.items[2999]->entries[0].second->text, "2999");
    EXPECT_EQ(items.items[2999]->entries[1].second->text, "a text longer than sixteen");
    // Two lines precede the items, so item i sits on line i + 3, and 2999 gives 3002.
    EXPECT_EQ(items.items[2999]->entries[1].second->mark.line, 3002u);
    EXPECT_EQ(root->entries[2].second.get(), root->entries[0].second.get());
}

TEST(Cursor, PathsNameKeysAndPositions) {
    auto root = doc::yaml::parse("a:\n  - x\n  - b: [1, 2]\n").value();
    const auto top = doc::Cursor::yaml(*root);
    const auto& a = *root->entries[0].second;
    const auto at_a = top.key("a", &a);
    const auto at_item = at_a.index(1, a.items[1].get());
    const auto& b = *a.items[1]->entries[0].second;
    const auto at_b = at_item.key("b", &b);
    const auto at_two = at_b.index(1, b.items[1].get());
    EXPECT_EQ(top.path(), "");
    EXPECT_EQ(at_a.path(), "a");
    EXPECT_EQ(at_two.path(), "a[1].b[1]");
    // The path is built from the steps taken, not from the node handed in: the same node a is "a"
    // by key and "[0]" by index.
    EXPECT_EQ(top.index(0, &a).path(), "[0]");
    EXPECT_EQ(doc::Cursor::yaml(b, "base").key("k", &b).path(), "base.k");
    // Positions count from one: in "  - b: [1, 2]" the 2 is the twelfth character.
    EXPECT_EQ(at_two.error("bad").message(), "a[1].b[1]: bad at line 3 column 12");

    // A copy holds its own path: it stays right after the cursors it was reached through go.
    std::optional<doc::Cursor> kept;
    {
        const auto parent = doc::Cursor::yaml(*root, "outer");
        const auto child = parent.key("a", &a);
        const auto grandchild = child.index(0, a.items[0].get());
        kept = grandchild;
    }
    EXPECT_EQ(kept->path(), "outer.a[0]");
    EXPECT_EQ(kept->error("bad").message(), "outer.a[0]: bad at line 2 column 5");
}

TEST(Json, FreeValueKeysAndNumbers) {
    Value v = Value::mapping();
    v.set("t", Value::tagged("tag", Value::integer(1)));
    v.set("nan", Value::floating(NAN));
    v.set("f", Value::floating(2.0));
    // Non-string keys are appended to the mapping directly. Boolean and integer keys are written
    // as quoted text.
    Value keys = Value::mapping();
    keys.as_mapping().emplace_back(Value::boolean(true), Value::null());
    keys.as_mapping().emplace_back(Value::integer(-3), Value::null());
    v.set("k", keys);
    auto json = doc::json::write(v);
    ASSERT_TRUE(json.has_value()) << json.error().message();
    // A tag becomes a one-entry object, NaN as a value becomes null, and 2.0 keeps its fraction so
    // that it still reads as a float.
    EXPECT_EQ(*json, R"({"t":{"!tag":1},"nan":null,"f":2.0,"k":{"true":null,"-3":null}})");

    Value bad = Value::mapping();
    bad.as_mapping().emplace_back(Value::floating(INFINITY), Value::null());
    EXPECT_EQ(doc::json::write(bad).error().message(), "float key must be finite (got NaN or +/-inf)");
    // The brackets balance, so depth is the sole reason for the failure.
    EXPECT_EQ(doc::json::parse(std::string(200, '[') + std::string(200, ']')).error().message(), "recursion limit exceeded");
}

// Digits are the fewest that identify the double, without an exponent and with at least one
// decimal: 1.5e-7 gives 0.00000015.
TEST(FloatText, ShortestPlainDecimal) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {{1.0, "1.0"}, {0.1, "0.1"}, {1e20, "100000000000000000000.0"}, {1.5e-7, "0.00000015"},
                 {-2.25, "-2.25"}, {123456.789, "123456.789"}};
    for (const auto& c : cases) EXPECT_EQ(doc::format_float(c.value), c.text);
}

// Bad input never crashes the readers: truncations of valid documents, random bytes and
// pathological nesting all end in a value or a clean error.
TEST(DocumentFuzz, TruncatedAndRandomInputGivesCleanErrors) {
    const std::string yaml_doc =
        "settings:\n  name: &n \"a\\tb\"\n  env: |\n    x\n    y\ninstall_steps: [vm, !k8s , 'bundle']\n"
        "products: {a: [1, {b: *n}], ? [k] : v}\n# comment\ncert_manager: ~\n";
    const std::string json_doc =
        R"({"settings":{"name":"a","env":"b"},"install_steps":[{"vm":null},"k8s"],"products":{"x":[1,2.5,null,true]}})";
    // Some prefixes are themselves valid YAML, so no outcome is asserted.
    for (std::size_t n = 0; n <= yaml_doc.size(); ++n) (void)config::read_config_yaml(yaml_doc.substr(0, n));
    for (std::size_t n = 0; n <= json_doc.size(); ++n) {
        auto j = doc::json::parse(json_doc.substr(0, n));
        if (j) (void)config::read_config_json(*j);
    }
    // The fixed seed and plain modulo give the same inputs on each run, so a failure can be
    // reproduced.
    std::mt19937 rng(12345);
    const std::string alphabet = "{}[]:,-?!&*'\"|>#~\n \t%@`abc019.";
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        std::size_t len = rng() % 60;
        for (std::size_t k = 0; k < len; ++k) text += alphabet[rng() % alphabet.size()];
        (void)config::read_config_yaml(text);
        if (auto j = doc::json::parse(text)) (void)config::read_config_json(*j);
    }
    // Unlike the random texts, these must be rejected by the YAML config reader. The explicit
    // length 3 keeps the trailing zero byte, which would otherwise end the string.
    for (const std::string& text : {std::string("[[:"), std::string(100000, '['), std::string(100000, '{'),
                                    "a: " + std::string(5000, '[') + "\n", std::string("\xff\xfe\x00", 3)}) {
        auto c = config::read_config_yaml(text);
        EXPECT_FALSE(c.has_value());
        (void)doc::json::parse(text);
    }
}
