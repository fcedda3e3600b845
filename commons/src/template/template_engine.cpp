#include "template/template_engine.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <vector>

namespace installer_commons::template_engine {

namespace {

constexpr int kMaxDepth = 100;   // recursion of the parser, nesting of blocks
constexpr int kMaxHeight = 300;  // levels of an expression tree (chains like a.b.c too)

// ---- expressions ----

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

// Source form of a lookup chain, for messages: values.global.hostname, items[0].
std::string describe(const Expr& e) {
    switch (e.kind) {
        case ExprKind::name: return e.text;
        case ExprKind::attr: return describe(*e.kids[0]) + "." + e.text;
        case ExprKind::item: {
            const Expr& idx = *e.kids[1];
            std::string inner = idx.kind == ExprKind::literal ? idx.literal.dump() : describe(idx);
            return describe(*e.kids[0]) + "[" + inner + "]";
        }
        case ExprKind::literal: return e.literal.dump();
        default: return "expression";
    }
}

// ---- template structure ----

enum class NodeKind { sequence, text, output, branch, loop };

}  // namespace

struct Node {
    NodeKind kind = NodeKind::sequence;
    std::string text;
    std::unique_ptr<Expr> expr;                // output value, loop sequence
    std::string var;                           // loop variable
    std::vector<std::unique_ptr<Node>> kids;   // sequence items; branch bodies; loop body
    std::vector<std::unique_ptr<Expr>> conds;  // branch conditions, one per body (else has none)
    int line = 1;
};

namespace {

struct Piece {
    enum Kind { literal_text, variable, block } kind = literal_text;
    std::string text;
    std::vector<Tok> toks;  // ends with an end token
    int line = 1;
};

class Lexer {
public:
    Lexer(std::string_view src, const Syntax& syntax, const std::string& name)
        : src_(src), syntax_(syntax), name_(name) {}

    util::Result<std::vector<Piece>> run() {
        std::vector<Piece> pieces;
        bool strip_next = false;
        while (pos_ <= src_.size()) {
            auto [at, which] = next_tag();
            std::string_view text = src_.substr(pos_, at - pos_);
            std::size_t tag_line = line_ + count_lines(text, 0, text.size());
            if (strip_next) text = lstrip(text);
            strip_next = false;
            bool tag_strips_before = which >= 0 && at + start(which).size() < src_.size() &&
                                     src_[at + start(which).size()] == '-';
            if (tag_strips_before) text = rstrip(text);
            if (!text.empty()) pieces.push_back(Piece{Piece::literal_text, std::string(text), {}, static_cast<int>(line_)});
            advance_to(at);
            if (which < 0) break;
            pos_ = at + start(which).size() + (tag_strips_before ? 1 : 0);
            int line = static_cast<int>(tag_line);
            if (which == 2) {  // comment
                std::size_t end = src_.find(syntax_.comment_end, pos_);
                if (end == std::string_view::npos)
                    return fail_at(line, "unterminated comment, expected '" + syntax_.comment_end + "'");
                strip_next = end > pos_ && src_[end - 1] == '-';
                advance_to(end + syntax_.comment_end.size());
                continue;
            }
            const std::string& close = which == 0 ? syntax_.variable_end : syntax_.block_end;
            Piece piece{which == 0 ? Piece::variable : Piece::block, {}, {}, line};
            QV_TRY_VOID(tokens(close, line, piece.toks, strip_next));
            advance_to(pos_);
            if (piece.kind == Piece::block && piece.toks.size() == 2 && piece.toks[0].kind == TokKind::name &&
                piece.toks[0].text == "raw") {
                QV_TRY_VOID(raw_body(pieces, line, strip_next));
                continue;
            }
            pieces.push_back(std::move(piece));
        }
        return pieces;
    }

private:
    std::string_view src_;
    const Syntax& syntax_;
    const std::string& name_;
    std::size_t pos_ = 0;
    std::size_t counted_ = 0;  // line_ counts the lines before this offset
    std::size_t line_ = 1;
    mutable std::size_t found_[3] = {0, 0, 0};
    mutable bool found_valid_[3] = {false, false, false};

    const std::string& start(int which) const {
        return which == 0 ? syntax_.variable_start : which == 1 ? syntax_.block_start : syntax_.comment_start;
    }

    static std::size_t count_lines(std::string_view s, std::size_t from, std::size_t to) {
        std::size_t n = 0;
        for (std::size_t i = from; i < to && i < s.size(); ++i)
            if (s[i] == '\n') ++n;
        return n;
    }

    void advance_to(std::size_t p) {
        line_ += count_lines(src_, counted_, p);
        counted_ = std::max(counted_, p);
        pos_ = p;
    }

    std::unexpected<util::Error> fail_at(int line, const std::string& msg) const {
        return util::fail("syntax error: " + msg + " (in " + name_ + ", line " + std::to_string(line) + ")");
    }

    // The earliest start delimiter at or after pos_ (the longest one when two start there).
    // Each delimiter's next position is remembered until the reading passes it, so that a
    // delimiter that never occurs is searched for once, not once per tag.
    std::pair<std::size_t, int> next_tag() const {
        std::size_t best = src_.size();
        int which = -1;
        for (int w = 0; w < 3; ++w) {
            if (!found_valid_[w] || (found_[w] != std::string_view::npos && found_[w] < pos_)) {
                found_[w] = src_.find(start(w), pos_);
                found_valid_[w] = true;
            }
            std::size_t at = found_[w];
            if (at == std::string_view::npos) continue;
            if (at < best || (at == best && which >= 0 && start(w).size() > start(which).size())) {
                best = at;
                which = w;
            }
        }
        return {best, which};
    }

    static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
    static std::string_view lstrip(std::string_view s) {
        while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
        return s;
    }
    static std::string_view rstrip(std::string_view s) {
        while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
        return s;
    }

    util::Status tokens(const std::string& close, int line, std::vector<Tok>& out, bool& strip_after) {
        int tok_line = line;
        for (;;) {
            while (pos_ < src_.size() && is_space(src_[pos_])) {
                if (src_[pos_] == '\n') ++tok_line;
                ++pos_;
            }
            if (pos_ >= src_.size()) return fail_at(line, "unexpected end of template, expected '" + close + "'");
            if (src_.substr(pos_, close.size()) == close) {
                pos_ += close.size();
                out.push_back(Tok{TokKind::end, {}, {}, tok_line});
                return {};
            }
            if (src_[pos_] == '-' && src_.substr(pos_ + 1, close.size()) == close) {
                strip_after = true;
                pos_ += 1 + close.size();
                out.push_back(Tok{TokKind::end, {}, {}, tok_line});
                return {};
            }
            char c = src_[pos_];
            Tok t;
            t.line = tok_line;
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
                std::size_t s = pos_;
                while (pos_ < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '_'))
                    ++pos_;
                t.kind = TokKind::name;
                t.text = std::string(src_.substr(s, pos_ - s));
            } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                       (c == '-' && pos_ + 1 < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_ + 1])))) {
                std::size_t s = pos_++;
                bool is_float = false;
                while (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) ++pos_;
                if (pos_ + 1 < src_.size() && src_[pos_] == '.' && std::isdigit(static_cast<unsigned char>(src_[pos_ + 1]))) {
                    is_float = true;
                    ++pos_;
                    while (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) ++pos_;
                }
                std::string num(src_.substr(s, pos_ - s));
                try {
                    t.number = is_float ? nlohmann::json(std::stod(num)) : nlohmann::json(std::stoll(num));
                } catch (const std::exception&) {
                    return fail_at(tok_line, "number out of range: " + num);
                }
                t.kind = TokKind::number;
            } else if (c == '"' || c == '\'') {
                std::size_t s = pos_++;
                std::string text;
                for (;;) {
                    if (pos_ >= src_.size()) return fail_at(tok_line, "unterminated string");
                    char d = src_[pos_++];
                    if (d == c) break;
                    if (d == '\\' && pos_ < src_.size()) {
                        char e = src_[pos_++];
                        switch (e) {
                            case 'n': text += '\n'; break;
                            case 't': text += '\t'; break;
                            case 'r': text += '\r'; break;
                            case '\\': case '\'': case '"': text += e; break;
                            default: text += '\\'; text += e;
                        }
                        continue;
                    }
                    text += d;
                }
                (void)s;
                t.kind = TokKind::string;
                t.text = std::move(text);
            } else {
                static const char* two[] = {"==", "!=", "<=", ">="};
                bool found = false;
                for (const char* p : two)
                    if (src_.substr(pos_, 2) == p) {
                        t.text = p;
                        pos_ += 2;
                        found = true;
                        break;
                    }
                if (!found) {
                    if (std::string_view(".[](),<>").find(c) == std::string_view::npos) {
                        if (c == '|') return fail_at(tok_line, "filters are not supported");
                        return fail_at(tok_line, "unexpected character '" + std::string(1, c) + "'");
                    }
                    t.text = std::string(1, c);
                    ++pos_;
                }
                t.kind = TokKind::punct;
            }
            out.push_back(std::move(t));
        }
    }

    // The text up to the matching endraw tag, copied unchanged.
    util::Status raw_body(std::vector<Piece>& pieces, int line, bool& strip_next) {
        std::size_t search = pos_;
        for (;;) {
            std::size_t at = src_.find(syntax_.block_start, search);
            if (at == std::string_view::npos) return fail_at(line, "missing endraw for raw block");
            std::size_t p = at + syntax_.block_start.size();
            bool strip_before = p < src_.size() && src_[p] == '-';
            if (strip_before) ++p;
            while (p < src_.size() && is_space(src_[p])) ++p;
            if (src_.substr(p, 6) != "endraw") {
                search = at + 1;
                continue;
            }
            p += 6;
            while (p < src_.size() && is_space(src_[p])) ++p;
            bool strip_after = p < src_.size() && src_[p] == '-';
            if (strip_after) ++p;
            if (src_.substr(p, syntax_.block_end.size()) != syntax_.block_end) {
                search = at + 1;
                continue;
            }
            std::string_view body = src_.substr(pos_, at - pos_);
            if (strip_next) body = lstrip(body);
            if (strip_before) body = rstrip(body);
            if (!body.empty()) pieces.push_back(Piece{Piece::literal_text, std::string(body), {}, line});
            strip_next = strip_after;
            advance_to(p + syntax_.block_end.size());
            return {};
        }
    }
};

class ExprParser {
public:
    ExprParser(const std::vector<Tok>& toks, std::size_t start, const std::string& name)
        : toks_(toks), i_(start), name_(name) {}

    util::Result<std::unique_ptr<Expr>> parse() { return parse_or(); }
    const Tok& peek() const { return toks_[i_]; }
    bool at_end() const { return toks_[i_].kind == TokKind::end; }
    std::size_t index() const { return i_; }

    std::unexpected<util::Error> fail_here(const std::string& msg) const {
        return util::fail("syntax error: " + msg + " (in " + name_ + ", line " + std::to_string(peek().line) + ")");
    }
    static std::string show(const Tok& t) {
        switch (t.kind) {
            case TokKind::end: return "end of tag";
            case TokKind::string: return "string";
            case TokKind::number: return "number";
            default: return "'" + t.text + "'";
        }
    }

    bool is_name(std::string_view n) const { return peek().kind == TokKind::name && peek().text == n; }
    bool is_punct(std::string_view p) const { return peek().kind == TokKind::punct && peek().text == p; }

private:
    const std::vector<Tok>& toks_;
    std::size_t i_;
    const std::string& name_;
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
        int h = 0;
        for (const auto& k : e->kids) h = std::max(h, k->height);
        e->height = h + 1;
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
            if (++depth_ > kMaxDepth) return fail_here("expression nested too deeply");
            auto e = make(ExprKind::logical_not, peek().line);
            ++i_;
            e->kids.push_back(QV_TRY(parse_not()));
            --depth_;
            return sealed(std::move(e));
        }
        return parse_compare();
    }

    util::Result<std::unique_ptr<Expr>> parse_compare() {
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
        if (!is_name("is")) return subject;
        auto e = make(ExprKind::test, peek().line);
        ++i_;
        if (is_name("not")) {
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
                if (peek().kind != TokKind::name && peek().kind != TokKind::number)
                    return fail_here("expected a name after '.' but found " + show(peek()));
                auto a = make(ExprKind::attr, peek().line);
                a->text = peek().kind == TokKind::name ? peek().text : peek().number.dump();
                ++i_;
                a->kids.push_back(std::move(e));
                e = QV_TRY(sealed(std::move(a)));
            } else if (is_punct("[")) {
                auto a = make(ExprKind::item, peek().line);
                ++i_;
                a->kids.push_back(std::move(e));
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
        return util::fail("syntax error: " + msg + " (in " + name_ + ", line " + std::to_string(line) + ")");
    }

    util::Result<std::unique_ptr<Expr>> whole_expr(const Piece& p, std::size_t start) {
        ExprParser parser(p.toks, start, name_);
        auto e = QV_TRY(parser.parse());
        if (!parser.at_end()) return parser.fail_here("unexpected " + ExprParser::show(parser.peek()));
        return e;
    }

    // Reads nodes until a block tag whose keyword is in `stops` (returned in `stop`), or the
    // end of the template when `stops` is empty.
    util::Result<std::unique_ptr<Node>> body(const std::vector<std::string>& stops, std::string& stop) {
        if (++depth_ > kMaxDepth) return fail_at(i_ < pieces_.size() ? pieces_[i_].line : 1, "blocks nested too deeply");
        auto seq = std::make_unique<Node>();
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
            for (const auto& s : stops) expected += (expected.empty() ? "'" : " or '") + s + "'";
            return fail_at(open_line, "unexpected end of template, expected " + expected);
        }
        --depth_;
        return seq;
    }

    util::Result<std::unique_ptr<Node>> parse_if(const Piece& opening) {
        auto n = std::make_unique<Node>();
        n->kind = NodeKind::branch;
        n->line = opening.line;
        n->conds.push_back(QV_TRY(whole_expr(opening, 1)));
        for (;;) {
            std::string stop;
            n->kids.push_back(QV_TRY(body({"elif", "else", "endif"}, stop)));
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

// ---- rendering ----

struct Operand {
    const nlohmann::json* ref = nullptr;
    nlohmann::json owned;
    bool undefined = false;
    std::string why;  // for undefined: what made it so

    const nlohmann::json& get() const { return ref ? *ref : owned; }
    static Operand value(nlohmann::json j) {
        Operand o;
        o.owned = std::move(j);
        return o;
    }
    static Operand of(const nlohmann::json& j) {
        Operand o;
        o.ref = &j;
        return o;
    }
};

std::string kind_of(const nlohmann::json& j) {
    if (j.is_null()) return "none";
    if (j.is_boolean()) return "a boolean";
    if (j.is_number()) return "a number";
    if (j.is_string()) return "a string";
    if (j.is_array()) return "a list";
    return "an object";
}

void write_value(const nlohmann::json& j, std::string& out, bool nested) {
    switch (j.type()) {
        case nlohmann::json::value_t::null: out += "none"; break;
        case nlohmann::json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; break;
        case nlohmann::json::value_t::string:
            if (nested) out += nlohmann::json(j).dump();
            else out += j.get_ref<const std::string&>();
            break;
        case nlohmann::json::value_t::array: {
            out += "[";
            bool first = true;
            for (const auto& v : j) {
                if (!first) out += ", ";
                first = false;
                write_value(v, out, true);
            }
            out += "]";
            break;
        }
        case nlohmann::json::value_t::object: {
            out += "{";
            bool first = true;
            for (const auto& [k, v] : j.items()) {
                if (!first) out += ", ";
                first = false;
                out += nlohmann::json(k).dump() + ": ";
                write_value(v, out, true);
            }
            out += "}";
            break;
        }
        default: out += j.dump(); break;
    }
}

bool truthy(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::null: return false;
        case nlohmann::json::value_t::boolean: return j.get<bool>();
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float: return j.get<double>() != 0;
        case nlohmann::json::value_t::string:
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::object: return !j.empty();
        default: return false;
    }
}

class Renderer {
public:
    Renderer(const nlohmann::json& context, const std::string& name) : context_(context), name_(name) {}

    util::Status render(const Node& n, std::string& out) {
        switch (n.kind) {
            case NodeKind::sequence:
                for (const auto& k : n.kids) QV_TRY_VOID(render(*k, out));
                return {};
            case NodeKind::text: out += n.text; return {};
            case NodeKind::output: {
                auto v = QV_TRY(defined(*n.expr));
                write_value(v.get(), out, false);
                return {};
            }
            case NodeKind::branch:
                for (std::size_t i = 0; i < n.kids.size(); ++i) {
                    if (i < n.conds.size()) {
                        auto c = QV_TRY(defined(*n.conds[i]));
                        if (!truthy(c.get())) continue;
                    }
                    return render(*n.kids[i], out);
                }
                return {};
            case NodeKind::loop: {
                auto seq = QV_TRY(defined(*n.expr));
                const auto& s = seq.get();
                std::vector<nlohmann::json> keys;  // objects iterate over their keys
                if (s.is_object())
                    for (const auto& [k, v] : s.items()) keys.emplace_back(k);
                else if (!s.is_array())
                    return fail_at(n.line, "cannot iterate over " + kind_of(s) + " ('" + describe(*n.expr) + "')");
                std::size_t count = s.is_object() ? keys.size() : s.size();
                for (std::size_t i = 0; i < count; ++i) {
                    Operand item = s.is_object() ? Operand::value(keys[i]) : Operand::of(s[i]);
                    Operand loop = Operand::value({{"index", i + 1}, {"index0", i}, {"first", i == 0},
                                                   {"last", i + 1 == count}, {"length", count}});
                    locals_.emplace_back("loop", std::move(loop));
                    locals_.emplace_back(n.var, std::move(item));
                    auto st = render(*n.kids[0], out);
                    locals_.pop_back();
                    locals_.pop_back();
                    if (!st) return st;
                }
                return {};
            }
        }
        return {};
    }

private:
    const nlohmann::json& context_;
    const std::string& name_;
    std::deque<std::pair<std::string, Operand>> locals_;  // references stay valid as it grows

    std::unexpected<util::Error> fail_at(int line, const std::string& msg) const {
        return util::fail(msg + " (in " + name_ + ", line " + std::to_string(line) + ")");
    }

    util::Result<Operand> defined(const Expr& e) {
        auto v = QV_TRY(eval(e));
        if (v.undefined) return fail_at(e.line, "undefined value '" + describe(e) + "'" + v.why);
        return v;
    }

    Operand undefined(std::string why = {}) {
        Operand o;
        o.undefined = true;
        o.why = std::move(why);
        return o;
    }

    Operand member(const Expr& base_expr, const Operand& base, const nlohmann::json& key) {
        const auto& b = base.get();
        if (b.is_object() && key.is_string()) {
            auto it = b.find(key.get<std::string>());
            if (it == b.end()) return undefined();
            return Operand::of(*it);
        }
        if (b.is_array() && key.is_number_integer()) {
            auto i = key.get<std::int64_t>();
            auto requested = i;
            if (i < 0) i += static_cast<std::int64_t>(b.size());
            if (i < 0 || static_cast<std::size_t>(i) >= b.size())
                return undefined(" ('" + describe(base_expr) + "' has no element " + std::to_string(requested) + ")");
            return Operand::of(b[static_cast<std::size_t>(i)]);
        }
        if (b.is_array() && key.is_string()) {
            // "items.0" reads element 0, as in attribute lookups of the Jinja kind.
            const auto& k = key.get_ref<const std::string&>();
            if (!k.empty() && k.find_first_not_of("0123456789") == std::string::npos && k.size() < 10)
                return member(base_expr, base, nlohmann::json(std::stoll(k)));
        }
        return undefined(" ('" + describe(base_expr) + "' is " + kind_of(b) + ")");
    }

    util::Result<Operand> eval(const Expr& e) {
        switch (e.kind) {
            case ExprKind::literal: return Operand::of(e.literal);
            case ExprKind::name: {
                for (auto it = locals_.rbegin(); it != locals_.rend(); ++it)
                    if (it->first == e.text) {
                        Operand o;
                        o.ref = &it->second.get();
                        return o;
                    }
                if (context_.is_object()) {
                    auto it = context_.find(e.text);
                    if (it != context_.end()) return Operand::of(*it);
                }
                return undefined();
            }
            case ExprKind::attr:
            case ExprKind::item: {
                auto base = QV_TRY(eval(*e.kids[0]));
                if (base.undefined) return base;  // reported under the full chain
                nlohmann::json key;
                if (e.kind == ExprKind::attr) {
                    key = e.text;
                } else {
                    auto k = QV_TRY(defined(*e.kids[1]));
                    key = k.get();
                }
                Operand out = member(*e.kids[0], base, key);
                if (!base.ref && out.ref) out = Operand::value(*out.ref);  // base dies here: copy
                return out;
            }
            case ExprKind::logical_not: {
                auto v = QV_TRY(defined(*e.kids[0]));
                return Operand::value(!truthy(v.get()));
            }
            case ExprKind::logical_and:
            case ExprKind::logical_or: {
                bool is_and = e.kind == ExprKind::logical_and;
                auto l = QV_TRY(defined(*e.kids[0]));
                if (truthy(l.get()) != is_and) return Operand::value(!is_and);
                auto r = QV_TRY(defined(*e.kids[1]));
                return Operand::value(truthy(r.get()));
            }
            case ExprKind::test: {
                auto v = QV_TRY(eval(*e.kids[0]));
                bool result;
                if (e.text == "defined") result = !v.undefined;
                else if (e.text == "undefined") result = v.undefined;
                else {
                    if (v.undefined) return fail_at(e.line, "undefined value '" + describe(*e.kids[0]) + "'" + v.why);
                    result = v.get().is_null();
                }
                return Operand::value(result != e.negated);
            }
            case ExprKind::compare: {
                auto l = QV_TRY(defined(*e.kids[0]));
                auto r = QV_TRY(defined(*e.kids[1]));
                const auto& a = l.get();
                const auto& b = r.get();
                const std::string& op = e.text;
                if (op == "==") return Operand::value(a == b);
                if (op == "!=") return Operand::value(a != b);
                if (op == "in" || op == "not in") {
                    bool found;
                    if (b.is_string() && a.is_string()) found = b.get_ref<const std::string&>().find(a.get_ref<const std::string&>()) != std::string::npos;
                    else if (b.is_array()) found = std::find(b.begin(), b.end(), a) != b.end();
                    else if (b.is_object() && a.is_string()) found = b.contains(a.get<std::string>());
                    else return fail_at(e.line, "cannot test membership of " + kind_of(a) + " in " + kind_of(b));
                    return Operand::value(found == (op == "in"));
                }
                bool ordered = (a.is_number() && b.is_number()) || (a.is_string() && b.is_string());
                if (!ordered) return fail_at(e.line, "cannot compare " + kind_of(a) + " with " + kind_of(b));
                bool result = op == "<" ? a < b : op == "<=" ? a <= b : op == ">" ? a > b : a >= b;
                return Operand::value(result);
            }
        }
        return Operand::value(nullptr);
    }
};

}  // namespace

Environment::Environment(Syntax syntax) : syntax_(std::move(syntax)) {}

util::Result<Template> Environment::compile(std::string_view source, std::string name) const {
    const std::string* delims[] = {&syntax_.variable_start, &syntax_.variable_end, &syntax_.block_start,
                                   &syntax_.block_end,      &syntax_.comment_start, &syntax_.comment_end};
    for (const auto* d : delims)
        if (d->empty()) return util::fail("invalid template syntax: a delimiter is empty");
    if (syntax_.variable_start == syntax_.block_start || syntax_.variable_start == syntax_.comment_start ||
        syntax_.block_start == syntax_.comment_start)
        return util::fail("invalid template syntax: two tags open with the same delimiter");
    Lexer lexer(source, syntax_, name);
    auto pieces = QV_TRY(lexer.run());
    TreeBuilder builder(pieces, name);
    Template t;
    t.root_ = std::shared_ptr<const Node>(QV_TRY(builder.build()));
    t.name_ = std::move(name);
    return t;
}

util::Result<std::string> Template::render(const nlohmann::json& context) const {
    std::string out;
    Renderer renderer(context, name_);
    QV_TRY_VOID(renderer.render(*root_, out));
    return out;
}

}  // namespace installer_commons::template_engine
