/*
 * Tests applying a map from target paths to CEL expressions on top of a base JSON value. The input
 * is first bound to a CEL context as the variable data; the expressions are then evaluated against
 * that context and their results written at dotted paths in the base. Each table row compares the
 * resulting JSON or the error message as text. The closing tests cover copying, invalid text and
 * an absent map.
 */
#include <gtest/gtest.h>

#include "executors/tasks/product/value_provider/value_transforms.h"

using namespace installer_commons::executors::tasks::product::value_provider;
using nlohmann::json;

namespace {

const json kData = json::parse(R"({"adminUser": {"email": "ops@example.org"}, "port": 587,
    "modules": [{"id": "a", "name": "A"}], "useSsl": false})");

struct Case {
    const char* name;
    TransformMap transforms;
    const char* base;
    const char* expected;  // the resulting JSON, or the error message
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AppliesTransforms : public testing::TestWithParam<Case> {};

TEST_P(AppliesTransforms, AtTheirTargetPaths) {
    auto context = bind_cel_data(kData);
    ASSERT_TRUE(context);
    auto result = apply_value_transforms(GetParam().transforms, *context, json::parse(GetParam().base));
    EXPECT_EQ(result ? result->dump() : result.error().message(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, AppliesTransforms, testing::Values(
    Case{"empty map keeps the base", {}, R"({"keep": 1})", R"({"keep":1})"},
    Case{"empty map keeps a null base", {}, "null", "null"},
    Case{"null base becomes an object", {{"a", "1"}}, "null", R"({"a":1})"},
    Case{"text base becomes an object", {{"a", "1"}}, R"("text")", R"({"a":1})"},
    Case{"three segments nest two objects",
         {{"seeding.firstTenant.adminEmail", "data.adminUser.email"}}, "{}",
         R"({"seeding":{"firstTenant":{"adminEmail":"ops@example.org"}}})"},
    Case{"a number on the way is replaced", {{"a.b", "2"}}, R"({"a": 5, "c": 1})", R"({"a":{"b":2},"c":1})"},
    Case{"existing siblings stay", {{"a.b", "2"}}, R"({"a": {"x": 1}})", R"({"a":{"b":2,"x":1}})"},
    Case{"trailing full stop sets the empty name", {{"a.", "1"}}, "{}", R"({"a":{"":1}})"},
    Case{"empty target sets the empty name of the base", {{"", "1"}}, R"({"z": 0})", R"({"":1,"z":0})"},
    Case{"double full stop gives an empty segment", {{"a..b", "1"}}, "{}", R"({"a":{"":{"b":1}}})"},
    Case{"shorter path first, then replaced by an object",
         {{"a", "1"}, {"a.b", "2"}}, "{}", R"({"a":{"b":2}})"},
    Case{"list and map results", {{"l", "data.modules.map(m, m.id)"}, {"m", "{'k': data.port}"}}, "{}",
         R"({"l":["a"],"m":{"k":587}})"},
    Case{"string conversion", {{"use-ssl", "string(data.useSsl)"}}, "{}", R"({"use-ssl":"false"})"},
    Case{"expressions see the data, not the base", {{"port", "data.port + 1"}}, R"({"port": 1})", R"({"port":588})"}));

// The position counts from one: data. has five characters, so the missing name is reported at
// column 6.
INSTANTIATE_TEST_SUITE_P(Errors, AppliesTransforms, testing::Values(
    Case{"syntax error", {{"a", "data."}}, "{}",
         "invalid CEL expression 'data.': syntax error at line 1, column 6: expected a field name after '.' but found end of input"},
    Case{"missing member", {{"a", "data.nope"}}, "{}", "CEL expression 'data.nope' failed to evaluate: no such key: nope"},
    Case{"undeclared name", {{"a", "adminUser.email"}}, "{}",
         "CEL expression 'adminUser.email' failed to evaluate: undeclared reference to 'adminUser'"},
    Case{"division by zero", {{"a", "data.port / 0"}}, "{}", "CEL expression 'data.port / 0' failed to evaluate: division by zero"},
    Case{"non-JSON result", {{"a", "type(data)"}}, "{}",
         "CEL expression 'type(data)' produced a non-JSON value: a type value (map) has no JSON form"},
    // The first target in byte order fails; the later one would fail differently if it ran.
    Case{"first failure wins", {{"b", "1 / 0"}, {"a", "data.nope"}}, "{}",
         "CEL expression 'data.nope' failed to evaluate: no such key: nope"}));

TEST(BindCelData, CopiesTheDataAndRefusesInvalidText) {
    json data = {{"n", 1}};
    auto context = bind_cel_data(data);
    ASSERT_TRUE(context);
    data["n"] = 2;  // later changes are not seen
    auto result = apply_value_transforms(TransformMap{{"v", "data.n"}}, *context, json::object());
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["v"], 1);

    // 0xC3 starts a two-byte UTF-8 sequence and nothing follows it, so binding fails. The message
    // gives the place of the text as the path root.k.
    auto bad = bind_cel_data(json{{"k", std::string("\xC3")}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "failed to bind CEL variable 'data': text at the root.k is not valid UTF-8");
}

TEST(ApplyValueTransforms, AbsentMapKeepsTheBase) {
    auto context = bind_cel_data(json::object());
    // An empty optional behaves like an empty map: no expression runs and the base comes back as
    // given.
    auto result = apply_value_transforms(std::optional<TransformMap>{}, *context, json{{"x", 1}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->dump(), R"({"x":1})");
}

}  // namespace
