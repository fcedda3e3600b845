/*
 * Checks a deployment domain by running rules from the most specific mistake to the general
 * host-name syntax, and returns at the first that fails. The order decides which message the
 * operator sees, since one text can break several rules. The address and host-name predicates are
 * plain yes-or-no scans without messages, usable on their own. Failures leave through one helper,
 * which files them under the hostname field together with the text as received.
 */
#include "config/validation/domain.h"

#include <arpa/inet.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "util/unicode.h"

namespace installer_commons::config::validation {
namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

FieldErrorMap failure(std::string_view domain, const char* code, const char* message) {
    FieldErrorMap map;
    map.add("hostname", FieldError{code, message, {{"value", std::string(domain)}}});
    return map;
}

}  // namespace

bool is_ipv4_address(std::string_view text) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        std::size_t len = i - start;
        // An empty part catches leading, doubled and trailing dots, and the limit of three digits
        // keeps the value computed below at 999 or less, so it cannot overflow.
        if (len == 0 || len > 3) return false;
        if (len > 1 && text[start] == '0') return false;
        int value = 0;
        for (std::size_t k = start; k < i; ++k) value = value * 10 + (text[k] - '0');
        if (value > 255) return false;
        ++parts;
        if (i == text.size()) break;
        // A fourth part must end the text: in "1.2.3.4.5" the dot after the 4 is met with parts at
        // 4 and fails.
        if (text[i] != '.' || parts == 4) return false;
        ++i;
    }
    return parts == 4;
}

bool is_ipv6_address(std::string_view text) {
    // inet_pton accepts exactly the usual colon notation with "::" and an IPv4 tail.
    if (text.empty() || text.size() > 45) return false;
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string copy(text);
    unsigned char buf[16];
    if (::inet_pton(AF_INET6, copy.c_str(), buf) != 1) return false;
    // inet_pton takes IPv4 tails with leading zeros on some systems; refuse them like the
    // IPv4 rule does.
    auto last_colon = copy.rfind(':');
    std::string tail = copy.substr(last_colon + 1);
    if (tail.find('.') != std::string::npos && !is_ipv4_address(tail)) return false;
    return true;
}

bool is_valid_host_name(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    for (char c : text)
        if (!is_letter(c) && !is_digit(c) && c != '-' && c != '.') return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // A dot at the very end leaves an empty last label, so "example.com." is refused, as is
        // "a..b".
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}

FieldErrorMap validate_domain(std::string_view domain) {
    if (domain.empty()) return failure(domain, "domain_required", "Required");
    if (domain.find("://") != std::string_view::npos)
        return failure(domain, "domain_scheme", "Remove the protocol prefix (e.g. https://)");
    if (domain.find('/') != std::string_view::npos) return failure(domain, "domain_path", "Enter the domain only, without a path");
    if (domain.find('*') != std::string_view::npos) return failure(domain, "domain_wildcard", "Wildcard domains are not supported");
    if (domain.find(':') != std::string_view::npos) return failure(domain, "domain_port", "Remove the port number");
    // Runs before the non-ASCII rule so that a pasted no-break space is reported as a space, not
    // as an international name. Bytes that do not decode are stepped over here and refused by the
    // next loop, as they are 0x80 or above.
    for (std::string_view rest = domain; !rest.empty();) {
        const auto c = util::decode_utf8(rest);
        if (c.valid && util::is_unicode_whitespace(c.code))
            return failure(domain, "domain_whitespace", "Domain cannot contain spaces");
        rest.remove_prefix(c.length);
    }
    for (unsigned char c : domain)
        if (c >= 0x80)
            return failure(domain, "domain_non_ascii", "Use the punycode form (xn--\u2026) for international domains");
    if (is_ipv4_address(domain) || is_ipv6_address(domain))
        return failure(domain, "domain_is_ip", "Enter a domain name, not an IP address");
    if (!is_valid_host_name(domain))
        return failure(domain, "domain_syntax",
                       "Invalid domain \u2014 check for empty parts, stray hyphens, or a part longer than 63 characters");
    auto dot = domain.rfind('.');
    if (dot == std::string_view::npos)
        return failure(domain, "domain_not_fqdn", "Enter a fully-qualified domain (e.g. example.com)");
    // The host-name rule has already refused empty labels, so there is at least one character
    // after the last dot. "example.c" then fails on length and "example.c0m" on the digit.
    std::string_view tld = domain.substr(dot + 1);
    bool letters = tld.size() >= 2 && tld.size() <= 63;
    for (char c : tld)
        if (!is_letter(c)) letters = false;
    if (!letters) return failure(domain, "domain_tld", "The top-level domain must be letters only (e.g. .com)");
    return {};
}

}  // namespace installer_commons::config::validation
