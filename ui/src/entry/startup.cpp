/*
 * Proves that the state directory can be used before the installer starts, and shows the operator
 * the reason when it cannot. prepare_state_dir creates the directory if needed, checks its type
 * and then has `probe` write a real file there; the first failing step returns its message as an
 * error Status. show_startup_error takes such an error, logs it and puts it in a message box
 * together with the advice text.
 */
#include "entry/startup.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "context/state_dir.h"
#include "shell/message_box.h"
#include "util/log.h"
#include "util/unicode.h"

namespace installer_ui::entry {

QV_LOG_TARGET("quorvane_installer")

namespace util = installer_commons::util;

namespace {

// Display form of a path: bytes that are not UTF-8 shown as U+FFFD.
std::string display(const std::filesystem::path& p) { return util::to_utf8_lossy(p.native()); }

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

constexpr std::string_view probe_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int max_probe_names = 65536;

// write may take fewer bytes than asked, so the loop goes on with the rest: if 10 of the probe's
// 18 bytes are taken, the next call offers the last 8. A signal that interrupts the call is not an
// error, and the same bytes are offered again.
util::Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::fail(os_error(errno));
        }
        // Without this test a write that keeps taking nothing would loop for ever.
        if (n == 0) return util::fail("failed to write whole buffer");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

util::Status probe(const std::filesystem::path& dir) {
    std::random_device seed;
    std::mt19937_64 rng(seed());
    std::uniform_int_distribution<std::size_t> pick(0, probe_alphabet.size() - 1);
    for (int attempt = 0; attempt < max_probe_names; ++attempt) {
        std::string name = ".write-probe";
        // Six picks from 62 characters give about 57 billion names, so a clash is rare.
        for (int k = 0; k < 6; ++k) name += probe_alphabet[pick(rng)];
        std::filesystem::path file = dir / name;
        // O_EXCL makes open fail when the name exists, even as a link, so the probe cannot
        // overwrite, and then remove, a file that was there before.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Only a taken name is worth another try; a refused permission or a read-only file
            // system ends the probe at once.
            if (errno == EEXIST) continue;
            return util::fail(os_error(errno) + " at path \"" + display(file) + "\"");
        }
        // The result is held back rather than returned here, so the file is removed and the
        // descriptor closed after a failed write too.
        auto written = write_all(fd, "quorvane-installer");
        ::unlink(file.c_str());  // a failure to remove it is ignored
        ::close(fd);
        return written;
    }
    return util::fail("too many temporary files exist at path \"" + display(dir) + "\"");
}

}  // namespace

util::Error state_dir_not_writable(const std::filesystem::path& dir, const util::Error& cause) {
    return util::Error("State directory '" + display(dir) + "' is not writable: " + cause.message());
}

util::Status prepare_state_dir(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        // A directory that another process made meanwhile counts as created.
        if (ec && !std::filesystem::is_directory(dir)) {
            return util::fail("Failed to create state directory '" + display(dir) + "': " + os_error(ec.value()));
        }
    }
    // Looks again because the first stat may have failed or found something else than a directory.
    // stat follows links, so a link to a directory passes and a plain file is refused.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return util::fail("State path '" + display(dir) + "' already exists but is not a directory");
    }
    // Permission bits alone would not reveal a read-only mount or a full disk; writing a file
    // does.
    if (auto written = probe(dir); !written) return std::unexpected(state_dir_not_writable(dir, written.error()));
    return {};
}

util::Status prepare_state_dir() { return prepare_state_dir(installer_commons::context::default_state_dir()); }

std::string startup_error_text(const util::Error& error) {
    return error.message() +
           "\n\nEither give that directory write permission, or set the INSTALLER_STATE_DIR environment variable to a "
           "different writable location. Then start the installer again.";
}

void show_startup_error(const util::Error& error) {
    // Logged before the box opens, because the box can wait for the operator.
    QV_ERROR("Cannot start: {}", error.message());
    shell::show_error_box("Cannot start Quorvane Installer", startup_error_text(error));
}

}  // namespace installer_ui::entry
