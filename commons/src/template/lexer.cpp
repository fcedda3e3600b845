/*
 * Splits a template's source in one forward pass: run() finds the nearest start delimiter, stores
 * the text before it, reads the tag and goes on behind it. next_tag() only looks ahead, while
 * tokens() and raw_body() move pos_ past what they read. advance_to() brings the line count up to
 * pos_, so it has to follow the reading of a tag. A "-" at the end of a tag concerns text that has
 * not been read yet, so it is carried forward in strip_next. The first failure ends the run and no
 * pieces are returned.
 */
#include "template/lexer.h"

#include <algorithm>
#include <cctype>

#include "util/unicode.h"

namespace installer_commons::template_engine {

namespace {

// Keeps the syntax and the name by reference and the source as a view, so all three must outlive
// it. The reading position is never reset, so one object serves for one run().
class Lexer {
public:
    Lexer(std::string_view src, const Syntax& syntax, const std::string& name)
        : src_(src), syntax_(syntax), name_(name) {}

    util::Result<std::vector<Piece>> run() {
        std::vector<Piece> pieces;
        bool strip_next = false;
        // The bound includes src_.size(), so a source that is empty or ends in a tag gets one last
        // pass, which finds no tag and leaves through the break.
        while (pos_ <= src_.size()) {
            auto [at, which] = next_tag();
            std::string_view text = src_.substr(pos_, at - pos_);
            std::size_t tag_line = line_ + count_lines(text, 0, text.size());
            if (strip_next) text = lstrip(text);
            strip_next = false;
            // Only a "-" directly behind the delimiter counts. With "{{" as the delimiter,
            // "{{-1}}" strips and holds the number 1, while "{{ -1 }}" holds minus one.
            bool tag_strips_before = which >= 0 && at + start(which).size() < src_.size() &&
                                     src_[at + start(which).size()] == '-';
            if (tag_strips_before) text = rstrip(text);
            // line_ has not moved yet, so the piece carries the line on which its text began
            // before stripping. Text stripped to nothing gives no piece.
            if (!text.empty()) pieces.push_back(Piece{Piece::literal_text, std::string(text), {}, static_cast<int>(line_)});
            advance_to(at);
            if (which < 0) break;
            pos_ = at + start(which).size() + (tag_strips_before ? 1 : 0);
            int line = static_cast<int>(tag_line);
            if (which == 2) {  // comment
                // A plain search: quotes inside a comment do not hide its end delimiter.
                std::size_t end = src_.find(syntax_.comment_end, pos_);
                if (end == std::string_view::npos)
                    return fail_at(line, "unterminated comment, expected '" + syntax_.comment_end + "'");
                // The test end > pos_ keeps the "-" of the start delimiter from being used twice:
                // with "{#" and "#}", the comment "{#-#}" strips before itself only.
                strip_next = end > pos_ && src_[end - 1] == '-';
                advance_to(end + syntax_.comment_end.size());
                continue;
            }
            const std::string& close = which == 0 ? syntax_.variable_end : syntax_.block_end;
            Piece piece{which == 0 ? Piece::variable : Piece::block, {}, {}, line};
            QV_TRY_VOID(tokens(close, line, piece.toks, strip_next));
            // The position stays the same; the call counts the newlines inside the tag, which
            // tokens() passed without updating line_.
            advance_to(pos_);
            // The two tokens are the name and the end token, so "raw" followed by anything else
            // stays an ordinary block piece.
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
    // Remembered offsets, indexed like start(). npos is a valid entry meaning that the delimiter
    // does not occur again. They are mutable because next_tag() is const and they only save
    // repeated searches.
    mutable std::size_t found_[3] = {0, 0, 0};
    mutable bool found_valid_[3] = {false, false, false};

    // The numbers are fixed: 0 is a variable, 1 a block, 2 a comment. run() tests for them and the
    // remembered offsets use them as indexes.
    const std::string& start(int which) const {
        return which == 0 ? syntax_.variable_start : which == 1 ? syntax_.block_start : syntax_.comment_start;
    }

    static std::size_t count_lines(std::string_view s, std::size_t from, std::size_t to) {
        std::size_t n = 0;
        for (std::size_t i = from; i < to && i < s.size(); ++i)
            if (s[i] == '\n') ++n;
        return n;
    }

    // Counts from counted_ onwards, so no newline is counted twice. A p before counted_ would set
    // pos_ back but leave line_ as it was.
    void advance_to(std::size_t p) {
        line_ += count_lines(src_, counted_, p);
        counted_ = std::max(counted_, p);
        pos_ = p;
    }

    std::unexpected<util::Error> fail_at(int line, const std::string& msg) const {
        return syntax_error(name_, line, msg);
    }

    // The earliest start delimiter at or after pos_ (the longest one when two start there).
    // Each delimiter's next position is remembered until the reading passes it, so that a
    // delimiter that never occurs is searched for once, not once per tag.
    std::pair<std::size_t, int> next_tag() const {
        // If no delimiter is found, the end of the source and -1 are returned, which makes the
        // rest plain text.
        std::size_t best = src_.size();
        int which = -1;
        for (int w = 0; w < 3; ++w) {
            // A remembered offset equal to pos_ is still good, since that tag has not been read.
            // npos is kept too, because a search from further on cannot find more.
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

    // The character at `at` for a message: the whole of a UTF-8 sequence, a byte that starts
    // none as \xHH.
    std::string character_at(std::size_t at) const {
        const std::string_view rest = src_.substr(at);
        if (static_cast<unsigned char>(rest[0]) < 0x80) return std::string(1, rest[0]);
        const auto d = util::decode_utf8(rest);
        // The first and last characters of the quoted form are cut off, as the message puts its
        // own quotes around the result.
        const std::string quoted = util::debug_quoted(rest.substr(0, d.valid ? d.length : 1));
        return quoted.substr(1, quoted.size() - 2);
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

    // Reads from pos_ to behind the closing delimiter. On success the list ends with an end token,
    // which the parser needs in order to stop. strip_after is set to true but never cleared here,
    // so the caller must pass it in as false. A missing close is reported at the line of the tag,
    // other errors at tok_line.
    util::Status tokens(const std::string& close, int line, std::vector<Tok>& out, bool& strip_after) {
        int tok_line = line;
        for (;;) {
            while (pos_ < src_.size() && is_space(src_[pos_])) {
                if (src_[pos_] == '\n') ++tok_line;
                ++pos_;
            }
            if (pos_ >= src_.size()) return fail_at(line, "unexpected end of template, expected '" + close + "'");
            // Looked for only between tokens, so a closing delimiter inside a quoted string is
            // part of the string.
            if (src_.substr(pos_, close.size()) == close) {
                pos_ += close.size();
                out.push_back(Tok{TokKind::end, {}, {}, tok_line});
                return {};
            }
            // Has to come before the token rules: "-" alone is no token, so "x -}}" would
            // otherwise fail as an unexpected character.
            if (src_[pos_] == '-' && src_.substr(pos_ + 1, close.size()) == close) {
                strip_after = true;
                pos_ += 1 + close.size();
                out.push_back(Tok{TokKind::end, {}, {}, tok_line});
                return {};
            }
            char c = src_[pos_];
            Tok t;
            t.line = tok_line;
            // Words such as "and" or "is" become plain names here; the parser gives them their
            // meaning.
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
                std::size_t s = pos_;
                while (pos_ < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '_'))
                    ++pos_;
                t.kind = TokKind::name;
                t.text = std::string(src_.substr(s, pos_ - s));
            } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                       (c == '-' && pos_ + 1 < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_ + 1])))) {
                // A minus sign belongs to the number, as there is no subtraction: "a -1" gives a
                // name and a number, and the parser refuses the number as left over.
                std::size_t s = pos_++;
                bool is_float = false;
                while (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) ++pos_;
                // The dot joins the number only if a digit follows. "1.5" is one float, while
                // "items.0.name" gives 0, a dot and a name.
                if (pos_ + 1 < src_.size() && src_[pos_] == '.' && std::isdigit(static_cast<unsigned char>(src_[pos_ + 1]))) {
                    is_float = true;
                    ++pos_;
                    while (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) ++pos_;
                }
                std::string num(src_.substr(s, pos_ - s));
                // The conversions throw when a value does not fit: 9223372036854775807 is accepted
                // and one more is refused. The exception becomes an ordinary error result here.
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
                            // An unknown escape keeps its backslash, so \d stays two characters.
                            default: text += '\\'; text += e;
                        }
                        continue;
                    }
                    text += d;
                }
                (void)s;
                // Refused here, as the expression language refuses it: a literal is compared,
                // looked up and quoted in messages as text.
                if (!util::is_valid_utf8(text)) return fail_at(tok_line, "string literal is not valid UTF-8");
                t.kind = TokKind::string;
                t.text = std::move(text);
            } else {
                // Tried before the single characters; otherwise "<=" would be cut into "<" and a
                // lone "=", which is refused below.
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
                        return fail_at(tok_line, "unexpected character '" + character_at(pos_) + "'");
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
        // pos_ stays at the start of the body while search and p probe ahead. The first complete
        // endraw tag ends the block, so raw blocks do not nest.
        std::size_t search = pos_;
        for (;;) {
            std::size_t at = src_.find(syntax_.block_start, search);
            if (at == std::string_view::npos) return fail_at(line, "missing endraw for raw block");
            std::size_t p = at + syntax_.block_start.size();
            bool strip_before = p < src_.size() && src_[p] == '-';
            if (strip_before) ++p;
            while (p < src_.size() && is_space(src_[p])) ++p;
            if (src_.substr(p, 6) != "endraw") {
                // Goes on one character further, not behind the delimiter, so an overlapping start
                // is not missed: with "[[" and "]]", the tag in "[[[endraw]]" begins at the second
                // bracket.
                search = at + 1;
                continue;
            }
            p += 6;
            while (p < src_.size() && is_space(src_[p])) ++p;
            bool strip_after = p < src_.size() && src_[p] == '-';
            if (strip_after) ++p;
            // The name alone is not enough: "endrawx" or an endraw with arguments is still body
            // text.
            if (src_.substr(p, syntax_.block_end.size()) != syntax_.block_end) {
                search = at + 1;
                continue;
            }
            std::string_view body = src_.substr(pos_, at - pos_);
            // strip_next still holds the "-" of the opening raw tag here. It must be used before
            // the value from the endraw tag replaces it below.
            if (strip_next) body = lstrip(body);
            if (strip_before) body = rstrip(body);
            if (!body.empty()) pieces.push_back(Piece{Piece::literal_text, std::string(body), {}, line});
            strip_next = strip_after;
            advance_to(p + syntax_.block_end.size());
            return {};
        }
    }
};

}  // namespace

// The pieces own copies of their text, so the result does not depend on the source staying alive.
util::Result<std::vector<Piece>> lex(std::string_view source, const Syntax& syntax, const std::string& name) {
    return Lexer(source, syntax, name).run();
}

}  // namespace installer_commons::template_engine
