#pragma once
// The syntax tree of a compiled expression (internal to the cel module).
#include <memory>
#include <string>
#include <vector>

#include "cel/value.h"

namespace installer_commons::cel {

enum class ExprKind { literal, ident, select, index, call, list, map, cond, has, comprehension, logical_and, logical_or, logical_not, negate, binary };

enum class BinOp { add, sub, mul, div, mod, eq, ne, lt, le, gt, ge, in };

enum class Func { size, string, int64, uint64, dbl, boolean, bytes, dyn, type, duration, timestamp, contains, starts_with, ends_with };

enum class Macro { all, exists, exists_one, map, map_filter, filter };

struct Expr {
    ExprKind kind = ExprKind::literal;
    Value literal;
    std::string name;  // identifier, selected field, or the comprehension's variable
    BinOp op = BinOp::add;
    Func func = Func::size;
    Macro macro = Macro::all;
    bool method = false;  // call written as receiver.f(...): the receiver is children[0]
    std::vector<std::unique_ptr<Expr>> children;
    int height = 1;  // levels of the tree below and including this node
    int line = 1;
    int column = 1;
};

const char* func_name(Func f);

}  // namespace installer_commons::cel
