#pragma once
// Builds the template tree from the lexer's pieces: text, output tags, if/elif/else/endif
// branches and for/endfor loops, with their nesting checked.
#include <memory>
#include <string>
#include <vector>

#include "template/ast.h"
#include "template/lexer.h"

namespace installer_commons::template_engine {

// Consumes the pieces' texts.
util::Result<std::unique_ptr<Node>> build_tree(std::vector<Piece>& pieces, const std::string& name);

}  // namespace installer_commons::template_engine
