/*
 * Tests the CEL expression engine from source text to outcome. Most checks are table rows that go
 * through run(), which compiles an expression, evaluates it against the sample context and folds a
 * value, an evaluation error or a compile error into one string to compare. A second table
 * converts evaluated values to JSON, and single tests cover what one string cannot show: error
 * kinds, nesting limits, invalid UTF-8, number kinds and the reuse of a program. The last test
 * sends seeded random token strings through the same compile and evaluate steps and asks only for
 * a value or an error with a message.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cel/cel.h"

using namespace installer_commons;
using cel::Value;

namespace {

// Binds the single variable `data` that the tables' expected texts depend on. The object has nine
// keys, which is what the `size(data)` row expects, and `missing` and `nope` have to stay absent
// for the "no such key" rows. Adding, renaming or removing a key here means checking those rows
// too.
cel::Context sample_context() {
    // `big` is the largest unsigned 64-bit number, too large for a CEL int, so it has to arrive as
    // a uint: `data.big` renders with the `u` suffix and `data.big + 1u` overflows. `none` is a
    // key that is present with a null value, so `data.none` gives null while an absent key gives
    // an error.
    auto data = cel::from_json(nlohmann::json::parse(R"({
        "adminUser": {"email": "ops@example.org", "name": "Ops"},
        "port": 587, "big": 18446744073709551615, "ratio": 0.5, "useSsl": true, "none": null,
        "tags": ["a", "b", "c"], "nums": [1, 2, 3], "empty": {}
    })"));
    cel::Context ctx;
    // Nothing else is bound, so a bare `adminUser` or `m` in an expression is an undeclared
    // reference, although `data.adminUser` exists.
    ctx.set("data", *data);
    return ctx;
}

// Evaluates and renders the outcome: the value's debug form, "error: " + message, or
// "compile: " + message.
std::string run(const std::string& expr) {
    // A compile error ends the run here, so rows that expect the "compile: " prefix never reach
    // the evaluator. The prefix also keeps a syntax error from passing for an evaluation error
    // with the same words.
    auto program = cel::compile(expr);
    if (!program) return "compile: " + program.error().message();
    auto result = program->evaluate(sample_context());
    if (!result) return "error: " + result.error().message;
    // The debug form shows most kinds: `42` is an int, `42u` a uint, text is quoted and bytes
    // carry a `b`. A whole double looks like an int, though: `1e3` renders as `1000` and
    // `double(2)` as `2`, so a row with such a result does not prove which of the two kinds came
    // out.
    return result->debug_string();
}

// One table row: a CEL source and the exact string run() has to return for it. Both members point
// at string literals, which live as long as the program, so copies of a row that the test
// framework keeps stay valid.
struct Case {
    const char* expr;
    const char* expected;
};

// GoogleTest finds this overload through the namespace of Case and uses it to show a row's
// parameter as its expression. It has to stay in the same namespace as Case to be found.
void PrintTo(const Case& c, std::ostream* os) { *os << c.expr; }

// Carries only the parameter type. Each INSTANTIATE_TEST_SUITE_P below feeds its rows to the one
// TEST_P body, so a new group of expressions needs a new prefix and rows but no new test code.
class Evaluates : public testing::TestWithParam<Case> {};

// The whole string is compared, so rewording an error message or shifting a reported column fails
// the row. To work out an expected value, follow the evaluation: in `[0, 1].exists(n, 1 / n == 1)`
// the element 0 gives a division by zero, but 1 gives true, which decides the result and drops the
// error. With `all` in place of `exists`, true decides nothing, so the error is the outcome.
TEST_P(Evaluates, ToTheExpectedValueOrError) { EXPECT_EQ(run(GetParam().expr), GetParam().expected) << GetParam().expr; }

// Literals, lists and maps.
INSTANTIATE_TEST_SUITE_P(Literals, Evaluates, testing::Values(
    Case{"null", "null"}, Case{"true", "true"}, Case{"42", "42"}, Case{"42u", "42u"}, Case{"0x1F", "31"},
    Case{"0xFFu", "255u"}, Case{"1.5", "1.5"}, Case{"1e3", "1000"}, Case{".5", "0.5"},
    Case{"-9223372036854775808", "-9223372036854775808"},
    Case{"9223372036854775808", "compile: syntax error at line 1, column 1: integer literal out of range"},
    Case{"18446744073709551615u", "18446744073709551615u"},
    Case{"'it\\'s'", "\"it's\""}, Case{R"("a\tb\u00e9\x41\101")", "\"a\tbéAA\""},
    Case{R"(r"a\nb")", R"("a\\nb")"}, Case{"'''multi\nline'''", "\"multi\nline\""},
    Case{R"(b"\xff\x41")", "b\"\xff" "A\""}, Case{"size(b'abc')", "3"},
    Case{"[1, 'a', [true],]", "[1, \"a\", [true]]"}, Case{"{'b': 1, 'a': 2}", "{\"a\": 2, \"b\": 1}"},
    Case{"{1: 'x', true: 'y', 2u: 'z'}", "{true: \"y\", 1: \"x\", 2u: \"z\"}"},
    Case{"{'a': 1, 'a': 2}", "error: repeated key in map literal: \"a\""},
    Case{"{1.5: 'x'}", "error: unsupported key type: double"},
    Case{"{[1]: 'x'}", "error: unsupported key type: list"}));

// Field access, indexing, has() and in.
INSTANTIATE_TEST_SUITE_P(Access, Evaluates, testing::Values(
    Case{"data.adminUser.email", "\"ops@example.org\""}, Case{"data['adminUser']['name']", "\"Ops\""},
    Case{"data.tags[1]", "\"b\""}, Case{"data.tags[2u]", "\"c\""}, Case{"data.tags[0.0]", "\"a\""},
    Case{"data.tags[3]", "error: index out of range: 3"}, Case{"data.tags[-1]", "error: index out of range: -1"},
    Case{"data.tags['x']", "error: no such overload: list [] string"},
    Case{"data.missing", "error: no such key: missing"},
    Case{"data.port.x", "error: type 'int' does not support field selection"},
    Case{"data.none.x", "error: type 'null_type' does not support field selection"},
    Case{"{1: 'one'}[1u]", "\"one\""}, Case{"{1: 'one'}[1.0]", "\"one\""}, Case{"{1: 'one'}[2]", "error: no such key: 2"},
    Case{"has(data.adminUser)", "true"}, Case{"has(data.nope)", "false"},
    Case{"has(data.nope.deeper)", "error: no such key: nope"},
    Case{"has(data.port.x)", "error: has() of a field of type 'int', which does not support field selection"},
    Case{"'b' in data.tags", "true"}, Case{"'z' in data.tags", "false"}, Case{"2u in data.nums", "true"},
    Case{"'port' in data", "true"}, Case{"'nope' in data", "false"}, Case{"[1] in {'a': 1}", "false"},
    Case{"1 in 'abc'", "error: no such overload: int in string"},
    Case{".data.port", "587"}, Case{"data.big", "18446744073709551615u"}, Case{"data.none", "null"}));

// Arithmetic keeps int, uint and double apart and fails on overflow and division by zero.
INSTANTIATE_TEST_SUITE_P(Arithmetic, Evaluates, testing::Values(
    Case{"1 + 2 * 3 - 4 / 2 % 3", "5"}, Case{"-7 / 2", "-3"}, Case{"-7 % 3", "-1"}, Case{"--5", "5"},
    Case{"3u - 1u", "2u"}, Case{"1.0 / 0.0", "+infinity"}, Case{"7.0 / 2.0", "3.5"},
    Case{"1 + 1u", "error: no such overload: int + uint"}, Case{"1 + 1.0", "error: no such overload: int + double"},
    Case{"1 / 0", "error: division by zero"}, Case{"1u % 0u", "error: modulus by zero"},
    Case{"5.0 % 2.0", "error: no such overload: double % double"},
    Case{"9223372036854775807 + 1", "error: integer overflow"},
    Case{"-9223372036854775808 - 1", "error: integer overflow"},
    Case{"-9223372036854775808 / -1", "error: integer overflow"},
    Case{"-(-9223372036854775808)", "error: integer overflow"}, Case{"0u - 1u", "error: unsigned integer overflow"},
    Case{"data.big + 1u", "error: unsigned integer overflow"}, Case{"-(1u)", "error: no such overload: -(uint)"},
    Case{"'ab' + 'cd'", "\"abcd\""}, Case{"[1] + [2, 3]", "[1, 2, 3]"}, Case{"b'a' + b'b'", "b\"ab\""},
    Case{"'a' + 1", "error: no such overload: string + int"}, Case{"data.port + 1", "588"}));

// Comparisons: numbers compare by value across kinds, other kinds must match for ordering.
INSTANTIATE_TEST_SUITE_P(Comparisons, Evaluates, testing::Values(
    Case{"1 == 1.0", "true"}, Case{"1u == 1", "true"}, Case{"-1 < 1u", "true"}, Case{"2 > 1.5", "true"},
    Case{"9223372036854775807 < 9223372036854775808.0", "true"},
    Case{"18446744073709551615u > 9223372036854775807", "true"},
    Case{"0.0 / 0.0 == 0.0 / 0.0", "false"}, Case{"1 < 0.0 / 0.0", "false"},
    Case{"'a' == 1", "false"}, Case{"null == null", "true"}, Case{"[1, 'a'] == [1.0, 'a']", "true"},
    Case{"{'a': 1} == {'a': 1u}", "true"}, Case{"{'a': 1} != {'a': 2}", "true"},
    Case{"'abc' < 'abd'", "true"}, Case{"b'a' < b'b'", "true"}, Case{"false < true", "true"},
    Case{"'a' < 1", "error: no such overload: string < int"},
    Case{"[1] < [2]", "error: no such overload: list < list"}, Case{"type(1) == int", "true"},
    Case{"type('x') == string && type(data) == map", "true"}));

// Logic: && and || absorb errors when the other side decides; ?: needs a bool.
INSTANTIATE_TEST_SUITE_P(Logic, Evaluates, testing::Values(
    Case{"true && false", "false"}, Case{"false || true", "true"}, Case{"!true", "false"}, Case{"!!true", "true"},
    Case{"data.missing && false", "false"}, Case{"false && data.missing", "false"},
    Case{"data.missing || true", "true"}, Case{"true || 1 / 0 == 1", "true"},
    Case{"data.missing && true", "error: no such key: missing"},
    Case{"true && data.missing", "error: no such key: missing"},
    Case{"1 && false", "false"}, Case{"1 && true", "error: no such overload: int && bool"},
    Case{"!1", "error: no such overload: !(int)"},
    Case{"data.useSsl ? 'yes' : 'no'", "\"yes\""}, Case{"false ? 1 / 0 : 2", "2"},
    Case{"1 ? 2 : 3", "error: no such overload: ?: with a condition of type 'int'"},
    Case{"false ? 1 : true ? 2 : 3", "2"},
    Case{"true ? false ? 1 : 2 : 3", "compile: syntax error at line 1, column 14: expected ':' but found '?'"}));

// Functions and conversions.
INSTANTIATE_TEST_SUITE_P(Functions, Evaluates, testing::Values(
    Case{"size('héllo')", "5"}, Case{"'abc'.size()", "3"}, Case{"size(data.tags)", "3"}, Case{"size(data)", "9"},
    Case{"size(1)", "error: no such overload: size(int)"},
    Case{"string(data.useSsl)", "\"true\""}, Case{"string(42)", "\"42\""}, Case{"string(42u)", "\"42\""},
    Case{"string(1.5)", "\"1.5\""}, Case{"string(b'ok')", "\"ok\""}, Case{"string(null)", "error: no such overload: string(null_type)"},
    Case{"string(b'\\xff')", "error: string() of bytes that are not valid UTF-8"},
    Case{"int('-12')", "-12"}, Case{"int(' 1')", "error: cannot convert \" 1\" to int"}, Case{"int(2.9)", "2"},
    Case{"int(-2.9)", "-2"}, Case{"int(1e19)", "error: integer overflow: 1e+19 is out of the int range"},
    Case{"int(18446744073709551615u)", "error: integer overflow: 18446744073709551615u is out of the int range"},
    Case{"int(0.0/0.0)", "error: integer overflow: NaN is out of the int range"},
    Case{"uint(5)", "5u"}, Case{"uint(-1)", "error: unsigned integer overflow: -1 is negative"},
    Case{"uint('18446744073709551615')", "18446744073709551615u"}, Case{"uint('-1')", "error: cannot convert \"-1\" to uint"},
    Case{"double(2)", "2"}, Case{"double('2.5')", "2.5"}, Case{"double('x')", "error: cannot convert \"x\" to double"},
    Case{"bool('true')", "true"}, Case{"bytes('é')", "b\"é\""}, Case{"dyn(1) + 1", "2"},
    Case{"data.adminUser.email.contains('@')", "true"}, Case{"'abc'.startsWith('ab')", "true"},
    Case{"'abc'.startsWith('abcd')", "false"}, Case{"'abc'.endsWith('bc')", "true"},
    Case{"'abc'.endsWith('xabc')", "false"}, Case{"'abc'.contains(1)", "error: no such overload: string.contains(int)"}));

// Durations and timestamps.
INSTANTIATE_TEST_SUITE_P(Time, Evaluates, testing::Values(
    Case{"duration('1h30m')", "duration(\"5400s\")"}, Case{"string(duration('-1.5s'))", "\"-1.5s\""},
    Case{"duration('1ms') + duration('250us')", "duration(\"0.00125s\")"}, Case{"-duration('2s')", "duration(\"-2s\")"},
    Case{"duration('0')", "duration(\"0s\")"}, Case{"duration('1x')", "error: invalid duration \"1x\""},
    Case{"duration('h')", "error: invalid duration \"h\""},
    Case{"duration('87660000h')", "duration(\"315576000000s\")"},
    Case{"duration('87660001h')", "error: duration out of range"},
    Case{"duration('1m') > duration('59s')", "true"}, Case{"duration('1s') == duration('1000ms')", "true"},
    Case{"timestamp('2026-12-15T04:33:30.5+01:00')", "timestamp(\"2026-12-15T03:33:30.5Z\")"},
    Case{"string(timestamp('2024-02-29T00:00:00Z'))", "\"2024-02-29T00:00:00Z\""},
    Case{"timestamp('2023-02-29T00:00:00Z')", "error: invalid timestamp \"2023-02-29T00:00:00Z\""},
    Case{"timestamp('2026-12-15 03:33:30Z')", "error: invalid timestamp \"2026-12-15 03:33:30Z\""},
    Case{"timestamp('1969-12-31T23:59:59.25Z')", "timestamp(\"1969-12-31T23:59:59.25Z\")"},
    Case{"int(timestamp('1969-12-31T23:59:59.25Z'))", "-1"}, Case{"timestamp(86400)", "timestamp(\"1970-01-02T00:00:00Z\")"},
    Case{"timestamp('2026-01-01T00:00:00Z') + duration('24h')", "timestamp(\"2026-01-02T00:00:00Z\")"},
    Case{"timestamp('2026-01-02T00:00:00Z') - timestamp('2026-01-01T00:00:00Z')", "duration(\"86400s\")"},
    Case{"timestamp('9999-12-31T23:59:59Z') + duration('1s')", "error: timestamp out of range"},
    Case{"timestamp('2026-01-01T00:00:00Z') < timestamp('2026-01-01T00:00:00.000000001Z')", "true"},
    Case{"timestamp('2026-01-01T00:00:00Z') + 1", "error: no such overload: google.protobuf.Timestamp + int"},
    Case{"type(duration('1s'))", "google.protobuf.Duration"}));

// Macros.
INSTANTIATE_TEST_SUITE_P(Macros, Evaluates, testing::Values(
    Case{"data.nums.map(n, n * 2)", "[2, 4, 6]"}, Case{"data.nums.filter(n, n > 1)", "[2, 3]"},
    Case{"data.nums.map(n, n > 1, n * 10)", "[20, 30]"}, Case{"data.nums.all(n, n > 0)", "true"},
    Case{"data.nums.exists(n, n == 2)", "true"}, Case{"data.nums.exists_one(n, n > 1)", "false"},
    Case{"data.adminUser.map(k, k)", "[\"email\", \"name\"]"},
    Case{"[0, 1].exists(n, 1 / n == 1)", "true"}, Case{"[0, 1].all(n, 1 / n == 1)", "error: division by zero"},
    Case{"[1, 0].all(n, n > 0 && 1 / n == 1)", "false"},
    Case{"data.nums.map(n, m)", "error: undeclared reference to 'm'"},
    Case{"data.port.all(n, true)", "error: macro over a value of type 'int', which is neither a list nor a map"},
    Case{"data.nums.all(n, n)", "error: the predicate of a macro gave a value of type 'int' instead of bool"}));

// Syntax errors name the position.
INSTANTIATE_TEST_SUITE_P(SyntaxErrors, Evaluates, testing::Values(
    Case{"", "compile: syntax error at line 1, column 1: unexpected end of input"},
    Case{"data.", "compile: syntax error at line 1, column 6: expected a field name after '.' but found end of input"},
    Case{"(1 + 2", "compile: syntax error at line 1, column 7: expected ')' but found end of input"},
    Case{"1 +\n* 2", "compile: syntax error at line 2, column 1: unexpected '*'"},
    Case{"a = 1", "compile: syntax error at line 1, column 3: unexpected '=' (equality is written '==')"},
    Case{"a & b", "compile: syntax error at line 1, column 3: unexpected '&' (did you mean '&&'?)"},
    Case{"'open", "compile: syntax error at line 1, column 1: unterminated string literal"},
    Case{"'\\q'", "compile: syntax error at line 1, column 2: invalid escape sequence '\\q'"},
    Case{"1 2", "compile: syntax error at line 1, column 3: unexpected number after the end of the expression"},
    Case{"if", "compile: syntax error at line 1, column 1: 'if' is a reserved word"},
    Case{"foo(1)", "compile: syntax error at line 1, column 1: undeclared function 'foo'"},
    Case{"data.lower()", "compile: syntax error at line 1, column 6: undeclared function 'lower'"},
    Case{"size(1, 2)", "compile: syntax error at line 1, column 1: function 'size' takes 1 argument, got 2"},
    Case{"has(data)", "compile: syntax error at line 1, column 1: has() takes one field selection, like has(data.field)"},
    Case{"[1].map(1, 2)", "compile: syntax error at line 1, column 5: the first argument of 'map' must be a variable name"},
    Case{"1.5u", "compile: syntax error at line 1, column 4: unexpected character 'u' after a number"},
    Case{"'\\ud800'", "compile: syntax error at line 1, column 2: escape sequence is not a valid code point"}));

// Checks the kind and name of an evaluation error, which run() reduces to its message. They let a
// caller tell an unknown variable from other failures without parsing text.
TEST(CelErrors, UndeclaredNamesAreToldApartWithTheName) {
    // The left side is 587 > 1, which is true, so `&&` cannot absorb the error from the right
    // side. With a false left side the result would be false and no error would surface. The
    // unknown name is found during evaluation, so compiling has to succeed.
    auto program = cel::compile("data.port > 1 && adminUser.email == ''");
    ASSERT_TRUE(program);
    auto result = program->evaluate(sample_context());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, cel::EvalError::Kind::undeclared_reference);
    EXPECT_EQ(result.error().name, "adminUser");
    EXPECT_EQ(result.error().message, "undeclared reference to 'adminUser'");

    // Here the variable `data` is known and only the key is absent, so the kind is `runtime` and
    // not `undeclared_reference`.
    auto missing = cel::compile("data.nope")->evaluate(sample_context());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, cel::EvalError::Kind::runtime);
}

// Source text that nests without bound could exhaust the stack of a recursive parser or evaluator.
// The inputs here are well formed, so depth is the only ground for refusing them, and the refusal
// has to be an ordinary compile error.
TEST(CelErrors, DeepNestingIsRefusedNotACrash) {
    std::string deep(5000, '(');
    // Closes each of the 5000 parentheses, so that the error cannot come from a missing `)`.
    deep += "1" + std::string(5000, ')');
    auto program = cel::compile(deep);
    ASSERT_FALSE(program);
    EXPECT_NE(program.error().message().find("expression nested too deeply"), std::string::npos);
    // Prefix operators nest as well: each `!` takes the rest of the text as its operand, without
    // any bracket to count.
    std::string negations(5000, '!');
    EXPECT_FALSE(cel::compile(negations + "true"));

    // Long chains need no recursion to parse but make a tall tree: refused as well.
    std::string chain = "data";
    // Each `.a` selects from everything before it, so every step puts one more level on top of the
    // tree.
    for (int i = 0; i < 100000; ++i) chain += ".a";
    auto tall = cel::compile(chain);
    ASSERT_FALSE(tall);
    EXPECT_NE(tall.error().message().find("expression nested too deeply"), std::string::npos);
    // Addition groups to the left, `1 + 1 + 1` being `(1 + 1) + 1`, so a flat-looking sum also
    // gains a level with each operator.
    std::string sum = "1";
    for (int i = 0; i < 100000; ++i) sum += " + 1";
    EXPECT_FALSE(cel::compile(sum));
    std::string conj = "true";
    for (int i = 0; i < 100000; ++i) conj += " && true";
    EXPECT_FALSE(cel::compile(conj));
    // The limit must still let plausible long expressions through: the first 1 and 300 additions
    // make 301. No variable is used, so an empty context is enough.
    std::string ok = "1";
    for (int i = 0; i < 300; ++i) ok += " + 1";
    EXPECT_EQ(cel::compile(ok)->evaluate(cel::Context())->as_int(), 301);
}

// The byte C3 opens a two-byte UTF-8 sequence and needs a byte from 80 to BF after it, but 28 is a
// plain `(`. These are C++ escapes, so the raw bytes reach the compiler, unlike `'\\xff'` in the
// tables, which CEL decodes itself. The message carries no line or column.
TEST(CelErrors, InvalidUtf8SourceIsRefused) {
    auto program = cel::compile("'\xC3\x28'");
    ASSERT_FALSE(program);
    EXPECT_EQ(program.error().message(), "syntax error: the expression is not valid UTF-8");
}

// One row of the JSON table. The expression itself has to evaluate; an error text in `json` stands
// for a failure of the conversion.
struct JsonCase {
    const char* expr;
    const char* json;  // expected compact JSON, or the error message
};

// A fixture of its own because its rows are JsonCase and a parameterised fixture has one parameter
// type.
class ConvertsToJson : public testing::TestWithParam<JsonCase> {};

TEST_P(ConvertsToJson, AsTheTableSays) {
    // The program and the context are temporaries that end with this statement, while the value is
    // converted afterwards, so the value must not refer back into either of them.
    auto value = cel::compile(GetParam().expr)->evaluate(sample_context());
    // Stops a row whose expression fails to evaluate, so that an evaluation error is never
    // compared with an expected conversion error.
    ASSERT_TRUE(value) << value.error().message;
    auto json = cel::to_json(*value);
    EXPECT_EQ(json ? json->dump() : json.error().message(), GetParam().json) << GetParam().expr;
}

// NaN and the infinities become null because JSON has no such numbers, bytes become base64, and
// map keys become strings. Durations become a signed 64-bit count of nanoseconds: 2562047h is
// 9223369200 s, or 9223369200000000000 ns, just under the maximum of 9223372036854775807, while
// one hour more exceeds it and is an error. A nested failure collects its place from the inside
// out, so `{'k': [uint]}` names list element 0 first and then map entry "k".
INSTANTIATE_TEST_SUITE_P(Values, ConvertsToJson, testing::Values(
    JsonCase{"null", "null"}, JsonCase{"true", "true"}, JsonCase{"-3", "-3"},
    JsonCase{"18446744073709551615u", "18446744073709551615"}, JsonCase{"2.5", "2.5"},
    JsonCase{"0.0 / 0.0", "null"}, JsonCase{"-1.0 / 0.0", "null"}, JsonCase{"'x'", "\"x\""},
    JsonCase{"b'hello'", "\"aGVsbG8=\""}, JsonCase{"b'hi'", "\"aGk=\""}, JsonCase{"b''", "\"\""},
    JsonCase{"[1, 'a', [null]]", "[1,\"a\",[null]]"},
    JsonCase{"{2: 'i', 3u: 'u', true: 'b', 's': 'x'}", "{\"2\":\"i\",\"3\":\"u\",\"s\":\"x\",\"true\":\"b\"}"},
    JsonCase{"data.adminUser", "{\"email\":\"ops@example.org\",\"name\":\"Ops\"}"},
    JsonCase{"duration('1.5s')", "1500000000"}, JsonCase{"-duration('2562047h')", "-9223369200000000000"},
    JsonCase{"duration('2562048h')", "the duration 9223372800s does not fit a signed 64-bit count of nanoseconds"},
    JsonCase{"timestamp('2026-12-15T04:33:30+01:00')", "\"2026-12-15T03:33:30Z\""},
    JsonCase{"int", "a type value (int) has no JSON form"},
    JsonCase{"[1, type(1)]", "a type value (int) has no JSON form (list element 1)"},
    JsonCase{"{'k': [uint]}", "a type value (uint) has no JSON form (list element 0) (map entry \"k\")"}));

// Covers what conversion from JSON has to check and preserve: the encoding of text, reported with
// its path, and the kind of each number.
TEST(CelJson, FromJsonRefusesInvalidUtf8AndKeepsIntegerKinds) {
    // The nested braces build the object {"a": {"b": ...}}. The byte FF never occurs in UTF-8, and
    // the JSON library accepts it in a string when the value is built, so from_json has to detect
    // it. The path in the message, `a.b`, follows the nesting.
    auto bad = cel::from_json(nlohmann::json{{"a", {{"b", std::string("\xff")}}}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "text at the root.a.b is not valid UTF-8");

    // One number for each case: 5 and -5 fit an int and become one, the third exceeds the int
    // range and becomes a uint, and 1.0 stays a double although its value is whole.
    auto v = cel::from_json(nlohmann::json::parse(R"([5, -5, 18446744073709551615, 1.0])"));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->debug_string(), "[5, -5, 18446744073709551615u, 1]");
    // The double 1.0 renders as `1`, just as an int would, so the text above cannot prove its kind
    // and it is checked directly.
    EXPECT_EQ(v->as_list()[3].kind(), cel::Kind::dbl);
}

// Runs one compiled program against two contexts that bind the same name to different objects: 2 *
// 2 gives 4 and 21 * 2 gives 42. A value kept in the program from the first run would spoil the
// second result.
TEST(CelProgram, ContextsAreIndependentAndProgramsReusable) {
    auto program = cel::compile("data.n * 2");
    ASSERT_TRUE(program);
    cel::Context a, b;
    a.set("data", *cel::from_json(nlohmann::json{{"n", 2}}));
    b.set("data", *cel::from_json(nlohmann::json{{"n", 21}}));
    EXPECT_EQ(program->evaluate(a)->as_int(), 4);
    EXPECT_EQ(program->evaluate(b)->as_int(), 42);
    EXPECT_EQ(program->source(), "data.n * 2");
}

}  // namespace

namespace {

// Random texts made of CEL's own tokens (and now and then a stray byte): every one must end in
// a value, a compile error or an evaluation error, never a crash, a hang or a sanitizer report.
// The seed is fixed so that a failure can be replayed; the failing text is printed.
TEST(CelFuzz, RandomExpressionsEndInAValueOrACleanError) {
    // The pieces are joined without separators, so neighbours can fuse into new tokens: `1`
    // followed by `0x1F` reads `10x1F`. ` in ` brings its own spaces because it would otherwise
    // merge with a name beside it. The field names match sample_context(), so some paths resolve,
    // and the quote followed by a backslash opens a string that may never end.
    static const std::vector<std::string> tokens = {
        "data", ".", "adminUser", "email", "tags", "nums", "port", "big", "ratio", "none", "empty", "x",
        "(", ")", "[", "]", "{", "}", ",", ":", "?", "!", "-", "+", "*", "/", "%", "==", "!=", "<", "<=",
        ">", ">=", "&&", "||", " in ", "has", "size", "string", "int", "uint", "double", "bool", "type",
        "startsWith", "endsWith", "contains", "matches", "exists", "all", "map", "filter", "true", "false",
        "null", "0", "1", "-1", "9223372036854775807", "18446744073709551615u", "1.5", "1e308", "0x1F",
        "\"s\"", "'q'", "\"\\u00e9\"", "b\"by\"", "r\"raw\\n\"", "\"\"\"tri\"\"\"", "\"\\", " ", "\n"};
    // The standard fixes the number sequence of this engine for a given seed, and the code below
    // reduces it with `%` instead of a library distribution, whose results may differ between
    // implementations. Changing the token list or the number of draws changes the expressions that
    // follow.
    std::mt19937_64 rng(20261215);
    const cel::Context context = sample_context();
    int values = 0, compile_errors = 0, eval_errors = 0;
    for (int i = 0; i < 50000; ++i) {
        std::string text;
        // Gives 1 to 14 pieces, so the text is empty only if every chosen piece were, and none is.
        const int length = 1 + static_cast<int>(rng() % 14);
        for (int k = 0; k < length; ++k) {
            // About one piece in forty is a raw byte from 0 to 255. It can be a zero byte, which
            // std::string keeps as ordinary content, or one that makes the text invalid UTF-8.
            if (rng() % 40 == 0) text += static_cast<char>(rng() % 256);
            else text += tokens[rng() % tokens.size()];
        }
        // Adds the number and the text of the expression to any assertion that fails during this
        // iteration; the trace ends with the iteration.
        SCOPED_TRACE(testing::Message() << "expression #" << i << ": " << text);
        auto program = cel::compile(text);
        if (!program) {
            EXPECT_FALSE(program.error().message().empty());
            ++compile_errors;
            continue;
        }
        auto result = program->evaluate(context);
        // A value is only counted, not compared, since nothing here knows the right result of a
        // random expression.
        if (result) ++values;
        else {
            EXPECT_FALSE(result.error().message.empty());
            ++eval_errors;
        }
    }
    // The generator reaches all three outcomes, so the test exercises the evaluator too.
    EXPECT_GT(values, 100);
    // Each iteration raises exactly one of the three counters, so they add up to 50000 and the
    // floor of 100 is 0.2 percent for each outcome. A change to the tokens that left almost
    // nothing but syntax errors would fail here.
    EXPECT_GT(eval_errors, 100);
    EXPECT_GT(compile_errors, 100);
}

}  // namespace
