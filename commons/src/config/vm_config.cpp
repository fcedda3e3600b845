/*
 * Turns the two infrastructure sections, the machine plan and the cloud account, into records and
 * back. Reading is driven by field tables that bind a key to a member and a value reader; the
 * record functions of `doc::collected` take a table together with the document's cursor. The order
 * of a table counts, because a section may also be a sequence whose items are matched by position.
 * Writing and the diagnostic texts name the keys by hand, so a new key has to be added there as
 * well. The cloud password is in neither the tables nor the written form.
 */
#include "config/vm_config.h"

#include <array>

#include "config/env_defaults.h"
#include "doc/collected.h"
#include "doc/uuid_reader.h"
#include "util/unicode.h"

namespace installer_commons::config {
namespace {

namespace collected = doc::collected;

// The order is shared: a position here is what `vm_config_field` returns and what
// `vm_config_fields` passes to `vm_field`, so a key inserted in the middle shifts the indices in
// both.
constexpr std::array<std::string_view, 5> vm_config_keys{"master_count", "worker_count", "master_flavor",
                                                         "worker_flavor", "vm_name_prefix"};

// The bound is the largest value the member can hold, so no narrower limit on the number of
// machines is applied here.
util::Result<std::uint64_t> read_count(const doc::Cursor& c) { return doc::read_unsigned(c, UINT64_MAX, "usize"); }

template <typename M>
doc::Field<VMConfig> vm_field(std::size_t index, M VMConfig::*member, doc::Reader<M> reader) {
    // The fallback comes from a default-constructed record, which leaves the member initialisers
    // of `VMConfig` as the one place that states defaults: a section without `master_count` gets
    // 3.
    M fallback = VMConfig{}.*member;
    return doc::defaulted<VMConfig, M>(std::string(vm_config_keys[index]), member, std::move(reader),
                                       [fallback] { return fallback; });
}

const std::vector<doc::Field<VMConfig>>& vm_config_fields() {
    // Built at the first call and shared by later ones; handing out a reference is fine because
    // the table lives until the program ends.
    static const std::vector<doc::Field<VMConfig>> fields{
        vm_field<std::uint64_t>(0, &VMConfig::master_count, read_count),
        vm_field<std::uint64_t>(1, &VMConfig::worker_count, read_count),
        vm_field<std::string>(2, &VMConfig::master_flavor, collected::read_string),
        vm_field<std::string>(3, &VMConfig::worker_flavor, collected::read_string),
        vm_field<std::string>(4, &VMConfig::vm_name_prefix, collected::read_string),
    };
    return fields;
}

const std::vector<doc::Field<OpenStackConfig>>& openstack_fields() {
    using C = OpenStackConfig;
    // Each of these keys is required, unlike those of the machine plan. Their order is also the
    // order of the values that follow the tag in the sequence form.
    static const std::vector<doc::Field<C>> fields{
        doc::required<C, std::string>("auth_url", &C::auth_url, collected::read_string),
        doc::required<C, std::string>("username", &C::username, collected::read_string),
        doc::required<C, std::string>("domain_name", &C::domain_name, collected::read_string),
        doc::required<C, std::string>("tenant_name", &C::tenant_name, collected::read_string),
        doc::required<C, std::string>("network_name", &C::network_name, collected::read_string),
        doc::required<C, util::Uuid>("network_uuid", &C::network_uuid, collected::read_uuid),
        doc::required<C, util::Uuid>("image_uuid", &C::image_uuid, collected::read_uuid),
    };
    return fields;
}

// The provider kinds by their tag: index 0 is the OpenStack cloud.
std::optional<std::size_t> provider_named(std::string_view name) {
    // Both spellings give index 0, so the one that was read is not kept: a section tagged
    // `openstack` is written back as `virtuozzo`.
    if (name == "virtuozzo" || name == "openstack") return 0;
    return std::nullopt;
}

util::Status check_provider_tag(const doc::Cursor& tag) {
    // Only success or failure matters here. The index is dropped because there is a single kind to
    // choose.
    auto kind = collected::read_variant(tag, 1, provider_named, {"openstack", "virtuozzo"});
    if (!kind) return util::fail(kind.error());
    return {};
}

}  // namespace

std::optional<std::size_t> vm_config_field(std::string_view key) {
    // Compares whole keys one by one, so "master_flavor" gives 2, while "Master_flavor" runs
    // through the loop and gives none.
    for (std::size_t i = 0; i < vm_config_keys.size(); ++i)
        if (vm_config_keys[i] == key) return i;
    return std::nullopt;
}

util::Result<VMConfig> read_vm_config(const doc::Cursor& c) {
    return collected::read_record(c, "VMConfig", vm_config_fields());
}

doc::Value write_vm_config(const VMConfig& vm) {
    // All five keys are written, even those that hold their default, so a stored document keeps
    // its meaning if the defaults change later.
    auto v = doc::Value::mapping();
    v.set("master_count", doc::Value::unsigned_integer(vm.master_count));
    v.set("worker_count", doc::Value::unsigned_integer(vm.worker_count));
    v.set("master_flavor", doc::Value::string(vm.master_flavor));
    v.set("worker_flavor", doc::Value::string(vm.worker_flavor));
    v.set("vm_name_prefix", doc::Value::string(vm.vm_name_prefix));
    return v;
}

util::Result<Provider> read_provider(const doc::Cursor& c) {
    auto tagged = QV_TRY(collected::collect_tagged(c, "provider", "internally tagged enum Provider",
                                                   collected::SequenceForm::accepted, check_provider_tag));
    Provider provider;
    // `items` is set for the sequence form and its values are matched by position; otherwise the
    // entries are matched by key. Both ways use the same table and replace the whole cloud record.
    if (tagged.items) {
        provider.virtuozzo = QV_TRY(collected::read_items(c, *tagged.items, "struct OpenStackConfig", openstack_fields()));
    } else {
        provider.virtuozzo = QV_TRY(collected::read_entries(c, tagged.entries, openstack_fields()));
    }
    // Has to come after the reads above: they assign the complete record, which would overwrite a
    // password set earlier.
    provider.virtuozzo.password = openstack_password_from_env();
    return provider;
}

doc::Value write_provider(const Provider& provider) {
    // The password is left out, so a provider that is written and read again takes it from the
    // environment of the reading process.
    const auto& cloud = provider.virtuozzo;
    auto v = doc::Value::mapping();
    v.set("provider", doc::Value::string("virtuozzo"));
    v.set("auth_url", doc::Value::string(cloud.auth_url));
    v.set("username", doc::Value::string(cloud.username));
    v.set("domain_name", doc::Value::string(cloud.domain_name));
    v.set("tenant_name", doc::Value::string(cloud.tenant_name));
    v.set("network_name", doc::Value::string(cloud.network_name));
    v.set("network_uuid", doc::Value::string(cloud.network_uuid.to_string()));
    v.set("image_uuid", doc::Value::string(cloud.image_uuid.to_string()));
    return v;
}

std::string debug_text(const VMConfig& vm, util::DebugLayout layout) {
    return util::debug_struct("VMConfig",
                              {{"master_count", std::to_string(vm.master_count)},
                               {"worker_count", std::to_string(vm.worker_count)},
                               {"master_flavor", util::debug_quoted(vm.master_flavor)},
                               {"worker_flavor", util::debug_quoted(vm.worker_flavor)},
                               {"vm_name_prefix", util::debug_quoted(vm.vm_name_prefix)}},
                              layout);
}

std::string debug_text(const OpenStackConfig& cloud, util::DebugLayout layout) {
    // The password entry is a fixed text that never looks at the secret, so the output does not
    // even tell whether one is set.
    return util::debug_struct("OpenStackConfig",
                              {{"auth_url", util::debug_quoted(cloud.auth_url)},
                               {"username", util::debug_quoted(cloud.username)},
                               {"password", std::string(util::SecretString::redacted)},
                               {"domain_name", util::debug_quoted(cloud.domain_name)},
                               {"tenant_name", util::debug_quoted(cloud.tenant_name)},
                               {"network_name", util::debug_quoted(cloud.network_name)},
                               {"network_uuid", cloud.network_uuid.to_string()},
                               {"image_uuid", cloud.image_uuid.to_string()}},
                              layout);
}

}  // namespace installer_commons::config
