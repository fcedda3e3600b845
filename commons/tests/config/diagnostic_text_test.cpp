/*
 * Checks the diagnostic text of the SSH config in its one-line and multi-line layouts. A
 * passphrase must be masked in both, while user names and paths are printed escaped, and streaming
 * a key config gives its one-line text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/ssh_config.h"

using namespace installer_commons;
using config::SshConfig;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(DiagnosticText, SshConfigForms) {
    SshConfig ssh{"root", {"/keys/id.pub"}, {"/keys/id"}, std::nullopt};
    EXPECT_EQ(config::diagnostic_text(ssh),
              R"(SshConfig { user: "root", public_key: PublicKeyConfig { path: "/keys/id.pub" }, )"
              R"(private_key: PublicKeyConfig { path: "/keys/id" }, private_key_password: None })");
    // Nested values indent by four more spaces, and in this layout the last field also ends with a
    // comma.
    EXPECT_EQ(config::diagnostic_text(ssh, util::DebugLayout::multi_line),
              "SshConfig {\n"
              "    user: \"root\",\n"
              "    public_key: PublicKeyConfig {\n"
              "        path: \"/keys/id.pub\",\n"
              "    },\n"
              "    private_key: PublicKeyConfig {\n"
              "        path: \"/keys/id\",\n"
              "    },\n"
              "    private_key_password: None,\n"
              "}");

    // An empty passphrase prints the same as a real one, so the output shows that one is set but
    // not that it is empty.
    for (const char* passphrase : {"", "Hunter2-RECOGNISABLE"}) {
        ssh.private_key_password = util::SecretString(passphrase);
        const std::string one = config::diagnostic_text(ssh);
        const std::string multi = config::diagnostic_text(ssh, util::DebugLayout::multi_line);
        EXPECT_THAT(one, HasSubstr("private_key_password: Some([REDACTED]) }")) << passphrase;
        EXPECT_THAT(multi, HasSubstr("    private_key_password: Some([REDACTED]),\n}")) << passphrase;
        // Every text contains the empty string, so the negative check would fail for the empty
        // passphrase.
        if (*passphrase) {
            EXPECT_THAT(one + multi, Not(HasSubstr(passphrase)));
        }
    }
}

// Escaping applies to nested paths as well as to direct fields, so a line break in a path can't
// split the one-line form.
TEST(DiagnosticText, PathsAndTextsAreEscaped) {
    SshConfig ssh{"o\"brien\\", {"/keys/\"odd\\name\n"}, {"/keys/id"}, std::nullopt};
    EXPECT_EQ(config::diagnostic_text(ssh.public_key), R"(PublicKeyConfig { path: "/keys/\"odd\\name\n" })");
    EXPECT_THAT(config::diagnostic_text(ssh), HasSubstr(R"(user: "o\"brien\\")"));
    std::ostringstream out;
    out << ssh.private_key;
    EXPECT_EQ(out.str(), R"(PublicKeyConfig { path: "/keys/id" })");
}
