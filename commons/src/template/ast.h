#pragma once
// The pieces a compiled template is made of (internal to the template module): the tokens of
// a tag, the expression tree, and the template tree of text, output, branches and loops.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace installer_commons::template_engine {

inline constexpr int kMaxDepth = 100;   // recursion of the parser, nesting of blocks
inline constexpr int kMaxHeight = 300;  // levels of an expression tree (chains like a.b.c too)

enum class TokKind { name, string, number, punct, end };

struct Tok {
    TokKind kind = TokKind::end;
    std::string text;  // name, punctuation, or decoded string
    nlohmann::json number;
    int line = 1;
};

enum class ExprKind { literal, name, attr, item, logical_not, logical_and, logical_or, compare, test };

struct Expr {
    ExprKind kind = ExprKind::literal;
    nlohmann::json literal;
    std::string text;  // name, attribute, comparison operator or test name
    bool negated = false;
    std::vector<std::unique_ptr<Expr>> kids;
    int height = 1;  // levels of the tree below and including this node
    int line = 1;
};

enum class NodeKind { sequence, text, output, branch, loop };

struct Node {
    NodeKind kind = NodeKind::sequence;
    std::string text;
    std::unique_ptr<Expr> expr;                // output value, loop sequence
    std::string var;                           // loop variable
    std::vector<std::unique_ptr<Node>> kids;   // sequence items; branch bodies; loop body
    std::vector<std::unique_ptr<Expr>> conds;  // branch conditions, one per body (else has none)
    int line = 1;
};

// The compact JSON form of a value; a text that is not valid UTF-8 (a context's, whose texts
// nobody checked) has U+FFFD in place of each invalid sequence instead of failing.
std::string json_text(const nlohmann::json& j);

// Source form of a lookup chain, for messages: values.global.hostname, items[0].
std::string describe(const Expr& e);

// "syntax error: <msg> (in <name>, line <line>)", the form of every compile-time failure.
std::unexpected<util::Error> syntax_error(const std::string& name, int line, const std::string& msg);

}  // namespace installer_commons::template_engine
