// The core's throughput without the interpreter: building a trie from a
// listing in sorted and in shuffled order, one path a call and in
// bulk, listing it, and walking it with a PathTrieIterator; and, as the
// baseline, the same job done with Boost's flat hash set: every path and its
// prefixes added by walking up from the path, then the set listed. Every
// benchmark reports paths per second: input paths for building, listed paths
// for listing and walking.
//
// Usage: bench_core [benchmark flags] [SORTED_FILE SHUFFLED_FILE]. The listings
// are synthetic ones of a million paths, or, when two files of newline-ended
// paths are named, those files as they are (bench/run names Debian's listing in
// both orders, so that the figures compare with the module's on the same input).
#include <benchmark/benchmark.h>
#include <boost/unordered/unordered_flat_set.hpp>
#include <pybind11/detail/common.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "listing.hpp"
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

// A listing as a program gets it from a file: the paths one after another in
// one buffer, in their order, each followed by a newline, and views of them.
struct Listing {
    std::string joined;
    std::vector<std::string_view> paths;

    explicit Listing(const std::vector<std::string>& ordered) {
        for (const std::string& path : ordered) {
            joined += path;
            joined += '\n';
        }
        index();
    }

    // The listing in a file of newline-ended paths; exits if it cannot be read.
    explicit Listing(const char* file) {
        std::ifstream stream(file, std::ios::binary);
        joined.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
        if (!stream.is_open() || joined.empty() || joined.back() != '\n') {
            std::cerr << "bench_core: cannot read " << file << " as newline-ended paths\n";
            std::exit(2);
        }
        index();
    }

private:
    void index() {
        std::size_t start = 0;
        while (start < joined.size()) {
            const std::size_t end = joined.find('\n', start);
            paths.emplace_back(joined.data() + start, end - start);
            start = end + 1;
        }
    }
};

// The listing files named on the command line, or null for synthetic listings.
const char* sorted_file = nullptr;
const char* shuffled_file = nullptr;

// The listing in `file`, or, if it is null, the synthetic one put in order by
// `arrange`.
template <typename Arrange>
Listing load_listing(const char* file, Arrange arrange) {
    if (file != nullptr) {
        return Listing(file);
    }
    std::vector<std::string> paths = make_listing();
    arrange(paths);
    return Listing(paths);
}

const Listing& sorted_listing() {
    static const Listing listing =
        load_listing(sorted_file, [](std::vector<std::string>& paths) { std::sort(paths.begin(), paths.end()); });
    return listing;
}

const Listing& shuffled_listing() {
    static const Listing listing = load_listing(shuffled_file, [](std::vector<std::string>& paths) {
        std::sort(paths.begin(), paths.end());
        std::shuffle(paths.begin(), paths.end(), std::mt19937_64(seed));
    });
    return listing;
}

// The trie of `listing`, built once by insert_lines() for the read-only
// benchmarks: a trie's nodes lie in memory in the order they were made, so
// the order of the build shows in the reading.
PathTrie& full_trie(const Listing& (*listing)()) {
    static std::map<const Listing& (*)(), std::unique_ptr<PathTrie>> built;
    std::unique_ptr<PathTrie>& trie = built[listing];
    if (trie == nullptr) {
        trie = std::make_unique<PathTrie>();
        trie->insert_lines(listing().joined, '\n');
    }
    return *trie;
}

// Builds a fresh trie from `listing` with `build` in every iteration.
template <typename Build>
void build_trie(benchmark::State& state, const Listing& (*listing)(), Build build) {
    const Listing& paths = listing();
    for (auto _ : state) {
        state.PauseTiming();
        PathTrie* trie = new PathTrie;
        state.ResumeTiming();
        build(*trie, paths);
        state.PauseTiming();
        delete trie;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.paths.size()));
}

void insert(benchmark::State& state, const Listing& (*listing)()) {
    build_trie(state, listing, [](PathTrie& trie, const Listing& paths) {
        for (const std::string_view path : paths.paths) {
            trie.insert(path);
        }
    });
}

// Single insertions as the module makes them: gathered into batches.
void gather(benchmark::State& state, const Listing& (*listing)()) {
    build_trie(state, listing, [](PathTrie& trie, const Listing& paths) {
        for (const std::string_view path : paths.paths) {
            trie.gather(path);
        }
        trie.place_gathered();
    });
}

void insert_many(benchmark::State& state, const Listing& (*listing)()) {
    build_trie(state, listing, [](PathTrie& trie, const Listing& paths) { trie.insert_many(paths.paths); });
}

void insert_lines(benchmark::State& state, const Listing& (*listing)()) {
    build_trie(state, listing, [](PathTrie& trie, const Listing& paths) { trie.insert_lines(paths.joined, '\n'); });
}

void get_all_unique_paths(benchmark::State& state, const Listing& (*listing)()) {
    const PathTrie& trie = full_trie(listing);
    for (auto _ : state) {
        std::vector<std::string> paths = get_all_unique_paths(trie);
        benchmark::DoNotOptimize(paths.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(trie.count_unique_paths()));
}

void join_unique_paths(benchmark::State& state, const Listing& (*listing)()) {
    const PathTrie& trie = full_trie(listing);
    std::string joined(trie.joined_size(), '\0');
    for (auto _ : state) {
        join_unique_paths(trie, '\n', joined.data());
        benchmark::DoNotOptimize(joined.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(trie.count_unique_paths()));
}

void iterate(benchmark::State& state, const Listing& (*listing)()) {
    PathTrie& trie = full_trie(listing);
    for (auto _ : state) {
        PathTrieIterator walk(trie);
        while (const std::optional<std::string_view> path = walk.try_advance()) {
            benchmark::DoNotOptimize(path->data());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(trie.count_unique_paths()));
}

// The baseline: each path and the prefixes that end before one of its
// separators go into a flat hash set of views into the listing, from the
// longest down to the first one already there; then the set is listed.
// (Views suffice, as the listing outlives the set; the trie copies names.)
void walk_up_set(benchmark::State& state, const Listing& (*listing)()) {
    const Listing& paths = listing();
    std::size_t unique = 0;
    for (auto _ : state) {
        boost::unordered_flat_set<std::string_view> set;
        for (std::string_view path : paths.paths) {
            while (!path.empty() && set.insert(path).second) {
                const std::size_t cut = path.rfind('/');
                path = path.substr(0, cut == std::string_view::npos ? 0 : cut);
            }
        }
        std::vector<std::string> listed(set.begin(), set.end());
        unique = listed.size();
        benchmark::DoNotOptimize(listed.data());
    }
    state.counters["unique"] = static_cast<double>(unique);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.paths.size()));
}

void trie_job(benchmark::State& state, const Listing& (*listing)()) {
    const Listing& paths = listing();
    for (auto _ : state) {
        PathTrie trie;
        for (const std::string_view path : paths.paths) {
            trie.insert(path);
        }
        std::vector<std::string> listed = get_all_unique_paths(trie);
        benchmark::DoNotOptimize(listed.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.paths.size()));
}

}  // namespace

BENCHMARK_CAPTURE(insert, sorted, sorted_listing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(insert, shuffled, shuffled_listing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(gather, sorted, sorted_listing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(gather, shuffled, shuffled_listing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(insert_many, sorted, sorted_listing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(insert_many, shuffled, shuffled_listing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(insert_lines, sorted, sorted_listing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(insert_lines, shuffled, shuffled_listing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(get_all_unique_paths, sorted, sorted_listing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(get_all_unique_paths, shuffled, shuffled_listing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(join_unique_paths, sorted, sorted_listing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(join_unique_paths, shuffled, shuffled_listing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(iterate, sorted, sorted_listing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(iterate, shuffled, shuffled_listing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(trie_job, sorted, sorted_listing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(trie_job, shuffled, shuffled_listing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(walk_up_set, sorted, sorted_listing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(walk_up_set, shuffled, shuffled_listing)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc == 3) {
        sorted_file = argv[1];
        shuffled_file = argv[2];
    } else if (argc != 1) {
        std::cerr << "usage: bench_core [benchmark flags] [SORTED_FILE SHUFFLED_FILE]\n";
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
