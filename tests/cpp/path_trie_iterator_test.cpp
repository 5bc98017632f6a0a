#include "path_trie_iterator.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/detail/common.h>  // pybind11::stop_iteration

#include "listing.hpp"

namespace lumindar {
namespace {

std::vector<std::string> drain(PathTrieIterator& iterator) {
    std::vector<std::string> paths;
    for (;;) {
        try {
            paths.push_back(iterator.next());
        } catch (const pybind11::stop_iteration&) {
            return paths;
        }
    }
}

void fill_sample(PathTrie& trie) {
    for (const char* path : {"a/b/c", "a/b/d", "a/e", "/x/y", "/x/z/w", "q"}) {
        trie.insert(path);
    }
}

// Runs `work` on a thread whose stack is far too small for one call frame per
// trie level, so any recursion on depth crashes the test.
void run_on_small_stack(const std::function<void()>& work) {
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

TEST(PathTrieIterator, WalksInListingOrderWhenNoDotDot) {
    PathTrie trie;
    fill_sample(trie);
    PathTrieIterator iterator(trie);
    EXPECT_EQ(drain(iterator), get_all_unique_paths(trie));
}

TEST(PathTrieIterator, CopyYieldsTheSameRemainderIndependently) {
    PathTrie trie;
    fill_sample(trie);
    const std::vector<std::string> all = get_all_unique_paths(trie);
    PathTrieIterator original(trie);
    for (int step = 0; step < 3; ++step) {
        original.next();
    }
    PathTrieIterator copy(original);
    const std::vector<std::string> rest(all.begin() + 3, all.end());
    EXPECT_EQ(drain(copy), rest);
    EXPECT_EQ(drain(original), rest);
}

TEST(PathTrieIterator, MoveLeavesTheSourceExhausted) {
    PathTrie trie;
    fill_sample(trie);
    PathTrieIterator source(trie);
    const std::string first = source.next();
    PathTrieIterator moved(std::move(source));
    EXPECT_THROW(source.next(), pybind11::stop_iteration);

    PathTrieIterator assigned(trie);
    assigned = std::move(moved);
    EXPECT_THROW(moved.next(), pybind11::stop_iteration);
    std::vector<std::string> walked = drain(assigned);
    walked.insert(walked.begin(), first);
    EXPECT_EQ(walked, get_all_unique_paths(trie));
}

TEST(PathTrieIterator, EndIsSignalledWithAnEmptyMessageForever) {
    PathTrie trie;
    trie.insert("a");
    PathTrieIterator iterator(trie);
    EXPECT_EQ(iterator.next(), "a");
    for (int call = 0; call < 3; ++call) {
        try {
            iterator.next();
            FAIL() << "no end signalled";
        } catch (const pybind11::stop_iteration& end) {
            EXPECT_STREQ(end.what(), "");
        }
    }
}

TEST(PathTrieIterator, ClearEndsTheWalkEvenAfterRefilling) {
    PathTrie trie;
    fill_sample(trie);
    PathTrieIterator iterator(trie);
    iterator.next();
    iterator.next();
    trie.clear();
    trie.insert("fresh/path");
    EXPECT_THROW(iterator.next(), pybind11::stop_iteration);
    EXPECT_THROW(iterator.next(), pybind11::stop_iteration);
}

// The names below "wide" in the order of the final listing.
std::vector<std::string> children_of_wide(const PathTrie& trie) {
    std::vector<std::string> names;
    for (const std::string& path : get_all_unique_paths(trie)) {
        if (path.starts_with("wide/")) {
            names.push_back(path);
        }
    }
    return names;
}

TEST(PathTrieIterator, PlaceInATableSurvivesItsGrowth) {
    PathTrie trie;
    for (int index = 0; index < 5; ++index) {
        trie.insert("wide/" + std::to_string(index));
    }
    const std::vector<std::string> at_start = children_of_wide(trie);
    PathTrieIterator iterator(trie);
    ASSERT_EQ(iterator.next(), "wide");
    const std::string first = iterator.next();
    const std::string second = iterator.next();
    const std::uint32_t capacity_before = trie.root().children().at(0).children().capacity();
    for (int index = 5; index < 300; ++index) {
        trie.insert("wide/" + std::to_string(index));
    }
    ASSERT_GT(trie.root().children().at(0).children().capacity(), 4 * capacity_before);

    // The rest of the walk is every child after the second in the final order,
    // new ones included, each once; the first two do not come again.
    const std::vector<std::string> final_order = children_of_wide(trie);
    const auto after_second = std::find(final_order.begin(), final_order.end(), second);
    ASSERT_NE(after_second, final_order.end());
    const std::vector<std::string> rest = drain(iterator);
    EXPECT_EQ(rest, std::vector<std::string>(after_second + 1, final_order.end()));
    for (const std::string& child : at_start) {
        const bool taken = child == first || child == second;
        EXPECT_EQ(std::count(rest.begin(), rest.end(), child), taken ? 0 : 1) << child;
    }
}

TEST(PathTrieIterator, CopiesAtEveryStepYieldTheSameRemainder) {
    PathTrie trie;
    for (const char* path : {"a/b/../c/d/e", "a/b/x", "/p/../../q/r", "..", "m/../..", "/s/t/u/../v",
                             "long-component-name/another-long-component/../../tail"}) {
        trie.insert(path);
    }
    PathTrieIterator fresh(trie);
    const std::vector<std::string> full = drain(fresh);
    ASSERT_EQ(full.size(), trie.count_unique_paths());
    for (std::size_t steps = 0; steps <= full.size(); ++steps) {
        PathTrieIterator original(trie);
        for (std::size_t step = 0; step < steps; ++step) {
            original.next();
        }
        PathTrieIterator copy(original);
        PathTrieIterator assigned(trie);
        assigned = original;
        const std::vector<std::string> rest(full.begin() + static_cast<std::ptrdiff_t>(steps), full.end());
        EXPECT_EQ(drain(copy), rest) << "copied after " << steps << " steps";
        EXPECT_EQ(drain(assigned), rest) << "assigned after " << steps << " steps";
        EXPECT_EQ(drain(original), rest) << "original after " << steps << " steps";
    }
}

TEST(PathTrie, SiblingsWithEqualHashesAreOrderedByName) {
    // Among this many names some 32-bit hashes repeat, which is what the
    // tie-break on the name is for.
    PathTrie trie;
    std::map<std::uint32_t, int> names_per_hash;
    for (int index = 0; index < 300'000; ++index) {
        const std::string name = "n" + std::to_string(index);
        trie.insert(name);
        ++names_per_hash[trie.key_of(PathTrie::root_salt, name).hash];
    }
    ASSERT_TRUE(std::any_of(names_per_hash.begin(), names_per_hash.end(),
                            [](const auto& entry) { return entry.second > 1; }));
    const std::vector<std::string> listing = get_all_unique_paths(trie);
    ASSERT_EQ(listing.size(), 300'000u);
    for (std::size_t index = 1; index < listing.size(); ++index) {
        ASSERT_TRUE(trie.key_of(PathTrie::root_salt, listing[index - 1]) <
                    trie.key_of(PathTrie::root_salt, listing[index]))
            << index;
    }
    const ChildTable root = trie.root().children();
    for (const std::string& name : listing) {
        ASSERT_LT(root.find(trie.key_of(PathTrie::root_salt, name)), root.capacity()) << name;
    }
}

TEST(PathTrieIterator, DeepTriesNeedNoCallStackPerLevel) {
    std::string deep;
    for (int level = 0; level < 200'000; ++level) {
        deep += level % 2 ? "../" : "d/";
    }
    std::size_t walked = 0;
    run_on_small_stack([&] {
        PathTrie trie;
        trie.insert(deep);
        PathTrieIterator iterator(trie);
        walked = drain(iterator).size();
    });
    EXPECT_EQ(walked, 200'000u);
}

TEST(PathTrie, ListsAndFreesDeepTriesWithoutCallStackPerLevel) {
    std::string chain;
    for (int level = 0; level < 3000; ++level) {
        chain += "x/";
    }
    std::size_t listed = 0;
    run_on_small_stack([&] {
        PathTrie trie;
        trie.insert(chain);
        for (int level = 0; level < 3000; level += 10) {
            trie.insert(chain.substr(0, 2 * level) + "branch/leaf");
        }
        listed = get_all_unique_paths(trie).size();
    });
    EXPECT_EQ(listed, 3000u + 2 * 300u);
}

}  // namespace
}  // namespace lumindar
