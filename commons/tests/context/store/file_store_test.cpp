#include "context/store/file_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "support/processes.h"
#include "support/temp_dir.h"

// A seam for the file systems without hard links (vfat, exFAT, CIFS, some FUSE file systems):
// while `hard_link_error` is set, link() and linkat() fail with it. This program's own
// definitions stand in for the C library's.
namespace {
std::atomic<int> hard_link_error{0};
}  // namespace

extern "C" int link(const char* from, const char* to) {
    if (const int error = hard_link_error.load(); error != 0) {
        errno = error;
        return -1;
    }
    static const auto real = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "link"));
    return real(from, to);
}

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    if (const int error = hard_link_error.load(); error != 0) {
        errno = error;
        return -1;
    }
    static const auto real =
        reinterpret_cast<int (*)(int, const char*, int, const char*, int)>(::dlsym(RTLD_NEXT, "linkat"));
    return real(from_dir, from, to_dir, to, flags);
}

using namespace installer_commons;
using context::InstallContext;
using context::store::FileStore;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using qv_test::TempDir;

// Hard links fail with `error` while it lives (0: they work).
struct HardLinksFail {
    explicit HardLinksFail(int error) { hard_link_error.store(error); }
    HardLinksFail(const HardLinksFail&) = delete;
    ~HardLinksFail() { hard_link_error.store(0); }
};

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

unsigned mode_of(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The names in a directory, sorted, blank-separated ("-" when the directory does not exist).
std::string listing(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return "-";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
}

bool is_uuid_v4(const std::string& id) {
    static const std::regex pattern("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(id, pattern);
}

InstallContext make_context() {
    InstallContext c;
    c.config = config::default_config();
    c.config.settings.name = "lab";
    c.config.settings.env = "test";
    return c;
}

const std::string completed_meta =
    "status: completed\nmodified_at: 2026-12-15T06:20:44Z\ndata:\n  kube_api_address: 10.1.1.1\n";
const std::string in_progress_meta =
    "status: in_progress\nmodified_at: 2026-12-15T06:20:44Z\ndata: {}\ncompleted_steps_hashes:\n  vm: aa\n";

enum class Op { save_config, load, has_state, clear_state, mark_completed, mark_failed, deployment_id };
enum class Ctx { plain, with_hashes, emptied_hashes, with_password };

struct Step {
    Op op;
    // The expected outcome: "ok", "true", "false", "none", "meta <status>", "meta <status> with config",
    // "<new id>" (a fresh UUID), "<same id>" (the id of the step before), an id text, or
    // "error: " and the chained text. "{dir}" stands for the state directory.
    std::string outcome;
};

struct FileCheck {
    std::string name;
    std::string contains;  // "" for no content check; "!text" for text that must be absent; "=text" exact
};

struct StoreCase {
    const char* name;
    // Files placed before, relative to the state directory; the content "<dir>" makes a
    // directory (with one file in it).
    std::vector<std::pair<std::string, std::string>> files;
    Ctx context;
    std::vector<Step> steps;
    std::string listing_after;  // of the state directory
    std::vector<FileCheck> checks = {};
    // The state directory below the temporary one ("state" when empty).
    std::string state_dir = "state";
    // A file placed at the state directory's own path.
    bool file_in_place = false;
};

std::string describe_load(const util::Result<std::optional<context::Meta>>& loaded) {
    if (!loaded) return "error: " + loaded.error().chain();
    if (!loaded->has_value()) return "none";
    std::string out = "meta " + std::string(context::run_status_text((*loaded)->status));
    if ((*loaded)->config) out += " with config";
    return out;
}

std::string status_text(const util::Status& s) { return s ? "ok" : "error: " + s.error().chain(); }

std::string run(Op op, FileStore& store, const InstallContext& context) {
    switch (op) {
        case Op::save_config:
            return status_text(store.save_config(context));
        case Op::load:
            return describe_load(store.load());
        case Op::has_state:
            return store.has_state() ? "true" : "false";
        case Op::clear_state:
            return status_text(store.clear_state());
        case Op::mark_completed:
            return status_text(store.mark_completed(context));
        case Op::mark_failed:
            return status_text(store.mark_failed(context));
        case Op::deployment_id: {
            auto id = store.deployment_id();
            return id ? *id : "error: " + id.error().chain();
        }
    }
    return "?";
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

TEST(FileStore, OperationsOverTheStateDirectory) {
    const std::string valid_config = *config::write_config_yaml(make_context().config);
    const StoreCase cases[] = {
        {"fresh directory",
         {},
         Ctx::plain,
         {{Op::has_state, "false"},
          {Op::load, "none"},
          {Op::mark_completed, "ok"},
          {Op::mark_failed, "ok"},
          {Op::clear_state, "ok"}},
         ""},
        {"deployment id made once",
         {},
         Ctx::plain,
         {{Op::deployment_id, "<new id>"}, {Op::deployment_id, "<same id>"}, {Op::has_state, "false"}},
         "deployment-id",
         {{"deployment-id", "=<id>"}}},
        {"save on a fresh directory",
         {},
         Ctx::with_hashes,
         {{Op::save_config, "ok"}, {Op::has_state, "true"}, {Op::load, "meta in_progress with config"}},
         "config.yaml meta.yaml",
         {{"meta.yaml", "status: in_progress\n"},
          {"meta.yaml", "completed_steps_hashes:\n  vm: 0f0f\n"},
          {"config.yaml", "name: lab\n"}}},
        {"save creates missing parents",
         {},
         Ctx::plain,
         {{Op::save_config, "ok"}, {Op::load, "meta in_progress with config"}},
         "config.yaml meta.yaml",
         {},
         "a/b/state"},
        {"completed run saved again",
         {{"meta.yaml", completed_meta}},
         Ctx::plain,
         {{Op::save_config, "ok"}, {Op::load, "meta in_progress with config"}},
         "config.yaml meta.yaml",
         {{"meta.yaml", "status: in_progress\n"}, {"meta.yaml", "!10.1.1.1"}}},
        {"mark completed after the map was emptied",
         {{"meta.yaml", in_progress_meta}},
         Ctx::emptied_hashes,
         {{Op::mark_completed, "ok"}, {Op::load, "meta completed"}},
         "meta.yaml",
         {{"meta.yaml", "status: completed\n"}, {"meta.yaml", "!completed_steps_hashes"}}},
        {"mark failed keeps the map",
         {{"meta.yaml", in_progress_meta}},
         Ctx::with_hashes,
         {{Op::mark_failed, "ok"}, {Op::load, "meta failed"}},
         "meta.yaml",
         {{"meta.yaml", "status: failed\n"}, {"meta.yaml", "completed_steps_hashes:\n  vm: 0f0f\n"}}},
        {"config without meta",
         {{"config.yaml", valid_config}},
         Ctx::plain,
         {{Op::load, "none"}, {Op::has_state, "false"}, {Op::mark_completed, "ok"}},
         "config.yaml"},
        {"meta without config",
         {{"meta.yaml", completed_meta}},
         Ctx::plain,
         {{Op::load, "meta completed"}},
         "meta.yaml"},
        {"meta with config",
         {{"meta.yaml", completed_meta}, {"config.yaml", valid_config}},
         Ctx::plain,
         {{Op::load, "meta completed with config"}},
         "config.yaml meta.yaml"},
        {"meta with an empty config",
         {{"meta.yaml", completed_meta}, {"config.yaml", ""}},
         Ctx::plain,
         {{Op::load, "meta completed"}},
         "config.yaml meta.yaml"},
        {"meta with a config that is not YAML",
         {{"meta.yaml", completed_meta}, {"config.yaml", "settings: [\n"}},
         Ctx::plain,
         {{Op::load, "meta completed"}},
         "config.yaml meta.yaml"},
        {"meta with a two-document config",
         {{"meta.yaml", completed_meta}, {"config.yaml", valid_config + "---\n" + valid_config}},
         Ctx::plain,
         {{Op::load, "meta completed"}},
         "config.yaml meta.yaml"},
        {"meta with a config of the wrong shape",
         {{"meta.yaml", completed_meta}, {"config.yaml", "settings: 3\n"}},
         Ctx::plain,
         {{Op::load, "meta completed"}},
         "config.yaml meta.yaml"},
        {"meta with an unreadable config",
         {{"meta.yaml", completed_meta}, {"config.yaml", "<dir>"}},
         Ctx::plain,
         {{Op::load, "error: Failed to read config file '{dir}/config.yaml': Is a directory"}},
         "config.yaml meta.yaml"},
        {"empty meta",
         {{"meta.yaml", ""}, {"config.yaml", valid_config}},
         Ctx::plain,
         {{Op::load,
           "error: Failed to parse meta file '{dir}/meta.yaml': unexpected end of input: the text holds no YAML "
           "document"},
          {Op::has_state, "true"}},
         "config.yaml meta.yaml"},
        {"two-document meta",
         {{"meta.yaml", completed_meta + "---\n" + completed_meta}},
         Ctx::plain,
         {{Op::load,
           "error: Failed to parse meta file '{dir}/meta.yaml': deserializing from YAML containing more than one "
           "document is not supported"}},
         "meta.yaml"},
        {"meta that does not read",
         {{"meta.yaml", "status: done\nmodified_at: 2026-12-15T06:20:44Z\n"}},
         Ctx::plain,
         {{Op::load,
           "error: Failed to parse meta file '{dir}/meta.yaml': status: unknown variant `done`, expected one of "
           "`in_progress`, `completed`, `failed` at line 1 column 9"}},
         "meta.yaml"},
        {"unreadable meta",
         {{"meta.yaml", "<dir>"}},
         Ctx::plain,
         {{Op::load, "error: Failed to read meta file '{dir}/meta.yaml': Is a directory"},
          {Op::has_state, "true"},
          {Op::clear_state, "error: Failed to remove '{dir}/meta.yaml': Is a directory"}},
         "meta.yaml"},
        {"padded deployment id",
         {{"deployment-id", " \t abc-123 \n"}},
         Ctx::plain,
         {{Op::deployment_id, "abc-123"}, {Op::deployment_id, "abc-123"}},
         "deployment-id",
         {{"deployment-id", "= \t abc-123 \n"}}},
        {"blank deployment id",
         {{"deployment-id", "  \n\n"}},
         Ctx::plain,
         {{Op::deployment_id, "<new id>"}, {Op::deployment_id, "<same id>"}},
         "deployment-id",
         {{"deployment-id", "=<id>"}}},
        {"unreadable deployment id",
         {{"deployment-id", "<dir>"}},
         Ctx::plain,
         {{Op::deployment_id, "error: Failed to read deployment id file '{dir}/deployment-id': Is a directory"}},
         "deployment-id",
         {{"deployment-id/kept", "=kept"}}},
        {"clear keeps the other files",
         {{"meta.yaml", completed_meta}, {"config.yaml", valid_config}, {"deployment-id", "abc"}},
         Ctx::plain,
         {{Op::clear_state, "ok"}, {Op::has_state, "false"}, {Op::load, "none"}, {Op::clear_state, "ok"}},
         "config.yaml deployment-id"},
        {"a file where the state directory should be",
         {},
         Ctx::plain,
         {{Op::save_config, "error: Failed to create state directory '{dir}': Not a directory"},
          {Op::has_state, "false"},
          {Op::mark_failed, "ok"}},
         "-",
         {},
         "state",
         true},
        {"a meta that cannot be serialised",
         {{"meta.yaml", completed_meta}},
         Ctx::with_password,
         {{Op::save_config,
           "error: Failed to serialize meta.yaml: the enum variant NodeAuthentication::Password cannot be serialized"},
          {Op::mark_failed,
           "error: Failed to serialize meta.yaml: the enum variant NodeAuthentication::Password cannot be serialized"},
          {Op::load, "meta completed with config"}},
         "config.yaml meta.yaml",
         {{"meta.yaml", "=" + completed_meta}}},
        {"a meta that cannot be written",
         {{"meta.yaml", "<dir>"}},
         Ctx::plain,
         {{Op::save_config,
           "error: Failed to write meta file '{dir}/meta.yaml': Failed to write '{dir}/meta.yaml': Is a directory"}},
         "config.yaml meta.yaml",
         {{"config.yaml", "name: lab\n"}}},
        {"a config that cannot be written",
         {{"config.yaml", "<dir>"}},
         Ctx::plain,
         {{Op::save_config,
           "error: Failed to write config file '{dir}/config.yaml': Failed to write '{dir}/config.yaml': Is a "
           "directory"},
          {Op::has_state, "false"}},
         "config.yaml"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path dir = tmp.path / c.state_dir;
        if (c.file_in_place)
            write(dir, "not a directory");
        else if (c.state_dir == std::string("state"))
            fs::create_directories(dir);
        for (const auto& [name, content] : c.files) {
            if (content == "<dir>")
                write(dir / name / "kept", "kept");
            else
                write(dir / name, content);
        }
        InstallContext context = make_context();
        if (c.context == Ctx::with_hashes) context.completed_steps_hashes = {{"vm", "0f0f"}};
        if (c.context == Ctx::with_password)
            context.state.credentials = context::ClusterCredentials{
                {{"10.0.0.5", 22, "root", context::Password{util::SecretString("pw")}}}, {}};
        FileStore store(dir);
        std::string last_id;
        for (const auto& step : c.steps) {
            std::string got = run(step.op, store, context);
            if (step.outcome == "<new id>") {
                EXPECT_TRUE(is_uuid_v4(got)) << got;
                last_id = got;
            } else if (step.outcome == "<same id>") {
                EXPECT_EQ(got, last_id);
            } else {
                EXPECT_EQ(got, replace_all(step.outcome, "{dir}", dir.string()));
            }
        }
        if (c.file_in_place) {
            EXPECT_EQ(listing(tmp.path), "state");
            EXPECT_EQ(read(dir), "not a directory");
        } else {
            EXPECT_EQ(listing(dir), c.listing_after);
        }
        for (const auto& check : c.checks) {
            std::string text = read(dir / check.name);
            if (check.contains.starts_with("="))
                EXPECT_EQ(text, replace_all(check.contains.substr(1), "<id>", last_id)) << check.name;
            else if (check.contains.starts_with("!"))
                EXPECT_THAT(text, ::testing::Not(HasSubstr(check.contains.substr(1)))) << check.name;
            else
                EXPECT_THAT(text, HasSubstr(check.contains)) << check.name;
        }
    }
}

TEST(FileStore, LoadGivesTheStoredStateAndConfiguration) {
    TempDir tmp;
    FileStore store(tmp.path);
    InstallContext context = make_context();
    context.state.kube_api_address = "10.0.0.9";
    context.state.vms.emplace();
    context.completed_steps_hashes = {{"vm", "aa"}, {"k8s", "bb"}};
    ASSERT_TRUE(store.save_config(context).has_value());
    // The document is a copy: later changes of the context are not in it.
    context.state.kube_api_address = "changed";

    auto loaded = store.load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().chain();
    ASSERT_TRUE(loaded->has_value());
    const context::Meta& meta = **loaded;
    EXPECT_EQ(meta.status, context::RunStatus::in_progress);
    EXPECT_EQ(meta.data.kube_api_address, "10.0.0.9");
    ASSERT_TRUE(meta.data.vms.has_value());
    EXPECT_EQ(meta.completed_steps_hashes, (context::StepHashes{{"vm", "aa"}, {"k8s", "bb"}}));
    ASSERT_TRUE(meta.config.has_value());
    EXPECT_EQ(*meta.config, make_context().config);
    const auto age = std::chrono::system_clock::now() - meta.modified_at;
    EXPECT_GE(age, std::chrono::seconds(0));
    EXPECT_LT(age, std::chrono::minutes(1));

    EXPECT_EQ(store.debug(), "FileStore { state_dir: \"" + tmp.path.string() + "\" }");
}

// A save that a kill interrupted leaves its temporary file, which may hold credentials. The first
// write of a store removes those of its own names that have settled (unchanged for a minute),
// and nothing else: not another installer's save in flight on the same directory.
TEST(FileStore, FirstWriteRemovesTemporaryFilesOfInterruptedSaves) {
    const std::vector<std::string> stale = {".config.yaml.tmp-Ab12Cd", ".meta.yaml.tmp-xyz123",
                                            ".deployment-id.tmp-000000"};
    const std::vector<std::string> kept = {".meta.yaml.tmp-decoy",  ".meta.yaml.tmp-abcdefg", ".notes.tmp-abcdef",
                                           "meta.yaml.tmp-abcdef",  ".config.yaml.tmp-a_b-c.", ".meta.yaml.tmp-",
                                           ".config.yaml.tmp-InFlit"};
    const std::string in_flight = ".config.yaml.tmp-InFlit";
    const std::pair<Op, std::string> first_writes[] = {{Op::save_config, "ok"},
                                                        {Op::mark_completed, "ok"},
                                                        {Op::mark_failed, "ok"},
                                                        {Op::deployment_id, ""}};
    for (const auto& [op, outcome] : first_writes) {
        TempDir tmp;
        const fs::path dir = tmp.path / "state";
        write(dir / "meta.yaml", completed_meta);
        for (const auto& name : stale) {
            write(dir / name, "private_key_password: s3cret\n");
            fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::minutes(5));
        }
        for (const auto& name : kept) {
            write(dir / name, "not ours\n");
            if (name != in_flight)
                fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::minutes(5));
        }
        // A directory and a link of the store's names are not files it made.
        fs::create_directory(dir / ".meta.yaml.tmp-dir123");
        write(tmp.path / "elsewhere", "outside\n");
        fs::create_symlink(tmp.path / "elsewhere", dir / ".config.yaml.tmp-link12");

        FileStore store(dir);
        // Reading touches nothing.
        EXPECT_EQ(run(Op::load, store, make_context()), "meta completed");
        EXPECT_TRUE(fs::exists(dir / stale[0]));

        const std::string result = run(op, store, make_context());
        if (!outcome.empty()) {
            EXPECT_EQ(result, outcome);
        }
        std::string expected_listing;
        std::vector<std::string> names = kept;
        names.insert(names.end(), {".meta.yaml.tmp-dir123", ".config.yaml.tmp-link12", "meta.yaml"});
        if (op == Op::save_config) names.push_back("config.yaml");
        if (op == Op::deployment_id) names.push_back("deployment-id");
        std::sort(names.begin(), names.end());
        for (const auto& n : names) expected_listing += (expected_listing.empty() ? "" : " ") + n;
        EXPECT_EQ(listing(dir), expected_listing) << static_cast<int>(op);
        EXPECT_EQ(read(tmp.path / "elsewhere"), "outside\n");
    }
}

// A temporary file that was too fresh at the first sweep (a save that a kill interrupted just
// before this process started, or another installer's save then in flight) goes at a later
// write once it has settled; one that is still fresh then stays, whatever the write.
TEST(FileStore, LaterWritesRemoveTemporaryFilesThatHaveSettledSince) {
    const Op later_writes[] = {Op::save_config, Op::mark_completed, Op::mark_failed, Op::deployment_id};
    for (const Op op : later_writes) {
        SCOPED_TRACE(static_cast<int>(op));
        TempDir tmp;
        const fs::path dir = tmp.path / "state";
        write(dir / "meta.yaml", completed_meta);
        write(dir / ".meta.yaml.tmp-Killed", "smtp_password: s3cret\n");
        write(dir / ".config.yaml.tmp-Killed", "smtp_password: s3cret\n");
        FileStore store(dir);
        ASSERT_EQ(run(Op::mark_failed, store, make_context()), "ok");
        EXPECT_TRUE(fs::exists(dir / ".meta.yaml.tmp-Killed"));
        EXPECT_TRUE(fs::exists(dir / ".config.yaml.tmp-Killed"));

        // One of them has settled since; a save of another process is in flight.
        fs::last_write_time(dir / ".meta.yaml.tmp-Killed", fs::file_time_type::clock::now() - std::chrono::seconds(90));
        write(dir / ".deployment-id.tmp-InFlit", "id");
        run(op, store, make_context());
        EXPECT_FALSE(fs::exists(dir / ".meta.yaml.tmp-Killed"));
        EXPECT_TRUE(fs::exists(dir / ".config.yaml.tmp-Killed"));
        EXPECT_TRUE(fs::exists(dir / ".deployment-id.tmp-InFlit"));

        // And the rest once settled, at the next write after that.
        for (const char* name : {".config.yaml.tmp-Killed", ".deployment-id.tmp-InFlit"})
            fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::seconds(90));
        ASSERT_EQ(run(Op::mark_completed, store, make_context()), "ok");
        EXPECT_EQ(listing(dir), op == Op::save_config     ? "config.yaml meta.yaml"
                                : op == Op::deployment_id ? "deployment-id meta.yaml"
                                                          : "meta.yaml");
    }
}

// A process that writes once and never again (a window opened right after a kill, then left
// open) still removes the killed saves' temporary files once they have settled, while another
// save's fresh file stays until it has settled in its turn.
TEST(FileStore, TemporaryFilesTooFreshAtTheFirstWriteGoOnceSettledWithoutAnotherWrite) {
    TempDir tmp;
    const fs::path dir = tmp.path / "state";
    write(dir / "meta.yaml", completed_meta);
    const fs::path killed = dir / ".meta.yaml.tmp-Killed";
    const fs::path in_flight = dir / ".config.yaml.tmp-InFlit";
    write(killed, "smtp_password: s3cret\n");
    write(in_flight, "smtp_password: s3cret\n");
    // Settles a few seconds from now; the other only in a minute.
    fs::last_write_time(killed, fs::file_time_type::clock::now() - std::chrono::seconds(55));
    FileStore store(dir);
    ASSERT_EQ(run(Op::mark_failed, store, make_context()), "ok");
    ASSERT_TRUE(fs::exists(killed));

    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    while (fs::exists(killed) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(killed)) << listing(dir);
    EXPECT_TRUE(fs::exists(in_flight)) << listing(dir);
}

// Installers started together agree on one deployment id, the one the file holds, never half
// written: on an empty state directory, on a deployment-id file that is there but blank, and on a
// file system without hard links.
TEST(FileStore, InstallersStartedTogetherAgreeOnTheDeploymentIdOnDisk) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // the deployment-id file there before, if any
        int link_error;                   // what link() fails with (0: it works)
    };
    const Case cases[] = {
        {"empty directory", std::nullopt, 0},
        {"empty file", "", 0},
        {"blank file", " \n", 0},
        {"no hard links (EPERM)", std::nullopt, EPERM},
        {"no hard links (EOPNOTSUPP)", std::nullopt, EOPNOTSUPP},
        {"no hard links, empty file", "", EPERM},
    };
    constexpr int rounds = 10;
    constexpr int installers = 8;
    for (const auto& c : cases) {
        HardLinksFail links(c.link_error);
        for (int round = 0; round < rounds; ++round) {
            TempDir tmp;
            const fs::path dir = tmp.path / "state";
            if (c.file) write(dir / "deployment-id", *c.file);
            std::vector<std::string> ids(installers);
            std::atomic<int> ready{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < installers; ++i)
                threads.emplace_back([&, i] {
                    FileStore store(dir);
                    ready.fetch_add(1);
                    while (ready.load() < installers) std::this_thread::yield();
                    auto id = store.deployment_id();
                    ids[i] = id ? *id : "error: " + id.error().chain();
                });
            for (auto& t : threads) t.join();
            const std::string on_disk = read(dir / "deployment-id");
            const bool agreed = std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return id == on_disk; });
            EXPECT_TRUE(is_uuid_v4(on_disk) && agreed)
                << c.name << ", round " << round << ": on disk \"" << on_disk << "\", installers "
                << ::testing::PrintToString(ids);
            EXPECT_EQ(listing(dir), "deployment-id") << c.name << ", round " << round;
            if (::testing::Test::HasFailure()) break;
        }
    }
}

// Without hard links the id file is made under its own name and is empty for a moment: a reader
// that meets it before the id is in waits for the writer's lock instead of taking the part it
// sees, or giving the file an id of its own.
TEST(FileStore, AReaderWaitsForAnIdBeingWrittenInPlace) {
    const std::string id = "0b1e3f5a-7c9d-4e2f-8a6b-1c3d5e7f9a0b";
    for (const std::string seen : {"", "0b1e3f5a-7c9d"}) {
        TempDir tmp;
        const fs::path dir = tmp.path / "state";
        write(dir / "deployment-id", seen);
        const int writer = ::open((dir / "deployment-id").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::flock(writer, LOCK_EX), 0);
        std::string read_id;
        std::thread reader([&] {
            FileStore store(dir);
            auto got = store.deployment_id();
            read_id = got ? *got : "error: " + got.error().chain();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(::pwrite(writer, id.data(), id.size(), 0), static_cast<ssize_t>(id.size()));
        ::close(writer);
        reader.join();
        EXPECT_EQ(read_id, id) << "seen: \"" << seen << "\"";
        EXPECT_EQ(read(dir / "deployment-id"), id);
    }
}

// A failure to write the id names the file once, with the system's reason.
TEST(FileStore, DeploymentIdWriteFailureNamesTheFileOnce) {
    TempDir tmp;
    const fs::path dir = tmp.path / "state";
    HardLinksFail links(EIO);
    FileStore store(dir);
    EXPECT_EQ(run(Op::deployment_id, store, make_context()),
              "error: Failed to write deployment id file '" + (dir / "deployment-id").string() +
                  "': Input/output error");
    EXPECT_EQ(listing(dir), "");
}

TEST(FileStore, CredentialFilesAreOwnerOnlyAtEveryMoment) {
    TempDir tmp;
    const fs::path dir = tmp.path / "state";
    // Files left wide open by an earlier program are replaced, never widened or chmodded.
    write(dir / "config.yaml", "old");
    write(dir / "meta.yaml", "old");
    ::chmod((dir / "config.yaml").c_str(), 0644);
    ::chmod((dir / "meta.yaml").c_str(), 0644);

    // A watcher looks at every entry of the directory while the store saves.
    std::atomic<bool> done{false};
    std::atomic<int> looked{0};
    std::vector<std::string> exposed;
    std::thread watcher([&] {
        while (!done.load()) {
            std::error_code ec;
            for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (name == "deployment-id" || name.starts_with(".deployment-id")) continue;
                struct stat st;
                if (::lstat(it->path().c_str(), &st) != 0) continue;
                ++looked;
                bool old_file = (name == "config.yaml" || name == "meta.yaml") && st.st_size == 3;
                if ((st.st_mode & 077) != 0 && !old_file) exposed.push_back(name);
            }
        }
    });
    FileStore store(dir);
    InstallContext context = make_context();
    context.config.settings.ssh = config::SshConfig{"root", {"/k.pub"}, {"/k"}, util::SecretString("passphrase")};
    for (int i = 0; i < 60; ++i) {
        context.state.kube_api_address = std::to_string(i);
        ASSERT_TRUE(store.save_config(context).has_value());
        ASSERT_TRUE(store.mark_completed(context).has_value());
    }
    done = true;
    watcher.join();
    EXPECT_TRUE(exposed.empty()) << exposed.front();
    EXPECT_GT(looked.load(), 0);
    EXPECT_EQ(mode_of(dir / "config.yaml"), 0600u);
    EXPECT_EQ(mode_of(dir / "meta.yaml"), 0600u);
    EXPECT_THAT(read(dir / "config.yaml"), HasSubstr("private_key_password: passphrase"));
    EXPECT_EQ(listing(dir), "config.yaml meta.yaml");

    // The deployment id holds nothing confidential and keeps the default mode.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ASSERT_TRUE(store.deployment_id().has_value());
    EXPECT_EQ(mode_of(dir / "deployment-id"), 0666u & ~static_cast<unsigned>(mask));
}

namespace {

constexpr std::size_t vm_count = 40;  // a document of a few pages

// The context of the kill test: every document it saves holds `vm_count` machines named after
// one generation number, so that a torn or mixed document shows.
InstallContext generation_context(int generation) {
    InstallContext context = make_context();
    context.state.vms = std::vector<context::ProvisionedVM>(vm_count, {"", "10.0.0.1", context::VMRole::Worker});
    const std::string tag = std::to_string(generation);
    for (auto& vm : *context.state.vms) vm.name = "vm-" + tag;
    context.state.kube_api_address = tag;
    context.completed_steps_hashes["vm"] = tag;
    return context;
}

[[noreturn]] void save_forever(const fs::path& dir, int first_generation) {
    FileStore store(dir);
    for (int generation = first_generation;; ++generation)
        if (!store.save_config(generation_context(generation))) ::_exit(3);
}

// What is wrong with the directory after a kill ("" when it loads a whole document); the
// generation of that document in `generation`.
std::string check_after_kill(const fs::path& dir, std::string* generation = nullptr) {
    FileStore store(dir);
    auto loaded = store.load();
    if (!loaded) return "load failed: " + loaded.error().chain();
    if (!loaded->has_value()) return "no state";
    const context::Meta& meta = **loaded;
    if (!meta.config) return "no configuration";
    if (!meta.data.vms || meta.data.vms->size() != vm_count) return "wrong machine count";
    const std::string& tag = *meta.data.kube_api_address;
    for (const auto& vm : *meta.data.vms)
        if (vm.name != "vm-" + tag) return "mixed document: " + vm.name + " in generation " + tag;
    if (meta.completed_steps_hashes.at("vm") != tag) return "mixed fingerprints";
    if (generation) *generation = tag;
    return "";
}

constexpr const char* kill_dir_variable = "QV_STORE_KILL_DIR";
constexpr int kills = 250;

}  // namespace

// The body of the kill test, run in a fresh process of this program (started by the test
// below) so that the writers it forks are small and copy no thread of the test runner. It
// writes what went wrong, if anything, to report.txt beside the state directory.
TEST(FileStore, DISABLED_KillLoopHelper) {
    const char* base = std::getenv(kill_dir_variable);
    if (base == nullptr) GTEST_SKIP() << "started only by FileStore.KilledWhileSavingLeavesAWholeDocument";
    const fs::path dir = fs::path(base) / "state";
    std::string problems;
    // Kills land anywhere from before the first write to after several saves.
    auto started = std::chrono::steady_clock::now();
    for (int g = 0; g < 5; ++g) ASSERT_TRUE(FileStore(dir).save_config(generation_context(g)).has_value());
    const auto save_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count() / 5;
    std::mt19937 random(20261215);
    int advanced = 0;
    std::string last_tag = "4";
    // On a loaded machine a forked writer may need far longer than the measured save before
    // its first save ends: the wait range widens while kills keep missing every save, and
    // narrows while every kill comes after one, so kills keep landing on both sides.
    double scale = 1.0;
    int same_side = 0;
    bool last_advanced = false;
    for (int i = 0; i < kills && problems.empty(); ++i) {
        pid_t writer = ::fork();
        if (writer < 0) {
            problems = "fork failed";
            break;
        }
        if (writer == 0) save_forever(dir, (i + 1) * 1000);
        ::usleep(static_cast<useconds_t>(random() % static_cast<unsigned>(3 * save_us * scale + 1)));
        ::kill(writer, SIGKILL);
        int status = 0;
        ::waitpid(writer, &status, 0);
        if (!WIFSIGNALED(status)) problems = "the writer ended by itself with status " + std::to_string(status);
        std::string tag;
        if (problems.empty()) problems = check_after_kill(dir, &tag);
        const bool moved = problems.empty() && tag != last_tag;
        if (moved) ++advanced;
        same_side = moved == last_advanced ? same_side + 1 : 0;
        last_advanced = moved;
        if (same_side >= 5) {
            scale = moved ? std::max(scale / 2, 0.05) : std::min(scale * 2, 1000.0);
            same_side = 0;
        }
        last_tag = tag;
        if (!problems.empty()) problems = "after kill " + std::to_string(i) + ": " + problems;
    }
    // Some writers must have completed saves and some not, or the kills missed the writes.
    if (problems.empty() && (advanced == 0 || advanced == kills))
        problems =
            "the kills never fell between saves (" + std::to_string(advanced) + " of " + std::to_string(kills) + ")";
    std::ofstream(fs::path(base) / "report.txt") << (problems.empty() ? "ok" : problems);
}

TEST(FileStore, KilledWhileSavingLeavesAWholeDocument) {
    // On tmpfs flushing costs nothing, so hundreds of kills fit in a few seconds; a killed
    // process loses nothing the kernel already holds, with or without the flushes.
    TempDir tmp(fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
    // A left-over temporary file with a whole document of another shape: never to be read.
    write(tmp.path / "state" / ".meta.yaml.tmp-decoy0",
          "status: completed\nmodified_at: 2026-12-15T06:20:44Z\ndata:\n  kube_api_address: decoy\n");
    const pid_t helper = qv_test::start_test_helper("FileStore.DISABLED_KillLoopHelper", kill_dir_variable,
                                                    tmp.path.string());
    ASSERT_GT(helper, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(helper, &status, 0), helper);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read(tmp.path / "report.txt"), "ok");

    // Temporary files of the last killed writer may remain beside the state; they are never
    // read as state, and the next save succeeds beside them.
    const fs::path dir = tmp.path / "state";
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "config.yaml" || name == "meta.yaml" || name.starts_with(".config.yaml.tmp-") ||
                    name.starts_with(".meta.yaml.tmp-"))
            << name;
    }
    EXPECT_EQ(check_after_kill(dir), "");
    // The next run comes once they have settled (the sweep leaves what changed within the last
    // minute: it may be another installer's save in flight).
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with("."))
            fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - std::chrono::minutes(2));
    ASSERT_TRUE(FileStore(dir).save_config(generation_context(1)).has_value());
    EXPECT_EQ(check_after_kill(dir), "");
    // That save, the first of its store, removed what the killed writers left.
    EXPECT_EQ(listing(dir), "config.yaml meta.yaml");
}
