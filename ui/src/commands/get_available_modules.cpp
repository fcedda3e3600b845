// `get_available_modules`: the catalogue's modules for the wizard's Apps step, read afresh on
// every call (parsed again only when its text changed), with their resource needs converted to
// CPU cores and whole MiB.
#include "commands/get_available_modules.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "commands/bodies.h"
#include "toolkit/sha256.h"
#include "util/text.h"

namespace installer_ui::commands {

namespace util = installer_commons::util;
namespace product = installer_commons::executors::tasks::product;
using boost::multiprecision::cpp_int;

namespace {

// A decimal floating-point number: optional sign, digits with an optional point, optional
// exponent; also inf, infinity and nan. Nothing when the whole text is not one.
std::optional<double> read_float(std::string_view s) {
    // The sign is taken off by hand because std::from_chars accepts a leading minus but no plus.
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // A second sign is refused here; otherwise from_chars would take the minus in "+-5" and read
    // the text as a number.
    if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // Tested before the error code: from_chars stops at the start when nothing matches, and past
    // the whole pattern when the value is out of range, so trailing text such as "5x" is refused
    // in either case.
    if (end != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Past the range of a double: an exponent below zero gives 0, anything else infinity.
        auto e = s.find_first_of("eE");
        // from_chars reports overflow and underflow with the same code, so the exponent's sign
        // tells them apart: "1e-400" becomes 0 and "1e400" infinity.
        bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace

double cpu_cores(std::string_view text) {
    std::string_view t = util::trim(text);
    // "250m" gives 250 / 1000 = 0.25 cores. The rest must be a number by itself, so a lone "m" or
    // "250 m" with an inner space gives 0.
    if (t.ends_with("m")) {
        auto v = read_float(t.substr(0, t.size() - 1));
        return v ? *v / 1000.0 : 0.0;
    }
    return read_float(t).value_or(0.0);
}

// The value is digits * 10^exp10 * 2^exp2 bytes, worked out in big integers so that nothing is
// rounded before the final division. Digits 15 with exp10 -1 and exp2 30 give 15 * 2^30 / 10
// bytes, which is 1536 MiB.
util::Result<std::uint64_t> quantity_mib(std::string_view text) {
    auto q = product::parse_quantity(text);
    if (!q) return 0;
    auto out_of_range = [&] {
        return util::fail("the quantity `" + std::string(text) + "` has no byte value in the unsigned 64-bit range");
    };
    // The order of these three tests matters: a suffix below the unit fails even without digits,
    // while an empty digit string gives 0 before the sign is looked at.
    if (q->below_unit) return out_of_range();
    if (q->digits.empty()) return 0;
    if (q->negative) return out_of_range();
    // Signed, because it is added to an exponent that may be negative. The sum less one is the
    // decimal place of the first digit: two digits with exp10 3 give 4, a value in the ten
    // thousands.
    const auto significant = static_cast<std::int64_t>(q->digits.size());
    // 10^40 bytes is far past 2^64 whatever the binary suffix; below 10^-30 bytes even Ei
    // stays under one byte.
    if (significant - 1 + q->exp10 > 40) return out_of_range();
    // With the upper bound above, this keeps the powers of ten below in proportion to the number
    // of digits, so a huge exponent in the text cannot make pow build an enormous number.
    if (significant + q->exp10 < -30) return 0;
    // The string constructor of cpp_int reads a leading 0 as octal, so the digits must come
    // without leading zeros.
    cpp_int numerator(q->digits.c_str());
    numerator <<= q->exp2;
    cpp_int denominator = 1;
    if (q->exp10 >= 0) numerator *= boost::multiprecision::pow(cpp_int(10), static_cast<unsigned>(q->exp10));
    else denominator = boost::multiprecision::pow(cpp_int(10), static_cast<unsigned>(-q->exp10));
    // Bytes, exactly: numerator / denominator; it must stay below 2^64.
    if (numerator >= (cpp_int(1) << 64) * denominator) return out_of_range();
    // One integer division by bytes per MiB drops the fraction, so one byte less than 1 MiB gives
    // 0. The result is below 2^44 and fits the cast.
    cpp_int mib = numerator / (denominator << 20);
    return static_cast<std::uint64_t>(mib);
}

// Only memory and storage can fail, as an unreadable CPU text counts as 0 cores. Memory is
// converted first, so its error is the one reported when both are bad.
util::Result<ModuleResources> bundle_resources(const product::Resources& resources) {
    ModuleResources out;
    out.cpu = cpu_cores(resources.cpu);
    auto memory = quantity_mib(resources.memory);
    if (!memory) return util::fail(memory.error().context("memory"));
    auto storage = quantity_mib(resources.storage);
    if (!storage) return util::fail(storage.error().context("storage"));
    out.memory_mb = *memory;
    out.storage_mb = *storage;
    return out;
}

util::Result<ModuleInfo> module_info(const product::BundleDeployer& module) {
    ModuleInfo info;
    info.id = module.id.to_string();
    info.namespace_ = module.namespace_;
    info.name = module.name;
    info.description = module.description;
    info.version = module.version;
    info.system = module.system;
    if (!module.dependencies.empty()) {
        info.dependencies.emplace();
        for (const auto& id : module.dependencies) info.dependencies->push_back(id.to_string());
    }
    auto resources = bundle_resources(module.resources);
    // A module's own resources are converted before its children. A child's failure carries the
    // child's name and id from its own call, and the parent adds nothing to it.
    if (!resources) return util::fail(resources.error().context("module `" + module.name + "` (" + info.id + ")"));
    info.resources = *resources;
    for (const auto& child : module.children) info.children.push_back(QV_TRY(module_info(child)));
    return info;
}

AnswerJson serialize_resources(const ModuleResources& resources) {
    AnswerJson out = AnswerJson::object();
    out["cpu"] = resources.cpu;
    out["memory_mb"] = resources.memory_mb;
    out["storage_mb"] = resources.storage_mb;
    return out;
}

AnswerJson serialize_module(const std::vector<ModuleInfo>& modules) {
    AnswerJson list = AnswerJson::array();
    for (const auto& m : modules) {
        AnswerJson o = AnswerJson::object();
        o["id"] = m.id;
        o["namespace"] = m.namespace_;
        o["name"] = m.name;
        o["description"] = m.description;
        o["version"] = m.version;
        o["system"] = m.system;
        // Left out altogether when absent, whereas `children` is always written, as an empty array
        // for a leaf, which is also where the recursion ends.
        if (m.dependencies) o["dependencies"] = *m.dependencies;
        o["children"] = serialize_module(m.children);
        o["resources"] = serialize_resources(m.resources);
        list.push_back(std::move(o));
    }
    return list;
}

// One module that cannot be converted fails the whole answer; no partial list is returned.
CommandAnswer available_modules(const product::Bundle& catalogue) {
    std::vector<ModuleInfo> modules;
    for (const auto& module : catalogue.bundles) {
        auto info = module_info(module);
        if (!info) return std::unexpected(Json(info.error().chain()));
        modules.push_back(std::move(*info));
    }
    return serialize_module(modules);
}

CommandAnswer get_available_modules(const CatalogueLoader& load) {
    auto catalogue = load();
    if (!catalogue) return std::unexpected(Json(catalogue.error().chain()));
    return available_modules(*catalogue);
}

ModuleListMemo& ModuleListMemo::process() {
    static ModuleListMemo memo;
    return memo;
}

ModuleListMemo::Digest ModuleListMemo::digest_of(std::string_view text) {
    return toolkit::sha256(text);
}

// Key and answer change under one lock, so a reader cannot pair the digest of one text with the
// answer of another.
void ModuleListMemo::keep(const Digest& key, const CommandAnswer& answer) {
    std::lock_guard lock(mutex_);
    key_ = key;
    answer_ = answer;
}

// The catalogue must be the one parsed from this text, since nothing here compares them. Hashing
// and conversion finish before the lock is taken.
void ModuleListMemo::keep(std::string_view text, const product::Bundle& catalogue) {
    keep(digest_of(text), available_modules(catalogue));
}

CommandAnswer ModuleListMemo::answer(std::string_view text) {
    const Digest key = digest_of(text);
    {
        std::lock_guard lock(mutex_);
        // Until something is kept, key_ is empty and equals no digest, so the initial answer_ is
        // not handed out.
        if (key_ == key) return answer_;
    }
    // A parse error is not kept: the next call reads and reports it again.
    auto catalogue = product::parse_bundle_catalogue(text);
    if (!catalogue) return std::unexpected(Json(catalogue.error().chain()));
    // Runs without the lock, so two calls with the same new text may both parse it; each then
    // keeps an answer made from that text. A conversion error is kept like a list, as the same
    // text would fail again.
    CommandAnswer answer = available_modules(*catalogue);
    keep(key, answer);
    return answer;
}

// Fills the memo ahead of the command, so a call that reads the same text is answered without
// parsing.
void keep_module_list(const product::Bundle& catalogue, std::string_view text) {
    ModuleListMemo::process().keep(text, catalogue);
}

CommandAnswer get_available_modules(CommandContext&) {
    auto text = product::read_bundle_catalogue_text();
    if (!text) return std::unexpected(Json(text.error().chain()));
    return ModuleListMemo::process().answer(*text);
}

}  // namespace installer_ui::commands
