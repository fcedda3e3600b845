#pragma once
// Reading a whole file with plain system calls (no stream buffer keeps a copy), for text and
// for confidential contents alike. Callers word their own failures from the system's reason.
#include <expected>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>

namespace installer_commons::util {

// Why a file could not be read: the errno of the call that failed, and which call it was.
struct ReadError {
    int code = 0;
    bool opening = false;  // the open failed; otherwise a read did
    // The system's message for the code ("No such file or directory").
    std::string text() const;
};

// What a file holds: confidential contents (keys, passwords) have the read buffer and, on a
// failure, the part already read wiped; the caller wipes what it is given.
enum class Contents { plain, secret };

// The head of a file, bytes as they are (no UTF-8 check): its first `max_bytes` bytes, or all of
// it when it is shorter (a file that may be far larger than what is looked at). Retries
// interrupted reads.
std::expected<std::string, ReadError> read_file_head(const std::filesystem::path& path, Contents contents,
                                                     std::size_t max_bytes);

// The whole file, bytes as they are (no UTF-8 check).
inline std::expected<std::string, ReadError> read_whole_file(const std::filesystem::path& path,
                                                             Contents contents = Contents::plain) {
    return read_file_head(path, contents, std::numeric_limits<std::size_t>::max());
}

}  // namespace installer_commons::util
