#include "config/validation/smtp.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/smtp_server.h"
#include "support/sshd_fixture.h"

namespace {

using namespace installer_commons;
using config::SmtpClientValues;
using config::validation::check_smtp_client_values;
using config::validation::is_valid_email;
using config::validation::SmtpTestOptions;
using nlohmann::json;

TEST(SmtpEmailRule, Table) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"ops@example.com", true},
        {"a.b+tag@mail.example.co", true},
        {"!#$%&'*+-/=?^_`{|}~.@example.com", true},
        {"root@localhost", true},
        {"ops@[192.0.2.1]", true},
        {"ops@[2001:db8::1]", true},
        {"ops@b\xc3\xbc" "cher.example", true},  // umlaut in the domain: IDNA
        {"j\xc3\xb6rg@example.com", false},       // umlaut in the local part
        {"a@b@example.com", false},                // split at the last at sign
        {"", false},
        {"example.com", false},
        {"@example.com", false},
        {"ops@", false},
        {"ops@-example.com", false},
        {"ops@example-.com", false},
        {"ops@exa mple.com", false},
        {"ops@example..com", false},
        {"ops@[300.1.1.1]", false},
        {"ops@[zz]", false},
        {"ops name@example.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_email(c.text), c.valid) << c.text;
    EXPECT_TRUE(is_valid_email(std::string(64, 'a') + "@example.com"));
    EXPECT_FALSE(is_valid_email(std::string(65, 'a') + "@example.com"));
    EXPECT_FALSE(is_valid_email("a@" + std::string(64, 'b') + ".com"));  // label over 63
}

SmtpClientValues good_values(std::uint16_t port) {
    SmtpClientValues v;
    v.host = "127.0.0.1";
    v.port = port;
    v.from = "installer@example.com";
    v.username = "mailer";
    v.password = "s3cret-Pa55";
    return v;
}

TEST(SmtpFieldRules, ErrorsWithoutConnection) {
    SmtpClientValues empty;
    EXPECT_EQ(check_smtp_client_values(empty).to_json().dump(),
              R"({"from":[{"code":"email","message":"Must be a valid email address","params":{"value":""}}],)"
              R"("host":[{"code":"Invalid hostname","message":"Must be a valid hostname","params":{"value":""}}]})");

    SmtpClientValues zero = good_values(0);
    zero.host = "::1";
    EXPECT_EQ(check_smtp_client_values(zero).to_json().dump(),
              R"({"host":[{"code":"Invalid hostname","message":"Must be a valid hostname","params":{"value":"::1"}}],)"
              R"("port":[{"code":"range","message":"Port must be between 1 and 65535","params":{"max":65535,"min":1,"value":0}}]})");

    // A named cluster secret skips the live test, not the field rules.
    SmtpClientValues secret = good_values(1);
    secret.existing_secret = "smtp-credentials";
    EXPECT_TRUE(check_smtp_client_values(secret).is_empty());
    secret.host.clear();
    EXPECT_EQ(check_smtp_client_values(secret).field_level().count("host"), 1u);
}

class SmtpLive : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ca_ = new qv_test::TestCa(); }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    static SmtpTestOptions trusting_test_ca() {
        SmtpTestOptions o;
        o.ca_file = ca_->ca_cert().string();
        return o;
    }
    // The one `__all__` error's code and message ("" for an empty map).
    static std::pair<std::string, std::string> outcome(const config::validation::FieldErrorMap& map) {
        if (map.is_empty()) return {"", ""};
        const auto fields = map.field_level();
        EXPECT_EQ(fields.size(), 1u);
        const auto& errors = fields.at("__all__");
        EXPECT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].params.empty());
        return {errors[0].code, errors[0].message.value_or("")};
    }
    static std::vector<std::string> event_names(const qv_test::SmtpServer& s) {
        std::vector<std::string> out;
        for (const auto& e : s.events()) out.push_back(e.at("event"));
        return out;
    }
    static inline qv_test::TestCa* ca_ = nullptr;
};

TEST_F(SmtpLive, PlainLoginPassesAndSpeaksTheExpectedConversation) {
    qv_test::SmtpServer server({});
    EXPECT_EQ(outcome(check_smtp_client_values(good_values(server.port()))).first, "");
    const auto events = server.events();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0], (json{{"event", "ehlo"}, {"name", "[127.0.0.1]"}}));
    EXPECT_EQ(events[1], (json{{"event", "auth"}, {"login", "mailer"}, {"mechanism", "PLAIN"}, {"success", true}}));
    EXPECT_EQ(event_names(server), (std::vector<std::string>{"ehlo", "auth", "noop", "quit"}));
}

TEST_F(SmtpLive, StartTlsOfferedIsNeverUsed) {
    qv_test::SmtpServer server({.ca = ca_, .offer_starttls = true});
    EXPECT_EQ(outcome(check_smtp_client_values(good_values(server.port()))).first, "");
    EXPECT_EQ(event_names(server), (std::vector<std::string>{"ehlo", "auth", "noop", "quit"}));
}

TEST_F(SmtpLive, LoginWhenPlainIsNotOffered) {
    qv_test::SmtpServer server({.mechanisms = {"LOGIN"}});
    EXPECT_EQ(outcome(check_smtp_client_values(good_values(server.port()))).first, "");
    EXPECT_EQ(server.events().at(1).at("mechanism"), "LOGIN");
}

TEST_F(SmtpLive, Failures) {
    const std::string password = "s3cret-Pa55";
    struct Case {
        const char* name;
        qv_test::SmtpServer::Options server;
        std::string password;
        std::string code;
        std::string message;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"bad password", {}, "wrong-Pa55", "smtp_credentials",
         "SMTP credential check failed: permanent error (535): 5.7.8 Authentication credentials invalid",
         {"ehlo", "auth"}},
        {"bad password over LOGIN", {.mechanisms = {"LOGIN"}}, "wrong-Pa55", "smtp_credentials",
         "SMTP credential check failed: permanent error (535): 5.7.8 Authentication credentials invalid",
         {"ehlo", "auth"}},
        {"only CRAM-MD5 offered", {.mechanisms = {"CRAM-MD5"}}, password, "smtp_credentials",
         "SMTP credential check failed: No compatible authentication mechanism was found", {"ehlo"}},
        {"NOOP refused", {.refuse_noop = true}, password, "smtp_connection", "SMTP server refused the connection",
         {"ehlo", "auth", "noop", "quit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv_test::SmtpServer server(c.server);
        auto values = good_values(server.port());
        values.password = c.password;
        const auto [code, message] = outcome(check_smtp_client_values(values));
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(message.find(c.password), std::string::npos);
        EXPECT_EQ(event_names(server), c.events);
    }
}

TEST_F(SmtpLive, EmptyCredentialsSendNoLogin) {
    qv_test::SmtpServer server({});
    auto values = good_values(server.port());
    values.username.clear();
    values.password.clear();
    EXPECT_EQ(outcome(check_smtp_client_values(values)).first, "");
    EXPECT_EQ(event_names(server), (std::vector<std::string>{"ehlo", "noop", "quit"}));
}

TEST_F(SmtpLive, ImplicitTlsChecksTheCertificateAndName) {
    qv_test::SmtpServer server({.mode = "tls", .ca = ca_});
    auto values = good_values(server.port());
    values.use_ssl = true;
    EXPECT_EQ(outcome(check_smtp_client_values(values, trusting_test_ca())).first, "");
    EXPECT_EQ(event_names(server), (std::vector<std::string>{"ehlo", "auth", "noop", "quit"}));

    values.host = "localhost";  // the certificate names localhost too
    EXPECT_EQ(outcome(check_smtp_client_values(values, trusting_test_ca())).first, "");

    // The public roots do not know the test CA.
    values.host = "127.0.0.1";
    EXPECT_EQ(outcome(check_smtp_client_values(values)),
              std::make_pair(std::string("smtp_tls_init"),
                             std::string("Failed to configure SMTP TLS: TLS error: certificate verification failed: "
                                         "unable to get local issuer certificate")));

}

TEST_F(SmtpLive, ImplicitTlsRefusesACertificateForAnotherName) {
    // The certificate names localhost and 127.0.0.1; the server answers on 127.0.0.2.
    qv_test::SmtpServer server({.mode = "tls", .ca = ca_, .listen = "127.0.0.2"});
    auto values = good_values(server.port());
    values.host = "127.0.0.2";
    values.use_ssl = true;
    EXPECT_EQ(outcome(check_smtp_client_values(values, trusting_test_ca())),
              std::make_pair(std::string("smtp_tls_init"),
                             std::string("Failed to configure SMTP TLS: TLS error: certificate verification failed: "
                                         "IP address mismatch")));
    EXPECT_TRUE(server.events().empty());
}

TEST_F(SmtpLive, ImplicitTlsAgainstAPlainServerFails) {
    qv_test::SmtpServer server({.ca = ca_, .offer_starttls = true});
    auto values = good_values(server.port());
    values.use_ssl = true;
    const auto [code, message] = outcome(check_smtp_client_values(values, trusting_test_ca()));
    EXPECT_EQ(code, "smtp_tls_init");
    EXPECT_TRUE(message.starts_with("Failed to configure SMTP TLS: TLS error: ")) << message;
}

TEST_F(SmtpLive, TlsSetupFailure) {
    auto values = good_values(1);
    values.use_ssl = true;
    SmtpTestOptions options;
    options.ca_file = "/nonexistent/roots.pem";
    const auto [code, message] = outcome(check_smtp_client_values(values, options));
    EXPECT_EQ(code, "smtp_tls_init");
    EXPECT_TRUE(message.starts_with("Failed to configure SMTP TLS: cannot load the trusted root certificates from "
                                    "/nonexistent/roots.pem: "))
        << message;
}

// A server that cannot be reached is no credential problem, and a TLS set-up that fails is
// neither: each failure has its own code, with or without credentials given; only a login the
// server refuses is a credential failure.
TEST_F(SmtpLive, FailuresAreToldApart) {
    const std::string refused = "SMTP server refused the connection";
    const std::string good = "s3cret-Pa55";
    qv_test::SmtpServer plain({.ca = ca_, .offer_starttls = true});
    const struct {
        const char* name;
        std::string host;
        std::uint16_t port;
        bool tls;
        std::string password;  // empty: no credentials at all
        std::string code;
        std::string message;  // the whole message, or its beginning when it ends in "..."
    } cases[] = {
        {"closed port", "127.0.0.1", qv_test::free_port("127.0.0.1"), false, "", "smtp_connection", refused},
        {"closed port, with credentials", "127.0.0.1", qv_test::free_port("127.0.0.1"), false, good, "smtp_connection", refused},
        {"closed port over TLS", "127.0.0.1", qv_test::free_port("127.0.0.1"), true, good, "smtp_connection", refused},
        {"a host that does not resolve", "nonexistent.invalid", 25, false, good, "smtp_connection", refused},
        {"TLS against a plain server", "127.0.0.1", plain.port(), true, good, "smtp_tls_init",
         "Failed to configure SMTP TLS: TLS error: ..."},
        {"TLS against a plain server, no credentials", "127.0.0.1", plain.port(), true, "", "smtp_tls_init",
         "Failed to configure SMTP TLS: TLS error: ..."},
        {"wrong password", "127.0.0.1", plain.port(), false, "wrong-Pa55", "smtp_credentials",
         "SMTP credential check failed: permanent error (535): 5.7.8 Authentication credentials invalid"},
        {"good password", "127.0.0.1", plain.port(), false, good, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto values = good_values(c.port);
        values.host = c.host;
        values.use_ssl = c.tls;
        values.password = c.password;
        if (c.password.empty()) values.username.clear();
        const auto [code, message] = outcome(check_smtp_client_values(values, trusting_test_ca()));
        EXPECT_EQ(code, c.code);
        if (c.message.ends_with("..."))
            EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 3))) << message;
        else
            EXPECT_EQ(message, c.message);
    }
}

TEST_F(SmtpLive, SilentListenerFailsAfterTheReadLimit) {
    qv_test::SmtpServer server({.mode = "silent"});
    const auto start = std::chrono::steady_clock::now();
    const auto [code, message] = outcome(check_smtp_client_values(good_values(server.port())));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(code, "smtp_connection");
    EXPECT_EQ(message, "SMTP server refused the connection");
    EXPECT_GE(took, std::chrono::milliseconds(9900));
    EXPECT_LT(took, std::chrono::seconds(30));  // the silent server never answers
}

}  // namespace
