/*
 * Calls two validation commands directly with JSON arguments and compares each whole answer as
 * text. An accepted value answers null. A refused value answers an object that lists the problems
 * by field, while a missing or wrongly typed argument answers a plain string that names the
 * argument and the command.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/validation.h"

using installer_ui::commands::CommandAnswer;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// "null" when resolved, "rejected: <error value>" otherwise.
std::string outcome(const CommandAnswer& a) { return a ? a->dump() : "rejected: " + a.error().dump(); }

}  // namespace

TEST(ValidationCommands, DeploymentDomain) {
    using installer_ui::commands::validate_deployment_domain;
    const struct {
        Json args;
        std::string outcome;
    } cases[] = {
        {{{"domain", "apps.example.com"}}, "null"},
        {{{"domain", "example.com:8443"}},
         R"(rejected: {"hostname":[{"code":"domain_port","message":"Remove the port number","params":{"value":"example.com:8443"}}]})"},
        {{{"domain", ""}}, R"(rejected: {"hostname":[{"code":"domain_required","message":"Required","params":{"value":""}}]})"},
        {Json::object(),
         R"(rejected: "invalid args `domain` for command `validate_deployment_domain`: command validate_deployment_domain missing required key domain")"},
        {{{"domain", 8443}},
         R"(rejected: "invalid args `domain` for command `validate_deployment_domain`: invalid type: integer `8443`, expected a string")"},
        {{{"domain", nullptr}},
         R"(rejected: "invalid args `domain` for command `validate_deployment_domain`: invalid type: null, expected a string")"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(validate_deployment_domain(c.args)), c.outcome) << c.args.dump();
}

TEST(ValidationCommands, SshPrivateKeyPath) {
    using installer_ui::commands::validate_ssh_private_key_path;
    // The process id in the name keeps test runs at the same time from sharing one file.
    const fs::path key = fs::temp_directory_path() / ("qv-cmd-key-" + std::to_string(::getpid()));
    // The content is no real key, so the null answer below shows that an existing file is enough.
    std::ofstream(key) << "key";
    const std::string missing = key.string() + ".missing";
    // An empty path is accepted, unlike an empty domain above.
    const struct {
        Json args;
        std::string outcome;
    } cases[] = {
        {{{"path", ""}}, "null"},
        {{{"path", key.string()}}, "null"},
        {{{"path", missing}},
         R"(rejected: {"path":[{"code":"path_does_not_exist","message":"Key file not found: )" + missing +
             R"(","params":{"path":")" + missing + R"("}}]})"},
        {{{"path", Json::array()}},
         R"(rejected: "invalid args `path` for command `validate_ssh_private_key_path`: invalid type: sequence, expected a string")"},
        {{{"paths", "x"}},
         R"(rejected: "invalid args `path` for command `validate_ssh_private_key_path`: command validate_ssh_private_key_path missing required key path")"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(validate_ssh_private_key_path(c.args)), c.outcome) << c.args.dump();
    // Must stay after the loop, since the accepted case needs the file to exist.
    fs::remove(key);
}
