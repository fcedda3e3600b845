// The configuration export: its YAML text, and the command through the handler with a
// scripted save dialog.
#include "commands/download_config.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "doc/json.h"
#include "doc/yaml.h"
#include "installer_fixture.h"

#include "../test_process.h"

namespace {

using namespace qv_ui_test;
using installer_ui::app::DialogChoice;
using installer_ui::commands::export_yaml;
namespace doc = installer_commons::doc;
namespace util = installer_commons::util;

// A file that cannot be opened reads as an empty text, so a missing export shows up as a content
// mismatch in the caller.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The text reads back as the value it was written from.
void expect_round_trip(const Json& value) {
    // ASSERT failures return from this helper only; the calling test goes on with its next value.
    // Both sides are converted to doc values first, so the comparison covers the kind of each
    // value as well as its text: '8080' read back as a number would not match the string it came
    // from.
    auto text = export_yaml(value);
    ASSERT_TRUE(text) << text.error().chain();
    auto node = doc::yaml::parse(*text);
    ASSERT_TRUE(node) << *text;
    auto read = doc::yaml::to_value(**node);
    ASSERT_TRUE(read) << *text;
    EXPECT_EQ(*read, *doc::json::to_value(value)) << *text;
}

// Each value is written under the single key `v`, so its exact form can be compared before it is
// read back. A string that YAML would take for a number, boolean or null must be quoted: the
// string "8080" becomes '8080', while the integer 8080 stays bare. The two-line text uses `|-`,
// which keeps the inner line break and adds none at the end.
TEST(ExportYaml, TextsThatWouldReadAsOtherKindsReadBackAsTexts) {
    const struct {
        Json value;
        std::string line;  // how the member `v` is written
    } cases[] = {
        {"8080", "v: '8080'\n"},
        {"true", "v: 'true'\n"},
        {"~", "v: '~'\n"},
        {"null", "v: 'null'\n"},
        {"", "v: ''\n"},
        {"0.1", "v: '0.1'\n"},
        {"plain text", "v: plain text\n"},
        {0.1, "v: 0.1\n"},
        {8080, "v: 8080\n"},
        {-3, "v: -3\n"},
        {true, "v: true\n"},
        {nullptr, "v: null\n"},
        {"line one\nline two", "v: |-\n  line one\n  line two\n"},
    };
    for (const auto& c : cases) {
        Json object = {{"v", c.value}};
        auto text = export_yaml(object);
        ASSERT_TRUE(text) << c.value;
        EXPECT_EQ(*text, c.line) << c.value;
        expect_round_trip(object);
    }
    // Only the value read back counts here, not how it is written: empty containers, texts that
    // hold YAML syntax such as `a: b` or a leading `#`, and a very large float.
    expect_round_trip(Json::parse(R"({"list":[1,"2",[],{}],"nested":{"deep":{"x":"a: b","y":"#c","z":"- d"}},"f":1e300})"));
    // Keys are texts too.
    expect_round_trip(Json::parse(R"({"1":"a","true":"b","~":"c","":"d","a: b":1,"null":{"- x":[true]},"multi\nline":2})"));
}

// The input lists its members out of order at both levels, so an exporter that kept the order it
// was given would fail.
TEST(ExportYaml, KeysInByteOrderAtEveryLevel) {
    auto object = Json::parse(
        R"({"settings":{"name":"n"},"infrastructure":null,"products":null,"platform_core":{"smtpClient":)"
        R"({"host":"h","port":587,"from":"f","username":"u","password":"p","useSsl":true}},"cert_manager":null,)"
        R"("autoFilledWithMockData":true})");
    auto text = export_yaml(object);
    ASSERT_TRUE(text);
    // `useSsl` before `username` is the pair that tells byte order from an order that ignores
    // case: after `use`, the capital S (0x53) sorts below r (0x72).
    EXPECT_EQ(*text,
              "autoFilledWithMockData: true\n"
              "cert_manager: null\n"
              "infrastructure: null\n"
              "platform_core:\n"
              "  smtpClient:\n"
              "    from: f\n"
              "    host: h\n"
              "    password: p\n"
              "    port: 587\n"
              "    useSsl: true\n"
              "    username: u\n"
              "products: null\n"
              "settings:\n"
              "  name: n\n");
}

// Each test gets its own app and an empty scratch directory that is removed afterwards. A test
// scripts the save dialog with answer_with before it uses call, because the command asks the
// dialog while the call runs.
class DownloadConfig : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv-export-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void answer_with(util::Result<DialogChoice> choice) {
        // The choice is captured by value because the dialog runs after this function has
        // returned. It completes at once, inside the request for a file.
        t_.dialogs->on_save = [choice](auto done) { done(choice); };
    }
    std::string call(const Json& config) { return t_.call("download_config", {{"config", config}}); }
    TestApp t_;
    std::filesystem::path dir_;
    // The password makes the exported text hold a secret in clear, which is what the owner-only
    // file mode protects.
    const Json config_ = Json::parse(R"({"settings":{"name":"prod"},"platform_core":{"smtpClient":{"password":"s3cret"}}})");
};

TEST_F(DownloadConfig, WritesTheChosenFileOwnerOnly) {
    auto path = dir_ / "config.yaml";
    answer_with(DialogChoice{DialogChoice::Kind::path, path.string()});
    EXPECT_EQ(call(config_), "null");
    EXPECT_EQ(read_file(path), "platform_core:\n  smtpClient:\n    password: s3cret\nsettings:\n  name: prod\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // st_mode also carries the file type, so the mask keeps only the permission bits; 0600 is read
    // and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(t_.dialogs->last_options);
    EXPECT_EQ(t_.dialogs->last_options->title, "Export configuration");
    EXPECT_EQ(t_.dialogs->last_options->default_name, "config.yaml");
    EXPECT_TRUE(t_.dialogs->last_options->filters.empty());
    EXPECT_FALSE(t_.dialogs->last_options->directory);
}

// An existing file that others may read is replaced by an owner-only one, with nothing of the
// old content or a temporary file left behind.
TEST_F(DownloadConfig, AnExistingFileIsReplacedEntirelyAndEndsOwnerOnly) {
    auto path = dir_ / "old.yaml";
    // Much longer than the new content, so a write that did not drop the old bytes would leave x's
    // after `a: 1`.
    std::ofstream(path) << std::string(4096, 'x');
    // Set explicitly, since the mode of a newly created file depends on the umask of the process.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    answer_with(DialogChoice{DialogChoice::Kind::path, path.string()});
    EXPECT_EQ(call(Json{{"a", 1}}), "null");
    EXPECT_EQ(read_file(path), "a: 1\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> names;
    // The iterator also returns dot files, so a leftover temporary file under a hidden name would
    // show up as a second entry.
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"old.yaml"});
}

// A cancelled dialog answers null just as a successful export does. The error prefix tells where a
// failure arose: in getting the path or in writing the file.
TEST_F(DownloadConfig, DialogOutcomes) {
    const struct {
        util::Result<DialogChoice> choice;
        std::string answer;
    } cases[] = {
        {DialogChoice{}, "null"},  // cancelled: nothing written
        {DialogChoice{DialogChoice::Kind::other_location, "https://example.com/config.yaml"}, R"(error: "Invalid file path")"},
        {util::fail("the portal went away"), R"(error: "Failed to get file path: the portal went away")"},
        {DialogChoice{DialogChoice::Kind::path, (dir_ / "missing" / "config.yaml").string()},
         R"(error: "Failed to write config file: No such file or directory")"},
        {DialogChoice{DialogChoice::Kind::path, dir_.string()}, R"(error: "Failed to write config file: Is a directory")"},
    };
    for (const auto& c : cases) {
        answer_with(c.choice);
        EXPECT_EQ(call(config_), c.answer);
    }
    // Holds after the failing rows too: no partial file is left, and the absent parent directory
    // `missing` was not created on the way.
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// A dialog that drops its completion without calling it.
TEST_F(DownloadConfig, ADialogThatNeverAnswers) {
    // The completion is moved into a local and destroyed uncalled when the lambda ends. The
    // command has to notice this and answer with an error, otherwise the call would wait forever.
    t_.dialogs->on_save = [](auto done) { auto dropped = std::move(done); };
    EXPECT_EQ(call(config_), R"(error: "Failed to get file path: channel closed")");
}

TEST_F(DownloadConfig, NoDialogWithoutAnArgument) {
    EXPECT_EQ(t_.call("download_config"),
              R"(error: "invalid args `config` for command `download_config`: command download_config missing required key config")");
    // The argument is checked before the dialog opens, so the user is not asked for a path that
    // could not be used.
    EXPECT_EQ(t_.dialogs->saves, 0);
}

// Through installer-invoke: the path its dialog answers, or a cancelled dialog without one.
TEST_F(DownloadConfig, ThroughTheCommandTool) {
    // The state directory is also the export directory, so the listing at the end sees both what
    // the tool keeps and what it exports.
    const std::map<std::string, std::optional<std::string>> env{{"INSTALLER_STATE_DIR", dir_.string()}};
    const std::string args = R"({"config":{"settings":{"name":"x"},"autoFilledWithMockData":true}})";
    auto path = dir_ / "export.yaml";
    auto saved = qv_test::run({QV_INVOKE_BIN, "--dialog-path", path.string(), "download_config", args}, env);
    EXPECT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(saved.out, "null\n");
    EXPECT_EQ(read_file(path), "autoFilledWithMockData: true\nsettings:\n  name: x\n");
    // Removed so that the final listing can only show an export if the cancelled run wrote one;
    // both runs print null and exit with 0.
    std::filesystem::remove(path);
    auto cancelled = qv_test::run({QV_INVOKE_BIN, "download_config", args}, env);
    EXPECT_EQ(cancelled.status, 0) << cancelled.err;
    EXPECT_EQ(cancelled.out, "null\n");
    // Only the installer's own deployment id is in the state directory: nothing was exported.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"deployment-id"});
}

}  // namespace
