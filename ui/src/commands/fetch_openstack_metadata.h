#pragma once
// Body of the command `fetch_openstack_metadata`: logs in to an OpenStack cloud's identity
// service with the operator's password, finds the network, compute and identity endpoints in
// the service catalogue and lists the networks, projects ("tenants") and flavors the VM
// settings can choose from. Read-only; nothing is kept.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/secret.h"

namespace installer_ui::commands {

namespace util = installer_commons::util;

inline constexpr const char* fetch_openstack_metadata_name = "fetch_openstack_metadata";

// The argument `credentials`.
struct OpenStackCredentials {
    std::string auth_url;  // the identity service's base URL; trailing "/" ignored
    std::string username;  // also the name of the project the token is scoped to
    util::SecretString password;
    std::string domain_name;  // of the user and of the project
};

// An object with the four keys, or an array of the four strings in order; the error is the
// reader's message ("missing field `password`").
util::Result<OpenStackCredentials> read_openstack_credentials(const nlohmann::json& value);

struct KeystoneOptions {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
    std::chrono::milliseconds total_timeout{std::chrono::seconds(60)};  // per request
    std::optional<std::string> ca_file;                                  // trusted besides the system's
};

struct IdName {
    std::string id;
    std::string name;
    bool operator==(const IdName&) const = default;
};

struct OpenStackMetadata {
    std::vector<IdName> networks;
    std::vector<IdName> projects;
    std::vector<IdName> flavors;
};

// The token request, then the three listings. When the identity service was reached over
// HTTPS, an endpoint of the catalogue that is not HTTPS is refused before the token is sent.
util::Result<OpenStackMetadata> keystone_fetch_metadata(const OpenStackCredentials& credentials,
                                                        const KeystoneOptions& options = {});

// The URL (trailing "/" removed) of the first catalogue entry of that type: its first
// "public" endpoint, else its first endpoint.
std::optional<std::string> find_public_endpoint(const nlohmann::json& catalog, std::string_view type);

// The items of an array that are objects with a string "id" and a string "name", in order.
std::vector<IdName> collect_id_name_pairs(const nlohmann::json& value);

// The whole command: reads the key `credentials` of the call's argument object, runs the body
// and answers { networks, tenants, flavors }, or the text the call is rejected with.
std::expected<nlohmann::ordered_json, std::string> run_fetch_openstack_metadata(const nlohmann::json& arguments,
                                                                                const KeystoneOptions& options = {});

}  // namespace installer_ui::commands
