/*
 * Calls the two validation commands directly with JSON arguments and compares each answer as text.
 * A passing answer is JSON null; a refusal is either a plain string, for arguments that cannot be
 * read, or an object that maps a field or check to a list of code, message and params. The cases
 * go from missing arguments through field rules to checks against a local SMTP server and key
 * files created during the test. Certificate cases start from one base configuration and change
 * only the part under test.
 */
#include "commands/live_checks.h"

#include <gtest/gtest.h>

#include "support/smtp_server.h"
#include "support/tls_files.h"

namespace {

using installer_ui::commands::validate_cert_manager_data;
using installer_ui::commands::validate_smtp_client_values;
using installer_ui::commands::ValidationAnswer;
using nlohmann::json;

// "null", "reject <json>".
std::string text(const ValidationAnswer& a) { return a ? a->dump() : "reject " + a.error().dump(); }

// A true autoFilledWithMockData ends the check before smtpClient is read, which is why the number
// 5 passes as a client. A null flag counts as not set, so the empty client is checked and both
// from and host are reported in one answer. The last client passes with existingSecret and no
// username or password.
TEST(ValidateSmtpClientValues, ArgumentsAndFieldRules) {
    const struct {
        json arguments;
        std::string expected;
    } cases[] = {
        {json::object(),
         R"(reject "invalid args `smtpClient` for command `validate_smtp_client_values`: command validate_smtp_client_values missing required key smtpClient")"},
        {{{"smtpClient", 5}, {"autoFilledWithMockData", true}}, "null"},
        {{{"smtpClient", json::object()}, {"autoFilledWithMockData", "yes"}},
         R"(reject "invalid args `autoFilledWithMockData` for command `validate_smtp_client_values`: invalid type: string \"yes\", expected a boolean")"},
        {{{"smtpClient", json::object()}, {"autoFilledWithMockData", nullptr}},
         R"(reject {"from":[{"code":"email","message":"Must be a valid email address","params":{"value":""}}],)"
         R"("host":[{"code":"Invalid hostname","message":"Must be a valid hostname","params":{"value":""}}]})"},
        {{{"smtpClient", {{"host", "mail.example.com"}, {"from", "ops@example.com"}, {"existingSecret", "smtp"}}},
          {"autoFilledWithMockData", false}},
         "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(validate_smtp_client_values(c.arguments)), c.expected) << c.arguments;

    // A port given as a string: the reader's text under `schema`.
    const auto schema = validate_smtp_client_values({{"smtpClient", {{"port", "25"}}}});
    // Fatal, because the lines below read error(), which exists only on a refusal.
    ASSERT_FALSE(schema);
    ASSERT_EQ(schema.error().size(), 1u);
    EXPECT_EQ(schema.error()["schema"][0]["code"], "invalid");
    // Only checked for being non-empty, since the wording comes from the JSON reader and not from
    // the rules tested here.
    EXPECT_FALSE(schema.error()["schema"][0]["message"].get<std::string>().empty());
    EXPECT_EQ(schema.error()["schema"][0]["params"], json::object());
}

TEST(ValidateSmtpClientValues, LiveTest) {
    // The server reports its own port, so the client has to be built after it.
    qv_test::SmtpServer server({});
    json client{{"host", "127.0.0.1"}, {"port", server.port()}, {"from", "ops@example.com"},
                {"username", "mailer"}, {"password", "s3cret-Pa55"}, {"useSsl", false}};
    EXPECT_EQ(text(validate_smtp_client_values({{"smtpClient", client}})), "null");
    // Only the password changes between the two calls, so the refusal can come from nothing but
    // the login. It is filed under __all__ rather than a field, with the server's 535 reply inside
    // the message.
    client["password"] = "wrong";
    EXPECT_EQ(text(validate_smtp_client_values({{"smtpClient", client}})),
              R"(reject {"__all__":[{"code":"smtp_credentials","message":"SMTP credential check failed: permanent error (535): 5.7.8 Authentication credentials invalid","params":{}}]})");
}

// Every other section stays null, so an answer depends on the cert_manager value passed in.
// Passing nullptr gives a configuration without that section.
json config_with(json cert_manager) {
    json c{{"settings",
            {{"name", ""}, {"env", ""}, {"custom_values", nullptr}, {"harbor", nullptr}, {"ssh", nullptr},
             {"kube_config", nullptr}, {"global", nullptr}}},
           {"install_steps", {"vm", "k8s", "kubeconfig", "bundle"}},
           {"infrastructure", nullptr},
           {"products", nullptr},
           {"cert_manager", std::move(cert_manager)},
           {"platform_core", nullptr}};
    return c;
}

TEST(ValidateCertManagerData, Cases) {
    json http01_existing = config_with({{"type", "http01"}, {"email", "ops@example.com"}});
    http01_existing["infrastructure"] = {{"type", "k8s_installation"},
                                         {"kuberenetes_cluster", {{"control_plane_nodes", json::array()}, {"worker_nodes", json::array()}}}};
    // Copied before ssh is added, so the two configurations differ only in that setting. Without
    // it http01 passes unchecked; with it the check goes on to resolve a domain and fails, as none
    // is configured.
    json http01_with_ssh = http01_existing;
    http01_with_ssh["settings"]["ssh"] = {{"user", "root"}, {"public_key", {{"path", "/k.pub"}}}, {"private_key", {{"path", "/k"}}}};
    // Here the flag sits inside config, not beside it as with smtpClient. Settings of 5 cannot be
    // read as a configuration, so a null answer shows that the flag is looked at first.
    json mocked_invalid{{"autoFilledWithMockData", true}, {"settings", 5}};
    json mock_text = mocked_invalid;
    mock_text["autoFilledWithMockData"] = "true";

    // Under http01, a null infrastructure is refused, while a k8s_installation without ssh
    // settings is accepted. The dns01 case also has an empty email, yet only the credentials are
    // reported.
    const struct {
        const char* name;
        json arguments;
        std::string expected;
    } cases[] = {
        {"missing", json::object(),
         R"(reject "invalid args `config` for command `validate_cert_manager_data`: command validate_cert_manager_data missing required key config")"},
        {"mocked", {{"config", mocked_invalid}}, "null"},
        {"no section", {{"config", config_with(nullptr)}}, "null"},
        {"dns01 without credentials",
         {{"config", config_with({{"type", "dns01"}, {"provider", "cloudflare"}, {"email", ""}, {"credentials", json::object()}})}},
         R"(reject {"credentials":[{"code":"dns01_missing_credentials","message":"DNS01 resolver credentials are required","params":{}}]})"},
        {"http01 without infrastructure", {{"config", config_with({{"type", "http01"}, {"email", "ops@example.com"}})}},
         R"(reject {"http01":[{"code":"http01_validation_failed","message":"HTTP01 validation is only supported  when VMs are only provisioned","params":{}}]})"},
        {"http01 on machines without SSH settings", {{"config", http01_existing}}, "null"},
        {"http01 without a domain", {{"config", http01_with_ssh}},
         R"(reject {"http01":[{"code":"http01_validation_failed","message":"DNS resolution failed: Failed to resolve domain name","params":{}}]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(validate_cert_manager_data(c.arguments)), c.expected) << c.name;

    // The upload method: a certificate with the key of another is refused under `key_path`.
    qv_test::TlsFiles tls;
    const auto key_a = tls.key("a.key", qv_test::TlsKey::ec);
    const auto key_b = tls.key("b.key", qv_test::TlsKey::ec);
    const auto cert_a = tls.certificate("a.pem", key_a);
    // The certificate is fixed to the one made from key_a, so the key path is the only difference
    // between the two calls below.
    const auto manual = [&](const std::filesystem::path& key) {
        return json{{"config", config_with({{"type", "manual"}, {"cert_path", cert_a.string()}, {"key_path", key.string()}})}};
    };
    EXPECT_EQ(text(validate_cert_manager_data(manual(key_a))), "null");
    EXPECT_EQ(text(validate_cert_manager_data(manual(key_b))),
              R"(reject {"key_path":[{"code":"cert_key_mismatch","message":"Private key does not belong to the certificate: )" +
                  key_b.string() + R"(","params":{}}]})");

    // Only the boolean true skips the check.
    const auto schema = validate_cert_manager_data({{"config", mock_text}});
    // The same document passed with the boolean true. With the text "true" the configuration is
    // read after all and refused under schema.
    ASSERT_FALSE(schema);
    EXPECT_EQ(schema.error()["schema"][0]["code"], "invalid");
}

}  // namespace
