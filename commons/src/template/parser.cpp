/*
 * Turns a tag's tokens into an expression tree by recursive descent. Each level of binding has its
 * own method, which calls the next tighter one: or, and, not, comparisons, "is" tests, member
 * access, atoms. Parentheses and index brackets start again at parse_or(). The methods share the
 * cursor i_, which moves only past recognised tokens and never past the end token. depth_ limits
 * the recursion, while sealed() limits the chains that are built in loops without recursing.
 */
#include "template/parser.h"

#include <algorithm>

namespace installer_commons::template_engine {

namespace {

// Reads tokens without bounds checks, so the list must end with an end token and the start index
// must lie inside it. The list and the name are held by reference.
class ExprParser {
public:
    ExprParser(const std::vector<Tok>& toks, std::size_t start, const std::string& name)
        : toks_(toks), i_(start), name_(name) {}

    util::Result<std::unique_ptr<Expr>> parse() { return parse_or(); }
    const Tok& peek() const { return toks_[i_]; }
    bool at_end() const { return toks_[i_].kind == TokKind::end; }
    std::size_t index() const { return i_; }

    std::unexpected<util::Error> fail_here(const std::string& msg) const {
        return syntax_error(name_, peek().line, msg);
    }
    // The lexer leaves the text of a number empty, so a number is named by its kind.
    static std::string show(const Tok& t) {
        switch (t.kind) {
            case TokKind::end: return "end of tag";
            case TokKind::string: return "string";
            case TokKind::number: return "number";
            default: return "'" + t.text + "'";
        }
    }

    // The kind is compared as well, so the quoted string 'or' is not taken for the operator.
    bool is_name(std::string_view n) const { return peek().kind == TokKind::name && peek().text == n; }
    bool is_punct(std::string_view p) const { return peek().kind == TokKind::punct && peek().text == p; }

private:
    const std::vector<Tok>& toks_;
    std::size_t i_;
    const std::string& name_;
    // Counts the open parse_or() calls and "not" operators. The outermost expression takes one, so
    // 99 nested parentheses pass and the 100th fails. It is not lowered on an error, because an
    // error ends the whole parse.
    int depth_ = 0;

    std::unique_ptr<Expr> make(ExprKind k, int line) {
        auto e = std::make_unique<Expr>();
        e->kind = k;
        e->line = line;
        return e;
    }

    // Sets the height of a node whose children are in place; refuses trees too tall to
    // evaluate (or release) without deep recursion.
    util::Result<std::unique_ptr<Expr>> sealed(std::unique_ptr<Expr> e) {
        // Names and literals keep the height 1 they are created with, so a.b.c gets height 3.
        int h = 0;
        for (const auto& k : e->kids) h = std::max(h, k->height);
        e->height = h + 1;
        // A name followed by 299 attributes has height 300 and passes; one more attribute is
        // refused.
        if (e->height > kMaxHeight) return fail_here("expression nested too deeply");
        return e;
    }

    util::Result<std::unique_ptr<Expr>> binary(ExprKind k, std::unique_ptr<Expr> l, std::unique_ptr<Expr> r, int line) {
        auto e = make(k, line);
        e->kids.push_back(std::move(l));
        e->kids.push_back(std::move(r));
        return sealed(std::move(e));
    }

    util::Result<std::unique_ptr<Expr>> parse_or() {
        if (++depth_ > kMaxDepth) return fail_here("expression nested too deeply");
        auto l = QV_TRY(parse_and());
        while (is_name("or")) {
            int line = peek().line;
            ++i_;
            // The result becomes the next left operand, so "a or b or c" is grouped as "(a or b)
            // or c".
            l = QV_TRY(binary(ExprKind::logical_or, std::move(l), QV_TRY(parse_and()), line));
        }
        --depth_;
        return l;
    }

    util::Result<std::unique_ptr<Expr>> parse_and() {
        auto l = QV_TRY(parse_not());
        while (is_name("and")) {
            int line = peek().line;
            ++i_;
            l = QV_TRY(binary(ExprKind::logical_and, std::move(l), QV_TRY(parse_not()), line));
        }
        return l;
    }

    util::Result<std::unique_ptr<Expr>> parse_not() {
        if (is_name("not")) {
            // Counted here as well, because a row of "not not not" calls this method again without
            // going through parse_or().
            if (++depth_ > kMaxDepth) return fail_here("expression nested too deeply");
            auto e = make(ExprKind::logical_not, peek().line);
            ++i_;
            // The operand is another "not" or a whole comparison, so "not a == b" means "not (a ==
            // b)". The reverse, "a == not b", is refused in parse_atom().
            e->kids.push_back(QV_TRY(parse_not()));
            --depth_;
            return sealed(std::move(e));
        }
        return parse_compare();
    }

    util::Result<std::unique_ptr<Expr>> parse_compare() {
        // Comparisons group from the left: "a < b < c" compares the boolean result of "a < b" with
        // c.
        auto l = QV_TRY(parse_test());
        for (;;) {
            std::string op;
            if (peek().kind == TokKind::punct &&
                (peek().text == "==" || peek().text == "!=" || peek().text == "<" || peek().text == "<=" ||
                 peek().text == ">" || peek().text == ">=")) {
                op = peek().text;
                ++i_;
            } else if (is_name("in")) {
                op = "in";
                ++i_;
            } else if (is_name("not") && toks_[i_ + 1].kind == TokKind::name && toks_[i_ + 1].text == "in") {
                // Looking one token ahead stays inside the list, since the current token is a name
                // and at least the end token follows. A "not" without "in" is left unread and is
                // then refused as an unexpected token.
                op = "not in";
                i_ += 2;
            } else {
                return l;
            }
            int line = peek().line;
            auto e = QV_TRY(binary(ExprKind::compare, std::move(l), QV_TRY(parse_test()), line));
            e->text = op;
            l = std::move(e);
        }
    }

    util::Result<std::unique_ptr<Expr>> parse_test() {
        auto subject = QV_TRY(parse_postfix());
        // A test belongs to one operand and binds tighter than a comparison: "a == b is none"
        // means "a == (b is none)".
        if (!is_name("is")) return subject;
        auto e = make(ExprKind::test, peek().line);
        ++i_;
        if (is_name("not")) {
            // "is not" is kept as a flag on the test, with no separate logical_not node.
            e->negated = true;
            ++i_;
        }
        if (!(is_name("defined") || is_name("undefined") || is_name("none")))
            return fail_here("unknown test " + show(peek()) + " (known: defined, undefined, none)");
        e->text = peek().text;
        ++i_;
        e->kids.push_back(std::move(subject));
        return sealed(std::move(e));
    }

    util::Result<std::unique_ptr<Expr>> parse_postfix() {
        auto e = QV_TRY(parse_atom());
        for (;;) {
            if (is_punct(".")) {
                ++i_;
                // Any name will do here, including the reserved words, so "a.in" reads the member
                // "in".
                if (peek().kind != TokKind::name && peek().kind != TokKind::number)
                    return fail_here("expected a name after '.' but found " + show(peek()));
                auto a = make(ExprKind::attr, peek().line);
                // A number is kept as its digits: "items.0" gets the text "0", which the renderer
                // uses as an index on a list and as a key on an object.
                a->text = peek().kind == TokKind::name ? peek().text : peek().number.dump();
                ++i_;
                a->kids.push_back(std::move(e));
                e = QV_TRY(sealed(std::move(a)));
            } else if (is_punct("[")) {
                auto a = make(ExprKind::item, peek().line);
                ++i_;
                a->kids.push_back(std::move(e));
                // The brackets hold a full expression, and going through parse_or() makes nested
                // brackets count towards depth_.
                a->kids.push_back(QV_TRY(parse_or()));
                if (!is_punct("]")) return fail_here("expected ']' but found " + show(peek()));
                ++i_;
                e = QV_TRY(sealed(std::move(a)));
            } else {
                return e;
            }
        }
    }

    util::Result<std::unique_ptr<Expr>> parse_atom() {
        const Tok& t = peek();
        switch (t.kind) {
            case TokKind::end: return fail_here("expected an expression but found end of tag");
            case TokKind::string: {
                auto e = make(ExprKind::literal, t.line);
                e->literal = t.text;
                ++i_;
                return e;
            }
            case TokKind::number: {
                auto e = make(ExprKind::literal, t.line);
                e->literal = t.number;
                ++i_;
                return e;
            }
            case TokKind::name: {
                auto e = make(ExprKind::literal, t.line);
                // The literal words are taken before names, so a context entry called "true"
                // cannot be read by its bare name.
                if (t.text == "true" || t.text == "True") e->literal = true;
                else if (t.text == "false" || t.text == "False") e->literal = false;
                else if (t.text == "none" || t.text == "None") e->literal = nullptr;
                else if (t.text == "and" || t.text == "or" || t.text == "not" || t.text == "in" || t.text == "is")
                    return fail_here("unexpected " + show(t));
                else {
                    e->kind = ExprKind::name;
                    e->text = t.text;
                }
                ++i_;
                return e;
            }
            case TokKind::punct:
                if (t.text == "(") {
                    ++i_;
                    // Parentheses leave no node behind; they only shape the tree. "(a.b).c" and
                    // "a.b.c" give the same tree and the same text in messages.
                    auto e = QV_TRY(parse_or());
                    if (!is_punct(")")) return fail_here("expected ')' but found " + show(peek()));
                    ++i_;
                    return e;
                }
                return fail_here("unexpected " + show(t));
        }
        return fail_here("unexpected " + show(t));
    }
};

}  // namespace

util::Result<std::unique_ptr<Expr>> parse_expression(const std::vector<Tok>& toks, std::size_t start,
                                                     const std::string& name) {
    ExprParser parser(toks, start, name);
    auto e = QV_TRY(parser.parse());
    // Without this test "a b" would be accepted as "a" and the rest of the tag dropped.
    if (!parser.at_end()) return parser.fail_here("unexpected " + ExprParser::show(parser.peek()));
    return e;
}

}  // namespace installer_commons::template_engine
