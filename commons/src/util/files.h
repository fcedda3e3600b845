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

// The whole file, bytes as they are (no UTF-8 check). Reads until the end of the file, or until
// `max_bytes` bytes are read (the head of a file that may be far larger than what is looked
// at), retrying interrupted reads.
std::expected<std::string, ReadError> read_whole_file(const std::filesystem::path& path, Contents contents = Contents::plain,
                                                      std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace installer_commons::util
