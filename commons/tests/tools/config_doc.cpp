// config-doc: reads a configuration document and prints it written back, through the same
// readers and writers as the installer.
//   config-doc yaml FILE   read FILE with read_config_yaml, print write_config_yaml
//   config-doc json FILE   read FILE as JSON with read_config_json, print write_config_json
// A reading error goes to standard error; the exit status is then 1 (2 for a usage error).
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "config/config.h"
#include "doc/json.h"

using namespace installer_commons;

int main(int argc, char** argv) {
    if (argc != 3 || (std::string(argv[1]) != "yaml" && std::string(argv[1]) != "json")) {
        std::cerr << "usage: config-doc yaml|json FILE\n";
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << argv[2] << "\n";
        return 1;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    util::Result<std::string> out;
    if (std::string(argv[1]) == "yaml") {
        auto config = config::read_config_yaml(text);
        if (!config) {
            std::cerr << config.error().chain() << "\n";
            return 1;
        }
        out = config::write_config_yaml(*config);
    } else {
        auto json = doc::json::parse(text);
        if (!json) {
            std::cerr << json.error().chain() << "\n";
            return 1;
        }
        auto config = config::read_config_json(*json);
        if (!config) {
            std::cerr << config.error().chain() << "\n";
            return 1;
        }
        out = config::write_config_json(*config);
    }
    if (!out) {
        std::cerr << out.error().chain() << "\n";
        return 1;
    }
    std::cout << *out;
    if (!out->empty() && out->back() != '\n') std::cout << "\n";
    return 0;
}
