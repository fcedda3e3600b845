/*
 * Checks how request paths are turned into embedded assets: the entry chosen, its content type and
 * its decompressed bytes. Most cases run on a small table that is compressed in memory and handed
 * to the provider as a view, so the table has to outlive the provider. One case reads the table
 * built into the program instead and checks its order and sizes.
 */
#include "assets/assets.h"

#include <algorithm>
#include <cstring>

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace installer_ui::assets {
namespace {

// A small table made the way the build step makes it: sorted paths, Brotli-compressed bytes.
class TestTable {
public:
    // Packs each file into one common blob and notes its offset, packed size and original size in
    // the entry. Paths are sorted first, which gives the entries the same byte order that the
    // embedded table is checked for below.
    explicit TestTable(std::vector<std::pair<std::string, std::string>> files) {
        std::sort(files.begin(), files.end());
        for (auto& [path, data] : files) {
            // Holds the room available before the compression and the bytes really written after
            // it; only that many are appended to the blob.
            std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
            std::string packed(size, '\0');
            BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                  reinterpret_cast<const uint8_t*>(data.data()), &size,
                                  reinterpret_cast<uint8_t*>(packed.data()));
            paths_.push_back(path);
            // The path stays null for now: the path list may still grow and move its strings,
            // which would leave an earlier pointer dangling.
            entries_.push_back({nullptr, blob_.size(), size, data.size()});
            blob_.append(packed, 0, size);
        }
        // The path list has its final size here, so the pointers into its strings stay valid.
        for (std::size_t i = 0; i < entries_.size(); ++i) entries_[i].path = paths_[i].c_str();
    }
    // The view only points into this table's entries and blob, so callers keep the table in a
    // variable of its own beside the provider.
    AssetProvider provider() const {
        return AssetProvider(AssetTableView{entries_.data(), entries_.size(),
                                            reinterpret_cast<const unsigned char*>(blob_.data())});
    }

private:
    std::vector<std::string> paths_;
    std::vector<AssetEntry> entries_;
    std::string blob_;
};

const std::string page = "<!doctype html><title>Quorvane Installer</title><div id=root></div>";
const std::string bundle = "import{h}from'./x.js';console.log('bundle')";
// The length 8 is given because the header contains zero bytes; without it the string would end
// after "wOF2".
const std::string woff2 = std::string("wOF2\0\1\0\0", 8) + std::string(64, 'x');

TestTable frontend_table() {
    return TestTable({
        {"/index.html", page},
        {"/assets/index-u95UyeGm.js", bundle},
        {"/assets/index-CSsfJqRO.css", "body{margin:0}"},
        {"/assets/inter_regular.ab12cd34-ab12cd34.woff2", woff2},
        {"/assets/de DE-1a2b3c4d.js", "export default {}"},
        {"/favicon.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>"},
        {"/docs/index.html", "<p>docs</p>"},
        {"/notes.txt", "plain notes"},
    });
}

// The entry and the type are checked apart because they can come from different names. "/review"
// has no entry and gets the page, "/docs" gets the index page of its directory, and "%20" is
// decoded before the lookup. The type of "/notes.txt" is text/html although the entry is plain
// text.
TEST(Assets, RequestsAnswerTheEntryTheFallbackAndTheType) {
    struct Case {
        std::string request;
        std::string entry;
        std::string type;
    };
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/review", "/index.html", "text/html"},
        {"/review/", "/index.html", "text/html"},
        {"/assets/index-u95UyeGm.js", "/assets/index-u95UyeGm.js", "text/javascript"},
        {"/assets/index-CSsfJqRO.css", "/assets/index-CSsfJqRO.css", "text/css"},
        {"/assets/inter_regular.ab12cd34-ab12cd34.woff2", "/assets/inter_regular.ab12cd34-ab12cd34.woff2",
         "application/font-woff"},
        {"/assets/de%20DE-1a2b3c4d.js", "/assets/de DE-1a2b3c4d.js", "text/javascript"},
        {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/notes.txt", "/notes.txt", "text/html"},
        // A missing script falls back to the page, typed by the requested name.
        {"/assets/missing.js", "/index.html", "text/javascript"},
    };
    auto table = frontend_table();
    auto assets = table.provider();
    for (const auto& c : cases) {
        auto served = serve_request(assets, c.request);
        // Ends the test here on a missing answer, since the next lines read through it.
        ASSERT_TRUE(served.has_value()) << c.request;
        EXPECT_EQ(served->path, c.entry) << c.request;
        EXPECT_EQ(served->content_type, c.type) << c.request;
    }
}

TEST(Assets, BytesComeBackDecompressedAndUnchanged) {
    auto table = frontend_table();
    auto assets = table.provider();
    EXPECT_EQ(serve_request(assets, "/assets/index-u95UyeGm.js")->bytes, bundle);
    EXPECT_EQ(serve_request(assets, "/")->bytes, page);
    // The font data has zero bytes inside, so this also shows that the bytes are not cut at the
    // first one.
    EXPECT_EQ(serve_request(assets, "/assets/inter_regular.ab12cd34-ab12cd34.woff2")->bytes, woff2);
    // The provider's own lookup has no fallback to the page; that belongs to serving a request.
    EXPECT_FALSE(assets.get("/nothing").has_value());
}

TEST(Assets, WithoutAPageAMissingPathIsNotFound) {
    // The vector type is spelled out so that the single braced pair is read as a list of one file.
    TestTable table(std::vector<std::pair<std::string, std::string>>{{"/app.js", "x"}});
    auto assets = table.provider();
    EXPECT_FALSE(serve_request(assets, "/").has_value());
    EXPECT_TRUE(serve_request(assets, "/app.js").has_value());
}

TEST(Assets, PercentDecoding) {
    // Only a percent sign with two hex digits is decoded: "%41%42" gives "AB", while "%zz", "%4"
    // and a lone "%" stay as they are. An encoded slash becomes a real one.
    const std::pair<std::string, std::string> cases[] = {
        {"/a%20b", "/a b"}, {"/%41%42", "/AB"}, {"/50%", "/50%"}, {"/%zz", "/%zz"}, {"/%4", "/%4"}, {"/x%2Fy", "/x/y"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

// The table compiled into this build (the front end's output, or the placeholder page).
TEST(Assets, TheEmbeddedTableServesThePage) {
    AssetProvider assets;
    ASSERT_GT(assets.size(), 0u);
    auto entries = assets.entries();
    // The order is by bytes, as strcmp compares them, and not by any locale.
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                               [](const AssetEntry& a, const AssetEntry& b) { return std::strcmp(a.path, b.path) < 0; }));
    auto served = serve_request(assets, "/");
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->path, "/index.html");
    EXPECT_NE(served->bytes.find("<title>Quorvane Installer</title>"), std::string::npos);
    // Decompresses every embedded entry and compares the length with the one recorded in the
    // table.
    for (const auto& e : entries) EXPECT_EQ(assets.get(e.path)->size(), e.original_size) << e.path;
}

}  // namespace
}  // namespace installer_ui::assets
