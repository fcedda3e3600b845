// Reading a large catalogue: the built-in text with its module list repeated to 2 MB, against
// the floor of libyaml building its own document tree (yaml_parser_load) from the same text.
// Run from a release build:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_UI=OFF
//   cmake --build build/bench --target catalogue_bench && build/bench/tests/bench/catalogue_bench
//
// After the Google Benchmark runs, the program times the catalogue reader and the libyaml tree
// in alternation (so that load from other programs hits both alike), prints both medians and
// their ratio, and the peak memory each adds, each measured in a fresh process of its own.
// Then it does the same with whole processes (this program started again to read the text from
// a file, parse it, free it and exit), by wall time and by CPU time.
//   --qv_rounds=N   alternating rounds (default 31; 0 skips the comparison)
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <sys/resource.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "summary.h"
#include "executors/tasks/product/builtin_catalogue.h"
#include "executors/tasks/product/bundle.h"

namespace product = installer_commons::executors::tasks::product;

namespace {

constexpr std::size_t target_size = 2 * 1024 * 1024;

// The built-in text, then copies of its module list (the last top-level key) until 2 MB.
std::string large_catalogue() {
    std::string text(product::builtin_catalogue_text());
    const std::string marker = "\nbundles:\n";
    auto at = text.find(marker);
    if (at == std::string::npos) throw std::runtime_error("the built-in catalogue has no bundles list");
    const std::string modules = text.substr(at + marker.size());
    while (text.size() < target_size) text += modules;
    return text;
}

const std::string& catalogue() {
    static const std::string text = large_catalogue();
    return text;
}

// libyaml's own document tree of the text, built and deleted; false when it cannot be read.
bool libyaml_tree(const std::string& text) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return false;
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_document_t document;
    bool ok = yaml_parser_load(&parser, &document) != 0;
    if (ok) {
        ok = yaml_document_get_root_node(&document) != nullptr;
        benchmark::DoNotOptimize(document.nodes.top);
        yaml_document_delete(&document);
    }
    yaml_parser_delete(&parser);
    return ok;
}

// The catalogue reader's document, read and dropped.
bool catalogue_reader(const std::string& text) {
    auto bundle = product::parse_bundle_catalogue(text);
    benchmark::DoNotOptimize(bundle);
    return bundle.has_value();
}

void ParseLargeCatalogue(benchmark::State& state) {
    const std::string& text = catalogue();
    std::size_t modules = 0;
    for (auto _ : state) {
        auto bundle = product::parse_bundle_catalogue(text);
        if (!bundle) {
            state.SkipWithError(bundle.error().message().c_str());
            return;
        }
        modules = bundle->bundles.size();
        benchmark::DoNotOptimize(bundle);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
    state.counters["modules"] = static_cast<double>(modules);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ParseLargeCatalogue)->Unit(benchmark::kMillisecond);

void LibyamlDocumentTree(benchmark::State& state) {
    const std::string& text = catalogue();
    for (auto _ : state) {
        if (!libyaml_tree(text)) {
            state.SkipWithError("libyaml cannot read the catalogue");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(LibyamlDocumentTree)->Unit(benchmark::kMillisecond);

void LoadLargeCatalogueFile(benchmark::State& state) {
    char path[] = "/tmp/qv-catalogue-bench-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("cannot create a temporary file");
        return;
    }
    ::close(fd);
    std::ofstream(path, std::ios::binary) << catalogue();
    const std::optional<std::string> source = std::string(path);
    for (auto _ : state) {
        auto bundle = product::load_bundle_catalogue(source);
        if (!bundle) {
            state.SkipWithError(bundle.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(bundle);
    }
    std::remove(path);
}
BENCHMARK(LoadLargeCatalogueFile)->Unit(benchmark::kMillisecond);

void ParseBuiltinCatalogue(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(product::parse_bundle_catalogue(product::builtin_catalogue_text()));
}
BENCHMARK(ParseBuiltinCatalogue)->Unit(benchmark::kMillisecond);

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
    return -1;
}

// In a process of its own (--qv_peak=tree|reader): the resident memory one run adds at its
// peak, in KiB, printed on standard output.
int print_peak(std::string_view which) {
    const std::string& text = catalogue();
    const long before = status_kib("VmRSS:");
    const bool ok = which == "tree" ? libyaml_tree(text) : catalogue_reader(text);
    if (!ok) return 1;
    std::printf("%ld\n", status_kib("VmHWM:") - before);
    return 0;
}

// Runs this program again to measure one reader's peak; -1 when that fails.
long peak_kib(const char* which) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        std::string arg = std::string("--qv_peak=") + which;
        ::execl("/proc/self/exe", "catalogue_bench", arg.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    ::close(fds[1]);
    char buffer[64] = {};
    ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::strtol(buffer, nullptr, 10);
}

// In a process of its own (--qv_process=tree|reader FILE): reads FILE, parses it, frees it.
int parse_file(std::string_view which, const char* path) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return (which == "tree" ? libyaml_tree(text) : catalogue_reader(text)) ? 0 : 1;
}

struct ProcessRun {
    double wall_ms;
    double cpu_ms;
};

// Runs this program again on `file`: its wall time from start to exit, and its CPU time.
ProcessRun run_process(const char* which, const std::string& file) {
    const auto start = std::chrono::steady_clock::now();
    pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        std::string arg = std::string("--qv_process=") + which;
        ::execl("/proc/self/exe", "catalogue_bench", arg.c_str(), file.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("a reader process failed");
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    return {wall, cpu};
}

int compare(int rounds) {
    using clock = std::chrono::steady_clock;
    const std::string& text = catalogue();
    // Wall time, and the thread's CPU time (which a loaded machine's waits for a core leave out).
    auto thread_cpu_ms = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    };
    auto time_ms = [&](const std::function<bool(const std::string&)>& run, std::vector<double>& wall,
                       std::vector<double>& cpu) {
        const double cpu_start = thread_cpu_ms();
        const auto start = clock::now();
        if (!run(text)) throw std::runtime_error("a reader failed on the benchmark text");
        wall.push_back(std::chrono::duration<double, std::milli>(clock::now() - start).count());
        cpu.push_back(thread_cpu_ms() - cpu_start);
    };
    // One warm-up of each, then alternate which goes first.
    std::vector<double> floor, reader, floor_cpu, reader_cpu_in;
    time_ms(libyaml_tree, floor, floor_cpu);
    time_ms(catalogue_reader, reader, reader_cpu_in);
    floor.clear(), reader.clear(), floor_cpu.clear(), reader_cpu_in.clear();
    alternate(
        rounds, [&] { time_ms(libyaml_tree, floor, floor_cpu); },
        [&] { time_ms(catalogue_reader, reader, reader_cpu_in); });
    const double f = summarise(floor).median, r = summarise(reader).median, fc = summarise(floor_cpu).median,
                 rc = summarise(reader_cpu_in).median;
    std::printf("\n%zu bytes, %d alternating rounds (medians)\n", text.size(), rounds);
    std::printf("  libyaml document tree  %8.2f ms wall  %8.2f ms CPU\n", f, fc);
    std::printf("  catalogue reader       %8.2f ms wall  %8.2f ms CPU\n", r, rc);
    std::printf("  ratio                  %8.2f wall     %8.2f CPU\n", r / f, rc / fc);
    const long pf = peak_kib("tree"), pr = peak_kib("reader");
    std::printf("peak memory added: libyaml tree %ld KiB, catalogue reader %ld KiB", pf, pr);
    if (pf > 0 && pr > 0) std::printf(", ratio %.2f", static_cast<double>(pr) / static_cast<double>(pf));
    std::printf("\n");

    // Whole processes.
    char path[] = "/tmp/qv-catalogue-bench-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("cannot create a temporary file");
    ::close(fd);
    std::ofstream(path, std::ios::binary) << text;
    run_process("tree", path);
    run_process("reader", path);
    std::vector<double> tree_wall, tree_cpu, reader_wall, reader_cpu;
    auto one = [&](const char* which, std::vector<double>& wall, std::vector<double>& cpu) {
        const ProcessRun r = run_process(which, path);
        wall.push_back(r.wall_ms);
        cpu.push_back(r.cpu_ms);
    };
    alternate(
        rounds, [&] { one("tree", tree_wall, tree_cpu); }, [&] { one("reader", reader_wall, reader_cpu); });
    std::remove(path);
    const Summary tw = summarise(tree_wall), rw = summarise(reader_wall);
    const double tc = summarise(tree_cpu).median, rcpu = summarise(reader_cpu).median;
    std::printf("whole processes (read the file, parse, free, exit), %d alternating rounds (medians, min-max)\n", rounds);
    std::printf("  libyaml document tree  %8.2f ms wall (%.2f-%.2f)  %8.2f ms CPU\n", tw.median, tw.min, tw.max, tc);
    std::printf("  catalogue reader       %8.2f ms wall (%.2f-%.2f)  %8.2f ms CPU\n", rw.median, rw.min, rw.max, rcpu);
    std::printf("  ratio                  %8.2f wall               %8.2f CPU\n", rw.median / tw.median, rcpu / tc);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 31;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--qv_rounds=", 12) == 0) rounds = std::atoi(argv[i] + 12);
        else if (std::strncmp(argv[i], "--qv_peak=", 10) == 0) return print_peak(argv[i] + 10);
        else if (std::strncmp(argv[i], "--qv_process=", 13) == 0 && i + 1 < argc) return parse_file(argv[i] + 13, argv[i + 1]);
        else rest.push_back(argv[i]);
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return rounds > 0 ? compare(rounds) : 0;
}
