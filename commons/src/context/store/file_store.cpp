#include "context/store/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <system_error>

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
    auto text = read_text(path);
    if (text) {
        std::string id(util::trim_unicode_whitespace(*text));
        if (!id.empty()) return id;
    } else if (!text.error().not_found()) {
        return util::fail("Failed to read deployment id file " + quoted(path) + ": " + text.error().text());
    }
    const bool blank_file = text.has_value();
    std::string id = util::Uuid::new_v4().to_string();
    QV_TRY_VOID(create_state_dir(state_dir_));
    const auto write_failure = [&](const util::Error& cause) {
        return util::fail(util::Error("Failed to write deployment id file " + quoted(path), cause));
    };
    auto writer = util::AtomicFileWriter::create(path, util::FileMode::umask_default);
    if (!writer) return write_failure(writer.error());
    if (auto written = writer->write(id); !written) return write_failure(written.error());
    if (blank_file) {
        // A blank file is replaced.
        if (auto committed = writer->commit(); !committed) return write_failure(committed.error());
    } else {
        // Installers started together on an empty directory: the first id on disk is the one
        // every one of them uses.
        auto committed = writer->commit_unless_present();
        if (!committed) return write_failure(committed.error());
        if (*committed == util::Committed::target_present) {
            auto winner = read_text(path);
            if (!winner)
                return util::fail("Failed to read deployment id file " + quoted(path) + ": " + winner.error().text());
            std::string other(util::trim_unicode_whitespace(*winner));
            if (other.empty()) return util::fail("Failed to read deployment id file " + quoted(path) + ": the file is empty");
            return other;
        }
    }
    QV_INFO("created the deployment id {} in {}", id, path.string());
    return id;
}

}  // namespace installer_commons::context::store
