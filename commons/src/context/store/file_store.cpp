#include "context/store/file_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <system_error>
#include <thread>

#include "config/config.h"
#include "doc/yaml.h"
#include "util/atomic_file.h"
#include "util/files.h"
#include "util/log.h"
#include "util/secret.h"
#include "util/unicode.h"
#include "util/uuid.h"

namespace installer_commons::context::store {
QV_LOG_TARGET("installer_commons::context::store::file_store")

namespace {

namespace fs = std::filesystem;

constexpr const char* config_file = "config.yaml";
constexpr const char* meta_file = "meta.yaml";
constexpr const char* deployment_id_file = "deployment-id";

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Why a file could not be read: an OS error, or bytes that are not UTF-8 text.
struct ReadError {
    int code = 0;
    std::string text() const { return code != 0 ? std::strerror(code) : "the file is not valid UTF-8 text"; }
    bool not_found() const { return code == ENOENT; }
};

// The whole file as UTF-8 text.
std::expected<std::string, ReadError> read_text(const fs::path& path) {
    auto read = util::read_whole_file(path, util::Contents::secret);
    if (!read) return std::unexpected(ReadError{read.error().code});
    std::string text = std::move(*read);
    if (!util::is_valid_utf8(text)) {
        util::wipe(text);
        return std::unexpected(ReadError{0});
    }
    return text;
}

// Wipes a text that held credentials when it goes out of scope.
struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { util::wipe(text); }
};

util::Error io_error(const std::error_code& ec) { return util::Error(ec.message()); }

util::Status create_state_dir(const fs::path& state_dir) {
    std::error_code ec;
    fs::create_directories(state_dir, ec);
    if (ec) return util::fail(util::Error("Failed to create state directory " + quoted(state_dir), io_error(ec)));
    return {};
}

util::Status serialize_meta(const fs::path& state_dir, const Meta& meta) {
    QV_TRY_VOID(create_state_dir(state_dir));
    auto text = meta_to_yaml(meta);
    if (!text) return util::fail(util::Error("Failed to serialize meta.yaml", text.error()));
    WipeOnExit wipe{*text};
    const fs::path path = state_dir / meta_file;
    if (auto written = util::write_file_atomically(path, *text); !written)
        return util::fail(util::Error("Failed to write meta file " + quoted(path), written.error()));
    QV_DEBUG("wrote {} with status {}", path.string(), run_status_text(meta.status));
    return {};
}

// The document is built from copies taken now; the context may change afterwards.
util::Status write_meta(const fs::path& state_dir, const InstallContext& context, RunStatus status) {
    Meta meta;
    meta.status = status;
    meta.modified_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    meta.data = context.state;
    meta.completed_steps_hashes = context.completed_steps_hashes;
    return serialize_meta(state_dir, meta);
}

// Whether `id` is a deployment id as this store writes it: the 36 characters of a UUID. A file
// half written never holds one.
bool is_whole_id(std::string_view id) { return id.size() == 36 && util::Uuid::parse(id).has_value(); }

// The innermost cause: the operating system's message that a writer's error ends with.
const std::string& root_cause(const util::Error& error) {
    const util::Error* e = &error;
    while (e->cause() != nullptr) e = e->cause();
    return e->message();
}

std::unexpected<util::Error> id_write_failure(const fs::path& path, const std::string& cause) {
    return util::fail("Failed to write deployment id file " + quoted(path) + ": " + cause);
}

std::unexpected<util::Error> id_read_failure(const fs::path& path, const std::string& cause) {
    return util::fail("Failed to read deployment id file " + quoted(path) + ": " + cause);
}

// Closes a descriptor (and so gives up its lock) when it goes out of scope.
struct OpenFile {
    explicit OpenFile(int descriptor) : fd(descriptor) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    const int fd;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Whether `path` names the file open as `fd` (another installer may have replaced it).
bool still_named(int fd, const fs::path& path) {
    struct stat open_st;
    struct stat named_st;
    return ::fstat(fd, &open_st) == 0 && ::stat(path.c_str(), &named_st) == 0 && open_st.st_dev == named_st.st_dev &&
           open_st.st_ino == named_st.st_ino;
}

// Takes the deployment id file's lock (flock), which whoever writes an id into the file holds
// while it writes. A file system without locks goes on without (false); one that another
// process holds for ten seconds is an error.
util::Result<bool> lock_id_file(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            QV_DEBUG("the deployment id file cannot be locked ({}): going on without", std::strerror(errno));
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) return util::fail("another process holds the file locked");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The whole text of an open file, from its start.
std::expected<std::string, int> read_open_file(int fd) {
    std::string text;
    char buffer[512];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

util::Status write_open_file(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::fail(std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) return util::fail(std::strerror(errno));
    return {};
}

void flush_folder(const fs::path& folder) {
    OpenFile dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0) ::fsync(dir.fd);
}

// A fresh id in a file that does not exist yet. Nothing when another installer's file took the
// name first.
util::Result<std::optional<std::string>> create_deployment_id(const fs::path& path) {
    std::string id = util::Uuid::new_v4().to_string();
    auto writer = util::AtomicFileWriter::create(path, util::FileMode::umask_default);
    if (!writer) return id_write_failure(path, root_cause(writer.error()));
    if (auto written = writer->write(id); !written) return id_write_failure(path, root_cause(written.error()));
    auto committed = writer->commit_unless_present();
    if (!committed) return id_write_failure(path, root_cause(committed.error()));
    if (*committed == util::Committed::target_present) return std::nullopt;
    if (*committed == util::Committed::no_hard_links) {
        // The file is created under its own name, only if absent, and stays locked until the id
        // is in it: a reader that meets it empty or short waits for the lock.
        OpenFile file{::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600)};
        if (file.fd < 0) {
            if (errno == EEXIST) return std::nullopt;
            return id_write_failure(path, std::strerror(errno));
        }
        if (auto locked = lock_id_file(file.fd); !locked) return id_write_failure(path, locked.error().message());
        // A reader met the file empty before the lock was taken, and gave it an id of its own.
        if (!still_named(file.fd, path)) return std::nullopt;
        if (auto written = write_open_file(file.fd, id); !written) {
            ::unlink(path.c_str());
            return id_write_failure(path, written.error().message());
        }
        flush_folder(path.parent_path());
        QV_DEBUG("the file system of {} has no hard links: the deployment id was written in place",
                 path.parent_path().string());
    }
    QV_INFO("created the deployment id {} in {}", id, path.string());
    return std::optional<std::string>(std::move(id));
}

// The id of a file that was read without a whole id (`seen`, trimmed): under the file's lock its
// text is whole, and a file still empty then is given a fresh id. Nothing when another installer
// changed the file meanwhile.
util::Result<std::optional<std::string>> settle_deployment_id(const fs::path& path, std::string_view seen) {
    OpenFile file{::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY)};
    if (file.fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        // A file this process may read but not write: nobody writes it now.
        if (!seen.empty()) return std::optional<std::string>(seen);
        return id_write_failure(path, std::strerror(errno));
    }
    auto locked = lock_id_file(file.fd);
    if (!locked) return id_read_failure(path, locked.error().message());
    if (!still_named(file.fd, path)) return std::nullopt;
    auto text = read_open_file(file.fd);
    if (!text) return id_read_failure(path, std::strerror(text.error()));
    if (!util::is_valid_utf8(*text)) return id_read_failure(path, ReadError{0}.text());
    std::string id(util::trim_unicode_whitespace(*text));
    if (!id.empty()) return std::optional<std::string>(std::move(id));
    // Blank under the lock: nobody is writing it, and a fresh id replaces it while the lock is
    // held, so that an installer waiting for the lock finds the new file.
    id = util::Uuid::new_v4().to_string();
    if (auto written = util::write_file_atomically(path, id, util::FileMode::umask_default); !written)
        return id_write_failure(path, root_cause(written.error()));
    QV_INFO("created the deployment id {} in {} in place of a blank file", id, path.string());
    return std::optional<std::string>(std::move(id));
}

}  // namespace

std::string FileStore::debug() const {
    return "FileStore { state_dir: " + util::debug_quoted(state_dir_.string()) + " }";
}

void FileStore::remove_stale_temporaries() {
    if (swept_ && !unsettled_left_) return;
    swept_ = true;
    std::size_t removed = 0;
    std::size_t unsettled = 0;
    for (const char* name : {config_file, meta_file, deployment_id_file}) {
        std::size_t recent = 0;
        std::chrono::system_clock::time_point settles_at;
        removed += util::remove_stale_temporary_files(state_dir_ / name, &recent, &settles_at);
        unsettled += recent;
        // Gone once they have settled, whether or not this process writes again.
        if (recent > 0) util::sweep_temporary_files_again(state_dir_ / name, settles_at + std::chrono::seconds(1));
    }
    unsettled_left_ = unsettled > 0;
    if (removed > 0) QV_INFO("removed {} temporary file(s) of interrupted saves from {}", removed, state_dir_.string());
    if (unsettled_left_)
        QV_DEBUG("kept {} recent temporary file(s) in {} until they have settled", unsettled, state_dir_.string());
}

util::Status FileStore::save_config(const InstallContext& context) {
    remove_stale_temporaries();
    QV_TRY_VOID(create_state_dir(state_dir_));
    auto text = QV_TRY(config::write_config_yaml(context.config));
    WipeOnExit wipe{text};
    const fs::path path = state_dir_ / config_file;
    if (auto written = util::write_file_atomically(path, text); !written)
        return util::fail(util::Error("Failed to write config file " + quoted(path), written.error()));
    return write_meta(state_dir_, context, RunStatus::in_progress);
}

util::Result<std::optional<Meta>> FileStore::load() {
    const fs::path meta_path = state_dir_ / meta_file;
    auto meta_text = read_text(meta_path);
    if (!meta_text) {
        if (meta_text.error().not_found()) return std::optional<Meta>();
        return util::fail("Failed to read meta file " + quoted(meta_path) + ": " + meta_text.error().text());
    }
    WipeOnExit wipe_meta{*meta_text};
    auto meta = read_meta(*meta_text);
    if (!meta) return util::fail(util::Error("Failed to parse meta file " + quoted(meta_path), meta.error()));

    const fs::path config_path = state_dir_ / config_file;
    std::error_code ec;
    if (!fs::exists(config_path, ec) || ec) return std::optional<Meta>(std::move(*meta));
    auto config_text = read_text(config_path);
    if (!config_text) {
        const ReadError& error = config_text.error();
        return util::fail(util::Error("Failed to read config file " + quoted(config_path), util::Error(error.text())));
    }
    WipeOnExit wipe_config{*config_text};
    // A configuration that does not read counts as none.
    auto root = doc::yaml::parse(*config_text);
    if (root && *root) {
        if (auto config = config::read_config(doc::Cursor::yaml(**root))) meta->config = std::move(*config);
    }
    return std::optional<Meta>(std::move(*meta));
}

bool FileStore::has_state() {
    struct stat st;
    return ::stat((state_dir_ / meta_file).c_str(), &st) == 0;
}

util::Status FileStore::clear_state() {
    const fs::path path = state_dir_ / meta_file;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return util::fail("Failed to remove " + quoted(path) + ": " + std::strerror(errno));
    return {};
}

util::Status FileStore::mark_completed(const InstallContext& context) {
    remove_stale_temporaries();
    if (!has_state()) return {};
    return write_meta(state_dir_, context, RunStatus::completed);
}

util::Status FileStore::mark_failed(const InstallContext& context) {
    remove_stale_temporaries();
    if (!has_state()) return {};
    return write_meta(state_dir_, context, RunStatus::failed);
}

util::Result<std::string> FileStore::deployment_id() {
    remove_stale_temporaries();
    const fs::path path = state_dir_ / deployment_id_file;
    // Each round ends with an id, or finds that another installer changed the file meanwhile
    // and looks again.
    for (int round = 0; round < 16; ++round) {
        auto text = read_text(path);
        if (!text) {
            if (!text.error().not_found()) return id_read_failure(path, text.error().text());
            QV_TRY_VOID(create_state_dir(state_dir_));
            auto created = QV_TRY(create_deployment_id(path));
            if (created) return std::move(*created);
            continue;
        }
        std::string id(util::trim_unicode_whitespace(*text));
        // An id as this store writes it is whole: a file half written never reads as one.
        if (is_whole_id(id)) return id;
        // Empty, half written, or an id of another form: looked at again under the file's lock,
        // which its writer holds while it writes.
        auto settled = QV_TRY(settle_deployment_id(path, id));
        if (settled) return std::move(*settled);
    }
    return id_read_failure(path, "the file keeps changing");
}

}  // namespace installer_commons::context::store
