#pragma once
// A recording stand-in for the helm program: a shell script in a temporary bin folder that
// writes its arguments, its KUBECONFIG (path, a copy of the file and its mode) and one line
// per run into a log folder, then runs the body the test gives it. Also how a HelmError prints
// in test failures.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "executors/tasks/product/models/helm_client.h"
#include "support/temp_dir.h"

namespace installer_commons::executors::tasks::product::models {
inline void PrintTo(const HelmError& e, std::ostream* out) {
    *out << static_cast<int>(e.kind()) << " " << ::testing::PrintToString(e.text());
}
}  // namespace installer_commons::executors::tasks::product::models

namespace helm_test {

namespace fs = std::filesystem;

using qv_test::TempDir;

inline std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class HelmStandIn {
public:
    explicit HelmStandIn(const std::string& body) {
        fs::create_directories(bin());
        fs::create_directories(log());
        const auto script = bin() / "helm";
        std::ofstream out(script);
        out << "#!/bin/sh\n"
            << "log='" << log().string() << "'\n"
            << "echo run >> \"$log/runs\"\n"
            << "printf '%s\\n' \"$@\" > \"$log/argv\"\n"
            << "printf '%s' \"${KUBECONFIG-unset}\" > \"$log/kubeconfig_path\"\n"
            << "if [ -f \"$KUBECONFIG\" ]; then cp \"$KUBECONFIG\" \"$log/kubeconfig\"; "
            << "stat -c %a \"$KUBECONFIG\" > \"$log/kubeconfig_mode\"; fi\n"
            << body << "\n";
        out.close();
        fs::permissions(script, fs::perms::owner_all);
    }

    fs::path bin() const { return dir_.path / "bin"; }
    fs::path log() const { return dir_.path / "log"; }
    // PATH with the stand-in first and the system folders for the tools the script uses.
    std::string path_value() const { return bin().string() + ":/usr/bin:/bin"; }
    std::optional<std::string> logged(const std::string& name) const { return read_file(log() / name); }
    bool ran() const { return fs::exists(log() / "runs"); }

private:
    TempDir dir_;
};

}  // namespace helm_test
