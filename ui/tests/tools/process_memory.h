// Test-support helper: the proportional set size (PSS) of this process and of every process
// descending from it (the WebKit web and network processes), read from /proc.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <unistd.h>

#include "support/processes.h"

namespace qv_test_tools {

using qv_test::pss_kib;

// "PID COMM" → PSS in KiB, for this process and every descendant, found through the parent
// ids of /proc/*/stat.
inline std::map<std::string, long> process_tree_pss() {
    std::map<std::string, std::string> parent;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string pid = e.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        parent[pid] = ppid;
    }
    std::set<std::string> tree = {std::to_string(getpid())};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parent)
            if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
    }
    std::map<std::string, long> out;
    for (const auto& pid : tree) {
        std::ifstream comm("/proc/" + pid + "/comm");
        std::string name;
        std::getline(comm, name);
        out[pid + " " + name] = pss_kib(pid);
    }
    return out;
}

}  // namespace qv_test_tools
