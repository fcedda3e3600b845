#pragma once
// The application window "main": a GTK window holding one web view that shows the embedded
// front end from the app's own URI scheme. Page calls arrive through one script-message
// channel with reply and are accepted only from the app's scheme; application events reach
// the page through script evaluation. Everything here runs on the main thread, except emit(),
// which posts onto it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app.h"
#include "app/context.h"
#include "commands/invocation.h"
#include "plugins/events.h"
#include "plugins/plugin_host.h"
#include "shell/input_order.h"

namespace installer_ui::shell {

inline constexpr std::string_view app_scheme = "quorvane";
inline constexpr std::string_view app_origin = "quorvane://localhost";
// Delivered to the page instead of closing the window while the page listens for it.
inline constexpr std::string_view close_requested_event = "close-requested";

// True for a URI served by the app's own scheme.
bool is_app_uri(std::string_view uri);
// True for a URI the desktop's browser may open (http, https, mailto, tel).
bool is_external_uri(std::string_view uri);

struct WindowOptions {
    // A further script run at document end in the main frame (test-support programs only).
    std::string extra_script;
    // False: the window without its click hold (input_order.h), for measuring the window
    // against itself without it (test-support programs only; the installer always has it).
    bool input_order = true;
};

class MainWindow final : public app::EventTarget {
public:
    using CommandRouter = std::function<bool(commands::Invocation)>;

    MainWindow(const app::AppContext& context, WindowOptions options = {});
    ~MainWindow() override;

    // Connects the window to the application: app commands go to `router` (which answers false
    // for a name it does not have); plugin commands to the plugin host.
    void attach(std::shared_ptr<app::App> app, CommandRouter router);
    // Shows the window and loads the page.
    void show();

    installer_commons::util::Status emit(std::string_view event, std::string payload_json) override;

    GtkWindow* gtk_window() const { return window_; }
    WebKitWebView* web_view() const { return view_; }

private:
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);
    static void on_scheme_request(WebKitURISchemeRequest*, gpointer);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
    static void on_destroy(GtkWidget*, gpointer);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
    static void on_view_close(WebKitWebView*, gpointer);

    void handle_call(std::string json_text, WebKitScriptMessageReply* reply);
    void finish(std::uint64_t request, const commands::CommandAnswer& answer);
    void deliver_event(const std::string& event, const std::string& payload_json);

    const app::AppContext& context_;
    WindowOptions options_;
    std::shared_ptr<app::App> app_;
    CommandRouter router_;
    plugins::EventRegistry events_;
    std::unique_ptr<plugins::PluginHost> plugins_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    std::unique_ptr<InputOrder> input_order_;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

    // The replies of the calls not answered yet, by request; each holds a reference.
    std::uint64_t next_request_ = 1;
    std::map<std::uint64_t, WebKitScriptMessageReply*> pending_;
};

}  // namespace installer_ui::shell
