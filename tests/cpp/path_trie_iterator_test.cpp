#include "path_trie_iterator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/detail/common.h>  // pybind11::stop_iteration

#include "listing.hpp"
#include "test_support.hpp"

namespace lumindar {
namespace {

using test::run_on_small_stack;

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

TEST(PathTrieIterator, TablesThatChangedBelowTheTopAreFoundAgainWhenReached) {
    // A branch d0/d1/.../d9 whose directories each hold a few names; the walk
    // stands at d9 when every table on the branch grows, the root's too, and
    // either the top frame's table with them or not: each frame finds its
    // table again when the walk reaches it, through the frames below.
    for (const bool top_changes : {true, false}) {
        PathTrie trie(HashKey{21, 22});
        std::vector<std::string> directories;
        std::string branch;
        for (int level = 0; level < 10; ++level) {
            branch += (level == 0 ? "d" : "/d") + std::to_string(level);
            directories.push_back(branch);
            for (int index = 0; index < 3; ++index) {
                trie.insert(branch + "/early" + std::to_string(index));
            }
        }
        PathTrieIterator walk(trie);
        for (;;) {
            const std::optional<std::string_view> path = walk.try_advance();
            ASSERT_TRUE(path.has_value());
            if (*path == branch) {
                break;
            }
        }
        // The root's table and those of d0 to d8 (the top frame's, d8's, only
        // if `top_changes`) grow to hundreds of slots.
        const std::size_t changed = top_changes ? 10 : 9;
        for (std::size_t level = 0; level < changed; ++level) {
            const std::string prefix = level == 0 ? "" : directories[level - 1] + "/";
            for (int index = 0; index < 300; ++index) {
                trie.insert(prefix + "new" + std::to_string(index));
            }
        }
        // Without "..", a walk yields the listing's order; the rest of this one
        // is every path that the final trie lists after d9, new ones among
        // them: those after the walk's place in each table on the branch.
        const std::vector<std::string> final_listing = get_all_unique_paths(trie);
        const auto at_branch = std::find(final_listing.begin(), final_listing.end(), branch);
        ASSERT_NE(at_branch, final_listing.end());
        EXPECT_EQ(drain(walk), std::vector<std::string>(at_branch + 1, final_listing.end()))
            << "top changes: " << top_changes;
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


}  // namespace
}  // namespace lumindar
