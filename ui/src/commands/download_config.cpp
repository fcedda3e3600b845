#include "commands/download_config.h"

#include <boost/asio/post.hpp>

#include "commands/bodies.h"
#include "doc/json.h"
#include "doc/yaml.h"
#include "util/atomic_file.h"

namespace installer_ui::commands {

namespace util = installer_commons::util;
namespace doc = installer_commons::doc;

namespace {

// The dialog's answer channel: settled once by the dialog's completion; when the dialog drops
// it without an answer, the command still answers.
struct PendingExport {
    Reply reply;
    std::shared_ptr<app::App> app;
    std::string text;
    bool settled = false;
    ~PendingExport() {
        if (!settled) reply->reject(Json("Failed to get file path: channel closed"));
    }
};

}  // namespace

util::Result<std::string> export_yaml(const Json& config) {
    // nlohmann::json holds object members in ascending byte order of their keys.
    auto value = doc::json::to_value(config);
    if (!value) return util::fail(value.error());
    return doc::yaml::emit(*value);
}

util::Status write_export_file(const std::string& path, std::string_view text) {
    // The export holds passwords: a temporary file created owner-only is renamed over the
    // target, so an existing file that others could read is replaced, not rewritten in place.
    auto written = util::write_file_atomically(path, text, util::FileMode::owner_only);
    if (written) return {};
    // The page is answered with the file system's own message, the last cause.
    const util::Error* cause = &written.error();
    while (cause->cause() != nullptr) cause = cause->cause();
    return util::fail(cause->message());
}

void download_config(std::shared_ptr<CommandContext> ctx, Reply reply) {
    auto text = export_yaml(ctx->args.at("config"));
    if (!text) {
        reply->reject(Json("Failed to serialize config to YAML: " + text.error().chain()));
        return;
    }
    auto pending = std::make_shared<PendingExport>();
    pending->reply = std::move(reply);
    pending->app = ctx->app;
    pending->text = std::move(*text);
    app::SaveDialogOptions options;
    options.title = "Export configuration";
    options.default_name = "config.yaml";
    ctx->app->dialogs().save_file(std::move(options), [pending](util::Result<app::DialogChoice> choice) {
        pending->settled = true;
        if (!choice) {
            pending->reply->reject(Json("Failed to get file path: " + choice.error().chain()));
            return;
        }
        switch (choice->kind) {
            case app::DialogChoice::Kind::cancelled: pending->reply->resolve(nullptr); return;
            case app::DialogChoice::Kind::other_location: pending->reply->reject(Json("Invalid file path")); return;
            case app::DialogChoice::Kind::path: break;
        }
        // The dialog answers on the main thread; the file is written on the runtime.
        boost::asio::post(pending->app->runtime(), [pending, path = choice->value] {
            if (auto written = write_export_file(path, pending->text); !written) {
                pending->reply->reject(Json("Failed to write config file: " + written.error().chain()));
                return;
            }
            pending->reply->resolve(nullptr);
        });
    });
}

}  // namespace installer_ui::commands
