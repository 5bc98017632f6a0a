// What the C++ tests share: sample listings, and a stack too small for
// recursion on depth.
#pragma once

#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "child_table.hpp"

namespace lumindar::test {

// Paths shaped like a listing: a few levels of directories, files below
// them, and the pieces that every rule of insertion treats apart.
inline std::vector<std::string> listing(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    const std::vector<std::string> odd = {"..", ".", "", "/", "\xff", "long-directory-name-beyond-eight"};
    std::vector<std::string> paths;
    for (std::size_t index = 0; index < count; ++index) {
        std::string path = random() % 8 == 0 ? "/" : "";
        const std::size_t depth = 1 + random() % 4;
        for (std::size_t level = 0; level < depth; ++level) {
            path += random() % 16 == 0 ? odd[random() % odd.size()] : "d" + std::to_string(random() % (3 << level));
            path += "/";
        }
        path += "f" + std::to_string(random() % 50);
        if (random() % 32 == 0) {
            path += "/";
        }
        paths.push_back(std::move(path));
    }
    return paths;
}

// listing(count, seed), sorted or shuffled.
inline std::vector<std::string> ordered_listing(std::size_t count, std::uint64_t seed, bool shuffle) {
    std::vector<std::string> paths = listing(count, seed);
    if (shuffle) {
        std::shuffle(paths.begin(), paths.end(), std::mt19937_64(seed + 1));
    } else {
        std::sort(paths.begin(), paths.end());
    }
    return paths;
}

inline std::vector<std::string_view> views(const std::vector<std::string>& paths) {
    return {paths.begin(), paths.end()};
}

inline std::string directory_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// The displacement of every child from its home slot, summed: the probes
// that finding all of them takes.
inline std::uint64_t probes(const ChildTable& table) {
    std::uint64_t total = 0;
    for (std::uint32_t slot = 0; slot < table.capacity(); ++slot) {
        if (table.occupied(slot)) {
            total += (slot - table.home(table.at(slot).hash())) & table.mask();
        }
    }
    return total;
}

// Runs `work` on a thread whose stack is far too small for one call frame per
// trie level, so any recursion on depth crashes the test.
inline void run_on_small_stack(const std::function<void()>& work) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 128 * 1024), 0);
    pthread_t thread;
    auto body = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&work)), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
}

}  // namespace lumindar::test
