/*
 * Reads a file from its start into one string until the limit or the end of the file, with the
 * descriptor closed on success and failure alike. For secret contents the string is never left to
 * reallocate by itself, since that would free a block still holding the secret.
 */
#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/secret.h"

namespace installer_commons::util {

std::string ReadError::text() const { return std::strerror(code); }

std::expected<std::string, ReadError> read_file_head(const std::filesystem::path& path, Contents contents, std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(ReadError{errno, true});
    std::string text;
    // The size only serves to reserve room; reading goes on until read returns 0, so a file that
    // reports size 0 is still read whole.
    struct stat st {};
    // A secret's text is not moved by growing: reserve the whole size at once.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        text.reserve(std::min(static_cast<std::size_t>(st.st_size), max_bytes - 1) + 1);
    char buffer[8192];
    while (text.size() < max_bytes) {
        // Capping the read keeps the text within the limit: with max_bytes 10000, a full first
        // read takes 8192 bytes and the next asks for 1808.
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, max_bytes - text.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            // The error number is saved first because close may overwrite errno.
            const ReadError error{errno, false};
            ::close(fd);
            if (contents == Contents::secret) {
                wipe(text);
                std::memset(buffer, 0, sizeof buffer);
            }
            return std::unexpected(error);
        }
        if (n == 0) break;
        if (contents == Contents::secret && text.size() + static_cast<std::size_t>(n) > text.capacity()) {
            // The file grew past its size: move to a larger buffer without leaving the old one behind.
            std::string larger;
            larger.reserve(2 * (text.size() + static_cast<std::size_t>(n)));
            larger.append(text);
            wipe(text);
            text.swap(larger);
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (contents == Contents::secret) std::memset(buffer, 0, sizeof buffer);
    return text;
}

}  // namespace installer_commons::util
