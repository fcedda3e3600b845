// The in-process agent against real clients: OpenSSH's ssh-add and ssh-keygen, a raw protocol
// client, ssh logging in to a real sshd, and ansible-playbook running a play through it.
#include <gtest/gtest.h>

#include "util/log.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <regex>
#include <set>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include "installer/utils/ssh/agent_test_support.h"
#include "installer/utils/ssh/ansible_agent.h"
#include "installer/utils/ssh/ansible_agent_hooks.h"
#include "installer/utils/ssh/log_capture.h"
#include "support/processes.h"
#include "support/sshd_fixture.h"

namespace {

using namespace installer_commons::installer::utils::ssh;
using namespace agent_test;
using installer_commons::util::SecretString;

// The agent's records (debug level included) while it lives.
class AgentLog {
public:
    AgentLog() { installer_commons::log::set_filter("info,installer_commons::installer::utils::ssh=debug"); }
    ~AgentLog() { installer_commons::log::set_filter("info"); }
    std::vector<std::string> matching(const std::string& part) const { return capture_.matching(part); }
    std::string text() const {
        std::string out;
        for (const auto& record : capture_.records()) out += record + "\n";
        return out;
    }

private:
    qv_test::LogCapture capture_;
};

constexpr const char* kRsaPassphrase = "agent pass";

class AnsibleAgent : public ::testing::Test {
protected:
    // Keys are made on first use: each test runs in a process of its own under CTest.
    static void SetUpTestSuite() {
        keys_dir_ = new ScratchDir();
        keys_ = new std::map<std::string, GeneratedKey>();
    }
    static void TearDownTestSuite() {
        delete keys_;
        delete keys_dir_;
    }
    static const GeneratedKey& key(const std::string& name) {
        if (auto found = keys_->find(name); found != keys_->end()) return found->second;
        const std::map<std::string, std::pair<std::vector<std::string>, std::string>> kinds{
            {"rsa", {{"-t", "rsa", "-b", "2048"}, kRsaPassphrase}},
            {"ed25519", {{"-t", "ed25519"}, ""}},
            {"ecdsa", {{"-t", "ecdsa", "-b", "256"}, ""}},
        };
        const auto& [args, passphrase] = kinds.at(name);
        return keys_->emplace(name, generate_key(keys_dir_->path, name, args, passphrase)).first->second;
    }

    static AnsibleSshAgent agent_template(const std::string& name) {
        const auto& k = key(name);
        auto id = load_agent_identity(k.private_key.string(),
                                      k.passphrase.empty() ? std::nullopt : std::optional(SecretString(k.passphrase)));
        EXPECT_TRUE(id.has_value()) << id.error().detail;
        return AnsibleSshAgent{"kelt-installer", *id};
    }

    AnsibleAgentServer start(const std::string& name) {
        auto agent = AnsibleAgentServer::start(agent_template(name), root_.path);
        EXPECT_TRUE(agent.has_value()) << agent.error().display();
        return std::move(*agent);
    }

    static std::vector<std::string> agent_env(const AnsibleAgentServer& agent) {
        return {"SSH_AUTH_SOCK=" + agent.socket_path().string(), "DISPLAY=", "SSH_ASKPASS="};
    }

    static Bytes identities_request() { return {agent_message::request_identities}; }
    static Bytes sign_request(ByteView blob, ByteView data, std::uint32_t flags) {
        return WireWriter().u8(agent_message::sign_request).string(blob).string(data).u32(flags).take();
    }
    static Bytes failure() { return {agent_message::failure}; }

    ScratchDir root_;
    static inline ScratchDir* keys_dir_ = nullptr;
    static inline std::map<std::string, GeneratedKey>* keys_ = nullptr;
};

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions(); }

TEST_F(AnsibleAgent, ServesFromAnOwnerOnlyFolderThatReleaseRemoves) {
    auto agent = start("ed25519");
    const fs::path dir = agent.directory();
    EXPECT_EQ(dir.parent_path(), root_.path);
    EXPECT_TRUE(std::regex_match(dir.filename().string(), std::regex("kelt-ssh-agent-[A-Za-z0-9]{6}")))
        << dir.filename();
    EXPECT_EQ(agent.socket_path().string(), (dir / "agent.sock").string());
    EXPECT_EQ(mode_of(dir), fs::perms::owner_all);
    EXPECT_EQ(mode_of(agent.socket_path().string()), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::is_socket(agent.socket_path().string()));

    // Moving hands the agent over; the moved-from owner stops nothing.
    AnsibleAgentServer moved = std::move(agent);
    EXPECT_FALSE(agent.running());
    agent.release();
    EXPECT_TRUE(fs::exists(dir));
    EXPECT_EQ(run_tool({"ssh-add", "-L"}, agent_env(moved)).status, 0);

    moved.release();
    EXPECT_FALSE(moved.running());
    EXPECT_EQ(moved.socket_path(), fs::path());
    EXPECT_FALSE(fs::exists(dir));
    moved.release();  // a second release does nothing

    // Going out of scope stops an agent the same way.
    fs::path scoped_dir;
    {
        auto scoped = start("ed25519");
        scoped_dir = scoped.directory();
        EXPECT_TRUE(fs::exists(scoped_dir));
    }
    EXPECT_FALSE(fs::exists(scoped_dir));
    EXPECT_TRUE(fs::is_empty(root_.path));
}

namespace {

// A socket file at `path` that nobody listens on any more, as a killed agent leaves it.
void leave_dead_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd);
}

void make_old(const fs::path& path) {
    const timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace

// A killed installer's agent folder is removed by the next start; folders of agents that still
// serve, that may be starting, or that are not an agent's are kept.
TEST_F(AnsibleAgent, StartUpRemovesOnlyTheFoldersOfAgentsThatNoLongerRun) {
    auto live = start("ed25519");
    make_old(live.directory());
    const fs::path root = root_.path;
    struct Folder {
        std::string name;
        bool dead_socket;
        bool old;
        bool removed;
    };
    const std::vector<Folder> folders = {
        {"kelt-ssh-agent-Ab3dE9", true, true, true},    // killed while serving
        {"kelt-ssh-agent-000000", false, true, true},   // killed before its socket was bound
        {"kelt-ssh-agent-Zz9Zz9", true, false, false},  // changed just now: may be starting
        {"kelt-ssh-agent-abc", true, true, false},      // not a name the agent makes
        {"kelt-ssh-agent-ab_d-f", true, true, false},
        {"other-agent-Ab3dE9", true, true, false},
    };
    for (const auto& f : folders) {
        fs::create_directory(root / f.name);
        if (f.dead_socket) leave_dead_socket(root / f.name / "agent.sock");
        if (f.old) make_old(root / f.name);
    }
    // A folder with something else in it, a link named like a folder, and one of another user.
    fs::create_directory(root / "kelt-ssh-agent-Notes1");
    std::ofstream(root / "kelt-ssh-agent-Notes1" / "notes.txt") << "kept\n";
    make_old(root / "kelt-ssh-agent-Notes1");
    fs::create_directory(root / "target");
    fs::create_directory_symlink(root / "target", root / "kelt-ssh-agent-Link12");
    make_old(root / "kelt-ssh-agent-Link12");
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        fs::create_directory(root / "kelt-ssh-agent-Other1");
        ASSERT_EQ(::chown((root / "kelt-ssh-agent-Other1").c_str(), 65534, 65534), 0);
        make_old(root / "kelt-ssh-agent-Other1");
    }

    EXPECT_EQ(remove_abandoned_agent_directories(root), 2u);
    for (const auto& f : folders) EXPECT_EQ(fs::exists(root / f.name), !f.removed) << f.name;
    EXPECT_TRUE(fs::exists(root / "kelt-ssh-agent-Notes1" / "notes.txt"));
    EXPECT_TRUE(fs::exists(root / "kelt-ssh-agent-Notes1"));
    EXPECT_TRUE(fs::is_symlink(root / "kelt-ssh-agent-Link12"));
    if (as_root) {
        EXPECT_TRUE(fs::exists(root / "kelt-ssh-agent-Other1"));
    }
    // The live agent keeps its folder and still serves.
    EXPECT_TRUE(fs::is_socket(live.socket_path()));
    EXPECT_EQ(run_tool({"ssh-add", "-L"}, agent_env(live)).status, 0);
}

TEST_F(AnsibleAgent, SshAddSeesOneIdentityAndCannotChangeIt) {
    auto agent = start("rsa");
    const auto env = agent_env(agent);
    const std::string listed = "ssh-rsa " + key("rsa").base64() + " kelt-installer\n";
    auto list = run_tool({"ssh-add", "-L"}, env);
    EXPECT_EQ(list.status, 0) << list.output;
    EXPECT_EQ(list.output, listed);
    auto fingerprints = run_tool({"ssh-add", "-l"}, env);
    auto fingerprint = agent_template("rsa").identity->fingerprint();
    EXPECT_EQ(fingerprints.output, "2048 " + fingerprint + " kelt-installer (RSA)\n");

    // ssh-add -x / -X read the lock password through an askpass program.
    const fs::path askpass = root_.path / "askpass";
    write_text(askpass, "#!/bin/sh\necho lockpw\n", fs::perms::owner_all);
    const std::vector<std::string> askpass_env{"SSH_AUTH_SOCK=" + agent.socket_path().string(), "SSH_ASKPASS=" + askpass.string(),
                                               "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0"};
    struct Row {
        std::vector<std::string> argv;
        std::string message;
    };
    const Row refused[] = {
        {{"ssh-add", "-D"}, "Failed to remove all identities"},
        {{"ssh-add", "-x"}, "Failed to lock agent"},
        {{"ssh-add", "-X"}, "Failed to unlock agent"},
        {{"ssh-add", "-d", key("rsa").public_key.string()}, "Could not remove identity"},
        {{"ssh-add", key("ed25519").private_key.string()}, "Could not add identity"},
    };
    for (const auto& row : refused) {
        auto result = run_tool(row.argv, askpass_env);
        EXPECT_NE(result.status, 0) << row.argv[1] << ": " << result.output;
        EXPECT_NE(result.output.find(row.message), std::string::npos) << row.argv[1] << ": " << result.output;
    }
    EXPECT_EQ(run_tool({"ssh-add", "-L"}, env).output, listed);
}

TEST_F(AnsibleAgent, SshKeygenSignaturesMadeThroughTheAgentVerify) {
    const fs::path data = root_.path / "data.txt";
    write_text(data, "signed through the installer's agent\n");
    for (const char* name : {"rsa", "ed25519", "ecdsa"}) {
        SCOPED_TRACE(name);
        auto agent = start(name);
        fs::remove(root_.path / "data.txt.sig");
        auto signed_ = run_tool({"ssh-keygen", "-Y", "sign", "-f", key(name).public_key.string(), "-n", "file",
                                 data.string()},
                                agent_env(agent));
        ASSERT_EQ(signed_.status, 0) << signed_.output;
        const fs::path signers = root_.path / "allowed_signers";
        write_text(signers, "tester " + key(name).type() + " " + key(name).base64() + "\n");
        auto verified = run_tool({"ssh-keygen", "-Y", "verify", "-f", signers.string(), "-I", "tester", "-n", "file",
                                  "-s", (root_.path / "data.txt.sig").string()},
                                 {}, read_text(data));
        EXPECT_EQ(verified.status, 0) << verified.output;
        EXPECT_NE(verified.output.find("Good \"file\" signature for tester"), std::string::npos) << verified.output;
        auto tampered = run_tool({"ssh-keygen", "-Y", "verify", "-f", signers.string(), "-I", "tester", "-n", "file",
                                  "-s", (root_.path / "data.txt.sig").string()},
                                 {}, "other data\n");
        EXPECT_NE(tampered.status, 0);
    }
}

// The RSA public key as OpenSSL reads it, converted by ssh-keygen from the .pub file.
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> openssl_public_key(const GeneratedKey& k) {
    auto pem = run_tool({"ssh-keygen", "-e", "-m", "PKCS8", "-f", k.public_key.string()});
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.output.data(), static_cast<int>(pem.output.size())),
                                                  BIO_free);
    return {PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free};
}

TEST_F(AnsibleAgent, RsaFlagsChooseTheHashAndSignaturesVerify) {
    auto agent = start("rsa");
    RawAgentClient client(agent.socket_path().string());
    ASSERT_TRUE(client.connected());
    const Bytes blob = base64_decode(key("rsa").base64());
    auto public_key = openssl_public_key(key("rsa"));
    ASSERT_NE(public_key, nullptr);
    struct Row {
        std::uint32_t flags;
        std::string data;
        std::string algorithm;
        const EVP_MD* md;
    };
    const Row rows[] = {
        {0, "payload", "rsa-sha2-512", EVP_sha512()}, {2, "payload", "rsa-sha2-256", EVP_sha256()},
        {4, "payload", "rsa-sha2-512", EVP_sha512()}, {6, "payload", "rsa-sha2-256", EVP_sha256()},
        {0, "", "rsa-sha2-512", EVP_sha512()},        {0x81, "other bits", "rsa-sha2-512", EVP_sha512()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.flags);
        auto reply = client.request(sign_request(blob, as_bytes(row.data), row.flags));
        ASSERT_TRUE(reply.has_value());
        WireReader r(*reply);
        ASSERT_EQ(r.u8(), agent_message::sign_response);
        auto signature_blob = r.string();
        ASSERT_TRUE(signature_blob.has_value());
        EXPECT_EQ(r.remaining(), 0u);
        WireReader s(*signature_blob);
        EXPECT_EQ(s.text(), row.algorithm);
        auto signature = s.string();
        ASSERT_TRUE(signature.has_value());
        EXPECT_EQ(signature->size(), 256u);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, row.md, nullptr, public_key.get()), 1);
        EXPECT_EQ(EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                                   reinterpret_cast<const unsigned char*>(row.data.data()), row.data.size()),
                  1);
    }
}

TEST_F(AnsibleAgent, RequestsForOtherKeysFailAndTheConnectionGoesOn) {
    AgentLog log;
    {
        auto agent = start("rsa");
        RawAgentClient client(agent.socket_path().string());
        const Bytes blob = base64_decode(key("rsa").base64());
        WireReader parts(blob);
        parts.text();
        auto e = parts.string();
        auto n = parts.string();
        // Same modulus, another exponent.
        const Bytes other_exponent = WireWriter().string("ssh-rsa").string(Bytes{0x01, 0x00, 0x03}).string(*n).take();
        ASSERT_NE(Bytes(e->begin(), e->end()), (Bytes{0x01, 0x00, 0x03}));
        const Bytes other_key = base64_decode(key("ed25519").base64());
        const Bytes requests[] = {
            sign_request(other_exponent, as_bytes("data"), 0),
            sign_request(other_key, as_bytes("data"), 0),
            sign_request(Bytes{}, as_bytes("data"), 2),
            WireWriter().u8(agent_message::sign_request).string(blob).take(),  // no data, no flags
        };
        for (const auto& request : requests) {
            EXPECT_EQ(client.request(request), failure());
            auto identities = client.request(identities_request());
            ASSERT_TRUE(identities.has_value());
            EXPECT_EQ((*identities)[0], agent_message::identities_answer);
        }
    }
    const std::string text = log.text();
    EXPECT_NE(text.find("ssh-agent request failed: Io(\"agent: unknown key requested\")"), std::string::npos) << text;
    EXPECT_NE(text.find("Malformed(\"could not decode the sign request\")"), std::string::npos) << text;
}

TEST_F(AnsibleAgent, IdentitiesAnswerCarriesOneKeyAndTheInstallerComment) {
    auto agent = start("ecdsa");
    RawAgentClient client(agent.socket_path().string());
    auto reply = client.request(identities_request());
    ASSERT_TRUE(reply.has_value());
    const Bytes expected = WireWriter()
                               .u8(agent_message::identities_answer)
                               .u32(1)
                               .string(base64_decode(key("ecdsa").base64()))
                               .string("kelt-installer")
                               .take();
    EXPECT_EQ(*reply, expected);
}

TEST_F(AnsibleAgent, OnlyTheSessionBindExtensionSucceeds) {
    auto agent = start("ed25519");
    RawAgentClient client(agent.socket_path().string());
    auto extension = [](std::string_view name, ByteView contents) {
        return WireWriter().u8(agent_message::extension).string(name).raw(contents).take();
    };
    const Bytes success{agent_message::success};
    struct Row {
        Bytes request;
        Bytes reply;
    };
    const Row rows[] = {
        {extension("session-bind@openssh.com", {}), success},
        {extension("session-bind@openssh.com", as_bytes("\xff\x01 not a host key")), success},
        {extension("session-bind@openssh.comX", {}), failure()},
        {extension("query", {}), failure()},
        {Bytes{agent_message::extension}, failure()},
    };
    for (const auto& row : rows) EXPECT_EQ(client.request(row.request), row.reply);
}

TEST_F(AnsibleAgent, KeyChangingAndUnknownRequestsFail) {
    auto agent = start("ed25519");
    RawAgentClient client(agent.socket_path().string());
    const std::uint8_t types[] = {
        agent_message::add_identity,         agent_message::remove_identity,
        agent_message::remove_all_identities, agent_message::add_smartcard_key,
        agent_message::remove_smartcard_key, agent_message::lock,
        agent_message::unlock,               agent_message::add_id_constrained,
        agent_message::add_smartcard_key_constrained,
        1,   // a request of the old protocol version
        12,  // an answer sent as a request
        200,
    };
    for (std::uint8_t type : types) {
        EXPECT_EQ(client.request(WireWriter().u8(type).string("payload").take()), failure()) << int(type);
    }
    auto identities = client.request(identities_request());
    ASSERT_TRUE(identities.has_value());
    EXPECT_EQ((*identities)[0], agent_message::identities_answer);
}

TEST_F(AnsibleAgent, MessagesOverTheLimitOrEmptyCloseTheConnection) {
    auto agent = start("ed25519");
    const Bytes blob = base64_decode(key("ed25519").base64());
    {
        // A request of exactly 256 KiB is still answered.
        RawAgentClient client(agent.socket_path().string());
        const std::size_t overhead = 1 + 4 + blob.size() + 4 + 4;
        Bytes data(kMaxAgentMessage - overhead, 'x');
        auto reply = client.request(sign_request(blob, data, 0));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ((*reply)[0], agent_message::sign_response);
    }
    for (std::uint32_t length : {static_cast<std::uint32_t>(kMaxAgentMessage + 1), 0xFFFFFFFFu, 0u}) {
        RawAgentClient client(agent.socket_path().string());
        ASSERT_TRUE(client.send_raw(WireWriter().u32(length).bytes()));
        EXPECT_TRUE(client.closed_by_agent()) << length;
    }
    RawAgentClient after(agent.socket_path().string());
    EXPECT_TRUE(after.request(identities_request()).has_value());
}

TEST_F(AnsibleAgent, ServesSeveralClientsAtOnce) {
    auto agent = start("ed25519");
    RawAgentClient stalled(agent.socket_path().string());
    ASSERT_TRUE(stalled.send_raw(Bytes{0, 0}));  // half a length header, never finished
    auto first = std::make_unique<RawAgentClient>(agent.socket_path().string());
    RawAgentClient second(agent.socket_path().string());
    ASSERT_TRUE(first->send_message(identities_request()));
    ASSERT_TRUE(second.send_message(identities_request()));
    EXPECT_TRUE(second.receive().has_value());
    EXPECT_TRUE(first->receive().has_value());
    first.reset();  // one client leaves; the other is still served
    auto reply = second.request(sign_request(base64_decode(key("ed25519").base64()), as_bytes("x"), 0));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)[0], agent_message::sign_response);
}

TEST_F(AnsibleAgent, ReleaseClosesConnectedClientsAndRemovesTheSocket) {
    auto agent = start("ed25519");
    RawAgentClient client(agent.socket_path().string());
    ASSERT_TRUE(client.request(identities_request()).has_value());
    const std::string path = agent.socket_path().string();
    agent.release();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(fs::path(path).parent_path()));
    // The connection made before the stop is closed too: nothing serves the key any more.
    client.send_message(identities_request());
    EXPECT_FALSE(client.receive().has_value());
    RawAgentClient late(path);
    EXPECT_FALSE(late.connected());
}

namespace {

// Runs `holds` every 10 ms until it is true or `limit` has passed; returns its last answer.
bool eventually(const std::function<bool()>& holds, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) return holds();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Before the process runs out of descriptors: UBSan checks dynamic types against what it has
// seen, and cannot look further once no descriptor is left (its checks open a pipe of their
// own), so the logger and the agent's log path are used once first, as the installer has by then.
void prepare_for_no_descriptors() {
    installer_commons::log::init_from_env();
    installer_commons::log::emit("installer_commons::tests", installer_commons::log::Level::info,
                                 fmt::format("{} {}", "descriptor test", 1));
    installer_commons::log::emit("installer_commons::installer::utils::ssh::ansible_agent::unix",
                                 spdlog::level::warn, "test: about to exhaust file descriptors");
}

// Connects `client` to `path` while the process may open no further descriptor, so that the
// agent's accept4 fails with EMFILE; the limit is put back once `enough()` holds (or after 30 s).
void connect_without_descriptors(RawAgentClient& client, const fs::path& path, const std::function<bool()>& enough) {
    const int lowest_free = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const bool connected = client.connect_to(path.string());
    const bool seen = connected && eventually(enough);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(connected) << std::strerror(errno);
    EXPECT_TRUE(seen);
}

// A listen loop of its own on `path`, run on a thread of its own, whose accept calls follow a
// script (through the loop's hooks, set while it lives): each entry in turn is the error the call
// fails with, 0 the real accept4, and minus an error the real accept4 whose connection then fails
// to be registered with the executor with that error; once the script is used up, every call is
// the real accept4.
class ScriptedAgent {
public:
    ScriptedAgent(const fs::path& path, AnsibleSshAgent agent, std::vector<int> script)
        : calls_(std::make_shared<Calls>()) {
        calls_->script = std::move(script);
        agent_hooks::listen_hooks.store(calls_.get());
        AgentListener listener(io_, boost::asio::local::stream_protocol::endpoint(path.string()));
        boost::asio::co_spawn(io_, serve_ssh_agent(std::move(listener), std::move(agent)),
                              [this](std::exception_ptr) { ended_ = true; });
        runner_ = std::thread([this] { io_.run(); });
    }
    ~ScriptedAgent() {
        io_.stop();
        runner_.join();
        agent_hooks::listen_hooks.store(nullptr);
    }
    ScriptedAgent(const ScriptedAgent&) = delete;
    ScriptedAgent& operator=(const ScriptedAgent&) = delete;

    bool ended() const { return ended_; }
    int accepted() const { return calls_->accepted; }
    // Calls of the real accept4 that failed with EMFILE.
    int out_of_descriptors() const { return calls_->out_of_descriptors; }

private:
    struct Calls final : agent_hooks::ListenHooks {
        std::vector<int> script;
        std::size_t next = 0;  // used by the loop's thread only
        int registration = 0;  // likewise
        std::atomic<int> accepted = 0;
        std::atomic<int> out_of_descriptors = 0;
        int accept(int fd, int flags) override {
            if (next < script.size() && script[next] > 0) {
                errno = script[next++];
                return -1;
            }
            int fault = 0;
            if (next < script.size()) fault = -script[next++];
            const int connection = ::accept4(fd, nullptr, nullptr, flags);
            const int error = errno;
            if (connection >= 0) {
                ++accepted;
                registration = fault;
            } else if (error == EMFILE) {
                ++out_of_descriptors;
            }
            errno = error;
            return connection;
        }
        int registration_fault() override { return std::exchange(registration, 0); }
    };
    boost::asio::io_context io_;
    std::shared_ptr<Calls> calls_;
    std::atomic<bool> ended_ = false;
    std::thread runner_;
};

const std::string kListenRecord = "installer_commons::installer::utils::ssh::ansible_agent::unix: ";

std::string accept_warning(int error) {
    return "warning " + kListenRecord + "ssh-agent: could not accept a connection: " + std::strerror(error) +
           "; trying again shortly";
}

}  // namespace

// A failure of resources (descriptors, buffers, memory) or a connection broken on its way in is
// passing: the agent says so once, waits a moment and accepts again, so the play's later
// connections find it. A connection made meanwhile waits in the backlog and is served.
TEST_F(AnsibleAgent, PassingAcceptErrorsAreLoggedOnceAndTheAgentAcceptsAgain) {
    prepare_for_no_descriptors();
    struct Row {
        std::string name;
        std::vector<int> script;        // after the first connection's real accept
        bool out_of_descriptors;        // the process really runs out of descriptors meanwhile
        std::vector<int> warned;        // the errors warned about, in order
        std::size_t recoveries = 1;     // how often accepting works again after a failure
    };
    const Row rows[] = {
        {"no descriptor left", {}, true, {EMFILE}},
        {"EMFILE", {EMFILE, EMFILE, EMFILE}, false, {EMFILE}},
        {"ENFILE", {ENFILE, ENFILE, ENFILE}, false, {ENFILE}},
        {"ENOBUFS", {ENOBUFS, ENOBUFS, ENOBUFS}, false, {ENOBUFS}},
        {"ENOMEM", {ENOMEM, ENOMEM, ENOMEM}, false, {ENOMEM}},
        {"EPROTO", {EPROTO, EPROTO, EPROTO}, false, {EPROTO}},
        {"another error is said again", {ENOMEM, ENOMEM, ENOBUFS, ENOBUFS}, false, {ENOMEM, ENOBUFS}},
        {"each failure after a recovery is said", {EPROTO, 0, EPROTO}, false, {EPROTO, EPROTO}, 2},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AgentLog log;
        const fs::path path = root_.path / ("passing-" + std::to_string(n++) + ".sock");
        std::vector<int> script{0};
        script.insert(script.end(), row.script.begin(), row.script.end());
        ScriptedAgent agent(path, agent_template("ed25519"), script);
        RawAgentClient before(path.string());
        ASSERT_TRUE(before.request(identities_request()).has_value());

        RawAgentClient waiting;
        // Each recovery in the script is a connection of its own, made before the one that waits.
        std::vector<std::unique_ptr<RawAgentClient>> between;
        for (std::size_t i = 1; i < script.size(); ++i)
            if (script[i] == 0) between.push_back(std::make_unique<RawAgentClient>(path.string()));
        if (row.out_of_descriptors) {
            // Several failed calls, so that a retry is seen; the loop may have ended instead.
            connect_without_descriptors(waiting, path, [&] { return agent.out_of_descriptors() >= 3 || agent.ended(); });
        } else {
            ASSERT_TRUE(waiting.connect_to(path.string()));
        }
        const int expected_accepts = 2 + static_cast<int>(between.size());
        EXPECT_TRUE(eventually([&] { return agent.accepted() >= expected_accepts || agent.ended(); }));
        EXPECT_FALSE(agent.ended());
        EXPECT_TRUE(waiting.request(identities_request()).has_value());
        for (auto& client : between) EXPECT_TRUE(client->request(identities_request()).has_value());
        RawAgentClient after(path.string());
        EXPECT_TRUE(after.request(identities_request()).has_value());
        EXPECT_TRUE(before.request(identities_request()).has_value());

        std::vector<std::string> expected;
        for (int error : row.warned) expected.push_back(accept_warning(error));
        EXPECT_EQ(log.matching("could not accept"), expected) << log.text();
        EXPECT_EQ(log.matching("accepting connections again"),
                  std::vector<std::string>(row.recoveries, "info " + kListenRecord +
                                                                  "ssh-agent: accepting connections again"))
            << log.text();
        EXPECT_TRUE(log.matching("listen loop ended").empty()) << log.text();
    }
}

// A connection that cannot be registered with the executor for lack of kernel resources (the
// epoll instance's memory, the user's epoll watch limit) is closed, and the loop goes on as after
// a passing accept error: said once, and the next connections are served.
TEST_F(AnsibleAgent, AConnectionThatCannotBeRegisteredIsDroppedAndTheAgentAcceptsAgain) {
    for (const int error : {ENOMEM, ENOSPC}) {
        SCOPED_TRACE(std::strerror(error));
        AgentLog log;
        const fs::path path = root_.path / ("unregistered-" + std::to_string(error) + ".sock");
        ScriptedAgent agent(path, agent_template("ed25519"), {0, -error, -error});
        RawAgentClient before(path.string());
        ASSERT_TRUE(before.request(identities_request()).has_value());
        RawAgentClient dropped(path.string());
        RawAgentClient dropped_too(path.string());
        EXPECT_TRUE(eventually([&] { return agent.accepted() >= 3 || agent.ended(); }));
        EXPECT_FALSE(dropped.request(identities_request()).has_value());
        RawAgentClient after(path.string());
        EXPECT_TRUE(after.request(identities_request()).has_value());
        EXPECT_TRUE(before.request(identities_request()).has_value());
        EXPECT_FALSE(agent.ended());
        EXPECT_EQ(log.matching("could not accept"), std::vector<std::string>{accept_warning(error)}) << log.text();
        EXPECT_TRUE(log.matching("listen loop ended").empty()) << log.text();
    }
}

// An error that says the listener itself is unusable ends the loop and closes the listener, also
// after a passing one; connections accepted before go on being served.
TEST_F(AnsibleAgent, AnErrorOfTheListenerEndsTheListenLoopButNotItsConnections) {
    struct Row {
        std::vector<int> script;  // after the first connection's real accept
        int ending;
        std::vector<int> warned;
    };
    const Row rows[] = {
        {{EBADF}, EBADF, {}},
        {{ENOTSOCK}, ENOTSOCK, {}},
        {{EINVAL}, EINVAL, {}},
        {{EOPNOTSUPP}, EOPNOTSUPP, {}},
        {{EMFILE, EMFILE, EINVAL}, EINVAL, {EMFILE}},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::strerror(row.ending));
        AgentLog log;
        const fs::path path = root_.path / ("fatal-" + std::to_string(n++) + ".sock");
        std::vector<int> script{0};
        script.insert(script.end(), row.script.begin(), row.script.end());
        ScriptedAgent agent(path, agent_template("ed25519"), script);
        RawAgentClient before(path.string());
        ASSERT_TRUE(before.request(identities_request()).has_value());
        RawAgentClient waiting(path.string());
        ASSERT_TRUE(waiting.connected());
        EXPECT_TRUE(eventually([&] { return agent.ended(); }));
        // The listener is closed: nobody takes a connection any more.
        RawAgentClient late(path.string());
        EXPECT_FALSE(late.connected());
        EXPECT_TRUE(before.request(identities_request()).has_value());

        std::vector<std::string> expected;
        for (int error : row.warned) expected.push_back(accept_warning(error));
        EXPECT_EQ(log.matching("could not accept"), expected) << log.text();
        EXPECT_EQ(log.matching("listen loop ended"),
                  std::vector<std::string>{"warning " + kListenRecord + "ssh-agent listen loop ended: " +
                                           std::strerror(row.ending)})
            << log.text();
    }
}

TEST_F(AnsibleAgent, RefusesPeersOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    AgentLog log;
    {
        auto agent = start("ed25519");
        // Open the folders and socket to everyone, so that only the peer check stands in the way.
        fs::permissions(root_.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(agent.directory(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(agent.socket_path().string(), fs::perms::all);
        auto other = run_tool({"runuser", "-u", "nobody", "--", "ssh-add", "-L"}, agent_env(agent));
        EXPECT_NE(other.status, 0) << other.output;
        // ssh-add reports "communication with agent failed" or "Broken pipe", by timing.
        EXPECT_EQ(other.output.find("kelt-installer"), std::string::npos) << other.output;
        auto own = run_tool({"ssh-add", "-L"}, agent_env(agent));
        EXPECT_EQ(own.status, 0) << own.output;
    }
    EXPECT_NE(log.text().find("ssh-agent: refusing a connection from uid 65534"), std::string::npos) << log.text();
}

TEST_F(AnsibleAgent, FailedStartsNameTheCauseAndLeaveNothingBehind) {
    const std::string rsa = key("rsa").private_key.string();
    struct KeyRow {
        std::string path;
        std::optional<SecretString> passphrase;
        std::string display;  // exact, or a prefix when it ends with "…"
    };
    const KeyRow key_rows[] = {
        {"/nonexistent/agent/key", SecretString("x"), "private key not found: /nonexistent/agent/key"},
        {rsa, std::nullopt, "could not decrypt private key (wrong passphrase?): encrypted key requires a passphrase"},
        {rsa, SecretString("not it"), "could not decrypt private key (wrong passphrase?): wrong passphrase or corrupted key"},
        {keys_dir_->path.string(), std::nullopt, "invalid private key format: …"},
    };
    const char* old_tmpdir = std::getenv("TMPDIR");
    const std::string saved = old_tmpdir ? old_tmpdir : "";
    setenv("TMPDIR", root_.path.c_str(), 1);
    for (const auto& row : key_rows) {
        auto agent = start_ansible_agent(row.path, row.passphrase);
        ASSERT_FALSE(agent.has_value()) << row.path;
        if (row.display.ends_with("…"))
            EXPECT_TRUE(agent.error().display().starts_with(row.display.substr(0, row.display.size() - 3)))
                << agent.error().display();
        else
            EXPECT_EQ(agent.error().display(), row.display);
    }
    EXPECT_TRUE(fs::is_empty(root_.path));
    // The temporary folder comes from TMPDIR, made absolute when relative.
    {
        auto agent = start_ansible_agent(rsa, SecretString(kRsaPassphrase));
        ASSERT_TRUE(agent.has_value()) << agent.error().display();
        EXPECT_EQ(agent->directory().parent_path(), root_.path);
    }
    const fs::path cwd = fs::current_path();
    fs::current_path(root_.path);
    setenv("TMPDIR", ".", 1);
    EXPECT_EQ(agent_temp_root(), root_.path / ".");
    fs::current_path(cwd);
    if (old_tmpdir) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");

    // Folder and socket failures.
    auto no_root = AnsibleAgentServer::start(agent_template("ed25519"), root_.path / "missing");
    ASSERT_FALSE(no_root.has_value());
    EXPECT_EQ(no_root.error().display(),
              "ssh-agent error: temp dir: " + (root_.path / "missing").string() + "/" +
                  no_root.error().text().substr(no_root.error().text().find("kelt-ssh-agent-"), 21) +
                  ": No such file or directory");
    const fs::path deep = root_.path / std::string(100, 'd');
    fs::create_directory(deep);
    auto too_long = AnsibleAgentServer::start(agent_template("ed25519"), deep);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_TRUE(too_long.error().display().starts_with("ssh-agent error: bind: "));
    EXPECT_TRUE(too_long.error().display().ends_with("/agent.sock: File name too long"));
    EXPECT_TRUE(fs::is_empty(deep));
}

// ---- against a real sshd and ansible-playbook ------------------------------------------------

class AnsibleAgentSshd : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = sshd_.make_key("id_rsa", qv_test::KeyKind::rsa, "sshd agent pass");
        sshd_.authorize(key_);
        sshd_.start();
        known_hosts_ = sshd_.dir() / "known_hosts_for_agent_test";
        write_text(known_hosts_, "[127.0.0.1]:" + std::to_string(sshd_.port()) + " " + sshd_.host_public_line() + "\n");
    }

    std::vector<std::string> ssh_argv(const std::string& identity_agent, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{"ssh", "-F", "/dev/null", "-o", "IdentityAgent=" + identity_agent,
                                      "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                                      "-o", "UserKnownHostsFile=" + known_hosts_.string(),
                                      "-o", "GlobalKnownHostsFile=/dev/null",
                                      "-p", std::to_string(sshd_.port())};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), {sshd_.user() + "@127.0.0.1", "true"});
        return argv;
    }

    qv_test::SshdFixture sshd_;
    qv_test::KeyPair key_;
    fs::path known_hosts_;
};

TEST_F(AnsibleAgentSshd, SshLogsInWithAnEncryptedKeyHeldOnlyByTheAgent) {
    AgentLog log;
    {
        auto agent = start_ansible_agent(key_.private_key.string(), SecretString(key_.passphrase));
        ASSERT_TRUE(agent.has_value()) << agent.error().display();
        auto login = run_tool(ssh_argv(agent->socket_path().string()));
        EXPECT_EQ(login.status, 0) << login.output << sshd_.log();
        auto sha256 = run_tool(ssh_argv(agent->socket_path().string(), {"-o", "PubkeyAcceptedAlgorithms=rsa-sha2-256"}));
        EXPECT_EQ(sha256.status, 0) << sha256.output << sshd_.log();
        // Without the agent the encrypted key cannot be used.
        auto without = run_tool(ssh_argv("none", {"-o", "IdentityFile=" + key_.private_key.string()}));
        EXPECT_NE(without.status, 0) << without.output;
    }
    const std::string text = log.text();
    const auto first_512 = text.find("with rsa-sha2-512");
    const auto first_256 = text.find("with rsa-sha2-256");
    EXPECT_NE(first_512, std::string::npos) << text;
    EXPECT_NE(first_256, std::string::npos) << text;
    EXPECT_LT(first_512, first_256) << text;
}

// The play's later connections still log in when the agent ran out of descriptors between two
// of them.
TEST_F(AnsibleAgentSshd, SshLogsInAgainAfterTheAgentRanOutOfDescriptors) {
    prepare_for_no_descriptors();
    AgentLog log;
    auto agent = start_ansible_agent(key_.private_key.string(), SecretString(key_.passphrase));
    ASSERT_TRUE(agent.has_value()) << agent.error().display();
    const fs::path socket = agent->socket_path();
    auto first = run_tool(ssh_argv(socket.string()));
    EXPECT_EQ(first.status, 0) << first.output << sshd_.log();
    {
        RawAgentClient waiting;
        connect_without_descriptors(waiting, socket, [&] {
            return !log.matching("could not accept").empty() || !log.matching("listen loop ended").empty();
        });
        EXPECT_TRUE(waiting.request(Bytes{agent_message::request_identities}).has_value());
    }
    auto second = run_tool(ssh_argv(socket.string()));
    EXPECT_EQ(second.status, 0) << second.output << sshd_.log() << log.text();
    EXPECT_EQ(log.matching("could not accept").size(), 1u) << log.text();
}

TEST_F(AnsibleAgentSshd, AnsiblePlaybookRunsAPlayThroughTheAgent) {
    ScratchDir work;
    auto agent = start_ansible_agent(key_.private_key.string(), SecretString(key_.passphrase));
    ASSERT_TRUE(agent.has_value()) << agent.error().display();
    const fs::path inventory = work.path / "hosts.ini";
    write_text(inventory,
               "[all]\n"
               "node ansible_host=127.0.0.1 ansible_port=" + std::to_string(sshd_.port()) +
                   " ansible_user=" + sshd_.user() +
                   "\n\n[all:vars]\n"
                   "ansible_python_interpreter=/usr/bin/python3\n"
                   "ansible_remote_tmp=" + (work.path / "remote").string() + "\n"
                   "ansible_ssh_common_args='-F /dev/null -o IdentityAgent=\"" + agent->socket_path().string() +
                   "\" -o UserKnownHostsFile=\"" + known_hosts_.string() +
                   "\" -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes'\n");
    const fs::path playbook = work.path / "play.yml";
    write_text(playbook,
               "- hosts: all\n"
               "  gather_facts: false\n"
               "  tasks:\n"
               "    - name: who am I\n"
               "      command: id\n");
    write_text(work.path / "ansible.cfg", "");
    auto run = run_tool({"ansible-playbook", "-i", inventory.string(), playbook.string(), "-v"},
                        {"SSH_AUTH_SOCK=" + agent->socket_path().string(), "HOME=" + work.path.string(),
                         "ANSIBLE_CONFIG=" + (work.path / "ansible.cfg").string(),
                         "ANSIBLE_LOCAL_TEMP=" + (work.path / "local").string(),
                         "ANSIBLE_SSH_ARGS=-o ControlMaster=no", "ANSIBLE_HOST_KEY_CHECKING=True",
                         "ANSIBLE_NOCOLOR=1", "ANSIBLE_RETRY_FILES_ENABLED=False"},
                        "", 120);
    EXPECT_EQ(run.status, 0) << run.output << sshd_.log();
    EXPECT_NE(run.output.find("uid="), std::string::npos) << run.output;
    EXPECT_TRUE(std::regex_search(run.output, std::regex("node\\s*: ok=1\\s+changed=1\\s+unreachable=0\\s+failed=0")))
        << run.output;
}

}  // namespace

// No program started by the installer, even by a plain fork and exec (as a library may do),
// holds the agent's listening socket or a connection it accepted: none of them could accept the
// connections meant for the agent, or keep its socket listening after the installer has gone.
TEST_F(AnsibleAgent, ItsSocketsAreNotInheritedByPrograms) {
    auto agent = start("ed25519");
    RawAgentClient client(agent.socket_path().string());
    ASSERT_TRUE(client.request(identities_request()).has_value());
    // The kernel names the listener and the accepted end of each connection with the path.
    std::set<std::string> agent_sockets;
    std::istringstream table(qv_test::read_text("/proc/net/unix"));
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode, path;
        if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path &&
            path == agent.socket_path().string())
            agent_sockets.insert("socket:[" + inode + "]");
    }
    ASSERT_EQ(agent_sockets.size(), 2u);
    const fs::path listed = root_.path / "descriptors";
    ASSERT_EQ(qv_test::run_program({"/bin/sh", "-c",
                                    "for f in /proc/$$/fd/*; do readlink \"$f\"; done > '" + listed.string() + "'; exit 0"}),
              0);
    const std::string held = qv_test::read_text(listed);
    for (const auto& socket : agent_sockets) EXPECT_EQ(held.find(socket), std::string::npos) << socket << "\n" << held;
}
