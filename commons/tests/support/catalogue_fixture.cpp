/*
 * Builds small YAML catalogues as text around a module's extra lines or one flow mapping, and
 * turns a parse result into a string that tests can compare.
 */
#include "support/catalogue_fixture.h"

namespace qv_test {

using installer_commons::executors::tasks::product::parse_bundle_catalogue;

std::string catalogue_error(const std::string& text) {
    auto bundle = parse_bundle_catalogue(text);
    // Success gives a marker of its own, so a test that expects an error shows plainly that the
    // text was accepted.
    return bundle ? std::string("<read fine>") : bundle.error().message();
}

std::string module_doc(const std::string& extra_lines) {
    return "bundles:\n"
           "  - id: 00000000-0000-0000-0000-0000000000a1\n"
           "    name: m\n"
           "    version: '1'\n"
           "    namespace: ns\n"
           "    description: d\n" +
           extra_lines;
}

std::string chart_doc(const std::string& flow) { return module_doc("    charts:\n      - " + flow + "\n"); }
std::string operator_doc(const std::string& flow) { return module_doc("    operators:\n      - " + flow + "\n"); }

std::string fixture_catalogue_path() { return std::string(QV_TEST_DATA_DIR) + "/catalogue/fixture.yaml"; }

}  // namespace qv_test
