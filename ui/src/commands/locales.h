#pragma once
// The operator's preferred locale tags, from LANGUAGE (each ":"-separated part), then LC_ALL,
// LC_MESSAGES and LANG: each cut at its first "." or "@", "_" turned into "-", duplicates
// dropped (the first stays). Unset, empty or non-UTF-8 variables give nothing. Never fails.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer_ui::commands {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

std::vector<std::string> system_locales(const EnvLookup& env);
std::vector<std::string> system_locales();

}  // namespace installer_ui::commands
