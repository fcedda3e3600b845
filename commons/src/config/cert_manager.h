#pragma once
// The `cert_manager` section: how the platform obtains the HTTPS certificate of its domain.
// Certificate and key files of the operator (`manual`), an ACME certificate validated over
// HTTP (`http01`) or through a DNS provider (`dns01`). The method is named by the key `type`
// inside the section's own mapping; the section is read under the collected rules
// (doc/collected.h).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/env_defaults.h"
#include "doc/reader.h"
#include "doc/value.h"
#include "util/error.h"

namespace installer_commons::config {

enum class Dns01Provider { cloudflare, route53, digitalocean, hetzner, rfc2136 };

// The names in declaration order.
const std::vector<std::string_view>& dns01_provider_names();
std::string_view dns01_provider_name(Dns01Provider provider);

struct Route53Resolver {
    std::string region;
    std::string hosted_zone_id;  // key `hostedZoneID`

    bool operator==(const Route53Resolver&) const = default;
};

struct Rfc2136Resolver {
    std::string nameserver;
    std::string tsig_key_name;   // key `tsigKeyName`
    std::string tsig_algorithm;  // key `tsigAlgorithm`

    bool operator==(const Rfc2136Resolver&) const = default;
};

struct Dns01Resolver {
    std::optional<Route53Resolver> route53;
    std::optional<Rfc2136Resolver> rfc2136;

    bool operator==(const Dns01Resolver&) const = default;
};

struct CertManagerInput {
    struct Manual {
        std::string cert_path;
        std::string key_path;
        bool operator==(const Manual&) const = default;
    };
    struct Http01 {
        std::string email;
        bool operator==(const Http01&) const = default;
    };
    struct Dns01 {
        std::string secret_name = default_dns01_secret_name();
        Dns01Provider provider = Dns01Provider::cloudflare;
        std::string email;
        // Credential name to value, in ascending byte order of the names. Held and written as
        // given: the files that hold a configuration are readable by their owner only.
        std::map<std::string, std::string> credentials;
        Dns01Resolver resolver;
        bool operator==(const Dns01&) const = default;
    };

    std::variant<Manual, Http01, Dns01> method;

    bool operator==(const CertManagerInput&) const = default;
};

// The method names in declaration order ("manual", "http01", "dns01"); the position is the
// integer form of the tag.
const std::vector<std::string_view>& cert_manager_type_names();

// The section's value (not null: a null `cert_manager` is no section, which the document
// reader decides).
util::Result<CertManagerInput> read_cert_manager_input(const doc::Cursor& c);
doc::Value write_cert_manager_input(const CertManagerInput& input);

}  // namespace installer_commons::config
