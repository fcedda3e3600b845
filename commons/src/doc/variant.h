#pragma once
// Reading an enumeration whose variants each carry a record ("struct variants"):
//  - YAML: the variant is named only by the tag on the value ("!Name"); the tagged value is
//    the variant's record, a tagged empty value an empty one. An untagged mapping or sequence
//    fails ("expected a YAML tag starting with '!'"); an untagged scalar is taken as a variant
//    name without content ("unknown variant ..." or "invalid type: unit variant, expected
//    struct variant").
//  - JSON: an object with exactly one key, the variant's name, whose value is an object with
//    the variant's record; a string is a variant name without content as in YAML.
// Messages name the variant's record as "struct variant Enum::Variant" (YAML) or
// "struct variant" (JSON).
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "doc/reader.h"
#include "util/error.h"

namespace installer_commons::doc {

template <typename T>
struct VariantCase {
    std::string_view name;
    // Reads the variant's record; `record` is the record name for read_record ("variant ...").
    std::function<util::Result<T>(const Cursor&, std::string_view record)> read;
};

namespace detail {
struct VariantChoice {
    std::size_t index = 0;
    std::shared_ptr<const yaml::Node> content_node;  // YAML: the value without its tag
    Cursor content;
    std::string record;
};
util::Result<VariantChoice> choose_struct_variant(const Cursor& c, std::string_view enum_name,
                                                  const std::vector<std::string_view>& names);
}  // namespace detail

template <typename T>
util::Result<T> read_struct_variant(const Cursor& c, std::string_view enum_name, const std::vector<VariantCase<T>>& cases) {
    std::vector<std::string_view> names;
    names.reserve(cases.size());
    for (const auto& v : cases) names.push_back(v.name);
    auto choice = QV_TRY(detail::choose_struct_variant(c, enum_name, names));
    return cases[choice.index].read(choice.content, choice.record);
}

}  // namespace installer_commons::doc
