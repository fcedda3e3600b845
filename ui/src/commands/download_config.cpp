#include "commands/download_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/post.hpp>

#include "commands/bodies.h"
#include "doc/json.h"
#include "doc/yaml.h"

namespace installer_ui::commands {

namespace util = installer_commons::util;
namespace doc = installer_commons::doc;

namespace {

std::string system_message(int error) { return std::system_category().message(error); }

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
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return util::fail(system_message(errno));
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            return util::fail(system_message(error));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return util::fail(system_message(errno));
    return {};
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
