#include "shell/webview_window.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "assets/assets.h"
#include "plugins/bridge_script.h"
#include "plugins/permissions.h"
#include "shell/context_menu.h"
#include "shell/main_loop.h"
#include "util/log.h"

namespace installer_ui::shell {

QV_LOG_TARGET("installer_ui::shell::window")

using commands::CommandAnswer;
using commands::Json;

bool is_app_uri(std::string_view uri) {
    std::string prefix = std::string(app_origin) + "/";
    return uri == app_origin || uri.starts_with(prefix);
}

bool is_external_uri(std::string_view uri) {
    for (std::string_view p : {"http://", "https://", "mailto:", "tel:"})
        if (uri.starts_with(p)) return true;
    return false;
}

namespace {

installer_commons::util::Status open_with_desktop(GtkWindow* parent, const std::string& url) {
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(parent, url.c_str(), GDK_CURRENT_TIME, &error)) {
        std::string text = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        return installer_commons::util::fail("Failed to open " + url + ": " + text);
    }
    return {};
}

}  // namespace

MainWindow::MainWindow(const app::AppContext& context, WindowOptions options)
    : context_(context), options_(std::move(options)) {
    // Window icon: the 32 x 32 RGBA picture compiled into the program.
    if (context_.icon_rgba != nullptr) {
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(context_.icon_rgba->data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32,
                                                   32 * 4, nullptr, nullptr);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }

    WebKitWebContext* web_context = webkit_web_context_new();
    std::string scheme(app_scheme);
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &MainWindow::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    content_ = webkit_user_content_manager_new();
    std::string channel(plugins::bridge_channel);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, channel.c_str(), nullptr);
    std::string signal = "script-message-with-reply-received::" + channel;
    g_signal_connect(content_, signal.c_str(), G_CALLBACK(&MainWindow::on_script_message), this);
    std::string bridge(plugins::bridge_script());
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    if (!options_.extra_script.empty()) {
        WebKitUserScript* extra =
            webkit_user_script_new(options_.extra_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_, extra);
        webkit_user_script_unref(extra);
    }

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                         content_, nullptr));
    g_object_unref(web_context);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&MainWindow::on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&MainWindow::on_load_changed), this);
    g_signal_connect(view_, "close", G_CALLBACK(&MainWindow::on_view_close), this);
    // The menu edits text; it never reloads or leaves the page (see context_menu.h).
    limit_context_menu(view_);
    // A click waits for the keys typed before it (see input_order.h).
    if (options_.input_order) input_order_ = std::make_unique<InputOrder>(view_, content_);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    std::string title(context_.window.title);
    gtk_window_set_title(window_, title.c_str());
    gtk_window_set_default_size(window_, context_.window.width, context_.window.height);
    GdkGeometry limits{};
    limits.min_width = context_.window.min_width;
    limits.min_height = context_.window.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_widget_set_name(GTK_WIDGET(window_), std::string(context_.window.label).c_str());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(&MainWindow::on_destroy), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&MainWindow::on_delete), this);
}

MainWindow::~MainWindow() { alive_->store(false); }

void MainWindow::attach(std::shared_ptr<app::App> app, CommandRouter router) {
    app_ = std::move(app);
    router_ = std::move(router);
    GtkWindow* parent = window_;
    plugins::Desktop desktop{
        [parent](const std::string& url) { return open_with_desktop(parent, url); },
        [this](std::string event, std::string payload) { deliver_event(event, payload); },
    };
    plugins_ = std::make_unique<plugins::PluginHost>(app_, events_, std::move(desktop));
}

void MainWindow::show() {
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
    std::string uri = std::string(app_origin) + "/" + std::string(context_.window.page);
    webkit_web_view_load_uri(view_, uri.c_str());
}

installer_commons::util::Status MainWindow::emit(std::string_view event, std::string payload_json) {
    if (!alive_->load()) return installer_commons::util::fail("the window is closed");
    auto alive = alive_;
    dispatch([this, alive, event = std::string(event), payload = std::move(payload_json)] {
        if (alive->load()) deliver_event(event, payload);
    });
    return {};
}

void MainWindow::deliver_event(const std::string& event, const std::string& payload_json) {
    std::string script = events_.delivery_script(event, payload_json);
    if (script.empty()) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

gboolean MainWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer self_ptr) {
    auto* self = static_cast<MainWindow*>(self_ptr);
    // The call's text is copied out at once: the value and its context belong to WebKit (see
    // finish() for why nothing of them is kept).
    std::string text;
    if (jsc_value_is_string(value)) {
        char* raw = jsc_value_to_string(value);
        text = raw;
        g_free(raw);
    }
    webkit_script_message_reply_ref(reply);
    self->handle_call(std::move(text), reply);
    return TRUE;
}

void MainWindow::handle_call(std::string json_text, WebKitScriptMessageReply* reply) {
    std::uint64_t request = next_request_++;
    pending_[request] = reply;

    auto alive = alive_;
    auto responder = std::make_shared<commands::Responder>([this, alive, request](CommandAnswer answer) {
        dispatch([this, alive, request, answer = std::move(answer)] {
            if (alive->load()) finish(request, answer);
        });
    });

    Json message = Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        responder->reject("Malformed call from the page");
        return;
    }
    // Moved, not copied: the arguments' depth is checked before anything recurses through them.
    Json args = message.contains("args") ? std::move(message["args"]) : Json::object();
    commands::Invocation call{message["cmd"].get<std::string>(), std::move(args), responder};

    // Only the app's own page, in the window's main frame, may call anything. The bridge is
    // injected into the main frame only, and navigation never leaves the app's scheme, so a
    // page from anywhere else has no way in.
    const char* page = webkit_web_view_get_uri(view_);
    using plugins::ContentOrigin;
    ContentOrigin origin = page != nullptr && is_app_uri(page) ? ContentOrigin::local : ContentOrigin::remote;
    if (origin != ContentOrigin::local) {
        responder->reject("Command " + call.command + " not allowed by ACL");
        return;
    }
    if (plugins::is_plugin_command(call.command)) {
        plugins_->call(context_.window.label, origin, std::move(call));
        return;
    }
    std::string name = call.command;
    if (!router_ || !router_(std::move(call))) responder->reject("Command " + name + " not found");
}

void MainWindow::finish(std::uint64_t request, const CommandAnswer& answer) {
    auto it = pending_.find(request);
    if (it == pending_.end()) return;
    WebKitScriptMessageReply* reply = it->second;
    pending_.erase(it);
    // Ordered, so that a value keeps the member order its body wrote.
    commands::AnswerJson envelope = answer ? commands::AnswerJson{{"ok", true}, {"value", *answer}}
                                           : commands::AnswerJson{{"ok", false}, {"error", answer.error()}};
    std::string text = envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
    // Every answer, success or failure, goes back as text: the message of the reply's error,
    // which the bridge reads as the envelope. A reply value would have to be a JavaScriptCore
    // value, and WebKit copies one out under its own shared script context of the moment, which
    // it drops after ten seconds without use and makes anew; an answer that comes later than
    // that (an install's, minutes after its call) is then a value of another virtual machine.
    // Copying it puts its string into the new machine's string table, which keeps pointing at
    // it once the value's own machine has freed it: the process faults in JavaScriptCore when
    // that table is next walked (at the latest when WebKit drops that context too). No context
    // of ours can be WebKit's one of the moment, so the window makes no reply values at all.
    webkit_script_message_reply_return_error_message(reply, text.c_str());
    webkit_script_message_reply_unref(reply);
}

void MainWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<MainWindow*>(self_ptr);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = assets::serve_request(*self->context_.assets, path != nullptr ? path : "");
    if (!served) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", path != nullptr ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* bytes = new std::string(std::move(served->bytes));
    GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data);
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer self_ptr) {
    auto* self = static_cast<MainWindow*>(self_ptr);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = raw != nullptr ? raw : "";
    bool inside = is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc";
    // The wizard is one document that holds every answer and the run's view: a reload or a
    // step through history, whatever asked for it, would lose them.
    WebKitNavigationType how = webkit_navigation_action_get_navigation_type(action);
    if (how == WEBKIT_NAVIGATION_TYPE_RELOAD || how == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) {
        webkit_policy_decision_ignore(decision);
        QV_WARN("refused to {} the page", how == WEBKIT_NAVIGATION_TYPE_RELOAD ? "reload" : "step through the history of");
        return TRUE;
    }
    if (inside && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Everything else stays out of the window; a link the operator clicked to an outside
    // address opens in the desktop's browser.
    webkit_policy_decision_ignore(decision);
    bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                   webkit_navigation_action_is_user_gesture(action);
    if (clicked && is_external_uri(uri) && plugins::check_open_url_scope(uri)) {
        if (auto opened = open_with_desktop(self->window_, uri); !opened) QV_WARN("{}", opened.error().chain());
    } else if (!inside) {
        QV_WARN("refused navigation to {}", uri);
    }
    return TRUE;
}

void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
    // A new document has its own callbacks: listeners of the old one are gone.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<MainWindow*>(self_ptr)->events_.clear();
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<MainWindow*>(self_ptr);
    // A page that listens for the close request (the wizard does while an install runs) asks
    // the operator first, and closes the window itself (window.close()) when told to.
    if (self->events_.count(close_requested_event) == 0) return FALSE;
    self->deliver_event(std::string(close_requested_event), "null");
    return TRUE;
}

void MainWindow::on_view_close(WebKitWebView*, gpointer self_ptr) {
    gtk_widget_destroy(GTK_WIDGET(static_cast<MainWindow*>(self_ptr)->window_));
}

void MainWindow::on_destroy(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<MainWindow*>(self_ptr);
    self->alive_->store(false);
    gtk_main_quit();
}

}  // namespace installer_ui::shell
