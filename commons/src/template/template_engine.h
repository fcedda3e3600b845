#pragma once
// A small text-template engine of the Jinja kind over JSON contexts.
//
// Tags (delimiters configurable): variables ("{{ expr }}" by default), statements
// ("{% if %}", "{% elif %}", "{% else %}", "{% endif %}", "{% for x in seq %}", "{% endfor %}",
// "{% raw %}…{% endraw %}") and comments ("{# … #}"). A "-" just inside a delimiter
// ("{{- x -}}") removes the white space on that side of the tag.
//
// Expressions: names, member access with "." and "[…]", string, number, true/false/none
// literals, parentheses, not/and/or, ==, !=, <, <=, >, >=, in, not in, and the tests
// "is defined", "is undefined", "is none" (each with "is not").
//
// Undefined values are strict: printing, testing, iterating or comparing a name or member
// that the context does not have fails, naming it. "is defined" is the one way to ask.
// Output is never escaped. Strings print as they are, numbers in JSON form, booleans as
// true/false, null as none, lists and objects in a compact JSON-like form.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace installer_commons::template_engine {

struct Syntax {
    std::string variable_start = "{{";
    std::string variable_end = "}}";
    std::string block_start = "{%";
    std::string block_end = "%}";
    std::string comment_start = "{#";
    std::string comment_end = "#}";
};

struct Node;

class Template {
public:
    // Renders against a context object; its members are the template's top-level names.
    util::Result<std::string> render(const nlohmann::json& context) const;
    const std::string& name() const { return name_; }

private:
    friend class Environment;
    std::shared_ptr<const Node> root_;
    std::string name_;
};

class Environment {
public:
    Environment() = default;
    explicit Environment(Syntax syntax);

    // Compiles a template. `name` appears in error locations ("… (in name, line 3)").
    util::Result<Template> compile(std::string_view source, std::string name) const;

private:
    Syntax syntax_;
};

}  // namespace installer_commons::template_engine
