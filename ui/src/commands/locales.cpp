/*
 * Builds the list of locale tags from a lookup function, in order of preference. The overload
 * without arguments passes in the process environment; the other works with any source. Each
 * variable is filtered by `usable`, and each part then goes through `add`, which normalises it
 * before comparing.
 */
#include "commands/locales.h"

#include <algorithm>
#include <cstdlib>

#include "util/unicode.h"

namespace installer_ui::commands {
namespace {

// "de_DE.UTF-8" becomes "de-DE". With neither "." nor "@", cut is npos and substr keeps the whole
// part.
std::string to_tag(std::string_view part) {
    auto cut = part.find_first_of(".@");
    std::string tag(part.substr(0, cut));
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

}  // namespace

std::vector<std::string> system_locales(const EnvLookup& env) {
    std::vector<std::string> tags;
    auto add = [&](std::string_view part) {
        std::string tag = to_tag(part);
        // Compared after conversion, so "en_US" and "en_US.UTF-8" count as one tag.
        if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
    };
    auto usable = [&](std::string_view name) -> std::optional<std::string> {
        auto value = env(name);
        if (!value || value->empty() || !installer_commons::util::is_valid_utf8(*value)) return std::nullopt;
        return value;
    };
    if (auto language = usable("LANGUAGE")) {
        std::string_view rest = *language;
        while (true) {
            auto colon = rest.find(':');
            add(rest.substr(0, colon));
            // The last part has no colon after it. The loop must end before remove_prefix, since
            // npos + 1 wraps to 0 and would repeat the same part for ever.
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto value = usable(name)) add(*value);
    }
    return tags;
}

std::vector<std::string> system_locales() {
    return system_locales([](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise, hence the copy.
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    });
}

}  // namespace installer_ui::commands
