#pragma once
// Semantic versions (Semantic Versioning 2.0.0): strict parsing, text form and precedence.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace installer_commons::util {

class SemVer {
public:
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
    std::vector<std::string> build;        // dot-separated identifiers after "+"

    // Parses exactly MAJOR.MINOR.PATCH[-PRE][+BUILD]: no surrounding white space, no "v", no
    // missing or extra components, no leading zeros in numeric identifiers.
    static Result<SemVer> parse(std::string_view text);

    std::string to_string() const;

    // Precedence: numbers compared numerically, a version with a pre-release part is lower
    // than the same version without one, pre-release identifiers compared one by one
    // (numeric ones numerically and below alphanumeric ones), build metadata ignored.
    friend std::weak_ordering operator<=>(const SemVer& a, const SemVer& b);
    // The same precedence, then build metadata as the last tie-break: absent lowest, then
    // identifier by identifier as for pre-releases (numeric ones by value, leading zeros
    // allowed). Tells two published builds of one version apart.
    friend std::strong_ordering compare_with_build(const SemVer& a, const SemVer& b);
    // Equality of every part, build metadata included.
    friend bool operator==(const SemVer& a, const SemVer& b) = default;
};

}  // namespace installer_commons::util
