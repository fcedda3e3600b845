#pragma once
// The window's progress reporter: every report becomes the application event
// "install-progress" with the event's compact JSON, delivered to the page in call order.
#include <memory>

#include "app/app.h"
#include "context/progress.h"

namespace installer_ui::progress {

inline constexpr std::string_view install_progress_event = "install-progress";

class AppProgressReporter final : public installer_commons::context::ProgressReporter {
public:
    // The reporter stays in the installer's context after its run, and the installer lives in
    // the application's state: it holds the application weakly, so the two do not keep each
    // other alive.
    explicit AppProgressReporter(const std::shared_ptr<app::App>& app) : app_(app) {}
    // Never fails: a failed emit is logged as a warning and the event is lost.
    void report(installer_commons::context::ProgressEvent event) override;

private:
    std::weak_ptr<app::App> app_;
};

// The wire form of the event: {"id","name","status"[,"error"][,"detail"][,"weight"]}.
std::string progress_payload(const installer_commons::context::ProgressEvent& event);

}  // namespace installer_ui::progress
