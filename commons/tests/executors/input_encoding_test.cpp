/*
 * Checks how configuration sections are turned into fingerprint bytes and that the digest helpers
 * hash exactly these bytes. Small builders make configurations whose expected bytes can be read by
 * hand; encoded and hex turn the result into text, and unhex goes back to bytes for the digest
 * comparisons. Cloud and registry passwords stay out of the bytes, while the SSH key passphrase is
 * included.
 */
#include <gtest/gtest.h>

#include "support/hex_text.h"

#include "executors/input_encoding.h"

namespace cfg = installer_commons::config;
namespace ex = installer_commons::executors;
using installer_commons::util::SecretString;
using installer_commons::util::Uuid;

namespace {

using qv_test::hex;

// Steps three characters per byte, two digits and a space, so joined pieces need exactly one space
// between them. The last byte has no space after it: "00 11" has 5 characters and is read at 0 and
// 3.
std::vector<std::uint8_t> unhex(std::string_view text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 3)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

cfg::SshConfig root_ssh() {
    cfg::SshConfig ssh;
    ssh.user = "root";
    ssh.public_key.path = "/root/.ssh/id.pub";
    ssh.private_key.path = "/root/.ssh/id";
    return ssh;
}

// Must be kept in step with root_ssh, since the digest test reuses it. The last eight zero bytes
// stand for the unset passphrase.
const char* const root_ssh_hex =
    "72 6f 6f 74 ff "
    "72 6f 6f 74 2e 73 73 68 69 64 2e 70 75 62 01 00 00 00 00 00 00 d0 "
    "72 6f 6f 74 2e 73 73 68 69 64 00 00 00 00 00 00 00 d0 "
    "00 00 00 00 00 00 00 00";

cfg::Infrastructure full_install(std::string_view password) {
    cfg::Infrastructure::FullInstall full;
    full.vm_config = cfg::VMConfig{3, 2, "a", "b", "k"};
    auto& cloud = full.provider_credentials.virtuozzo;
    cloud.auth_url = "u";
    cloud.username = "n";
    cloud.password = SecretString(password);
    cloud.domain_name = "d";
    cloud.tenant_name = "t";
    cloud.network_name = "w";
    cloud.network_uuid = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff").value();
    cloud.image_uuid = Uuid::parse("ffeeddcc-bbaa-9988-7766-554433221100").value();
    return cfg::Infrastructure{full};
}

std::string encoded(const cfg::Infrastructure& infrastructure) {
    ex::FingerprintEncoder e;
    ex::encode_infrastructure(infrastructure, e);
    return hex(e.bytes());
}

}  // namespace

TEST(InputEncoding, SshSettingsExample) {
    ex::FingerprintEncoder e;
    ex::encode_ssh_config(root_ssh(), e);
    EXPECT_EQ(hex(e.bytes()), root_ssh_hex);

    auto with_passphrase = root_ssh();
    with_passphrase.private_key_password = SecretString("pw");
    ex::FingerprintEncoder p;
    ex::encode_ssh_config(with_passphrase, p);
    // A set passphrase adds a presence flag of 1, then 70 77 for "pw" and ff, so changing it
    // changes the fingerprint.
    EXPECT_TRUE(hex(p.bytes()).ends_with("01 00 00 00 00 00 00 00 70 77 ff"));
}

TEST(InputEncoding, FullInstallLeavesThePasswordOut) {
    // The leading zero is the tag of this alternative, where the cluster installation has 1. The
    // two UUIDs are 16 raw bytes without a length or terminator.
    EXPECT_EQ(encoded(full_install("secret")),
              "00 00 00 00 00 00 00 00 "
              "03 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 "
              "61 ff 62 ff 6b ff "
              "75 ff 6e ff 64 ff 74 ff 77 ff "
              "00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff "
              "ff ee dd cc bb aa 99 88 77 66 55 44 33 22 11 00");
    // Different passwords give equal bytes, so a password change alone leaves the fingerprint as
    // it was. The search below looks for 73 65 63, the start of "secret".
    EXPECT_EQ(encoded(full_install("secret")), encoded(full_install("other")));
    EXPECT_EQ(encoded(full_install("secret")).find("73 65 63"), std::string::npos);
}

TEST(InputEncoding, K8sInstallationNodeLists) {
    cfg::Infrastructure::K8sInstallation installation;
    installation.kuberenetes_cluster.control_plane_nodes = {{"h", 2222, std::nullopt, "k"}};
    installation.kuberenetes_cluster.worker_nodes = {{"w", std::nullopt, "u", std::nullopt}};
    // A list starts with its length in eight bytes. In the first node, 68 ff is "h", a flag of 1
    // and ae 08 are 2222, eight zero bytes are the absent third field, and a flag of 1 and 6b ff
    // are "k".
    EXPECT_EQ(encoded(cfg::Infrastructure{installation}),
              "01 00 00 00 00 00 00 00 "
              "01 00 00 00 00 00 00 00 "
              "68 ff 01 00 00 00 00 00 00 00 ae 08 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 6b ff "
              "01 00 00 00 00 00 00 00 "
              "77 ff 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 75 ff 00 00 00 00 00 00 00 00");
}

TEST(InputEncoding, PathComponentsAndCounter) {
    auto path_hex = [](const char* p) {
        ex::FingerprintEncoder e;
        ex::encode_path(p, e);
        return hex(e.bytes());
    };
    // The expected counters follow from adding a component's length and then rotating right by two
    // bits. For a/b/c the top byte goes 0x40, 0x50, 0x54; for ab/c it goes 0x80, 0x60.
    EXPECT_EQ(path_hex("a/b/c"), "61 62 63 00 00 00 00 00 00 00 54");
    EXPECT_EQ(path_hex("a//b/./c"), "61 62 63 00 00 00 00 00 00 00 54");
    EXPECT_EQ(path_hex("ab/c"), "61 62 63 00 00 00 00 00 00 00 60");
    // A leading dot counts as a component, unlike one in the middle of a path.
    EXPECT_EQ(path_hex("./a"), "2e 61 00 00 00 00 00 00 00 50");
    EXPECT_EQ(path_hex("/home/u/.ssh/id"), path_hex("/home/u/./.ssh//id"));
    EXPECT_NE(path_hex("/home/u/.ssh/id"), path_hex("/home/u/.s/sh/id"));
}

TEST(InputEncoding, CredentialPairLeavesThePasswordOut) {
    cfg::HarborCredentials credentials{"reg.example", "robot", SecretString("pw")};
    ex::FingerprintEncoder e;
    ex::encode_credential_pair(credentials, e);
    EXPECT_EQ(hex(e.bytes()), "72 65 67 2e 65 78 61 6d 70 6c 65 ff 72 6f 62 6f 74 ff");
}

TEST(InputEncoding, FingerprintsOverOptionalSections) {
    const std::string zero8 = "00 00 00 00 00 00 00 00";
    EXPECT_EQ(ex::fingerprint_infrastructure(std::nullopt), ex::input_fingerprint(unhex(zero8)));
    // An absent section still contributes eight zero bytes, so two absent sections hash 16 bytes.
    EXPECT_EQ(ex::fingerprint_infrastructure_and_ssh(std::nullopt, std::nullopt),
              ex::input_fingerprint(unhex(zero8 + " " + zero8)));
    EXPECT_EQ(ex::fingerprint_infrastructure_and_ssh(std::nullopt, root_ssh()),
              ex::input_fingerprint(unhex(zero8 + " 01 00 00 00 00 00 00 00 " + root_ssh_hex)));

    auto infrastructure = full_install("x");
    EXPECT_EQ(ex::fingerprint_infrastructure(infrastructure),
              ex::input_fingerprint(unhex("01 00 00 00 00 00 00 00 " + encoded(infrastructure))));
    std::string digest = ex::fingerprint_infrastructure_and_ssh(infrastructure, root_ssh());
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
}
