#pragma once
// Fresh owner-only folders with a random name part, for files that live for one run.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/leftovers.h"

namespace installer_commons::util {

// Creates `root`/`prefix` + 6 random letters (both cases) and digits with mode 0700; a name that
// exists already is replaced by a fresh random one. Fails with the operating system's error
// text, or "too many temporary files exist" when no free name was found.
Result<std::filesystem::path> create_private_directory(const std::filesystem::path& root, std::string_view prefix);

// The names create_private_directory() gives with `prefix`, for the sweeps of those that ended
// runs left (util/leftovers.h).
LeftoverName private_directory_name(std::string_view prefix);

// Removes a folder with everything in it when released (unless disarmed).
class DirectoryRemoval {
public:
    explicit DirectoryRemoval(std::filesystem::path path) : path_(std::move(path)) {}
    DirectoryRemoval(const DirectoryRemoval&) = delete;
    DirectoryRemoval& operator=(const DirectoryRemoval&) = delete;
    ~DirectoryRemoval();

private:
    std::filesystem::path path_;
};

}  // namespace installer_commons::util
