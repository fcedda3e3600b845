/*
 * Answers page requests from a table of Brotli-compressed entries. serve_request cleans the path,
 * tries its candidates in turn through AssetProvider::get and labels the first hit with
 * content_type_for. Lookups and the reported path share normalised_key, so "index.html" and
 * "/index.html" name the same entry.
 */
#include "assets/assets.h"

#include <algorithm>
#include <cstring>

#include <brotli/decode.h>

#include "util/text.h"

namespace installer_ui::assets {
namespace {


std::string normalised_key(std::string_view path) {
    std::string key(path);
    if (key.empty() || key.front() != '/') key.insert(key.begin(), '/');
    return key;
}

std::optional<std::string> signature_type(std::string_view c) {
    auto starts = [&](std::string_view sig) { return c.size() >= sig.size() && c.substr(0, sig.size()) == sig; };
    if (starts("wOF2") || starts("wOFF")) return "application/font-woff";
    if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
    if (starts("\xFF\xD8\xFF")) return "image/jpeg";
    if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
    // Bytes 4 to 7 of a RIFF file hold its size, so the format name is compared at offset 8; the
    // length check keeps substr within range.
    if (c.size() >= 12 && starts("RIFF") && c.substr(8, 4) == "WEBP") return "image/webp";
    // The explicit length is needed because the signature starts with a zero byte: a plain literal
    // would become an empty view, which matches any content.
    if (starts(std::string_view("\0\0\1\0", 4))) return "image/x-icon";
    if (starts("%PDF-")) return "application/pdf";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> AssetProvider::get(std::string_view path) const {
    std::string key = normalised_key(path);
    const AssetEntry* begin = table_.entries;
    const AssetEntry* end = table_.entries + table_.count;
    // The binary search relies on the entries being sorted by path in strcmp order; an entry out
    // of place may not be found. It stops at the first path not less than the key, hence the
    // equality test afterwards.
    const AssetEntry* it = std::lower_bound(begin, end, key, [](const AssetEntry& e, const std::string& k) {
        return std::strcmp(e.path, k.c_str()) < 0;
    });
    if (it == end || key != it->path) return std::nullopt;
    std::string out(it->original_size, '\0');
    std::size_t decoded = out.size();
    // `decoded` goes in as the buffer's capacity and comes out as the length written. Data that is
    // corrupt or larger than original_size fails here, and the caller sees it as a missing entry.
    if (BrotliDecoderDecompress(it->size, table_.blob + it->offset, &decoded,
                                reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
        return std::nullopt;
    }
    out.resize(decoded);
    return out;
}

std::string content_type_for(std::string_view path, std::string_view content) {
    // SVG is text without a signature in the list below, so the name has to decide before the
    // content is looked at.
    if (installer_commons::util::ends_with_ascii_ci(path, ".svg")) return "image/svg+xml";
    if (auto t = signature_type(content)) return *t;
    // Only the last segment is searched for a dot, so "/v1.2/page" has no extension and becomes
    // text/html.
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos) return "text/html";
    const std::string ext = installer_commons::util::ascii_lower(last.substr(dot + 1));
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "css") return "text/css";
    return "text/html";
}

std::optional<ServedAsset> serve_request(const AssetProvider& assets, std::string_view request_path) {
    std::string_view raw = request_path;
    // The slash goes before decoding, so an encoded trailing "%2F" is kept. "/" becomes empty and
    // then index.html; "/docs/" tries "/docs", "/docs.html" and "/docs/index.html" before the page
    // itself.
    if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
    std::string path = percent_decode(raw);
    if (path.empty()) path = "index.html";
    std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
    for (const auto& candidate : candidates) {
        if (auto bytes = assets.get(candidate)) {
            // The type is judged from the requested path, not from the candidate that answered.
            std::string type = content_type_for(path, *bytes);
            return ServedAsset{normalised_key(candidate), std::move(*bytes), std::move(type)};
        }
    }
    return std::nullopt;
}

}  // namespace installer_ui::assets
