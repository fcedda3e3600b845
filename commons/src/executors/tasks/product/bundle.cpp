/*
 * Finds the text of the product catalogue and turns it into a Bundle. The source is chosen in a
 * fixed order: a path given by the caller, then the path in the environment variable, then the
 * text compiled into the program. A chosen file that cannot be read is an error, with no fall back
 * to the next source. The overloads without arguments at the end take the caller's path from the
 * configuration override.
 */
#include "executors/tasks/product/bundle.h"

#include "config/overrides.h"
#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "executors/tasks/product/builtin_catalogue.h"
#include "executors/tasks/product/catalogue_reader.h"
#include "util/log.h"
#include "util/unicode.h"

namespace installer_commons::executors::tasks::product {
QV_LOG_TARGET("installer_commons::executors::tasks::product")

namespace {

// The document's `values`: a mapping of free values; an empty value is an empty map.
util::Result<nlohmann::json> read_values(const doc::Cursor& c) {
    // An empty plain value, as in a bare "values:" line, is accepted as {}, the same result as
    // leaving the key out. A list, a scalar or a mapping with a local tag is refused.
    const auto& node = c.yaml_node();
    if (node.is_empty_plain()) return nlohmann::json::object();
    if (node.kind != doc::yaml::Node::Kind::Mapping || reading::has_local_tag(node))
        return util::fail(reading::invalid_type(c, "a map"));
    return reading::read_free_json(c);
}

util::Result<Bundle> read_bundle(const doc::Cursor& c) {
    // The readers are static so that the lambdas below can use them without a capture; the field
    // table is likewise built once, on the first call.
    static const doc::Reader<SecretProviderConfig> secret = read_secret_provider_config;
    static const doc::Reader<ValueProviderConfig> value = read_value_provider_config;
    static const std::vector<doc::Field<Bundle>> fields{
        doc::required<Bundle, std::vector<BundleDeployer>>(
            "bundles", &Bundle::bundles,
            [](const doc::Cursor& v) { return reading::read_list<BundleDeployer>(v, read_bundle_deployer); }),
        doc::defaulted<Bundle, nlohmann::json>("values", &Bundle::values, read_values,
                                               [] { return nlohmann::json::object(); }),
        reading::defaulted<Bundle, std::map<std::string, SecretProviderConfig>>(
            "secret-providers", &Bundle::secret_providers,
            [](const doc::Cursor& v) { return reading::read_map<SecretProviderConfig>(v, secret); }),
        reading::defaulted<Bundle, std::map<std::string, ValueProviderConfig>>(
            "value-providers", &Bundle::value_providers,
            [](const doc::Cursor& v) { return reading::read_map<ValueProviderConfig>(v, value); }),
    };
    return doc::read_record(c, "Bundle", fields);
}

}  // namespace

util::Result<Bundle> parse_bundle_catalogue(std::string_view text) {
    // The cursor is made over *root, so the parsed document is held here until the Bundle has been
    // read.
    auto root = QV_TRY(reading::parse_document(text));
    return read_bundle(doc::Cursor::yaml(*root));
}

util::Result<std::string> read_text_file(const std::string& path) {
    auto text = util::read_whole_file(path);
    if (!text) return util::fail(text.error().text());
    // Checked on the whole text before any parsing, so a file with a stray byte is refused even if
    // the byte stands in a comment.
    if (!util::is_valid_utf8(*text)) return util::fail("stream did not contain valid UTF-8");
    return std::move(*text);
}

util::Result<std::string> read_bundle_catalogue_text(const std::optional<std::string>& override_path) {
    if (override_path) {
        QV_DEBUG("loading the catalogue from {} (command line)", *override_path);
        return read_text_file(*override_path);
    }
    if (const char* env = std::getenv(bundle_env_var)) {
        QV_DEBUG("loading the catalogue from {} ({})", env, bundle_env_var);
        return read_text_file(env);
    }
    QV_DEBUG("loading the built-in catalogue");
    return std::string(builtin_catalogue_text());
}

util::Result<Bundle> load_bundle_catalogue(const std::optional<std::string>& override_path) {
    // With neither path set, the built-in text is parsed directly, without the string copy that
    // read_bundle_catalogue_text would make.
    if (!override_path && !std::getenv(bundle_env_var)) {
        QV_DEBUG("loading the built-in catalogue");
        return parse_bundle_catalogue(builtin_catalogue_text());
    }
    return parse_bundle_catalogue(QV_TRY(read_bundle_catalogue_text(override_path)));
}

}  // namespace installer_commons::executors::tasks::product

namespace installer_commons::executors::tasks::product {

util::Result<Bundle> load_bundle_catalogue() {
    // A null cell means that no override was set; it becomes nullopt, which lets the environment
    // variable and then the built-in text take their turn.
    const std::string* cell = config::BUNDLE_PATH_OVERRIDE.get();
    return load_bundle_catalogue(cell ? std::optional<std::string>(*cell) : std::nullopt);
}

util::Result<std::string> read_bundle_catalogue_text() {
    const std::string* cell = config::BUNDLE_PATH_OVERRIDE.get();
    return read_bundle_catalogue_text(cell ? std::optional<std::string>(*cell) : std::nullopt);
}

}  // namespace installer_commons::executors::tasks::product
