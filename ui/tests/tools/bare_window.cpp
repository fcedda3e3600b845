// Test-support program: the floor the installer's window is measured against. A bare GTK window
// with one web view that serves a one-line page from its own secure URI scheme, with the same
// renderer setting as the installer (DMA-BUF renderer off under X11) and none of the
// installer's code. It offers the page the two probe commands of window-probe, through a
// minimal `window.__QV_BRIDGE__`, so that one probe script drives both programs:
//
//   qv_probe_memory {}     answers {"pss_kib": {"PID COMM": kib}} for this process and its
//                          descendants (the WebKit processes)
//   qv_probe_report {...}  prints its argument as one JSON line on standard output and ends
//                          the process with status 0
//
//   bare-window SCRIPT_FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "process_memory.h"

namespace {

constexpr const char* page =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
    "<body><p>bare window</p></body></html>";

// The bridge the probe script expects, reduced to a call that posts {command, args} and
// resolves with the parsed answer.
constexpr const char* shim =
    "window.__QV_BRIDGE__ = { invoke: async (command, args) => "
    "JSON.parse(await window.webkit.messageHandlers.bare.postMessage(JSON.stringify({ command, args }))) };";

void serve(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* body = g_memory_input_stream_new_from_data(page, static_cast<gssize>(std::strlen(page)), nullptr);
    webkit_uri_scheme_request_finish(request, body, static_cast<gint64>(std::strlen(page)), "text/html");
    g_object_unref(body);
}

std::string memory_json() {
    std::string out = "{\"pss_kib\":{";
    bool first = true;
    for (const auto& [process, kib] : qv_test_tools::process_tree_pss()) {
        if (!first) out += ',';
        first = false;
        out += '"';
        for (char c : process)
            if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) out += c;
        out += "\":" + std::to_string(kib);
    }
    return out + "}}";
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    char* text = jsc_value_to_string(value);
    std::string message(text);
    g_free(text);
    JSCContext* context = jsc_value_get_context(value);
    if (message.find("\"command\":\"qv_probe_report\"") != std::string::npos) {
        // {"command":"qv_probe_report","args":ARGS}: print ARGS.
        auto at = message.find("\"args\":");
        std::string args = at == std::string::npos ? "null" : message.substr(at + 7, message.size() - at - 8);
        std::printf("%s\n", args.c_str());
        std::fflush(stdout);
        std::_Exit(0);
    }
    std::string answer = message.find("\"command\":\"qv_probe_memory\"") != std::string::npos ? memory_json() : "null";
    JSCValue* result = jsc_value_new_string(context, answer.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bare-window SCRIPT_FILE\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream script;
    script << in.rdbuf();
    if (std::getenv("WAYLAND_DISPLAY") == nullptr) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    gtk_init(&argc, &argv);

    WebKitWebContext* web_context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context, "bare", serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message), nullptr);
    WebKitUserScript* bridge = webkit_user_script_new(shim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    std::string probe = script.str();
    WebKitUserScript* extra = webkit_user_script_new(probe.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, extra);
    webkit_user_script_unref(extra);

    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
    g_object_unref(web_context);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(view, "bare://app/index.html");
    gtk_widget_show_all(window);
    gtk_main();
}
