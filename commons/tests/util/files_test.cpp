/*
 * Checks reading a whole file and reading only its head, each in the plain and the secret mode,
 * against files written into a temporary folder. The whole-file test walks a table of successes
 * and failures, comparing bytes on success and the error's code, phase and text on failure. The
 * head test compares the result with a prefix of the known contents.
 */
#include "util/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

using namespace installer_commons;

TEST(ReadWholeFile, ContentsAndFailures) {
    qv_test::TempDir dir;
    std::string large;
    for (int i = 0; i < 100000; ++i) large += static_cast<char>(i * 7);  // past any one read, NUL bytes too
    // Each stream is a temporary that closes at the end of its statement, so its bytes are in the
    // file before anything reads it.
    std::ofstream(dir.path / "large", std::ios::binary) << large;
    std::ofstream(dir.path / "empty");
    std::ofstream(dir.path / "text") << "line\n\xff";
    std::ofstream(dir.path / "closed") << "x";
    ::chmod((dir.path / "closed").c_str(), 0);

    // Rows without contents expect a failure; code and opening are compared only for those.
    const struct {
        std::string name;
        std::optional<std::string> contents;
        int code;
        bool opening;
    } cases[] = {
        {"large", large, 0, false},
        {"empty", "", 0, false},
        {"text", "line\n\xff", 0, false},  // bytes as they are
        {"missing", std::nullopt, ENOENT, true},
        {"", std::nullopt, EISDIR, false},  // the folder opens, its read fails
    };
    for (const auto& c : cases) {
        for (auto mode : {util::Contents::plain, util::Contents::secret}) {
            SCOPED_TRACE(c.name);
            // An empty name selects the folder itself.
            const auto read = util::read_whole_file(c.name.empty() ? dir.path : dir.path / c.name, mode);
            if (c.contents) {
                ASSERT_TRUE(read) << read.error().text();
                EXPECT_EQ(*read, *c.contents);
            } else {
                ASSERT_FALSE(read);
                EXPECT_EQ(read.error().code, c.code);
                EXPECT_EQ(read.error().opening, c.opening);
                EXPECT_EQ(read.error().text(), std::strerror(c.code));
            }
        }
    }
    // Root reads any file; others are refused at the open.
    if (::geteuid() != 0) {
        const auto read = util::read_whole_file(dir.path / "closed");
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().code, EACCES);
        EXPECT_TRUE(read.error().opening);
    }
}

// A head: at most the bytes asked for, across and within single reads.
TEST(ReadFileHead, AtMostTheBytesAskedFor) {
    qv_test::TempDir dir;
    std::string large;
    for (int i = 0; i < 100000; ++i) large += static_cast<char>(i * 7);
    std::ofstream(dir.path / "large", std::ios::binary) << large;
    for (const std::size_t limit : {std::size_t{1}, std::size_t{8192}, std::size_t{8193}, std::size_t{65536},
                                    std::size_t{100000}, std::size_t{200000}}) {
        for (auto mode : {util::Contents::plain, util::Contents::secret}) {
            SCOPED_TRACE(limit);
            const auto read = util::read_file_head(dir.path / "large", mode, limit);
            ASSERT_TRUE(read) << read.error().text();
            // substr clamps its count, so a limit of 200000 expects all 100000 bytes and no error.
            EXPECT_EQ(*read, large.substr(0, limit));
        }
    }
}

}  // namespace
