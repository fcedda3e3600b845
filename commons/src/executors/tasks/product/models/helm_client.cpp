#include "executors/tasks/product/models/helm_client.h"

#include <array>
#include <cstdlib>
#include <tuple>
#include <utility>

#include "util/child_process.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace installer_commons::executors::tasks::product::models {

QV_LOG_TARGET("installer_commons::executors::tasks::product::models::helm_client")

HelmError helm_parse_error(std::string_view reason, std::optional<JsonPosition> position) {
    std::string text(reason);
    if (position) text += " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
    return HelmError(HelmError::Kind::Parse, std::move(text));
}

// ---------------------------------------------------------------------------------------------
// Finding helm

std::optional<std::filesystem::path> find_executable(std::string_view name) { return util::find_executable(name); }

HelmResult<HelmClient> create_helm_client(const config::KubernetesCluster& cluster) {
    auto handle = kubeconfig::models::kubeconfig_for_cluster(cluster);
    if (!handle) return std::unexpected(HelmError(HelmError::Kind::Other, handle.error().display()));
    const auto helm = find_executable("helm");
    if (!helm) return std::unexpected(HelmError(HelmError::Kind::NotFound, "Helm binary not found in PATH"));
    HelmClient client;
    client.helm_path = util::to_utf8_lossy(helm->string());
    client.kubeconfig_path = util::to_utf8_lossy(handle->path.string());
    client.context = handle->context;
    client.kubeconfig = std::move(*handle);
    QV_DEBUG("Using kubeconfig: {} with context: {}", client.kubeconfig_path, client.context);
    return client;
}

// ---------------------------------------------------------------------------------------------
// Reading the listing

namespace {

struct ReadFailure {
    std::string reason;
    JsonPosition position;
};

template <typename T>
using Read = std::expected<T, ReadFailure>;

constexpr std::size_t max_depth = 128;

class ListReader {
public:
    explicit ListReader(std::string_view text) : text_(text) {}

    Read<std::vector<context::HelmListEntry>> read() {
        skip_ws();
        if (at_end()) return fail("EOF while parsing a value");
        if (peek() != '[') return wrong_type("a sequence");
        bump();
        std::vector<context::HelmListEntry> entries;
        skip_ws();
        if (!at_end() && peek() == ']') {
            bump();
        } else {
            while (true) {
                auto entry = read_entry();
                if (!entry) return std::unexpected(entry.error());
                entries.push_back(std::move(*entry));
                skip_ws();
                if (at_end()) return fail("EOF while parsing a list");
                const char c = bump();
                if (c == ']') break;
                if (c != ',') return fail("expected `,` or `]`");
                skip_ws();
                if (!at_end() && peek() == ']') {
                    bump();
                    return fail("trailing comma");
                }
            }
        }
        skip_ws();
        if (!at_end()) {
            bump();
            return fail("trailing characters");
        }
        return entries;
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }
    char bump() {
        const char c = text_[pos_++];
        if (c == '\n') {
            ++line_;
            column_ = 0;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++column_;
        }
        return c;
    }
    void skip_ws() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) bump();
    }
    JsonPosition here() const { return {line_, column_}; }
    std::unexpected<ReadFailure> fail(std::string reason) const { return std::unexpected(ReadFailure{std::move(reason), here()}); }
    std::unexpected<ReadFailure> fail_at(std::string reason, JsonPosition at) const {
        return std::unexpected(ReadFailure{std::move(reason), at});
    }

    // The value that starts here is of the wrong kind: describe it (reading it when that is
    // needed for the description) and point at its first character.
    std::unexpected<ReadFailure> wrong_type(std::string_view expected) {
        const auto saved = std::tuple(pos_, line_, column_);
        bump();
        const JsonPosition start = here();
        std::tie(pos_, line_, column_) = saved;
        std::string found;
        const char c = peek();
        if (c == '{') found = "map";
        else if (c == '[') found = "sequence";
        else if (c == '"') {
            auto s = read_string();
            if (!s) return std::unexpected(s.error());
            found = "string \"" + *s + "\"";
        } else if (c == 't' || c == 'f' || c == 'n') {
            auto lit = read_literal();
            if (!lit) return std::unexpected(lit.error());
            found = *lit == "null" ? std::string("unit value") : "boolean `" + *lit + "`";
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            auto num = read_number();
            if (!num) return std::unexpected(num.error());
            const bool floating = num->find_first_of(".eE") != std::string::npos;
            found = std::string(floating ? "floating point `" : "integer `") + *num + "`";
        } else {
            bump();
            return fail("expected value");
        }
        return fail_at("invalid type: " + found + ", expected " + std::string(expected), start);
    }

    Read<context::HelmListEntry> read_entry() {
        skip_ws();
        if (at_end()) return fail("EOF while parsing a value");
        if (peek() != '{') return wrong_type("struct HelmListEntry");
        bump();
        std::array<std::optional<std::string>, 3> fields;
        static constexpr std::array<std::string_view, 3> names{"name", "namespace", "chart"};
        skip_ws();
        if (!at_end() && peek() == '}') {
            bump();
        } else {
            while (true) {
                skip_ws();
                if (at_end()) return fail("EOF while parsing an object");
                if (peek() != '"') {
                    if (peek() == '}') {
                        bump();
                        return fail("trailing comma");
                    }
                    bump();
                    return fail("key must be a string");
                }
                auto key = read_string();
                if (!key) return std::unexpected(key.error());
                const JsonPosition key_end = here();
                skip_ws();
                if (at_end()) return fail("EOF while parsing an object");
                if (bump() != ':') return fail("expected `:`");
                skip_ws();
                std::size_t index = names.size();
                for (std::size_t i = 0; i < names.size(); ++i)
                    if (*key == names[i]) index = i;
                if (index < names.size()) {
                    if (fields[index]) return fail_at("duplicate field `" + *key + "`", key_end);
                    if (at_end()) return fail("EOF while parsing a value");
                    if (peek() != '"') return wrong_type("a string");
                    auto value = read_string();
                    if (!value) return std::unexpected(value.error());
                    fields[index] = std::move(*value);
                } else {
                    auto skipped = skip_value(1);
                    if (!skipped) return std::unexpected(skipped.error());
                }
                skip_ws();
                if (at_end()) return fail("EOF while parsing an object");
                const char c = bump();
                if (c == '}') break;
                if (c != ',') return fail("expected `,` or `}`");
            }
        }
        for (std::size_t i = 0; i < names.size(); ++i)
            if (!fields[i]) return fail("missing field `" + std::string(names[i]) + "`");
        return context::HelmListEntry{std::move(*fields[0]), std::move(*fields[1]), std::move(*fields[2])};
    }

    // Reads and drops one value of any kind (a key this listing does not use).
    Read<void> skip_value(std::size_t depth) {
        if (at_end()) return fail("EOF while parsing a value");
        const char c = peek();
        if (c == '"') {
            auto s = read_string();
            if (!s) return std::unexpected(s.error());
            return {};
        }
        if (c == 't' || c == 'f' || c == 'n') {
            auto lit = read_literal();
            if (!lit) return std::unexpected(lit.error());
            return {};
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            auto num = read_number();
            if (!num) return std::unexpected(num.error());
            return {};
        }
        if (c != '[' && c != '{') {
            bump();
            return fail("expected value");
        }
        bump();
        if (depth + 1 > max_depth) return fail("recursion limit exceeded");
        const bool object = c == '{';
        const char close = object ? '}' : ']';
        const std::string eof = object ? "EOF while parsing an object" : "EOF while parsing a list";
        skip_ws();
        if (!at_end() && peek() == close) {
            bump();
            return {};
        }
        while (true) {
            skip_ws();
            if (at_end()) return fail(eof);
            if (object) {
                if (peek() != '"') {
                    const char k = bump();
                    return fail(k == '}' ? "trailing comma" : "key must be a string");
                }
                auto key = read_string();
                if (!key) return std::unexpected(key.error());
                skip_ws();
                if (at_end()) return fail(eof);
                if (bump() != ':') return fail("expected `:`");
                skip_ws();
            } else if (peek() == ']') {
                bump();
                return fail("trailing comma");
            }
            auto inner = skip_value(depth + 1);
            if (!inner) return inner;
            skip_ws();
            if (at_end()) return fail(eof);
            const char n = bump();
            if (n == close) return {};
            if (n != ',') return fail(object ? "expected `,` or `}`" : "expected `,` or `]`");
        }
    }

    Read<std::string> read_literal() {
        for (std::string_view lit : {"true", "false", "null"}) {
            if (text_.substr(pos_, lit.size()) == lit) {
                for (std::size_t i = 0; i < lit.size(); ++i) bump();
                return std::string(lit);
            }
        }
        // Consume the matching prefix to point at the first wrong character.
        const std::string_view lit = peek() == 't' ? "true" : peek() == 'f' ? "false" : "null";
        for (std::size_t i = 0; i < lit.size(); ++i) {
            if (at_end()) return fail("EOF while parsing a value");
            if (bump() != lit[i]) return fail("expected ident");
        }
        return fail("expected ident");
    }

    Read<std::string> read_number() {
        const std::size_t start = pos_;
        const auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
        if (peek() == '-') bump();
        if (!digit()) {
            if (at_end()) return fail("EOF while parsing a value");
            bump();
            return fail("invalid number");
        }
        if (peek() == '0') {
            bump();
            if (digit()) {
                bump();
                return fail("invalid number");
            }
        } else {
            while (digit()) bump();
        }
        if (!at_end() && peek() == '.') {
            bump();
            if (!digit()) {
                if (at_end()) return fail("EOF while parsing a value");
                bump();
                return fail("invalid number");
            }
            while (digit()) bump();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            bump();
            if (!at_end() && (peek() == '+' || peek() == '-')) bump();
            if (!digit()) {
                if (at_end()) return fail("EOF while parsing a value");
                bump();
                return fail("invalid number");
            }
            while (digit()) bump();
        }
        return std::string(text_.substr(start, pos_ - start));
    }

    Read<unsigned> read_hex4() {
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return fail("EOF while parsing a string");
            const char c = bump();
            const int digit = util::hex_digit_value(c);
            if (digit < 0) return fail("invalid escape");
            value = (value << 4) | static_cast<unsigned>(digit);
        }
        return value;
    }

    static void append_utf8(std::string& out, char32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // At an opening quote.
    Read<std::string> read_string() {
        bump();
        std::string out;
        while (true) {
            if (at_end()) return fail("EOF while parsing a string");
            const char c = bump();
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at_end()) return fail("EOF while parsing a string");
            const char e = bump();
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    auto first = read_hex4();
                    if (!first) return std::unexpected(first.error());
                    char32_t cp = *first;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (text_.substr(pos_, 2) != "\\u") {
                            return fail("lone leading surrogate in hex escape");
                        }
                        bump();
                        bump();
                        auto second = read_hex4();
                        if (!second) return std::unexpected(second.error());
                        if (*second < 0xDC00 || *second > 0xDFFF) return fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: return fail("invalid escape");
            }
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t column_ = 0;
};

}  // namespace

HelmResult<std::vector<context::HelmListEntry>> read_helm_list(std::string_view text) {
    auto entries = ListReader(text).read();
    if (!entries) return std::unexpected(helm_parse_error(entries.error().reason, entries.error().position));
    return std::move(*entries);
}

// ---------------------------------------------------------------------------------------------
// Listing

HelmResult<context::DeployedCharts> list_deployed_charts(const HelmClient& client, std::chrono::milliseconds time_limit) {
    QV_DEBUG("Listing deployed Helm charts across all namespaces");
    util::ChildCommand command;
    command.program = client.helm_path;
    command.env.emplace_back("KUBECONFIG", client.kubeconfig_path);
    command.args = {"--kube-context", client.context, "list", "--all-namespaces", "--deployed", "--max", "1000",
                    "--output", "json"};
    command.time_limit = time_limit;
    QV_DEBUG("Executing: {} with args", client.helm_path);

    const auto failed = [](std::string inner) {
        return std::unexpected(HelmError(HelmError::Kind::CommandFailed, "Failed to list deployed Helm charts: " + inner));
    };
    auto run = util::run_child(command);
    if (!run) {
        if (run.error().kind == util::ChildError::Kind::TimedOut) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time_limit).count();
            return std::unexpected(HelmError(HelmError::Kind::CommandFailed,
                                             "Failed to list deployed Helm charts after " + std::to_string(seconds) +
                                                 " seconds"));
        }
        return failed("Failed to execute helm command: " + run.error().system_text);
    }
    if (!run->success()) return failed(util::to_utf8_lossy(run->stderr_bytes));

    auto entries = read_helm_list(util::to_utf8_lossy(run->stdout_bytes));
    if (!entries) return std::unexpected(entries.error());
    context::DeployedCharts set;
    for (auto& e : *entries) set.insert(std::move(e));
    QV_DEBUG("Found {} deployed Helm chart(s)", set.size());
    return set;
}

}  // namespace installer_commons::executors::tasks::product::models
