#pragma once
// The Helm charts of a module: where each comes from (a chart repository, the chart's own
// address, or a chart directory), its own values, and the providers that add Secrets and
// values to it.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "doc/reader.h"
#include "executors/tasks/product/catalogue_reader.h"
#include "util/error.h"
#include "util/url.h"

namespace installer_commons::executors::tasks::product {

struct ChartLocation {
    // A Helm chart repository holding the chart; registered with Helm before installing.
    struct Repository {
        util::Url url;
        bool operator==(const Repository&) const = default;
    };
    // The chart's own address (an oci:// reference, for example).
    struct Uri {
        util::Url url;
        bool operator==(const Uri&) const = default;
    };
    // A chart directory on the installer's machine.
    struct Local {
        std::string path;
        bool operator==(const Local&) const = default;
    };
    std::variant<Repository, Uri, Local> value;

    // "repository", "uri" or "local": the key the location is written under.
    std::string_view key() const;
    // The URL's serialisation, or the directory path.
    std::string text() const;
    bool operator==(const ChartLocation&) const = default;
};

struct ValueProviderRef {
    std::string id;
    // Target path in the chart's values -> CEL expression over `data`; none when not given.
    std::optional<reading::TextMap> transform;
    bool operator==(const ValueProviderRef&) const = default;
};

struct Chart {
    std::string name;
    std::string version;
    std::optional<nlohmann::json> values;
    std::vector<std::string> secret_providers;
    std::vector<ValueProviderRef> value_providers;
    std::optional<std::string> namespace_;
    std::optional<std::string> timeout;
    ChartLocation location;
    bool operator==(const Chart&) const = default;
};

// The location among the entries a record's own fields left unclaimed: `repository`, then
// `uri` (each an absolute URL), then `local` (any text). Fails with the bare text
// "data did not match any variant of untagged enum ChartLocation".
util::Result<ChartLocation> read_chart_location(const std::vector<reading::KeptEntry>& entries);

// Keeps an unclaimed entry of a chart or operator for its location; a locally tagged value
// there fails with "untagged and internally tagged enums do not support enum input".
util::Status keep_entry(std::vector<reading::KeptEntry>& kept, const reading::KeptEntry& entry);

util::Result<ValueProviderRef> read_value_provider_ref(const doc::Cursor& c);
util::Result<Chart> read_chart(const doc::Cursor& c);

}  // namespace installer_commons::executors::tasks::product
