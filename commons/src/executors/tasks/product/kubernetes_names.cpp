/*
 * Decides whether a text may serve as a Kubernetes namespace or secret name, and words the refusal
 * when it may not. Both forms rest on one label test; the length limits are applied by the callers
 * of that test.
 */
#include "executors/tasks/product/kubernetes_names.h"

#include <string>

#include "util/unicode.h"

namespace installer_commons::executors::tasks::product {
namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Letters, digits and "-", starting and ending with a letter or digit, of any length.
bool is_label_text(std::string_view name) {
    // The empty check comes first because front and back need at least one character.
    if (name.empty() || !is_alnum(name.front()) || !is_alnum(name.back())) return false;
    for (char c : name)
        if (!is_alnum(c) && c != '-') return false;
    return true;
}

}  // namespace

bool is_rfc1123_label(std::string_view name) { return name.size() <= 63 && is_label_text(name); }

bool is_rfc1123_subdomain(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    for (;;) {
        const auto dot = name.find('.');
        // Without a full stop, substr takes the whole rest, so the last part is tested before the
        // loop ends. For "a." the second round sees an empty part and fails.
        if (!is_label_text(name.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        name.remove_prefix(dot + 1);
    }
}

util::Status check_namespace_name(std::string_view name) {
    if (is_rfc1123_label(name)) return {};
    return util::fail("invalid namespace name " + util::debug_quoted(name) +
                      ": a namespace name must be at most 63 lower-case letters, digits or '-', starting and "
                      "ending with a letter or digit");
}

util::Status check_secret_name(std::string_view name) {
    if (is_rfc1123_subdomain(name)) return {};
    return util::fail("invalid secret name " + util::debug_quoted(name) +
                      ": a secret name must be at most 253 lower-case letters, digits, '-' or '.', each part between "
                      "full stops starting and ending with a letter or digit");
}

}  // namespace installer_commons::executors::tasks::product
