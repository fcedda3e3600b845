#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "installer/utils/ssh/agent_key.h"
#include "installer/utils/ssh/agent_test_support.h"
#include "installer/utils/ssh/bcrypt_pbkdf.h"
#include "installer/utils/ssh/blowfish.h"

namespace {

using namespace installer_commons::installer::utils::ssh;
using namespace agent_test;
using installer_commons::util::SecretString;

TEST(Blowfish, MatchesThePublishedTestVectors) {
    struct Row {
        std::array<std::uint8_t, 8> key;
        std::uint32_t plain_left, plain_right, cipher_left, cipher_right;
    };
    const Row rows[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, 0x00000000, 0x00000000, 0x4EF99745, 0x6198DD78},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF, 0xFFFFFFFF, 0x51866FD5, 0xB85ECB8A},
        {{0x30, 0, 0, 0, 0, 0, 0, 0}, 0x10000000, 0x00000001, 0x7D856F9A, 0x613063F2},
        {{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}, 0x11111111, 0x11111111, 0x2466DD87, 0x8B963C9D},
    };
    for (const auto& row : rows) {
        Blowfish cipher;
        cipher.expand0(row.key);
        std::uint32_t l = row.plain_left, r = row.plain_right;
        cipher.encrypt(l, r);
        EXPECT_EQ(l, row.cipher_left) << std::hex << row.plain_left;
        EXPECT_EQ(r, row.cipher_right) << std::hex << row.plain_left;
    }
}

TEST(BcryptPbkdf, RefusesArgumentsItIsNotDefinedFor) {
    std::array<std::uint8_t, 16> salt{1, 2, 3};
    std::array<std::uint8_t, 48> key{};
    const auto pass = as_bytes("secret");
    EXPECT_TRUE(bcrypt_pbkdf(pass, salt, 1, key));
    EXPECT_FALSE(bcrypt_pbkdf({}, salt, 1, key));
    EXPECT_FALSE(bcrypt_pbkdf(pass, {}, 1, key));
    EXPECT_FALSE(bcrypt_pbkdf(pass, salt, 0, key));
    EXPECT_FALSE(bcrypt_pbkdf(pass, salt, 1, std::span<std::uint8_t>()));
    std::vector<std::uint8_t> too_long(1025);
    EXPECT_FALSE(bcrypt_pbkdf(pass, salt, 1, too_long));
}

// Key files as ssh-keygen writes them, in every form and cipher the agent reads. One encrypted
// key keeps ssh-keygen's default of 16 KDF rounds; the others use fewer to keep the tests fast.
struct KeyRow {
    const char* name;
    std::vector<std::string> args;
    const char* passphrase;
};

const std::vector<KeyRow>& key_rows() {
    static const std::vector<KeyRow> rows = {
        {"rsa_openssh", {"-t", "rsa", "-b", "2048"}, ""},
        {"rsa_openssh_aes256ctr", {"-t", "rsa", "-b", "2048"}, "correct horse"},
        {"ed25519", {"-t", "ed25519"}, ""},
        {"ed25519_aes256gcm", {"-t", "ed25519", "-Z", "aes256-gcm@openssh.com", "-a", "4"}, "gcm pass"},
        {"ed25519_aes128cbc", {"-t", "ed25519", "-Z", "aes128-cbc", "-a", "3"}, "cbc pass"},
        {"ecdsa256_aes192ctr", {"-t", "ecdsa", "-b", "256", "-Z", "aes192-ctr", "-a", "4"}, "ctr pass"},
        {"ecdsa384", {"-t", "ecdsa", "-b", "384"}, ""},
        {"ecdsa521_aes128gcm", {"-t", "ecdsa", "-b", "521", "-Z", "aes128-gcm@openssh.com", "-a", "4"}, "p521 pass"},
        {"rsa_pem", {"-t", "rsa", "-b", "2048", "-m", "PEM"}, ""},
        {"rsa_pem_encrypted", {"-t", "rsa", "-b", "2048", "-m", "PEM"}, "pem pass"},
        {"rsa_pkcs8", {"-t", "rsa", "-b", "2048", "-m", "PKCS8"}, ""},
        {"rsa_pkcs8_encrypted", {"-t", "rsa", "-b", "2048", "-m", "PKCS8"}, "pkcs8 pass"},
        {"ecdsa_pem", {"-t", "ecdsa", "-b", "256", "-m", "PEM"}, ""},
    };
    return rows;
}

class AgentKey : public ::testing::Test {
protected:
    // Keys are made on first use: each test runs in a process of its own under CTest.
    static void SetUpTestSuite() {
        dir_ = new ScratchDir();
        keys_ = new std::map<std::string, GeneratedKey>();
    }
    static void TearDownTestSuite() {
        delete keys_;
        delete dir_;
    }
    static const GeneratedKey& key(const std::string& name) {
        if (auto found = keys_->find(name); found != keys_->end()) return found->second;
        for (const auto& row : key_rows())
            if (row.name == name)
                return keys_->emplace(name, generate_key(dir_->path, row.name, row.args, row.passphrase)).first->second;
        throw std::out_of_range("no key row " + name);
    }
    static fs::path dir() { return dir_->path; }

    static inline ScratchDir* dir_ = nullptr;
    static inline std::map<std::string, GeneratedKey>* keys_ = nullptr;
};

std::optional<SecretString> pass(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return SecretString(text);
}

TEST_F(AgentKey, ReadsEveryFormThatSshKeygenWrites) {
    for (const auto& row : key_rows()) {
        SCOPED_TRACE(row.name);
        const auto& k = key(row.name);
        auto id = load_agent_identity(k.private_key.string(), pass(k.passphrase));
        ASSERT_TRUE(id.has_value()) << id.error().detail;
        EXPECT_EQ((*id)->key_type(), k.type());
        EXPECT_EQ((*id)->public_blob(), base64_decode(k.base64()));
        auto listed = run_tool({"ssh-keygen", "-l", "-E", "sha256", "-f", k.public_key.string()});
        EXPECT_NE(listed.output.find((*id)->fingerprint() + " "), std::string::npos) << listed.output;
    }
}

TEST_F(AgentKey, EncryptedKeysNeedTheirPassphrase) {
    for (const auto& row : key_rows()) {
        if (std::string(row.passphrase).empty()) continue;
        SCOPED_TRACE(row.name);
        const auto path = key(row.name).private_key.string();
        auto missing = load_agent_identity(path, std::nullopt);
        ASSERT_FALSE(missing.has_value());
        EXPECT_EQ(missing.error(), (KeyLoadError{KeyLoadError::Kind::Decrypt, "encrypted key requires a passphrase"}));
        for (const char* wrong : {"wrong passphrase", ""}) {
            auto refused = load_agent_identity(path, SecretString(wrong));
            ASSERT_FALSE(refused.has_value()) << wrong;
            EXPECT_EQ(refused.error().kind, KeyLoadError::Kind::Decrypt) << refused.error().detail;
            EXPECT_NE(refused.error().detail.find("passphrase"), std::string::npos) << refused.error().detail;
        }
    }
}

TEST_F(AgentKey, UnencryptedKeysIgnoreAPassphrase) {
    auto id = load_agent_identity(key("ed25519").private_key.string(), SecretString("anything"));
    ASSERT_TRUE(id.has_value()) << id.error().detail;
    EXPECT_EQ((*id)->key_type(), "ssh-ed25519");
}

TEST_F(AgentKey, MalformedTextIsAFormatError) {
    const std::string good = read_text(key("rsa_openssh").private_key);
    const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    const std::string end = "\n-----END OPENSSH PRIVATE KEY-----\n";
    // The body of a valid key cut short, re-encoded so that only the structure is wrong.
    auto body_start = good.find('\n') + 1;
    auto body_end = good.find("-----END");
    Bytes decoded = base64_decode([&] {
        std::string b64;
        for (char c : good.substr(body_start, body_end - body_start))
            if (c != '\n') b64 += c;
        return b64;
    }());
    auto encode = [](ByteView bytes) {
        std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                            bytes.data(), static_cast<int>(bytes.size()))));
        return out;
    };
    Bytes two_keys = decoded;
    two_keys[15 + 4 + 4 + 4 + 4 + 4 + 3] = 2;  // magic, "none", "none", empty options, then the key count

    struct Row {
        std::string name, text, detail;
    };
    const Row rows[] = {
        {"bad base64", begin + "!!!!" + end, "invalid Base64 in OpenSSH private key"},
        {"wrong magic", begin + encode(as_bytes("openssh-key-v2")) + end, "not an openssh-key-v1 key"},
        {"cut short", begin + encode(ByteView(decoded).subspan(0, 120)) + end, "truncated OpenSSH private key"},
        {"two keys", begin + encode(two_keys) + end, "OpenSSH key file holds 2 keys, expected 1"},
        {"no armour end", begin + encode(decoded), "missing OpenSSH private key armour"},
    };
    for (const auto& row : rows) {
        auto id = parse_agent_identity(row.text, std::nullopt);
        ASSERT_FALSE(id.has_value()) << row.name;
        EXPECT_EQ(id.error(), (KeyLoadError{KeyLoadError::Kind::Format, row.detail})) << row.name;
    }
    // Text that is no key at all goes to the PEM reader, which names what it missed.
    for (const char* text : {"", "hello", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"}) {
        auto id = parse_agent_identity(text, SecretString("pw"));
        ASSERT_FALSE(id.has_value()) << text;
        EXPECT_EQ(id.error().kind, KeyLoadError::Kind::Format) << text << ": " << id.error().detail;
        EXPECT_FALSE(id.error().detail.empty());
    }
}

TEST_F(AgentKey, KeyFilePathsAreTildeExpandedAndMissingFilesNamed) {
    key("ed25519");  // made in dir(), which stands in for the home folder
    const char* old_home = std::getenv("HOME");
    const std::string saved = old_home ? old_home : "";
    setenv("HOME", dir().c_str(), 1);
    auto from_home = load_agent_identity("~/ed25519", std::nullopt);
    auto missing = load_agent_identity("~/absent", std::nullopt);
    auto not_home = load_agent_identity("~nobody/ed25519", std::nullopt);
    auto empty = load_agent_identity("", std::nullopt);
    if (old_home) setenv("HOME", saved.c_str(), 1);
    else unsetenv("HOME");

    ASSERT_TRUE(from_home.has_value()) << from_home.error().detail;
    EXPECT_EQ((*from_home)->key_type(), "ssh-ed25519");
    EXPECT_EQ(missing.error(), (KeyLoadError{KeyLoadError::Kind::NotFound, (dir() / "absent").string()}));
    EXPECT_EQ(not_home.error(), (KeyLoadError{KeyLoadError::Kind::NotFound, "~nobody/ed25519"}));
    EXPECT_EQ(empty.error(), (KeyLoadError{KeyLoadError::Kind::NotFound, ""}));
    // A folder in place of the file is found but cannot be read as a key.
    auto folder = load_agent_identity(dir().string(), std::nullopt);
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().kind, KeyLoadError::Kind::Format) << folder.error().detail;
}

}  // namespace
