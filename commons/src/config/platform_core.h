#pragma once
// The `platform_core` section: values the installer hands to the platform itself, its first
// administrator account and the outbound mail server. Read by the general reading rules.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "doc/reader.h"
#include "doc/value.h"
#include "util/error.h"

namespace installer_commons::config {

struct AdminUserValues {
    std::string username;
    std::string first_name;
    std::string last_name;
    std::string email;

    bool operator==(const AdminUserValues&) const = default;
};

// Every key defaults; the readers do not check the values (the configuration checks do).
struct SmtpClientValues {
    std::string existing_secret;  // key `existingSecret`
    std::string host;
    std::uint16_t port = 587;
    std::string from;
    std::string username;
    // Written as held (the wizard fills its form from the stored document).
    std::string password;
    bool use_ssl = false;  // key `useSsl`

    bool operator==(const SmtpClientValues&) const = default;
};

struct PlatformCoreApplicationValues {
    std::optional<SmtpClientValues> smtp_client;  // key `smtpClient`, also read as `smtp_client`
    std::optional<AdminUserValues> admin_user;

    bool operator==(const PlatformCoreApplicationValues&) const = default;
};

util::Result<PlatformCoreApplicationValues> read_platform_core(const doc::Cursor& c);
doc::Value write_platform_core(const PlatformCoreApplicationValues& values);

util::Result<SmtpClientValues> read_smtp_client_values(const doc::Cursor& c);
// The same reader on a parsed JSON value (the `smtpClient` argument of the SMTP check).
util::Result<SmtpClientValues> read_smtp_client_values_json(const nlohmann::json& value);
doc::Value write_smtp_client_values(const SmtpClientValues& values);

// A port from a YAML node: a plain scalar (or a literal block tagged !!int) holding an
// unsigned integer: optional "+", then "0x" hexadecimal, "0o" octal, "0b" binary or decimal
// digits without a leading zero. 65536 and above fail with "invalid value: integer `<n>`,
// expected u16"; anything else with "invalid type: <found>, expected u16".
util::Result<std::uint16_t> read_yaml_port(const doc::Cursor& c);

}  // namespace installer_commons::config
