#pragma once
// Serving the window's requests from the embedded asset table.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "assets/asset_table.h"
#include "util/url.h"

namespace installer_ui::assets {

class AssetProvider {
public:
    explicit AssetProvider(AssetTableView table) : table_(table) {}
    AssetProvider() : AssetProvider(embedded_asset_table()) {}

    // The decompressed bytes of the entry with exactly this path ("/index.html"), or nothing.
    std::optional<std::string> get(std::string_view path) const;
    std::size_t size() const { return table_.count; }
    std::span<const AssetEntry> entries() const { return {table_.entries, table_.count}; }

private:
    AssetTableView table_;
};

struct ServedAsset {
    std::string path;          // the entry that answered
    std::string bytes;
    std::string content_type;
};

// One request of the app scheme: the path (as the request carries it) is stripped of one
// trailing "/" and percent-decoded; an empty path means index.html; a missing entry falls
// back to path + ".html", path + "/index.html" and finally the page itself. Nothing only when
// even index.html is missing.
std::optional<ServedAsset> serve_request(const AssetProvider& assets, std::string_view request_path);

// The content type of an answer: ".svg" by name, a recognisable signature (fonts, images) by
// content, else by the requested path's extension (html, js/mjs, css); anything else html.
std::string content_type_for(std::string_view request_path, std::string_view content);

using installer_commons::util::percent_decode;

}  // namespace installer_ui::assets
