#include <gtest/gtest.h>

#include "config/validation/provider_transforms.h"

using namespace installer_commons::config::validation;

namespace {

struct Case {
    const char* expression;
    const char* message;  // nullptr when the entry passes
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.expression; }

class ChecksTransformEntry : public testing::TestWithParam<Case> {};

TEST_P(ChecksTransformEntry, ReportsOnlyWhatMakesItUnusable) {
    auto problem = check_transform_entry("app.target", GetParam().expression);
    if (!GetParam().message) {
        EXPECT_FALSE(problem) << problem->message;
        return;
    }
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->target, "app.target");
    EXPECT_EQ(problem->message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Entries, ChecksTransformEntry, testing::Values(
    Case{"data.installedModules", nullptr},        // a member the empty data lacks still passes
    Case{"string(data.useSsl)", nullptr},
    Case{"data.a + 1u", nullptr},                  // type mismatches pass
    Case{"1 / 0", nullptr},
    Case{"data.missing + other", nullptr},         // evaluation stops at the missing member
    Case{"installedModules",
         "references undeclared variable 'installedModules' \u2014 only `data` is available (did you forget the `data.` prefix?)"},
    Case{"adminUser.email",
         "references undeclared variable 'adminUser' \u2014 only `data` is available (did you forget the `data.` prefix?)"},
    Case{"size(data) == 0 ? other : 1",
         "references undeclared variable 'other' \u2014 only `data` is available (did you forget the `data.` prefix?)"},
    Case{"data.", "invalid CEL: syntax error at line 1, column 6: expected a field name after '.' but found end of input"},
    Case{"lower(data.x)", "invalid CEL: syntax error at line 1, column 1: undeclared function 'lower'"}));

TEST(ValidateTransformMap, EmptyMapIsOneProblemWithoutTarget) {
    auto problems = validate_transform_map({});
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], (TransformError{std::nullopt, "must not be an empty map"}));
}

TEST(ValidateTransformMap, ListsEveryProblemInTargetOrder) {
    auto problems = validate_transform_map({{"z", "bad("}, {"ok", "data.x"}, {"a", "x"}});
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0].target, "a");
    EXPECT_EQ(problems[1].target, "z");
    EXPECT_EQ(problems[1].message, "invalid CEL: syntax error at line 1, column 5: unexpected end of input");
    EXPECT_TRUE(validate_transform_map({{"a", "data.x"}}).empty());
}

TEST(TransformErrorsToConfigErrors, OnePerProblemInOrder) {
    using E = installer_commons::config::ConfigValidationError;
    auto errors = transform_errors_to_config_errors(
        "value-provider.platform-core", {{std::nullopt, "must not be an empty map"}, {"smtp.host", "invalid CEL: x"}});
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].to_string(),
              R"(InvalidProviderTransform { scope: "value-provider.platform-core", target: None, message: "must not be an empty map" })");
    EXPECT_EQ(errors[1], (E::InvalidProviderTransform{"value-provider.platform-core", "smtp.host", "invalid CEL: x"}));
    EXPECT_TRUE(transform_errors_to_config_errors("chart.x.value-provider", {}).empty());
}

}  // namespace
