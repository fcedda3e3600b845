/*
 * Turns values and expression trees back into text for messages and gives compile-time failures
 * one common form, so that the lexer and the parser report errors alike.
 */
#include "template/ast.h"

namespace installer_commons::template_engine {

std::string json_text(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string describe(const Expr& e) {
    switch (e.kind) {
        case ExprKind::name: return e.text;
        case ExprKind::attr: return describe(*e.kids[0]) + "." + e.text;
        case ExprKind::item: {
            const Expr& idx = *e.kids[1];
            std::string inner = idx.kind == ExprKind::literal ? json_text(idx.literal) : describe(idx);
            return describe(*e.kids[0]) + "[" + inner + "]";
        }
        case ExprKind::literal: return json_text(e.literal);
        // Operators and tests have no short source form here, so the chain (a or b).c is shown as
        // "expression.c".
        default: return "expression";
    }
}

std::unexpected<util::Error> syntax_error(const std::string& name, int line, const std::string& msg) {
    return util::fail("syntax error: " + msg + " (in " + name + ", line " + std::to_string(line) + ")");
}

}  // namespace installer_commons::template_engine
