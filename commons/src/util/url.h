#pragma once
// Absolute URLs, parsed and serialised the way browsers do (the WHATWG URL rules) for the
// forms an installer meets: special schemes (http, https, ws, wss, ftp, file) with their
// host, port and path normalisation, and other schemes (oci, git+ssh, urn ...) with an
// opaque host or an opaque path. Hosts outside ASCII are refused rather than converted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace installer_commons::util {

// Every "%" followed by two hexadecimal digits replaced by that byte; anything else, a lone
// "%" included, kept as it is.
std::string percent_decode(std::string_view text);

class Url {
public:
    // Parses an absolute URL; fails with a short reason ("relative URL without a base",
    // "empty host", "invalid port number" ...).
    static Result<Url> parse(std::string_view text);

    // The serialisation: what the URL reads as when written out.
    const std::string& href() const { return href_; }
    const std::string& scheme() const { return scheme_; }
    const std::optional<std::string>& host() const { return host_; }
    const std::optional<std::uint16_t>& port() const { return port_; }
    const std::string& path() const { return path_; }

    bool operator==(const Url& other) const { return href_ == other.href_; }

private:
    std::string href_;
    std::string scheme_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    std::string path_;
};

}  // namespace installer_commons::util
