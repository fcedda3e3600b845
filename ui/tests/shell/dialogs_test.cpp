// Where the open dialog starts: the page's folder when it exists ("~" standing for the home
// folder), else the home folder; a file is selected in its folder.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "shell/gtk_dialogs.h"

namespace {

namespace fs = std::filesystem;
using installer_ui::shell::open_dialog_start;

TEST(OpenDialogStart, ThePagesFolderWhenItExistsElseHome) {
    char tmpl[] = "/tmp/qv-dialog-start-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path home = tmpl;
    fs::create_directory(home / ".ssh");
    std::ofstream(home / ".ssh" / "id_ed25519") << "key\n";
    const struct {
        std::optional<std::string> given;
        fs::path path;
        bool select_file;
    } cases[] = {
        {"~/.ssh", home / ".ssh", false},
        {"~", home, false},
        {"~/.ssh/id_ed25519", home / ".ssh" / "id_ed25519", true},
        {(home / ".ssh").string(), home / ".ssh", false},
        {"~/.gnupg", home, false},  // missing: home
        {"", home, false},
        {std::nullopt, home, false},  // never the chooser's Recent
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.value_or("(none)"));
        const auto start = open_dialog_start(c.given, home);
        EXPECT_EQ(start.path, c.path);
        EXPECT_EQ(start.select_file, c.select_file);
    }
    fs::remove_all(home);
}

}  // namespace
