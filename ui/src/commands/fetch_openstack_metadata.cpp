/*
 * Logs in to Keystone with a password and turns the cloud's networks, projects and flavors into
 * lists of id and name. run_fetch_openstack_metadata reads the credentials from the call's
 * arguments and passes them to keystone_fetch_metadata, which obtains a token, looks up the
 * service URLs in the catalogue of the same answer and fetches three listings one after the other.
 * The token comes from a response header, the catalogue from the body, so both must be read before
 * a listing can start. Texts holding the password or token are wiped right after the request that
 * needed them.
 */
#include "commands/fetch_openstack_metadata.h"

#include <cstdio>

#include "commands/invocation.h"
#include "util/http.h"
#include "util/log.h"
#include "util/text.h"
#include "util/unicode.h"

namespace installer_ui::commands {

QV_LOG_TARGET("installer_ui_lib")

namespace {

namespace http = installer_commons::util::http;
namespace util = installer_commons::util;
using nlohmann::json;

std::string without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

bool is_https(std::string_view url) { return util::ascii_lower(url.substr(0, 8)) == "https://"; }

// A JSON string literal, built in place so that the password is copied into one buffer only.
void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            // The cast matters where char is signed: bytes from 0x80 up would be negative and pass
            // for control characters. They belong to UTF-8 sequences and are copied unchanged
            // below.
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

// The token request: password authentication, scoped to the project named like the user.
// Members in ascending order of their names at every level. Wipe it after use.
std::string token_request_body(const OpenStackCredentials& c) {
    std::string body;
    body.reserve(256 + 6 * (c.domain_name.size() * 2 + c.username.size() * 2 + c.password.size()));
    body += R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"domain":{"name":)";
    append_json_string(body, c.domain_name);
    body += R"(},"name":)";
    append_json_string(body, c.username);
    body += R"(,"password":)";
    append_json_string(body, c.password.expose());
    body += R"(}}},"scope":{"project":{"domain":{"name":)";
    append_json_string(body, c.domain_name);
    body += R"(},"name":)";
    append_json_string(body, c.username);
    body += "}}}}";
    return body;
}

// The body as UTF-8 text, decoded with the charset of the content type (UTF-8 when none is
// named; ISO-8859-1 converted).
std::string body_text(const http::Response& response) {
    const std::string type = util::ascii_lower(response.content_type);
    const auto at = type.find("charset=");
    if (at == std::string::npos) return response.body;
    // 8 is the length of "charset=". From `text/plain; charset="ISO-8859-1"; x=y`, already in
    // lower case, this takes `"iso-8859-1"; x=y`; the next two lines cut it at the semicolon and
    // drop the quotes, leaving iso-8859-1.
    std::string charset = type.substr(at + 8);
    if (const auto end = charset.find_first_of("; "); end != std::string::npos) charset.resize(end);
    if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') charset = charset.substr(1, charset.size() - 2);
    if (charset != "iso-8859-1" && charset != "latin1" && charset != "latin-1") return response.body;
    // The loop variable is unsigned so that a byte such as 0xE9 gives code point U+00E9, written
    // as the two bytes C3 A9, and not a negative number.
    std::string out;
    // Each Latin-1 byte is the code point of the same number.
    for (unsigned char c : response.body) util::append_utf8(out, c);
    return out;
}

// Accepts tab and 0x20 to 0x7e. The token is sent back as a header value, so line breaks, other
// control characters and non-ASCII bytes must not get through.
bool is_visible_ascii(std::string_view text) {
    for (char c : text)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
    return true;
}

// Common to the login and the listings, so the same time limits and CA file apply to each request.
http::Request base_request(const KeystoneOptions& options) {
    http::Request request;
    request.timeout = options.total_timeout;
    request.connect_timeout = options.connect_timeout;
    request.ca_file = options.ca_file;
    return request;
}

// GET one listing with the token; the body parsed as JSON whatever the status.
util::Result<json> fetch_listing(const std::string& url, const util::SecretString& token, const KeystoneOptions& options,
                                 std::string_view what) {
    http::Request request = base_request(options);
    request.url = url;
    request.headers.emplace_back("x-auth-token", std::string(token.expose()));
    auto response = http::perform(request);
    // back() is the token header because it was added last; a header added after it would be wiped
    // in its place. The wipe comes before the result is examined, so a failed request is covered
    // as well.
    util::wipe(request.headers.back().second);
    if (!response) return util::fail(std::string(what) + " request failed: " + response.error().chain());
    try {
        return json::parse(body_text(*response));
    } catch (const json::exception& e) {
        // `what` is capitalised for the start of a sentence and lowered here: "Networks request
        // failed", but "Failed to parse networks response".
        return util::fail("Failed to parse " + util::ascii_lower(what) + " response: " + e.what());
    }
}

}  // namespace

util::Result<OpenStackCredentials> read_openstack_credentials(const json& value) {
    // This order is also the order of the array form, and the assignments at the end read
    // values[0] to values[3] by position. A change here must be made there too.
    static const char* const fields[] = {"auth_url", "username", "password", "domain_name"};
    // Pointers into `value`, so nothing is copied until all four are known to be strings.
    const json* values[4] = {};
    if (value.is_array()) {
        if (value.size() != 4)
            return util::fail("invalid length " + std::to_string(value.size()) + ", expected struct OpenStackCredentials with 4 elements");
        for (std::size_t i = 0; i < 4; ++i) values[i] = &value[i];
    } else if (value.is_object()) {
        for (std::size_t i = 0; i < 4; ++i) {
            auto it = value.find(fields[i]);
            // Reports the first absent key in the order of `fields`. A key that is present with
            // null passes here and fails the string check below.
            if (it == value.end()) return util::fail(std::string("missing field `") + fields[i] + "`");
            values[i] = &*it;
        }
    } else {
        return util::fail(invalid_type_message(value, "struct OpenStackCredentials"));
    }
    for (std::size_t i = 0; i < 4; ++i)
        if (!values[i]->is_string()) return util::fail(invalid_type_message(*values[i], "a string"));
    OpenStackCredentials out;
    out.auth_url = values[0]->get<std::string>();
    out.username = values[1]->get<std::string>();
    // get_ref refers to the text inside the JSON value, which avoids one more plain std::string
    // holding the password.
    out.password = util::SecretString(values[2]->get_ref<const std::string&>());
    out.domain_name = values[3]->get<std::string>();
    return out;
}

// Anything unexpected in the catalogue gives nullopt and no error; the caller decides whether the
// service is required.
std::optional<std::string> find_public_endpoint(const json& catalog, std::string_view type) {
    if (!catalog.is_array()) return std::nullopt;
    const json* entry = nullptr;
    for (const auto& e : catalog) {
        if (e.is_object()) {
            auto t = e.find("type");
            if (t != e.end() && t->is_string() && t->get_ref<const std::string&>() == type) {
                entry = &e;
                // The first entry of the type decides. If it has no usable endpoint, later entries
                // of the same type are not tried.
                break;
            }
        }
    }
    if (!entry) return std::nullopt;
    auto endpoints = entry->find("endpoints");
    if (endpoints == entry->end() || !endpoints->is_array() || endpoints->empty()) return std::nullopt;
    const json* chosen = nullptr;
    for (const auto& endpoint : *endpoints) {
        if (!endpoint.is_object()) continue;
        auto interface = endpoint.find("interface");
        if (interface != endpoint.end() && interface->is_string() && interface->get_ref<const std::string&>() == "public") {
            chosen = &endpoint;
            break;
        }
    }
    // front() exists because an empty list was turned away above. With interfaces "admin" and
    // "internal" the admin endpoint is taken; with "internal" and "public" the public one. The
    // loop skipped non-objects but this fallback does not, hence the check that follows.
    if (!chosen) chosen = &endpoints->front();
    if (!chosen->is_object()) return std::nullopt;
    auto url = chosen->find("url");
    if (url == chosen->end() || !url->is_string()) return std::nullopt;
    return without_trailing_slashes(url->get_ref<const std::string&>());
}

std::vector<IdName> collect_id_name_pairs(const json& value) {
    std::vector<IdName> out;
    if (!value.is_array()) return out;
    for (const auto& item : value) {
        if (!item.is_object()) continue;
        auto id = item.find("id");
        auto name = item.find("name");
        // An item with, say, a numeric id is left out and the rest of the list is kept.
        if (id == item.end() || name == item.end() || !id->is_string() || !name->is_string()) continue;
        out.push_back(IdName{id->get<std::string>(), name->get<std::string>()});
    }
    return out;
}

util::Result<OpenStackMetadata> keystone_fetch_metadata(const OpenStackCredentials& credentials,
                                                        const KeystoneOptions& options) {
    const std::string base = without_trailing_slashes(credentials.auth_url);

    http::Request auth = base_request(options);
    auth.method = "POST";
    auth.url = base + "/auth/tokens";
    auth.headers.emplace_back("content-type", "application/json");
    auth.body = token_request_body(credentials);
    auto response = http::perform(auth);
    // Must stay ahead of the returns below, so that the password text is wiped on failure too.
    util::wipe(auth.body);
    if (!response) return util::fail("Keystone auth request failed: " + response.error().chain());
    if (response->status < 200 || response->status > 299)
        return util::fail("Keystone auth failed (" + http::status_text(response->status) + "): " + body_text(*response));

    // Keystone delivers the token in this header, not in the JSON body.
    const auto subject = http::header_map_get(response->headers, "x-subject-token");
    if (!subject || !is_visible_ascii(*subject)) return util::fail("Missing X-Subject-Token in Keystone response");
    const util::SecretString token(*subject);

    json document;
    try {
        document = json::parse(body_text(*response));
    } catch (const json::exception& e) {
        return util::fail(std::string("Failed to parse Keystone response: ") + e.what());
    }
    // Stays an empty array when the body has no token.catalog array, so such an answer ends in
    // "Network service not found in catalog".
    json catalog = json::array();
    if (document.is_object()) {
        auto t = document.find("token");
        if (t != document.end() && t->is_object()) {
            auto c = t->find("catalog");
            if (c != t->end() && c->is_array()) catalog = *c;
        }
    }

    // Identity is the one service with a fallback, since the login has just shown that the base
    // URL answers. Network and compute have no substitute and end the call when absent.
    const std::string identity_url = find_public_endpoint(catalog, "identity").value_or(base);
    const auto network_url = find_public_endpoint(catalog, "network");
    if (!network_url) return util::fail("Network service not found in catalog");
    const auto compute_url = find_public_endpoint(catalog, "compute");
    if (!compute_url) return util::fail("Compute service not found in catalog");

    // A catalogue that sends the token from an HTTPS identity service to a plain-HTTP
    // endpoint would expose it on the network.
    if (is_https(base)) {
        // All three URLs are checked before the first listing. A check made just before each
        // request would already have sent the token to the network service when the compute
        // endpoint is refused. With a plain-HTTP base the check does not apply.
        const std::pair<const char*, const std::string*> services[] = {
            {"network", &*network_url}, {"identity", &identity_url}, {"compute", &*compute_url}};
        for (const auto& [type, url] : services) {
            if (!is_https(*url))
                return util::fail("Refusing to send the Keystone token to the " + std::string(type) + " endpoint " +
                                  *url + ": the identity service was reached over HTTPS but this endpoint is not HTTPS");
        }
    }

    // Each QV_TRY returns on failure, so one failed listing fails the whole call and the later
    // ones are not requested. The network path adds its own version segment; the identity and
    // compute URLs are extended as they stand.
    const json networks = QV_TRY(fetch_listing(*network_url + "/v2.0/networks", token, options, "Networks"));
    const json projects = QV_TRY(fetch_listing(identity_url + "/projects", token, options, "Projects"));
    const json flavors = QV_TRY(fetch_listing(*compute_url + "/flavors", token, options, "Flavors"));

    // A listing that is no object, or lacks the key, counts as an empty list.
    const auto member = [](const json& doc, const char* key) {
        if (!doc.is_object()) return std::vector<IdName>{};
        auto it = doc.find(key);
        return it == doc.end() ? std::vector<IdName>{} : collect_id_name_pairs(*it);
    };
    OpenStackMetadata out{member(networks, "networks"), member(projects, "projects"), member(flavors, "flavors")};
    QV_DEBUG("OpenStack metadata: {} network(s), {} project(s), {} flavor(s)", out.networks.size(), out.projects.size(),
             out.flavors.size());
    return out;
}

std::expected<nlohmann::ordered_json, std::string> run_fetch_openstack_metadata(const json& arguments,
                                                                                const KeystoneOptions& options) {
    const std::string key = "credentials";
    auto it = arguments.is_object() ? arguments.find(key) : arguments.end();
    // For arguments that are no object `it` is a mere placeholder, so the type is tested again
    // before `it` is used.
    if (!arguments.is_object() || it == arguments.end())
        return std::unexpected(
            invalid_args(fetch_openstack_metadata_name, key, missing_key_message(fetch_openstack_metadata_name, key)));
    auto credentials = read_openstack_credentials(*it);
    // Faults in the credentials are reported as invalid arguments of the command; failures of the
    // cloud calls below are returned as their bare error chain.
    if (!credentials) return std::unexpected(invalid_args(fetch_openstack_metadata_name, key, credentials.error().message()));
    auto metadata = keystone_fetch_metadata(*credentials, options);
    if (!metadata) return std::unexpected(metadata.error().chain());
    const auto list = [](const std::vector<IdName>& items) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        // The nested braces form an object with "id" before "name", since ordered_json keeps
        // insertion order.
        for (const auto& item : items) out.push_back({{"id", item.id}, {"name", item.name}});
        return out;
    };
    nlohmann::ordered_json answer;
    answer["networks"] = list(metadata->networks);
    // The page's key for the projects is "tenants".
    answer["tenants"] = list(metadata->projects);
    answer["flavors"] = list(metadata->flavors);
    return answer;
}

}  // namespace installer_ui::commands
