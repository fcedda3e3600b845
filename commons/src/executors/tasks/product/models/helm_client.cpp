#include "executors/tasks/product/models/helm_client.h"

#include <array>
#include <span>
#include <variant>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <tuple>
#include <utility>

#include "util/child_process.h"
#include "util/temp_file.h"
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

enum class FieldKind { Text, U32 };
struct FieldSpec {
    std::string_view name;
    FieldKind kind;
};
using FieldValue = std::variant<std::string, std::uint32_t>;
// The fields of one object, in the order its field list names them.
using Record = std::vector<FieldValue>;

// A strict reader of helm's JSON answers: records of named text or u32 fields, each exactly
// once, other keys read and dropped; positions and texts as a strict JSON reader gives them.
class RecordReader {
public:
    explicit RecordReader(std::string_view text) : text_(text) {}

    // White space, an array of records, white space.
    Read<std::vector<Record>> read_array(std::string_view struct_name, std::span<const FieldSpec> fields) {
        skip_ws();
        if (at_end()) return fail("EOF while parsing a value");
        if (peek() != '[') return wrong_type("a sequence");
        bump();
        std::vector<Record> records;
        skip_ws();
        if (!at_end() && peek() == ']') {
            bump();
        } else {
            while (true) {
                auto record = read_record(struct_name, fields);
                if (!record) return std::unexpected(record.error());
                records.push_back(std::move(*record));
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
        if (auto end = read_end(); !end) return std::unexpected(end.error());
        return records;
    }

    // White space, one record, white space.
    Read<Record> read_single(std::string_view struct_name, std::span<const FieldSpec> fields) {
        auto record = read_record(struct_name, fields);
        if (!record) return record;
        if (auto end = read_end(); !end) return std::unexpected(end.error());
        return record;
    }

private:
    Read<void> read_end() {
        skip_ws();
        if (!at_end()) {
            bump();
            return fail("trailing characters");
        }
        return {};
    }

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

    Read<FieldValue> read_field(FieldKind kind) {
        if (at_end()) return fail("EOF while parsing a value");
        if (kind == FieldKind::Text) {
            if (peek() != '"') return wrong_type("a string");
            auto value = read_string();
            if (!value) return std::unexpected(value.error());
            return FieldValue(std::move(*value));
        }
        const char c = peek();
        if (c != '-' && (c < '0' || c > '9')) return wrong_type("u32");
        const auto saved = std::tuple(pos_, line_, column_);
        bump();
        const JsonPosition start = here();
        std::tie(pos_, line_, column_) = saved;
        auto num = read_number();
        if (!num) return std::unexpected(num.error());
        if (num->find_first_of(".eE") != std::string::npos)
            return fail_at("invalid type: floating point `" + *num + "`, expected u32", start);
        std::uint64_t value = 0;
        bool out_of_range = num->front() == '-' && *num != "-0";
        for (char d : *num) {
            if (d == '-' || out_of_range) continue;
            value = value * 10 + static_cast<std::uint64_t>(d - '0');
            if (value > 0xFFFFFFFFull) out_of_range = true;
        }
        if (out_of_range) return fail_at("invalid value: integer `" + *num + "`, expected u32", start);
        return FieldValue(static_cast<std::uint32_t>(value));
    }

    Read<Record> read_record(std::string_view struct_name, std::span<const FieldSpec> specs) {
        skip_ws();
        if (at_end()) return fail("EOF while parsing a value");
        if (peek() != '{') return wrong_type("struct " + std::string(struct_name));
        bump();
        std::vector<std::optional<FieldValue>> fields(specs.size());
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
                std::size_t index = specs.size();
                for (std::size_t i = 0; i < specs.size(); ++i)
                    if (*key == specs[i].name) index = i;
                if (index < specs.size()) {
                    if (fields[index]) return fail_at("duplicate field `" + *key + "`", key_end);
                    auto value = read_field(specs[index].kind);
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
        Record record;
        for (std::size_t i = 0; i < specs.size(); ++i) {
            if (!fields[i]) return fail("missing field `" + std::string(specs[i].name) + "`");
            record.push_back(std::move(*fields[i]));
        }
        return record;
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

namespace {

HelmError parse_failure(const ReadFailure& failure) { return helm_parse_error(failure.reason, failure.position); }

std::string take_text(FieldValue& v) { return std::move(std::get<std::string>(v)); }

}  // namespace

HelmResult<std::vector<context::HelmListEntry>> read_helm_list(std::string_view text) {
    static constexpr std::array<FieldSpec, 3> fields{
        {{"name", FieldKind::Text}, {"namespace", FieldKind::Text}, {"chart", FieldKind::Text}}};
    auto records = RecordReader(text).read_array("HelmListEntry", fields);
    if (!records) return std::unexpected(parse_failure(records.error()));
    std::vector<context::HelmListEntry> entries;
    for (auto& r : *records) entries.push_back({take_text(r[0]), take_text(r[1]), take_text(r[2])});
    return entries;
}

HelmResult<std::vector<HelmRepo>> read_helm_repos(std::string_view text) {
    static constexpr std::array<FieldSpec, 2> fields{{{"name", FieldKind::Text}, {"url", FieldKind::Text}}};
    auto records = RecordReader(text).read_array("HelmRepo", fields);
    if (!records) return std::unexpected(parse_failure(records.error()));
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
    auto record = RecordReader(text).read_single("ReleaseMetadata", fields);
    if (!record) return std::unexpected(parse_failure(record.error()));
    auto& r = *record;
    return ReleaseMetadata{take_text(r[0]), take_text(r[1]), take_text(r[2]), take_text(r[3]),
                           take_text(r[4]), std::get<std::uint32_t>(r[5]), take_text(r[6])};
}

// ---------------------------------------------------------------------------------------------
// Running helm

namespace {

// helm for the client: KUBECONFIG, then "--kube-context" and the context before `args`.
util::ChildCommand helm_command(const HelmClient& client, std::vector<std::string> args) {
    util::ChildCommand command;
    command.program = client.helm_path;
    command.env.emplace_back("KUBECONFIG", client.kubeconfig_path);
    command.args = {"--kube-context", client.context};
    for (auto& a : args) command.args.push_back(std::move(a));
    return command;
}

std::string execution_failure(const util::ChildError& error) {
    return "Failed to execute helm command: " + error.system_text;
}

// The inner text of a run that did not succeed: helm's standard error, or why it could not run.
using RunOutcome = std::expected<util::ChildOutput, util::ChildError>;

std::optional<std::string> failure_text(const RunOutcome& run) {
    if (!run) return execution_failure(run.error());
    if (!run->success()) return util::to_utf8_lossy(run->stderr_bytes);
    return std::nullopt;
}

RunOutcome run_logged(const HelmClient& client, const util::ChildCommand& command) {
    QV_DEBUG("Executing: {} with args", client.helm_path);
    return util::run_child(command);
}

HelmError command_failed(std::string text) { return HelmError(HelmError::Kind::CommandFailed, std::move(text)); }

}  // namespace

HelmResult<std::string> run_helm(const HelmClient& client, const std::vector<std::string>& args) {
    const auto run = run_logged(client, helm_command(client, args));
    if (auto failure = failure_text(run)) return std::unexpected(command_failed(std::move(*failure)));
    return util::to_utf8_lossy(run->stdout_bytes);
}

HelmResult<void> refuse_option_like(std::string_view what, std::string_view value) {
    if (!value.starts_with('-')) return {};
    return std::unexpected(HelmError(HelmError::Kind::Refused, "Refusing " + std::string(what) + " '" + std::string(value) +
                                                                 "': a value starting with '-' would be read as an option"));
}

// ---------------------------------------------------------------------------------------------
// Registry login, repositories and chart checks

HelmResult<void> registry_login(const HelmClient& client, std::string_view host, std::string_view username,
                                const util::SecretString& password, std::chrono::milliseconds time_limit) {
    QV_INFO("Logging into OCI registry: {}", host);
    const std::string prefix = "Failed to login to OCI registry '" + std::string(host) + "'";
    // The host and the user name come from the installer's settings; pflag reads the value of
    // an option whatever it starts with, but the host is a positional argument.
    if (auto refused = refuse_option_like("registry host", host); !refused)
        return std::unexpected(command_failed(prefix + ": " + refused.error().text()));
    auto command = helm_command(client, {"registry", "login", std::string(host), "--username", std::string(username),
                                         "--password-stdin"});
    command.input = password;
    command.time_limit = time_limit;
    const auto run = run_logged(client, command);
    if (!run && run.error().kind == util::ChildError::Kind::TimedOut) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time_limit).count();
        return std::unexpected(command_failed(prefix + " after " + std::to_string(seconds) + " seconds"));
    }
    if (auto failure = failure_text(run)) return std::unexpected(command_failed(prefix + ": " + *failure));
    QV_INFO("✓ Successfully logged into OCI registry: {}", host);
    return {};
}

HelmResult<std::vector<HelmRepo>> list_repositories(const HelmClient& client) {
    QV_DEBUG("Listing Helm repositories");
    auto output = run_helm(client, {"repo", "list", "--output", "json"});
    if (!output) return std::unexpected(command_failed("Failed to list Helm repositories: " + output.error().text()));
    auto repos = read_helm_repos(*output);
    if (!repos) return std::unexpected(repos.error());
    QV_DEBUG("Found {} Helm repository(ies)", repos->size());
    return repos;
}

HelmResult<void> add_repository(const HelmClient& client, std::string_view name, const util::Url& url) {
    QV_TRY_VOID(refuse_option_like("repository name", name));
    const std::string n(name);
    if (auto added = run_helm(client, {"repo", "add", n, url.href()}); !added) {
        return std::unexpected(command_failed("Failed to add Helm repository '" + n + "' from '" + url.href() +
                                              "': " + added.error().text()));
    }
    const auto update = run_logged(client, helm_command(client, {"repo", "update"}));
    if (auto failure = failure_text(update))
        return std::unexpected(command_failed("Failed to update Helm repositories: " + *failure));
    QV_INFO("Successfully added Helm repository '{}' from '{}'", n, url.href());
    return {};
}

HelmResult<void> chart_exists(const HelmClient& client, std::string_view repository, std::string_view chart,
                              const std::optional<std::string>& version) {
    const std::string reference = std::string(repository) + "/" + std::string(chart);
    QV_TRY_VOID(refuse_option_like("repository name", repository));
    if (version) QV_TRY_VOID(refuse_option_like("chart version", *version));
    std::vector<std::string> args{"show", "chart", reference};
    if (version) {
        args.emplace_back("--version");
        args.push_back(*version);
    }
    if (auto shown = run_helm(client, args); !shown) {
        return std::unexpected(command_failed("Failed to check if chart '" + reference + "' exists in repository '" +
                                              std::string(repository) + "': " + shown.error().text()));
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Chart releases

util::Result<std::string> repository_name_for_url(const util::Url& url) {
    if (!url.host() || url.host()->empty()) return util::fail("Invalid repository URL: missing host in " + url.href());
    std::string name = *url.host();
    for (char& c : name) {
        if (c == '.' || c == ':') c = '-';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

HelmReleaseRequest helm_release_from_chart(const Chart& chart) {
    HelmReleaseRequest request;
    request.location = chart.location;
    request.name = chart.name;
    request.namespace_ = chart.namespace_.value_or("default");
    request.timeout = chart.timeout && !chart.timeout->empty() ? *chart.timeout : std::string(default_release_timeout);
    request.version = chart.version;
    request.values = chart.values.value_or(nlohmann::json());
    return request;
}

HelmResult<std::string> chart_reference(const HelmReleaseRequest& request) {
    if (const auto* uri = std::get_if<ChartLocation::Uri>(&request.location.value)) return uri->url.href();
    if (const auto* local = std::get_if<ChartLocation::Local>(&request.location.value)) return local->path;
    const auto& repository = std::get<ChartLocation::Repository>(request.location.value);
    std::string name;
    if (request.repository) {
        name = *request.repository;
    } else {
        auto derived = repository_name_for_url(repository.url);
        if (!derived) return std::unexpected(HelmError(HelmError::Kind::Other, derived.error().message()));
        name = std::move(*derived);
    }
    return name + "/" + request.name;
}

HelmResult<std::vector<std::string>> install_arguments(const HelmReleaseRequest& request, std::string_view command,
                                                       std::string_view release_name) {
    QV_TRY_VOID(refuse_option_like("release name", release_name));
    auto chart = QV_TRY(chart_reference(request));
    QV_TRY_VOID(refuse_option_like("chart reference", chart));
    QV_TRY_VOID(refuse_option_like("namespace", request.namespace_));
    if (request.version) QV_TRY_VOID(refuse_option_like("chart version", *request.version));
    std::vector<std::string> args{std::string(command), std::string(release_name), std::move(chart), "--namespace",
                                  request.namespace_};
    if (request.create_namespace) args.emplace_back("--create-namespace");
    if (request.version) {
        args.emplace_back("--version");
        args.push_back(*request.version);
    }
    for (const auto& file : request.values_files) {
        args.emplace_back("--values");
        args.push_back(file);
    }
    if (request.wait) {
        args.emplace_back("--wait");
        args.emplace_back("--timeout");
        args.push_back(request.timeout);
    }
    return args;
}

HelmResult<void> build_chart_dependencies(const HelmClient& client, const std::string& chart_path) {
    QV_INFO("Building dependencies for local chart at '{}'", chart_path);
    QV_TRY_VOID(refuse_option_like("chart path", chart_path));
    const auto lock = std::filesystem::path(chart_path) / "Chart.lock";
    std::error_code ec;
    if (std::filesystem::exists(lock, ec)) {
        QV_DEBUG("Removing stale Chart.lock at '{}'", lock.string());
        if (::unlink(lock.c_str()) != 0) {
            return std::unexpected(command_failed("Failed to remove Chart.lock at '" + lock.string() +
                                                  "': " + std::strerror(errno)));
        }
    }
    const auto run = run_logged(client, helm_command(client, {"dependency", "build", chart_path}));
    if (auto failure = failure_text(run)) {
        return std::unexpected(
            command_failed("Failed to build dependencies for chart at '" + chart_path + "': " + *failure));
    }
    QV_INFO("Successfully built dependencies for chart at '{}'", chart_path);
    return {};
}

bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b) {
    using T = nlohmann::json::value_t;
    // Integers by sign: helm reads 1 as unsigned, a value built here may hold it signed.
    const auto number_class = [](const nlohmann::json& v) {
        if (v.is_number_float()) return 2;
        if (v.is_number_unsigned()) return 0;
        return v.get<std::int64_t>() < 0 ? 1 : 0;
    };
    if (a.is_number() && b.is_number()) {
        const int ca = number_class(a), cb = number_class(b);
        if (ca != cb) return false;
        if (ca == 2) return a.get<double>() == b.get<double>();
        if (ca == 1) return a.get<std::int64_t>() == b.get<std::int64_t>();
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case T::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!json_values_equal(a[i], b[i])) return false;
            return true;
        }
        case T::object: {
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                const auto other = b.find(it.key());
                if (other == b.end() || !json_values_equal(*it, *other)) return false;
            }
            return true;
        }
        default: return a == b;
    }
}

namespace {

// The release as helm reports it, or none when it is absent or its state cannot be read.
struct ReleaseState {
    nlohmann::json values;
    ReleaseMetadata metadata;
};

std::optional<ReleaseState> query_release(const HelmClient& client, const HelmReleaseRequest& request) {
    const auto query = [&](const char* what) {
        return run_helm(client, {"get", what, request.name, "--namespace", request.namespace_, "--output", "json"});
    };
    // Both queries run at once; each waits for its own helm.
    auto values_run = std::async(std::launch::async, [&] { return query("values"); });
    auto metadata_output = query("metadata");
    auto values_output = values_run.get();

    std::optional<nlohmann::json> values;
    if (values_output) {
        try {
            values = nlohmann::json::parse(*values_output);
            QV_DEBUG("Retrieved values for release '{}' in namespace '{}'", request.name, request.namespace_);
        } catch (const nlohmann::json::exception&) {
        }
    }
    if (!values || !metadata_output) return std::nullopt;
    auto metadata = read_release_metadata(*metadata_output);
    if (!metadata) return std::nullopt;
    return ReleaseState{std::move(*values), std::move(*metadata)};
}

HelmResult<void> build_local_dependencies(const HelmClient& client, const HelmReleaseRequest& request) {
    if (!std::holds_alternative<ChartLocation::Local>(request.location.value)) return {};
    const auto path = QV_TRY(chart_reference(request));
    return build_chart_dependencies(client, path);
}

}  // namespace

HelmResult<bool> deploy_chart(const HelmClient& client, HelmReleaseRequest request) {
    const std::string& name = request.name;
    const std::string& ns = request.namespace_;
    // Every catalogue text that reaches helm is checked before anything is written or run.
    QV_TRY_VOID(install_arguments(request, "install", name));

    auto file = util::TempFile::create(".tmp");
    if (!file) return std::unexpected(HelmError(HelmError::Kind::Other, file.error().message()));
    std::string text;
    try {
        text = request.values.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(helm_parse_error(e.what(), std::nullopt));
    }
    auto written = file->write(text);
    util::wipe(text);
    if (!written) return std::unexpected(helm_parse_error(written.error().message(), std::nullopt));
    request.values_files.push_back(file->path().string());

    const auto current = query_release(client, request);
    bool existed = false;
    if (!current) {
        QV_INFO("Installing new release '{}' in namespace '{}'", name, ns);
    } else {
        const std::string wanted_version = request.version.value_or("");
        if (current->metadata.status == "deployed" && current->metadata.version == wanted_version &&
            json_values_equal(current->values, request.values)) {
            QV_INFO("Release '{}' already deployed at version '{}' with identical values in namespace '{}', skipping",
                    name, wanted_version, ns);
            return true;
        }
        QV_INFO("Release '{}' already exists in namespace '{}', upgrading...", name, ns);
        existed = true;
    }

    QV_TRY_VOID(build_local_dependencies(client, request));
    auto args = QV_TRY(install_arguments(request, existed ? "upgrade" : "install", name));
    if (existed) {
        args.emplace_back("--install");
        args.emplace_back("--reset-values");
    }
    if (auto run = run_helm(client, args); !run) {
        return std::unexpected(command_failed(std::string(existed ? "Failed to upgrade" : "Failed to install") +
                                              " Helm chart '" + name + "': " + run.error().text()));
    }
    if (existed) QV_INFO("Successfully upgraded Helm chart '{}' in namespace '{}'", name, ns);
    else QV_INFO("Successfully installed Helm chart '{}' in namespace '{}'", name, ns);
    return existed;
}

// ---------------------------------------------------------------------------------------------
// Listing

HelmResult<context::DeployedCharts> list_deployed_charts(const HelmClient& client, std::chrono::milliseconds time_limit) {
    QV_DEBUG("Listing deployed Helm charts across all namespaces");
    auto command = helm_command(client, {"list", "--all-namespaces", "--deployed", "--max", "1000", "--output", "json"});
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
