/*
 * Checks that each way of filling a PathTrie ends in the same trie as one insert() a path:
 * insert_many(), insert_lines(), and gather() followed by place_gathered(). Tries that are
 * compared share a HashKey, since the order of a listing depends on it. Gathered paths may wait in
 * the trie until they are placed, by a call or by a walk, or dropped by clear(). The last test
 * takes a trie too deep for recursion.
 */
#include "path_trie.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "listing.hpp"
#include "path_trie_iterator.hpp"
#include "test_support.hpp"

namespace lumindar {
namespace {

using test::listing;
using test::ordered_listing;
using test::run_on_small_stack;
using test::views;

TEST(PathTrie, BulkInsertionBuildsTheTrieOfOneInsertAPath) {
    // One key for all three tries, so that their listings must agree in order.
    const HashKey key{3, 4};
    for (const bool shuffle : {false, true}) {
        const std::vector<std::string> paths = ordered_listing(30'000, 3, shuffle);
        PathTrie one_by_one(key);
        for (const std::string& path : paths) {
            one_by_one.insert(path);
        }
        PathTrie many(key);
        many.insert_many(views(paths));
        PathTrie lines(key);
        std::string data;
        for (const std::string& path : paths) {
            // A path whose length divides by 7, such as "d2/f14/", is followed by an empty record,
            // which must add nothing to the trie.
            data += path + '\n' + (path.size() % 7 == 0 ? "\n" : "");
        }
        lines.insert_lines(data, '\n');
        const std::vector<std::string> expected = get_all_unique_paths(one_by_one);
        EXPECT_EQ(get_all_unique_paths(many), expected) << "shuffled: " << shuffle;
        EXPECT_EQ(get_all_unique_paths(lines), expected) << "shuffled: " << shuffle;
        EXPECT_EQ(many.joined_size(), one_by_one.joined_size());
    }
}

// Gathering from the first node on, in batches of at least 16 paths and at
// most as many as the trie has nodes, however close the reads, so that small
// tries go through every state of the batch.
constexpr PathTrie::GatherPolicy eager_gathering = {0, 4, 0, 0};

TEST(PendingPaths, GatheredInsertsBuildTheTrieOfOneInsertAPath) {
    const HashKey key{5, 6};
    for (const bool shuffle : {false, true}) {
        const std::vector<std::string> paths = ordered_listing(20'000, 5, shuffle);
        PathTrie one_by_one(key);
        PathTrie gathered(key, eager_gathering);
        std::size_t read_at = 1;
        bool held_back = false;
        for (std::size_t index = 0; index < paths.size(); ++index) {
            one_by_one.insert(paths[index]);
            gathered.gather(paths[index]);
            // Remembered across the loop, because the reads below empty the batch again.
            held_back = held_back || gathered.has_gathered();
            // Reads in between place what is gathered so far, and only that.
            if (index == read_at) {
                // Reads come after indices 1, 3, 9 and so on up to 19683, so batches are cut short
                // at many sizes of the trie.
                read_at *= 3;
                gathered.place_gathered();
                EXPECT_FALSE(gathered.has_gathered());
                EXPECT_EQ(get_all_unique_paths(gathered), get_all_unique_paths(one_by_one));
            }
        }
        // Shuffled input is held back (sorted input mostly goes in at once).
        EXPECT_TRUE(held_back || !shuffle);
        // The paths after the last read, from index 19684 on, may still be waiting.
        gathered.place_gathered();
        EXPECT_EQ(get_all_unique_paths(gathered), get_all_unique_paths(one_by_one)) << "shuffled: " << shuffle;
        EXPECT_EQ(gathered.joined_size(), one_by_one.joined_size());
    }
}

TEST(PendingPaths, AWalkSeesWhatWasGatheredBeforeEachStep) {
    PathTrie trie(HashKey{7, 8}, eager_gathering);
    const std::vector<std::string> paths = ordered_listing(2'000, 7, true);
    for (const std::string& path : paths) {
        trie.gather(path);
    }
    ASSERT_TRUE(trie.has_gathered());
    // Making the iterator places what was gathered, so the walk starts on the full trie.
    PathTrieIterator walk(trie);
    EXPECT_FALSE(trie.has_gathered());
    const std::optional<std::string_view> first = walk.try_advance();
    ASSERT_TRUE(first.has_value());
    // A copy of its own, since names are built from it while the trie takes in more paths.
    const std::string below(*first);
    const std::size_t before = trie.count_unique_paths();
    // New children of the node just yielded, in no order: each is visited.
    std::set<std::string> added;
    for (int index = 0; index < 200; ++index) {
        // 7919 leaves 119 when divided by 200 and shares no factor with 200, so the numbers run 0,
        // 119, 38, 157 and on through all 200 values, each once.
        const std::string name = "new" + std::to_string(index * 7919 % 200);
        trie.gather(below + "/" + name);
        // Below the root the gathered path is "//new0" but is listed as "/new0", so the expected
        // name has one slash.
        added.insert((below == "/" ? "/" : below + "/") + name);
    }
    ASSERT_TRUE(trie.has_gathered());
    std::size_t seen = 0;
    // Starts at 1 for the path taken before the loop, so that the bound below covers the whole
    // walk: it may not yield more paths than the trie holds.
    std::size_t steps = 1;
    while (const std::optional<std::string_view> path = walk.try_advance()) {
        seen += added.count(std::string(*path));
        ++steps;
    }
    EXPECT_EQ(seen, added.size());
    EXPECT_EQ(trie.count_unique_paths(), before + added.size());
    EXPECT_LE(steps, trie.count_unique_paths());
}

TEST(PendingPaths, ClearDropsWhatWasGathered) {
    PathTrie trie(HashKey{9, 10}, eager_gathering);
    for (const std::string& path : listing(500, 9)) {
        trie.gather(path);
    }
    ASSERT_TRUE(trie.has_gathered());
    trie.clear();
    EXPECT_FALSE(trie.has_gathered());
    // Placing after clear() must bring nothing back, and the trie must then gather anew as before.
    trie.place_gathered();
    EXPECT_EQ(trie.count_unique_paths(), 0u);
    trie.gather("a/b");
    trie.place_gathered();
    EXPECT_EQ(get_all_unique_paths(trie), (std::vector<std::string>{"a", "a/b"}));
}

TEST(PathTrie, ListsAndFreesDeepTriesWithoutCallStackPerLevel) {
    std::string chain;
    for (int level = 0; level < 3000; ++level) {
        chain += "x/";
    }
    std::size_t listed = 0;
    // The trie is also destroyed inside this function, so freeing it has to manage with the small
    // stack too.
    run_on_small_stack([&] {
        PathTrie trie;
        trie.insert(chain);
        for (int level = 0; level < 3000; level += 10) {
            // A level takes two characters of the chain: level 10 keeps 20, ten "x/", and hangs
            // the branch there. The 300 branches add two paths each, which makes 3600 with the
            // chain's 3000.
            trie.insert(chain.substr(0, 2 * level) + "branch/leaf");
        }
        listed = get_all_unique_paths(trie).size();
    });
    EXPECT_EQ(listed, 3000u + 2 * 300u);
}

}  // namespace
}  // namespace lumindar
