/*
 * Compiles template source in two passes, lexing it into pieces and then building a node tree, and
 * renders that tree against a JSON context. The delimiters are checked at each compile, so a bad
 * syntax is reported there and not by the constructor.
 */
#include "template/template_engine.h"

#include "template/lexer.h"
#include "template/renderer.h"
#include "template/tree.h"

namespace installer_commons::template_engine {

Environment::Environment(Syntax syntax) : syntax_(std::move(syntax)) {}

util::Result<Template> Environment::compile(std::string_view source, std::string name) const {
    const std::string* delims[] = {&syntax_.variable_start, &syntax_.variable_end, &syntax_.block_start,
                                   &syntax_.block_end,      &syntax_.comment_start, &syntax_.comment_end};
    for (const auto* d : delims)
        if (d->empty()) return util::fail("invalid template syntax: a delimiter is empty");
    if (syntax_.variable_start == syntax_.block_start || syntax_.variable_start == syntax_.comment_start ||
        syntax_.block_start == syntax_.comment_start)
        return util::fail("invalid template syntax: two tags open with the same delimiter");
    // Both passes still need the name for error locations, so it is moved into the template only
    // after them.
    auto pieces = QV_TRY(lex(source, syntax_, name));
    Template t;
    t.root_ = std::shared_ptr<const Node>(QV_TRY(build_tree(pieces, name)));
    t.name_ = std::move(name);
    return t;
}

util::Result<std::string> Template::render(const nlohmann::json& context) const {
    std::string out;
    QV_TRY_VOID(render_tree(*root_, context, name_, out));
    return out;
}

}  // namespace installer_commons::template_engine
