/*
 * Turns the lexer's flat list of pieces into a nested tree by recursive descent. One cursor runs
 * through the pieces: a body collects sibling nodes until it meets a tag its caller asked to stop
 * at, and steps back onto that tag. The branch and loop parsers call it for their contents and
 * then consume the stopping tag themselves. The first error ends the whole build, so a depth count
 * left raised on a failing path has no effect.
 */
#include "template/tree.h"

#include "template/parser.h"

namespace installer_commons::template_engine {

namespace {

class TreeBuilder {
public:
    TreeBuilder(std::vector<Piece>& pieces, const std::string& name) : pieces_(pieces), name_(name) {}

    util::Result<std::unique_ptr<Node>> build() {
        std::string stop;
        auto root = QV_TRY(body({}, stop));
        return root;
    }

private:
    std::vector<Piece>& pieces_;
    const std::string& name_;
    std::size_t i_ = 0;
    int depth_ = 0;

    std::unexpected<util::Error> fail_at(int line, const std::string& msg) const {
        return syntax_error(name_, line, msg);
    }

    // `start` is the index of the expression's first token: 0 in an output tag, 1 after "if" or
    // "elif", 3 after "for x in".
    util::Result<std::unique_ptr<Expr>> whole_expr(const Piece& p, std::size_t start) {
        return parse_expression(p.toks, start, name_);
    }

    // Reads nodes until a block tag whose keyword is in `stops` (returned in `stop`), or the
    // end of the template when `stops` is empty.
    util::Result<std::unique_ptr<Node>> body(const std::vector<std::string>& stops, std::string& stop) {
        // Bounds the recursion, and so the stack use. The root body counts as one level and each
        // enclosing block adds one; siblings add nothing, because the count drops again when a
        // body returns.
        if (++depth_ > kMaxDepth) return fail_at(i_ < pieces_.size() ? pieces_[i_].line : 1, "blocks nested too deeply");
        auto seq = std::make_unique<Node>();
        // The piece before the cursor is the tag that opened this body, so a missing end tag is
        // reported where the block began and not at the end of the template.
        int open_line = i_ > 0 ? pieces_[i_ - 1].line : 1;
        while (i_ < pieces_.size()) {
            Piece& p = pieces_[i_++];
            if (p.kind == Piece::literal_text) {
                auto n = std::make_unique<Node>();
                n->kind = NodeKind::text;
                n->text = std::move(p.text);
                seq->kids.push_back(std::move(n));
                continue;
            }
            if (p.kind == Piece::variable) {
                auto n = std::make_unique<Node>();
                n->kind = NodeKind::output;
                n->line = p.line;
                n->expr = QV_TRY(whole_expr(p, 0));
                seq->kids.push_back(std::move(n));
                continue;
            }
            if (p.toks[0].kind != TokKind::name) return fail_at(p.line, "expected a statement name in the block tag");
            const std::string& kw = p.toks[0].text;
            // Stops come before the general keywords: "else" closes a body that asked for it and
            // is an error in one that did not.
            for (const auto& s : stops) {
                if (kw == s) {
                    stop = kw;
                    --i_;  // the caller reads the stopping tag
                    --depth_;
                    return seq;
                }
            }
            if (kw == "if") {
                seq->kids.push_back(QV_TRY(parse_if(p)));
            } else if (kw == "for") {
                seq->kids.push_back(QV_TRY(parse_for(p)));
            } else if (kw == "elif" || kw == "else" || kw == "endif" || kw == "endfor" || kw == "endraw") {
                return fail_at(p.line, "unexpected '" + kw + "' without a matching opening block");
            } else {
                return fail_at(p.line, "unknown statement '" + kw + "'");
            }
        }
        if (!stops.empty()) {
            std::string expected;
            // For the stops of an "if" this gives: 'elif' or 'else' or 'endif', each in its
            // quotes.
            for (const auto& s : stops) expected += (expected.empty() ? "'" : " or '") + s + "'";
            return fail_at(open_line, "unexpected end of template, expected " + expected);
        }
        --depth_;
        return seq;
    }

    util::Result<std::unique_ptr<Node>> parse_if(const Piece& opening) {
        auto n = std::make_unique<Node>();
        // kids[k] is the body for conds[k]; one kid more than there are conditions means an "else"
        // body, which comes last. An if/elif/else chain has 2 conditions and 3 kids.
        n->kind = NodeKind::branch;
        n->line = opening.line;
        n->conds.push_back(QV_TRY(whole_expr(opening, 1)));
        for (;;) {
            std::string stop;
            n->kids.push_back(QV_TRY(body({"elif", "else", "endif"}, stop)));
            // No bounds check is needed: a body with stops succeeds only after stepping back onto
            // a stopping tag.
            const Piece& tag = pieces_[i_++];
            if (stop == "endif") {
                if (tag.toks.size() != 2) return fail_at(tag.line, "unexpected text after 'endif'");
                return n;
            }
            if (stop == "elif") {
                n->conds.push_back(QV_TRY(whole_expr(tag, 1)));
                continue;
            }
            if (tag.toks.size() != 2) return fail_at(tag.line, "unexpected text after 'else'");
            // Only "endif" stops this body, so a second "else" or a late "elif" fails there as
            // unexpected.
            n->kids.push_back(QV_TRY(body({"endif"}, stop)));
            const Piece& end = pieces_[i_++];
            if (end.toks.size() != 2) return fail_at(end.line, "unexpected text after 'endif'");
            return n;
        }
    }

    util::Result<std::unique_ptr<Node>> parse_for(const Piece& opening) {
        auto n = std::make_unique<Node>();
        n->kind = NodeKind::loop;
        n->line = opening.line;
        // The size test comes first, as it makes the token indexes that follow valid.
        if (opening.toks.size() < 4 || opening.toks[1].kind != TokKind::name || opening.toks[2].kind != TokKind::name ||
            opening.toks[2].text != "in")
            return fail_at(opening.line, "expected 'for <name> in <expression>'");
        n->var = opening.toks[1].text;
        n->expr = QV_TRY(whole_expr(opening, 3));
        std::string stop;
        n->kids.push_back(QV_TRY(body({"endfor"}, stop)));
        const Piece& end = pieces_[i_++];
        if (end.toks.size() != 2) return fail_at(end.line, "unexpected text after 'endfor'");
        return n;
    }
};

}  // namespace

util::Result<std::unique_ptr<Node>> build_tree(std::vector<Piece>& pieces, const std::string& name) {
    return TreeBuilder(pieces, name).build();
}

}  // namespace installer_commons::template_engine
