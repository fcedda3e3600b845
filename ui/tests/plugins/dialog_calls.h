#pragma once
// Dialog calls of every wrong shape the page could send, with the answer each gets; the plugin
// host is asked them in process and through installer-invoke. A call of the right shape reaches
// a dialog that is cancelled, and answers null.
#include <string>
#include <vector>

namespace qv_ui_test {

struct PluginCallCase {
    std::string command;
    std::string args;   // the JSON argument object
    std::string error;  // the error text, or "" when the call reaches the dialog
};

inline std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

inline std::vector<PluginCallCase> dialog_calls() {
    const std::string open = "invalid args `options.";
    const std::string deep = nested_arrays(10000);
    return {
        // Of the right shape, or with members not given (absent or null).
        {"plugin:dialog|open", R"({"options":{"multiple":false,"directory":false,"defaultPath":"/tmp"}})", ""},
        {"plugin:dialog|open", R"({"options":{"multiple":null,"title":null,"filters":null}})", ""},
        {"plugin:dialog|open", R"({"options":{"filters":[{"name":"Keys","extensions":["pem","key"]},{}]}})", ""},
        {"plugin:dialog|open", "{}", ""},
        {"plugin:dialog|save", R"({"options":{"title":"Save","defaultPath":"config.yaml","filters":[]}})", ""},
        {"plugin:dialog|save", R"({"options":null})", ""},
        // Each member of the wrong JSON type is named by its path.
        {"plugin:dialog|open", R"({"options":{"multiple":"yes"}})",
         open + "multiple` for command `open`: invalid type: string \"yes\", expected a boolean"},
        {"plugin:dialog|open", R"({"options":{"directory":1}})",
         open + "directory` for command `open`: invalid type: integer `1`, expected a boolean"},
        {"plugin:dialog|open", R"({"options":{"title":false}})",
         open + "title` for command `open`: invalid type: boolean `false`, expected a string"},
        {"plugin:dialog|open", R"({"options":{"defaultPath":[]}})",
         open + "defaultPath` for command `open`: invalid type: sequence, expected a string"},
        {"plugin:dialog|open", R"({"options":{"filters":{}}})",
         open + "filters` for command `open`: invalid type: map, expected a sequence"},
        {"plugin:dialog|open", R"({"options":{"filters":["Keys"]}})",
         open + "filters[0]` for command `open`: invalid type: string \"Keys\", expected a map"},
        {"plugin:dialog|open", R"({"options":{"filters":[{"name":"Keys"},{"name":7}]}})",
         open + "filters[1].name` for command `open`: invalid type: integer `7`, expected a string"},
        {"plugin:dialog|open", R"({"options":{"filters":[{"name":"Keys","extensions":"pem"}]}})",
         open + "filters[0].extensions` for command `open`: invalid type: string \"pem\", expected a sequence"},
        {"plugin:dialog|open", R"({"options":{"filters":[{"extensions":["pem",1.5]}]}})",
         open + "filters[0].extensions[1]` for command `open`: invalid type: floating point `1.5`, expected a string"},
        {"plugin:dialog|open", R"({"options":"all"})",
         "invalid args `options` for command `open`: invalid type: string \"all\", expected a map"},
        {"plugin:dialog|save", R"({"options":{"filters":[null]}})",
         open + "filters[0]` for command `save`: invalid type: null, expected a map"},
        {"plugin:dialog|save", R"({"options":{"defaultPath":{}}})",
         open + "defaultPath` for command `save`: invalid type: map, expected a string"},
        {"plugin:dialog|save", R"({"options":[]})",
         "invalid args `options` for command `save`: invalid type: sequence, expected a map"},
        {"plugin:dialog|message", R"({"message":{"text":"hi"}})",
         "invalid args `message` for command `message`: invalid type: map, expected a string"},
        {"plugin:dialog|message", R"({"message":"hi","kind":3})",
         "invalid args `kind` for command `message`: invalid type: integer `3`, expected a string"},
        // Nested deeper than any argument may be: refused before anything recurses through it.
        {"plugin:dialog|open", R"({"options":{"filters":)" + deep + "}}",
         "invalid args `options` for command `plugin:dialog|open`: recursion limit exceeded"},
        {"plugin:event|emit", R"({"event":"x","payload":)" + deep + "}",
         "invalid args `payload` for command `plugin:event|emit`: recursion limit exceeded"},
    };
}

}  // namespace qv_ui_test
