/*
 * Turns one module node of the catalogue document into a BundleDeployer through a table that pairs
 * each key with a member and a reader. The small readers ahead of the table check the node first
 * and return either a value or an error placed at that node. Charts, operators and resources go to
 * readers of their own, and child modules come back into the same function, so a module tree is
 * read by recursion.
 */
#include "executors/tasks/product/bundle_deployer.h"

#include "doc/uuid_reader.h"
#include "executors/tasks/product/catalogue_reader.h"

namespace installer_commons::executors::tasks::product {
namespace {

// A value with a local tag, such as `!x true`, is refused here, before its text is tried as a
// boolean.
util::Result<bool> read_flag(const doc::Cursor& c) {
    if (reading::has_local_tag(c.yaml_node())) return util::fail(reading::invalid_type(c, "a boolean"));
    return doc::read_bool(c);
}

// An unsigned integer in the YAML integer forms (decimal, 0x, 0o, 0b, a leading +).
util::Result<std::uint64_t> read_forecast(const doc::Cursor& c) {
    const auto& node = c.yaml_node();
    if (!node.is_scalar() || reading::has_local_tag(node)) return util::fail(reading::invalid_type(c, "u64"));
    bool overflow = false;
    doc::Value v = reading::resolve_number(node, &overflow);
    // The number may come back signed or unsigned, so both kinds are taken: 600 passes, while -5
    // or an overflowing number falls through to the error.
    if (!overflow) {
        if (v.kind() == doc::Value::Kind::UInt) return v.as_uint();
        if (v.kind() == doc::Value::Kind::Int && v.as_int() >= 0) return static_cast<std::uint64_t>(v.as_int());
    }
    return util::fail(c.invalid_type("u64"));
}

}  // namespace

util::Result<util::Uuid> read_uuid(const doc::Cursor& c) {
    if (!c.yaml_node().is_scalar()) return util::fail(reading::invalid_type(c, "a formatted UUID string"));
    auto id = doc::parse_uuid_text(c.yaml_node().text);
    if (!id) return util::fail(c.error(id.error().message()));
    return *id;
}

util::Result<std::vector<util::Uuid>> read_uuid_list(const doc::Cursor& c) {
    return reading::read_list<util::Uuid>(c, read_uuid);
}

util::Result<BundleDeployer> read_bundle_deployer(const doc::Cursor& c) {
    using B = BundleDeployer;
    // Built on the first call and shared by later ones. The `children` entry may name this same
    // function because its lambda runs only during a read, when the table is already complete.
    static const std::vector<doc::Field<B>> fields{
        doc::required<B, util::Uuid>("id", &B::id, read_uuid),
        doc::required<B, std::string>("name", &B::name, reading::read_text),
        doc::required<B, std::string>("version", &B::version, reading::read_text),
        doc::required<B, std::string>("namespace", &B::namespace_, reading::read_text),
        doc::required<B, std::string>("description", &B::description, reading::read_text),
        reading::defaulted<B, bool>("system", &B::system, read_flag),
        reading::defaulted<B, std::vector<Chart>>(
            "charts", &B::charts, [](const doc::Cursor& v) { return reading::read_list<Chart>(v, read_chart); }),
        reading::defaulted<B, std::vector<Operator>>(
            "operators", &B::operators, [](const doc::Cursor& v) { return reading::read_list<Operator>(v, read_operator); }),
        reading::defaulted<B, Resources>("resources", &B::resources, read_resources),
        reading::optional<B, std::uint64_t>("forecast", &B::forecast, read_forecast),
        reading::defaulted<B, std::vector<util::Uuid>>("dependencies", &B::dependencies, read_uuid_list),
        reading::defaulted<B, std::vector<B>>(
            "children", &B::children, [](const doc::Cursor& v) { return reading::read_list<B>(v, read_bundle_deployer); }),
    };
    return doc::read_record(c, "BundleDeployer", fields);
}

}  // namespace installer_commons::executors::tasks::product
