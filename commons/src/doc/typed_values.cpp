/*
 * Converts paths and secret texts between document values and their C++ types: the readers take a
 * Cursor and report a value of the wrong kind through it, the writers give back a string Value.
 */
#include "doc/typed_values.h"

#include "util/unicode.h"

namespace installer_commons::doc {

util::Result<std::filesystem::path> read_path(const Cursor& c) {
    if (c.is_yaml()) {
        const auto& n = c.yaml_node();
        if (n.kind != yaml::Node::Kind::Scalar) return util::fail(c.invalid_type("path string"));
        // The text is taken without resolving its type, so a plain `123` is the path "123", not a
        // number.
        return std::filesystem::path(n.text);
    }
    if (!c.json_value().is_string()) return util::fail(c.invalid_type("path string"));
    return std::filesystem::path(c.json_value().get_ref<const std::string&>());
}

util::Result<Value> path_value(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (!util::is_valid_utf8(text)) return util::fail("path contains invalid UTF-8 characters");
    return Value::string(text);
}

util::Result<util::SecretString> read_secret_text(const Cursor& c) {
    std::string text = QV_TRY(read_string(c));
    util::SecretString secret(text);
    util::wipe(text);
    return secret;
}

Value secret_value(const util::SecretString& secret) { return Value::string(std::string(secret.expose())); }

}  // namespace installer_commons::doc
