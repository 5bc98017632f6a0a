#include "child_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "listing.hpp"
#include "path_trie.hpp"
#include "test_support.hpp"

namespace lumindar {
namespace {

using test::probes;

TEST(ChildTable, SiblingsWithEqualHashesAreOrderedByName) {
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

// The names of `directory`'s children, in the trie's order.
std::vector<std::string> children_in_order(const PathTrie& trie, std::string_view directory) {
    const ChildTable root = trie.root().children();
    const ChildTable table = root.at(root.find(trie.key_of(PathTrie::root_salt, directory))).children();
    std::vector<std::string> names;
    std::uint32_t passed = 0;
    const std::uint32_t start = table.start();
    for (std::uint32_t slot; (slot = table.next_in_order(start, passed)) != table.capacity(); ++passed) {
        names.emplace_back(table.at(slot).name());
    }
    return names;
}

std::vector<std::string> random_names(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<std::string> names;
    for (std::size_t index = 0; index < count; ++index) {
        names.push_back("n" + std::to_string(random()));
    }
    return names;
}

std::vector<std::string> listing_of(const PathTrie& trie) { return get_all_unique_paths(trie); }

// Inserts `names` into `directory` of `trie` one at a time and returns the
// largest mean displacement from their homes that the directory's children
// had whenever its table was about to grow: the slots that an insertion
// passes, on average, when runs are longest. Random names in a table at most
// 7/8 full are displaced by 3.5 slots on average (tables too small for that
// mean to hold steady are not measured); names that reach a growing table in
// its own order pile up in its first slots, by hundreds.
constexpr std::uint32_t min_measured_capacity = 512;

double worst_mean_displacement(PathTrie& trie, std::string_view directory, const std::vector<std::string>& names) {
    double worst = 0;
    std::uint32_t measured_capacity = 0;
    const std::string prefix = std::string(directory) + "/";
    for (const std::string& name : names) {
        trie.insert(prefix + name);
        const ChildTable root = trie.root().children();
        const ChildTable table = root.at(root.find(trie.key_of(PathTrie::root_salt, directory))).children();
        const bool about_to_grow = table.size() * 8 >= table.capacity() * 7 || table.size() == names.size();
        if (about_to_grow && table.capacity() >= min_measured_capacity && table.capacity() != measured_capacity) {
            measured_capacity = table.capacity();
            worst = std::max(worst, static_cast<double>(probes(table)) / table.size());
        }
    }
    return worst;
}

constexpr double displacement_bound = 8;

TEST(TableOrder, NoListedOrderSlowsATableDown) {
    const HashKey key{0x5eed, 0xfeed};
    PathTrie source(key);
    for (const std::string& name : random_names(1 << 15, 1)) {
        source.insert("dir/" + name);
    }
    const std::vector<std::string> own_order = children_in_order(source, "dir");
    // A run of names that are neighbours in that order: all share their top
    // hash bits in the source's table, a collision crafted from its listing.
    const std::vector<std::string> crafted(own_order.begin(), own_order.begin() + (1 << 12));

    PathTrie other;
    EXPECT_LE(worst_mean_displacement(other, "dir", own_order), displacement_bound) << "another trie";
    EXPECT_LE(worst_mean_displacement(source, "copy", own_order), displacement_bound)
        << "another directory of the same trie";
    PathTrie same_key(key);
    EXPECT_LE(worst_mean_displacement(same_key, "other", crafted), displacement_bound)
        << "another directory under the same key";
    source.clear();
    EXPECT_LE(worst_mean_displacement(source, "dir", own_order), displacement_bound) << "the same trie after clear()";
}

TEST(TableOrder, ASharedKeyWouldLetAListingSlowItsOwnDirectoryDown) {
    // What the keys of their own prevent, and that the measure shows it: the
    // same directory of a trie with the same key, fed its listing order.
    const HashKey key{3, 4};
    PathTrie source(key);
    const std::vector<std::string> names = random_names(1 << 13, 2);
    for (const std::string& name : names) {
        source.insert("dir/" + name);
    }
    PathTrie twin(key);
    EXPECT_GT(worst_mean_displacement(twin, "dir", children_in_order(source, "dir")), 20 * displacement_bound);
    PathTrie shuffled(key);
    EXPECT_LE(worst_mean_displacement(shuffled, "dir", names), displacement_bound);
}

TEST(TableOrder, EachTableIsSaltedByThePathToIt) {
    // The table of a node has the node's own hash as its salt, so one name has
    // other places among its siblings in other directories.
    const HashKey key{5, 6};
    PathTrie trie(key);
    const std::vector<std::string> names = random_names(64, 3);
    for (const char* directory : {"a", "b"}) {
        for (const std::string& name : names) {
            trie.insert(std::string(directory) + "/" + name);
        }
    }
    const std::vector<std::string> in_a = children_in_order(trie, "a");
    EXPECT_NE(in_a, children_in_order(trie, "b"));
    const std::uint64_t salt = trie.name_hash(PathTrie::root_salt, "a");
    for (std::size_t index = 1; index < in_a.size(); ++index) {
        EXPECT_TRUE(trie.key_of(salt, in_a[index - 1]) < trie.key_of(salt, in_a[index])) << index;
    }

    // Two tries under their own keys order one directory differently.
    PathTrie first;
    PathTrie second;
    for (const std::string& name : names) {
        first.insert("a/" + name);
        second.insert("a/" + name);
    }
    EXPECT_NE(children_in_order(first, "a"), children_in_order(second, "a"));
}

TEST(TableOrder, SaltedOrderDependsOnTheKeysAlone) {
    // One key, the same paths in two orders: every table lists alike, and
    // inserting every stored path again changes nothing.
    std::vector<std::string> paths;
    for (const std::string& name : random_names(3000, 4)) {
        paths.push_back(name.substr(0, 3) + "/" + name.substr(3, 2) + "/" + name);
    }
    const HashKey key{7, 8};
    PathTrie forward(key);
    PathTrie backward(key);
    for (const std::string& path : paths) {
        forward.insert(path);
    }
    for (auto path = paths.rbegin(); path != paths.rend(); ++path) {
        backward.insert(*path);
    }
    const std::vector<std::string> listing = listing_of(forward);
    EXPECT_EQ(listing, listing_of(backward));
    for (const std::string& path : listing) {
        forward.insert(path);
    }
    EXPECT_EQ(listing_of(forward), listing);
}

}  // namespace
}  // namespace lumindar
