/*
 * Checks that a file is replaced as a whole or not at all. A writer puts its text into a temporary
 * file beside the target, and commit puts that file in the target's place; without a commit the
 * old content stays and the temporary file goes. The tests look at content, permission bits and
 * the number of folder entries, since a leftover would show up as a second entry. The last test
 * covers the sweep of temporary files left by earlier writers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/atomic_file.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using installer_commons::util::AtomicFileWriter;
using installer_commons::util::write_file_atomically;

namespace {

using qv_test::TempDir;

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Names starting with a dot count too, so hidden temporary files are not missed.
std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(AtomicFile, CommittedWriteIsOwnerOnlyAndReplacesTheOld) {
    TempDir dir;
    fs::path target = dir.path / "config.yaml";
    ASSERT_TRUE(write_file_atomically(target, "old").has_value());
    ASSERT_TRUE(write_file_atomically(target, "new text").has_value());
    EXPECT_EQ(read(target), "new text");
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(dir.path), 1u);
}

TEST(AtomicFile, UncommittedWriteLeavesNothingBehind) {
    TempDir dir;
    fs::path target = dir.path / "meta.yaml";
    ASSERT_TRUE(write_file_atomically(target, "kept").has_value());
    {
        // The inner scope ends the writer's life without a commit, and its destructor has to do
        // the cleaning up.
        auto writer = AtomicFileWriter::create(target);
        ASSERT_TRUE(writer.has_value());
        ASSERT_TRUE(writer->write("half a docu").has_value());
        EXPECT_TRUE(fs::exists(writer->temporary_path()));
    }
    EXPECT_EQ(read(target), "kept");
    EXPECT_EQ(entries(dir.path), 1u);
}

TEST(AtomicFile, MissingFolderNamesThePath) {
    auto r = write_file_atomically("/nonexistent-folder-qv/config.yaml", "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("'/nonexistent-folder-qv/config.yaml'"), std::string::npos) << r.error().message();
}

TEST(AtomicFile, TemporaryFileHasItsFinalModeFromTheStart) {
    TempDir dir;
    // umask can be read only by setting it, so the old value is put back at once; it applies to
    // the whole process.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022 the second case expects 0666 & ~022 = 0644.
    struct Case {
        installer_commons::util::FileMode mode;
        unsigned expected;
    } cases[] = {
        {installer_commons::util::FileMode::owner_only, 0600u},
        {installer_commons::util::FileMode::umask_default, 0666u & ~static_cast<unsigned>(mask)},
    };
    for (const auto& c : cases) {
        fs::path target = dir.path / "file";
        auto writer = AtomicFileWriter::create(target, c.mode);
        ASSERT_TRUE(writer.has_value());
        struct stat st;
        // Checked before any text is written, so the content is at no moment readable under a
        // wider mode.
        ASSERT_EQ(::stat(writer->temporary_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.expected);
        ASSERT_TRUE(writer->write("id").has_value());
        ASSERT_TRUE(writer->commit().has_value());
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.expected);
        EXPECT_EQ(read(target), "id");
        EXPECT_EQ(entries(dir.path), 1u);
    }
}

// The sweep at a process's first write removes what killed writers left, but a temporary file
// changed within the last minute may be another installer's save in flight (a second window or
// installer-invoke on the same state directory): it stays until it has settled.
TEST(AtomicFile, StaleTemporaryFilesGoOnlyOnceSettled) {
    using std::chrono::seconds;
    // The ages lie on both sides of the one-minute limit: 0 and 30 seconds stay, 90 and 3600 go,
    // hence the count of 2 below.
    const struct {
        const char* name;
        seconds age;
        bool removed;
    } cases[] = {
        {".meta.yaml.tmp-Fresh1", seconds(0), false},
        {".meta.yaml.tmp-Recent", seconds(30), false},
        {".meta.yaml.tmp-Killed", seconds(90), true},
        {".meta.yaml.tmp-Oldest", seconds(3600), true},
    };
    TempDir dir;
    const fs::path target = dir.path / "meta.yaml";
    for (const auto& c : cases) {
        std::ofstream(dir.path / c.name) << "private_key_password: s3cret\n";
        // Set after the stream has closed, because writing would move the time back to now.
        fs::last_write_time(dir.path / c.name, fs::file_time_type::clock::now() - c.age);
    }
    EXPECT_EQ(installer_commons::util::remove_stale_temporary_files(target), 2u);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path / c.name), !c.removed) << c.name;
}
