// Reading a large catalogue: the built-in text with its module list repeated to 2 MB.
// Run from a release build:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_UI=OFF
//   cmake --build build/bench --target catalogue_bench && build/bench/tests/bench/catalogue_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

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

void ParseLargeCatalogue(benchmark::State& state) {
    const std::string text = large_catalogue();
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

void LoadLargeCatalogueFile(benchmark::State& state) {
    char path[] = "/tmp/qv-catalogue-bench-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("cannot create a temporary file");
        return;
    }
    ::close(fd);
    std::ofstream(path, std::ios::binary) << large_catalogue();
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

}  // namespace

BENCHMARK_MAIN();
