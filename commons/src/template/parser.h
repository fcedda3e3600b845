#pragma once
// Parses the expression of a tag from its tokens: not/and/or, comparisons, "in", the "is"
// tests, member access and literals.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "template/ast.h"

namespace installer_commons::template_engine {

// The expression from token `start` to the end of the tag; anything left over is an error.
util::Result<std::unique_ptr<Expr>> parse_expression(const std::vector<Tok>& toks, std::size_t start,
                                                     const std::string& name);

}  // namespace installer_commons::template_engine
