#include "context/state_dir.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace installer_commons::context {
namespace {

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
public:
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
            else unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(StateDirPath, TildeExpansionAndAbsolutePaths) {
    ScopedEnv env;
    env.set("HOME", "/home/op");
    std::string cwd = std::filesystem::current_path().string();
    const std::pair<std::string, std::string> cases[] = {
        {"~", "/home/op"},         {"~/state", "/home/op/state"}, {"~other/x", cwd + "/~other/x"},
        {"/var/lib/x", "/var/lib/x"}, {"rel/dir", cwd + "/rel/dir"}, {"", ""},
        {"/a/../b", "/a/../b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(absolute_state_dir(in).string(), out) << in;
}

TEST(StateDirPath, DefaultFromTheEnvironmentElseTheHomeDirectory) {
    ScopedEnv env;
    env.set("HOME", "/home/op");
    env.set("INSTALLER_STATE_DIR", "~/custom");
    EXPECT_EQ(default_state_dir().string(), "/home/op/custom");
    env.set("INSTALLER_STATE_DIR", "/bad\xff");
    EXPECT_EQ(default_state_dir().string(), "/home/op/.vantel-installer");
    env.set("INSTALLER_STATE_DIR", nullptr);
    EXPECT_EQ(default_state_dir().string(), "/home/op/.vantel-installer");
}

}  // namespace
}  // namespace installer_commons::context
