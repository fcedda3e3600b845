/*
 * Exercises the template engine through tables of source text and expected outcome, then through
 * single tests for what a table cannot express. An Environment built from a Syntax compiles a
 * source into a template, and the template is rendered against a JSON context; either stage may
 * return an error instead. The table cases share one context and one set of square-bracket tags,
 * and errors are compared word for word, including template name and line. The single tests cover
 * invalid bytes in the context, the default and refused delimiters, reuse of a compiled template,
 * and input nested deeply enough to threaten the stack.
 */
#include <gtest/gtest.h>

#include "template/template_engine.h"

using namespace installer_commons::template_engine;
using nlohmann::json;

namespace {

// Replaces all six delimiters, so curly tags become ordinary text under this syntax; the case with
// "{{ x }}" in its source relies on that.
Syntax square_brackets() {
    Syntax s;
    s.variable_start = "[[";
    s.variable_end = "]]";
    s.block_start = "[%";
    s.block_end = "%]";
    s.comment_start = "[#";
    s.comment_end = "#]";
    return s;
}

// The cases depend on details here: "nothing" and "plain" are null, "mail" has an empty tag list,
// and "text" holds curly braces that must come out unrendered. Changing a value means changing the
// expected texts, such as the key list printed by the loop over values.global.
const json kContext = json::parse(R"({
    "values": {"global": {"hostname": "qv.example.org", "port": 443, "on": true, "off": false,
               "ratio": 1.5, "nothing": null}, "plain": null},
    "bundles": [{"name": "core", "tags": ["a", "b"]}, {"name": "mail", "tags": []}],
    "secret-providers": {"harbor-pull-secret": {"secret": {"name": "pull"}}},
    "text": "quote \" and {{ braces }}"
})");

struct Case {
    const char* source;
    const char* expected;  // rendered text, or the error message
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing case would be shown as the raw bytes of two pointers.
void PrintTo(const Case& c, std::ostream* os) { *os << c.source; }

class Renders : public testing::TestWithParam<Case> {};

// Folds both stages into one text: the compile error if there is one, otherwise the rendered
// output or the render error. A case therefore does not say which stage failed, only what the
// message is.
TEST_P(Renders, WithSquareBracketTags) {
    Environment env(square_brackets());
    auto t = env.compile(GetParam().source, "catalogue");
    std::string got;
    if (!t) got = t.error().message();
    else if (auto out = t->render(kContext)) got = *out;
    else got = out.error().message();
    EXPECT_EQ(got, GetParam().expected);
}

// Covers printing and tag scanning. Null prints as none, and lists and objects print as JSON with
// a blank after each comma and colon. An index may be written [1] or .0, and a negative one counts
// from the end, so bundles[-1] is "mail" with its empty tags. A hyphen is no part of a name, which
// makes secret-providers a syntax error. The dashes in "[[-" and "-]]" strip blanks and newlines
// on their side, turning "x\n  443  \ny" into "x443y". A comment runs to its own "#]", whatever
// other closing tag it contains.
INSTANTIATE_TEST_SUITE_P(Variables, Renders, testing::Values(
    Case{"host: \"[[ values.global.hostname ]]\"\n", "host: \"qv.example.org\"\n"},
    Case{"[[values.global.port]]/[[ values.global.ratio ]]", "443/1.5"},
    Case{"[[ values.global.on ]] [[ values.global.off ]] [[ values.global.nothing ]]", "true false none"},
    Case{"[[ bundles[1].name ]] [[ bundles.0.name ]] [[ bundles[-1].tags ]]", "mail core []"},
    Case{"[[ values['global'][\"hostname\"] ]]", "qv.example.org"},
    Case{"[[ secret-providers ]]", "syntax error: unexpected character '-' (in catalogue, line 1)"},
    Case{"[[ bundles[0] ]]", "{\"name\": \"core\", \"tags\": [\"a\", \"b\"]}"},
    Case{"[[ text ]]", "quote \" and {{ braces }}"},
    Case{"{{ x }} {% if %} {# c #}", "{{ x }} {% if %} {# c #}"},
    Case{"a [# a comment ]] with tags #]b", "a b"},
    Case{"[[ 'lit' ]][[ 42 ]]", "lit42"},
    Case{"x\n  [[- values.global.port -]]  \ny", "x443y"},
    Case{"[% raw %][[ not rendered ]][% endraw %]", "[[ not rendered ]]"}));

// A missing value is an error, not empty text. The message repeats the path as written and, when a
// parent exists but cannot be entered, says why: values.plain is none, the hostname is a string,
// bundles has no element 5. The "is defined" tests are the way to ask without failing, even when
// the parent is missing too, as in missing.deeper. A null value exists, so "is none" accepts it.
INSTANTIATE_TEST_SUITE_P(StrictUndefined, Renders, testing::Values(
    Case{"line1\n[[ missing ]]", "undefined value 'missing' (in catalogue, line 2)"},
    Case{"[[ values.global.nope ]]", "undefined value 'values.global.nope' (in catalogue, line 1)"},
    Case{"[[ values.plain.hostname ]]",
         "undefined value 'values.plain.hostname' ('values.plain' is none) (in catalogue, line 1)"},
    Case{"[[ values.global.hostname.x ]]",
         "undefined value 'values.global.hostname.x' ('values.global.hostname' is a string) (in catalogue, line 1)"},
    Case{"[[ bundles[5].name ]]", "undefined value 'bundles[5].name' ('bundles' has no element 5) (in catalogue, line 1)"},
    Case{"[% if missing %]x[% endif %]", "undefined value 'missing' (in catalogue, line 1)"},
    Case{"[% for b in nope %][% endfor %]", "undefined value 'nope' (in catalogue, line 1)"},
    Case{"[% if missing is defined %]yes[% else %]no[% endif %]", "no"},
    Case{"[% if values.global.hostname is defined %]yes[% endif %]", "yes"},
    Case{"[% if missing.deeper is not defined %]absent[% endif %]", "absent"},
    Case{"[% if values.plain is none %]none[% endif %]", "none"}));

// loop.index starts at 1 and loop.last holds back the final comma, giving "1:core,2:mail". Looping
// over an object yields its keys, sorted because nlohmann::json stores them so. An inner loop
// still sees the outer variable, and the empty tags of "mail" add nothing. With port 443 the test
// "< 100" fails and the elif is tried next. Comparing a number with a string is an error and does
// not simply count as false.
INSTANTIATE_TEST_SUITE_P(Statements, Renders, testing::Values(
    Case{"[% for b in bundles %][[ loop.index ]]:[[ b.name ]][% if not loop.last %],[% endif %][% endfor %]",
         "1:core,2:mail"},
    Case{"[% for k in values.global %][[ k ]] [% endfor %]", "hostname nothing off on port ratio "},
    Case{"[% for b in bundles %][% for t in b.tags %][[ b.name ]]-[[ t ]] [% endfor %][% endfor %]",
         "core-a core-b "},
    Case{"[% if values.global.port == 443 and 'a' in bundles[0].tags %]tls[% elif true %]no[% endif %]", "tls"},
    Case{"[% if values.global.port < 100 %]low[% elif values.global.hostname != '' %]named[% else %]x[% endif %]",
         "named"},
    Case{"[% if 'zz' not in bundles[0].tags or values.global.off %]ok[% endif %]", "ok"},
    Case{"[% if values.global.port < 'a' %][% endif %]", "cannot compare a number with a string (in catalogue, line 1)"},
    Case{"[% for x in values.global.port %][% endfor %]",
         "cannot iterate over a number ('values.global.port') (in catalogue, line 1)"}));

// Each case breaks one rule of the grammar and pins the text a template author would read. Input
// that ends too early names the closers that would have been accepted, such as elif, else or endif
// after an open if. Filters get a message of their own instead of a complaint about an unexpected
// character.
INSTANTIATE_TEST_SUITE_P(SyntaxErrors, Renders, testing::Values(
    Case{"a\n[[ values.global.hostname", "syntax error: unexpected end of template, expected ']]' (in catalogue, line 2)"},
    Case{"[[ ]]", "syntax error: expected an expression but found end of tag (in catalogue, line 1)"},
    Case{"[[ a b ]]", "syntax error: unexpected 'b' (in catalogue, line 1)"},
    Case{"[[ a | upper ]]", "syntax error: filters are not supported (in catalogue, line 1)"},
    Case{"[[ a. ]]", "syntax error: expected a name after '.' but found end of tag (in catalogue, line 1)"},
    Case{"[# open", "syntax error: unterminated comment, expected '#]' (in catalogue, line 1)"},
    Case{"x\n[% if true %]y", "syntax error: unexpected end of template, expected 'elif' or 'else' or 'endif' (in catalogue, line 2)"},
    Case{"[% endif %]", "syntax error: unexpected 'endif' without a matching opening block (in catalogue, line 1)"},
    Case{"[% set x %]", "syntax error: unknown statement 'set' (in catalogue, line 1)"},
    Case{"[% for in x %][% endfor %]", "syntax error: expected 'for <name> in <expression>' (in catalogue, line 1)"},
    Case{"[% raw %]open", "syntax error: missing endraw for raw block (in catalogue, line 1)"},
    Case{"[[ 'open ]]", "syntax error: unterminated string (in catalogue, line 1)"},
    Case{"[[ a is odd ]]", "syntax error: unknown test 'odd' (known: defined, undefined, none) (in catalogue, line 1)"}));

// A string literal must be UTF-8 wherever it stands; text outside tags, comments and raw
// blocks are copied as bytes and never read as text.
INSTANTIATE_TEST_SUITE_P(InvalidUtf8, Renders, testing::Values(
    Case{"[[ 'l\xe4o' ]]", "syntax error: string literal is not valid UTF-8 (in catalogue, line 1)"},
    Case{"[[ values['l\xe4o'] ]]", "syntax error: string literal is not valid UTF-8 (in catalogue, line 1)"},
    Case{"[[ values.global.port ]]\n[[ bundles[0][\"\xc3\"] ]]",
         "syntax error: string literal is not valid UTF-8 (in catalogue, line 2)"},
    Case{"[[ values | default('l\xe4o') ]]", "syntax error: filters are not supported (in catalogue, line 1)"},
    Case{"[% for c in 'l\xe4o' %][% endfor %]", "syntax error: string literal is not valid UTF-8 (in catalogue, line 1)"},
    Case{"[% if values.global.hostname == 'l\xe4o' %]x[% endif %]",
         "syntax error: string literal is not valid UTF-8 (in catalogue, line 1)"},
    Case{"x\n[% if 'a' in \"\xed\xa0\x80\" %]y[% endif %]",
         "syntax error: string literal is not valid UTF-8 (in catalogue, line 2)"},
    Case{"[[ values \xe4 ]]", "syntax error: unexpected character '\\xE4' (in catalogue, line 1)"},
    Case{"[[ values \xc3\xa4 ]]", "syntax error: unexpected character '\xc3\xa4' (in catalogue, line 1)"},
    Case{"[[ 'l\xc3\xa4o' ]] l\xe4o [# \xe4 #][% raw %]\xe4[% endraw %]", "l\xc3\xa4o l\xe4o \xe4"},
    Case{"[[ values['l\xc3\xa4o'] ]]", "undefined value 'values[\"l\xc3\xa4o\"]' (in catalogue, line 1)"}));

// By default nlohmann's dump throws on a string that is not valid UTF-8, so printing a list or an
// object needs the replacing form to get through.
TEST(TemplateEngine, ContextTextsThatAreNotUtf8DoNotAbortTheRendering) {
    // Printed alone a text is copied as it is; inside a list or an object, in JSON form, each
    // invalid sequence becomes U+FFFD.
    const json context = {{"plain", "l\xe4o"}, {"list", json::array({"l\xe4o"})}, {"map", {{"k\xe4", "v"}}}};
    // The Environment is a temporary that is gone after this statement, so the compiled template
    // must not depend on it when it renders below.
    auto t = Environment(square_brackets()).compile("[[ plain ]] [[ list ]] [[ map ]]", "t");
    ASSERT_TRUE(t);
    auto out = t->render(context);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "l\xe4o [\"l\xef\xbf\xbdo\"] {\"k\xef\xbf\xbd\": \"v\"}");
}

TEST(TemplateEngine, DefaultDelimitersAreTheCurlyOnes) {
    auto t = Environment().compile("{{ name }}{# c #}{% if true %}!{% endif %}", "t");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->render(json{{"name", "x"}}).value(), "x!");
}

// The constructor reports nothing; a bad Syntax shows up as an error from compile. The source "x"
// contains no tag, so the delimiters alone cause the refusal.
TEST(TemplateEngine, RefusesEmptyOrCollidingDelimiters) {
    Syntax s;
    s.variable_start = "";
    EXPECT_EQ(Environment(s).compile("x", "t").error().message(), "invalid template syntax: a delimiter is empty");
    Syntax same;
    same.block_start = same.variable_start;
    EXPECT_EQ(Environment(same).compile("x", "t").error().message(),
              "invalid template syntax: two tags open with the same delimiter");
}

TEST(TemplateEngine, TemplatesAreReusableAcrossContexts) {
    auto t = Environment(square_brackets()).compile("[[ a ]]", "t");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->render(json{{"a", 1}}).value(), "1");
    EXPECT_EQ(t->render(json{{"a", "two"}}).value(), "two");
    // The lookup of `a` fails on an array context; it does not render as empty.
    EXPECT_FALSE(t->render(json::array()));  // no names in a context that is not an object
}

// Each source here is long enough to overflow the stack if nesting were followed without a limit.
// Compile has to return an error, which also means that no deep structure ever gets as far as
// rendering.
TEST(TemplateEngine, DeepNestingIsRefusedNotACrash) {
    std::string deep = "[[ " + std::string(3000, '(') + "1" + std::string(3000, ')') + " ]]";
    auto t = Environment(square_brackets()).compile(deep, "t");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "syntax error: expression nested too deeply (in t, line 1)");

    // A path of 100000 members has no brackets, yet it is refused as well, and so is the long run
    // of "and" after it.
    std::string chain = "[[ a";
    for (int i = 0; i < 100000; ++i) chain += ".b";
    EXPECT_FALSE(Environment(square_brackets()).compile(chain + " ]]", "t"));
    std::string conj = "[% if true";
    for (int i = 0; i < 100000; ++i) conj += " and true";
    EXPECT_FALSE(Environment(square_brackets()).compile(conj + " %][% endif %]", "t"));
    std::string blocks;
    // These blocks are left open, so an error is due whichever check trips first; what matters is
    // that compile returns it.
    for (int i = 0; i < 100000; ++i) blocks += "[% if true %]";
    EXPECT_FALSE(Environment(square_brackets()).compile(blocks, "t"));
}

}  // namespace
