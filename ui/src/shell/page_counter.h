#pragma once
// The page's own count of the input it has taken, for the click hold (see input_order.h): its
// keyups, mousedowns and composition ends that the operator's input made, and all its key and
// composition events (trusted events: no page script's own), counted in a script world of its
// own (no page script sees or changes the counts), and the window's questions about them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

namespace installer_ui::shell {

// The script world the counter runs in. There `__qvWaiting()` answers, as JSON, how many of the
// window's questions wait for each count ("key", "press", "composition"): a question answered
// at its own limit waits no longer.
inline constexpr const char* counter_world = "quorvane-input-order";

// Puts the counter into every document of `content`, from its start.
void add_page_counter(WebKitUserContentManager* content);

// One question to the page's counter at a time; a new one, `cancel()` or the end of the
// question cancels the one before, whose answer then never comes.
class CountQuestion {
public:
    // For compositions the question is whether one is open: the answer comes once none is, and
    // the compositions the window gave it (the target: how many it gave) have all started.
    enum class Kind { keys, presses, compositions };
    // The page's count, or why it could not answer (a script error, a web process restart, a
    // document on its way in).
    // `events`: with a count, every key and composition event the page has taken (it moves
    // while the page takes input, keys whose keyup has not come yet and compositions too).
    // `took_us`: from the question to its answer, on the window's clock.
    struct Answer {
        std::optional<std::int64_t> count;
        std::optional<std::int64_t> events;
        std::string error;
        std::int64_t took_us = 0;
    };
    CountQuestion(WebKitWebView* view, Kind kind) : view_(view), kind_(kind) {}
    ~CountQuestion() { cancel(); }
    CountQuestion(const CountQuestion&) = delete;
    CountQuestion& operator=(const CountQuestion&) = delete;

    // The count once it has reached `target`, or as it is after `limit_ms` (when more than 0).
    void ask(std::int64_t target, int limit_ms, std::function<void(const Answer&)> done);
    void cancel();
    bool open() const { return open_ != nullptr; }

private:
    struct Open;
    static void on_answer(GObject* source, GAsyncResult* result, gpointer open_ptr);

    WebKitWebView* view_;
    Kind kind_;
    Open* open_ = nullptr;
};

}  // namespace installer_ui::shell
