/*
 * Turns the argument list into a map of the given options by driving CLI11 from the option table.
 * Each definition owns one index across the value, flag and option lists; the parser writes into
 * those slots and the last loop copies out the options that were given. A parse error yields
 * nothing rather than a partial map.
 */
#include "app/cli.h"

#include <memory>

#include <CLI/CLI.hpp>

#include "app/context.h"

namespace installer_ui::app {

std::optional<CliMatches> parse_command_line(const std::vector<std::string>& args) {
    CLI::App parser{"Quorvane Installer", "quorvane-installer"};
    // CLI11's own help flag ends parsing by throwing a ParseError, which would count as a rejected
    // command line, so help is registered below as an ordinary flag.
    parser.set_help_flag();
    parser.set_help_all_flag();
    bool help = false, version = false;
    parser.add_flag("-h,--help", help);
    parser.add_flag("-V,--version", version);

    const auto& defs = option_definitions();
    // The parser keeps references to these slots, so both lists get their full size before the
    // loop; growing them later would leave the references dangling.
    std::vector<std::string> values(defs.size());
    auto flags = std::make_unique<bool[]>(defs.size());
    std::vector<CLI::Option*> options;
    for (std::size_t i = 0; i < defs.size(); ++i) {
        std::string names = "--" + std::string(defs[i].name);
        if (defs[i].short_name != 0) names = std::string("-") + defs[i].short_name + "," + names;
        CLI::Option* opt = defs[i].takes_value
                               ? parser.add_option(names, values[i], std::string(defs[i].description))
                               : parser.add_flag(names, flags[i], std::string(defs[i].description));
        // One value per option, so a further bare word is a stray argument and fails the parse. A
        // repeated flag is accepted, while --ignore-update=false is an error.
        if (defs[i].takes_value) opt->expected(1)->allow_extra_args(false);
        else opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)->disable_flag_override();
        options.push_back(opt);
    }

    // CLI11 reads the vector from its back.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        parser.parse(reversed);
    } catch (const CLI::ParseError&) {
        return std::nullopt;
    }
    CliMatches matches;
    for (std::size_t i = 0; i < defs.size(); ++i) {
        if (options[i]->count() == 0) continue;
        if (defs[i].takes_value) matches.args[std::string(defs[i].name)] = values[i];
        else matches.args[std::string(defs[i].name)] = true;
    }
    return matches;
}

}  // namespace installer_ui::app
