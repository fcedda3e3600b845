#pragma once
// `check_updates`: compares this build's release version with the version that the update
// bucket's manifest publishes, and names the newer desktop installer when there is one.
#include <chrono>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "commands/invocation.h"
#include "util/error.h"
#include "util/semver.h"

namespace installer_ui::commands {

// The build's settings: the release version (the release tag) and the update bucket's folder
// for this installer (an absolute URL without a trailing slash).
std::string_view built_in_release_version();
std::string_view built_in_update_bucket_url();

struct UpdateCheckOptions {
    std::string release_version{built_in_release_version()};
    std::string base_url{built_in_update_bucket_url()};
    // Covers the whole exchange, from connecting until the last byte of the body.
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

struct UpdateInfo {
    std::string version;  // the manifest's text as published
    std::string download_url;
};

// base URL + "/latest/manifest.json" and base URL + "/latest/linux-x86_64/quorvane-installer.AppImage".
std::string manifest_url(std::string_view base_url);
std::string download_url(std::string_view base_url);


// The `version` of a manifest document: a JSON object whose `version` member, required and
// given once, is a text; other members are ignored. Errors are the decoder's messages.
installer_commons::util::Result<std::string> read_manifest_version(std::string_view body);

// The check: nothing when the flag is set, when the published version is not newer; the
// newer version otherwise. The error carries the chain the command answers.
installer_commons::util::Result<std::optional<UpdateInfo>> check_for_update(bool ignore_update,
                                                                           const UpdateCheckOptions& options = {});

// The command's answer: null, {version, download_url}, or "update check failed: " and the chain.
CommandAnswer check_updates(bool ignore_update, const UpdateCheckOptions& options = {});

}  // namespace installer_ui::commands
