/*
 * Builds each native dialog inside a task given to dispatch(), shows it without blocking and
 * reports the outcome later from the dialog's "response" signal. The callback moves into the task
 * and is then copied into a heap function owned by the signal connection, so it outlives the call
 * that asked for the dialog. The tasks also capture this and read parent_ only when they run, so
 * the GtkDialogs object must still exist then. Dismissing a dialog calls the callback too.
 */
#include "shell/gtk_dialogs.h"

#include <filesystem>

#include "shell/main_loop.h"

namespace installer_ui::shell {
namespace {

// Extensions are given without a dot: "png" becomes the pattern "*.png". The chooser takes over
// the floating reference of each new filter, so nothing is released here.
void add_filters(GtkFileChooser* chooser, const std::vector<app::FileFilter>& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

template <typename F>
void on_response(GtkFileChooserNative* dialog, F&& handler) {
    // A C signal handler carries only one pointer, so the callable is boxed on the heap. The
    // destroy notify below deletes it when the connection goes away with the dialog.
    auto* boxed = new std::function<void(GtkFileChooserNative*, int)>(std::forward<F>(handler));
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
            (*static_cast<std::function<void(GtkFileChooserNative*, int)>*>(data))(GTK_FILE_CHOOSER_NATIVE(d), response);
            // The caller of gtk_file_chooser_native_new() owns the dialog, and this drops that
            // reference. It must come after the handler, which still reads the chosen files from
            // the dialog.
            g_object_unref(d);
        }),
        boxed, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(GtkFileChooserNative*, int)>*>(data); },
        GConnectFlags{});
}

}  // namespace

DialogStart open_dialog_start(const std::optional<std::string>& default_path, const std::filesystem::path& home) {
    if (default_path && !default_path->empty()) {
        std::filesystem::path p = *default_path;
        // Only the bare "~" and the "~/" prefix are expanded; "~bob" stays a relative path.
        // substr(2) also removes the slash: with home /home/a, "~/docs" gives /home/a/docs,
        // whereas appending "/docs" would replace home, being an absolute path.
        if (*default_path == "~") p = home;
        else if (default_path->starts_with("~/")) p = home / default_path->substr(2);
        // With an error code, a path that can't be examined counts as not found instead of
        // throwing, and the home folder is used.
        std::error_code ec;
        // Folders are tested first because exists() is true for them as well, and they would then
        // be selected instead of opened.
        if (std::filesystem::is_directory(p, ec)) return {p, false};
        if (std::filesystem::exists(p, ec)) return {p, true};
    }
    return {home, false};
}

void GtkDialogs::save_file(app::SaveDialogOptions options,
                           std::function<void(installer_commons::util::Result<app::DialogChoice>)> done) {
    dispatch([this, options = std::move(options), done = std::move(done)] {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            options.title ? options.title->c_str() : "Save", parent_, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (options.directory) gtk_file_chooser_set_current_folder(chooser, options.directory->c_str());
        if (options.default_name) gtk_file_chooser_set_current_name(chooser, options.default_name->c_str());
        add_filters(chooser, options.filters);
        on_response(dialog, [done](GtkFileChooserNative* d, int response) {
            // Stays default-constructed when the user cancels, so a cancel reaches the callback as
            // a choice and not as an error.
            app::DialogChoice choice;
            if (response == GTK_RESPONSE_ACCEPT) {
                GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d));
                // g_file_get_path() returns null for a location without a local path, such as some
                // network shares; the URI is reported then, under its own kind.
                if (char* path = g_file_get_path(file)) {
                    choice = {app::DialogChoice::Kind::path, path};
                    g_free(path);
                } else {
                    char* uri = g_file_get_uri(file);
                    choice = {app::DialogChoice::Kind::other_location, uri != nullptr ? uri : ""};
                    g_free(uri);
                }
                g_object_unref(file);
            }
            done(choice);
        });
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
}

void GtkDialogs::open_file(app::OpenDialogOptions options,
                           std::function<void(installer_commons::util::Result<std::vector<std::string>>)> done) {
    dispatch([this, options = std::move(options), done = std::move(done)] {
        auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(options.title ? options.title->c_str() : "Open",
                                                                   parent_, action, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, options.multiple);
        // Computed when the dialog is built, so the path is checked against the file system as it
        // is at that moment.
        const DialogStart start = open_dialog_start(options.default_path, g_get_home_dir());
        if (start.select_file) gtk_file_chooser_set_filename(chooser, start.path.c_str());
        else gtk_file_chooser_set_current_folder(chooser, start.path.c_str());
        add_filters(chooser, options.filters);
        on_response(dialog, [done](GtkFileChooserNative* d, int response) {
            std::vector<std::string> paths;
            if (response == GTK_RESPONSE_ACCEPT) {
                GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d));
                for (GSList* it = files; it != nullptr; it = it->next) {
                    auto* file = static_cast<GFile*>(it->data);
                    // Only files with a local path enter the list, since the result holds plain
                    // paths.
                    if (char* path = g_file_get_path(file)) {
                        paths.emplace_back(path);
                        g_free(path);
                    }
                }
                // The list and the references to its files both belong to the caller, so both are
                // released.
                g_slist_free_full(files, g_object_unref);
            }
            done(paths);
        });
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
}

void GtkDialogs::message(std::string title, std::string text, app::MessageKind kind, std::function<void()> done) {
    dispatch([this, title = std::move(title), text = std::move(text), kind, done = std::move(done)] {
        GtkMessageType type = kind == app::MessageKind::error     ? GTK_MESSAGE_ERROR
                              : kind == app::MessageKind::warning ? GTK_MESSAGE_WARNING
                                                                  : GTK_MESSAGE_INFO;
        // The text goes through "%s" so that a percent sign in it is not read as a format
        // directive.
        GtkWidget* dialog = gtk_message_dialog_new(parent_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                                   GTK_BUTTONS_OK, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        auto* boxed = new std::function<void()>(done);
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* d, int, gpointer data) {
                (*static_cast<std::function<void()>*>(data))();
                // GTK itself owns a toplevel window, so it is destroyed, not unreferenced as the
                // file choosers are. Any response ends up here, closing the window included.
                gtk_widget_destroy(GTK_WIDGET(d));
            }),
            boxed, +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags{});
        gtk_widget_show(dialog);
    });
}

}  // namespace installer_ui::shell
