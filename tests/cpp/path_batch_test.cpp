#include "path_batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "listing.hpp"
#include "path_trie.hpp"
#include "path_trie_iterator.hpp"

namespace lumindar {
namespace {

// Paths shaped like a listing: a few levels of directories, files below
// them, and the pieces that every rule of insertion treats apart.
std::vector<std::string> listing(std::size_t count, std::uint64_t seed) {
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
std::vector<std::string> ordered_listing(std::size_t count, std::uint64_t seed, bool shuffle) {
    std::vector<std::string> paths = listing(count, seed);
    if (shuffle) {
        std::shuffle(paths.begin(), paths.end(), std::mt19937_64(seed + 1));
    } else {
        std::sort(paths.begin(), paths.end());
    }
    return paths;
}

std::vector<std::string_view> views(const std::vector<std::string>& paths) {
    return {paths.begin(), paths.end()};
}

std::string directory_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

TEST(PathBatch, GroupsEachDirectoryInInputOrder) {
    std::vector<std::string> paths = listing(20'000, 1);
    const std::vector<std::string_view> input = views(paths);
    PathBatch batch({1, 2});
    batch.group(input);
    ASSERT_TRUE(batch.regrouped());
    ASSERT_EQ(batch.size(), input.size());
    std::vector<bool> seen(input.size());
    std::map<std::string, std::size_t> last_index;  // of each directory
    std::size_t directory_changes = 0;
    for (std::size_t position = 0; position < batch.size(); ++position) {
        const std::size_t index = batch.input_index(position);
        ASSERT_FALSE(seen[index]) << "input path " << index << " twice";
        seen[index] = true;
        ASSERT_EQ(batch.at(position), input[index]);
        const std::string directory = directory_of(input[index]);
        const auto [last, first_time] = last_index.try_emplace(directory, index);
        if (!first_time) {
            ASSERT_LT(last->second, index) << "directory " << directory << " out of input order";
            last->second = index;
        }
        directory_changes += position > 0 && directory != directory_of(batch.at(position - 1)) ? 1 : 0;
    }
    // Grouped: directories change about as often as there are directories,
    // with a few more where two share a bucket.
    EXPECT_LT(directory_changes, 2 * last_index.size());
}

TEST(PathBatch, KeepsGroupedInputAsItComes) {
    const std::vector<std::string> paths = ordered_listing(20'000, 2, false);
    const std::vector<std::string_view> input = views(paths);
    PathBatch batch({1, 2});
    batch.group(input);
    EXPECT_FALSE(batch.regrouped());
    for (std::size_t position = 0; position < batch.size(); ++position) {
        ASSERT_EQ(batch.at(position).data(), input[position].data());
    }
}

TEST(PathBatch, BulkInsertionBuildsTheTrieOfOneInsertAPath) {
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
// most as many as the trie has nodes, so that small tries go through every
// state of the batch.
constexpr PathTrie::GatherPolicy eager_gathering = {0, 4, 0};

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
            held_back = held_back || gathered.has_gathered();
            // Reads in between place what is gathered so far, and only that.
            if (index == read_at) {
                read_at *= 3;
                gathered.place_gathered();
                EXPECT_FALSE(gathered.has_gathered());
                EXPECT_EQ(get_all_unique_paths(gathered), get_all_unique_paths(one_by_one));
            }
        }
        // Shuffled input is held back (sorted input mostly goes in at once).
        EXPECT_TRUE(held_back || !shuffle);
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
    PathTrieIterator walk(trie);
    EXPECT_FALSE(trie.has_gathered());
    const std::optional<std::string_view> first = walk.try_advance();
    ASSERT_TRUE(first.has_value());
    const std::string below(*first);
    const std::size_t before = trie.count_unique_paths();
    // New children of the node just yielded, in no order: each is visited.
    std::set<std::string> added;
    for (int index = 0; index < 200; ++index) {
        const std::string name = "new" + std::to_string(index * 7919 % 200);
        trie.gather(below + "/" + name);
        added.insert((below == "/" ? "/" : below + "/") + name);
    }
    ASSERT_TRUE(trie.has_gathered());
    std::size_t seen = 0;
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
    trie.place_gathered();
    EXPECT_EQ(trie.count_unique_paths(), 0u);
    trie.gather("a/b");
    trie.place_gathered();
    EXPECT_EQ(get_all_unique_paths(trie), (std::vector<std::string>{"a", "a/b"}));
}

}  // namespace
}  // namespace lumindar
