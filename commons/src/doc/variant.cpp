/*
 * Decides which variant a value names and where its record lies, for read_struct_variant to pass
 * on to the matching case. YAML names the variant by a local tag, JSON by the single key of an
 * object; a bare name is looked up but then refused, as it carries no record.
 */
#include "doc/variant.h"

namespace installer_commons::doc::detail {
namespace {

constexpr std::string_view core_tag_prefix = "tag:yaml.org,2002:";

// The result is a position in `names`, which read_struct_variant fills in the order of its cases,
// so the same index picks the reader.
util::Result<std::size_t> variant_index(const Cursor& c, std::string_view name, const std::vector<std::string_view>& names) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return util::fail(c.error(unknown_variant(name, names)));
}

}  // namespace

util::Result<VariantChoice> choose_struct_variant(const Cursor& c, std::string_view enum_name,
                                                  const std::vector<std::string_view>& names) {
    if (c.is_yaml()) {
        const auto& node = c.yaml_node();
        const bool local_tag = !node.tag.empty() && !node.tag.starts_with(core_tag_prefix);
        if (local_tag) {
            std::string_view name = node.tag;
            if (name.starts_with("!")) name.remove_prefix(1);
            std::size_t index = QV_TRY(variant_index(c, name, names));
            // The content cursor points into this copy, so the returned choice shares ownership of
            // it. `name` views the original node's tag and survives the clear.
            auto untagged = std::make_shared<yaml::Node>(node);
            untagged->tag.clear();
            Cursor content = Cursor::yaml(*untagged, c.path());
            return VariantChoice{index, std::move(untagged), content,
                                 "variant " + std::string(enum_name) + "::" + std::string(name)};
        }
        switch (node.kind) {
            case yaml::Node::Kind::Mapping: return util::fail(c.error("invalid type: map, expected a YAML tag starting with '!'"));
            case yaml::Node::Kind::Sequence:
                return util::fail(c.error("invalid type: sequence, expected a YAML tag starting with '!'"));
            case yaml::Node::Kind::Scalar: break;
        }
        // A known name fails as well; the lookup only decides which of the two messages is given.
        QV_TRY(variant_index(c, node.text, names));
        return util::fail(c.error("invalid type: unit variant, expected struct variant"));
    }
    const auto& j = c.json_value();
    if (j.is_string()) {
        QV_TRY(variant_index(c, j.get_ref<const std::string&>(), names));
        return util::fail(c.error("invalid type: unit variant, expected struct variant"));
    }
    if (!j.is_object()) return util::fail(c.invalid_type("string or map"));
    if (j.size() != 1) return util::fail(c.error("invalid value: map, expected map with a single key"));
    auto it = j.begin();
    std::size_t index = QV_TRY(variant_index(c, it.key(), names));
    Cursor content = c.key(it.key(), it.value());
    if (!it.value().is_object()) return util::fail(content.invalid_type("struct variant"));
    // Copying `content` stores its path as text, so the choice no longer refers back to `c`; the
    // JSON value itself must still outlive it.
    return VariantChoice{index, nullptr, content, "variant"};
}

}  // namespace installer_commons::doc::detail
