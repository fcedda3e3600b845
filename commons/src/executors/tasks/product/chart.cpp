/*
 * Reads a chart entry of the catalogue together with its location and its value-provider
 * references. In read_chart the declared fields claim their keys, keep_entry collects what is
 * left, and read_chart_location then picks the location from that collection. Kept entries borrow
 * their key text and nodes from the parsed document, so they must not outlive it.
 */
#include "executors/tasks/product/chart.h"

namespace installer_commons::executors::tasks::product {
namespace {

using doc::yaml::Node;

constexpr std::string_view ref_expected = "a value-provider id string or a `{ id, transform }` map";

// The text of a kept value, when it is text: a quoted scalar, or a plain one that does not
// resolve to null, a boolean or a number.
std::optional<std::string> text_value(const Node& node) {
    if (!node.is_scalar()) return std::nullopt;
    doc::Value v = doc::yaml::resolve_scalar(node);
    // With an unquoted 123 the scalar resolves to a number and is no text here; quoted, it is one.
    if (v.kind() != doc::Value::Kind::String) return std::nullopt;
    return v.as_string();
}

// The one entry under `key`, or none when it is missing or given twice.
const reading::KeptEntry* single(const std::vector<reading::KeptEntry>& entries, std::string_view key) {
    const reading::KeptEntry* found = nullptr;
    for (const auto& e : entries) {
        if (e.key != key) continue;
        // The record reader reports duplicates only for declared fields, so a repeated location
        // key arrives here. It counts as not given, and the caller moves on to the next form.
        if (found) return nullptr;
        found = &e;
    }
    return found;
}

// Each failure, be it a missing key, a value that is no text or a URL that does not parse, gives
// the same empty result without a message. That lets read_chart_location try the next form: a
// broken repository beside a good uri yields the uri.
std::optional<util::Url> url_value(const std::vector<reading::KeptEntry>& entries, std::string_view key) {
    const auto* e = single(entries, key);
    if (!e) return std::nullopt;
    auto text = text_value(e->value.yaml_node());
    if (!text) return std::nullopt;
    auto url = util::Url::parse(*text);
    if (!url) return std::nullopt;
    return std::move(*url);
}

}  // namespace

std::string_view ChartLocation::key() const {
    // The numbers follow the order of the variant's alternatives; reordering those means changing
    // these cases too.
    switch (value.index()) {
        case 0: return "repository";
        case 1: return "uri";
        default: return "local";
    }
}

std::string ChartLocation::text() const {
    if (const auto* r = std::get_if<Repository>(&value)) return r->url.href();
    if (const auto* u = std::get_if<Uri>(&value)) return u->url.href();
    // Only Local remains at this point; std::get would throw for another alternative.
    return std::get<Local>(value).path;
}

// The first usable form wins and the rest is ignored, so a chart with both a valid repository and
// a valid uri uses the repository. Kept keys other than these three are passed over without an
// error.
util::Result<ChartLocation> read_chart_location(const std::vector<reading::KeptEntry>& entries) {
    if (auto url = url_value(entries, "repository")) return ChartLocation{ChartLocation::Repository{std::move(*url)}};
    if (auto url = url_value(entries, "uri")) return ChartLocation{ChartLocation::Uri{std::move(*url)}};
    if (const auto* e = single(entries, "local"))
        if (auto text = text_value(e->value.yaml_node())) return ChartLocation{ChartLocation::Local{std::move(*text)}};
    return util::fail("data did not match any variant of untagged enum ChartLocation");
}

util::Status keep_entry(std::vector<reading::KeptEntry>& kept, const reading::KeptEntry& entry) {
    // Searches the whole key and then the whole value, so a tag deep inside an otherwise ignored
    // entry also fails the chart. The error stands at the tagged node but carries the entry's
    // path.
    const Node* tagged = entry.key_node ? reading::find_local_tag(*entry.key_node) : nullptr;
    if (!tagged) tagged = reading::find_local_tag(entry.value.yaml_node());
    if (tagged)
        return util::fail(doc::Cursor::yaml(*tagged, entry.value.path())
                              .error("untagged and internally tagged enums do not support enum input"));
    kept.push_back(entry);
    return {};
}

// Accepts a short form, a scalar that is the id itself, and a long form, a mapping with id and
// transform.
util::Result<ValueProviderRef> read_value_provider_ref(const doc::Cursor& c) {
    const Node& n = c.yaml_node();
    if (reading::has_local_tag(n) || n.kind == Node::Kind::Sequence) return util::fail(reading::invalid_type(c, ref_expected));
    if (n.is_scalar()) {
        doc::Value v = doc::yaml::resolve_scalar(n);
        // The short form is stricter than the long one: a plain 5 is refused here, while "id: 5"
        // in a mapping is read as the text "5".
        if (v.kind() != doc::Value::Kind::String) return util::fail(c.invalid_type(ref_expected));
        return ValueProviderRef{v.as_string(), std::nullopt};
    }
    static const std::vector<doc::Field<ValueProviderRef>> fields{
        doc::required<ValueProviderRef, std::string>("id", &ValueProviderRef::id, reading::read_text),
        // An empty value is an empty transform; absent is none; null is refused ("a map").
        doc::custom<ValueProviderRef>(
            "transform", doc::Presence::optional,
            [](ValueProviderRef& r, const doc::Cursor& v) -> util::Status {
                // An empty map must stay distinct from no transform, because chart_values takes a
                // different path as soon as the optional is set.
                r.transform = QV_TRY(reading::read_text_map(v));
                return {};
            },
            [](ValueProviderRef& r) { r.transform = std::nullopt; }),
    };
    return reading::read_record_with_rest<ValueProviderRef>(
        c, "ValueProviderRef", fields, [&c](const reading::KeptEntry& e) -> util::Status {
            // Points at the unknown key where its node is known, otherwise at the whole reference.
            // Unlike a chart, a reference keeps no unclaimed entries.
            const doc::Cursor at = e.key_node ? doc::Cursor::yaml(*e.key_node, c.path()) : c;
            return util::fail(at.error("unknown field `" + std::string(e.key) + "`, expected `id` or `transform`"));
        });
}

util::Result<Chart> read_chart(const doc::Cursor& c) {
    // Static so that the lambdas below can use it without a capture.
    static const doc::Reader<std::string> text = reading::read_text;
    static const std::vector<doc::Field<Chart>> fields{
        doc::required<Chart, std::string>("name", &Chart::name, reading::read_text),
        doc::required<Chart, std::string>("version", &Chart::version, reading::read_text),
        reading::optional<Chart, nlohmann::json>("values", &Chart::values, reading::read_free_json),
        reading::defaulted<Chart, std::vector<std::string>>(
            "secret-providers", &Chart::secret_providers,
            [](const doc::Cursor& v) { return reading::read_list<std::string>(v, text); }),
        reading::defaulted<Chart, std::vector<ValueProviderRef>>(
            "value-providers", &Chart::value_providers,
            [](const doc::Cursor& v) { return reading::read_list<ValueProviderRef>(v, read_value_provider_ref); }),
        reading::optional<Chart, std::string>("namespace", &Chart::namespace_, reading::read_text),
        reading::optional<Chart, std::string>("timeout", &Chart::timeout, reading::read_text),
    };
    std::vector<reading::KeptEntry> kept;
    Chart chart = QV_TRY(reading::read_record_with_rest<Chart>(
        c, "Chart", fields, [&kept](const reading::KeptEntry& e) { return keep_entry(kept, e); }));
    auto location = read_chart_location(kept);
    // The location error is bare text, so it is raised again through the cursor to gain the
    // chart's position.
    if (!location) return util::fail(c.error(location.error().message()));
    chart.location = std::move(*location);
    return chart;
}

}  // namespace installer_commons::executors::tasks::product
