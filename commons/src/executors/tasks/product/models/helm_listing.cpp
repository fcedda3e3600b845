// The readers of helm's JSON answers (release listings, repositories, release metadata).
//
// nlohmann-json's SAX parser checks the syntax and decodes the tokens; the handler here reads
// records of named text or u32 fields, each exactly once, other keys read and dropped. The
// handler follows where each token starts in the text so that every error names the line and
// column, and the reasons and positions are the ones a strict JSON reader gives: the position
// is the character read last (a value of the wrong kind: its first character; a duplicate key:
// its closing quote; a missing field: the closing brace; the end of input: the last character).
#include <array>
#include <optional>
#include <span>
#include <variant>

#include "executors/tasks/product/models/helm_client.h"

namespace installer_commons::executors::tasks::product::models {

namespace {

constexpr std::size_t max_depth = 128;

enum class FieldKind { Text, U32 };
struct FieldSpec {
    std::string_view name;
    FieldKind kind;
};
using FieldValue = std::variant<std::string, std::uint32_t>;
// The fields of one object, in the order its field list names them.
using Record = std::vector<FieldValue>;

struct ReadFailure {
    std::string reason;
    std::size_t offset = 0;  // bytes read when the reader stopped
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A value as far as its kind goes: what a mismatch names.
struct Seen {
    enum Kind { map, sequence, string, boolean, null, number } kind;
    std::string text;  // the decoded string, the literal, or the number as written
};

std::string describe(const Seen& v) {
    switch (v.kind) {
        case Seen::map: return "map";
        case Seen::sequence: return "sequence";
        case Seen::string: return "string \"" + v.text + "\"";
        case Seen::boolean: return "boolean `" + v.text + "`";
        case Seen::null: return "unit value";
        case Seen::number: break;
    }
    const bool floating = v.text.find_first_of(".eE") != std::string::npos;
    return std::string(floating ? "floating point `" : "integer `") + v.text + "`";
}

class ListingReader : public nlohmann::json_sax<nlohmann::json> {
public:
    // `struct_name` names the records in type errors; `single` reads one record, not an array.
    ListingReader(std::string_view text, std::string_view struct_name, std::span<const FieldSpec> fields, bool single)
        : text_(text), struct_name_(struct_name), specs_(fields), single_(single) {}

    std::expected<std::vector<Record>, ReadFailure> read() {
        // The parser would pass over a byte-order mark; to this reader it is not JSON.
        if (text_.starts_with("\xEF\xBB\xBF")) return std::unexpected(ReadFailure{"expected value", 1});
        const bool parsed = nlohmann::json::sax_parse(text_.begin(), text_.end(), this,
                                                      nlohmann::json::input_format_t::json, false);
        if (failure_) return std::unexpected(*failure_);
        if (!parsed || !done_) return std::unexpected(ReadFailure{"EOF while parsing a value", text_.size()});
        const std::size_t rest = skip_ws(cursor_);
        if (rest < text_.size()) return std::unexpected(ReadFailure{"trailing characters", rest + 1});
        return std::move(records_);
    }

    bool null() override { return value({Seen::null, "null"}, 4); }
    bool boolean(bool b) override { return value({Seen::boolean, b ? "true" : "false"}, b ? 4 : 5); }
    bool number_integer(number_integer_t) override { return number(); }
    bool number_unsigned(number_unsigned_t) override { return number(); }
    bool number_float(number_float_t, const string_t&) override { return number(); }
    bool string(string_t& s) override {
        const std::size_t at = token_start();
        return value({Seen::string, std::move(s)}, string_end(at) - at);
    }
    bool binary(binary_t&) override { return fail("expected value", token_start() + 1); }

    bool start_object(std::size_t) override { return open({Seen::map, {}}); }
    bool start_array(std::size_t) override { return open({Seen::sequence, {}}); }

    bool key(string_t& k) override {
        const std::size_t at = token_start();
        Frame& f = frames_.back();
        f.key_end = string_end(at);
        f.field = specs_.size();
        if (f.kind == Frame::record)
            for (std::size_t i = 0; i < specs_.size(); ++i)
                if (k == specs_[i].name) f.field = i;
        f.key = std::move(k);
        f.expect = Expect::colon;
        cursor_ = f.key_end;
        return true;
    }

    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        if (failure_) return false;
        // Where the parser stood: the separator it may have read since the last token is
        // taken here, so that `at` is where the offending token starts.
        std::size_t at = skip_ws(cursor_);
        Expect expect = frames_.empty() ? Expect::value : frames_.back().expect;
        bool after_comma = false;
        if (!frames_.empty() && at < text_.size()) {
            Frame& f = frames_.back();
            if (expect == Expect::comma_or_close && text_[at] == ',') {
                expect = f.is_object() ? Expect::key : Expect::value;
                after_comma = true;
                at = skip_ws(at + 1);
            } else if (expect == Expect::colon && text_[at] == ':') {
                expect = Expect::value;
                at = skip_ws(at + 1);
            }
        }
        const bool eof = at >= text_.size();
        const char c = eof ? '\0' : text_[at];
        const Frame* f = frames_.empty() ? nullptr : &frames_.back();
        const char* in = f == nullptr || !f->is_object() ? "EOF while parsing a list" : "EOF while parsing an object";
        switch (expect) {
            case Expect::colon: return eof ? fail(in, at) : fail("expected `:`", at + 1);
            case Expect::comma_or_close:
                if (eof) return fail(in, at);
                return fail(f->is_object() ? "expected `,` or `}`" : "expected `,` or `]`", at + 1);
            case Expect::key:
                if (eof) return fail(in, at);
                if (c == '"') return string_error(position, ex);
                return fail(c == '}' && after_comma ? "trailing comma" : "key must be a string", at + 1);
            case Expect::value: break;
        }
        if (f != nullptr && f->kind == Frame::record && duplicate(*f)) return fail_duplicate(*f);
        if (eof) return fail(f != nullptr && f->kind == Frame::skip_array ? in : "EOF while parsing a value", at);
        if (c == ']' && after_comma) return fail("trailing comma", at + 1);
        if (c == '"') return string_error(position, ex);
        if (position > text_.size()) return fail("EOF while parsing a value", text_.size());
        if (c == 't' || c == 'f' || c == 'n') return fail("expected ident", position);
        if (c == '-' || is_digit(c)) {
            // A number the parser refuses as too large is still a number to the reader.
            if (ex.id == 406) return number() ? fail("number out of range", cursor_) : false;
            return fail("invalid number", position);
        }
        return fail("expected value", at + 1);
    }

private:
    enum class Expect { value, key, colon, comma_or_close };
    struct Frame {
        enum Kind { records, record, skip_object, skip_array } kind;
        Expect expect;
        std::size_t depth = 0;                          // skipped values: how deep
        std::vector<std::optional<FieldValue>> fields;  // record: what was read so far
        std::size_t field = 0;                          // record: the index of the key just read
        std::size_t key_end = 0;                        // record: just after that key
        std::string key;
        bool is_object() const { return kind == record || kind == skip_object; }
    };

    std::size_t skip_ws(std::size_t p) const {
        while (p < text_.size() && is_ws(text_[p])) ++p;
        return p;
    }
    // Where the token just parsed starts: after white space and the separator before it.
    std::size_t token_start() const {
        std::size_t p = skip_ws(cursor_);
        if (p < text_.size() && (text_[p] == ',' || text_[p] == ':')) p = skip_ws(p + 1);
        return p;
    }
    // Just after the closing quote of the string (already checked by the parser) at `at`.
    std::size_t string_end(std::size_t at) const {
        std::size_t p = at + 1;
        while (p < text_.size() && text_[p] != '"') p += text_[p] == '\\' ? 2 : 1;
        return p + 1;
    }
    // Just after the number at `at`, as the grammar reads it (digits after a leading zero too).
    std::size_t number_end(std::size_t at) const {
        std::size_t p = at;
        const auto digits = [&] { while (p < text_.size() && is_digit(text_[p])) ++p; };
        if (p < text_.size() && text_[p] == '-') ++p;
        digits();
        if (p + 1 < text_.size() && text_[p] == '.' && is_digit(text_[p + 1])) {
            ++p;
            digits();
        }
        if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
            ++p;
            if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
            digits();
        }
        return p;
    }

    bool fail(std::string reason, std::size_t offset) {
        failure_ = ReadFailure{std::move(reason), offset};
        return false;
    }
    bool fail_duplicate(const Frame& f) { return fail("duplicate field `" + f.key + "`", f.key_end); }
    bool duplicate(const Frame& f) const { return f.field < specs_.size() && f.fields[f.field].has_value(); }

    bool string_error(std::size_t position, const nlohmann::detail::exception& ex) {
        const std::string_view what = ex.what();
        if (what.find("control character") != std::string_view::npos)
            return fail("control character (\\u0000-\\u001F) found while parsing a string", position);
        if (what.find("must follow U+D800") != std::string_view::npos)
            return fail("lone trailing surrogate in hex escape", position);
        if (what.find("must be followed by U+DC00") != std::string_view::npos) {
            // The parser read on to see what follows the leading half: one character that is
            // not a backslash, a backslash and something other than "u", or a whole escape.
            // The reader stops where the leading half ends unless a whole escape followed.
            if (position >= 2 && text_[position - 2] == '\\') return fail("lone leading surrogate in hex escape", position - 2);
            if (position >= 6 && text_.substr(position - 6, 2) == "\\u" && is_hex(text_.substr(position - 4, 4)))
                return fail("lone leading surrogate in hex escape", position);
            return fail("lone leading surrogate in hex escape", position - 1);
        }
        if (position > text_.size()) return fail("EOF while parsing a string", text_.size());
        if (what.find("ill-formed UTF-8") != std::string_view::npos) return fail("invalid UTF-8 in a string", position);
        return fail("invalid escape", position);
    }
    static bool is_hex(std::string_view s) {
        for (char c : s)
            if (!is_digit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
        return s.size() == 4;
    }

    bool number() {
        const std::size_t at = token_start();
        const std::size_t end = number_end(at);
        const std::string raw(text_.substr(at, end - at));
        const std::size_t lead = raw.front() == '-' ? 1 : 0;
        if (raw.size() > lead + 1 && raw[lead] == '0' && is_digit(raw[lead + 1])) return fail("invalid number", at + lead + 2);
        return value({Seen::number, raw}, end - at);
    }

    bool wrong_type(const Seen& v, std::string_view expected, std::size_t at) {
        return fail("invalid type: " + describe(v) + ", expected " + std::string(expected), at + 1);
    }

    // A scalar of `length` bytes, or (from open) the start of a container.
    bool value(Seen v, std::size_t length) {
        const std::size_t at = token_start();
        const bool container = v.kind == Seen::map || v.kind == Seen::sequence;
        if (frames_.empty()) {
            if (single_) {
                if (v.kind != Seen::map) return wrong_type(v, "struct " + std::string(struct_name_), at);
                return push(Frame::record, at);
            }
            if (v.kind != Seen::sequence) return wrong_type(v, "a sequence", at);
            return push(Frame::records, at);
        }
        Frame& f = frames_.back();
        f.expect = Expect::comma_or_close;
        switch (f.kind) {
            case Frame::records:
                if (v.kind != Seen::map) return wrong_type(v, "struct " + std::string(struct_name_), at);
                return push(Frame::record, at);
            case Frame::record:
                if (f.field < specs_.size()) {
                    if (duplicate(f)) return fail_duplicate(f);
                    auto read = field_value(std::move(v), specs_[f.field].kind, at);
                    if (!read) return false;
                    f.fields[f.field] = std::move(*read);
                    break;
                }
                if (container) return push(v.kind == Seen::map ? Frame::skip_object : Frame::skip_array, at, 1);
                break;
            case Frame::skip_object:
            case Frame::skip_array:
                if (container) {
                    const std::size_t depth = f.depth + 1;
                    return push(v.kind == Seen::map ? Frame::skip_object : Frame::skip_array, at, depth);
                }
                break;
        }
        cursor_ = at + length;
        return true;
    }

    std::optional<FieldValue> field_value(Seen v, FieldKind kind, std::size_t at) {
        if (kind == FieldKind::Text) {
            if (v.kind != Seen::string) return wrong_type(v, "a string", at), std::nullopt;
            return FieldValue(std::move(v.text));
        }
        if (v.kind != Seen::number) return wrong_type(v, "u32", at), std::nullopt;
        const std::string& num = v.text;
        if (num.find_first_of(".eE") != std::string::npos)
            return fail("invalid type: floating point `" + num + "`, expected u32", at + 1), std::nullopt;
        std::uint64_t value = 0;
        bool out_of_range = num.front() == '-' && num != "-0";
        for (char d : num) {
            if (d == '-' || out_of_range) continue;
            value = value * 10 + static_cast<std::uint64_t>(d - '0');
            if (value > 0xFFFFFFFFull) out_of_range = true;
        }
        if (out_of_range) return fail("invalid value: integer `" + num + "`, expected u32", at + 1), std::nullopt;
        return FieldValue(static_cast<std::uint32_t>(value));
    }

    bool open(Seen v) { return value(std::move(v), 1); }

    bool push(Frame::Kind kind, std::size_t at, std::size_t depth = 0) {
        if (depth + 1 > max_depth) return fail("recursion limit exceeded", at + 1);
        Frame f{kind, kind == Frame::record || kind == Frame::skip_object ? Expect::key : Expect::value};
        f.depth = depth;
        if (kind == Frame::record) f.fields.resize(specs_.size());
        frames_.push_back(std::move(f));
        cursor_ = at + 1;
        return true;
    }

    bool close() {
        const std::size_t at = skip_ws(cursor_);
        cursor_ = at + 1;
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        if (f.kind == Frame::record) {
            Record record;
            for (std::size_t i = 0; i < specs_.size(); ++i) {
                if (!f.fields[i]) return fail("missing field `" + std::string(specs_[i].name) + "`", cursor_);
                record.push_back(std::move(*f.fields[i]));
            }
            records_.push_back(std::move(record));
        }
        if (frames_.empty()) done_ = true;
        return true;
    }

    std::string_view text_;
    std::string_view struct_name_;
    std::span<const FieldSpec> specs_;
    bool single_;
    std::size_t cursor_ = 0;  // just after the last token the handler saw
    std::vector<Frame> frames_;
    std::vector<Record> records_;
    bool done_ = false;
    std::optional<ReadFailure> failure_;
};

// Line (from 1) and column (characters, 0 before the first) of the character read last.
JsonPosition position_at(std::string_view text, std::size_t offset) {
    JsonPosition p;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++p.line;
            p.column = 0;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++p.column;
        }
    }
    return p;
}

std::expected<std::vector<Record>, HelmError> read_records(std::string_view text, std::string_view struct_name,
                                                           std::span<const FieldSpec> fields, bool single) {
    auto records = ListingReader(text, struct_name, fields, single).read();
    if (!records) return std::unexpected(helm_parse_error(records.error().reason, position_at(text, records.error().offset)));
    return std::move(*records);
}

std::string take_text(FieldValue& v) { return std::move(std::get<std::string>(v)); }

}  // namespace

HelmResult<std::vector<context::HelmListEntry>> read_helm_list(std::string_view text) {
    static constexpr std::array<FieldSpec, 3> fields{
        {{"name", FieldKind::Text}, {"namespace", FieldKind::Text}, {"chart", FieldKind::Text}}};
    auto records = read_records(text, "HelmListEntry", fields, false);
    if (!records) return std::unexpected(records.error());
    std::vector<context::HelmListEntry> entries;
    for (auto& r : *records) entries.push_back({take_text(r[0]), take_text(r[1]), take_text(r[2])});
    return entries;
}

HelmResult<std::vector<HelmRepo>> read_helm_repos(std::string_view text) {
    static constexpr std::array<FieldSpec, 2> fields{{{"name", FieldKind::Text}, {"url", FieldKind::Text}}};
    auto records = read_records(text, "HelmRepo", fields, false);
    if (!records) return std::unexpected(records.error());
    std::vector<HelmRepo> repos;
    for (auto& r : *records) repos.push_back({take_text(r[0]), take_text(r[1])});
    return repos;
}

HelmResult<ReleaseMetadata> read_release_metadata(std::string_view text) {
    static constexpr std::array<FieldSpec, 7> fields{{{"name", FieldKind::Text},
                                                      {"chart", FieldKind::Text},
                                                      {"version", FieldKind::Text},
                                                      {"appVersion", FieldKind::Text},
                                                      {"namespace", FieldKind::Text},
                                                      {"revision", FieldKind::U32},
                                                      {"status", FieldKind::Text}}};
    auto records = read_records(text, "ReleaseMetadata", fields, true);
    if (!records) return std::unexpected(records.error());
    auto& r = records->front();
    return ReleaseMetadata{take_text(r[0]), take_text(r[1]), take_text(r[2]), take_text(r[3]),
                           take_text(r[4]), std::get<std::uint32_t>(r[5]), take_text(r[6])};
}

}  // namespace installer_commons::executors::tasks::product::models
