// The core's throughput without the interpreter: building a trie from a
// synthetic listing in sorted and in shuffled order, listing it, and walking it
// with a PathTrieIterator. Every benchmark reports paths per second: input paths
// for insert, listed paths for the listing and the walk.
#include <benchmark/benchmark.h>
#include <pybind11/detail/common.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "path_trie.hpp"
#include "path_trie_iterator.hpp"

namespace {

using lumindar::PathTrie;
using lumindar::PathTrieIterator;

constexpr std::size_t path_count = 1'000'000;
constexpr std::uint64_t seed = 20260101;

// A listing shaped like a package archive, like the synthetic workload of
// bench/workloads.py: a few hot top directories, thousands of package
// directories below them, subdirectories grown at random below those (3 to 10
// components in all) and file names of 5 to 30 characters. About one path in
// seven adds a directory of its own, so there are some 1.15 unique paths per path.
std::vector<std::string> make_listing() {
    static constexpr std::array<std::string_view, 7> tops = {
        "usr/share", "usr/lib", "usr/include", "usr/bin", "etc", "var/lib", "opt"};
    static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789-_";
    constexpr std::size_t packages = 3000;
    constexpr int max_directory_depth = 9;

    std::mt19937_64 rng(seed);
    auto below = [&rng](std::size_t bound) { return static_cast<std::size_t>(rng() % bound); };
    auto name = [&](std::size_t shortest, std::size_t longest) {
        std::string result(shortest + below(longest - shortest + 1), ' ');
        for (char& c : result) {
            c = letters[below(letters.size())];
        }
        return result;
    };

    struct Directory {
        std::string path;
        int depth;
    };
    std::vector<Directory> directories;
    for (std::size_t i = 0; i < packages; ++i) {
        std::string_view top = tops[below(tops.size())];
        int depth = 2 + static_cast<int>(std::count(top.begin(), top.end(), '/'));
        directories.push_back({std::string(top) + '/' + name(3, 20), depth});
    }
    std::vector<std::string> paths;
    paths.reserve(path_count);
    for (std::size_t i = 0; i < path_count; ++i) {
        Directory directory = directories[below(directories.size())];
        if (below(7) == 0 && directory.depth < max_directory_depth) {
            directory = {directory.path + '/' + name(2, 12), directory.depth + 1};
            directories.push_back(directory);
        }
        paths.push_back(directory.path + '/' + name(5, 30));
    }
    return paths;
}

const std::vector<std::string>& sorted_listing() {
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> result = make_listing();
        std::sort(result.begin(), result.end());
        return result;
    }();
    return paths;
}

const std::vector<std::string>& shuffled_listing() {
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> result = sorted_listing();
        std::shuffle(result.begin(), result.end(), std::mt19937_64(seed));
        return result;
    }();
    return paths;
}

// The trie of the whole listing, built once for the read-only benchmarks.
struct ListingTrie {
    PathTrie trie;
    ListingTrie() {
        for (const std::string& path : shuffled_listing()) {
            trie.insert(path);
        }
    }
};

const PathTrie& full_trie() {
    static const ListingTrie built;
    return built.trie;
}

void insert(benchmark::State& state, const std::vector<std::string>& (*listing)()) {
    const std::vector<std::string>& paths = listing();
    PathTrie trie;
    for (auto _ : state) {
        state.PauseTiming();
        trie.clear();
        state.ResumeTiming();
        for (const std::string& path : paths) {
            trie.insert(path);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
}

void get_all_unique_paths(benchmark::State& state) {
    const PathTrie& trie = full_trie();
    std::size_t listed = 0;
    for (auto _ : state) {
        std::vector<std::string> paths = trie.get_all_unique_paths();
        listed = paths.size();
        benchmark::DoNotOptimize(paths.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(listed));
}

void iterate(benchmark::State& state) {
    const PathTrie& trie = full_trie();
    std::size_t listed = 0;
    for (auto _ : state) {
        PathTrieIterator walk(trie);
        listed = 0;
        try {
            for (;;) {
                std::string path = walk.next();
                benchmark::DoNotOptimize(path.data());
                ++listed;
            }
        } catch (const pybind11::stop_iteration&) {
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(listed));
}

}  // namespace

BENCHMARK_CAPTURE(insert, sorted, sorted_listing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(insert, shuffled, shuffled_listing)->Unit(benchmark::kMillisecond);
BENCHMARK(get_all_unique_paths)->Unit(benchmark::kMillisecond);
BENCHMARK(iterate)->Unit(benchmark::kMillisecond);
