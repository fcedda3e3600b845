#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/validation/config_errors.h"
#include "config/validation/ssh_settings.h"
#include "support/env_guard.h"

using namespace installer_commons;
using namespace installer_commons::config::validation;
using E = config::ConfigValidationError;
namespace fs = std::filesystem;

namespace {

// A folder with one of each kind of object a key path can name; it doubles as $HOME.
class KeyFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qv-keypath-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        std::ofstream(dir / "id_rsa") << "key";
        std::ofstream(dir / "id_rsa.pub") << "ssh-rsa AAAA";
        fs::create_directory(dir / "folder");
        fs::create_symlink(dir / "id_rsa", dir / "link");
        fs::create_symlink(dir / "gone", dir / "broken");
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        env.set("HOME", dir.string());
    }
    void TearDown() override {
        fs::permissions(dir, fs::perms::owner_all);
        fs::remove_all(dir);
    }
    std::string at(const char* name) const { return (dir / name).string(); }

    fs::path dir;
    qv_test::EnvGuard env;
};

std::string json_of(const FieldErrorMap& map) { return map.to_json().dump(); }

std::string not_found(const std::string& expanded, const std::string& as_given) {
    return R"({"path":[{"code":"path_does_not_exist","message":"Key file not found: )" + expanded +
           R"(","params":{"path":")" + as_given + R"("}}]})";
}

}  // namespace

TEST_F(KeyFiles, KeyPathRule) {
    struct Case {
        std::string path;
        bool accepted;
        std::string expanded;  // shown in the message when rejected
    } cases[] = {
        {"", true, ""},
        {at("id_rsa"), true, ""},
        {at("link"), true, ""},
        {"~/id_rsa", true, ""},
        {"~", false, dir.string()},
        {"~/missing", false, at("missing")},
        {"~nobody/id_rsa", false, "~nobody/id_rsa"},
        {at("folder"), false, at("folder")},
        {at("broken"), false, at("broken")},
        {at("fifo"), false, at("fifo")},
        {" " + at("id_rsa"), false, " " + at("id_rsa")},
    };
    for (const auto& c : cases) {
        auto map = validate_key_path(c.path);
        if (c.accepted) {
            EXPECT_TRUE(map.is_empty()) << c.path << ": " << json_of(map);
        } else {
            EXPECT_EQ(json_of(map), not_found(c.expanded, c.path)) << c.path;
        }
    }
}

// The private-key path the wizard checks: the file rule, then a public key is refused.
TEST_F(KeyFiles, PrivateKeyPathRefusesPublicKeys) {
    std::ofstream(dir / "openssh") << "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n";
    std::ofstream(dir / "pem_pub") << "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n";
    std::ofstream(dir / "rfc4716") << "---- BEGIN SSH2 PUBLIC KEY ----\n";
    std::ofstream(dir / "ecdsa.pub") << "\n ecdsa-sha2-nistp256 AAAAE2VjZHNh";
    std::ofstream(dir / "sk.pub") << "sk-ssh-ed25519@openssh.com AAAA";
    std::ofstream(dir / "empty");
    const auto refused = [&](const std::string& expanded, const std::string& as_given) {
        return R"({"path":[{"code":"not_a_private_key","message":"This is a public key, not a private key: )" + expanded +
               R"x( (choose the file without .pub)","params":{"path":")x" + as_given + R"("}}]})";
    };
    struct Case {
        std::string path;
        std::string expected;  // empty: accepted
    } cases[] = {
        {at("openssh"), ""},
        {at("id_rsa"), ""},
        {at("empty"), ""},
        {"", ""},
        {at("id_rsa.pub"), refused(at("id_rsa.pub"), at("id_rsa.pub"))},
        {"~/id_rsa.pub", refused(at("id_rsa.pub"), "~/id_rsa.pub")},
        {at("pem_pub"), refused(at("pem_pub"), at("pem_pub"))},
        {at("ecdsa.pub"), refused(at("ecdsa.pub"), at("ecdsa.pub"))},
        {at("sk.pub"), refused(at("sk.pub"), at("sk.pub"))},
        {at("rfc4716"), refused(at("rfc4716"), at("rfc4716"))},
        {at("missing"), not_found(at("missing"), at("missing"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto map = validate_private_key_path(c.path);
        EXPECT_EQ(map.is_empty() ? "" : json_of(map), c.expected);
    }
}

TEST_F(KeyFiles, RelativePathsFromTheWorkingDirectory) {
    const auto cwd = fs::current_path();
    fs::current_path(dir);
    EXPECT_TRUE(validate_key_path("id_rsa").is_empty());
    EXPECT_EQ(json_of(validate_key_path("folder")), not_found("folder", "folder"));
    fs::current_path(cwd);
}

TEST_F(KeyFiles, FolderWithoutSearchPermission) {
    if (::geteuid() == 0) GTEST_SKIP() << "root passes every permission check";
    fs::create_directory(dir / "locked");
    std::ofstream(dir / "locked" / "id_rsa") << "key";
    fs::permissions(dir / "locked", fs::perms::none);
    EXPECT_FALSE(validate_key_path(at("locked") + "/id_rsa").is_empty());
    fs::permissions(dir / "locked", fs::perms::owner_all);
}

TEST_F(KeyFiles, SettingsFindingsAndTheirConfigurationErrors) {
    const auto ssh = [&](std::string user, std::string pub, std::string key) {
        return config::SshConfig{std::move(user), {pub}, {key}, std::nullopt};
    };
    struct Case {
        config::SshConfig settings;
        std::string json;  // "" when nothing is found
        std::vector<E> errors;
    } cases[] = {
        {ssh(" ", at("id_rsa.pub"), at("id_rsa")), "", {}},
        {ssh("root", at("id_rsa.pub"), ""), "", {}},
        {ssh("", at("id_rsa.pub"), at("id_rsa")), R"({"user":[{"code":"length","message":null,"params":{"min":1,"value":""}}]})",
         {E::MissedSshConfig{}}},
        {ssh("root", at("gone.pub"), at("id_rsa")), R"({"public_key":)" + not_found(at("gone.pub"), at("gone.pub")) + "}",
         {E::PathDoesNotExist{}}},
        {ssh("", at("id_rsa.pub"), "~/gone"),
         R"({"private_key":)" + not_found(at("gone"), "~/gone") +
             R"(,"user":[{"code":"length","message":null,"params":{"min":1,"value":""}}]})",
         {E::MissedSshConfig{}, E::SshPrivateKeyNotFound{"~/gone"}}},
        {ssh("", at("gone.pub"), at("folder")),
         R"({"private_key":)" + not_found(at("folder"), at("folder")) + R"(,"public_key":)" +
             not_found(at("gone.pub"), at("gone.pub")) +
             R"(,"user":[{"code":"length","message":null,"params":{"min":1,"value":""}}]})",
         {E::MissedSshConfig{}, E::PathDoesNotExist{}, E::SshPrivateKeyNotFound{at("folder")}}},
    };
    for (const auto& c : cases) {
        auto map = validate_ssh_config(c.settings);
        if (c.json.empty()) {
            EXPECT_TRUE(map.is_empty()) << json_of(map);
            continue;
        }
        EXPECT_EQ(json_of(map), c.json);
        EXPECT_EQ(ssh_config_errors(map, c.settings.private_key.path), c.errors) << c.json;
    }
}

TEST(SshConfigErrors, NeverEmpty) {
    // A map with a field the mapping does not name still reports the settings as missing.
    FieldErrorMap other;
    other.add("private_key_password", FieldError{"length", std::nullopt, {}});
    EXPECT_EQ(ssh_config_errors(other, "/k"), std::vector<E>{E::MissedSshConfig{}});
}

TEST(FieldErrorsToConfigErrors, OneErrorPerField) {
    FieldErrorMap nested_only;
    FieldErrorMap admin;
    admin.add("email", FieldError{"email", std::nullopt, {}});
    admin.add("first_name", FieldError{"length", std::nullopt, {}});
    nested_only.add_nested("admin_user", admin);

    FieldErrorMap hostname;
    hostname.add("hostname", FieldError{"domain_port", "Remove the port number", {}});
    hostname.add("hostname", FieldError{"domain_tld", std::nullopt, {}});

    FieldErrorMap mixed;
    mixed.add("key_path", FieldError{"path_does_not_exist", std::nullopt, {}});
    mixed.add("from", FieldError{"email", std::nullopt, {}});
    mixed.add("cert_path", FieldError{"path_does_not_exist", std::nullopt, {}});
    mixed.add("email", FieldError{"email", std::nullopt, {}});
    mixed.add("hostname", FieldError{"domain_required", "Required", {}});
    mixed.add_nested("admin_user", admin);

    const struct {
        const FieldErrorMap& map;
        std::vector<E> errors;
    } cases[] = {
        {hostname, {E::HostnameIsRequired{}}},
        {nested_only, {E::InvalidConfiguration{}}},
        {mixed,
         {E::InvalidConfiguration{}, E::SmtpInvalidEmail{}, E::SmtpInvalidEmail{}, E::HostnameIsRequired{},
          E::InvalidConfiguration{}}},
    };
    for (const auto& c : cases) EXPECT_EQ(field_errors_to_config_errors(c.map), c.errors) << json_of(c.map);
}
