#pragma once
// Cuts a template's source into literal text and tags; the tags' contents into tokens.
// Comments are dropped, raw blocks become text, and "-" white-space control is applied here.
#include <string>
#include <string_view>
#include <vector>

#include "template/ast.h"
#include "template/template_engine.h"

namespace installer_commons::template_engine {

struct Piece {
    enum Kind { literal_text, variable, block } kind = literal_text;
    std::string text;
    std::vector<Tok> toks;  // ends with an end token
    int line = 1;
};

util::Result<std::vector<Piece>> lex(std::string_view source, const Syntax& syntax, const std::string& name);

}  // namespace installer_commons::template_engine
