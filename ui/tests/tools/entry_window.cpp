// Test-support program: the floor the installer's window is measured against on GNOME's own
// Wayland session (with_gnome). A plain GTK window with two entry fields, a and b, and none of
// the installer's code, typed into and clicked with the same remote-desktop driver as
// window-probe, row by row as keys_then_click.js does: a click on a, the row's text typed
// 40 ms a key, a click on b `pause_ms` after the last key, the row's `after` typed at once; then
// what both fields hold once the window has settled. COST_MS is spent in the window's handler of
// every key press, as the slow page spends it in every keydown. Prints
// {"rows": {"NAME #1": {"a": …, "b": …}, …}} (or {"fatal": …}) as one line and ends.
//
//   entry-window ROWS REPEAT PAUSE_MS COST_MS
//
// ROWS: a JSON array of {"name", "text", "after"}, and optionally "pause" and "cost" (the row's
// own PAUSE_MS and COST_MS) and "lateLastKey" (ms the compositor's input method is stopped for
// from the last key of the text on, RemoteDesktop::type_last_late).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "gnome_input.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

GtkWidget* window = nullptr;
GtkWidget* fields[2] = {nullptr, nullptr};
std::unique_ptr<qv_gnome::RemoteDesktop> desktop;
std::atomic<Clock::rep> last_input{0};
std::atomic<int> cost_ms{0};
int default_cost_ms = 0;

void seen() { last_input = Clock::now().time_since_epoch().count(); }

// Runs f on the main loop and answers its result.
template <class F>
auto on_main(F f) {
    using R = decltype(f());
    struct Job {
        F f;
        std::promise<R> done;
    };
    auto* job = new Job{std::move(f), {}};
    auto result = job->done.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto* j = static_cast<Job*>(data);
            j->done.set_value(j->f());
            delete j;
            return G_SOURCE_REMOVE;
        },
        job);
    return result.get();
}

// Until nothing came in for `quiet` (keys, text, clicks), or 30 s.
void settle(std::chrono::milliseconds quiet) {
    auto limit = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < limit &&
           Clock::now() - Clock::time_point(Clock::duration(last_input.load())) < quiet)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::pair<double, double> center_of(GtkWidget* field) {
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(field, window, gtk_widget_get_allocated_width(field) / 2,
                                     gtk_widget_get_allocated_height(field) / 2, &x, &y);
    return {x, y};
}

[[noreturn]] void report(const json& out) {
    std::printf("%s\n", out.dump().c_str());
    std::fflush(stdout);
    std::_Exit(0);
}

void run_rows(json rows, int repeat, int pause_ms) {
    json out = {{"rows", json::object()}};
    auto [at_a, at_b] = on_main([] { return std::make_pair(center_of(fields[0]), center_of(fields[1])); });
    auto fail = [&](const std::string& what) { report({{"fatal", what}}); };
    for (const json& row : rows) {
        for (int i = 1; i <= repeat; ++i) {
            on_main([] {
                for (GtkWidget* f : fields) gtk_entry_set_text(GTK_ENTRY(f), "");
                return 0;
            });
            if (auto done = desktop->click_at(at_a.first, at_a.second); !done) fail(done.error());
            // (A busy machine may take its time: three minutes, then the field is stuck.)
            auto limit = Clock::now() + std::chrono::minutes(3);
            while (!on_main([] { return gtk_widget_has_focus(fields[0]) && gtk_window_is_active(GTK_WINDOW(window)); })) {
                if (Clock::now() > limit) fail("field a did not take the focus within 180 s");
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            settle(std::chrono::milliseconds(400));
            cost_ms = row.value("cost", default_cost_ms);
            const int late = row.value("lateLastKey", 0);
            if (auto done = late > 0 ? desktop->type_last_late(row.value("text", ""), 40, late) : desktop->type(row.value("text", ""), 40);
                !done)
                fail(done.error());
            if (const int pause = row.value("pause", pause_ms); pause > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            if (auto done = desktop->click_at(at_b.first, at_b.second); !done) fail(done.error());
            if (auto done = desktop->type(row.value("after", ""), 40); !done) fail(done.error());
            settle(std::chrono::milliseconds(cost_ms.load() > 0 ? 1500 : 1000));
            auto [a, b] = on_main([] {
                return std::make_pair(std::string(gtk_entry_get_text(GTK_ENTRY(fields[0]))),
                                      std::string(gtk_entry_get_text(GTK_ENTRY(fields[1]))));
            });
            out["rows"][row.value("name", "") + " #" + std::to_string(i)] = {{"a", a}, {"b", b}};
        }
    }
    report(out);
}

void on_changed(GtkEditable*, gpointer) { seen(); }

gboolean on_key(GtkWidget*, GdkEvent*, gpointer) {
    seen();
    auto start = Clock::now();
    while (Clock::now() - start < std::chrono::milliseconds(cost_ms.load())) {
    }
    return FALSE;
}

gboolean on_input(GtkWidget*, GdkEvent*, gpointer) {
    seen();
    return FALSE;
}

json to_run;
int repeat = 1, pause_ms = 0;

gboolean when_devices(gpointer) {
    const auto both = GdkSeatCapabilities(GDK_SEAT_CAPABILITY_POINTER | GDK_SEAT_CAPABILITY_KEYBOARD);
    if ((gdk_seat_get_capabilities(gdk_display_get_default_seat(gdk_display_get_default())) & both) != both)
        return G_SOURCE_CONTINUE;
    desktop->pointer_in(window, [](std::string failure) {
        if (!failure.empty()) report({{"fatal", failure}});
        std::thread(run_rows, to_run, repeat, pause_ms).detach();
    });
    return G_SOURCE_REMOVE;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
    static bool started = false;
    if (!started) g_timeout_add(20, when_devices, nullptr);
    started = true;
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: entry-window ROWS REPEAT PAUSE_MS COST_MS\n");
        return 2;
    }
    json rows = json::parse(argv[1], nullptr, false);
    if (!rows.is_array()) {
        std::fprintf(stderr, "entry-window: ROWS is a JSON array\n");
        return 2;
    }
    to_run = rows;
    repeat = std::atoi(argv[2]);
    pause_ms = std::atoi(argv[3]);
    default_cost_ms = std::atoi(argv[4]);
    gtk_init(&argc, &argv);
    auto connected = qv_gnome::RemoteDesktop::connect();
    if (!connected) report({{"fatal", connected.error()}});
    desktop = std::move(*connected);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "entries");
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 200);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_valign(box, GTK_ALIGN_START);
    for (GtkWidget*& f : fields) {
        f = gtk_entry_new();
        gtk_entry_set_width_chars(GTK_ENTRY(f), 24);
        gtk_box_pack_start(GTK_BOX(box), f, FALSE, FALSE, 0);
        g_signal_connect(f, "changed", G_CALLBACK(on_changed), nullptr);
    }
    gtk_container_add(GTK_CONTAINER(window), box);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
    g_signal_connect(window, "key-release-event", G_CALLBACK(on_input), nullptr);
    g_signal_connect(window, "button-press-event", G_CALLBACK(on_input), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    // Once the window is drawn and the seat offers it a pointer and a keyboard: the pointer
    // learned in the window's surface, then the rows on a thread of their own.
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
}
