#pragma once
// Stateful recording stand-ins for helm and kubectl (support/fake_cli.py) in a temporary folder
// whose bin/ the test puts first on PATH. The test seeds the state (repositories, releases,
// chart versions, replaced behaviour) and reads back each run: argv, environment, standard
// input, the KUBECONFIG file and copies of the files given with --values or -f.
//
//   qv_test::FakeCli cli;                     // bin/helm and bin/kubectl
//   cli.behave("get metadata", {{"exit", 1}});
//   ... run the code under test with PATH = cli.path_value() ...
//   cli.runs()[0]["argv"]
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace qv_test {

class FakeCli {
public:
    FakeCli() {
        std::filesystem::create_directories(bin());
        std::filesystem::create_directories(state());
        const std::filesystem::path script = std::string(QV_SOURCE_DIR) + "/commons/tests/support/fake_cli.py";
        for (const char* name : {"helm", "kubectl"}) {
            std::filesystem::copy_file(script, bin() / name);
            std::filesystem::permissions(bin() / name, std::filesystem::perms::owner_all);
        }
    }

    std::filesystem::path bin() const { return dir_.path / "bin"; }
    std::filesystem::path state() const { return dir_.path / "state"; }
    // PATH with the stand-ins first and the system folders after.
    std::string path_value() const { return bin().string() + ":/usr/bin:/bin"; }

    // Replaces what a command does: {"exit": N, "stderr": "...", "stdout": "...", "hang": true},
    // or {"block_until": PATH, "ready": PATH} (see fake_cli.py).
    void behave(const std::string& command, const nlohmann::json& behaviour) {
        auto all = read_state("behaviour.json", nlohmann::json::object());
        all[command] = behaviour;
        write_state("behaviour.json", all);
    }
    // Forgets the replaced behaviour of a command.
    void clear_behaviour(const std::string& command) {
        auto all = read_state("behaviour.json", nlohmann::json::object());
        all.erase(command);
        write_state("behaviour.json", all);
    }
    void add_repository(const std::string& name, const std::string& url) {
        auto repos = read_state("repos.json", nlohmann::json::array());
        repos.push_back({{"name", name}, {"url", url}});
        write_state("repos.json", repos);
    }
    void add_chart_version(const std::string& reference, const std::string& version) {
        auto charts = read_state("charts.json", nlohmann::json::object());
        charts[reference].push_back(version);
        write_state("charts.json", charts);
    }
    // A release as helm would report it.
    void add_release(const std::string& ns, const std::string& name, const std::string& version,
                     const nlohmann::json& values, const std::string& status = "deployed") {
        write_state("releases/" + ns + "__" + name + ".json",
                    {{"values", values},
                     {"metadata",
                      {{"name", name}, {"chart", name}, {"version", version}, {"appVersion", "1.0"}, {"namespace", ns},
                       {"revision", 1}, {"status", status}}}});
    }
    nlohmann::json release(const std::string& ns, const std::string& name) const {
        return read_state("releases/" + ns + "__" + name + ".json", nullptr);
    }
    nlohmann::json repositories() const { return read_state("repos.json", nlohmann::json::array()); }

    // Every run in start order (both programs), with "ended" (seconds since the epoch) once the
    // run has ended.
    std::vector<nlohmann::json> runs() const {
        std::vector<nlohmann::json> out;
        const auto dir = dir_.path / "log" / "runs";
        if (!std::filesystem::exists(dir)) return out;
        std::vector<std::filesystem::path> folders;
        for (const auto& e : std::filesystem::directory_iterator(dir)) folders.push_back(e.path());
        std::sort(folders.begin(), folders.end());
        for (const auto& f : folders) {
            std::ifstream in(f / "run.json");
            auto run = nlohmann::json::parse(in, nullptr, false);
            std::ifstream ended(f / "ended");
            double at = 0;
            if (run.is_object() && ended >> at) run["ended"] = at;
            out.push_back(std::move(run));
        }
        return out;
    }
    // The argv of each run, with the leading context option pair left off.
    std::vector<std::vector<std::string>> commands() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& run : runs()) {
            auto argv = run["argv"].get<std::vector<std::string>>();
            if (argv.size() >= 2 && (argv[0] == "--kube-context" || argv[0] == "--context")) argv.erase(argv.begin(), argv.begin() + 2);
            out.push_back(std::move(argv));
        }
        return out;
    }
    // Every byte the stand-ins recorded, for searching a secret in it.
    std::string all_recorded() const {
        std::string out;
        for (const auto& run : runs()) out += run.dump();
        for (const auto& e : std::filesystem::recursive_directory_iterator(state()))
            if (e.is_regular_file()) out += read_text(e.path());
        return out;
    }

private:
    nlohmann::json read_state(const std::string& name, nlohmann::json fallback) const {
        std::ifstream in(state() / name);
        if (!in) return fallback;
        return nlohmann::json::parse(in);
    }
    void write_state(const std::string& name, const nlohmann::json& value) {
        const auto path = state() / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << value.dump();
    }

    TempDir dir_;
};

}  // namespace qv_test
