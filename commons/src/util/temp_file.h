#pragma once
// A private temporary file: created exclusively, owner read and write only (0600), under the
// system's temporary folder (TMPDIR when set, else /tmp), with an unpredictable name. The file
// is removed when its holder is released, whatever path the work took.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace installer_commons::util {

class TempFile {
public:
    // `prefix` + 6 random letters and digits + `suffix`. Fails with the operating system's
    // error text.
    static Result<TempFile> create(std::string_view prefix, std::string_view suffix = {});

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    const std::filesystem::path& path() const { return path_; }
    // Writes the whole text at the current end of the file. Fails with the system's error text.
    Status write(std::string_view bytes);
    // Closes and removes the file now.
    void remove();

private:
    TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_ = -1;
};

// TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_directory();

// 6 random letters and digits from the system's random source, for unpredictable file names.
std::string random_name_part();

}  // namespace installer_commons::util
