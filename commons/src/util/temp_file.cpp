/*
 * Creates a file that exists nowhere yet and hands it to a move-only holder that owns path and
 * descriptor together. create() tries random names until an exclusive open succeeds, write() goes
 * through that descriptor, and remove() closes and unlinks. The destructor and move assignment
 * both go through remove(). A removed or moved-from holder has an empty path and descriptor -1,
 * which makes a second remove() do nothing and write() fail with EBADF.
 */
#include "util/temp_file.h"
#include "util/random.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>


namespace installer_commons::util {

std::string random_name_part() {
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::array<unsigned char, 6> bytes{};
    if (!fill_random(bytes)) std::abort();
    std::string out;
    // 256 is 4 * 62 + 8, so the letters a to h come up for five byte values and the others for
    // four.
    for (unsigned char b : bytes) out.push_back(alphabet[b % alphabet.size()]);
    return out;
}

std::filesystem::path temp_directory() {
    const char* dir = std::getenv("TMPDIR");
    if (dir && *dir) return dir;
    return "/tmp";
}

Result<TempFile> TempFile::create(std::string_view prefix, std::string_view suffix) {
    const auto dir = temp_directory();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto path = dir / (std::string(prefix) + random_name_part() + std::string(suffix));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) return TempFile(std::move(path), fd);
        // Only a name already taken is worth another try.
        if (errno != EEXIST) break;
    }
    return fail(std::strerror(errno));
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    other.path_.clear();
    other.fd_ = -1;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        // The file held so far must go first, or its descriptor and name would be lost.
        remove();
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        other.path_.clear();
        other.fd_ = -1;
    }
    return *this;
}

TempFile::~TempFile() { remove(); }

Status TempFile::write(std::string_view bytes) {
    if (fd_ < 0) return fail(std::strerror(EBADF));
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void TempFile::remove() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

}  // namespace installer_commons::util
