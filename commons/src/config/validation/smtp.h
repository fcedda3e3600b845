#pragma once
// The SMTP settings check: three field rules, then (when no cluster secret is named) a live
// login on the mail server: connect, implicit TLS when `useSsl` (no STARTTLS ever), EHLO,
// AUTH PLAIN or LOGIN, NOOP, QUIT.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "config/platform_core.h"
#include "config/validation/field_errors.h"

namespace installer_commons::config::validation {

// The address rule: a local part of letters, digits and !#$%&'*+-/=?^_`{|}~. (at most 64),
// "@" (the last one), a domain part (at most 255) that is a host name of dot-separated labels,
// an address literal in brackets, or a name that IDNA (UTS 46) turns into such a host name.
bool is_valid_email(std::string_view text);

struct SmtpTestOptions {
    // Limit of each TCP connect attempt (per address) and of each read or write.
    std::chrono::milliseconds io_timeout{std::chrono::seconds(10)};
    // Trust anchors (PEM file) used in place of the built-in set of public roots.
    std::optional<std::string> ca_file;
};

// Empty when the values pass; otherwise errors under `host`, `port`, `from` or `__all__`.
FieldErrorMap check_smtp_client_values(const SmtpClientValues& values, const SmtpTestOptions& options = {});

// The live test alone (the caller has checked the fields): empty, or one `__all__` error.
FieldErrorMap run_smtp_live_test(const SmtpClientValues& values, const SmtpTestOptions& options = {});

}  // namespace installer_commons::config::validation
