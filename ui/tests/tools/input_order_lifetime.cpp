// Test-support program: the window's input order (shell/input_order.h) on a web view in a
// toplevel window, shown, then ended in the order given:
//
//   input-order-lifetime window-first    destroys the window, then the input order
//   input-order-lifetime order-first     destroys the input order, then the window
//   input-order-lifetime realize-again   unrealizes the window and realizes it again (as a
//                                        window moved to another screen is), then destroys the
//                                        input order and the window
//
// Prints "done" and exits 0 when it got through (leaving what GTK and WebKit hold to the end). A use of memory freed on the way shows as the
// sanitizer's report (the ci build) or as a crash.
#include <cstdio>
#include <memory>
#include <string_view>

#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/input_order.h"

namespace {

void settle() {
    for (int i = 0; i < 50 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode != "window-first" && mode != "order-first" && mode != "realize-again") {
        std::fprintf(stderr, "usage: input-order-lifetime window-first|order-first|realize-again\n");
        return 2;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "input-order-lifetime: no display\n");
        return 3;
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    auto order = std::make_unique<installer_ui::shell::InputOrder>(view, content);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 200);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    settle();
    if (mode == "realize-again") {
        gtk_widget_hide(window);
        gtk_widget_unrealize(window);
        settle();
        gtk_widget_show_all(window);
        settle();
    }
    if (mode != "window-first") order.reset();
    gtk_widget_destroy(window);
    settle();
    order.reset();
    settle();
    g_object_unref(content);
    std::printf("done\n");
    std::fflush(stdout);
    // (Not through exit: what GTK and WebKit keep until the end is not this program's to free.)
    _exit(0);
}

