// SafePath runs for every file of a catalog (up to 150,000) on every catalog
// read, so its cost per path matters.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "orvelplan/store/paths.h"

namespace {

constexpr std::size_t kCatalogFiles = 150000;

// A catalog-shaped list: mostly nested files under the game's folders, a few
// root files, unicode media names and some refusals.
std::vector<std::string> catalogPaths() {
    const auto& policy = orvelplan::pathPolicy();
    const std::vector<std::string> folders = {"quorin/",         "quorin/Effect/", "quorin/UI/Skin/", "data/map/",
                                              "data/Model/Npc/", "music/",         "movie/",          "ui/img/"};
    const std::vector<std::string> exts = {".dds", ".tga", ".ogg", ".wmv", ".dat", ".ini", ".xml", ".lua"};
    std::mt19937 rng(42);
    std::vector<std::string> paths;
    paths.reserve(kCatalogFiles);
    for (std::size_t i = 0; paths.size() < kCatalogFiles; ++i) {
        switch (i % 100) {
            case 0: paths.push_back(policy.rootFiles[i / 100 % policy.rootFiles.size()]); break;
            case 1: paths.push_back(policy.unicodePaths[i / 100 % policy.unicodePaths.size()]); break;
            case 2: paths.push_back("quorin/TQEN/cache_" + std::to_string(i) + ".bin"); break;
            case 3: paths.push_back("quorin/logs/run_" + std::to_string(i) + ".txt"); break;
            default: {
                std::string p = folders[rng() % folders.size()];
                p += "Object_" + std::to_string(rng() % 100000) + "_lod" + std::to_string(i % 4);
                p += exts[rng() % exts.size()];
                paths.push_back(std::move(p));
            }
        }
    }
    return paths;
}

void BM_SafePathCatalog(benchmark::State& state) {
    const auto paths = catalogPaths();
    std::size_t accepted = 0;
    for (auto _ : state) {
        accepted = 0;
        for (const auto& p : paths) accepted += orvelplan::SafePath(p);
        benchmark::DoNotOptimize(accepted);
    }
    state.counters["accepted"] = static_cast<double>(accepted);
    state.counters["seconds_per_path"] = benchmark::Counter(static_cast<double>(state.iterations() * paths.size()),
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * paths.size()));
}
BENCHMARK(BM_SafePathCatalog)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
