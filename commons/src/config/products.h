#pragma once
// The `products` section: the modules the operator selected and a free tree of further values.
#include <vector>

#include <nlohmann/json.hpp>

#include "doc/reader.h"
#include "doc/value.h"
#include "util/error.h"
#include "util/uuid.h"

namespace installer_commons::config {

struct BundleInput {
    // Module ids in the order given, repeats kept; not compared with the catalogue here.
    std::vector<util::Uuid> bundles_to_install;
    // A tree of JSON kinds: object keys unique and in ascending byte order, numbers finite.
    nlohmann::json values = nullptr;

    bool operator==(const BundleInput&) const = default;
};

util::Result<BundleInput> read_bundle_input(const doc::Cursor& c);
doc::Value write_bundle_input(const BundleInput& input);

// A YAML node as a JSON tree: plain scalars by the core schema (.inf and .nan become null),
// quoted and block scalars as texts, core tags applied ("invalid value: <found>, expected an
// integer" when the text does not fit), mapping keys taken as written (a repeated key keeps its
// last value). A local tag fails with "invalid type: enum, expected any valid JSON value".
util::Result<nlohmann::json> yaml_to_json_tree(const doc::Cursor& c);

// A JSON tree as a document value (object keys in the tree's order).
doc::Value json_tree_to_value(const nlohmann::json& tree);

}  // namespace installer_commons::config
