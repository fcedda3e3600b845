#pragma once
// The native dialogs of the window: GtkFileChooserNative for files (the desktop portal's
// chooser where there is one), GtkMessageDialog for messages. Callable from any thread; the
// dialogs run on the main thread and the completion callbacks are called there.
#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/app.h"

namespace installer_ui::shell {

// Where an open dialog starts: the given path ("~" and "~/..." in the home folder) when it
// exists, as a folder to open or a file to select; else the home folder (never the chooser's
// "Recent", from where hidden folders such as ~/.ssh cannot be reached).
struct DialogStart {
    std::filesystem::path path;
    bool select_file = false;
};
DialogStart open_dialog_start(const std::optional<std::string>& default_path, const std::filesystem::path& home);

class GtkDialogs final : public app::DialogService {
public:
    void set_parent(GtkWindow* parent) { parent_ = parent; }

    void save_file(app::SaveDialogOptions options,
                   std::function<void(installer_commons::util::Result<app::DialogChoice>)> done) override;
    void open_file(app::OpenDialogOptions options,
                   std::function<void(installer_commons::util::Result<std::vector<std::string>>)> done) override;
    void message(std::string title, std::string text, app::MessageKind kind, std::function<void()> done) override;

private:
    GtkWindow* parent_ = nullptr;
};

}  // namespace installer_ui::shell
