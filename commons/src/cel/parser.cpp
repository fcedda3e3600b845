// Lexer and recursive-descent parser of the expression language:
//   Expr     = Or ["?" Or ":" Expr]
//   Or       = And {"||" And}
//   And      = Relation {"&&" Relation}
//   Relation = Add {("<"|"<="|">"|">="|"=="|"!="|"in") Add}
//   Add      = Mul {("+"|"-") Mul}
//   Mul      = Unary {("*"|"/"|"%") Unary}
//   Unary    = Member | "!" {"!"} Member | "-" {"-"} Member
//   Member   = Primary {"." IDENT ["(" [Args] ")"] | "[" Expr "]"}
//   Primary  = ["."] IDENT ["(" [Args] ")"] | "(" Expr ")" | "[" [Args] [","] "]"
//            | "{" [Entries] [","] "}" | literal
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <set>

#include "cel/ast.h"
#include "cel/cel.h"
#include "util/unicode.h"

namespace installer_commons::cel {

// Turns the text of an expression into a syntax tree, or into one message with the position of the
// first problem. compile runs a Parser, whose advance reads one token at a time into tok_, while a
// chain of parse functions, one for each level of precedence, looks at that token and builds
// nodes. Each parse function starts with its first token in tok_ and leaves the token after its
// part there. A failure is recorded once in error_ and then passed up as nullptr or false. Names
// of functions and macros and their argument counts are settled here, so the evaluator need not
// check them.
const char* func_name(Func f) {
    switch (f) {
        case Func::size: return "size";
        case Func::string: return "string";
        case Func::int64: return "int";
        case Func::uint64: return "uint";
        case Func::dbl: return "double";
        case Func::boolean: return "bool";
        case Func::bytes: return "bytes";
        case Func::dyn: return "dyn";
        case Func::type: return "type";
        case Func::duration: return "duration";
        case Func::timestamp: return "timestamp";
        case Func::contains: return "contains";
        case Func::starts_with: return "startsWith";
        case Func::ends_with: return "endsWith";
    }
    return "?";
}

namespace {

// Counts the calls of parse_expr and parse_unary that are open at once. A pair of parentheses
// costs two, one for each, so 99 pairs around a name reach exactly 200 and a hundredth is refused.
constexpr int kMaxDepth = 200;   // recursion of the parser
// A separate limit is needed because chains are parsed in loops, without recursion, and yet each
// operator adds a level. A sum of 500 ones has 499 operators and height 500, which is accepted;
// one more term is refused.
constexpr int kMaxHeight = 500;  // levels of the syntax tree (chains like a.b.c or 1+1+1 too)

enum class Tok { ident, int_lit, uint_lit, double_lit, string_lit, bytes_lit, punct, eof };

// What the lexer knows about one token. Number tokens use u or d, the others text. An int literal
// is kept unsigned because its minus sign is a token of its own, and whether it fits in an int is
// decided by the parser.
struct Token {
    Tok type = Tok::eof;
    std::string text;  // identifier or punctuation; decoded content of string and bytes literals
    std::uint64_t u = 0;
    double d = 0;
    std::size_t pos = 0;
};

// These words are refused by the lexer and so cannot be used anywhere as names, not even as a
// field after a dot. The word "in" is missing from the set because it has to reach parse_relation
// as an operator.
const std::set<std::string, std::less<>> kReserved = {
    "as", "break", "const", "continue", "else", "for", "function", "if", "import", "let", "loop",
    "package", "namespace", "return", "var", "void", "while"};

// ASCII letters and the underscore only. Other characters can appear in strings and comments, but
// not in names.
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Lexer and parser in one, with a single token of lookahead. It keeps a view of the source, so the
// text must outlive it, and it is meant for one call of parse, as the position and the error are
// not reset.
class Parser {
public:
    explicit Parser(std::string_view src) : src_(src) {}

    // Checks the encoding first, since columns are counted in code points and plain string content
    // is copied from the source. Then it loads the first token, which the parse functions expect
    // to find in tok_.
    util::Result<std::unique_ptr<Expr>> parse() {
        if (!util::is_valid_utf8(src_)) return util::fail("syntax error: the expression is not valid UTF-8");
        if (!advance()) return util::fail(error_);
        auto e = parse_expr();
        if (!e) return util::fail(error_);
        // parse_expr stops at the first token it cannot use. In "a b" that is b, and without this
        // check the rest of the text would be ignored.
        if (tok_.type != Tok::eof) {
            fail_at(tok_.pos, "unexpected " + describe(tok_) + " after the end of the expression");
            return util::fail(error_);
        }
        return e;
    }

private:
    std::string_view src_;
    std::size_t at_ = 0;
    Token tok_;
    std::string error_;
    int depth_ = 0;

    // Finds the line and column, both starting at 1, by walking the source up to pos.
    void position(std::size_t pos, int& line, int& column) const {
        line = 1;
        column = 1;
        for (std::size_t i = 0; i < pos && i < src_.size(); ++i) {
            if (src_[i] == '\n') {
                ++line;
                column = 1;
            } else if ((static_cast<unsigned char>(src_[i]) & 0xC0) != 0x80) {
                // Counts code points, not bytes: the continuation bytes of UTF-8, which have 10 as
                // their top bits, do not move the column. After a letter of two bytes and a space
                // the next character is at column 3, although its offset is 3 and not 2.
                ++column;
            }
        }
    }

    // Keeps the first error only, because the callers that unwind after it may try to report
    // something less exact. It returns nullptr so that a parse function can report and give up in
    // one return statement.
    std::nullptr_t fail_at(std::size_t pos, const std::string& msg) {
        if (error_.empty()) {
            int line, column;
            position(pos, line, column);
            error_ = "syntax error at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + msg;
        }
        return nullptr;
    }

    // Names a token for messages. Literals are described by their kind, so long or unprintable
    // content does not end up in an error text.
    static std::string describe(const Token& t) {
        switch (t.type) {
            case Tok::eof: return "end of input";
            case Tok::ident: return "'" + t.text + "'";
            case Tok::punct: return "'" + t.text + "'";
            case Tok::string_lit: return "string literal";
            case Tok::bytes_lit: return "bytes literal";
            default: return "number";
        }
    }

    // ---- lexer ----

    bool lex_error(std::size_t pos, const std::string& msg) {
        fail_at(pos, msg);
        return false;
    }

    // Reads the next token into tok_ and moves at_ behind it. The end of the text is a token too,
    // so success there is true with type eof; false means that error_ is set.
    bool advance() {
        // Skip white space and // comments.
        for (;;) {
            while (at_ < src_.size() && (src_[at_] == ' ' || src_[at_] == '\t' || src_[at_] == '\n' ||
                                         src_[at_] == '\r' || src_[at_] == '\f'))
                ++at_;
            if (at_ + 1 < src_.size() && src_[at_] == '/' && src_[at_ + 1] == '/') {
                while (at_ < src_.size() && src_[at_] != '\n') ++at_;
                // More blanks or another comment may follow, so the skipping starts over. A
                // comment runs up to the line break, which the next round takes as a blank.
                continue;
            }
            break;
        }
        // Clears the values of the previous token. Callers that still need its text or position
        // must copy them before they advance.
        tok_ = Token{};
        tok_.pos = at_;
        if (at_ >= src_.size()) return true;
        char c = src_[at_];

        if (is_ident_start(c)) {
            // String prefixes: r, b, rb, br in any case.
            std::size_t p = at_;
            bool raw = false, bytes = false;
            while (p < src_.size() && p - at_ < 2) {
                // Setting the bit 0x20 turns an upper-case ASCII letter into its lower-case form,
                // so R and B are recognised as well. Each letter counts once: rb and br are
                // prefixes, rr is not.
                char l = static_cast<char>(src_[p] | 0x20);
                if (l == 'r' && !raw) raw = true;
                else if (l == 'b' && !bytes) bytes = true;
                else break;
                ++p;
            }
            // The letters are a prefix only if a quote follows directly. Otherwise at_ has not
            // moved yet, and names such as b or result are read from their first letter below.
            if (p > at_ && p < src_.size() && (src_[p] == '"' || src_[p] == '\'')) {
                at_ = p;
                return lex_string(raw, bytes);
            }
            std::size_t start = at_;
            while (at_ < src_.size() && (is_ident_start(src_[at_]) || is_digit(src_[at_]))) ++at_;
            tok_.type = Tok::ident;
            tok_.text = std::string(src_.substr(start, at_ - start));
            if (kReserved.count(tok_.text)) return lex_error(start, "'" + tok_.text + "' is a reserved word");
            return true;
        }
        if (c == '"' || c == '\'') return lex_string(false, false);
        // A dot starts a number only when a digit follows, as in .5; otherwise it is the
        // punctuation of a field selection.
        if (is_digit(c) || (c == '.' && at_ + 1 < src_.size() && is_digit(src_[at_ + 1]))) return lex_number();

        static const char* two[] = {"==", "!=", "<=", ">=", "&&", "||"};
        // Pairs are tried before single characters, or "<=" would be read as "<" and then fail at
        // the "=".
        for (const char* t : two) {
            if (src_.substr(at_, 2) == t) {
                tok_.type = Tok::punct;
                tok_.text = t;
                at_ += 2;
                return true;
            }
        }
        if (std::string_view("<>+-*/%!?:.,()[]{}").find(c) != std::string_view::npos) {
            tok_.type = Tok::punct;
            tok_.text = std::string(1, c);
            ++at_;
            return true;
        }
        if (c == '=') return lex_error(at_, "unexpected '=' (equality is written '==')");
        if (c == '&' || c == '|') return lex_error(at_, std::string("unexpected '") + c + "' (did you mean '" + c + c + "'?)");
        // Collects the continuation bytes of a character outside ASCII, so that the message shows
        // the whole character and not a broken piece of it.
        std::size_t len = 1;
        while (at_ + len < src_.size() && (static_cast<unsigned char>(src_[at_ + len]) & 0xC0) == 0x80) ++len;
        return lex_error(at_, "unexpected character '" + std::string(src_.substr(at_, len)) + "'");
    }

    // Reads an int, uint or double literal. A sign is never part of it. Which kind it is turns out
    // only at the end, from a fraction, an exponent or the suffix u.
    bool lex_number() {
        std::size_t start = at_;
        if (src_[at_] == '0' && at_ + 1 < src_.size() && (src_[at_ + 1] == 'x' || src_[at_ + 1] == 'X')) {
            at_ += 2;
            // The digits start after the prefix, because from_chars does not accept "0x" itself.
            // The value must fit in 64 bits.
            std::size_t ds = at_;
            while (at_ < src_.size() && is_hex(src_[at_])) ++at_;
            if (at_ == ds) return lex_error(start, "hexadecimal literal without digits");
            std::uint64_t v = 0;
            auto r = std::from_chars(src_.data() + ds, src_.data() + at_, v, 16);
            if (r.ec != std::errc()) return lex_error(start, "integer literal out of range");
            tok_.u = v;
        } else {
            bool is_double = false;
            while (at_ < src_.size() && is_digit(src_[at_])) ++at_;
            // The dot belongs to the number only if a digit follows it. In "1.size()" it is left
            // for the parser, which reads a method call on 1.
            if (at_ + 1 < src_.size() && src_[at_] == '.' && is_digit(src_[at_ + 1])) {
                is_double = true;
                ++at_;
                while (at_ < src_.size() && is_digit(src_[at_])) ++at_;
            }
            if (at_ < src_.size() && (src_[at_] == 'e' || src_[at_] == 'E')) {
                std::size_t p = at_ + 1;
                if (p < src_.size() && (src_[p] == '+' || src_[p] == '-')) ++p;
                // The exponent is taken only when it has a digit. For "1e" at_ stays on the
                // letter, the number ends as the integer 1, and no_suffix then reports the stray
                // 'e'.
                if (p < src_.size() && is_digit(src_[p])) {
                    is_double = true;
                    at_ = p;
                    while (at_ < src_.size() && is_digit(src_[at_])) ++at_;
                }
            }
            if (is_double) {
                double d = 0;
                auto r = std::from_chars(src_.data() + start, src_.data() + at_, d);
                if (r.ec != std::errc()) return lex_error(start, "double literal out of range");
                tok_.type = Tok::double_lit;
                tok_.d = d;
                return no_suffix();
            }
            std::uint64_t v = 0;
            auto r = std::from_chars(src_.data() + start, src_.data() + at_, v, 10);
            if (r.ec != std::errc()) return lex_error(start, "integer literal out of range");
            tok_.u = v;
        }
        // Only hexadecimal and whole decimal numbers get this far, so 10u and 0xFFu are uints,
        // while 1.5u was already refused by no_suffix.
        if (at_ < src_.size() && (src_[at_] == 'u' || src_[at_] == 'U')) {
            ++at_;
            tok_.type = Tok::uint_lit;
        } else {
            tok_.type = Tok::int_lit;
        }
        return no_suffix();
    }

    // A number must not run into a name: "12ab" is reported at the 'a' and not read as the number
    // 12 followed by a name.
    bool no_suffix() {
        if (at_ < src_.size() && (is_ident_start(src_[at_]) || is_digit(src_[at_])))
            return lex_error(at_, "unexpected character '" + std::string(1, src_[at_]) + "' after a number");
        return true;
    }

    // Expects at_ on the opening quote, behind any prefix, and leaves the decoded content in
    // tok_.text. The start is taken from tok_.pos, so an error about the whole literal points at
    // its prefix.
    bool lex_string(bool raw, bool bytes) {
        std::size_t start = tok_.pos;
        char q = src_[at_];
        // Three equal quotes open a literal that may contain line breaks and single quotes of its
        // kind. For an ordinary literal only one quote is consumed.
        bool triple = src_.substr(at_, 3) == std::string(3, q);
        at_ += triple ? 3 : 1;
        std::string out;
        for (;;) {
            if (at_ >= src_.size()) return lex_error(start, "unterminated string literal");
            char c = src_[at_];
            if (triple ? src_.substr(at_, 3) == std::string(3, q) : c == q) {
                at_ += triple ? 3 : 1;
                break;
            }
            if (!triple && (c == '\n' || c == '\r')) return lex_error(start, "line break in a string literal");
            // In a raw literal the backslash is an ordinary character. It does not protect a quote
            // either, so a quote after it ends the literal.
            if (c != '\\' || raw) {
                out += c;
                ++at_;
                continue;
            }
            // Remembers the backslash, so that a faulty escape is reported where it begins and not
            // where reading stopped.
            std::size_t esc = at_;
            if (++at_ >= src_.size()) return lex_error(start, "unterminated string literal");
            char e = src_[at_++];
            switch (e) {
                case '\\': out += '\\'; break;
                case '?': out += '?'; break;
                case '"': out += '"'; break;
                case '\'': out += '\''; break;
                case '`': out += '`'; break;
                case 'a': out += '\a'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'v': out += '\v'; break;
                case 'x':
                case 'X':
                case 'u':
                case 'U': {
                    // The number of digits is fixed: two after x, four after u, eight after U.
                    // Further hexadecimal digits are ordinary text, so "\x414" is the letter A
                    // followed by 4. Eight digits are the most that cp can hold.
                    int n = (e == 'x' || e == 'X') ? 2 : (e == 'u' ? 4 : 8);
                    if ((e == 'u' || e == 'U') && bytes)
                        return lex_error(esc, "\\u and \\U escapes are not allowed in bytes literals");
                    std::uint32_t cp = 0;
                    for (int k = 0; k < n; ++k, ++at_) {
                        if (at_ >= src_.size() || !is_hex(src_[at_]))
                            return lex_error(esc, "invalid escape sequence");
                        cp = cp * 16 + util::hex_digit_value(src_[at_]);
                    }
                    if (bytes) {
                        // In bytes \xff is the single byte 255. In a string the same escape means
                        // code point 255, which takes two bytes in UTF-8.
                        out += static_cast<char>(cp);
                    } else {
                        // Surrogates and numbers above 0x10FFFF are not characters and have no
                        // valid UTF-8 form, so they must be stopped before they are appended.
                        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                            return lex_error(esc, "escape sequence is not a valid code point");
                        util::append_utf8(out, cp);
                    }
                    break;
                }
                default:
                    // An octal escape has exactly three digits, and the first is at most 3, which
                    // keeps the value within 255. "\101" is 1 * 64 + 0 * 8 + 1 = 65, the letter A.
                    // Anything shorter, such as "\0", is an error.
                    if (e >= '0' && e <= '3' && at_ + 1 < src_.size() && src_[at_] >= '0' && src_[at_] <= '7' &&
                        src_[at_ + 1] >= '0' && src_[at_ + 1] <= '7') {
                        std::uint32_t cp = (e - '0') * 64 + (src_[at_] - '0') * 8 + (src_[at_ + 1] - '0');
                        at_ += 2;
                        if (bytes) out += static_cast<char>(cp);
                        else util::append_utf8(out, cp);
                        break;
                    }
                    return lex_error(esc, "invalid escape sequence '\\" + std::string(1, e) + "'");
            }
        }
        tok_.type = bytes ? Tok::bytes_lit : Tok::string_lit;
        tok_.text = std::move(out);
        return true;
    }

    // ---- parser ----

    bool is_punct(std::string_view p) const { return tok_.type == Tok::punct && tok_.text == p; }

    // Consumes the given punctuation. False means either that another token was found or that the
    // token after it could not be read; in both cases the error is recorded.
    bool expect(std::string_view p) {
        if (!is_punct(p)) {
            fail_at(tok_.pos, "expected '" + std::string(p) + "' but found " + describe(tok_));
            return false;
        }
        return advance();
    }

    // Sets the height of a node whose children are in place; refuses trees too tall to
    // evaluate (or release) without deep recursion.
    std::unique_ptr<Expr> sealed(std::unique_ptr<Expr> e) {
        // A node without children gets height 1. Looking at the direct children is enough because
        // they were sealed before, or are leaves with the default height of 1.
        int h = 0;
        for (const auto& c : e->children) h = std::max(h, c->height);
        e->height = h + 1;
        if (e->height > kMaxHeight) {
            int line = e->line, column = e->column;
            // Writes the message itself, as fail_at wants an offset in the source and a node only
            // keeps its line and column.
            if (error_.empty())
                error_ = "syntax error at line " + std::to_string(line) + ", column " + std::to_string(column) +
                         ": expression nested too deeply";
            return nullptr;
        }
        return e;
    }

    // Starts a node of the given kind at pos. Its height is still that of a leaf, so a node that
    // receives children has to go through sealed afterwards.
    std::unique_ptr<Expr> node(ExprKind kind, std::size_t pos) {
        auto e = std::make_unique<Expr>();
        e->kind = kind;
        position(pos, e->line, e->column);
        return e;
    }

    // Lowers the counter again on every way out of a function, the early returns included. Without
    // that, failed or finished branches would count towards the depth of later ones.
    struct DepthGuard {
        int& d;
        explicit DepthGuard(int& depth) : d(depth) { ++d; }
        ~DepthGuard() { --d; }
    };

    // Parses a whole expression, the conditional operator included. It is also the entry for
    // everything in brackets, for arguments and for map entries, so nesting of those kinds passes
    // the depth check here.
    std::unique_ptr<Expr> parse_expr() {
        DepthGuard guard(depth_);
        if (depth_ > kMaxDepth) return fail_at(tok_.pos, "expression nested too deeply");
        auto c = parse_or();
        if (!c) return nullptr;
        if (!is_punct("?")) return c;
        auto e = node(ExprKind::cond, tok_.pos);
        if (!advance()) return nullptr;
        // The middle part is parsed one level lower, so a conditional there needs parentheses: in
        // a ? b ? c : d : e the second '?' is met where ':' is expected.
        auto t = parse_or();
        if (!t || !expect(":")) return nullptr;
        // The recursion makes the operator group to the right: a ? b : c ? d : e means a ? b : (c
        // ? d : e).
        auto f = parse_expr();
        if (!f) return nullptr;
        e->children.push_back(std::move(c));
        e->children.push_back(std::move(t));
        e->children.push_back(std::move(f));
        return sealed(std::move(e));
    }

    // Builds chains that group to the left: a || b || c becomes (a || b) || c. The new node takes
    // the old one as its first child and then replaces it. The loop also tests l because sealed
    // gives null for a tree that is too tall.
    std::unique_ptr<Expr> parse_or() {
        auto l = parse_and();
        while (l && is_punct("||")) {
            auto e = node(ExprKind::logical_or, tok_.pos);
            if (!advance()) return nullptr;
            auto r = parse_and();
            if (!r) return nullptr;
            e->children.push_back(std::move(l));
            e->children.push_back(std::move(r));
            l = sealed(std::move(e));
        }
        return l;
    }

    // Sits below parse_or, so && binds tighter: a || b && c means a || (b && c).
    std::unique_ptr<Expr> parse_and() {
        auto l = parse_relation();
        while (l && is_punct("&&")) {
            auto e = node(ExprKind::logical_and, tok_.pos);
            if (!advance()) return nullptr;
            auto r = parse_relation();
            if (!r) return nullptr;
            e->children.push_back(std::move(l));
            e->children.push_back(std::move(r));
            l = sealed(std::move(e));
        }
        return l;
    }

    // Joins two operands under an operator node located at the operator, so pos has to be saved
    // before the caller advances past it.
    std::unique_ptr<Expr> binary(BinOp op, std::unique_ptr<Expr> l, std::unique_ptr<Expr> r, std::size_t pos) {
        auto e = node(ExprKind::binary, pos);
        e->op = op;
        e->children.push_back(std::move(l));
        e->children.push_back(std::move(r));
        return sealed(std::move(e));
    }

    // All comparisons and `in` share one level and group to the left, so a < b == c means (a < b)
    // == c. Any other token ends the chain, and what has been read so far is returned.
    std::unique_ptr<Expr> parse_relation() {
        auto l = parse_add();
        for (;;) {
            if (!l) return nullptr;
            BinOp op;
            if (is_punct("==")) op = BinOp::eq;
            else if (is_punct("!=")) op = BinOp::ne;
            else if (is_punct("<")) op = BinOp::lt;
            else if (is_punct("<=")) op = BinOp::le;
            else if (is_punct(">")) op = BinOp::gt;
            else if (is_punct(">=")) op = BinOp::ge;
            else if (tok_.type == Tok::ident && tok_.text == "in") op = BinOp::in;
            else return l;
            std::size_t pos = tok_.pos;
            if (!advance()) return nullptr;
            auto r = parse_add();
            if (!r) return nullptr;
            l = binary(op, std::move(l), std::move(r), pos);
        }
    }

    // Grouping to the left matters for the result here: 10 - 4 - 3 is (10 - 4) - 3 = 3. The
    // operator is read from tok_ before the token is replaced.
    std::unique_ptr<Expr> parse_add() {
        auto l = parse_mul();
        while (l && (is_punct("+") || is_punct("-"))) {
            BinOp op = tok_.text == "+" ? BinOp::add : BinOp::sub;
            std::size_t pos = tok_.pos;
            if (!advance()) return nullptr;
            auto r = parse_mul();
            if (!r) return nullptr;
            l = binary(op, std::move(l), std::move(r), pos);
        }
        return l;
    }

    // Lies between parse_add and parse_unary, so 1 + 2 * 3 is 7 and -a * b is (-a) * b.
    std::unique_ptr<Expr> parse_mul() {
        auto l = parse_unary();
        while (l && (is_punct("*") || is_punct("/") || is_punct("%"))) {
            BinOp op = tok_.text == "*" ? BinOp::mul : (tok_.text == "/" ? BinOp::div : BinOp::mod);
            std::size_t pos = tok_.pos;
            if (!advance()) return nullptr;
            auto r = parse_unary();
            if (!r) return nullptr;
            l = binary(op, std::move(l), std::move(r), pos);
        }
        return l;
    }

    // Handles the prefix operators by calling itself, so each ! or - costs one step of depth.
    // Selections and calls bind tighter than the sign: -a.b negates the field b.
    std::unique_ptr<Expr> parse_unary() {
        DepthGuard guard(depth_);
        if (depth_ > kMaxDepth) return fail_at(tok_.pos, "expression nested too deeply");
        if (is_punct("!")) {
            std::size_t pos = tok_.pos;
            if (!advance()) return nullptr;
            auto operand = parse_unary();
            if (!operand) return nullptr;
            auto e = node(ExprKind::logical_not, pos);
            e->children.push_back(std::move(operand));
            return sealed(std::move(e));
        }
        if (is_punct("-")) {
            std::size_t pos = tok_.pos;
            if (!advance()) return nullptr;
            // A minus directly before an integer literal makes a negative literal, so that the
            // smallest int can be written.
            if (tok_.type == Tok::int_lit && tok_.u == 9223372036854775808ull) {
                // The digits alone stand for 9223372036854775808, which parse_primary refuses as
                // out of range, so this one value is built here together with its sign. Other
                // negative numbers become a negate node over a positive literal.
                auto lit = node(ExprKind::literal, pos);
                lit->literal = Value(std::numeric_limits<std::int64_t>::min());
                if (!advance()) return nullptr;
                // The literal has bypassed parse_primary, so a following call or index has to be
                // attached here.
                return parse_member_suffix(std::move(lit));
            }
            auto operand = parse_unary();
            if (!operand) return nullptr;
            auto e = node(ExprKind::negate, pos);
            e->children.push_back(std::move(operand));
            return sealed(std::move(e));
        }
        auto p = parse_primary();
        if (!p) return nullptr;
        return parse_member_suffix(std::move(p));
    }

    // Reads expressions separated by commas up to and including the closing token; the opening one
    // must already be consumed. An immediate closing token gives an empty list. A final comma is
    // allowed for lists, as in [1, 2,], but not for arguments of calls, where parse_expr then
    // fails on the closing parenthesis.
    bool parse_args(std::vector<std::unique_ptr<Expr>>& out, std::string_view close, bool allow_trailing_comma) {
        if (is_punct(close)) return advance();
        for (;;) {
            auto a = parse_expr();
            if (!a) return false;
            out.push_back(std::move(a));
            if (is_punct(",")) {
                if (!advance()) return false;
                if (allow_trailing_comma && is_punct(close)) return advance();
                continue;
            }
            return expect(close);
        }
    }

    // Makes the call node. The callers have compared the number of arguments with their tables,
    // and the evaluator indexes the children relying on that.
    std::unique_ptr<Expr> make_call(Func f, bool method, std::vector<std::unique_ptr<Expr>> args, std::size_t pos) {
        auto e = node(ExprKind::call, pos);
        e->func = f;
        e->method = method;
        e->children = std::move(args);
        return sealed(std::move(e));
    }

    // Wraps e in a new node for each selection, method call or index that follows, so the last
    // suffix ends up at the root: a.b[0] is an index node over a select node over a.
    std::unique_ptr<Expr> parse_member_suffix(std::unique_ptr<Expr> e) {
        for (;;) {
            if (is_punct(".")) {
                if (!advance()) return nullptr;
                if (tok_.type != Tok::ident)
                    return fail_at(tok_.pos, "expected a field name after '.' but found " + describe(tok_));
                // Both are copied now, since whether the name is a field or a method shows only in
                // the next token, and advancing replaces this one.
                std::string name = tok_.text;
                std::size_t pos = tok_.pos;
                if (!advance()) return nullptr;
                if (is_punct("(")) {
                    if (!advance()) return nullptr;
                    std::vector<std::unique_ptr<Expr>> args;
                    if (!parse_args(args, ")", false)) return nullptr;
                    e = method_call(std::move(e), name, std::move(args), pos);
                    if (!e) return nullptr;
                } else {
                    auto s = node(ExprKind::select, pos);
                    s->name = std::move(name);
                    s->children.push_back(std::move(e));
                    e = sealed(std::move(s));
                    if (!e) return nullptr;
                }
            } else if (is_punct("[")) {
                std::size_t pos = tok_.pos;
                if (!advance()) return nullptr;
                auto idx = parse_expr();
                // On failure e and idx are released by their owners; the caller sees only the null
                // result and the recorded message.
                if (!idx || !expect("]")) return nullptr;
                auto s = node(ExprKind::index, pos);
                s->children.push_back(std::move(e));
                s->children.push_back(std::move(idx));
                e = sealed(std::move(s));
                if (!e) return nullptr;
            } else {
                return e;
            }
        }
    }

    // Decides what receiver.name(args) means: a macro, then one of the methods, otherwise an
    // error. The arguments have been parsed as ordinary expressions by then, so a syntax error
    // inside them is reported before an unknown name.
    std::unique_ptr<Expr> method_call(std::unique_ptr<Expr> recv, const std::string& name,
                                      std::vector<std::unique_ptr<Expr>> args, std::size_t pos) {
        static const std::pair<const char*, Macro> macros[] = {
            {"all", Macro::all}, {"exists", Macro::exists}, {"exists_one", Macro::exists_one},
            {"map", Macro::map}, {"filter", Macro::filter}};
        for (const auto& [mname, macro] : macros) {
            if (name != mname) continue;
            // Only map() has a second form, with a condition between the variable and the
            // transformation.
            std::size_t want_max = macro == Macro::map ? 3 : 2;
            if (args.size() < 2 || args.size() > want_max)
                return fail_at(pos, "macro '" + name + "' takes " + (want_max == 3 ? "2 or 3" : std::string("2")) +
                                        " arguments, got " + std::to_string(args.size()));
            // The variable was parsed like any expression and must have come out as a bare name. A
            // selection such as x.y or a literal is refused.
            if (args[0]->kind != ExprKind::ident)
                return fail_at(pos, "the first argument of '" + name + "' must be a variable name");
            auto e = node(ExprKind::comprehension, pos);
            // The form with three arguments becomes a macro kind of its own, so the evaluator need
            // not count the children.
            e->macro = (macro == Macro::map && args.size() == 3) ? Macro::map_filter : macro;
            e->name = args[0]->name;
            // The variable's name moves into the node and its expression is dropped. For
            // list.all(x, x > 0) the children are the list and the predicate.
            e->children.push_back(std::move(recv));
            for (std::size_t i = 1; i < args.size(); ++i) e->children.push_back(std::move(args[i]));
            return sealed(std::move(e));
        }
        // The number beside each function counts the arguments without the receiver.
        static const std::pair<const char*, std::pair<Func, std::size_t>> methods[] = {
            {"size", {Func::size, 0}}, {"contains", {Func::contains, 1}},
            {"startsWith", {Func::starts_with, 1}}, {"endsWith", {Func::ends_with, 1}}};
        for (const auto& [mname, info] : methods) {
            if (name != mname) continue;
            if (args.size() != info.second)
                return fail_at(pos, "method '" + name + "' takes " + std::to_string(info.second) + " argument" +
                                        (info.second == 1 ? "" : "s") + ", got " + std::to_string(args.size()));
            // Puts the receiver in front, where the evaluator expects the first operand.
            args.insert(args.begin(), std::move(recv));
            return make_call(info.first, true, std::move(args), pos);
        }
        return fail_at(pos, "undeclared function '" + name + "'");
    }

    // Resolves name(args) written without a receiver. The method contains and its two relatives
    // are not in the table, so they exist only in the form receiver.contains(text).
    std::unique_ptr<Expr> global_call(const std::string& name, std::vector<std::unique_ptr<Expr>> args,
                                      std::size_t pos) {
        if (name == "has") {
            // The argument must end in a field selection, as the test is about that last field.
            // has(a) and has(a["b"]) are refused.
            if (args.size() != 1 || args[0]->kind != ExprKind::select)
                return fail_at(pos, "has() takes one field selection, like has(data.field)");
            auto e = node(ExprKind::has, pos);
            e->name = args[0]->name;
            // Takes the selection apart: the node keeps the field name and the expression before
            // it. If the selection stayed whole, evaluating it would fail for a missing field,
            // which is the very case has() must answer with false.
            e->children.push_back(std::move(args[0]->children[0]));
            return sealed(std::move(e));
        }
        static const std::pair<const char*, Func> funcs[] = {
            {"size", Func::size},     {"string", Func::string}, {"int", Func::int64},
            {"uint", Func::uint64},   {"double", Func::dbl},    {"bool", Func::boolean},
            {"bytes", Func::bytes},   {"dyn", Func::dyn},       {"type", Func::type},
            {"duration", Func::duration}, {"timestamp", Func::timestamp}};
        for (const auto& [fname, f] : funcs) {
            if (name != fname) continue;
            // This table holds functions with one argument only, which is why a single test covers
            // them all.
            if (args.size() != 1)
                return fail_at(pos, "function '" + name + "' takes 1 argument, got " + std::to_string(args.size()));
            return make_call(f, false, std::move(args), pos);
        }
        return fail_at(pos, "undeclared function '" + name + "'");
    }

    // Parses a literal, a name, a call or a bracketed expression, without any suffix. The token's
    // position is saved at the start because the node is often made after further tokens were
    // read.
    std::unique_ptr<Expr> parse_primary() {
        std::size_t pos = tok_.pos;
        switch (tok_.type) {
            case Tok::eof: return fail_at(pos, "unexpected end of input");
            case Tok::int_lit: {
                // The lexer accepts any 64-bit number, so the limit of the signed type is applied
                // here. Hexadecimal literals obey it as well: 0xFFFFFFFFFFFFFFFF needs the suffix
                // u.
                if (tok_.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return fail_at(pos, "integer literal out of range");
                auto e = node(ExprKind::literal, pos);
                e->literal = Value(static_cast<std::int64_t>(tok_.u));
                return advance() ? std::move(e) : nullptr;
            }
            case Tok::uint_lit: {
                auto e = node(ExprKind::literal, pos);
                e->literal = Value(tok_.u);
                return advance() ? std::move(e) : nullptr;
            }
            case Tok::double_lit: {
                auto e = node(ExprKind::literal, pos);
                e->literal = Value(tok_.d);
                return advance() ? std::move(e) : nullptr;
            }
            case Tok::string_lit: {
                if (!util::is_valid_utf8(tok_.text)) return fail_at(pos, "string literal is not valid UTF-8");
                auto e = node(ExprKind::literal, pos);
                e->literal = Value(tok_.text);
                return advance() ? std::move(e) : nullptr;
            }
            case Tok::bytes_lit: {
                auto e = node(ExprKind::literal, pos);
                e->literal = Value(Bytes{tok_.text});
                return advance() ? std::move(e) : nullptr;
            }
            case Tok::ident: {
                std::string name = tok_.text;
                if (!advance()) return nullptr;
                // These words are literals whatever follows them, so a variable of the same name
                // could not be reached. After a dot they are ordinary field names, because
                // parse_member_suffix does not come through here.
                if (name == "true" || name == "false" || name == "null") {
                    auto e = node(ExprKind::literal, pos);
                    e->literal = name == "null" ? Value() : Value(name == "true");
                    return e;
                }
                // As an operator the word is consumed by parse_relation, so meeting it here means
                // that an operand is missing, as in "1 + in".
                if (name == "in") return fail_at(pos, "unexpected 'in'");
                if (is_punct("(")) {
                    if (!advance()) return nullptr;
                    std::vector<std::unique_ptr<Expr>> args;
                    if (!parse_args(args, ")", false)) return nullptr;
                    return global_call(name, std::move(args), pos);
                }
                auto e = node(ExprKind::ident, pos);
                e->name = std::move(name);
                return e;
            }
            case Tok::punct: break;
        }
        if (is_punct(".")) {  // a name from the root scope: .data
            if (!advance()) return nullptr;
            if (tok_.type != Tok::ident || tok_.text == "true" || tok_.text == "false" || tok_.text == "null" ||
                tok_.text == "in")
                return fail_at(tok_.pos, "expected a name after '.' but found " + describe(tok_));
            return parse_primary();
        }
        if (is_punct("(")) {
            if (!advance()) return nullptr;
            auto e = parse_expr();
            if (!e || !expect(")")) return nullptr;
            // Parentheses leave no node behind; the grouping shows in the shape of the tree alone.
            return e;
        }
        if (is_punct("[")) {
            if (!advance()) return nullptr;
            auto e = node(ExprKind::list, pos);
            if (!parse_args(e->children, "]", true)) return nullptr;
            return sealed(std::move(e));
        }
        if (is_punct("{")) {
            if (!advance()) return nullptr;
            auto e = node(ExprKind::map, pos);
            // An empty map has no children and keeps the default height of 1, so it need not be
            // sealed.
            if (is_punct("}")) return advance() ? std::move(e) : nullptr;
            for (;;) {
                auto k = parse_expr();
                if (!k || !expect(":")) return nullptr;
                auto v = parse_expr();
                if (!v) return nullptr;
                // Key and value go in as neighbours, the layout the evaluator steps through in
                // twos. Repeated keys are not noticed here, since keys may be computed; they are
                // found during evaluation.
                e->children.push_back(std::move(k));
                e->children.push_back(std::move(v));
                if (is_punct(",")) {
                    if (!advance()) return nullptr;
                    // A comma before the closing brace ends the map. Otherwise the loop goes on
                    // and requires another entry.
                    if (is_punct("}")) return advance() ? sealed(std::move(e)) : nullptr;
                    continue;
                }
                if (!expect("}")) return nullptr;
                return sealed(std::move(e));
            }
        }
        return fail_at(pos, "unexpected " + describe(tok_));
    }
};

}  // namespace

// Joins the parser's tree with a copy of the source. The copy is needed because the parameter is
// only a view, while source() must work for as long as the program exists.
util::Result<Program> compile(std::string_view source) {
    Parser parser(source);
    auto root = QV_TRY(parser.parse());
    Program p;
    // The tree becomes const and shared: copies of the program refer to the same nodes, and the
    // last one releases them.
    p.root_ = std::shared_ptr<const Expr>(std::move(root));
    p.source_ = std::string(source);
    return p;
}

}  // namespace installer_commons::cel
