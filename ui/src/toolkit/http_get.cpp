#include "toolkit/http_get.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <libsoup/soup.h>

namespace installer_ui::toolkit {

namespace util = installer_commons::util;

namespace {

// Cancels `cancellable` when the limit runs out, unless finished first.
class Deadline {
public:
    Deadline(GCancellable* cancellable, std::chrono::milliseconds limit)
        : thread_([this, cancellable, limit] {
              std::unique_lock lock(mutex_);
              if (!changed_.wait_for(lock, limit, [this] { return done_; })) {
                  expired_ = true;
                  g_cancellable_cancel(cancellable);
              }
          }) {}
    ~Deadline() { finish(); }
    // Stops the watch; true when the limit had run out.
    bool finish() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        return expired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    bool expired_ = false;
    std::thread thread_;
};

struct UnrefObject {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Object = std::unique_ptr<T, UnrefObject>;

// Makes a new main context the calling thread's default until the end of the scope.
class ThreadContext {
public:
    ThreadContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~ThreadContext() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;

private:
    GMainContext* context_;
};

}  // namespace

std::expected<HttpGetResponse, util::http::ExchangeFailure> http_get(const std::string& url, std::chrono::milliseconds limit) {
    using Failure = util::http::ExchangeFailure;
    std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(g_uri_parse(url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr), &g_uri_unref);
    if (!uri) return std::unexpected(Failure{util::Error("invalid URL")});
    const char* scheme = g_uri_get_scheme(uri.get());
    if (scheme == nullptr || (g_ascii_strcasecmp(scheme, "http") != 0 && g_ascii_strcasecmp(scheme, "https") != 0))
        return std::unexpected(Failure{util::Error("only http and https are fetched")});

    // A private main context for this thread while the exchange lasts: libsoup's synchronous
    // calls run their I/O in the calling thread, on its thread-default context. Declared first,
    // so that the session and the message are gone before it is.
    ThreadContext context;
    Object<SoupSession> session(soup_session_new());
    Object<SoupMessage> message(soup_message_new_from_uri("GET", uri.get()));
    soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
    Object<GCancellable> cancellable(g_cancellable_new());
    Deadline deadline(cancellable.get(), limit);
    auto failure = [&](GError* error, bool response_started) {
        std::string why = deadline.finish() ? "operation timed out after " + std::to_string(limit.count()) + " ms"
                                            : std::string(error->message);
        g_error_free(error);
        return std::unexpected(Failure{util::Error(why), response_started});
    };

    GError* error = nullptr;
    Object<GInputStream> stream(soup_session_send(session.get(), message.get(), cancellable.get(), &error));
    if (!stream) return failure(error, false);
    HttpGetResponse response;
    response.status = static_cast<long>(soup_message_get_status(message.get()));
    char buffer[16384];
    for (;;) {
        gssize got = g_input_stream_read(stream.get(), buffer, sizeof buffer, cancellable.get(), &error);
        if (got == 0) break;
        if (got < 0) return failure(error, true);
        response.body.append(buffer, static_cast<std::size_t>(got));
    }
    g_input_stream_close(stream.get(), nullptr, nullptr);
    return response;
}

}  // namespace installer_ui::toolkit
