/*
 * Makes temporary folders under random names and removes them again. Creation draws a name, lets
 * mkdir claim it and draws again while names are taken, up to a fixed number of attempts. The name
 * length is one constant shared with private_directory_name(), so the pattern used for sweeping
 * stays in step with the names made here.
 */
#include "util/private_dir.h"
#include "util/random.h"

#include <sys/stat.h>


#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace installer_commons::util {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int attempts = 1 << 16;
constexpr std::size_t random_length = 6;

}  // namespace

Result<std::filesystem::path> create_private_directory(const std::filesystem::path& root, std::string_view prefix) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::array<unsigned char, random_length> random{};
        if (!fill_random(random))
            return fail("no random bytes for a temporary name");
        std::string name(prefix);
        // Maps a byte to one of 62 characters: 200 % 62 is 14, which gives 'O'.
        for (unsigned char b : random) name += alphabet[b % alphabet.size()];
        const auto candidate = root / name;
        // mkdir tests and claims the name in one step, so two processes can't both get the same
        // folder.
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            // mkdir's mode is narrowed by the umask only; make it exact.
            if (::chmod(candidate.c_str(), 0700) != 0) {
                // The text is taken before rmdir, which may overwrite errno.
                const std::string cause = std::strerror(errno);
                ::rmdir(candidate.c_str());
                return fail(cause);
            }
            return candidate;
        }
        // Only a taken name is worth another draw; a missing root or a denied permission would
        // fail again.
        if (errno != EEXIST) return fail(std::string(std::strerror(errno)));
    }
    return fail("too many temporary files exist");
}

LeftoverName private_directory_name(std::string_view prefix) { return LeftoverName{prefix, random_length}; }

DirectoryRemoval::~DirectoryRemoval() {
    // The error_code overload is used so that a failed removal doesn't throw out of the
    // destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace installer_commons::util
