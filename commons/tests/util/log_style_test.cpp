// The output style of the log from the environment: SPDLOG_STYLE "always" colours the records,
// "never" leaves them plain, anything else (or nothing) colours them only on a terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <spdlog/details/os.h>

#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace {

namespace log = installer_commons::log;

// Standard error goes to a file or to a pseudo-terminal while alive; text() is what arrived.
class CapturedStderr {
public:
    enum class To { file, terminal };

    CapturedStderr(To to, const std::filesystem::path& file) : file_(file) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        int target = -1;
        if (to == To::file) {
            target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        } else {
            master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0)
                target = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
        ok_ = saved_ >= 0 && target >= 0 && ::dup2(target, 2) == 2;
        if (target >= 0) ::close(target);
    }
    ~CapturedStderr() { restore(); }

    bool ok() const { return ok_; }

    // Puts standard error back and answers what was written meanwhile.
    std::string text() {
        restore();
        if (master_ < 0) {
            std::ifstream in(file_, std::ios::binary);
            std::stringstream all;
            all << in.rdbuf();
            return all.str();
        }
        std::string out;
        ::fcntl(master_, F_SETFL, O_NONBLOCK);
        char buffer[4096];
        for (ssize_t n; (n = ::read(master_, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }

    std::filesystem::path file_;
    int saved_ = -1;
    int master_ = -1;
    bool ok_ = false;
};

TEST(LogStyle, ColourAlwaysNeverOrOnATerminal) {
    qv_test::EnvGuard env;
    // The terminal type is read once, at the first use of a coloured output.
    env.set("TERM", "xterm-256color").set("SPDLOG_LEVEL", "info");
    ASSERT_TRUE(spdlog::details::os::is_color_terminal());
    qv_test::TempDir dir;

    using To = CapturedStderr::To;
    const struct {
        std::optional<std::string> style;
        To to;
        bool coloured;
    } rows[] = {
        {"always", To::file, true},        {"always", To::terminal, true}, {"never", To::file, false},
        {"never", To::terminal, false},    {std::nullopt, To::file, false}, {std::nullopt, To::terminal, true},
        {"sometimes", To::file, false},    {"sometimes", To::terminal, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.style.value_or("(unset)") + (row.to == To::file ? " to a file" : " to a terminal"));
        if (row.style) env.set("SPDLOG_STYLE", *row.style);
        else env.unset("SPDLOG_STYLE");
        CapturedStderr captured(row.to, dir.path / "stderr");
        ASSERT_TRUE(captured.ok());
        log::init_from_env();
        log::emit("installer_commons::util::log_style_test", log::Level::info, "styled record");
        const std::string text = captured.text();
        ASSERT_NE(text.find("installer_commons::util::log_style_test: styled record"), std::string::npos) << text;
        EXPECT_EQ(text.find("\x1b[") != std::string::npos, row.coloured) << text;
    }
    env.unset("SPDLOG_STYLE");
    log::init_from_env();
}

}  // namespace
