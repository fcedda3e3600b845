/*
 * Asks the update bucket for its published manifest and offers a download when the version there
 * is newer than the one built in. The command overload turns the startup flag into a call of
 * check_updates, which runs check_for_update and shapes its result as null, an object or one error
 * text. check_for_update parses the built-in version, fetches the manifest, has
 * read_manifest_version extract the text, then compares; each failing step returns early with its
 * own context.
 */
#include "commands/check_updates.h"

#include "app/setup.h"
#include "commands/bodies.h"
#include "toolkit/http_get.h"
#include "updates/version.h"
#include "util/http.h"
#include "util/log.h"

#ifndef QV_RELEASE_VERSION
// Takes effect only when the build defines no value of its own.
#define QV_RELEASE_VERSION "2026.10.1"
#endif
#ifndef QV_UPDATE_BUCKET_URL
#define QV_UPDATE_BUCKET_URL "https://updates.quorvane.com/installer"
#endif

namespace installer_ui::commands {

QV_LOG_TARGET("installer_ui_lib::check_updates")

namespace util = installer_commons::util;
namespace http = installer_commons::util::http;

namespace {

// Expects 400 to 599, which its caller checks first: 404 gives "client", 503 gives "server".
std::string status_error(long status) {
    std::string kind = status < 500 ? "client" : "server";
    return "HTTP status " + kind + " error (" + http::status_text(status) + ")";
}

std::string strip_json_exception_prefix(std::string message) {
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (message.starts_with("[json.exception.")) {
        auto end = message.find("] ");
        // The 2 covers the "] " that was found, so the text starts at the parser's own words;
        // without that mark the message stays whole.
        if (end != std::string::npos) message.erase(0, end + 2);
    }
    return message;
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run.
std::string_view built_in_release_version() { return QV_RELEASE_VERSION; }
std::string_view built_in_update_bucket_url() { return QV_UPDATE_BUCKET_URL; }

std::string manifest_url(std::string_view base_url) { return std::string(base_url) + "/" + "latest/manifest.json"; }
std::string download_url(std::string_view base_url) {
    return std::string(base_url) + "/latest/" + "linux-x86_64" + "/" + "quorvane-installer.AppImage";
}

util::Result<std::string> read_manifest_version(std::string_view body) {
    int version_keys = 0;
    // The parsed document keeps one value per key, so a repeated `version` has to be counted while
    // parsing. Keys of the outermost object arrive at depth 1; in
    // {"version":"1","x":{"version":"2"}} the inner key has depth 2 and the count stays 1.
    // Returning true keeps every parsed value.
    nlohmann::json::parser_callback_t count = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == "version") ++version_keys;
        return true;
    };
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(body, count);
    } catch (const nlohmann::json::exception& e) {
        return util::fail(strip_json_exception_prefix(e.what()));
    }
    // Checked before the count and the lookup, so a manifest such as [] is reported as a wrong
    // type, not as a missing field.
    if (!doc.is_object()) return util::fail(invalid_type_message(doc, "struct Manifest"));
    if (version_keys > 1) return util::fail("duplicate field `version`");
    auto it = doc.find("version");
    if (it == doc.end()) return util::fail("missing field `version`");
    if (!it->is_string()) return util::fail(invalid_type_message(*it, "a string"));
    return it->get<std::string>();
}

util::Result<std::optional<UpdateInfo>> check_for_update(bool ignore_update, const UpdateCheckOptions& options) {
    if (ignore_update) {
        QV_INFO("The version check was skipped (--ignore-update).");
        return std::nullopt;
    }
    // Parsed before the request, so an unreadable built-in version fails without any network
    // traffic.
    auto current = installer_commons::updates::parse_version(options.release_version);
    if (!current) return util::fail(std::move(current.error()).context("version baked from CI_COMMIT_TAG"));

    const std::string url = manifest_url(options.base_url);
    auto response = toolkit::http_get(url, options.timeout);
    if (!response) {
        // Separates a transfer that broke off after the answer had begun from a request that got
        // no answer.
        if (response.error().response_started)
            return util::fail(std::move(response.error().error).context("error reading response body"));
        return util::fail(std::move(response.error().error).context("GET " + url));
    }
    // Other statuses go on to the manifest decoder, which judges the body alone.
    if (response->status >= 400 && response->status <= 599)
        return util::fail(util::Error(status_error(response->status)).context("GET " + url));

    auto published_text = read_manifest_version(response->body);
    if (!published_text) return util::fail(std::move(published_text.error()).context("error decoding response body"));
    auto published = installer_commons::updates::parse_version(*published_text);
    if (!published) return util::fail(std::move(published.error()).context("version from manifest"));

    // Strictly greater: an equal or older published version ends in nullopt.
    if (compare_with_build(*published, *current) == std::strong_ordering::greater) {
        UpdateInfo info{*published_text, download_url(options.base_url)};
        QV_INFO("new version available: {} ({})", info.version, info.download_url);
        return info;
    }
    QV_INFO("no new version available");
    return std::nullopt;
}

CommandAnswer check_updates(bool ignore_update, const UpdateCheckOptions& options) {
    auto update = check_for_update(ignore_update, options);
    // Two layers are unwrapped here: the outer Result tells failure from success, the inner
    // optional tells an update from none.
    if (!update) return std::unexpected(Json("update check failed: " + update.error().chain()));
    if (!*update) return AnswerJson(nullptr);
    AnswerJson out = AnswerJson::object();
    out["version"] = (*update)->version;
    out["download_url"] = (*update)->download_url;
    return out;
}

CommandAnswer check_updates(CommandContext& ctx) {
    // Without stored startup settings the flag counts as unset and the check runs with the
    // built-in options.
    auto settings = ctx.app->try_state<app::StartupSettings>();
    return check_updates(settings != nullptr && settings->ignore_update);
}

}  // namespace installer_ui::commands
