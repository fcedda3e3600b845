#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

namespace installer_commons::util {
namespace {

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
// The failure `what`, caused by the system's message for errno (its last cause, which callers
// that answer the file system's message alone take).
std::unexpected<Error> os_failure(std::string what) { return fail(Error(std::move(what), Error(std::strerror(errno)))); }

// Creates a new file under a fresh random name ("...XXXXXX" filled in) with O_EXCL and the
// given permission bits (the umask applies).
int create_unique(std::vector<char>& name, mode_t permissions) {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    const std::size_t suffix = name.size() - 1 - 6;
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (std::size_t i = 0; i < 6; ++i) name[suffix + i] = alphabet[random() % (sizeof alphabet - 1)];
        int fd = ::open(name.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

Result<AtomicFileWriter> AtomicFileWriter::create(const std::filesystem::path& target, FileMode mode) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::string pattern = (folder / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkstemp creates the file with mode 0600 and O_EXCL.
    int fd = mode == FileMode::owner_only ? ::mkostemp(name.data(), O_CLOEXEC) : create_unique(name, 0666);
    if (fd < 0) return os_failure("Failed to create a temporary file for " + quoted(target));
    return AtomicFileWriter(target, std::filesystem::path(name.data()), fd);
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)), fd_(other.fd_), committed_(other.committed_) {
    other.fd_ = -1;
    other.committed_ = true;
}

AtomicFileWriter::~AtomicFileWriter() {
    if (!committed_) discard();
}

void AtomicFileWriter::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    committed_ = true;
}

Status AtomicFileWriter::write(std::string_view bytes) {
    if (fd_ < 0) return fail("Failed to write " + quoted(target_) + ": the file is closed");
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure("Failed to write " + quoted(target_));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status AtomicFileWriter::commit() {
    if (fd_ < 0) return fail("Failed to write " + quoted(target_) + ": the file is closed");
    if (::fsync(fd_) != 0) return os_failure("Failed to write " + quoted(target_));
    if (::close(fd_) != 0) {
        fd_ = -1;
        return os_failure("Failed to write " + quoted(target_));
    }
    fd_ = -1;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return os_failure("Failed to write " + quoted(target_));
    committed_ = true;
    std::filesystem::path folder = target_.parent_path();
    if (folder.empty()) folder = ".";
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes, FileMode mode) {
    auto writer = QV_TRY(AtomicFileWriter::create(target, mode));
    QV_TRY_VOID(writer.write(bytes));
    return writer.commit();
}

}  // namespace installer_commons::util
