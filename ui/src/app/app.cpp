/*
 * Passes events on to the page's target, blanks a command-line secret and drains the thread pool.
 * The destructor runs that same drain, so running tasks finish before the members they may use are
 * destroyed.
 */
#include "app/app.h"

#include "util/secret.h"

namespace installer_ui::app {

App::App(std::shared_ptr<EventTarget> events, std::shared_ptr<DialogService> dialogs, std::size_t threads)
    : events_(std::move(events)), dialogs_(std::move(dialogs)), pool_(threads) {}

App::~App() { shutdown(); }

installer_commons::util::Status App::emit(std::string_view event, std::string payload_json) {
    if (!events_) return installer_commons::util::fail("no window to deliver the event to");
    return events_->emit(event, std::move(payload_json));
}

void App::redact_cli_value(const std::string& name) {
    if (!cli_) return;
    auto it = cli_->args.find(name);
    if (it == cli_->args.end() || !it->second.is_string()) return;
    // The wipe works on the stored string itself and comes first; the assignment alone would
    // release the old buffer with the secret still in it.
    installer_commons::util::wipe(it->second.get_ref<std::string&>());
    it->second = "[REDACTED]";
}

void App::shutdown() {
    pool_.join();
}

}  // namespace installer_ui::app
