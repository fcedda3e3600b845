/*
 * Stores the run state of an installation as YAML text and restores it. `read_meta` parses the
 * text and passes the root to `read_meta_record`, from where nested field tables, one per record,
 * lead down to the value readers; errors travel back up as results. `meta_to_yaml` goes the other
 * way, builds a value tree by hand and emits it. Tables and writers must agree on the keys and on
 * absence: an optional value or empty collection that the writer leaves out is one the reader
 * accepts as missing.
 */
#include "context/state.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>

#include "doc/reader.h"
#include "doc/typed_values.h"
#include "doc/uuid_reader.h"
#include "doc/value.h"
#include "doc/yaml.h"
#include "util/text.h"

namespace installer_commons::context {
namespace {

using doc::Cursor;
using doc::Presence;
using doc::Value;
using doc::yaml::Node;
namespace product = executors::tasks::product;

// Tags with this prefix are YAML's own types, such as `str` or `int`. `read_unit_enum` treats a
// value with such a tag as untagged, since the tag cannot name a variant.
constexpr std::string_view core_tag_prefix = "tag:yaml.org,2002:";
constexpr std::string_view null_tag = "tag:yaml.org,2002:null";
constexpr std::string_view rfc3339_expected = "an RFC 3339 formatted date and time string";

// Only these spellings count, case included: "NULL" is null, "nULL" is an ordinary text.
bool null_text(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

// ---------------------------------------------------------------------------------------------
// Value readers of the run-state document.

// An enumeration without data: a scalar naming the variant, or a local tag naming it on an
// empty value ("!failed").
template <typename E>
util::Result<E> read_unit_enum(const Cursor& c, const std::vector<std::string_view>& names) {
    // The position of a name becomes the enumerator's numeric value, so a list of names has to
    // follow the order of the enumerators: for the run status, "completed" at position 1 becomes
    // the enumerator with value 1.
    auto named = [&](std::string_view name) -> util::Result<E> {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return static_cast<E>(i);
        return util::fail(c.error(doc::unknown_variant(name, names)));
    };
    const Node& n = c.yaml_node();
    if (!n.tag.empty() && !n.tag.starts_with(core_tag_prefix)) {
        std::string_view name = n.tag;
        if (name.starts_with("!")) name.remove_prefix(1);
        // The name is resolved before the content is looked at, so an unknown tag is reported as
        // an unknown variant even when its value is wrong too.
        E value = QV_TRY(named(name));
        if (!n.is_scalar()) return util::fail(c.invalid_type("unit"));
        // "!failed" and "!failed ~" are both accepted, while "!failed x" is refused because the
        // variants carry no data.
        if (!null_text(n.text)) return util::fail(c.invalid_value("null"));
        return value;
    }
    // Without a local tag only a scalar can name a variant. The two collection kinds are told
    // apart just for the message.
    if (n.kind == Node::Kind::Mapping)
        return util::fail(c.error("invalid type: map, expected a YAML tag starting with '!'"));
    if (n.kind == Node::Kind::Sequence)
        return util::fail(c.error("invalid type: sequence, expected a YAML tag starting with '!'"));
    return named(n.text);
}

// Serves both directions: `read_run_status` searches this list and `run_status_text` indexes it by
// the enumerator's value. Reordering it would change the meaning of stored documents.
const std::vector<std::string_view>& run_status_names() {
    static const std::vector<std::string_view> names{"in_progress", "completed", "failed"};
    return names;
}

const std::vector<std::string_view>& vm_role_names() {
    static const std::vector<std::string_view> names{"Master", "Worker"};
    return names;
}

// The cluster-join token goes into the Ansible inventory: a text of the characters of the
// tokens the installer makes (hexadecimal digits) and of the cluster's own token form
// ("K10<hash>::server:<secret>"), which keeps it on its one line there. The error never shows it.
util::Result<util::SecretString> read_cluster_token(const Cursor& c) {
    util::SecretString token = QV_TRY(doc::read_secret_text(c));
    const std::string_view text = token.expose();
    std::string problem;
    // An empty text never enters the loop below, so it has to be caught separately.
    if (text.empty()) problem = "an empty text";
    for (const char ch : text) {
        // Converted first because plain `char` may be signed: a byte such as 0xC3 would then be
        // negative and miss the test for characters beyond ASCII.
        const unsigned char u = static_cast<unsigned char>(ch);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            std::string_view(":._+/=-").find(ch) != std::string_view::npos)
            continue;
        // The first character that does not fit decides the message, then the loop ends. Line
        // breaks are tested before the control range, which would otherwise swallow them; a tab
        // ends up there and is shown as 0x09.
        if (u == '\n' || u == '\r') problem = "a text holding a line break";
        else if (u == ' ') problem = "a text holding a blank";
        else if (u < 0x20 || u == 0x7f) problem = fmt::format("a text holding the control character {:#04x}", u);
        else if (u >= 0x80) problem = "a text holding a character beyond ASCII";
        else problem = fmt::format("a text holding the character '{}'", ch);
        break;
    }
    if (problem.empty()) return token;
    return util::fail(c.error("invalid value: " + problem + ", expected a cluster-join token of letters, digits and "
                              "`:._+/=-`"));
}

util::Result<RunStatus> read_run_status(const Cursor& c) { return read_unit_enum<RunStatus>(c, run_status_names()); }
util::Result<VMRole> read_vm_role(const Cursor& c) { return read_unit_enum<VMRole>(c, vm_role_names()); }

util::Result<std::uint16_t> read_port(const Cursor& c) {
    // The bound handed to `read_unsigned` is 65535, so 65536 is refused there and the cast cannot
    // cut anything off.
    return static_cast<std::uint16_t>(QV_TRY(doc::read_unsigned(c, std::numeric_limits<std::uint16_t>::max(), "u16")));
}

// Only a text is a key path: a quoted scalar, or a plain one that is not a number, a boolean
// or null. The password form has no written form and is never read.
util::Result<NodeAuthentication> read_node_authentication(const Cursor& c) {
    // The scalar is resolved by YAML's typing rules first: an unquoted 22 resolves to a number and
    // is refused, a quoted "22" is a text and becomes a path.
    const Node& n = c.yaml_node();
    if (n.is_scalar() && doc::yaml::resolve_scalar(n).kind() == Value::Kind::String)
        return NodeAuthentication{PrivateKeyPath{std::filesystem::path(n.text)}};
    return util::fail(c.error("data did not match any variant of untagged enum NodeAuthentication"));
}

// A mapping of the document (an empty value is the empty map); a key given twice keeps the
// later value.
template <typename K, typename V>
util::Result<std::map<K, V>> read_map(const Cursor& c, const doc::Reader<K>& key, const doc::Reader<V>& value) {
    std::map<K, V> out;
    const Node& n = c.yaml_node();
    if (n.is_empty_plain()) return out;
    if (n.kind != Node::Kind::Mapping) return util::fail(c.invalid_type("a map"));
    for (const auto& [k, v] : n.entries) {
        // The key gets a cursor with the map's own path, while the value's cursor is also given
        // the key's text. A key that is not a scalar has no text, so "?" takes its place.
        K read_key = QV_TRY(key(Cursor::yaml(*k, c.path())));
        V read_value = QV_TRY(value(c.key(k->is_scalar() ? k->text : std::string("?"), v.get())));
        out.insert_or_assign(std::move(read_key), std::move(read_value));
    }
    return out;
}

util::Result<StepHashes> read_step_hashes(const Cursor& c) {
    return read_map<std::string, std::string>(c, doc::read_string, doc::read_string);
}

util::Result<std::set<util::Uuid>> read_module_set(const Cursor& c) {
    // Going through a set drops repeated ids and sorts the rest, so the order of the list in the
    // document is not kept.
    auto ids = QV_TRY(doc::read_uuid_list(c));
    return std::set<util::Uuid>(ids.begin(), ids.end());
}

// Three quoted empty texts: how earlier versions recorded a module without resources.
bool earlier_form_of_no_resources(const Node& n) {
    if (n.kind != Node::Kind::Mapping || n.entries.size() != 3) return false;
    for (const auto& [k, v] : n.entries) {
        if (!k->is_scalar() || (k->text != "cpu" && k->text != "memory" && k->text != "storage")) return false;
        // The kind separates a quoted empty text from a plain empty value, which resolves to null.
        // Only the quoted one belongs to the earlier form; a bare "cpu:" is left to the
        // catalogue's reader.
        if (!v->is_scalar() || !v->text.empty() || doc::yaml::resolve_scalar(*v).kind() != Value::Kind::String)
            return false;
    }
    return true;
}

// The resources recorded for a module: the catalogue's record, or an empty mapping for a module
// deployed without resources (also read from the earlier form of that).
util::Result<product::Resources> read_recorded_resources(const Cursor& c) {
    const Node& n = c.yaml_node();
    // Has to be tested before the catalogue's reader is called, since that record does not allow
    // empty quantities.
    if ((n.kind == Node::Kind::Mapping && n.entries.empty()) || earlier_form_of_no_resources(n))
        return product::Resources{};
    return product::read_resources(c);
}

util::Result<std::map<util::Uuid, product::Resources>> read_module_resources(const Cursor& c) {
    return read_map<util::Uuid, product::Resources>(c, doc::read_uuid, read_recorded_resources);
}

template <typename T>
doc::Reader<std::vector<T>> list_of(doc::Reader<T> element) {
    // The element reader is captured by value because the returned function outlives this call; a
    // reference would dangle.
    return [element](const Cursor& c) { return doc::read_list<T>(c, element); };
}

// ---------------------------------------------------------------------------------------------
// Instants: RFC 3339 text, read leniently, written in UTC with "Z".

struct DateScanner {
    // Only a view, so the scanned text has to outlive the scanner.
    std::string_view s;
    // Index of the next unread character. It moves only past characters that exist, so it never
    // exceeds the length, which `take` relies on when it calls `substr`.
    std::size_t i = 0;

    bool at_end() const { return i >= s.size(); }
    // The reason for a missing or wrong character at the current place.
    std::string fault() const { return at_end() ? "premature end of input" : "input contains invalid characters"; }

    // Reads exactly `count` digits, leading zeros included: two digits of "07" give 7, while "7:"
    // fails at the colon. On failure the digits already read stay consumed, which does no harm as
    // the parser gives up at once.
    util::Result<int> digits(std::size_t count) {
        int value = 0;
        for (std::size_t k = 0; k < count; ++k) {
            if (at_end() || s[i] < '0' || s[i] > '9') return util::fail(fault());
            value = value * 10 + (s[i] - '0');
            ++i;
        }
        return value;
    }

    util::Status literal(char c) {
        if (at_end() || s[i] != c) return util::fail(fault());
        ++i;
        return {};
    }

    // Unlike `literal`, a miss is no error and leaves the place unchanged, so alternatives can be
    // tried one after another. Near the end `substr` returns a shorter piece, which simply
    // compares unequal.
    bool take(std::string_view text) {
        if (s.substr(i, text.size()) != text) return false;
        i += text.size();
        return true;
    }
};

// Scans date, separator, time, optional fraction and offset from left to right, then checks the
// calendar ranges and converts to UTC. "2024-03-01T10:30:00+02:00" becomes 08:30:00 UTC on the
// same day.
util::Result<Instant> parse_instant(std::string_view text) {
    using namespace std::chrono;
    DateScanner in{text};
    const int year = QV_TRY(in.digits(4));
    QV_TRY_VOID(in.literal('-'));
    const int month = QV_TRY(in.digits(2));
    QV_TRY_VOID(in.literal('-'));
    const int day = QV_TRY(in.digits(2));
    // Needed before the character is indexed below. A bare date such as "2024-03-01" ends here as
    // a premature end, since the time is required.
    if (in.at_end()) return util::fail(in.fault());
    if (in.s[in.i] != 'T' && in.s[in.i] != 't' && in.s[in.i] != ' ') return util::fail(in.fault());
    ++in.i;
    const int hour = QV_TRY(in.digits(2));
    QV_TRY_VOID(in.literal(':'));
    const int minute = QV_TRY(in.digits(2));
    QV_TRY_VOID(in.literal(':'));
    const int second = QV_TRY(in.digits(2));
    std::int64_t nanos = 0;
    if (!in.at_end() && in.s[in.i] == '.') {
        ++in.i;
        std::size_t count = 0;
        while (!in.at_end() && in.s[in.i] >= '0' && in.s[in.i] <= '9') {
            // Digits beyond the nanoseconds are read and dropped.
            if (count < 9) nanos = nanos * 10 + (in.s[in.i] - '0');
            ++count;
            ++in.i;
        }
        // A point with no digit after it is refused.
        if (count == 0) return util::fail(in.fault());
        // Scales the fraction to nanoseconds: ".25" was read as 25 with a count of 2, and seven
        // multiplications by ten make 250000000. With nine or more digits the loop does not run.
        for (std::size_t k = count; k < 9; ++k) nanos *= 10;
    }
    while (!in.at_end() && in.s[in.i] == ' ') ++in.i;
    // An offset is required, because a local time without one does not fix an instant.
    if (in.at_end()) return util::fail(in.fault());
    int offset_minutes = 0;
    // The body is empty on purpose: "Z" means UTC, and the offset is already 0.
    if (in.take("Z") || in.take("z")) {
    } else if (in.s.size() - in.i >= 3 && util::iequals_ascii(in.s.substr(in.i, 3), "utc")) {
        in.i += 3;
    } else {
        int sign = 0;
        // Besides the ASCII hyphen the branch below takes the Unicode minus sign U+2212, which is
        // several bytes long in UTF-8; `take` moves on by the length of its argument, so both work
        // alike.
        if (in.take("+"))
            sign = 1;
        else if (in.take("-") || in.take("\u2212"))
            sign = -1;
        else
            return util::fail(in.fault());
        const int oh = QV_TRY(in.digits(2));
        // The result is ignored because the colon is optional: "+05:30" and "+0530" read the same.
        in.take(":");
        const int om = QV_TRY(in.digits(2));
        if (oh > 23 || om > 59) return util::fail("input is out of range");
        // The sign covers hours and minutes together: "-05:30" gives -(5 * 60 + 30) = -330.
        offset_minutes = sign * (oh * 60 + om);
    }
    // The text must end with the offset; even a blank after it is refused.
    if (!in.at_end()) return util::fail("trailing input");

    const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    // `ok` knows the length of each month and leap years, so 2023-02-29 is refused, and it has to
    // pass before the date is converted to days. A leap second, written as 60, is refused as well.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return util::fail("input is out of range");
    const std::int64_t local_seconds = static_cast<std::int64_t>(sys_days(date).time_since_epoch().count()) * 86400 +
                                       hour * 3600 + minute * 60 + second;
    // Local time is UTC plus the offset, so the offset is subtracted. For 10:30 at +02:00 the time
    // of day goes from 37800 to 30600 seconds, which is 08:30.
    const std::int64_t utc_seconds = local_seconds - static_cast<std::int64_t>(offset_minutes) * 60;
    // The instant is held in nanoseconds since 1970 in 64 bits (years 1678 to 2261).
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    // The limit lies one second inside the 64-bit range, so multiplying by a billion and adding up
    // to 999999999 nanoseconds cannot overflow below.
    if (utc_seconds > limit || utc_seconds < -limit) return util::fail("input is out of range");
    return Instant(nanoseconds(utc_seconds * 1'000'000'000 + nanos));
}

util::Result<Instant> read_instant(const Cursor& c) {
    const Node& n = c.yaml_node();
    if (!n.is_scalar()) return util::fail(c.invalid_type(rfc3339_expected));
    auto instant = parse_instant(n.text);
    // The parser knows only the text, so its message is raised again through the cursor, like the
    // errors of the other readers.
    if (!instant) return util::fail(c.error(instant.error().message()));
    return *instant;
}

// Keeps the last two decimal digits, so 7 gives "07". Callers pass values below 100; a higher
// digit would be lost.
std::string two(unsigned v) {
    std::string out(2, '0');
    out[0] = static_cast<char>('0' + v / 10 % 10);
    out[1] = static_cast<char>('0' + v % 10);
    return out;
}

std::string instant_text(Instant t) {
    using namespace std::chrono;
    // Rounds down rather than towards zero, so the time since midnight is never negative, even
    // before 1970: one second before the epoch falls on 1969-12-31 with 86399 seconds, which
    // prints as 23:59:59.
    const auto day_start = floor<days>(t);
    const year_month_day date{day_start};
    const auto since_midnight = t - day_start;
    const auto secs = duration_cast<seconds>(since_midnight).count();
    const auto nanos = static_cast<std::uint64_t>((since_midnight - seconds(secs)).count());
    std::string year = std::to_string(static_cast<int>(date.year()));
    // Padded because `parse_instant` reads exactly four digits for the year.
    if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
    std::string out = year + "-" + two(static_cast<unsigned>(date.month())) + "-" +
                      two(static_cast<unsigned>(date.day())) + "T" + two(static_cast<unsigned>(secs / 3600)) + ":" +
                      two(static_cast<unsigned>(secs / 60 % 60)) + ":" + two(static_cast<unsigned>(secs % 60));
    if (nanos != 0) {
        std::string digits = std::to_string(nanos);
        // Leading zeros restore the place value: 5000000 nanoseconds become "005000000", which the
        // next step shortens to "005" and so to ".005".
        digits.insert(0, 9 - digits.size(), '0');
        // Cuts to three or six digits only when the dropped ones are zeros, so nothing is lost:
        // 250000 gives ".000250", while 1500 keeps all nine digits.
        if (nanos % 1'000'000 == 0)
            digits.resize(3);
        else if (nanos % 1'000 == 0)
            digits.resize(6);
        out += "." + digits;
    }
    return out + "Z";
}

// ---------------------------------------------------------------------------------------------
// Records.

// An optional value of the run state: absent for the reading rules' null. A value tagged as
// null must be one of the null texts.
template <typename R, typename M>
doc::Field<R> absent_when_null(std::string key, std::optional<M> R::*member, doc::Reader<M> reader) {
    // A missing key and a null value both end as an empty optional, so the writer can leave out
    // absent values without changing what is read back.
    return doc::custom<R>(
        std::move(key), Presence::optional,
        [member, reader](R& r, const Cursor& c) -> util::Status {
            const Node& n = c.yaml_node();
            if (n.is_null()) {
                // An explicit null tag on some other text, such as "!!null x", is an error and
                // does not silently count as absent.
                if (n.tag == null_tag && !null_text(n.text)) return util::fail(c.invalid_value("null"));
                r.*member = std::nullopt;
                return {};
            }
            r.*member = QV_TRY(reader(c));
            return {};
        },
        [member](R& r) { r.*member = std::nullopt; });
}

template <typename R, typename M>
doc::Field<R> defaulted_empty(std::string key, M R::*member, doc::Reader<M> reader) {
    // The factory yields an empty value for a missing key, matching the writer, which omits empty
    // collections.
    return doc::defaulted<R, M>(std::move(key), member, std::move(reader), [] { return M{}; });
}

util::Result<ProvisionedVM> read_provisioned_vm(const Cursor& c) {
    using R = ProvisionedVM;
    static const std::vector<doc::Field<R>> fields{
        doc::required<R, std::string>("name", &R::name, doc::read_string),
        doc::required<R, std::string>("ip_address", &R::ip_address, doc::read_string),
        doc::required<R, VMRole>("role", &R::role, read_vm_role),
    };
    return doc::read_record(c, "ProvisionedVM", fields);
}

util::Result<NodeCredentials> read_node_credentials(const Cursor& c) {
    using R = NodeCredentials;
    static const std::vector<doc::Field<R>> fields{
        doc::required<R, std::string>("hostname", &R::hostname, doc::read_string),
        doc::required<R, std::uint16_t>("ssh_port", &R::ssh_port, read_port),
        doc::required<R, std::string>("ssh_user", &R::ssh_user, doc::read_string),
        doc::required<R, NodeAuthentication>("authentication", &R::authentication, read_node_authentication),
    };
    return doc::read_record(c, "NodeCredentials", fields);
}

util::Result<ClusterCredentials> read_cluster_credentials(const Cursor& c) {
    using R = ClusterCredentials;
    using Nodes = std::vector<NodeCredentials>;
    static const std::vector<doc::Field<R>> fields{
        doc::required<R, Nodes>("control_plane_nodes", &R::control_plane_nodes,
                                list_of<NodeCredentials>(read_node_credentials)),
        doc::required<R, Nodes>("worker_nodes", &R::worker_nodes, list_of<NodeCredentials>(read_node_credentials)),
    };
    return doc::read_record(c, "ClusterCredentials", fields);
}

util::Result<CheckResult> read_check_result(const Cursor& c) {
    using R = CheckResult;
    static const std::vector<doc::Field<R>> fields{
        doc::required<R, std::string>("id", &R::id, doc::read_string),
        doc::required<R, std::string>("name", &R::name, doc::read_string),
        doc::required<R, bool>("passed", &R::passed, doc::read_bool),
        doc::required<R, bool>("critical", &R::critical, doc::read_bool),
        doc::required<R, std::string>("message", &R::message, doc::read_string),
    };
    return doc::read_record(c, "CheckResult", fields);
}

util::Result<PreflightResults> read_preflight(const Cursor& c) {
    using R = PreflightResults;
    // Flags and counts are taken as stored; they are not recomputed from the list of checks.
    static const std::vector<doc::Field<R>> fields{
        doc::required<R, bool>("all_critical_passed", &R::all_critical_passed, doc::read_bool),
        doc::required<R, bool>("all_passed", &R::all_passed, doc::read_bool),
        doc::required<R, std::vector<CheckResult>>("checks", &R::checks, list_of<CheckResult>(read_check_result)),
        doc::required<R, std::uint64_t>("passed_count", &R::passed_count, doc::read_u64),
        doc::required<R, std::uint64_t>("failed_count", &R::failed_count, doc::read_u64),
        doc::required<R, std::uint64_t>("critical_failures", &R::critical_failures, doc::read_u64),
        doc::required<R, std::uint64_t>("warnings", &R::warnings, doc::read_u64),
    };
    return doc::read_record(c, "PreflightResults", fields);
}

util::Result<State> read_state(const Cursor& c) {
    using R = State;
    // The cluster and machine records use the configuration's own readers, so a change to those
    // formats also changes which stored run states can be read.
    static const std::vector<doc::Field<R>> fields{
        absent_when_null<R, std::vector<ProvisionedVM>>("vms", &R::vms, list_of<ProvisionedVM>(read_provisioned_vm)),
        absent_when_null<R, ClusterCredentials>("credentials", &R::credentials, read_cluster_credentials),
        absent_when_null<R, PreflightResults>("preflight", &R::preflight, read_preflight),
        absent_when_null<R, config::KubernetesCluster>("kubernetes_cluster", &R::kubernetes_cluster,
                                                       config::read_kubernetes_cluster),
        absent_when_null<R, std::string>("kube_api_address", &R::kube_api_address, doc::read_string),
        absent_when_null<R, bool>("rke2_cloud_init_enabled", &R::rke2_cloud_init_enabled, doc::read_bool),
        absent_when_null<R, util::SecretString>("rke2_token", &R::rke2_token, read_cluster_token),
        absent_when_null<R, config::VMConfig>("vm_config", &R::vm_config, config::read_vm_config),
        absent_when_null<R, bool>("merge_with_existing_kubeconfig", &R::merge_with_existing_kubeconfig, doc::read_bool),
        defaulted_empty<R, std::set<util::Uuid>>("installed_modules", &R::installed_modules, read_module_set),
        defaulted_empty<R, std::map<util::Uuid, product::Resources>>(
            "installed_module_resources", &R::installed_module_resources, read_module_resources),
    };
    return doc::read_record(c, "State", fields);
}

util::Result<Meta> read_meta_record(const Cursor& c) {
    using R = Meta;
    // Only the status and the time are required. A document with just these two is a run that has
    // recorded nothing yet.
    static const std::vector<doc::Field<R>> fields{
        doc::required<R, RunStatus>("status", &R::status, read_run_status),
        doc::required<R, Instant>("modified_at", &R::modified_at, read_instant),
        defaulted_empty<R, State>("data", &R::data, read_state),
        defaulted_empty<R, StepHashes>("completed_steps_hashes", &R::completed_steps_hashes, read_step_hashes),
    };
    return doc::read_record(c, "Meta", fields);
}

// ---------------------------------------------------------------------------------------------
// Writing.

Value text(std::string s) { return Value::string(std::move(s)); }

util::Result<Value> write_node(const NodeCredentials& node) {
    // Gives null when the node holds the password form. The error then passes through
    // `write_nodes` and `write_state` to `meta_to_yaml`, so no document is produced at all.
    const auto* key = std::get_if<PrivateKeyPath>(&node.authentication);
    if (key == nullptr) return util::fail("the enum variant NodeAuthentication::Password cannot be serialized");
    auto v = Value::mapping();
    v.set("hostname", text(node.hostname));
    v.set("ssh_port", Value::unsigned_integer(node.ssh_port));
    v.set("ssh_user", text(node.ssh_user));
    v.set("authentication", QV_TRY(doc::path_value(key->path)));
    return v;
}

util::Result<Value> write_nodes(const std::vector<NodeCredentials>& nodes) {
    doc::Sequence items;
    // Keeps the order of the nodes. An empty list still gives an empty sequence, which matters
    // because the reader requires both node keys.
    for (const auto& node : nodes) items.push_back(QV_TRY(write_node(node)));
    return Value::sequence(std::move(items));
}

Value write_preflight(const PreflightResults& p) {
    doc::Sequence checks;
    for (const auto& check : p.checks) {
        auto v = Value::mapping();
        v.set("id", text(check.id));
        v.set("name", text(check.name));
        v.set("passed", Value::boolean(check.passed));
        v.set("critical", Value::boolean(check.critical));
        v.set("message", text(check.message));
        checks.push_back(std::move(v));
    }
    auto v = Value::mapping();
    v.set("all_critical_passed", Value::boolean(p.all_critical_passed));
    v.set("all_passed", Value::boolean(p.all_passed));
    v.set("checks", Value::sequence(std::move(checks)));
    v.set("passed_count", Value::unsigned_integer(p.passed_count));
    v.set("failed_count", Value::unsigned_integer(p.failed_count));
    v.set("critical_failures", Value::unsigned_integer(p.critical_failures));
    v.set("warnings", Value::unsigned_integer(p.warnings));
    return v;
}

util::Result<Value> write_state(const State& s) {
    auto v = Value::mapping();
    // Tests presence, not emptiness: an empty list of machines is written as an empty sequence and
    // stays distinct from no list.
    if (s.vms) {
        doc::Sequence vms;
        for (const auto& vm : *s.vms) {
            auto item = Value::mapping();
            item.set("name", text(vm.name));
            item.set("ip_address", text(vm.ip_address));
            item.set("role", text(std::string(vm_role_text(vm.role))));
            vms.push_back(std::move(item));
        }
        v.set("vms", Value::sequence(std::move(vms)));
    }
    if (s.credentials) {
        auto credentials = Value::mapping();
        credentials.set("control_plane_nodes", QV_TRY(write_nodes(s.credentials->control_plane_nodes)));
        credentials.set("worker_nodes", QV_TRY(write_nodes(s.credentials->worker_nodes)));
        v.set("credentials", std::move(credentials));
    }
    if (s.preflight) v.set("preflight", write_preflight(*s.preflight));
    if (s.kubernetes_cluster)
        v.set("kubernetes_cluster", QV_TRY(config::write_kubernetes_cluster(*s.kubernetes_cluster)));
    if (s.kube_api_address) v.set("kube_api_address", text(*s.kube_api_address));
    if (s.rke2_cloud_init_enabled) v.set("rke2_cloud_init_enabled", Value::boolean(*s.rke2_cloud_init_enabled));
    if (s.rke2_token) v.set("rke2_token", doc::secret_value(*s.rke2_token));
    if (s.vm_config) v.set("vm_config", config::write_vm_config(*s.vm_config));
    if (s.merge_with_existing_kubeconfig)
        v.set("merge_with_existing_kubeconfig", Value::boolean(*s.merge_with_existing_kubeconfig));
    // Left out when empty; on reading, the missing key yields the empty set again.
    if (!s.installed_modules.empty()) {
        doc::Sequence ids;
        // Follows the order of the set, so the same modules give the same list whatever order they
        // were added in.
        for (const auto& id : s.installed_modules) ids.push_back(text(id.to_string()));
        v.set("installed_modules", Value::sequence(std::move(ids)));
    }
    if (!s.installed_module_resources.empty()) {
        auto resources = Value::mapping();
        for (const auto& [id, r] : s.installed_module_resources) {
            // A module without resources is an empty mapping: the record's three quantities
            // must not be empty.
            auto item = Value::mapping();
            // A record equal to a default-constructed one counts as having no resources. The
            // module's id is still written below, with an empty mapping that
            // `read_recorded_resources` turns back into the default record.
            if (r != product::Resources{}) {
                item.set("cpu", text(r.cpu));
                item.set("memory", text(r.memory));
                item.set("storage", text(r.storage));
            }
            resources.set(id.to_string(), std::move(item));
        }
        v.set("installed_module_resources", std::move(resources));
    }
    return v;
}

}  // namespace

// The value indexes the list without a range check, so it must be one of the enumerators. The view
// refers to a string literal and stays valid for the whole run.
std::string_view run_status_text(RunStatus status) { return run_status_names()[static_cast<std::size_t>(status)]; }

// `write_state` stores this text and `read_vm_role` looks it up in the same list, so a role
// survives the round trip.
std::string_view vm_role_text(VMRole role) { return vm_role_names()[static_cast<std::size_t>(role)]; }

util::Result<std::string> meta_to_yaml(const Meta& meta) {
    auto root = Value::mapping();
    root.set("status", text(std::string(run_status_text(meta.status))));
    // Written in UTC whatever offset was read: a time stored as 10:30 at +02:00 comes back as
    // 08:30 with "Z".
    root.set("modified_at", text(instant_text(meta.modified_at)));
    root.set("data", QV_TRY(write_state(meta.data)));
    if (!meta.completed_steps_hashes.empty()) {
        auto hashes = Value::mapping();
        for (const auto& [step, hash] : meta.completed_steps_hashes) hashes.set(step, text(hash));
        root.set("completed_steps_hashes", std::move(hashes));
    }
    return doc::yaml::emit(root);
}

util::Result<Meta> read_meta(std::string_view text) {
    auto root = QV_TRY(doc::yaml::parse(text));
    // Parsing can succeed without yielding a document, for instance on an empty text. This needs
    // its own error, because the line below dereferences the root.
    if (!root) return util::fail("unexpected end of input: the text holds no YAML document");
    // The cursor refers to the parsed nodes, so `root` has to stay alive until the record is read,
    // which it does as a local variable.
    return read_meta_record(Cursor::yaml(*root));
}

}  // namespace installer_commons::context
