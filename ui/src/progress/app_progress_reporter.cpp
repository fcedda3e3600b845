/*
 * Turns a progress event into JSON text and emits it through the application for as long as that
 * still exists.
 */
#include "progress/app_progress_reporter.h"

#include "util/log.h"

namespace installer_ui::progress {

QV_LOG_TARGET("installer_ui_lib::progress")

std::string progress_payload(const installer_commons::context::ProgressEvent& event) {
    return installer_commons::context::progress_event_json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AppProgressReporter::report(installer_commons::context::ProgressEvent event) {
    // The pointer from lock() also keeps the application alive until the emit has returned.
    auto app = app_.lock();
    if (!app) return;  // the application has ended: there is no window left to tell
    auto status = app->emit(install_progress_event, progress_payload(event));
    if (!status) QV_WARN("Failed to emit `{}` event: {}", install_progress_event, status.error().chain());
}

}  // namespace installer_ui::progress
